// Storage managers and named settings: registry paths, rejected property values, which manager
// a storage uses, and reads that prefer the current user's value to the machine-wide one.
#include "Registry.h"
#include "Storages.h"
#include "TestSupport.h"

#include <QObject>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

using testsupport::messageOf;

// A private registry for each test.
class Storages : public ::testing::Test {
protected:
    // Both calls to FinalizeStorages happen while the registry directory of the time is still in
    // force: here before the variable changes, in TearDown before it goes back. Managers are
    // numbered by the tests from StorageManager1, so nothing may survive from one test to the
    // next.
    void SetUp() override
    {
        FinalizeStorages();
        // An unset variable and an empty one read back as the same string, so the flag is kept
        // apart for TearDown to choose between restoring and unsetting.
        hadDir_ = qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR");
        oldDir_ = qEnvironmentVariable("KELVO_REGISTRY_DIR");
        qputenv("KELVO_REGISTRY_DIR", dir_.path().toUtf8());
    }
    void TearDown() override
    {
        FinalizeStorages();
        if (hadDir_)
            qputenv("KELVO_REGISTRY_DIR", oldDir_.toUtf8());
        else
            qunsetenv("KELVO_REGISTRY_DIR");
    }
    static QString rawValue(HKEY root, const QString& key, const QString& name)
    {
        TRegistry reg(root);
        if (!reg.OpenKeyReadOnly(key) || !reg.ValueExists(name))
            return "<none>";
        return reg.ReadString(name);
    }
    // Destroyed after TearDown has run, so the directory outlives its use as the registry's place.
    testsupport::TempDir dir_;
    bool hadDir_ = false;
    QString oldDir_;
};

TEST_F(Storages, ManagerPathsAndDefaults)
{
    TStorageManager m;
    EXPECT_EQ(m.ManagerName(), "StorageManager1");
    // Empty version, plug-in and section add no path segment, so even with the full path asked for
    // only company and product show.
    EXPECT_EQ(m.GetRegistryPath(true), "Software\\Company\\Product\\");
    m.SetCompany("Kelvo");
    m.SetProduct("Map");
    m.SetVersion("5");
    m.SetPlugin("Tools");
    m.SetSection("A\\B");
    // The argument decides whether the plug-in and section follow the version. The section's inner
    // backslash simply makes two key levels, A and B.
    EXPECT_EQ(m.GetRegistryPath(false), "Software\\Kelvo\\Map\\5\\");
    EXPECT_EQ(m.GetRegistryPath(true), "Software\\Kelvo\\Map\\5\\Plug-ins\\Tools\\A\\B\\");
    TStorageManager second;
    EXPECT_EQ(second.ManagerName(), "StorageManager2");
    // The process-wide list keeps creation order, which later decides the manager for an unnamed
    // storage.
    EXPECT_EQ(StorageManagerList(), (std::vector<TStorageManager*>{&m, &second}));
}

TEST_F(Storages, RejectedManagerValuesKeepTheOldOne)
{
    // Both managers share one owner because a name has to be unique only among managers of the
    // same owner. The owner also deletes them at the end of the test.
    QObject owner;
    auto* m = new TStorageManager(&owner);
    auto* other = new TStorageManager(&owner);
    struct Case {
        std::function<void()> set;
        QString message;
    };
    // Company, product, version and plug-in refuse a backslash anywhere, and company refuses an
    // empty text too. A section refuses it at either end or doubled, but takes a single one
    // inside. The \r in the texts is part of the message and is compared as such.
    const Case cases[] = {
        {[&] { m->SetCompany(""); },
         "Недопустимый название компании \"\"\r(название не должно включать символ \"\\\")"},
        {[&] { m->SetCompany("a\\b"); },
         "Недопустимый название компании \"a\\b\"\r(название не должно включать символ \"\\\")"},
        {[&] { m->SetProduct("p\\"); },
         "Недопустимый название продукта \"p\\\"\r(название не должно включать символ \"\\\")"},
        {[&] { m->SetVersion("1\\2"); },
         "Недопустимая версия продукта \"1\\2\"\r(версия не должна включать символ \"\\\")"},
        {[&] { m->SetPlugin("x\\"); },
         "Недопустимое имя встраиваемого модуля \"x\\\"\r(имя не должно включать символ \"\\\")"},
        {[&] { m->SetSection("\\s"); }, "Недопустимая секция в реестре \"\\s\"\r(секция не должно включать символ "
                                        "\"\\\" вначале и\rв конце строки, а также двойных символов \"\\\\\")"},
        {[&] { m->SetSection("a\\\\b"); },
         "Недопустимая секция в реестре \"a\\\\b\"\r(секция не должно включать символ \"\\\" вначале и\rв конце "
         "строки, а также двойных символов \"\\\\\")"},
        {[&] { m->SetManagerName(""); }, "Менеджер хранилищ не может иметь пустое имя"},
        {[&] { m->SetManagerName(other->ManagerName()); },
         "Имя менеджера хранилищ \"StorageManager2\" уже используется"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf(c.set), c.message);
    // The setters must check before they assign: after all the refusals above, the defaults are
    // still in place.
    EXPECT_EQ(m->Company(), "Company");
    EXPECT_EQ(m->Section(), "");
    EXPECT_EQ(m->ManagerName(), "StorageManager1");
    // A manager of another owner may bear the same name.
    TStorageManager elsewhere;
    // Passes by not throwing, as an exception here would fail the test.
    elsewhere.SetManagerName("StorageManager1");
}

TEST_F(Storages, WhichManagerAStorageUses)
{
    // With no manager in the process there is still a usable path, built from the default company
    // and product, and a form section name for a storage that has no form.
    TStorage lone;
    EXPECT_EQ(lone.FindManager(), nullptr);
    EXPECT_EQ(lone.EffectiveRegistryPath(), "Software\\Company\\Product\\Forms");
    EXPECT_EQ(lone.FormSectionName(), "TAbstractForm");

    // Creation order matters in this test: first, own, global. It makes "first" the head of the
    // list and "own" the earlier of the two called Shared.
    TStorageManager first;
    first.SetCompany("First");
    QObject form;
    auto* own = new TStorageManager(&form);
    own->SetManagerName("Shared");
    TStorageManager global;
    global.SetManagerName("Shared"); // another owner: allowed
    auto* storage = new TStorage(&form);
    // The form has a manager of its own, yet without a name the list's head is taken, not the
    // form's.
    EXPECT_EQ(storage->FindManager(), &first) << "an empty name takes the first manager";
    storage->SetManagerName("Shared");
    EXPECT_EQ(storage->FindManager(), own) << "the form's own manager wins";
    // A name that no manager bears is not kept: it reads back as empty.
    storage->SetManagerName("Nobody");
    EXPECT_EQ(storage->ManagerName(), "");

    // This storage has no owner to search, so the name is looked up in list order and "own" comes
    // before "global".
    TStorage plain;
    plain.SetManagerName("Shared");
    EXPECT_EQ(plain.FindManager(), own) << "first of the process list with that name";
    own->SetPlugin("P");
    own->SetSection("S");
    own->SetVersion("5");
    EXPECT_EQ(plain.EffectiveRegistryPath(), "Software\\Company\\Product\\5\\Plug-ins\\P\\S\\Forms");
    // Turning the plug-in part off removes the section with it: Plug-ins\P\S goes from the path
    // and the version stays.
    plain.SetPlugin(false);
    EXPECT_EQ(plain.EffectiveRegistryPath(), "Software\\Company\\Product\\5\\Forms");
    // The name is dropped with its last bearer, not with the manager in use. After this deletion
    // "global" still bears Shared; its renaming below then clears the name.
    delete own;
    EXPECT_EQ(plain.ManagerName(), "Shared") << "the other manager of that name lives on";
    global.SetManagerName("Renamed");
    EXPECT_EQ(plain.ManagerName(), "") << "no living manager bears the name any more";
}

TEST_F(Storages, ReadsPreferTheUserAndFallBackToTheMachine)
{
    TStorageManager manager;
    // Makes each write go to both roots, which sets up the machine-wide copy that the reads below
    // fall back to.
    manager.SetStoreToLocalMachine(true);
    TStorage storage;
    storage.SetPlugin(false);
    storage.WriteInteger("Custom colors", "Color0", 255);
    const QString key = "Software\\Company\\Product\\Forms\\Custom colors";
    // The integer is stored as text, so rawValue can read it with ReadString and a user value can
    // be present yet fail to parse.
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, key, "Color0"), "255");
    EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, key, "Color0"), "255");
    {
        // The inner scope closes this key again before the storage reads it.
        TRegistry user(HKEY_CURRENT_USER);
        ASSERT_TRUE(user.OpenKey(key, false));
        user.WriteString("Color0", "not a number");
    }
    // The default of -1 would show that the fallback was skipped: 255 can come only from the
    // machine-wide value here.
    EXPECT_EQ(storage.ReadInteger("Custom colors", "Color0", -1), 255) << "a bad user value falls back to the machine";
    {
        TRegistry user(HKEY_CURRENT_USER);
        ASSERT_TRUE(user.OpenKey(key, false));
        user.DeleteValue("Color0");
    }
    // A missing user value takes the same way as an unreadable one.
    EXPECT_EQ(storage.ReadInteger("Custom colors", "Color0", -1), 255);
    // Writes "user" to both roots; the machine's copy is then changed so that the result tells
    // which root was read.
    storage.WriteString("Custom colors", "Name", "user");
    {
        TRegistry machine(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(machine.OpenKey(key, false));
        machine.WriteString("Name", "machine");
    }
    EXPECT_EQ(storage.ReadString("Custom colors", "Name", "def"), "user");
    EXPECT_EQ(storage.ReadString("Custom colors", "Missing", "def"), "def");
    // A value of another type is a registry error, not a silent default.
    {
        TRegistry user(HKEY_CURRENT_USER);
        ASSERT_TRUE(user.OpenKey(key, false));
        user.WriteInteger("Typed", 5);
    }
    EXPECT_THROW(storage.ReadString("Custom colors", "Typed", ""), ERegistryException);

    manager.SetStoreToLocalMachine(false);
    // With the option off the write reaches the user's root alone, so the machine's key, though it
    // exists, has no such value.
    storage.WriteInteger("Custom colors", "Only", 1);
    EXPECT_EQ(rawValue(HKEY_LOCAL_MACHINE, key, "Only"), "<none>");
}

} // namespace

namespace {

TEST_F(Storages, LinesOfADestroyedComponentGo)
{
    QObject form;
    // The storage matches lines to components by object name, so the names are set before the
    // stored lines are given.
    auto* panel = new QObject(&form);
    panel->setObjectName("ToolbarPanel");
    auto* other = new QObject(&form);
    other->setObjectName("Other");
    auto* storage = new TStorage(&form);
    storage->SetStoredPropsText({"ToolbarPanel.objectName", "Other.objectName"});
    // The form and the storage outlive the panel, so its line has to be removed at the moment of
    // deletion; lines of other components stay.
    delete panel;
    EXPECT_EQ(storage->StoredPropsText(), QStringList{"Other.objectName"});
}

} // namespace

namespace {

// Writes a value past the history code, creating the key if needed. An int becomes a registry
// integer, anything else a string, which lets a case plant an item of the wrong type. A failed
// ASSERT leaves this helper, not the calling test.
void writeRaw(const QString& key, const QString& name, const QVariant& value)
{
    TRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(key, true));
    if (value.typeId() == QMetaType::Int)
        reg.WriteInteger(name, value.toInt());
    else
        reg.WriteString(name, value.toString());
}

TEST_F(Storages, CalculatorHistoryIsKeptInTheRegistryFromStartUp)
{
    // The start-up step has put the registry store in place of the in-memory one.
    ICalculatorHistoryStorage& history = CalculatorHistoryStorage();
    const QString section = "Software\\Company\\Product\\Calculator\\History";
    // An empty key means the system's own history key. Items are numbered from 0 and the count is
    // stored as text.
    history.SaveHistory(QString(), {"2*3", "sin(1)", "7/2"});
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, section, "Count"), "3");
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, section, "Item 0"), "2*3");
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, section, "Item 2"), "7/2");
    EXPECT_EQ(history.LoadHistory(QString()), (QStringList{"2*3", "sin(1)", "7/2"}));

    // A shorter list must also delete the values it no longer covers; otherwise Item 1 and Item 2
    // would linger beside a Count of 1.
    history.SaveHistory(QString(), {"1+1"});
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, section, "Item 1"), "<none>") << "older items are dropped";
    EXPECT_EQ(history.LoadHistory(QString()), QStringList{"1+1"});

    // A caller's own key is the key path itself; the system's key stays as it was.
    history.SaveHistory("Software\\Other\\Calc", {"5"});
    EXPECT_EQ(rawValue(HKEY_CURRENT_USER, "Software\\Other\\Calc\\History", "Item 0"), "5");
    EXPECT_EQ(history.LoadHistory(QString()), QStringList{"1+1"});

    // A storage manager names the settings root.
    TStorageManager manager;
    manager.SetCompany("Kelvo");
    // The path is worked out from the manager that exists now: its company replaces the default,
    // while the product was not set and stays.
    EXPECT_EQ(TRegistryCalculatorHistory::KeyPath(QString()), "Software\\Kelvo\\Product\\Calculator");
}

TEST_F(Storages, CalculatorHistoryReadsWhatIsThereAndNoMore)
{
    struct Case {
        const char* what;
        std::vector<std::pair<QString, QVariant>> values;
        QStringList expected;
    };
    // In the first case Count 4 covers items 0 to 3: item 1 is empty, item 2 is absent and item 4
    // lies beyond, which leaves a and d. In the last case c is valid but comes after the mistyped
    // item, so it is not reached.
    const std::vector<Case> cases = {
        {"empty and missing items are skipped, items beyond Count ignored",
         {{"Count", "4"}, {"Item 0", "a"}, {"Item 1", ""}, {"Item 3", "d"}, {"Item 4", "e"}},
         {"a", "d"}},
        {"a Count that does not parse reads as none", {{"Count", "x"}, {"Item 0", "a"}}, {}},
        {"a huge Count only visits the items present",
         {{"Count", "2147483647"}, {"Item 0", "a"}, {"Item 7", "h"}},
         {"a", "h"}},
        {"names that only look like items are not items",
         {{"Count", "3"}, {"Item 01", "x"}, {"Item -1", "y"}, {"Item 2", "c"}},
         {"c"}},
        {"an item of another type ends the read with what was read",
         {{"Count", "3"}, {"Item 0", "a"}, {"Item 1", QVariant(5)}, {"Item 2", "c"}},
         {"a"}},
    };
    for (const Case& c : cases) {
        // The index of the case gives each one its own key, so values planted by one case cannot
        // be read by another.
        const QString key = QStringLiteral("Software\\Test\\%1").arg(&c - cases.data());
        for (const auto& [name, value] : c.values)
            writeRaw(key + "\\History", name, value);
        EXPECT_EQ(TRegistryCalculatorHistory().LoadHistory(key), c.expected) << c.what;
    }
}

} // namespace

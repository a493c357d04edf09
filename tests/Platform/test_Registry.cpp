// Registry over SQLite hives: names, exact strings, types, enumeration, read-only access,
// hive locations, hives that cannot be written (checked as an unprivileged user) and
// visibility of writes across processes.
#include "Registry.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

namespace {

// Sets (or unsets) an environment variable for the scope.
class ScopedEnv {
public:
    // A missing value and an empty one are different requests: std::nullopt removes the variable,
    // while an empty QString sets it to an empty text.
    ScopedEnv(const char* name, const std::optional<QString>& value) : name_(name)
    {
        // The old value is kept only if the variable was set, so the destructor can tell "was
        // unset" from "was empty".
        if (qEnvironmentVariableIsSet(name))
            old_ = qEnvironmentVariable(name);
        if (value)
            qputenv(name, value->toUtf8());
        else
            qunsetenv(name);
    }
    // Scopes nested on the same variable unwind in reverse order, so each one puts back what it
    // found.
    ~ScopedEnv()
    {
        if (old_)
            qputenv(name_, old_->toUtf8());
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<QString> old_;
};

// Gives each test an empty registry folder of its own, so hives from one test are not seen by the
// next.
class RegistryTest : public ::testing::Test {
protected:
    // Must be declared before env, whose initializer reads dir.path(). Destruction runs the other
    // way, so the variable is restored before the folder object goes.
    testsupport::TempDir dir;
    ScopedEnv env{"KELVO_REGISTRY_DIR", dir.path()};
};

// Runs the action and returns the text of the registry error it raised, or a marker when it raised
// none. Other exception types pass through and fail the test.
QString RegistryError(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ERegistryException& e) {
        return e.Message();
    }
    return QStringLiteral("<no error>");
}

using testsupport::ChildScenario;

// Keys at and below this path are stored in the protected hive when the root is
// HKEY_LOCAL_MACHINE.
const QString kServerKey = QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5\\Application Server");

// Worked out at each call because the answer depends on KELVO_REGISTRY_DIR, which several tests
// change for a scope.
QString ProtectedHive() { return TRegistry::HiveFileName(HKEY_LOCAL_MACHINE, kServerKey); }

// The names of the values a hive file holds, read with SQLite itself, in name order.
QStringList StoredValueNames(const QString& hive)
{
    // Stays empty when the file cannot be opened or has no such table, so an empty result alone
    // does not tell a missing hive from one without values.
    QStringList names;
    sqlite3* db = nullptr;
    // Opened read-only so that looking at a hive that does not exist does not create it.
    if (sqlite3_open_v2(QFile::encodeName(hive).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM \"values\" ORDER BY name", -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
    }
    // SQLite can hand out a connection even when opening fails, so the close is outside the
    // condition; closing a null handle does nothing.
    sqlite3_close(db);
    return names;
}

// Changes a hive behind TRegistry's back, for triggers and for damaged or older contents. A failed
// ASSERT leaves only this helper, not the test that called it.
void ExecOn(const QString& hive, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(hive).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

mode_t ModeOf(const QString& path);

// Creates the key if needed and writes through an object that is gone on return, so the caller has
// a finished commit and no connection left open by this helper.
void WriteOne(const QString& key, const QString& name, const QString& value)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(key, true)) << reg.LastError().toStdString();
    reg.WriteString(name, value);
}

} // namespace

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase)
{
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\KelvoSoft\\Настройки"), true));
        reg.WriteString(QStringLiteral("ProjectCount"), QStringLiteral("1"));
        // The same value under another spelling: the text becomes 2, but the name stays as first
        // written.
        reg.WriteString(QStringLiteral("PROJECTCOUNT"), QStringLiteral("2"));
        reg.WriteString(QStringLiteral("Имя"), QStringLiteral("a"));
        // The leading backslash starts from the root; without it the path would be taken relative
        // to the key already open. The create flag is set, so a failed case match would show up as
        // a second key below.
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\SOFTWARE\\kelvosoft\\НАСТРОЙКИ"), true));
    }
    struct Case {
        QString key, value, expected;
    };
    // Besides letter case, the paths vary in form: a backslash at both ends in the second, a
    // doubled one in the third.
    const Case cases[] = {
        {QStringLiteral("software\\KELVOSOFT\\настройки"), QStringLiteral("projectcount"), QStringLiteral("2")},
        {QStringLiteral("\\Software\\KelvoSoft\\Настройки\\"), QStringLiteral("ИМЯ"), QStringLiteral("a")},
        {QStringLiteral("Software\\\\KelvoSoft\\НаСтРоЙкИ"), QStringLiteral("ProjectCount"), QStringLiteral("2")},
    };
    for (const Case& c : cases) {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKeyReadOnly(c.key)) << c.key.toStdString();
        EXPECT_EQ(reg.ReadString(c.value), c.expected) << c.value.toStdString();
        // One entry per name, in the order they were first written.
        EXPECT_EQ(reg.GetValueNames(), QStringList({QStringLiteral("ProjectCount"), QStringLiteral("Имя")}));
    }
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("SOFTWARE\\KELVOSOFT")));
    // A single subkey shows that the differently spelled open found the existing key and did not
    // add one.
    EXPECT_EQ(reg.GetKeyNames(), QStringList{QStringLiteral("Настройки")});
}

// Hives already written match names through the folded column that full Unicode case folding
// made: every name, ASCII or not, must fold to those same bytes, or its value is lost to reads.
TEST_F(RegistryTest, StoredNamesFoldAsUnicodeFoldsThem)
{
    // The third name holds the characters just outside A to Z and a to z, where a shortcut for
    // ASCII could go wrong. The others add Cyrillic, Greek, the Kelvin sign, which folds to a
    // plain k, and a titlecase-capable letter pair.
    const QString names[] = {
        QStringLiteral("ProjectName_12"), QStringLiteral("already lower"),    QStringLiteral("@AZ[`az{09_~\x7f"),
        QStringLiteral("PASSWORD_9999"),  QStringLiteral("Имя ПОЛЬЗОВАТЕЛЯ"), QStringLiteral("Login_Ωmega"),
        QStringLiteral("\u212A-Kelvin"),  QStringLiteral("STRASSE ß"),        QStringLiteral("\u01C4 \u00C9cole"),
    };
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), true));
        // Each value is its own name, so a read shows exactly which row was matched.
        for (const QString& name : names)
            reg.WriteString(name, name);
    }
    QStringList stored;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE)).constData(), &db,
                                  SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        // Row order is the order of writing, which lets stored[i] be compared with names[i].
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT folded FROM \"values\" ORDER BY rowid", -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            stored << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    ASSERT_EQ(stored.size(), qsizetype(std::size(names)));
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("APP")));
    for (size_t i = 0; i < std::size(names); ++i) {
        const QString& name = names[i];
        EXPECT_EQ(stored[qsizetype(i)], name.toCaseFolded()) << name.toStdString();
        QString upper = name; // letter by letter: the full mapping would make "SS" of "ß"
        for (QChar& c : upper)
            c = c.toUpper();
        // Each spelling has to fold to the stored bytes, and the value read back must be the
        // original name.
        for (const QString& asked : {upper, name.toLower(), name.toCaseFolded()})
            EXPECT_EQ(reg.ReadString(asked), name) << asked.toStdString();
    }
}

TEST_F(RegistryTest, StringsKeepTheirExactLength)
{
    // Null characters are content here, not terminators: the fourth text has four characters, a,
    // null, b, null. The emoji takes two UTF-16 units, and the last text is too long for any small
    // fixed buffer.
    const QString cases[] = {
        QString(),
        QStringLiteral("a"),
        QString(QChar(0)),
        QString::fromUtf16(u"a\0b\0", 4),
        QStringLiteral("Проект KelvoGIS 😀"),
        QString(100000, QChar(u'Ж')),
    };
    {
        TRegistry reg(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("K"), true));
        for (int i = 0; i < int(std::size(cases)); ++i)
            reg.WriteString(QStringLiteral("S_%1").arg(i), cases[i]);
    }
    TRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("K")));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const QString name = QStringLiteral("S_%1").arg(i);
        const QString read = reg.ReadString(name);
        // The size is compared separately, so a text cut at a null character is reported as a
        // length.
        EXPECT_EQ(read.size(), cases[i].size()) << i;
        EXPECT_EQ(read, cases[i]) << i;
        // The data size counts UTF-16 units plus a terminator, two bytes each: the empty text
        // gives 2, "a" gives 4 and the 100,000 letters give 200,002.
        EXPECT_EQ(reg.GetDataSize(name), (cases[i].size() + 1) * 2) << i;
    }
}

TEST_F(RegistryTest, ReadsCheckTheStoredType)
{
    TRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Types"), true));
    reg.WriteString(QStringLiteral("Str"), QStringLiteral("12"));
    reg.WriteExpandString(QStringLiteral("Exp"), QStringLiteral("%HOME%"));
    reg.WriteInteger(QStringLiteral("Int"), -7);
    reg.WriteBinaryData(QStringLiteral("Bin"), QByteArray("\x01\x00\x02", 3));
    enum Outcome { Ok, WrongType, NoData };
    // For success it returns the same marker as RegistryError, so one comparison covers both
    // raising and not raising.
    auto message = [](Outcome outcome, const QString& name) {
        switch (outcome) {
        case WrongType: return QStringLiteral("Неверный тип данных для '%1'").arg(name);
        case NoData: return QStringLiteral("Не удалось получить данные для '%1'").arg(name);
        default: return QStringLiteral("<no error>");
        }
    };
    struct Case {
        const char* value;
        TRegDataType type;
        int size;
        Outcome asString, asInteger, asBinary;
    };
    // The sizes follow the UTF-16 rule: "12" is (2 + 1) * 2 = 6 and "%HOME%" is (6 + 1) * 2 = 14.
    // A missing value reads as an empty string without an error, but raises when read as an
    // integer or as binary data.
    const Case cases[] = {
        {"Str", rdString, 6, Ok, WrongType, WrongType},  {"Exp", rdExpandString, 14, Ok, WrongType, WrongType},
        {"Int", rdInteger, 4, WrongType, Ok, WrongType}, {"Bin", rdBinary, 3, WrongType, WrongType, Ok},
        {"Missing", rdUnknown, -1, Ok, NoData, NoData},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.value);
        EXPECT_EQ(reg.GetDataType(name), c.type) << c.value;
        EXPECT_EQ(reg.GetDataSize(name), c.size) << c.value;
        EXPECT_EQ(RegistryError([&] { reg.ReadString(name); }), message(c.asString, name)) << c.value;
        EXPECT_EQ(RegistryError([&] { reg.ReadInteger(name); }), message(c.asInteger, name)) << c.value;
        EXPECT_EQ(RegistryError([&] { reg.ReadBinaryData(name); }), message(c.asBinary, name)) << c.value;
    }
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("int")), -7);
    EXPECT_EQ(reg.ReadString(QStringLiteral("Missing")), QString());
    EXPECT_EQ(reg.ReadBinaryData(QStringLiteral("BIN")), QByteArray("\x01\x00\x02", 3));
    // Writing replaces the type together with the data, so the former integer becomes a string.
    reg.WriteString(QStringLiteral("Int"), QStringLiteral("now a string"));
    EXPECT_EQ(reg.GetDataType(QStringLiteral("Int")), rdString);

    // Values are bounded, so a damaged hive cannot make a read allocate without limit.
    reg.WriteBinaryData(QStringLiteral("Big"), QByteArray(1 << 20, 'b'));
    EXPECT_EQ(reg.GetDataSize(QStringLiteral("Big")), 1 << 20);
    // One byte over 64 MiB, 67,108,865 bytes, is refused when written; the 1 MiB value above is
    // accepted.
    EXPECT_EQ(RegistryError([&] { reg.WriteBinaryData(QStringLiteral("Huge"), QByteArray((64 << 20) + 1, 'h')); }),
              QStringLiteral("Не удалось записать значение для 'Huge'"));
}

TEST_F(RegistryTest, EnumeratesAndDeletesSubtrees)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    // Creates both levels at once, Root and b.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Root\\b"), true));
    reg.WriteString(QStringLiteral("Deep"), QStringLiteral("x"));
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Inner\\Leaf"), true)); // relative to Root\b
    EXPECT_EQ(reg.CurrentPath(), QStringLiteral("Root\\b\\Inner\\Leaf"));
    ASSERT_TRUE(reg.CreateKey(QStringLiteral("\\Root\\A")));
    ASSERT_TRUE(reg.CreateKey(QStringLiteral("\\Root\\C")));
    // The names that follow are counted from Root, so the current key has to move up from Leaf
    // first.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\Root"), false));
    for (const char* name : {"z", "y", "Z2", "a"})
        reg.WriteInteger(QString::fromLatin1(name), 1);

    // Subkeys come sorted without regard to case, so b stands between A and C although it was
    // created first. Values keep the order they were written in.
    EXPECT_EQ(reg.GetKeyNames(), QStringList({"A", "b", "C"}));
    EXPECT_EQ(reg.GetValueNames(), QStringList({"z", "y", "Z2", "a"}));
    EXPECT_TRUE(reg.HasSubKeys());
    EXPECT_TRUE(reg.DeleteValue(QStringLiteral("Y")));
    // The value is already gone, which is reported as false rather than raised.
    EXPECT_FALSE(reg.DeleteValue(QStringLiteral("Y")));
    EXPECT_EQ(reg.GetValueNames(), QStringList({"z", "Z2", "a"}));

    EXPECT_TRUE(reg.KeyExists(QStringLiteral("B\\inner\\leaf")));
    // Removes b with Inner and Leaf below it; a repeated delete finds nothing and returns false.
    EXPECT_TRUE(reg.DeleteKey(QStringLiteral("B")));
    EXPECT_FALSE(reg.DeleteKey(QStringLiteral("B")));
    EXPECT_FALSE(reg.KeyExists(QStringLiteral("b\\Inner")));
    // The root itself cannot be deleted.
    EXPECT_FALSE(reg.DeleteKey(QStringLiteral("\\")));
    EXPECT_EQ(reg.GetKeyNames(), QStringList({"A", "C"}));
    // The subtree's values went with it: a new key of the same name is empty.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("b"), true));
    EXPECT_TRUE(reg.GetValueNames().isEmpty());
    EXPECT_FALSE(reg.HasSubKeys());
}

TEST_F(RegistryTest, KeyTreesDeeperThanTheCascadeLimitAreDeleted)
{
    // 1,500 levels: deleting from the top would nest one cascade per level, past SQLite's limit.
    const QString chain = QStringList(1500, QStringLiteral("k")).join(u'\\');
    // Runs once in the machine hive and once under the server's key, because the two are stored in
    // different files.
    for (const QString& top : {QStringLiteral("Deep"), kServerKey + QStringLiteral("\\Deep")}) {
        SCOPED_TRACE(top.toStdString());
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(top + u'\\' + chain, true)) << reg.LastError().toStdString();
        reg.WriteString(QStringLiteral("Bottom"), QStringLiteral("x"));
        // A branch near the top, so the tree is not only a single chain and the delete has to take
        // side keys as well.
        ASSERT_TRUE(reg.OpenKey(top + QStringLiteral("\\k\\side"), true));
        reg.WriteString(QStringLiteral("Side"), QStringLiteral("y"));
        // With no current key, the paths below are taken from the root rather than from the key
        // that was open.
        reg.CloseKey();
        EXPECT_TRUE(reg.DeleteKey(top)) << reg.LastError().toStdString();
        EXPECT_FALSE(reg.KeyExists(top));
        EXPECT_FALSE(reg.KeyExists(top + QStringLiteral("\\k")));
    }
    // The values went with their keys.
    EXPECT_FALSE(StoredValueNames(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE)).contains(QStringLiteral("Bottom")));
    // A substring filter on the names in the protected hive, where the second tree stored its
    // values.
    EXPECT_TRUE(StoredValueNames(ProtectedHive()).filter(QStringLiteral("Bottom")).isEmpty());
}

TEST_F(RegistryTest, ReadOnlyAccess)
{
    const QString hive = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // With no hive file yet, reading answers "no such key" and must leave the folder empty.
        EXPECT_FALSE(reg.OpenKeyReadOnly(QStringLiteral("Software")));
        EXPECT_FALSE(reg.KeyExists(QStringLiteral("Software")));
        EXPECT_FALSE(QFile::exists(hive)) << "reading must not create the hive";
        // Without the create flag a missing key is not made, even by the call that opens for
        // writing.
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("Software"), false));
    }
    WriteOne(QStringLiteral("Software"), QStringLiteral("V"), QStringLiteral("1"));
    TRegistry reg(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.OpenKeyReadOnly(QStringLiteral("Software\\Missing")));
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("Software")));
    // A key opened for reading refuses a write by raising, whereas DeleteValue reports the refusal
    // by returning false.
    EXPECT_EQ(RegistryError([&] { reg.WriteString(QStringLiteral("V"), QStringLiteral("2")); }),
              QStringLiteral("Не удалось записать значение для 'V'"));
    EXPECT_FALSE(reg.DeleteValue(QStringLiteral("V")));
    EXPECT_EQ(reg.ReadString(QStringLiteral("V")), QStringLiteral("1"));
    reg.CloseKey();
    EXPECT_FALSE(reg.HasCurrentKey());
    // With no key open, a write raises the same message as a write through a read-only key.
    EXPECT_EQ(RegistryError([&] { reg.WriteString(QStringLiteral("V"), QString()); }),
              QStringLiteral("Не удалось записать значение для 'V'"));
}

TEST_F(RegistryTest, CorruptHiveIsRefusedWithAReason)
{
    const QString hive = TRegistry::HiveFileName(HKEY_CURRENT_USER);
    QFile file(hive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Bytes without SQLite's file header, so the file cannot be taken for a database.
    file.write(QByteArray(4096, 'x'));
    file.close();
    TRegistry reg(HKEY_CURRENT_USER);
    // The create flag does not help: an existing file that is no hive is refused, not replaced.
    EXPECT_FALSE(reg.OpenKey(QStringLiteral("A"), true));
    EXPECT_TRUE(reg.LastError().contains(QStringLiteral("повреждён"))) << reg.LastError().toStdString();
    EXPECT_FALSE(reg.OpenKeyReadOnly(QStringLiteral("A")));
    EXPECT_EQ(RegistryError([&] { reg.CreateKey(QStringLiteral("A")); }), QStringLiteral("Не удалось создать ключ A"));
    QFile check(hive);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray(4096, 'x')) << "a foreign file is never overwritten";
}

TEST(RegistryLocation, FollowsTheEnvironment)
{
    testsupport::TempDir dir;
    const QString home = QDir::homePath();
    struct Case {
        std::optional<QString> registryDir, xdgDataHome;
        HKEY root;
        QString expected;
    };
    // KELVO_REGISTRY_DIR wins for both roots. Without it the machine hive has a fixed place and
    // the user hive follows XDG_DATA_HOME. In the last case the empty folder counts as unset and
    // the relative XDG path is ignored, so the home folder is used.
    const Case cases[] = {
        {dir.path(), std::nullopt, HKEY_LOCAL_MACHINE, dir.file("HKEY_LOCAL_MACHINE.db")},
        {dir.path(), QStringLiteral("/x"), HKEY_CURRENT_USER, dir.file("HKEY_CURRENT_USER.db")},
        {std::nullopt, std::nullopt, HKEY_LOCAL_MACHINE,
         QStringLiteral("/var/lib/kelvosoft/registry/HKEY_LOCAL_MACHINE.db")},
        {std::nullopt, QStringLiteral("/data/x"), HKEY_CURRENT_USER,
         QStringLiteral("/data/x/kelvosoft/registry/HKEY_CURRENT_USER.db")},
        {std::nullopt, std::nullopt, HKEY_CURRENT_USER,
         home + QStringLiteral("/.local/share/kelvosoft/registry/HKEY_CURRENT_USER.db")},
        {QString(), QStringLiteral("relative/x"), HKEY_CURRENT_USER,
         home + QStringLiteral("/.local/share/kelvosoft/registry/HKEY_CURRENT_USER.db")},
    };
    for (const Case& c : cases) {
        // Both variables are set anew for each case and restored after it, so a value from the
        // environment or an earlier case cannot leak in.
        ScopedEnv a("KELVO_REGISTRY_DIR", c.registryDir);
        ScopedEnv b("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(TRegistry::HiveFileName(c.root), c.expected);
    }
    // The user hive is created with its folders where XDG_DATA_HOME points.
    ScopedEnv a("KELVO_REGISTRY_DIR", std::nullopt);
    ScopedEnv b("XDG_DATA_HOME", dir.path());
    TRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software"), true)) << reg.LastError().toStdString();
    EXPECT_TRUE(QFile::exists(dir.file("kelvosoft/registry/HKEY_CURRENT_USER.db")));
}

TEST_F(RegistryTest, ValuesWrittenBeforeAFailingWriteStay)
{
    TRegistry saver(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(saver.OpenKey(QStringLiteral("App"), true));
    saver.WriteString(QStringLiteral("ProjectCount"), QStringLiteral("3"));
    // Relative to the key already open, so this creates App\Users.
    ASSERT_TRUE(saver.OpenKey(QStringLiteral("Users"), true));
    saver.WriteString(QStringLiteral("ID_0"), QStringLiteral("1"));
    {
        TRegistry other(HKEY_LOCAL_MACHINE); // another writer removes the key under the saver
        ASSERT_TRUE(other.DeleteKey(QStringLiteral("App\\Users")));
    }
    // The saver still has Users as its current key, but the key is gone from the hive; the write
    // must raise and not bring it back.
    EXPECT_EQ(RegistryError([&] { saver.WriteString(QStringLiteral("Count"), QStringLiteral("1")); }),
              QStringLiteral("Не удалось записать значение для 'Count'"));

    // A writer holding the hive past the busy timeout makes a write fail, not hang.
    ASSERT_TRUE(saver.OpenKey(QStringLiteral("\\App"), false));
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(QFile::encodeName(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE)).constData(), &raw);
    // Takes the handle before the result is asserted, so the connection is closed even if the test
    // returns early.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> blocker(raw, sqlite3_close);
    ASSERT_EQ(rc, SQLITE_OK);
    // An exclusive transaction keeps other connections from reading or writing until it ends.
    ASSERT_EQ(sqlite3_exec(blocker.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THROW(saver.WriteString(QStringLiteral("ProjectName_0"), QStringLiteral("x")), ERegistryException);
    // Released before the reader opens the hive, which would otherwise meet the same lock.
    sqlite3_exec(blocker.get(), "ROLLBACK", nullptr, nullptr, nullptr);

    TRegistry reader(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reader.OpenKeyReadOnly(QStringLiteral("App")));
    // The value committed before the failures is still there, and the write that met the lock left
    // nothing.
    EXPECT_EQ(reader.ReadString(QStringLiteral("ProjectCount")), QStringLiteral("3"));
    EXPECT_FALSE(reader.ValueExists(QStringLiteral("ProjectName_0")));
}

// Two processes writing one hive value by value: every single write waits for the other's
// lock within the busy timeout, as a batch does, instead of being refused as locked.
TEST_F(RegistryTest, TwoProcessesWritingValueByValueNeverSeeALock)
{
    {
        // The key is made in advance so that both children open it without creating. The object is
        // closed before the fork because a SQLite connection must not be carried into a child
        // process.
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Race"), true));
    }
    constexpr int kWrites = 600;
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            // Each child opens its own connection after the fork.
            TRegistry reg(HKEY_LOCAL_MACHINE);
            // Exit code 100 lies outside the range used for counted failures, which is capped at
            // 99.
            if (!reg.OpenKey(QStringLiteral("Race"), false))
                ::_exit(100);
            for (int i = 0; i < kWrites; ++i) {
                try {
                    // The names repeat every 50 writes, so each child rewrites its 50 values 12
                    // times and the hive stays small while the locks are taken often.
                    reg.WriteString(QStringLiteral("W%1_%2").arg(w).arg(i % 50), QString::number(i));
                    // Every tenth round also reads a value of the other child, so reads compete
                    // with writes too. If it has not been written yet, the read gives an empty
                    // string.
                    if (i % 10 == 0)
                        (void)reg.ReadString(QStringLiteral("W%1_0").arg(1 - w));
                } catch (const ERegistryException& e) {
                    // Prints only the first message; the rest are just counted.
                    if (failures++ == 0)
                        std::fprintf(stderr, "%s\n", qPrintable(e.Message()));
                }
            }
            ::_exit(std::min(failures, 99));
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit code, so this has to hold before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writes refused while the other process wrote";
    }
}

TEST_F(RegistryTest, AnotherProcessSeesWritesAtOnce)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Shared"), true));
    // Committed on return, so the child can read it while this object still has the key open.
    reg.WriteString(QStringLiteral("FromParent"), QStringLiteral("p"));
    const testsupport::ChildRun child =
        testsupport::RunTestInChild(QStringLiteral("RegistryChild.Scenario"), QStringLiteral("exchange"));
    EXPECT_TRUE(child.Passed) << child.Output.toStdString();
    EXPECT_EQ(reg.ReadString(QStringLiteral("FromChild")), QStringLiteral("c")); // same connection, no reopen
}

// The unwritable hives: a read-only hive in a read-only folder, a missing hive in a read-only
// folder, and a writable file in a read-only folder (where the journal cannot be made).
TEST_F(RegistryTest, UnwritableHivesOpenOnlyForReading)
{
    const QString a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    for (const QString& d : {a, b, c})
        ASSERT_TRUE(QDir().mkpath(d));
    // Folder b is left out on purpose: it has no hive.
    for (const QString& d : {a, c}) {
        ScopedEnv env("KELVO_REGISTRY_DIR", d);
        WriteOne(QStringLiteral("Software\\App"), QStringLiteral("V"), QStringLiteral("stored"));
    }
    auto mode = [](const QString& path, mode_t m) { ::chmod(QFile::encodeName(path).constData(), m); };
    const QString hiveA = QDir(a).filePath("HKEY_LOCAL_MACHINE.db");
    const QString hiveC = QDir(c).filePath("HKEY_LOCAL_MACHINE.db");
    // The bytes are kept to show later that the attempts to write changed nothing.
    QFile stored(hiveA);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    const QByteArray before = stored.readAll();
    stored.close();
    // The child may run as another user, who has to be able to pass through the temporary folder.
    mode(dir.path(), 0755);
    mode(hiveA, 0444);
    // The file itself is writable by everyone here, so a refusal in this folder comes from the
    // folder's mode.
    mode(hiveC, 0666);
    // Set last, since nothing could be created in the folders afterwards.
    for (const QString& d : {a, b, c})
        mode(d, 0555);

    ScopedEnv dirs("KELVO_TEST_UNWRITABLE", a + "|" + b + "|" + c);
    const QString test = QStringLiteral("RegistryChild.Scenario");
    // Permission bits do not stop root, so under root the child has to run as another user for the
    // modes to matter.
    const testsupport::ChildRun child = ::geteuid() == 0
                                            ? testsupport::RunTestAsOtherUser(test, QStringLiteral("unwritable"))
                                            : testsupport::RunTestInChild(test, QStringLiteral("unwritable"));
    // Restored before anything can end the test, so that the folders can be cleaned up.
    for (const QString& d : {a, b, c})
        mode(d, 0755);
    if (!child.Started)
        GTEST_SKIP() << child.Output.toStdString();
    EXPECT_TRUE(child.Passed) << child.Output.toStdString();
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), before);
    // Trying to create a key in the folder without a hive must not leave a file there.
    EXPECT_FALSE(QFile::exists(QDir(b).filePath("HKEY_LOCAL_MACHINE.db")));
}

// Runs only inside a child process started by the tests above.
TEST(RegistryChild, Scenario)
{
    // The scenario chooses what this one test does in the child. In an ordinary run it is empty
    // and the test is skipped.
    const QString scenario = ChildScenario();
    if (scenario.isEmpty())
        GTEST_SKIP() << "runs in a child process";
    if (scenario == QStringLiteral("killed")) {
        // Dies in the middle of a batch large enough to have spilled into the hive file.
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), false));
        reg.BeginWriteBatch();
        // 100 values of 64 KiB make 6.25 MiB inside one transaction, more than SQLite's default
        // page cache holds, so pages reach the file before any commit.
        for (int i = 0; i < 100; ++i)
            reg.WriteBinaryData(QStringLiteral("Big_%1").arg(i), QByteArray(64 * 1024, char(i)));
        // This signal cannot be caught, so no destructor runs and the batch is neither committed
        // nor rolled back.
        std::raise(SIGKILL);
    }
    if (scenario == QStringLiteral("needs-recovery")) {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // Opening for writing and for reading must both fail, because finishing the recovery would
        // mean changing files this user may not write.
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("App"), false));
        EXPECT_FALSE(reg.OpenKeyReadOnly(QStringLiteral("App")));
        EXPECT_EQ(reg.LastFault(), TRegistryFault::NeedsRecovery);
        EXPECT_TRUE(reg.LastError().contains(QStringLiteral("нуждается в восстановлении")))
            << reg.LastError().toStdString();
        return;
    }
    if (scenario == QStringLiteral("exchange")) {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // Opens the key the parent made; the create flag is off, so a hive in the wrong place
        // would fail here.
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Shared"), false));
        EXPECT_EQ(reg.ReadString(QStringLiteral("FromParent")), QStringLiteral("p"));
        reg.WriteString(QStringLiteral("FromChild"), QStringLiteral("c"));
        return;
    }
    if (scenario == QStringLiteral("protected-reader")) {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("Software\\KelvoSoft\\Common")));
        EXPECT_EQ(reg.ReadString(QStringLiteral("Language")), QStringLiteral("ru"));
        // The key that was just read refuses an open for writing, and the fault is a missing right
        // rather than a missing key.
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("\\Software\\KelvoSoft\\Common"), false));
        EXPECT_EQ(reg.LastFault(), TRegistryFault::AccessDenied);
        const QString server = QStringLiteral("\\") + kServerKey;
        // The server's key and a key below it are tried, since the protection covers the whole
        // subtree.
        for (const QString& key : {server, server + QStringLiteral("\\Users")}) {
            EXPECT_FALSE(reg.OpenKeyReadOnly(key)) << key.toStdString();
            EXPECT_EQ(reg.LastFault(), TRegistryFault::AccessDenied) << key.toStdString();
            EXPECT_FALSE(reg.OpenKey(key, false)) << key.toStdString();
            EXPECT_EQ(reg.LastFault(), TRegistryFault::AccessDenied) << key.toStdString();
        }
        // Told as missing rights, for reading and for writing.
        EXPECT_FALSE(reg.OpenKeyReadOnly(server));
        EXPECT_EQ(reg.LastError(), RegistryTexts::SHiveNoReadRight.arg(ProtectedHive()));
        EXPECT_FALSE(reg.OpenKey(server, false));
        EXPECT_EQ(reg.LastError(), RegistryTexts::SHiveReadOnly.arg(ProtectedHive()));
        // Listed among the machine-wide keys, as a key one may not open.
        EXPECT_TRUE(reg.KeyExists(server));
        ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("\\Software\\KelvoSoft\\KelvoGIS\\5")));
        EXPECT_EQ(reg.GetKeyNames(), QStringList{QStringLiteral("Application Server")});
        QFile hive(ProtectedHive());
        // Checks the file's own permissions, apart from anything TRegistry does.
        EXPECT_FALSE(hive.open(QIODevice::ReadOnly));
        return;
    }
    // The last scenario; a misspelled name also ends here and fails.
    ASSERT_EQ(scenario, QStringLiteral("unwritable"));
    const QStringList dirs = qEnvironmentVariable("KELVO_TEST_UNWRITABLE").split(QLatin1Char('|'));
    ASSERT_EQ(dirs.size(), 3);
    struct Case {
        QString dir;
        bool readable;
    };
    // Same order as the list the parent joined: a read-only hive, no hive, and a writable file in
    // a read-only folder.
    const Case cases[] = {{dirs[0], true}, {dirs[1], false}, {dirs[2], true}};
    for (const Case& c : cases) {
        ScopedEnv env("KELVO_REGISTRY_DIR", c.dir);
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // Opening for writing fails with and without the create flag, CreateKey raises and
        // DeleteKey returns false. Only the read-only open differs, depending on whether a hive is
        // there.
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("Software\\App"), true)) << c.dir.toStdString();
        EXPECT_FALSE(reg.LastError().isEmpty());
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("Software\\App"), false)) << c.dir.toStdString();
        EXPECT_THROW(reg.CreateKey(QStringLiteral("Software\\Other")), ERegistryException);
        EXPECT_FALSE(reg.DeleteKey(QStringLiteral("Software\\App")));
        EXPECT_EQ(reg.OpenKeyReadOnly(QStringLiteral("Software\\App")), c.readable) << c.dir.toStdString();
        if (c.readable) {
            EXPECT_EQ(reg.ReadString(QStringLiteral("V")), QStringLiteral("stored"));
        }
    }
}

TEST_F(RegistryTest, IniFileSectionsAndDecimalIntegers)
{
    // No root is given, and the hive used is the current user's, as the direct access at the end
    // of the test shows.
    TRegistryIniFile ini(QStringLiteral("Software\\Company\\Product\\Forms"));
    ASSERT_TRUE(ini.Writable());
    ini.WriteString(QStringLiteral("TForm1"), QStringLiteral("NormPos"), QStringLiteral("10,20,300,400"));
    // A section may be a path, which makes History a key below Calculator.
    ini.WriteInteger(QStringLiteral("Calculator\\History"), QStringLiteral("Count"), 2);
    // An empty section name means the base key itself.
    ini.WriteInteger(QString(), QStringLiteral("Top"), -5);
    struct Case {
        const char* text;
        int expected; // with default 7
    };
    // The whole text must be a decimal number in the 32-bit range, with a sign and outer blanks
    // allowed. Anything else gives the default 7: "12abc" is not cut to 12, "0x10" is not read as
    // 16, and 99999999999 is too large.
    const Case cases[] = {{"42", 42},   {"-3", -3}, {"+8", 8},          {" 12 ", 12}, {"", 7},
                          {"12abc", 7}, {"abc", 7}, {"99999999999", 7}, {"0x10", 7}};
    for (const Case& c : cases) {
        ini.WriteString(QStringLiteral("Numbers"), QStringLiteral("N"), QString::fromLatin1(c.text));
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("Numbers"), QStringLiteral("N"), 7), c.expected) << c.text;
    }
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("calculator\\history"), QStringLiteral("COUNT"), 0), 2);
    EXPECT_EQ(ini.ReadInteger(QString(), QStringLiteral("Top"), 0), -5);
    EXPECT_EQ(ini.ReadString(QStringLiteral("TForm1"), QStringLiteral("Missing"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("NoSection"), QStringLiteral("X"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_FALSE(ini.SectionExists(QStringLiteral("NoSection")));
    // Only direct subkeys count as sections, in name order: History does not appear by itself, and
    // neither does the value Top stored at the base.
    EXPECT_EQ(ini.ReadSections(), QStringList({"Calculator", "Numbers", "TForm1"}));

    // Takes the nested History with it, so the read below falls back to its default 0.
    ini.EraseSection(QStringLiteral("Calculator"));
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Calculator\\History"), QStringLiteral("Count"), 0), 0);
    ini.DeleteKey(QStringLiteral("TForm1"), QStringLiteral("NormPos"));
    // A section stays after its last value is deleted.
    EXPECT_TRUE(ini.SectionExists(QStringLiteral("TForm1")));
    EXPECT_TRUE(ini.ReadSection(QStringLiteral("TForm1")).isEmpty());

    // A stored non-string item is a registry error, as for TRegistry.
    TRegistry reg(HKEY_CURRENT_USER);
    // Opens the section directly to store a type the ini class does not write.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\Company\\Product\\Forms\\TForm1"), false));
    reg.WriteBinaryData(QStringLiteral("Bin"), QByteArray("x"));
    EXPECT_THROW(ini.ReadString(QStringLiteral("TForm1"), QStringLiteral("Bin"), QString()), ERegistryException);
}

TEST_F(RegistryTest, IniFileThatCannotBeOpenedReadsDefaults)
{
    QFile file(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1024, 'z'));
    file.close();
    // Construction does not raise on an unusable hive; Opened tells the outcome.
    TRegistryIniFile ini(QStringLiteral("Software\\Company\\Product"), HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(ini.Opened());
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("S"), QStringLiteral("I"), 5), 5);
    EXPECT_EQ(ini.ReadString(QStringLiteral("S"), QStringLiteral("I"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_TRUE(ini.ReadSections().isEmpty());
    // Reads fall back to their defaults, but a write raises, so settings are not dropped silently.
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QStringLiteral("I"), QStringLiteral("v")), ERegistryException);
}

namespace {

// Reads one string value of a key through a separate registry object (a separate connection).
QString readFromOutside(const QString& key, const QString& name)
{
    // A second connection sees only what has been committed, which is what lets the tests tell
    // pending writes from stored ones. The two markers separate a missing key from a missing
    // value.
    TRegistry other(HKEY_CURRENT_USER);
    if (!other.OpenKeyReadOnly(key))
        return QStringLiteral("<no key>");
    return other.ValueExists(name) ? other.ReadString(name) : QStringLiteral("<no value>");
}

} // namespace

TEST(RegistryWriteBatch, CommitsAtTheEndAndKeepsWritesBeforeAFailure)
{
    testsupport::TempDir dir;
    ScopedEnv env("KELVO_REGISTRY_DIR", dir.path());
    {
        TRegistry reg(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\Software\\Batch"), true));
        // Declared after reg, so it is destroyed first and its end still has a live registry
        // object to work on.
        TRegistryWriteBatch batch(reg);
        reg.WriteString(QStringLiteral("A"), QStringLiteral("1"));
        reg.WriteString(QStringLiteral("B"), QStringLiteral("2"));
        // The value is already written through reg, but the batch has not committed yet.
        EXPECT_EQ(readFromOutside(QStringLiteral("\\Software\\Batch"), QStringLiteral("A")),
                  QStringLiteral("<no value>"));
        batch.Commit();
    }
    EXPECT_EQ(readFromOutside(QStringLiteral("\\Software\\Batch"), QStringLiteral("B")), QStringLiteral("2"));

    // A write that fails inside a batch (no key open any more) leaves the earlier ones committed.
    try {
        TRegistry reg(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\Software\\Batch"), true));
        TRegistryWriteBatch batch(reg);
        reg.WriteString(QStringLiteral("C"), QStringLiteral("3"));
        // Closing the key makes the next write raise. The exception then unwinds the batch, whose
        // destructor commits C.
        reg.CloseKey();
        reg.WriteString(QStringLiteral("D"), QStringLiteral("4"));
        FAIL() << "the write without a key must fail";
    } catch (const ERegistryException&) {
    }
    EXPECT_EQ(readFromOutside(QStringLiteral("\\Software\\Batch"), QStringLiteral("C")), QStringLiteral("3"));
    // D was refused before it reached the hive, so only C is added.
    EXPECT_EQ(readFromOutside(QStringLiteral("\\Software\\Batch"), QStringLiteral("D")), QStringLiteral("<no value>"));
}

namespace {

// Installs a trigger that refuses writes of one value name, either the statement alone (ABORT)
// or the whole transaction (ROLLBACK, as SQLite does on a full disk or an I/O error).
void RefuseValue(const QString& hive, const char* valueName, const char* how)
{
    // The trigger is stored in the hive file, so it also acts on connections opened later. Both
    // arguments are pasted into the SQL text, so they must be plain words without quotes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(hive).constData(), &db), SQLITE_OK);
    const QByteArray sql = QByteArray("CREATE TRIGGER refuse BEFORE INSERT ON \"values\" WHEN NEW.name = '") + valueName
                           + "' BEGIN SELECT RAISE(" + how + ", 'refused'); END;";
    EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Returns the permission bits without the file type, or 0 when the path cannot be examined.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace

// A batch either keeps its promise (every write that did not raise is committed) or raises
// from its end and commits nothing; it never reports success after losing its transaction.
TEST_F(RegistryTest, WriteBatchThatLosesItsTransactionRaisesAndWritesNothingMore)
{
    struct Case {
        const char* how;
        bool committed; // the values before the refused one
    };
    // ABORT undoes the single INSERT and keeps the transaction, so A and C are committed. ROLLBACK
    // ends the transaction, so A is lost, C must be refused and the end of the batch must raise.
    for (const Case c : {Case{"ABORT", true}, Case{"ROLLBACK", false}}) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        WriteOne(QStringLiteral("App"), QStringLiteral("Before"), QStringLiteral("good"));
        // Installed after Before is written, which gives a committed value that both cases have to
        // leave alone.
        RefuseValue(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE), "B", c.how);
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), false));
        reg.BeginWriteBatch();
        reg.WriteString(QStringLiteral("A"), QStringLiteral("1"));
        EXPECT_THROW(reg.WriteString(QStringLiteral("B"), QStringLiteral("2")), ERegistryException) << c.how;
        bool laterWritten = true;
        try {
            reg.WriteString(QStringLiteral("C"), QStringLiteral("3"));
        } catch (const ERegistryException&) {
            laterWritten = false;
        }
        // With the transaction gone, a later write must not slip into the hive by itself.
        EXPECT_EQ(laterWritten, c.committed) << c.how;
        const QString end = RegistryError([&] { reg.EndWriteBatch(); });
        if (c.committed)
            EXPECT_EQ(end, QStringLiteral("<no error>"));
        else
            EXPECT_TRUE(end.startsWith(QStringLiteral("Пакет изменений реестра в разделе \"App\" не сохранён")))
                << end.toStdString();
        TRegistry reader(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reader.OpenKeyReadOnly(QStringLiteral("App")));
        // Checked from a second connection: A and C share one fate, so the hive never holds just a
        // part of what a lost batch reported as written.
        EXPECT_EQ(reader.ValueExists(QStringLiteral("A")), c.committed) << c.how;
        EXPECT_EQ(reader.ValueExists(QStringLiteral("C")), c.committed) << c.how;
        EXPECT_EQ(reader.ReadString(QStringLiteral("Before")), QStringLiteral("good"));
        // The object is usable again after the batch.
        reg.WriteString(QStringLiteral("After"), QStringLiteral("4"));
        // The reader was opened before this write and still sees it, without reopening the key.
        EXPECT_EQ(reader.ReadString(QStringLiteral("After")), QStringLiteral("4"));
    }
}

TEST_F(RegistryTest, WriteBatchOnAFullDiskNeverEndsAsSuccess)
{
    testsupport::SmallTmpfs disk(384);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    ScopedEnv diskEnv("KELVO_REGISTRY_DIR", disk.path());
    WriteOne(QStringLiteral("App"), QStringLiteral("Before"), QStringLiteral("good"));
    // 400 Cyrillic letters take 800 bytes in UTF-8 as well as in UTF-16, so the small disk fills
    // in few writes.
    const QString value(400, QChar(u'Ж'));
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), false));
    // Counts the writes that returned. The one that raised is not included, because the increment
    // comes after it.
    int written = 0;
    QString failure;
    {
        TRegistryWriteBatch batch(reg);
        try {
            // The bound only ends the loop on a disk that does not fill; the assertion after the
            // commit tells that case.
            for (; written < 100000; ++written)
                reg.WriteString(QStringLiteral("V_%1").arg(written), value);
        } catch (const ERegistryException& e) {
            failure = e.Message();
        }
        // Called after the failed write on purpose. Both outcomes are accepted, but each has its
        // own condition: success means each write that returned can be read, failure means not
        // even V_0 exists.
        const QString end = RegistryError([&] { batch.Commit(); });
        ASSERT_LT(written, 100000) << "the disk never filled";
        if (end == QStringLiteral("<no error>")) {
            TRegistry reader(HKEY_LOCAL_MACHINE);
            ASSERT_TRUE(reader.OpenKeyReadOnly(QStringLiteral("App")));
            for (int i = 0; i < written; ++i)
                ASSERT_EQ(reader.ReadString(QStringLiteral("V_%1").arg(i)), value) << i;
        } else {
            EXPECT_TRUE(end.contains(QStringLiteral("недостаточно места на диске"))) << end.toStdString();
            TRegistry reader(HKEY_LOCAL_MACHINE);
            ASSERT_TRUE(reader.OpenKeyReadOnly(QStringLiteral("App")));
            EXPECT_FALSE(reader.ValueExists(QStringLiteral("V_0")));
        }
    }
    // Whatever the commit did, the write that stopped the loop must have named the full disk as
    // the reason.
    EXPECT_TRUE(failure.contains(QStringLiteral("недостаточно места на диске"))) << failure.toStdString();
    TRegistry reader(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reader.OpenKeyReadOnly(QStringLiteral("App")));
    EXPECT_EQ(reader.ReadString(QStringLiteral("Before")), QStringLiteral("good"));
}

// A lock held by another connection is waited for; one held past the busy timeout is told as a
// lock, never as a missing right.
TEST_F(RegistryTest, LockedHiveIsContentionNotMissingRights)
{
    WriteOne(QStringLiteral("App"), QStringLiteral("V"), QStringLiteral("1"));
    const QByteArray hive = QFile::encodeName(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(hive.constData(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);

    // A passing lock: released while the writer waits.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The main thread is blocked inside OpenKey meanwhile, so the lock has to be released from
    // another thread. 300 ms is within the time a writer waits.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    });
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        EXPECT_TRUE(reg.OpenKey(QStringLiteral("App"), true)) << reg.LastError().toStdString();
        reg.WriteString(QStringLiteral("V"), QStringLiteral("2"));
    }
    // Joined before the main thread uses the same connection again.
    release.join();

    // A lock held past the timeout.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    TRegistry reg(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.OpenKey(QStringLiteral("App"), true));
    // The fault kind must be Busy, so that callers can tell waiting from asking for rights.
    EXPECT_EQ(reg.LastFault(), TRegistryFault::Busy);
    EXPECT_TRUE(reg.LastError().contains(QStringLiteral("заблокирован другим процессом")))
        << reg.LastError().toStdString();
    sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // The same object opens the key once the lock is gone; the earlier failure does not stick.
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), true)) << reg.LastError().toStdString();
    // The value written after the passing lock, which shows that the wait ended in a real commit.
    EXPECT_EQ(reg.ReadString(QStringLiteral("V")), QStringLiteral("2"));
}

TEST_F(RegistryTest, OpenFailuresTellTheirCause)
{
    struct Case {
        const char* what;
        std::function<void(const QString& hive)> make;
        TRegistryFault fault;
        QString message;
    };
    // Each make function gets the hive's path and prepares it: a folder in its place, 4096 bytes
    // of no meaning, or a proper hive that lacks the key.
    const Case cases[] = {
        {"folder", [](const QString& hive) { QDir().mkpath(hive); }, TRegistryFault::NotAFile,
         QStringLiteral("находится папка")},
        {"damaged",
         [](const QString& hive) {
             QFile f(hive);
             f.open(QIODevice::WriteOnly);
             f.write(QByteArray(4096, 'x'));
         },
         TRegistryFault::Corrupt, QStringLiteral("повреждён")},
        {"no key", [](const QString&) { WriteOne(QStringLiteral("Other"), QStringLiteral("V"), QString()); },
         TRegistryFault::NotFound, QStringLiteral("не найден")},
    };
    for (const Case& c : cases) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        c.make(TRegistry::HiveFileName(HKEY_LOCAL_MACHINE));
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // The create flag is off only for the missing key, which would otherwise be created
        // instead of reported.
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("App"), c.fault != TRegistryFault::NotFound)) << c.what;
        EXPECT_EQ(reg.LastFault(), c.fault) << c.what;
        EXPECT_TRUE(reg.LastError().contains(c.message)) << c.what << ": " << reg.LastError().toStdString();
        EXPECT_FALSE(reg.OpenKeyReadOnly(QStringLiteral("App"))) << c.what;
        // Opening for reading gives the same cause, so the reason does not depend on the kind of
        // access.
        EXPECT_EQ(reg.LastFault(), c.fault) << c.what;
    }
}

TEST(RegistryFiles, NewHivesGetTheirModesAndExistingOnesKeepTheirs)
{
    testsupport::TempDir dir;
    // A fixed mask makes the expected modes independent of the environment. With 022 a plain mkdir
    // would give 0755, so the 0700 below must be asked for explicitly.
    const mode_t oldMask = ::umask(022);
    {
        ScopedEnv a("KELVO_REGISTRY_DIR", std::nullopt);
        ScopedEnv b("XDG_DATA_HOME", dir.file("data"));
        TRegistry user(HKEY_CURRENT_USER);
        ASSERT_TRUE(user.OpenKey(QStringLiteral("Software"), true)) << user.LastError().toStdString();
        // Each folder created on the way is private, not just the last one.
        EXPECT_EQ(ModeOf(dir.file("data")), 0700u);
        EXPECT_EQ(ModeOf(dir.file("data/kelvosoft")), 0700u);
        EXPECT_EQ(ModeOf(dir.file("data/kelvosoft/registry")), 0700u);
        EXPECT_EQ(ModeOf(dir.file("data/kelvosoft/registry/HKEY_CURRENT_USER.db")), 0600u);
    }
    ScopedEnv a("KELVO_REGISTRY_DIR", dir.file("machine"));
    const QString hive = dir.file("machine/HKEY_LOCAL_MACHINE.db");
    WriteOne(QStringLiteral("App"), QStringLiteral("V"), QStringLiteral("1"));
    EXPECT_EQ(ModeOf(hive), 0644u); // machine-wide settings are for every user
    EXPECT_EQ(ModeOf(dir.file("machine")), 0755u);
    ::chmod(QFile::encodeName(hive).constData(), 0640);
    // The second write finds the file with the mode 0640 set above and must not put back 0644.
    WriteOne(QStringLiteral("App"), QStringLiteral("V"), QStringLiteral("2"));
    EXPECT_EQ(ModeOf(hive), 0640u);
    ::umask(oldMask);
}

// Reads in a batch see one state of the hive; the lock is held only while the batch is open,
// and a write through the same object commits at once.
TEST_F(RegistryTest, ReadBatchHoldsOneViewOnlyForItsScope)
{
    WriteOne(QStringLiteral("App"), QStringLiteral("V"), QStringLiteral("1"));
    TRegistry reader(HKEY_LOCAL_MACHINE);
    // Opened for writing although it mostly reads, because the batch below also tests a write
    // through the same object.
    ASSERT_TRUE(reader.OpenKey(QStringLiteral("App"), false));
    {
        TRegistryReadBatch batch(reader);
        EXPECT_EQ(reader.ReadString(QStringLiteral("V")), QStringLiteral("1"));
        // A batch inside a batch of the same object is allowed; both end with the scope.
        TRegistryReadBatch nested(reader);
        reader.WriteString(QStringLiteral("Own"), QStringLiteral("x")); // ends the read transaction
        TRegistry other(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(other.OpenKeyReadOnly(QStringLiteral("App")));
        // Visible from another connection while both batches are still open, so the write did not
        // wait for their end.
        EXPECT_EQ(other.ReadString(QStringLiteral("Own")), QStringLiteral("x"));
        EXPECT_EQ(reader.ReadString(QStringLiteral("V")), QStringLiteral("1")); // a new read transaction
        // Taken in the new read transaction, to be compared after the other writer's attempt.
        const QByteArray digest = reader.ValuesDigest();
        {
            TRegistry writer(HKEY_LOCAL_MACHINE);
            ASSERT_TRUE(writer.OpenKey(QStringLiteral("App"), false));
            // The batch's read lock makes the writer's commit wait: it fails after the timeout.
            EXPECT_THROW(writer.WriteString(QStringLiteral("V"), QStringLiteral("2")), ERegistryBusy);
        }
        // The refused write changed nothing, and the batch still shows the same state.
        EXPECT_EQ(reader.ValuesDigest(), digest);
    }
    TRegistry writer(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(writer.OpenKey(QStringLiteral("App"), false));
    const QByteArray before = reader.ValuesDigest();
    // The same kind of write that was refused above goes through now that the batches are gone.
    writer.WriteString(QStringLiteral("V"), QStringLiteral("2"));
    EXPECT_EQ(reader.ReadString(QStringLiteral("V")), QStringLiteral("2"));
    EXPECT_NE(reader.ValuesDigest(), before);
    // Another spelling of V, so this puts the old text back into the same value rather than adding
    // one.
    writer.WriteString(QStringLiteral("v"), QStringLiteral("1"));
    EXPECT_EQ(reader.ValuesDigest(), before) << "the same values give the same digest";
}

// The digest tells a change in any byte of any value, small or far beyond the block it hashes at
// a time, and depends on the values alone, not on the order they were written in.
TEST_F(RegistryTest, DigestTellsEveryByteWhateverTheValuesSize)
{
    // An empty value, a single byte, the two sizes at the 64 KiB boundary, and one several times
    // larger.
    for (const int size : {0, 1, 65535, 65536, 200000}) {
        QByteArray data(size, 'd');
        // Writes the two values in either order into the named key and returns its digest. Each
        // call gets a key of its own, so equal digests also show that the key's name does not
        // count.
        const auto digestOf = [&](const QString& key, const QByteArray& big, bool reversed) {
            TRegistry reg(HKEY_LOCAL_MACHINE);
            EXPECT_TRUE(reg.OpenKey(key, true));
            if (!reversed)
                reg.WriteBinaryData(QStringLiteral("Big"), big);
            reg.WriteString(QStringLiteral("Small"), QStringLiteral("x"));
            if (reversed)
                reg.WriteBinaryData(QStringLiteral("Big"), big);
            return reg.ValuesDigest();
        };
        const QString tag = QString::number(size);
        const QByteArray digest = digestOf(QStringLiteral("A") + tag, data, false);
        // Same values, opposite order, other key.
        EXPECT_EQ(digestOf(QStringLiteral("B") + tag, data, true), digest) << size;
        data.append('e');
        // One byte longer: a digest that ignored the end of a value would not notice.
        EXPECT_NE(digestOf(QStringLiteral("C") + tag, data, false), digest) << size;
        data.chop(1);
        // With size 0 there is no last byte to change.
        if (size > 0) {
            // The length is the same as at first and only the last byte differs, so the size alone
            // cannot explain a different digest.
            data[size - 1] = 'e';
            EXPECT_NE(digestOf(QStringLiteral("D") + tag, data, false), digest) << size;
        }
    }
}

// A key read whole in one pass answers as the hive does, value by value (texts, or the same
// exception), and digests as the hive does, also after following writes and deletes.
TEST_F(RegistryTest, KeyImageAnswersAndDigestsAsTheHive)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), true));
    reg.WriteString(QStringLiteral("Text"), QStringLiteral("значение"));
    reg.WriteString(QStringLiteral("Имя"), QStringLiteral("кириллица"));
    reg.WriteExpandString(QStringLiteral("Path"), QStringLiteral("%HOME%/x"));
    reg.WriteInteger(QStringLiteral("Number"), 7);
    // 70,000 bytes exceed 64 KiB, so the image is also compared on a value of more than one such
    // block.
    reg.WriteBinaryData(QStringLiteral("Blob"), QByteArray(70000, 'b'));
    reg.WriteString(QStringLiteral("Empty"), QString());
    // Turns a read into a text whether it returns or raises. The prefixes keep an error message
    // from being taken for a value with the same words.
    const auto answer = [](const std::function<QString()>& read) {
        try {
            return QStringLiteral("text:") + read();
        } catch (const ERegistryException& e) {
            return QStringLiteral("error:") + e.Message();
        }
    };
    // Asks the image and the hive the same questions, including other letter cases, types that are
    // not strings and a missing name, then compares the digests.
    const auto same = [&](const TRegistryKeyImage& image, const char* when) {
        for (const char* name : {"Text", "TEXT", "имя", "ИМЯ", "Path", "Number", "Blob", "Empty", "Missing"}) {
            const QString n = QString::fromUtf8(name);
            EXPECT_EQ(answer([&] { return image.ReadString(n); }), answer([&] { return reg.ReadString(n); }))
                << when << " " << name;
        }
        EXPECT_EQ(image.Digest(), reg.ValuesDigest()) << when;
    };
    TRegistryKeyImage image = reg.ReadKeyImage();
    EXPECT_TRUE(image.Exists());
    same(image, "as read");
    // Kept to show at the end that following the changes really altered the image's digest.
    const QByteArray asRead = image.Digest();
    // Three kinds of write: over an existing text under another case, over an integer that thereby
    // becomes a string, and a new value with an empty text.
    for (const auto& [name, value] : {std::pair{"text", "другое"}, std::pair{"Number", "8"}, std::pair{"New", ""}}) {
        reg.WriteString(QString::fromUtf8(name), QString::fromUtf8(value));
        image.WriteString(QString::fromUtf8(name), QString::fromUtf8(value));
    }
    // The names differ in case from those stored, so the image has to fold them as the hive does.
    for (const char* name : {"BLOB", "ИМЯ"}) {
        ASSERT_TRUE(reg.DeleteValue(QString::fromUtf8(name)));
        image.DeleteValue(QString::fromUtf8(name));
    }
    same(image, "after writes and deletes");
    EXPECT_NE(image.Digest(), asRead);
    // A key that does not exist digests as nothing at all, unlike an empty one.
    TRegistry none(HKEY_LOCAL_MACHINE);
    // No key has been opened on this object, so there is nothing to read.
    EXPECT_FALSE(none.ReadKeyImage().Exists());
    EXPECT_TRUE(none.ReadKeyImage().Digest().isEmpty());
    ASSERT_TRUE(none.OpenKey(QStringLiteral("Empty key"), true));
    EXPECT_EQ(none.ReadKeyImage().Digest(), none.ValuesDigest());
    // An existing key without values still has a digest, which keeps "empty" apart from "not
    // there".
    EXPECT_FALSE(none.ValuesDigest().isEmpty());
}

// A change mark stays through the object's own writes and moves with any other connection's
// commit to the hive (another key included), and with a hive put in place of the old one, which
// the object then reads instead of the file no one else sees.
TEST_F(RegistryTest, ChangeMarkMovesOnlyForOtherConnections)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    // Nothing has been opened yet, so there is no mark to give.
    EXPECT_EQ(reg.ChangeMark(), std::nullopt);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), true));
    const auto mark = reg.ChangeMark();
    ASSERT_TRUE(mark);
    reg.WriteString(QStringLiteral("Own"), QStringLiteral("1"));
    {
        TRegistryWriteBatch batch(reg, TRegistryWriteBatch::TKind::AllOrNothing);
        reg.WriteString(QStringLiteral("Own"), QStringLiteral("2"));
        // Asked in the middle of the batch: own writes that are still pending do not move it
        // either.
        EXPECT_EQ(reg.ChangeMark(), mark);
        batch.Commit();
    }
    EXPECT_EQ(reg.ChangeMark(), mark) << "own writes";
    // Goes through a separate object and so counts as another connection, although it is in the
    // same process.
    WriteOne(QStringLiteral("Other"), QStringLiteral("V"), QStringLiteral("1"));
    const auto moved = reg.ChangeMark();
    EXPECT_NE(moved, mark) << "another connection's commit to another key";
    // Asking does not move the mark; only a new commit does.
    EXPECT_EQ(reg.ChangeMark(), moved);

    const QString hive = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    // The copy is made while Own is 2. The write that follows goes to the original alone, so the
    // text read later shows which file is in use.
    ASSERT_TRUE(QFile::copy(hive, hive + QStringLiteral(".copy")));
    WriteOne(QStringLiteral("App"), QStringLiteral("Own"), QStringLiteral("in the old file"));
    // Renaming does not disturb an open connection: it still refers to the old file, now named
    // .old, until the key is opened again.
    ASSERT_EQ(
        ::rename(QFile::encodeName(hive).constData(), QFile::encodeName(hive + QStringLiteral(".old")).constData()), 0);
    ASSERT_EQ(
        ::rename(QFile::encodeName(hive + QStringLiteral(".copy")).constData(), QFile::encodeName(hive).constData()),
        0);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\App"), false));
    EXPECT_NE(reg.ChangeMark(), moved) << "another file under the name";
    // 2 comes from the copy. The text "in the old file" would mean that the object still read the
    // renamed hive.
    EXPECT_EQ(reg.ReadString(QStringLiteral("Own")), QStringLiteral("2"));
    reg.WriteString(QStringLiteral("Own"), QStringLiteral("3"));
    TRegistry fresh(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(fresh.OpenKeyReadOnly(QStringLiteral("App")));
    // A fresh connection finds the write, so it went to the file under the hive's name.
    EXPECT_EQ(fresh.ReadString(QStringLiteral("Own")), QStringLiteral("3"));
}

// A writer killed in the middle of a batch leaves a hot journal: an opener that may only read
// is told the hive needs recovery, the next one that may write rolls the batch back.
TEST_F(RegistryTest, KilledWriterIsRecoveredByTheNextWriter)
{
    WriteOne(QStringLiteral("App"), QStringLiteral("Before"), QStringLiteral("good"));
    const QString hive = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    const QString journal = hive + QStringLiteral("-journal");
    const testsupport::ChildRun killed =
        testsupport::RunTestInChild(QStringLiteral("RegistryChild.Scenario"), QStringLiteral("killed"));
    // The rest of the test means nothing without a journal left behind, so this is checked first.
    ASSERT_GT(QFileInfo(journal).size(), 0) << "no hot journal: " << killed.Output.toStdString();

    auto mode = [](const QString& path, mode_t m) { ::chmod(QFile::encodeName(path).constData(), m); };
    // Root could write in spite of the modes, so the reader runs as another user who may read the
    // files but not change them. Without root, making the folder read-only has the same effect on
    // the test's own user.
    if (::geteuid() == 0) {
        mode(dir.path(), 0755);
        mode(hive, 0644);
        mode(journal, 0644);
        const testsupport::ChildRun reader =
            testsupport::RunTestAsOtherUser(QStringLiteral("RegistryChild.Scenario"), QStringLiteral("needs-recovery"));
        if (!reader.Started)
            GTEST_SKIP() << reader.Output.toStdString();
        EXPECT_TRUE(reader.Passed) << reader.Output.toStdString();
    } else {
        mode(dir.path(), 0555);
        const testsupport::ChildRun reader =
            testsupport::RunTestInChild(QStringLiteral("RegistryChild.Scenario"), QStringLiteral("needs-recovery"));
        EXPECT_TRUE(reader.Passed) << reader.Output.toStdString();
        // Write access to the folder is needed again for the recovery that follows.
        mode(dir.path(), 0755);
    }
    EXPECT_GT(QFileInfo(journal).size(), 0) << "the reader must not have touched the hive";

    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), false)) << reg.LastError().toStdString();
    EXPECT_EQ(reg.ReadString(QStringLiteral("Before")), QStringLiteral("good"));
    // The first value of the killed batch is gone, though its pages may already have been in the
    // file.
    EXPECT_FALSE(reg.ValueExists(QStringLiteral("Big_0")));
    // A missing journal has size 0, so this accepts both a removed and an emptied one.
    EXPECT_FALSE(QFileInfo(journal).size() > 0);
}

TEST(RegistryLocation, ProtectedKeysHaveAHiveOfTheirOwn)
{
    testsupport::TempDir dir;
    ScopedEnv env("KELVO_REGISTRY_DIR", dir.path());
    const QString machine = dir.file("HKEY_LOCAL_MACHINE.db");
    const QString isProtected = dir.file("HKEY_LOCAL_MACHINE.protected.db");
    struct Case {
        HKEY root;
        QString key, expected;
    };
    // The protected area is the server's key and what lies below it, in any letter case. Its
    // parent is outside, and so is "Application Server 2": whole key names are compared, not the
    // beginning of the text. The user root has no such split.
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, kServerKey, isProtected},
        {HKEY_LOCAL_MACHINE, QStringLiteral("\\software\\KELVOSOFT\\kelvogis\\5\\application server\\Users"),
         isProtected},
        {HKEY_LOCAL_MACHINE, QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5"), machine},
        {HKEY_LOCAL_MACHINE, QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5\\Application Server 2"), machine},
        {HKEY_CURRENT_USER, kServerKey, dir.file("HKEY_CURRENT_USER.db")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TRegistry::HiveFileName(c.root, c.key), c.expected) << c.key.toStdString();
}

// Machine-wide keys are in a hive every user may read; the protected key's values only in the
// private one, while the machine hive still lists the key.
TEST_F(RegistryTest, ProtectedKeysLiveApartFromMachineWideOnes)
{
    const mode_t oldMask = ::umask(077); // an administrator's strict umask must not hide the machine hive
    WriteOne(QStringLiteral("Software\\KelvoSoft\\Common"), QStringLiteral("Language"), QStringLiteral("ru"));
    WriteOne(kServerKey + QStringLiteral("\\Users"), QStringLiteral("Password_0"), QStringLiteral("secret"));
    ::umask(oldMask);
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(ModeOf(machine), 0644u);
    EXPECT_EQ(ModeOf(ProtectedHive()), 0600u);
    // The value names are read with SQLite itself, so this checks where the values are stored and
    // not merely what TRegistry shows.
    EXPECT_EQ(StoredValueNames(machine), QStringList{QStringLiteral("Language")});
    EXPECT_EQ(StoredValueNames(ProtectedHive()), QStringList{QStringLiteral("Password_0")});

    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5")));
    EXPECT_EQ(reg.GetKeyNames(), QStringList{QStringLiteral("Application Server")});
    // A path relative to a machine-wide key that leads into the protected hive.
    ASSERT_TRUE(reg.OpenKeyReadOnly(QStringLiteral("APPLICATION SERVER\\users")));
    EXPECT_EQ(reg.ReadString(QStringLiteral("Password_0")), QStringLiteral("secret"));
    EXPECT_TRUE(reg.KeyExists(QStringLiteral("\\") + kServerKey));

    // Deleting a key above it deletes in both hives, in one transaction: when the machine hive
    // refuses, the protected key stays too.
    ExecOn(machine, "CREATE TRIGGER keep BEFORE DELETE ON keys BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    EXPECT_FALSE(reg.DeleteKey(QStringLiteral("\\Software\\KelvoSoft\\KelvoGIS")));
    // The value surviving here shows that the half in the protected hive was undone as well.
    EXPECT_EQ(StoredValueNames(ProtectedHive()), QStringList{QStringLiteral("Password_0")});
    ExecOn(machine, "DROP TRIGGER keep");
    EXPECT_TRUE(reg.DeleteKey(QStringLiteral("\\Software\\KelvoSoft\\KelvoGIS")));
    EXPECT_FALSE(reg.KeyExists(QStringLiteral("\\") + kServerKey));
    EXPECT_TRUE(StoredValueNames(ProtectedHive()).isEmpty());
    // Common lies beside KelvoGIS, not below it, so its value stays.
    EXPECT_EQ(StoredValueNames(machine), QStringList{QStringLiteral("Language")});
}

// An ordinary user reads the machine-wide settings but not the server's accounts.
TEST_F(RegistryTest, OrdinaryUserReadsMachineWideKeysButNotProtectedOnes)
{
    // The hives must belong to one user and be read by another, which needs root to arrange.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the hives another user's";
    WriteOne(QStringLiteral("Software\\KelvoSoft\\Common"), QStringLiteral("Language"), QStringLiteral("ru"));
    WriteOne(kServerKey + QStringLiteral("\\Users"), QStringLiteral("Password_0"), QStringLiteral("secret"));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    // The protected-reader scenario does the checking; this process only prepares the two hives
    // and opens the folder to other users.
    const testsupport::ChildRun child =
        testsupport::RunTestAsOtherUser(QStringLiteral("RegistryChild.Scenario"), QStringLiteral("protected-reader"));
    if (!child.Started)
        GTEST_SKIP() << child.Output.toStdString();
    EXPECT_TRUE(child.Passed) << child.Output.toStdString();
}

namespace {

// The one-file layout: the server's key with its values and a subkey in the machine hive, which
// was private then.
void MakeOneFileLayout()
{
    WriteOne(QStringLiteral("Software\\KelvoSoft\\Common"), QStringLiteral("Language"), QStringLiteral("ru"));
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // Created under the name Old because the real name would be sent to the protected hive at
        // once. The name is changed afterwards.
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5\\Old"), true));
        reg.WriteString(QStringLiteral("ProjectCount"), QStringLiteral("1"));
        reg.WriteString(QStringLiteral("ProjectName_0"), QStringLiteral("P"));
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Users"), true));
        reg.WriteString(QStringLiteral("Count"), QStringLiteral("1"));
        reg.WriteString(QStringLiteral("Password_0"), QStringLiteral("secret"));
    }
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    // Both columns must change: name is what gets listed, folded is what lookups match. The object
    // above is closed by now, so it holds no lock on the hive.
    ExecOn(machine, "UPDATE keys SET name = 'Application Server', folded = 'application server' WHERE folded = 'old'");
    ::chmod(QFile::encodeName(machine).constData(), 0600);
}

} // namespace

// The one-file layout is read where it is until someone who may write the protected hive opens
// the key; then it moves once, in one transaction over both files, and a failed move loses
// nothing.
TEST_F(RegistryTest, OneFileLayoutMovesOnceWithoutLoss)
{
    MakeOneFileLayout();
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    // In name order, as StoredValueNames returns them.
    const QStringList all{"Count", "Language", "Password_0", "ProjectCount", "ProjectName_0"};
    {
        TRegistry reader(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reader.OpenKeyReadOnly(kServerKey + QStringLiteral("\\Users")));
        EXPECT_EQ(reader.ReadString(QStringLiteral("Password_0")), QStringLiteral("secret"));
        EXPECT_FALSE(QFile::exists(ProtectedHive())) << "reading moves nothing";
    }
    // A move that fails half-way (the machine hive refuses the removal) is undone in both files.
    ExecOn(machine, "CREATE TRIGGER keep BEFORE DELETE ON \"values\" BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // Opening the key for writing starts the move. When that fails the open fails too, instead
        // of giving a key with part of its values.
        EXPECT_FALSE(reg.OpenKey(kServerKey, false));
        EXPECT_FALSE(reg.LastError().isEmpty());
    }
    EXPECT_EQ(StoredValueNames(machine), all);
    // Holds whether the protected file was not created at all or was created and left without
    // values.
    EXPECT_TRUE(StoredValueNames(ProtectedHive()).isEmpty());
    ExecOn(machine, "DROP TRIGGER keep");

    // The first pass does the move. The second must find it done and give the same results, with
    // nothing moved twice.
    for (int pass = 0; pass < 2; ++pass) {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // The object's own read of the old place, still open, does not hold up the move.
        TRegistryReadBatch batch(reg);
        // In the first pass this reads the key at its old place, inside the read batch.
        ASSERT_TRUE(reg.OpenKeyReadOnly(kServerKey)) << pass;
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("\\") + kServerKey, false))
            << pass << ": " << reg.LastError().toStdString();
        // Only the key's own values; those of Users are checked after opening it.
        EXPECT_EQ(reg.GetValueNames(), QStringList({"ProjectCount", "ProjectName_0"})) << pass;
        EXPECT_EQ(reg.GetKeyNames(), QStringList{"Users"}) << pass;
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Users"), false)) << pass;
        EXPECT_EQ(reg.GetValueNames(), QStringList({"Count", "Password_0"})) << pass;
        EXPECT_EQ(reg.ReadString(QStringLiteral("Password_0")), QStringLiteral("secret")) << pass;
        EXPECT_EQ(StoredValueNames(machine), QStringList{"Language"}) << pass;
        EXPECT_EQ(StoredValueNames(ProtectedHive()),
                  QStringList({"Count", "Password_0", "ProjectCount", "ProjectName_0"}))
            << pass;
        // The file was 0600 while it held the server's values. Once they have moved out it can be
        // readable by everyone.
        EXPECT_EQ(ModeOf(machine), 0644u) << "no secret is left in it";
        EXPECT_EQ(ModeOf(ProtectedHive()), 0600u);
        // Runs after the checks of this pass, so the next pass sees a changed Count and must not
        // find an old copy over it.
        reg.WriteString(QStringLiteral("Count"), QStringLiteral("2")); // the moved copy is the one in use
        EXPECT_TRUE(TRegistry(HKEY_LOCAL_MACHINE).KeyExists(kServerKey));
    }
}

// A machine hive of the one-file layout that is not ours (another program's database at the
// same schema version) is neither moved from nor made readable by everyone: it is left as it is,
// and its own opens report it as damaged.
TEST_F(RegistryTest, OneFileLayoutMoveLeavesAForeignHiveAlone)
{
    MakeOneFileLayout();
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    // Takes away the mark by which a hive is recognised; tables and contents stay as they were.
    ExecOn(machine, "PRAGMA application_id = 0");
    QFile file(machine);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        EXPECT_FALSE(reg.OpenKey(kServerKey, false));
        // An ordinary key of the same file is refused too, so the damage is reported for the hive
        // as a whole.
        EXPECT_FALSE(reg.OpenKeyReadOnly(QStringLiteral("\\Software")));
        EXPECT_EQ(reg.LastFault(), TRegistryFault::Corrupt) << reg.LastError().toStdString();
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Byte for byte the same, and still 0600 on the line below: neither contents nor mode were
    // touched.
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(ModeOf(machine), 0600u);
    // The protected hive may or may not have been created by the attempt; if it exists, it must
    // hold nothing.
    if (QFile::exists(ProtectedHive()))
        EXPECT_TRUE(StoredValueNames(ProtectedHive()).isEmpty());
}

// A write batch holds one hive's transaction: a change in the other hive is refused, and
// leaving an all-or-nothing batch undoes its own hive's writes.
TEST_F(RegistryTest, WriteBatchesStayInOneHive)
{
    const QString common = QStringLiteral("\\Software\\KelvoSoft\\Common");
    WriteOne(common, QStringLiteral("Language"), QStringLiteral("ru"));
    WriteOne(kServerKey, QStringLiteral("ProjectCount"), QStringLiteral("1"));
    // A text with a placeholder for the key's path, filled in at each comparison.
    const QString otherHive = RegistryTexts::SOtherHiveInBatch;
    struct Case {
        QString batchKey, otherKey, value;
    };
    // Tried in both directions: a batch in the machine hive reaching for the protected one, and
    // the reverse.
    const Case cases[] = {{common, QStringLiteral("\\") + kServerKey, QStringLiteral("Language")},
                          {QStringLiteral("\\") + kServerKey, common, QStringLiteral("ProjectCount")}};
    for (const Case& c : cases) {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(c.batchKey, false));
        {
            TRegistryWriteBatch batch(reg, TRegistryWriteBatch::TKind::AllOrNothing);
            reg.WriteString(c.value, QStringLiteral("changed"));
            EXPECT_FALSE(reg.OpenKey(c.otherKey, false)) << c.batchKey.toStdString();
            // The message names the key without the leading backslash, which mid(1) removes.
            EXPECT_EQ(reg.LastError(), otherHive.arg(c.otherKey.mid(1)));
            EXPECT_THROW(reg.CreateKey(c.otherKey + QStringLiteral("\\New")), ERegistryException);
            // This key lies above both batches' keys, so deleting it would have to change the two
            // files together.
            EXPECT_FALSE(reg.DeleteKey(QStringLiteral("\\Software\\KelvoSoft"))); // a key in both hives
            EXPECT_EQ(reg.LastError(), otherHive.arg(QStringLiteral("Software\\KelvoSoft")));
            // Reading the other hive stays possible; writing through a key opened so does not.
            ASSERT_TRUE(reg.OpenKeyReadOnly(c.otherKey));
            // X is refused because its key was opened for reading, even though the batch itself is
            // still open.
            EXPECT_THROW(reg.WriteString(QStringLiteral("X"), QStringLiteral("x")), ERegistryException);
        } // left without Commit: rolled back
        TRegistry reader(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reader.OpenKeyReadOnly(c.batchKey));
        // The old text is back, so the value written before the refusals was undone with the
        // batch.
        EXPECT_NE(reader.ReadString(c.value), QStringLiteral("changed")) << c.batchKey.toStdString();
        // Neither the refused CreateKey nor the refused DeleteKey left a trace.
        EXPECT_FALSE(reader.KeyExists(c.otherKey + QStringLiteral("\\New")));
        EXPECT_TRUE(reader.KeyExists(QStringLiteral("\\Software\\KelvoSoft")));
    }
    // Committed, a batch in the protected hive writes there.
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kServerKey, false));
    TRegistryWriteBatch batch(reg, TRegistryWriteBatch::TKind::AllOrNothing);
    reg.WriteString(QStringLiteral("ProjectCount"), QStringLiteral("2"));
    batch.Commit();
    // Reads the protected file directly: the commit must not have put the value in the machine
    // hive instead.
    EXPECT_EQ(StoredValueNames(ProtectedHive()), QStringList{"ProjectCount"});
    TRegistry reader(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reader.OpenKeyReadOnly(kServerKey));
    EXPECT_EQ(reader.ReadString(QStringLiteral("ProjectCount")), QStringLiteral("2"));
}

// A damaged machine hive is no reason to refuse the server's key, and is never written to.
TEST_F(RegistryTest, DamagedMachineHiveLeavesTheProtectedKeyUsable)
{
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    QFile file(machine);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        // Creating the server's key would normally list it in the machine hive as well; a damaged
        // machine hive must not stop that.
        ASSERT_TRUE(reg.OpenKey(kServerKey, true)) << reg.LastError().toStdString();
        reg.WriteString(QStringLiteral("ProjectCount"), QStringLiteral("1"));
        // A machine-wide key in the same object still fails, so the damage is ignored only for the
        // protected key.
        EXPECT_FALSE(reg.OpenKey(QStringLiteral("\\Software\\KelvoSoft\\Common"), true));
        EXPECT_EQ(reg.LastFault(), TRegistryFault::Corrupt);
    }
    TRegistry reader(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reader.OpenKeyReadOnly(kServerKey));
    EXPECT_EQ(reader.ReadString(QStringLiteral("ProjectCount")), QStringLiteral("1"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Creating a key and writing a value beside it left the damaged file as it was.
    EXPECT_EQ(file.readAll(), QByteArray(4096, 'x'));
}

// A protected hive file that is not a hive (cut to nothing, or another program's database) is
// told as damaged to readers and writers, not read as a registry without the key, and is left
// as it is.
TEST_F(RegistryTest, ProtectedHiveThatIsNoHiveIsReportedDamaged)
{
    struct Case {
        const char* what;
        const char* sql; // run on the file with SQLite; none: an empty file
    };
    const Case cases[] = {
        {"an empty file", nullptr},
        {"an empty database", "PRAGMA user_version = 0; VACUUM;"},
        {"another program's database", "CREATE TABLE other(x); INSERT INTO other VALUES(1);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        // Makes a proper hive first, so that the file has its usual place and mode before its
        // contents are replaced.
        WriteOne(kServerKey + QStringLiteral("\\Users"), QStringLiteral("Count"), QStringLiteral("1"));
        QFile file(ProtectedHive());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        // SQLite takes an empty file for a new database, so the statements turn it into a valid
        // one that is still no hive.
        if (c.sql)
            ExecOn(ProtectedHive(), c.sql);
        file.open(QIODevice::ReadOnly);
        // Read after the preparation, so the comparison at the end covers only what TRegistry
        // does.
        const QByteArray before = file.readAll();
        file.close();
        TRegistry reg(HKEY_LOCAL_MACHINE);
        EXPECT_FALSE(reg.OpenKeyReadOnly(kServerKey));
        EXPECT_EQ(reg.LastFault(), TRegistryFault::Corrupt);
        EXPECT_EQ(reg.LastError(), RegistryTexts::SHiveCorrupt.arg(ProtectedHive()));
        // The create flag does not make it start over in the file: an existing protected hive may
        // have held data.
        EXPECT_FALSE(reg.OpenKey(kServerKey, true));
        EXPECT_EQ(reg.LastFault(), TRegistryFault::Corrupt);
        file.open(QIODevice::ReadOnly);
        EXPECT_EQ(file.readAll(), before);
    }
}

namespace {

// Connections opened while it is installed start without secure delete, as SQLite built
// without it does.
int withoutSecureDelete(sqlite3* db, char**, const sqlite3_api_routines*)
{
    // SQLite calls this for each new connection while it is registered, and a result other than
    // SQLITE_OK would make the open fail.
    return sqlite3_exec(db, "PRAGMA secure_delete = OFF", nullptr, nullptr, nullptr);
}

// Also false when the file cannot be read, so finding the bytes once before the delete is what
// gives the later absence its meaning.
bool fileHolds(const QString& name, const QByteArray& bytes)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(bytes);
}

} // namespace

// A deleted value's bytes do not stay in the hive file, whatever SQLite's own default.
TEST_F(RegistryTest, DeletedValuesLeaveNoBytesInTheFile)
{
    // The registration holds for the whole process and takes a function without parameters, hence
    // the cast.
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(withoutSecureDelete)), SQLITE_OK);
    // Undone on each way out of the test, including a failed ASSERT, so that later tests get
    // ordinary connections.
    const auto restore =
        qScopeGuard([] { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(withoutSecureDelete)); });
    const QString secret = QStringLiteral("Secret-password-0123456789");
    // SQLite may store text as UTF-8 or UTF-16, so both byte forms are looked for.
    const QByteArray stored = secret.toUtf8();
    WriteOne(QStringLiteral("App"), QStringLiteral("Password_0"), secret);
    // A second value keeps the key in use, so the hive is not simply emptied by the delete.
    WriteOne(QStringLiteral("App"), QStringLiteral("Kept"), QStringLiteral("k"));
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    ASSERT_TRUE(fileHolds(machine, stored) || fileHolds(machine, utf16)) << "not stored as the test looks for it";
    {
        // Closed at the end of the scope, so the file is examined after the delete is finished.
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("App"), false));
        ASSERT_TRUE(reg.DeleteValue(QStringLiteral("Password_0")));
    }
    EXPECT_FALSE(fileHolds(machine, stored));
    EXPECT_FALSE(fileHolds(machine, utf16));
}

// A value that cannot be deleted on a full disk (the disk filled during a save) is told in
// words, naming the value.
TEST_F(RegistryTest, AValueThatCannotBeDeletedOnAFullDiskIsNamed)
{
    testsupport::SmallTmpfs disk(256);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    ScopedEnv diskEnv("KELVO_REGISTRY_DIR", disk.path());
    const QString users = kServerKey + QStringLiteral("\\Users");
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(users, true)) << reg.LastError().toStdString();
        TRegistryWriteBatch batch(reg);
        // 40 values of 500 letters, enough to spread over several database pages, so Password_7
        // shares the file with many others.
        for (int i = 0; i < 40; ++i)
            reg.WriteString(QStringLiteral("Password_%1").arg(i), QString(500, QChar(u'p')));
        batch.Commit();
    }
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(users, false)) << reg.LastError().toStdString();
    // Opened while there is still room; the disk fills only after the batch has begun, as it would
    // during a save.
    TRegistryWriteBatch batch(reg);
    {
        // Closing the file at the end of the scope does not delete it, so the disk stays full for
        // the delete below.
        QFile filler(disk.path() + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        // Flushed after each block, because otherwise the data could wait in QFile's buffer and
        // the full disk would go unnoticed. The loop ends at the first block that does not fit.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    // A delete needs room too, since SQLite saves the old pages in a journal before it changes
    // them. The refusal is a false result, not an exception.
    EXPECT_FALSE(reg.DeleteValue(QStringLiteral("Password_7")));
    EXPECT_EQ(reg.LastFault(), TRegistryFault::DiskFull);
    // The text has two parts: what failed, with the value's name, and then the reason after a
    // colon.
    EXPECT_EQ(reg.LastError(), RegistryTexts::SRegDeleteValueFailed.arg(QStringLiteral("Password_7"))
                                   + QStringLiteral(": ") + RegistryTexts::SReasonDiskFull);
}

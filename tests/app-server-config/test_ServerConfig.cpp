// The configuration program: reading and saving the registry key, the read-only and no-access
// states (checked as an unprivileged user), the save question, project and user commands, the
// project-name rule, failures while reading and saving, and the project and user dialogs.
#include "AnsiCodePage.h"
#include "CmplxEdt.h"
#include "FrmtText.h"
#include "Dialogs.h"
#include "EditItemForm.h"
#include "EditUserForm.h"
#include "GenUtils.h"
#include "KelvoRIVIzoServerConfigForm.h"
#include "Registry.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QShortcut>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace {

const QString kAdmin = QStringLiteral(
    "Для внесения изменений в реестр нужно обладать правами администратора!\nКонфигуратор работает в режиме только "
    "для чтения.");
const QString kNoAccess = QStringLiteral("Не удалось получить доступ к реестру!");
const QString kQuestion = QStringLiteral("Сохранить изменения в реестре?");
const QString kSaved = QStringLiteral("Изменения успешно внесены в реестр!");
const QString kNotSaved = QStringLiteral("Не удалось внести изменения в реестр!");
const QString kUsersPath = ServerConfigRegistry::KeyPath + QStringLiteral("\\Users");

using Values = std::map<QString, QString>;

// Sets an environment variable for a scope and restores the former state at its end. An unset
// variable is told from an empty one: old_ stays without a value if the variable did not exist,
// and the destructor then removes it. The name is kept as a pointer, so it has to outlive the
// object, as the literals passed here do. Nested scopes for one variable have to end in reverse
// order.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : name_(name)
    {
        if (qEnvironmentVariableIsSet(name))
            old_ = qEnvironmentVariable(name);
        // The environment belongs to the whole process, so child processes started in the scope
        // inherit the value too.
        qputenv(name, value.toUtf8());
    }
    ~ScopedEnv()
    {
        if (old_)
            qputenv(name_, old_->toUtf8());
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QString> old_;
};

// The hive file that holds the server's key.
QString ServerHive() { return TRegistry::HiveFileName(HKEY_LOCAL_MACHINE, ServerConfigRegistry::KeyPath); }

// Creates the key if it is missing and adds the values to those it holds; values not named in the
// map stay. A failed assertion leaves this helper but not the test that called it.
void WriteValues(const QString& key, const Values& values)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(key, true)) << reg.LastError().toStdString();
    for (const auto& [name, value] : values)
        reg.WriteString(name, value);
}

// Opens the key afresh for each call, so a test sees what is stored and not what a form holds in
// memory. A missing key and a missing value both give no value, which differs from a stored empty
// string.
std::optional<QString> ReadValue(const QString& key, const QString& name)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(key) || !reg.ValueExists(name))
        return std::nullopt;
    return reg.ReadString(name);
}

// The values of n projects in slots 0 to n - 1. Projects(2) gives ProjectCount 2 and three values
// each for P0 and P1, seven in all.
Values Projects(int n)
{
    Values v{{QStringLiteral("ProjectCount"), QString::number(n)}};
    for (int i = 0; i < n; ++i) {
        v[QStringLiteral("ProjectName_%1").arg(i)] = QStringLiteral("P%1").arg(i);
        v[QStringLiteral("ProjectFileName_%1").arg(i)] = QStringLiteral("/d/P%1.Upr").arg(i);
        v[QStringLiteral("ProjectGUID_%1").arg(i)] = QStringLiteral("{0000000%1-0000-0000-0000-000000000000}").arg(i);
    }
    return v;
}

// The slot in a value's name and the user's ID are separate numbers. Users({3, 7}, 12) gives ID_0
// = 3, Login_0 = user3, ID_1 = 7, Login_1 = user7, Count 2 and MaxUserID 12. It writes no
// passwords; tests that need them add them.
Values Users(const std::vector<int>& ids, int maxUserID)
{
    Values v{{QStringLiteral("Count"), QString::number(ids.size())},
             {QStringLiteral("MaxUserID"), QString::number(maxUserID)}};
    for (size_t j = 0; j < ids.size(); ++j) {
        v[QStringLiteral("ID_%1").arg(j)] = QString::number(ids[j]);
        v[QStringLiteral("Login_%1").arg(j)] = QStringLiteral("user%1").arg(ids[j]);
    }
    return v;
}

// Finds a widget by type and object name. A missing one is reported with its name, but the test
// goes on and gets nullptr, which is why Click asserts the pointer before using it.
template <class T>
T* Child(QWidget* form, const char* name)
{
    T* w = form->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

QStringList Column(QTreeWidget* view, int column = 0)
{
    QStringList texts;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        texts << view->topLevelItem(i)->text(column);
    return texts;
}

// Makes the row both current and selected, because the form's commands act on the selected row and
// a current row alone does not count. The row has to exist.
void Select(QTreeWidget* view, int row)
{
    view->setCurrentItem(view->topLevelItem(row));
    view->topLevelItem(row)->setSelected(true);
}

// Goes through the real button, so a disabled one ignores the click just as it would for a user. A
// test that wants the command's own answer in read-only mode has to call the form's method
// directly.
void Click(QWidget* form, const char* name)
{
    QAbstractButton* b = Child<QAbstractButton>(form, name);
    ASSERT_TRUE(b);
    b->click();
}

// Acts on the next modal dialog once it is shown.
void WhenModal(std::function<void(QWidget*)> action)
{
    // Has to be set up before the click that opens the dialog. That click stays inside the
    // dialog's own event loop, and the zero timer fires there, when the dialog is the active modal
    // widget. The action has to close the dialog, or the click does not return.
    QTimer::singleShot(0, [action] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        action(modal);
    });
}

// Scripted open dialog for the scope: answers the given files in order, then "cancelled".
class OpenDialogScript {
public:
    explicit OpenDialogScript(std::vector<std::optional<QString>> answers) : answers_(std::move(answers))
    {
        // The handler keeps a pointer to this object, so the destructor has to put the previous
        // handler back before the object is gone. Scripts that overlap have to end in reverse
        // order.
        previous_ = SetOpenDialogHandler([this](const TOpenDialogOptions& o) -> std::optional<QString> {
            filters_ << o.Filter;
            if (answers_.empty())
                return std::nullopt;
            auto a = answers_.front();
            answers_.erase(answers_.begin());
            return a;
        });
    }
    ~OpenDialogScript() { SetOpenDialogHandler(previous_); }
    // Gets one entry for each dialog asked for, answered or cancelled, so its size also counts the
    // calls.
    QStringList filters_;

private:
    std::vector<std::optional<QString>> answers_;
    TFileDialogHandler previous_;
};

// Marks a run as the child side of a test that runs twice. Its value names the scenario, so a test
// can tell its own child run from another's.
constexpr const char* kChildVar = "KELVO_SERVER_CONFIG_CHILD";

bool InChild() { return qEnvironmentVariableIsSet(kChildVar); }

// Gives each test an empty registry folder and a script for message boxes. The members are
// destroyed in reverse order, so the variable is restored before the folder it names is removed.
// In a child run env stays empty, and the folder inherited from the parent remains in force.
class ServerConfig : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // A child run as another user works on the hive its parent prepared.
    std::optional<ScopedEnv> env{InChild() ? std::nullopt
                                           : std::make_optional<ScopedEnv>("KELVO_REGISTRY_DIR", dir.path())};
    // Records the boxes shown and answers them from what a test has prepared. A box without a
    // prepared answer gets its default button.
    TMessageBoxScript boxes;
};

// Runs one test of this program in a child process, as user nobody (when root) or as the same
// user, and answers whether it passed.
bool RunChild(const QString& test, QString& output, bool asNobody = true, const QString& scenario = QStringLiteral("1"))
{
    // The program runs from a copy in a folder opened to others, because user nobody may have no
    // way into the build folder.
    testsupport::TempDir copyDir;
    const QString copy = copyDir.file(QStringLiteral("tests_copy"));
    if (!QFile::copy(QCoreApplication::applicationFilePath(), copy))
        return false;
    ::chmod(QFile::encodeName(copyDir.path()).constData(), 0755);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVar), scenario);
    // A leak report at exit would turn a passed test into a failed exit code, so leak detection is
    // off in the child.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    // The parent's home and runtime folders belong to its own user, so the child gets the
    // temporary folder for both.
    environment.insert(QStringLiteral("HOME"), QDir::tempPath());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir::tempPath());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Both the real and the effective IDs change, and the supplementary groups are cleared;
    // otherwise the child would keep rights through root's groups. Without asNobody the copy is
    // started directly and keeps the user's rights.
    if (asNobody)
        child.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                     QStringLiteral("--"), copy, QStringLiteral("--gtest_filter=") + test});
    else
        child.start(copy, {QStringLiteral("--gtest_filter=") + test});
    // A child that hangs is killed after 120000 ms. It then counts as crashed, so the answer is
    // false.
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
    }
    output = QString::fromLocal8Bit(child.readAll());
    // The exit code alone is not enough: googletest also exits with 0 when the filter matches
    // nothing or the test is skipped. The text shows that one test ran and passed.
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
           && output.contains(QStringLiteral("[  PASSED  ] 1 test"));
}

} // namespace

TEST(ProjectName, RuleSplitsOnEitherSeparatorAndNeedsExactCase)
{
    struct Case {
        const char* path;
        const char* name;
    };
    // In "/a.Upr/b/Roads.Upr" the first ".Upr" is at offset 2 and the last separator before it at
    // 0, so the name starts at offset 1 and loses just the extension at its end. In "/d/roads.upr"
    // nothing matches ".Upr" in exact case, so the folders stay in the name.
    const Case cases[] = {
        {"/d/Roads.Upr", "Roads"},
        {"/d/roads.upr", "/d/roads"},
        {"C:\\Data\\Roads.Upr", "Roads"},
        {"C:\\Data\\roads.upr", "C:\\Data\\roads"},
        {"Roads.Upr", "Roads"},
        {"/a.Upr/b/Roads.Upr", "a.Upr/b/Roads"}, // the first ".Upr" decides where the name starts
        {"/d\\mixed/x\\Name.Upr", "Name"},
        {"abc", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProjectNameFromFileName(QString::fromUtf8(c.path)), QString::fromUtf8(c.name)) << c.path;
}

TEST_F(ServerConfig, MissingKeyIsCreatedAndListsStartEmpty)
{
    // The constructor reads the registry and creates the missing key, so the state can be checked
    // at once, before the form is shown.
    TForm1 form;
    EXPECT_TRUE(boxes.Texts().isEmpty());
    EXPECT_FALSE(form.ReadOnlyMode());
    TRegistry reg(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(reg.KeyExists(QStringLiteral("\\") + ServerConfigRegistry::KeyPath));
    EXPECT_EQ(Child<QTreeWidget>(&form, "lvProjectSettings")->topLevelItemCount(), 0);
    EXPECT_EQ(Child<QTreeWidget>(&form, "lvUsers")->topLevelItemCount(), 0);
    auto* pages = Child<QTabWidget>(&form, "PageControl1");
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("tsUsers"));
    EXPECT_EQ(pages->tabText(0), QStringLiteral("Проекты"));
    EXPECT_EQ(pages->tabText(1), QStringLiteral("Пользователи"));
    // With no users and no maximum stored, the first ID is 1. Creating a user opens no dialog, and
    // it is enough to mark the form as modified.
    Click(&form, "tbCreateUser");
    ASSERT_EQ(form.UserList().size(), 1u);
    EXPECT_EQ(form.UserList()[0]->ID, 1);
    EXPECT_TRUE(form.Modified());
}

TEST_F(ServerConfig, FormLayoutAndTexts)
{
    TForm1 form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Настройка сервера приложений KelvoGIS"));
    EXPECT_EQ(form.size(), QSize(633, 340));
    EXPECT_EQ(form.font().pixelSize(), 11);
    auto* projects = Child<QTreeWidget>(&form, "lvProjectSettings");
    EXPECT_EQ(projects->headerItem()->text(0), QStringLiteral("Имя файла проекта"));
    EXPECT_EQ(projects->headerItem()->text(1), QStringLiteral("Путь к файлу"));
    EXPECT_EQ(projects->headerItem()->text(2), QStringLiteral("GUID"));
    EXPECT_EQ(projects->columnWidth(0), 200);
    EXPECT_EQ(projects->columnWidth(1), 300);
    // The GUID column has width 0: the text is in the row, where other tests read it, but the user
    // does not see it.
    EXPECT_EQ(projects->columnWidth(2), 0);
    auto* users = Child<QTreeWidget>(&form, "lvUsers");
    EXPECT_EQ(users->headerItem()->text(0), QStringLiteral("Имя учётной записи"));
    EXPECT_EQ(users->columnWidth(0), 200);
    struct Button {
        const char* name;
        const char* hint;
        int image;
    };
    const Button buttons[] = {
        {"tbCreate", "Создать новую запись в реестре", 23},    {"tbEdit", "Редактировать запись в реестре", 356},
        {"tbDelete", "Удалить запись из реестра", 17},         {"tbRegisterDll", "Регистрация", 1105},
        {"tbUnregisterDll", "Отмена регистрации", 1106},       {"tbCreateUser", "Создать новую запись в реестре", 23},
        {"tbEditUser", "Редактировать запись в реестре", 356}, {"tbDeleteUser", "Удалить запись из реестра", 17},
    };
    for (const auto& b : buttons) {
        auto* tb = Child<QToolButton>(&form, b.name);
        ASSERT_TRUE(tb);
        EXPECT_EQ(tb->toolTip(), QString::fromUtf8(b.hint)) << b.name;
        // A missing property would read as 0, which none of the buttons expects.
        EXPECT_EQ(tb->property("ImageIndex").toInt(), b.image) << b.name;
        EXPECT_EQ(tb->toolButtonStyle(), Qt::ToolButtonIconOnly);
        EXPECT_FALSE(tb->icon().isNull()) << b.name; // a picture, never the long caption
    }
    EXPECT_EQ(Child<QPushButton>(&form, "btnOK")->text(), QStringLiteral("OK"));
    EXPECT_EQ(Child<QPushButton>(&form, "btnCancel")->text(), QStringLiteral("Отмена"));
    EXPECT_EQ(Child<QPushButton>(&form, "bApply")->text(), QStringLiteral("Применить"));
}

TEST_F(ServerConfig, NextUserIdFollowsStoredMaximum)
{
    struct Case {
        int storedMax;
        int next;
    };
    // The next ID is one above the larger of the stored maximum and the highest ID listed: max(12,
    // 7) + 1 = 13 and max(5, 7) + 1 = 8. A stored -1 counts for nothing, so 7 + 1 = 8 again.
    for (const Case c : {Case{12, 13}, Case{5, 8}, Case{-1, 8}}) {
        WriteValues(kUsersPath, Users({3, 7}, c.storedMax));
        TForm1 form;
        EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), QStringList({"user3", "user7"}));
        Click(&form, "tbCreateUser");
        EXPECT_EQ(form.UserList().back()->ID, c.next) << c.storedMax;
        EXPECT_EQ(form.MaxUserID(), c.next);
    }
    // With every user deleted the stored maximum still counts: deleted users' IDs are not reused.
    for (const Case c : {Case{12, 13}, Case{-1, 1}}) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        // No user is listed here, so the stored maximum decides alone: 12 gives 13, and -1 gives 1
        // and not 0.
        WriteValues(kUsersPath, Users({}, c.storedMax));
        TForm1 form;
        Click(&form, "tbCreateUser");
        EXPECT_EQ(form.UserList().back()->ID, c.next) << c.storedMax;
    }
}

TEST_F(ServerConfig, ReadOnlyHive)
{
    // The parent run prepares the hive and compares its bytes afterwards; the child run goes on to
    // the form below. Root is not held back by file modes, so as root the test starts itself again
    // as user nobody. Any other user takes the write rights from the folder and the file and runs
    // the body a second time in this process.
    if (!InChild()) {
        WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
        WriteValues(kUsersPath, Users({4}, 4));
        const QString hive = ServerHive();
        const QByteArray before = [&] {
            QFile f(hive);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        if (::geteuid() == 0) {
            ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
            ::chmod(QFile::encodeName(hive).constData(), 0644);
            QString output;
            EXPECT_TRUE(RunChild(QStringLiteral("ServerConfig.ReadOnlyHive"), output)) << output.toStdString();
        } else {
            ::chmod(QFile::encodeName(hive).constData(), 0444);
            ::chmod(QFile::encodeName(dir.path()).constData(), 0555);
            // The variable is set before the second test object is built, so that object leaves
            // the registry folder alone and works on the one prepared here. It has to be unset
            // afterwards, or later tests in this process would take themselves for children. The
            // folder then gets its write right back, which its removal needs.
            qputenv(kChildVar, "1");
            ServerConfig_ReadOnlyHive_Test().TestBody();
            qunsetenv(kChildVar);
            ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        }
        QFile f(hive);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before); // nothing written
        return;
    }
    TForm1 form;
    EXPECT_EQ(boxes.Texts(), QStringList{kAdmin});
    EXPECT_EQ(boxes.Calls()[0].Type, mtError);
    EXPECT_TRUE(form.ReadOnlyMode());
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvProjectSettings")), QStringList({"P0", "P1"}));
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), QStringList{"user4"});
    // The name filter keeps the form's own buttons and leaves out those that Qt adds inside its
    // widgets. Cancel is the one command that has to stay usable.
    for (QAbstractButton* b : form.findChildren<QAbstractButton*>()) {
        if (b->objectName().startsWith(u't') || b->objectName().startsWith(u'b')) {
            EXPECT_EQ(b->isEnabled(), b->objectName() == QStringLiteral("btnCancel")) << b->objectName().toStdString();
        }
    }
    boxes.Clear();
    // Called directly because the button is disabled and would ignore a click. The command itself
    // has to refuse as well: it repeats the rights message and then says that nothing was saved.
    form.bApplyClick();
    EXPECT_EQ(boxes.Texts(), QStringList({kAdmin, kNotSaved}));
    form.show();
    Click(&form, "btnCancel");
    EXPECT_FALSE(form.isVisible());
}

TEST_F(ServerConfig, UnreadableHive)
{
    // The same two runs as in ReadOnlyHive, but here the folder itself is closed, so the child
    // cannot even look up the hive file in it. Root closes it to others with 0700; another user
    // has to take away its own rights with 0000 and restores them afterwards.
    if (!InChild()) {
        WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
        if (::geteuid() == 0) {
            ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
            QString output;
            EXPECT_TRUE(RunChild(QStringLiteral("ServerConfig.UnreadableHive"), output)) << output.toStdString();
        } else {
            ::chmod(QFile::encodeName(dir.path()).constData(), 0000);
            qputenv(kChildVar, "1");
            ServerConfig_UnreadableHive_Test().TestBody();
            qunsetenv(kChildVar);
            ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        }
        return;
    }
    TForm1 form;
    // Two boxes in this order: the rights message for the failed opening to write, then the
    // message that reading failed too.
    EXPECT_EQ(boxes.Texts(), QStringList({kAdmin, kNoAccess}));
    EXPECT_TRUE(form.ReadOnlyMode());
    EXPECT_EQ(Child<QTreeWidget>(&form, "lvProjectSettings")->topLevelItemCount(), 0);
    EXPECT_EQ(Child<QTreeWidget>(&form, "lvUsers")->topLevelItemCount(), 0);
    EXPECT_FALSE(Child<QPushButton>(&form, "btnOK")->isEnabled());
    EXPECT_TRUE(Child<QPushButton>(&form, "btnCancel")->isEnabled());
}

TEST_F(ServerConfig, DeclinedSaveQuestionWritesNothing)
{
    // No and Cancel are tried with both commands, four rounds in all. Each round has a registry
    // folder of its own, so that none can see what another wrote.
    for (const TModalResult answer : {mrNo, mrCancel}) {
        for (const char* command : {"btnOK", "bApply"}) {
            testsupport::TempDir fresh;
            ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
            TForm1 form;
            form.show();
            Click(&form, "tbCreateUser");
            // Cleared after the preparations, so that the list holds just what the command shows.
            boxes.Clear();
            boxes.Answer(answer);
            Click(&form, command);
            EXPECT_EQ(boxes.Texts(), QStringList{kQuestion});
            EXPECT_EQ(boxes.Calls()[0].Buttons, mbYesNoCancel);
            // The value is missing and not zero: neither the form's start nor the declined save
            // wrote a user count.
            EXPECT_FALSE(ReadValue(kUsersPath, QStringLiteral("Count")).has_value());
            // OK normally closes the form after a save, but a declined question leaves it open
            // with the change still pending.
            EXPECT_TRUE(form.isVisible()) << command;
            EXPECT_TRUE(form.Modified());
        }
    }
}

TEST_F(ServerConfig, UnchangedApplyRewritesEverything)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
    WriteValues(kUsersPath, Users({2}, 2));
    TForm1 form;
    {
        // The hive itself logs every value written from now on.
        sqlite3* db = nullptr;
        // The triggers are added after the form has read the hive, through a connection that is
        // closed again before the save, so it holds no lock. Inserts and updates are both logged,
        // because a rewritten value may arrive as either. The table name is quoted because VALUES
        // is an SQL keyword.
        ASSERT_EQ(sqlite3_open(QFile::encodeName(ServerHive()).constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE written(name TEXT);"
                               "CREATE TRIGGER log_insert AFTER INSERT ON \"values\" BEGIN "
                               "INSERT INTO written VALUES(NEW.name); END;"
                               "CREATE TRIGGER log_update AFTER UPDATE ON \"values\" BEGIN "
                               "INSERT INTO written VALUES(NEW.name); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Click(&form, "bApply");
    EXPECT_EQ(boxes.Texts(), QStringList{kSaved}); // no question
    EXPECT_EQ(boxes.Calls()[0].Type, mtInformation);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(ServerHive()).constData(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // Counted by distinct name, so a value logged twice still counts once. The two keys share no
    // value name, so none hides another: 6 + 1 + 3 + 2 = 12. The user counts for three because the
    // save also writes a password value, which the prepared data did not have.
    sqlite3_prepare_v2(db, "SELECT count(DISTINCT name) FROM written", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2 * 3 + 1 + 3 + 2); // projects, ProjectCount, the user, Count, MaxUserID
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(ServerConfig, DeletingTheLastTwoOfFiveKeepsTheirValues)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(5));
    {
        TForm1 form;
        auto* view = Child<QTreeWidget>(&form, "lvProjectSettings");
        // From the bottom up: once row 4 is gone, row 3 is the last one and the rows before it
        // have not moved.
        Select(view, 4);
        Click(&form, "tbDelete");
        Select(view, 3);
        Click(&form, "tbDelete");
        EXPECT_EQ(Column(view), QStringList({"P0", "P1", "P2"}));
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
        EXPECT_FALSE(form.Modified());
    }
    // A save lowers the project count but leaves the values past it in place, here slots 3 and 4.
    // A later read stops at the count, so they do not come back as rows. Users are treated
    // otherwise: their values are removed.
    EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectCount")), QStringLiteral("3"));
    EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_3")), QStringLiteral("P3"));
    EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectGUID_4")),
              QStringLiteral("{00000004-0000-0000-0000-000000000000}"));
    TForm1 again;
    EXPECT_EQ(Column(Child<QTreeWidget>(&again, "lvProjectSettings")), QStringList({"P0", "P1", "P2"}));
}

// Records numbered with two digits and more are read and saved under the value names the
// application server reads: "ProjectName_10", "Login_11".
TEST_F(ServerConfig, RecordsPastTheNinthKeepTheirValueNames)
{
    std::vector<int> ids;
    QStringList projects, logins;
    for (int i = 0; i < 12; ++i) {
        ids.push_back(i + 1);
        projects << QStringLiteral("P%1").arg(i);
        logins << QStringLiteral("user%1").arg(i + 1);
    }
    WriteValues(ServerConfigRegistry::KeyPath, Projects(12));
    WriteValues(kUsersPath, Users(ids, 12));
    {
        TForm1 form;
        auto* view = Child<QTreeWidget>(&form, "lvProjectSettings");
        EXPECT_EQ(Column(view), projects);
        EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), logins);
        // Deleting P0 moves the other projects down by one slot: P11 goes from 11 to 10 and P10
        // from 10 to 9, with a count of 11. The users are not touched, so slot 11 still holds
        // user12.
        Select(view, 0);
        Click(&form, "tbDelete");
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
    }
    struct Case {
        QString key, name, value;
    };
    const Case cases[] = {
        {ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_10"), QStringLiteral("P11")},
        {ServerConfigRegistry::KeyPath, QStringLiteral("ProjectFileName_9"), QStringLiteral("/d/P10.Upr")},
        {ServerConfigRegistry::KeyPath, QStringLiteral("ProjectCount"), QStringLiteral("11")},
        {kUsersPath, QStringLiteral("Login_11"), QStringLiteral("user12")},
        {kUsersPath, QStringLiteral("ID_10"), QStringLiteral("11")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadValue(c.key, c.name), c.value) << c.name.toStdString();
}

TEST_F(ServerConfig, EditedProjectMovesToTheEnd)
{
    for (const bool confirm : {true, false}) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        WriteValues(ServerConfigRegistry::KeyPath, Projects(3));
        TForm1 form;
        auto* view = Child<QTreeWidget>(&form, "lvProjectSettings");
        Select(view, 0);
        // Runs inside the edit dialog, which shows the record of the selected row. OK and Cancel
        // are both tried, because both have an effect on the list.
        WhenModal([confirm](QWidget* dialog) {
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Редактирование свойств проекта"));
            auto* name = dialog->findChild<TTextEdit*>(QStringLiteral("teProjectName"));
            ASSERT_TRUE(name);
            EXPECT_EQ(name->Text(), QStringLiteral("P0"));
            name->SetText(QStringLiteral("Renamed"));
            dialog->findChild<QPushButton*>(QString::fromLatin1(confirm ? "btnOK" : "btnCancel"))->click();
        });
        Click(&form, "tbEdit");
        EXPECT_TRUE(form.Modified());
        const QString expected = confirm ? QStringLiteral("Renamed") : QStringLiteral("P0");
        // The edited project ends up last whether the dialog was confirmed or not: P0, P1, P2
        // becomes P1, P2 and then P0 or its new name. The move alone marks the form as modified,
        // even after Cancel.
        EXPECT_EQ(Column(view), QStringList({"P1", "P2", expected}));
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_2")), expected);
        // The GUID that started in slot 0 is now in slot 2: the record moved as a whole, and a new
        // name does not give the project a new GUID.
        EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectGUID_2")),
                  QStringLiteral("{00000000-0000-0000-0000-000000000000}"));
        EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_0")), QStringLiteral("P1"));
    }
}

TEST_F(ServerConfig, EditAndDeleteWithoutSelectionDoNothing)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
    WriteValues(kUsersPath, Users({1}, 1));
    TForm1 form;
    // A list that was just read has no selected row, so the commands have to return without
    // opening a dialog. An opened one would stay up here, as no action is waiting to close it.
    for (const char* command : {"tbEdit", "tbDelete", "tbEditUser", "tbDeleteUser"})
        Click(&form, command);
    EXPECT_FALSE(form.Modified());
    EXPECT_EQ(form.ProjectList().size(), 2u);
    EXPECT_EQ(form.UserList().size(), 1u);
}

TEST_F(ServerConfig, SameNamedProjectsActOnTheSelectedRow)
{
    WriteValues(ServerConfigRegistry::KeyPath, {{QStringLiteral("ProjectCount"), QStringLiteral("2")},
                                                {QStringLiteral("ProjectName_0"), QStringLiteral("Same")},
                                                {QStringLiteral("ProjectFileName_0"), QStringLiteral("/a.Upr")},
                                                {QStringLiteral("ProjectName_1"), QStringLiteral("Same")},
                                                {QStringLiteral("ProjectFileName_1"), QStringLiteral("/b.Upr")}});
    TForm1 form;
    // The two names are equal, so a search by name would find row 0. The file name of the project
    // that stays shows which one was deleted.
    Select(Child<QTreeWidget>(&form, "lvProjectSettings"), 1);
    Click(&form, "tbDelete");
    ASSERT_EQ(form.ProjectList().size(), 1u);
    EXPECT_EQ(form.ProjectList()[0]->FileName, QStringLiteral("/a.Upr"));
}

TEST_F(ServerConfig, CreatedProjectsTakeNameAndNewGuid)
{
    // One answer for each click. The second path has its extension in lower case, so the name rule
    // keeps the folders in the name: "/d/roads".
    OpenDialogScript files({QStringLiteral("/d/Roads.Upr"), QStringLiteral("/d/roads.upr"), std::nullopt});
    TForm1 form;
    Click(&form, "tbCreate");
    Click(&form, "tbCreate");
    Click(&form, "tbCreate"); // cancelled: nothing added
    EXPECT_EQ(files.filters_.value(0), QStringLiteral("Проект KelvoGIS|*.Upr"));
    ASSERT_EQ(form.ProjectList().size(), 2u);
    const TRegProject& a = *form.ProjectList()[0];
    const TRegProject& b = *form.ProjectList()[1];
    EXPECT_EQ(a.Name, QStringLiteral("Roads"));
    EXPECT_EQ(b.Name, QStringLiteral("/d/roads"));
    EXPECT_EQ(a.Index, 0);
    EXPECT_EQ(b.Index, 1);
    // A GUID in braces with upper-case hex digits, in groups of 8, 4, 4, 4 and 12.
    const QRegularExpression guid(
        QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));
    EXPECT_TRUE(guid.match(a.GUID).hasMatch()) << a.GUID.toStdString();
    EXPECT_TRUE(guid.match(b.GUID).hasMatch()) << b.GUID.toStdString();
    EXPECT_NE(a.GUID, b.GUID);
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvProjectSettings"), 2), QStringList({a.GUID, b.GUID}));
    EXPECT_TRUE(form.Modified());
}

TEST_F(ServerConfig, WrongValueTypeWhileReadingProjects)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(3));
    WriteValues(kUsersPath, Users({1}, 1));
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(ServerConfigRegistry::KeyPath, false));
        // Puts an integer where a string is expected, in the middle of the three projects. P0 was
        // complete by then and stays listed; P1 and P2 do not appear.
        reg.WriteInteger(QStringLiteral("ProjectFileName_1"), 5);
    }
    TForm1 form;
    EXPECT_EQ(boxes.Texts(), QStringList{QStringLiteral("Неверный тип данных для 'ProjectFileName_1'")});
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvProjectSettings")), QStringList{"P0"});
    EXPECT_EQ(form.UserList().size(), 0u); // users are not read after the failure
    // A damaged value is not a lack of rights, so the form stays writable.
    EXPECT_FALSE(form.ReadOnlyMode());
}

TEST_F(ServerConfig, WrongValueTypeWhileReadingUsers)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(1));
    WriteValues(kUsersPath, Users({1, 2, 3}, 3));
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kUsersPath, false));
        // Binary data in place of the second user's login. The first user stays listed, and the
        // project list is complete because projects are read before users.
        reg.WriteBinaryData(QStringLiteral("Login_1"), QByteArray("\x01", 1));
    }
    TForm1 form;
    EXPECT_EQ(boxes.Texts(), QStringList{QStringLiteral("Неверный тип данных для 'Login_1'")});
    EXPECT_EQ(boxes.Calls()[0].Type, mtError);
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), QStringList{"user1"});
    EXPECT_EQ(form.ProjectList().size(), 1u);
}

// A save refused part-way (one value refused, the transaction alive) changes nothing, and a
// retry once the cause is gone succeeds instead of being taken for another process's change.
TEST_F(ServerConfig, FailedSaveChangesNothingAndARetrySucceeds)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
    WriteValues(kUsersPath, Users({4}, 4));
    const QString hive = ServerHive();
    // Opens and closes a connection of its own for each call, so that no lock is left when the
    // form saves.
    auto execOnHive = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(hive).constData(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // The hive refuses one value: the write of ProjectGUID_1 fails mid-save.
    execOnHive("CREATE TRIGGER refuse_insert BEFORE INSERT ON \"values\" WHEN NEW.name = 'ProjectGUID_1' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
               "CREATE TRIGGER refuse_update BEFORE UPDATE ON \"values\" WHEN NEW.name = 'ProjectGUID_1' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    TForm1 form;
    form.show();
    auto* view = Child<QTreeWidget>(&form, "lvProjectSettings");
    Select(view, 0);
    Click(&form, "tbDelete"); // P1 moves to index 0, so index 1 is refused
    // The new project takes slot 1 with a GUID of its own, so the save has to write ProjectGUID_1
    // and runs into the trigger.
    OpenDialogScript files({QStringLiteral("/d/New.Upr")});
    Click(&form, "tbCreate");
    Click(&form, "tbCreateUser");
    boxes.Answer(mrYes);
    Click(&form, "bApply");
    EXPECT_EQ(boxes.Texts(),
              QStringList({kQuestion, QStringLiteral("Не удалось записать значение для 'ProjectGUID_1'")}));
    EXPECT_TRUE(form.Modified());
    // The save is one transaction over both keys, so whatever was written ahead of the refused
    // value is taken back as well. Both keys have to read as they did before.
    for (const auto& [name, value] : Projects(2))
        EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, name), value) << name.toStdString();
    for (const auto& [name, value] : Users({4}, 4))
        EXPECT_EQ(ReadValue(kUsersPath, name), value) << name.toStdString();
    EXPECT_FALSE(ReadValue(kUsersPath, QStringLiteral("ID_1")).has_value());

    // The form kept its pending changes, so the same click can save them once the triggers are
    // gone. The failed attempt must not have altered what the form believes is stored, or its own
    // change check would refuse the retry.
    execOnHive("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;");
    boxes.Clear();
    boxes.Answer(mrYes);
    Click(&form, "bApply");
    EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
    EXPECT_FALSE(form.Modified());
    EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_0")), QStringLiteral("P1"));
    EXPECT_EQ(ReadValue(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_1")), QStringLiteral("New"));
    // The created user got 5, one above the stored maximum of 4, and keeps it through the failed
    // save.
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("ID_1")), QStringLiteral("5"));
}

// A deleted user's values are removed with the save that drops it: its scrambled password
// does not stay in the hive.
TEST_F(ServerConfig, DeletedUsersLeaveNoValuesBehind)
{
    Values stored = Users({1, 2, 3}, 3);
    for (int j = 0; j < 3; ++j)
        stored[QStringLiteral("Password_%1").arg(j)] = QStringLiteral("x");
    // A slot far past the count and written in lower case: it has to go as well, so names are
    // matched without regard to case. Login_Note has no number after the underscore, so it is not
    // part of a record and has to stay.
    stored[QStringLiteral("login_7")] = QStringLiteral("left by an older save");
    stored[QStringLiteral("Login_Note")] = QStringLiteral("not a record");
    WriteValues(kUsersPath, stored);
    {
        TForm1 form;
        auto* view = Child<QTreeWidget>(&form, "lvUsers");
        // The higher row goes first, so deleting it does not shift the other. That leaves user2,
        // who moves from slot 1 to slot 0.
        for (const int row : {2, 0}) {
            Select(view, row);
            Click(&form, "tbDeleteUser");
        }
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
    }
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKeyReadOnly(kUsersPath));
    QStringList names = reg.GetValueNames();
    names.sort();
    // Slot 0 is rewritten for the remaining user, and slots 1, 2 and 7 have lost their values.
    EXPECT_EQ(names, QStringList({"Count", "ID_0", "Login_0", "Login_Note", "MaxUserID", "Password_0"}));
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Login_0")), QStringLiteral("user2"));
}

// The largest user ID has been handed out: a new user is refused with a message, never given a
// negative ID.
TEST_F(ServerConfig, NoUserIdPastTheLargest)
{
    // 2147483647 is the largest 32-bit integer. One more would overflow, so the command has to
    // stop before it adds.
    WriteValues(kUsersPath, Users({3}, 2147483647));
    TForm1 form;
    Click(&form, "tbCreateUser");
    ASSERT_EQ(boxes.Texts().size(), 1);
    EXPECT_TRUE(boxes.Texts()[0].contains(QStringLiteral("2147483647"))) << boxes.Texts()[0].toStdString();
    EXPECT_EQ(form.UserList().size(), 1u);
    // A refused create changes nothing, so there is nothing to save afterwards.
    EXPECT_FALSE(form.Modified());
    EXPECT_EQ(form.MaxUserID(), 2147483647);
}

TEST_F(ServerConfig, PasswordsSurviveSaveAndRestart)
{
    // A password whose scrambled form holds a zero byte.
    QString zeroScrambled;
    // Searched for and not written down, so the test does not depend on how the scrambling works.
    // Passwords of one byte are tried first, and pairs of bytes if none of those gives a zero.
    for (int b = 1; b < 256 && zeroScrambled.isEmpty(); ++b) {
        const QByteArray clear(1, char(b));
        if (ScramblePassword(clear).contains('\0'))
            zeroScrambled = FromAnsi(clear);
    }
    for (int b = 1; b < 256 && zeroScrambled.isEmpty(); ++b)
        for (int c = 1; c < 256 && zeroScrambled.isEmpty(); ++c) {
            const QByteArray clear = QByteArray(1, char(b)) + char(c);
            if (ScramblePassword(clear).contains('\0'))
                zeroScrambled = FromAnsi(clear);
        }
    ASSERT_FALSE(zeroScrambled.isEmpty());
    const QString passwords[] = {QStringLiteral("пароль1"), QString(), zeroScrambled};
    {
        TForm1 form;
        auto* users = Child<QTreeWidget>(&form, "lvUsers");
        for (int i = 0; i < 3; ++i) {
            Click(&form, "tbCreateUser");
            // The edit command acts on the selected row, so the user just created has to be
            // selected first.
            Select(users, i);
            const QString password = passwords[i];
            WhenModal([i, password](QWidget* dialog) {
                EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Пользователь"));
                dialog->findChild<TTextEdit*>(QStringLiteral("teLogin"))->SetText(QStringLiteral("u%1").arg(i));
                dialog->findChild<TTextEdit*>(QStringLiteral("tePassword"))->SetText(password);
                dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
            });
            Click(&form, "tbEditUser");
        }
        EXPECT_EQ(Column(users), QStringList({"u0", "u1", "u2"}));
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
    }
    // The registry holds text, so the password goes to ANSI bytes, is scrambled, and the bytes are
    // turned back into characters one for one.
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Password_0")),
              FromAnsi(ScramblePassword(ToAnsi(QStringLiteral("пароль1")))));
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Password_1")), QString());
    // The zero has to be in the stored text itself. A store that ended strings at a zero would cut
    // the password here.
    EXPECT_TRUE(ReadValue(kUsersPath, QStringLiteral("Password_2"))->contains(QChar(0)));
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("MaxUserID")), QStringLiteral("3"));
    // A second form stands for a restart: it knows just what the first one saved, and it has to
    // unscramble the passwords to the same text.
    TForm1 again;
    ASSERT_EQ(again.UserList().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(again.UserList()[i]->Password, passwords[i]) << i;
        EXPECT_EQ(again.UserList()[i]->ID, i + 1);
    }
}

TEST_F(ServerConfig, CancelledUserDialogChangesNothing)
{
    WriteValues(kUsersPath, Users({1}, 1));
    TForm1 form;
    Select(Child<QTreeWidget>(&form, "lvUsers"), 0);
    WhenModal([](QWidget* dialog) {
        dialog->findChild<TTextEdit*>(QStringLiteral("teLogin"))->SetText(QStringLiteral("other"));
        dialog->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
    });
    Click(&form, "tbEditUser");
    // Cancel leaves the form unmodified here, unlike the project edit, where moving the record
    // counts as a change.
    EXPECT_FALSE(form.Modified());
    EXPECT_EQ(form.UserList()[0]->Login, QStringLiteral("user1"));
    Select(Child<QTreeWidget>(&form, "lvUsers"), 0);
    Click(&form, "tbDeleteUser");
    EXPECT_TRUE(form.UserList().empty());
    EXPECT_TRUE(form.Modified());
}

TEST(ProjectDialog, CancelKeepsRecordExceptWhatBrowseChose)
{
    TMessageBoxScript boxes;
    {
        TRegProject p;
        p.Name = QStringLiteral("Old");
        p.FileName = QStringLiteral("/d/Old.Upr");
        TForm2 dialog(nullptr, p);
        EXPECT_GE(dialog.width(), 458); // wider only where a font's labels need it
        EXPECT_GE(dialog.height(), 115);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Редактирование свойств проекта"));
        auto* name = dialog.findChild<TTextEdit*>(QStringLiteral("teProjectName"));
        EXPECT_EQ(name->width(), 345);
        EXPECT_EQ(dialog.findChild<TTextEdit*>(QStringLiteral("teProjectPath"))->width(), 345);
        EXPECT_EQ(dialog.findChild<TTextLabel*>(QStringLiteral("TextLabel1"))->Caption(),
                  QStringLiteral("Имя проекта:"));
        EXPECT_EQ(dialog.findChild<TTextLabel*>(QStringLiteral("TextLabel2"))->Caption(),
                  QStringLiteral("Путь к проекту:"));
        EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("btnBrowse"))->text(), QStringLiteral("Обзор..."));
        // Typed text lives in the edit field until OK, so Cancel leaves the record as it was.
        name->SetText(QStringLiteral("Typed"));
        dialog.btnCancelClick();
        EXPECT_EQ(p.Name, QStringLiteral("Old"));
    }
    {
        TRegProject p;
        OpenDialogScript files({QStringLiteral("C:\\Data\\Roads.Upr")});
        TForm2 dialog(nullptr, p);
        // Browse stores the path and the name taken from it in the record at once, so the Cancel
        // that follows does not take them back.
        dialog.btnBrowseClick();
        EXPECT_EQ(dialog.findChild<TTextEdit*>(QStringLiteral("teProjectName"))->Text(), QStringLiteral("Roads"));
        dialog.btnCancelClick();
        EXPECT_EQ(p.FileName, QStringLiteral("C:\\Data\\Roads.Upr"));
        EXPECT_EQ(p.Name, QStringLiteral("Roads"));
    }
    {
        TRegProject p;
        OpenDialogScript files({std::nullopt});
        TForm2 dialog(nullptr, p);
        dialog.findChild<TTextEdit*>(QStringLiteral("teProjectName"))->SetText(QStringLiteral("typed"));
        // A cancelled file dialog changes neither the record nor what is typed in the field.
        dialog.btnBrowseClick();
        EXPECT_EQ(p.Name, QString());
        EXPECT_EQ(p.FileName, QString());
        EXPECT_EQ(dialog.findChild<TTextEdit*>(QStringLiteral("teProjectName"))->Text(), QStringLiteral("typed"));
    }
    EXPECT_TRUE(boxes.Texts().isEmpty());
}

TEST(UserDialog, OkStoresEditsAndPasswordIsMasked)
{
    TRegUser u;
    u.Login = QStringLiteral("admin");
    u.Password = QStringLiteral("secret");
    TEditUserForm dialog(nullptr, u);
    EXPECT_GE(dialog.width(), 457);
    EXPECT_GE(dialog.height(), 111);
    auto* login = dialog.findChild<TTextEdit*>(QStringLiteral("teLogin"));
    auto* password = dialog.findChild<TTextEdit*>(QStringLiteral("tePassword"));
    EXPECT_EQ(login->width(), 328);
    EXPECT_EQ(password->PasswordChar(), QChar(u'*'));
    EXPECT_EQ(password->Text(), QStringLiteral("secret"));
    dialog.show();
    EXPECT_EQ(password->displayText(), QStringLiteral("******")) << "the password character shown is '*'";
    QStringList chain;
    // The focus chain also passes widgets where Tab does not stop, so those are skipped. The chain
    // is a ring, so the loop ends by count; too few stops would show as repeated names.
    for (QWidget* w = login; chain.size() < 4; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w->objectName();
    EXPECT_EQ(chain, QStringList({"teLogin", "tePassword", "btnOK", "btnCancel"}));
    // An empty login and an empty password are accepted and stored as such.
    login->SetText(QString());
    password->SetText(QString());
    dialog.btnOKClick();
    EXPECT_EQ(dialog.ModalResult(), mrOk);
    EXPECT_EQ(u.Login, QString());
    EXPECT_EQ(u.Password, QString());
}

TEST_F(ServerConfig, UsersSharingAnIdActOnTheSelectedRow)
{
    // A hand-edited key may repeat an ID: the selected row's own record must be the one touched.
    WriteValues(kUsersPath, {{QStringLiteral("Count"), QStringLiteral("3")},
                             {QStringLiteral("ID_0"), QStringLiteral("4")},
                             {QStringLiteral("Login_0"), QStringLiteral("a")},
                             {QStringLiteral("ID_1"), QStringLiteral("4")},
                             {QStringLiteral("Login_1"), QStringLiteral("b")},
                             {QStringLiteral("ID_2"), QStringLiteral("4")},
                             {QStringLiteral("Login_2"), QStringLiteral("c")}});
    TForm1 form;
    auto* users = Child<QTreeWidget>(&form, "lvUsers");
    // A search by ID 4 would find the first row each time. Editing the third row and deleting the
    // second shows that the commands follow the row itself.
    Select(users, 2);
    WhenModal([](QWidget* dialog) {
        EXPECT_EQ(dialog->findChild<TTextEdit*>(QStringLiteral("teLogin"))->Text(), QStringLiteral("c"));
        dialog->findChild<TTextEdit*>(QStringLiteral("teLogin"))->SetText(QStringLiteral("c2"));
        dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click();
    });
    Click(&form, "tbEditUser");
    Select(users, 1);
    Click(&form, "tbDeleteUser");
    EXPECT_EQ(Column(users), QStringList({"a", "c2"}));
    ASSERT_EQ(form.UserList().size(), 2u);
    EXPECT_EQ(form.UserList()[0]->Login, QStringLiteral("a"));
    EXPECT_EQ(form.UserList()[1]->Login, QStringLiteral("c2"));
}

TEST_F(ServerConfig, ImpossibleRecordCountIsReportedNotRead)
{
    struct Case {
        Values projects;
        Values users;
        QString message;
        QStringList projectRows;
        QStringList userRows;
    };
    // A count of two billion with one record present: the reader has to judge the count before it
    // loops over it or reserves memory for it.
    Values hugeProjects = Projects(1);
    hugeProjects[QStringLiteral("ProjectCount")] = QStringLiteral("2000000000");
    Values hugeUsers = Users({1}, 1);
    hugeUsers[QStringLiteral("Count")] = QStringLiteral("2000000000");
    Values shortProjects = Projects(2);
    // Two records are counted but not there. They are listed as empty rows, so the count alone
    // decides how many rows there are.
    shortProjects[QStringLiteral("ProjectCount")] = QStringLiteral("4"); // fewer records than counted
    Values negativeProjects = Projects(1);
    negativeProjects[QStringLiteral("ProjectCount")] = QStringLiteral("-3");
    const Case cases[] = {
        // A refused project count does not keep the users from being read.
        {hugeProjects,
         Users({1}, 1),
         QStringLiteral("Неверное число записей в значении 'ProjectCount' реестра: 2000000000"),
         {},
         {"user1"}},
        {negativeProjects,
         Users({1}, 1),
         QStringLiteral("Неверное число записей в значении 'ProjectCount' реестра: -3"),
         {},
         {"user1"}},
        {Projects(1),
         hugeUsers,
         QStringLiteral("Неверное число записей в значении 'Count' реестра: 2000000000"),
         {"P0"},
         {}},
        // Counts above the values present read what is there.
        {shortProjects, Users({1}, 1), QString(), {"P0", "P1", "", ""}, {"user1"}},
        {{{QStringLiteral("ProjectCount"), QStringLiteral("2")}}, Users({1}, 1), QString(), {"", ""}, {"user1"}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, because WriteValues leaves values it does not name, and
        // records of an earlier case would be read again.
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        WriteValues(ServerConfigRegistry::KeyPath, c.projects);
        WriteValues(kUsersPath, c.users);
        boxes.Clear();
        TForm1 form;
        EXPECT_EQ(boxes.Texts(), c.message.isEmpty() ? QStringList() : QStringList{c.message})
            << boxes.Texts().join(u'|').toStdString();
        EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvProjectSettings")), c.projectRows);
        EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), c.userRows);
        // An impossible count makes the read incomplete, while values that are merely missing do
        // not: the form is incomplete exactly where a message was shown.
        EXPECT_EQ(form.ReadIncomplete(), !c.message.isEmpty());
    }
}

TEST_F(ServerConfig, SelectedRowCountsEvenWhenNotCurrent)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(3));
    TForm1 form;
    auto* view = Child<QTreeWidget>(&form, "lvProjectSettings");
    // Making a row current selects it too, so the selection has to be cleared to get a row that is
    // current and not selected.
    view->setCurrentItem(view->topLevelItem(0));
    view->clearSelection(); // current but not selected: no selection
    Click(&form, "tbDelete");
    EXPECT_EQ(form.ProjectList().size(), 3u);
    view->topLevelItem(1)->setSelected(true); // selected, the current row being another one
    Click(&form, "tbDelete");
    EXPECT_EQ(Column(view), QStringList({"P0", "P2"}));
}

TEST_F(ServerConfig, EnterPressesTheFocusedButtonElseOK)
{
    struct Case {
        const char* focus; // nullptr: the list has the focus
        QStringList texts;
        bool open;
    };
    // Cancel closes the form without a question. Apply asks, and so does Enter in the list, which
    // acts as OK. The answer is Cancel both times, so the form stays open.
    const Case cases[] = {
        {"btnCancel", {}, false},
        {"bApply", {kQuestion}, true},
        {nullptr, {kQuestion}, true},
    };
    for (const auto& c : cases) {
        TForm1 form;
        form.show();
        Click(&form, "tbCreateUser");
        boxes.Clear();
        boxes.Answer(mrCancel);
        if (c.focus)
            Child<QWidget>(&form, c.focus)->setFocus();
        else
            Child<QWidget>(&form, "lvUsers")->setFocus();
        QShortcut* enter = nullptr;
        for (QShortcut* s : form.findChildren<QShortcut*>())
            if (s->key() == QKeySequence(Qt::Key_Return))
                enter = s;
        ASSERT_TRUE(enter);
        // The signal is sent directly, because a real key press reaches a shortcut just in an
        // active window, which a test run may not have.
        Q_EMIT enter->activated();
        EXPECT_EQ(boxes.Texts(), c.texts) << (c.focus ? c.focus : "list");
        EXPECT_EQ(form.isVisible(), c.open);
    }
}

TEST(Dialogs, TabOrderAndEscape)
{
    TRegProject project;
    project.Name = QStringLiteral("Old");
    TRegUser user;
    user.Login = QStringLiteral("old");
    struct Case {
        // Makes a new dialog for each case. The records it edits are captured by reference and
        // live until the test ends, so the field can be read after the dialog is closed.
        std::function<std::unique_ptr<TModalForm>()> make;
        const char* first;
        QStringList chain;
        const char* edit;
        std::function<QString()> field;
    };
    const Case cases[] = {
        {[&] { return std::make_unique<TForm2>(nullptr, project); },
         "teProjectName",
         {"teProjectName", "teProjectPath", "btnBrowse", "btnOK", "btnCancel"},
         "teProjectName",
         [&] { return project.Name; }},
        {[&] { return std::make_unique<TEditUserForm>(nullptr, user); },
         "teLogin",
         {"teLogin", "tePassword", "btnOK", "btnCancel"},
         "teLogin",
         [&] { return user.Login; }},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TModalForm> dialog = c.make();
        QStringList chain;
        QWidget* w = dialog->findChild<QWidget*>(QString::fromLatin1(c.first));
        ASSERT_TRUE(w);
        // Stops once as many tab stops are collected as are expected. Labels and the dialog itself
        // take no focus by Tab and are passed over.
        for (; chain.size() < c.chain.size(); w = w->nextInFocusChain())
            if (w->focusPolicy() & Qt::TabFocus)
                chain << w->objectName();
        EXPECT_EQ(chain, c.chain);
        dialog->findChild<TTextEdit*>(QString::fromLatin1(c.edit))->SetText(QStringLiteral("typed"));
        // Sent to the dialog itself, so the result does not depend on which field has the focus.
        // Escape has to act as Cancel: the typed text is dropped.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(dialog.get(), &escape);
        EXPECT_EQ(dialog->ModalResult(), mrCancel) << c.first;
        EXPECT_NE(c.field(), QStringLiteral("typed")) << c.first;
    }
}

TEST(Dialogs, LabelsAreNotCoveredByTheirEdits)
{
    TRegProject project;
    TRegUser user;
    TForm2 projectDialog(nullptr, project);
    TEditUserForm userDialog(nullptr, user);
    struct Case {
        QWidget* dialog;
        const char* label;
        const char* edit;
    };
    const Case cases[] = {
        {&projectDialog, "TextLabel1", "teProjectName"},
        {&projectDialog, "TextLabel2", "teProjectPath"},
        {&userDialog, "TextLabel1", "teLogin"},
        {&userDialog, "TextLabel2", "tePassword"},
    };
    for (const auto& c : cases) {
        auto* label = c.dialog->findChild<TTextLabel*>(QString::fromLatin1(c.label));
        auto* edit = c.dialog->findChild<TTextEdit*>(QString::fromLatin1(c.edit));
        ASSERT_TRUE(label && edit);
        // The label starts at x and needs the width of its size hint; the edit may begin there at
        // the earliest.
        EXPECT_LE(label->x() + label->sizeHint().width(), edit->x()) << c.edit;
        // For a QRect, right() is x + width - 1, the last column inside. So the edit may reach
        // column width() - 1 of the dialog, and the label has to end at edit->x() - 1.
        EXPECT_LE(edit->geometry().right(), c.dialog->width() - 1) << c.edit;
        // The label itself is as wide as its measured text (else it is drawn cut, with an ellipsis).
        EXPECT_GE(label->width(), QFontMetrics(label->font()).horizontalAdvance(label->Caption())) << c.label;
        EXPECT_LE(label->geometry().right(), edit->x() - 1) << c.edit;
        EXPECT_GE(label->height(), QFontMetrics(label->font()).height()) << c.label;
    }
}

namespace {

const QString kPartial =
    QStringLiteral("При чтении настроек из реестра произошла ошибка, и списки показывают не все записи.\n"
                   "Если сохранить их сейчас, непрочитанные записи проектов и пользователей будут потеряны.\n"
                   "Сохранить?");

// Puts an integer where the form expects text. The key is opened without creating it, so a wrong
// path fails here and does not leave a new key behind.
void WriteWrongType(const QString& key, const QString& name)
{
    TRegistry reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(key, false));
    reg.WriteInteger(name, 5);
}

// Follows links, and keeps the permission bits with the set-ID and sticky bits, without the file
// type. A file that is missing gives 0.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sends a key press to the widget that has the focus in the window.
void PressKey(QWidget* window, Qt::Key key)
{
    // A window remembers its focus widget even while it is not active. Without one, the key goes
    // to the window itself.
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    // Return carries the text a real key press has, as a widget may look at the text and not at
    // the key code.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Return ? QStringLiteral("\r") : QString());
    QApplication::sendEvent(target, &press);
}

} // namespace

// After a read error the lists are a partial view: the first save asks, defaulting to No, and
// No writes nothing; Yes saves, and the next save no longer asks.
TEST_F(ServerConfig, PartialReadAsksBeforeOverwritingTheStore)
{
    struct Case {
        const char* what;
        std::function<void()> damage;
        QStringList errors;
    };
    // The damage is done to a store that was complete. It hits the projects, the users and the
    // user count, because a fault in either key makes the whole view partial.
    const Case cases[] = {
        {"project of another type",
         [] { WriteWrongType(ServerConfigRegistry::KeyPath, QStringLiteral("ProjectName_1")); },
         {QStringLiteral("Неверный тип данных для 'ProjectName_1'")}},
        {"user of another type",
         [] { WriteWrongType(kUsersPath, QStringLiteral("Login_0")); },
         {QStringLiteral("Неверный тип данных для 'Login_0'")}},
        {"impossible user count",
         [] {
             WriteValues(kUsersPath, {{QStringLiteral("Count"), QStringLiteral("-1")}});
         },
         {QStringLiteral("Неверное число записей в значении 'Count' реестра: -1")}},
    };
    for (const Case& c : cases) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
        WriteValues(kUsersPath, Users({1, 2}, 2));
        c.damage();
        boxes.Clear();
        TForm1 form;
        form.show();
        EXPECT_EQ(boxes.Texts(), c.errors) << c.what;
        EXPECT_TRUE(form.ReadIncomplete()) << c.what;
        // Read back and not assumed, because one case has already changed the stored count to -1.
        const QString usersBefore = ReadValue(kUsersPath, QStringLiteral("Count")).value_or(QString());
        // Both commands are tried in a row without an answer. The first refusal must not clear the
        // mark of the partial read, or the second command would save without asking.
        for (const char* command : {"bApply", "btnOK"}) {
            boxes.Clear(); // unanswered: the default button
            Click(&form, command);
            ASSERT_EQ(boxes.Texts(), QStringList{kPartial}) << c.what;
            EXPECT_EQ(boxes.Calls()[0].DefaultButton, mbNo);
            EXPECT_EQ(boxes.Calls()[0].Buttons, mbYesNo);
            EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Count")), usersBefore) << c.what << " " << command;
            EXPECT_TRUE(form.isVisible());
        }
        boxes.Clear();
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList({kPartial, kSaved})) << c.what;
        boxes.Clear();
        // After the confirmed save the lists are all the store holds, so the form counts as
        // complete and has nothing pending: no question of either kind.
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList{kSaved}) << c.what;
    }
    // A complete read asks nothing more than the save question.
    TForm1 form;
    // This form reads the fixture's own empty folder, since the folders of the cases ended with
    // the loop.
    EXPECT_FALSE(form.ReadIncomplete());
}

// Runs only as the second copy of the program, in a child process.
TEST_F(ServerConfig, SecondCopyAddsAUser)
{
    // Asks for this scenario by name, because other tests start children too, with another value.
    if (qEnvironmentVariable(kChildVar) != QStringLiteral("second-copy"))
        GTEST_SKIP() << "runs in a child process";
    TForm1 form;
    Click(&form, "tbCreateUser");
    boxes.Answer(mrYes);
    Click(&form, "bApply");
    EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
}

// Two copies on one hive: the save of the copy that read first must not overwrite what the
// other saved meanwhile (an account lost, one ID handed out twice).
TEST_F(ServerConfig, SaveRefusesWhenAnotherProcessChangedTheKey)
{
    if (InChild())
        GTEST_SKIP();
    WriteValues(kUsersPath, Users({1}, 1));
    TForm1 first;
    first.show();
    // Handed out in memory and not saved. The other copy reads the same maximum of 1, so it will
    // hand out 2 as well.
    Click(&first, "tbCreateUser"); // ID 2
    QString output;
    // The child runs as the same user, as it has to write to the hive. It finds the folder through
    // the inherited variable.
    ASSERT_TRUE(
        RunChild(QStringLiteral("ServerConfig.SecondCopyAddsAUser"), output, false, QStringLiteral("second-copy")))
        << output.toStdString();
    ASSERT_EQ(ReadValue(kUsersPath, QStringLiteral("ID_1")), QStringLiteral("2"));

    // Two attempts: a refused save must not take over the new state of the store as its own, or
    // the second attempt would pass and overwrite the other copy's user.
    for (const char* command : {"bApply", "btnOK"}) {
        boxes.Clear();
        boxes.Answer(mrYes);
        Click(&first, command);
        ASSERT_EQ(boxes.Texts().size(), 2) << command;
        EXPECT_TRUE(
            boxes.Texts()[1].startsWith(QStringLiteral("Настройки сервера в реестре изменены другим процессом")))
            << command;
        EXPECT_TRUE(first.isVisible()) << command;
        EXPECT_TRUE(first.Modified());
    }
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Count")), QStringLiteral("2"));
    EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Login_1")), QString());
    // A copy that reads afresh saves, and hands out the next ID.
    TForm1 again;
    Click(&again, "tbCreateUser");
    // The other copy's save left a maximum of 2, so the next ID is 3.
    EXPECT_EQ(again.UserList().back()->ID, 3);
    boxes.Clear();
    boxes.Answer(mrYes);
    Click(&again, "bApply");
    EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
}

// The saves' change check against other connections, in this process or another: a change to
// either key refuses the save, a commit that leaves both keys as they were (another key, the same
// value written again, the hive file put back whole under its name) does not, and after a save
// of its own the form judges from what it saved. Each save after the first deletes one user more,
// so that the check also follows the deletes of the earlier save.
TEST_F(ServerConfig, SaveChecksWhatOtherConnectionsChanged)
{
    const QString changed = QStringLiteral("Настройки сервера в реестре изменены другим процессом");
    // A key below the server's key, next to Users. The change check has to look at the two keys
    // themselves and not at whether anything was committed.
    const auto otherKey = [] {
        WriteValues(ServerConfigRegistry::KeyPath + QStringLiteral("\\Elsewhere"),
                    {{QStringLiteral("X"), QStringLiteral("1")}});
    };
    const auto sameKey = [] { WriteValues(kUsersPath, {{QStringLiteral("Login_0"), QStringLiteral("changed")}}); };
    const auto sameValue = [] { WriteValues(kUsersPath, {{QStringLiteral("Login_0"), QStringLiteral("user1")}}); };
    const auto projectKey = [] {
        // Slot 5 lies past the project count of 2, so no form would list it. It still counts as a
        // change of the key.
        WriteValues(ServerConfigRegistry::KeyPath, {{QStringLiteral("ProjectName_5"), QStringLiteral("P5")}});
    };
    const auto putBack = [] {
        // A copy of the hive renamed over it: another file under the name, with the same keys.
        const QString hive = ServerHive();
        const QString copy = hive + QStringLiteral(".copy");
        ASSERT_TRUE(QFile::copy(hive, copy));
        // A rename swaps the file under the name, while a connection that was open goes on with
        // the old file, which has no name any more. A save through such a connection would be
        // lost.
        ASSERT_EQ(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(hive).constData()), 0);
    };
    const auto nothing = [] {};
    struct Case {
        const char* what;
        int ownSaves; // before the other connection's change
        std::function<void()> change;
        bool refused;
    };
    const Case cases[] = {
        {"the users' key changed", 0, sameKey, true},
        {"the projects' key changed", 0, projectKey, true},
        {"another key changed", 0, otherKey, false},
        {"a value written again unchanged", 0, sameValue, false},
        {"the hive put back whole under its name", 0, putBack, false},
        {"nobody else, after a save of its own", 1, nothing, false},
        {"the users' key changed after a save of its own", 1, sameKey, true},
        {"another key changed after two saves of its own", 2, otherKey, false},
    };
    for (const Case& c : cases) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        WriteValues(ServerConfigRegistry::KeyPath, Projects(2));
        WriteValues(kUsersPath, Users({1, 2, 3, 4}, 4));
        TForm1 form;
        auto* users = Child<QTreeWidget>(&form, "lvUsers");
        // Removes the last user listed and saves. Each call shortens the list by one, so there is
        // a change to save and the question is asked.
        const auto deleteLastAndSave = [&] {
            Select(users, users->topLevelItemCount() - 1);
            Click(&form, "tbDeleteUser");
            boxes.Clear();
            boxes.Answer(mrYes);
            Click(&form, "bApply");
        };
        for (int i = 0; i < c.ownSaves; ++i) {
            deleteLastAndSave();
            ASSERT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved})) << c.what;
        }
        c.change();
        deleteLastAndSave();
        // Four users, less one for each own save and one for the last delete. After one own save
        // that is 4 - 1 - 1 = 2. If the last save is refused, the store still holds one more, 3.
        const int left = 3 - c.ownSaves;
        if (c.refused) {
            ASSERT_EQ(boxes.Texts().size(), 2) << c.what;
            EXPECT_TRUE(boxes.Texts()[1].startsWith(changed)) << c.what;
            EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Count")), QString::number(left + 1)) << c.what;
            continue;
        }
        EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved})) << c.what;
        // Read back through a connection of its own: the save went into the file under the name.
        EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Count")), QString::number(left)) << c.what;
        // The slots from left to 3 have to be empty of values. After two own saves left is 1, so
        // slots 1, 2 and 3 are checked, two of them emptied by earlier saves.
        for (int j = left; j < 4; ++j)
            EXPECT_EQ(ReadValue(kUsersPath, QStringLiteral("Login_%1").arg(j)), std::nullopt) << c.what << " " << j;
    }
}

TEST_F(ServerConfig, NewHiveIsPrivate)
{
    // With this mask an ordinary new file would be 0644, so 0600 shows that the program narrows
    // the mode itself. The mask belongs to the whole process and is put back at once.
    const mode_t oldMask = ::umask(022);
    {
        TForm1 form;
    }
    ::umask(oldMask);
    EXPECT_EQ(ModeOf(ServerHive()), 0600u);
}

namespace {

// How many values a hive file holds whose name starts with prefix, counted with SQLite itself.
int StoredValues(const QString& hive, const char* prefix)
{
    // The count starts at -1, so a file that cannot be opened or queried differs from one that
    // holds no such value. The read-only opening also keeps SQLite from creating a missing file.
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(QFile::encodeName(hive).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // Compares the start of the name with substr and not with LIKE, where the underscore in
        // "Password_" would match any character. The values of all keys in the file are counted.
        sqlite3_prepare_v2(db, "SELECT count(*) FROM \"values\" WHERE substr(name, 1, length(?1)) = ?1", -1, &stmt,
                           nullptr);
        sqlite3_bind_text(stmt, 1, prefix, -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    // Closed after a failed opening too, as SQLite hands out a handle even then.
    sqlite3_close(db);
    return count;
}

} // namespace

// The accounts of a registry written when the machine hive held everything: the program finds
// them, and after its first start they are only in the private hive.
TEST_F(ServerConfig, AccountsOfTheOneFileLayoutMoveToThePrivateHive)
{
    const QString machine = TRegistry::HiveFileName(HKEY_LOCAL_MACHINE);
    // Written in the machine hive under another name, then renamed into place.
    const QString old = QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5\\Old Server");
    WriteValues(old, Projects(1));
    Values users = Users({3}, 3);
    users[QStringLiteral("Password_0")] = PasswordToRegistry(QStringLiteral("pw"));
    WriteValues(old + QStringLiteral("\\Users"), users);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(machine).constData(), &db), SQLITE_OK);
    // The folded column holds the name in lower case, so both columns have to change together for
    // the key to be found. The key below it follows without a change of its own.
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE keys SET name = 'Application Server', folded = 'application server' "
                           "WHERE folded = 'old server'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Shows that the password is in the machine hive to begin with. Without this the zero counted
    // later would prove nothing.
    ASSERT_EQ(StoredValues(machine, "Password_"), 1);

    {
        TForm1 form;
        EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(u'|').toStdString();
        EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvProjectSettings")), QStringList{"P0"});
        ASSERT_EQ(form.UserList().size(), 1u);
        EXPECT_EQ(form.UserList()[0]->Password, QStringLiteral("pw"));
        // Checked before any save: starting the form is enough to move the records out of the
        // machine hive. The prefix "Project" in the next check covers the count and the three
        // values of a record.
        EXPECT_EQ(StoredValues(machine, "Password_"), 0);
        EXPECT_EQ(StoredValues(machine, "Project"), 0);
        Click(&form, "tbCreateUser");
        boxes.Answer(mrYes);
        Click(&form, "bApply");
        EXPECT_EQ(boxes.Texts(), QStringList({kQuestion, kSaved}));
    }
    EXPECT_EQ(StoredValues(machine, "Password_"), 0);
    // One password was moved and one was written for the user just created, so the private hive
    // holds two.
    EXPECT_EQ(StoredValues(ServerHive(), "Password_"), 2);
    EXPECT_EQ(ModeOf(ServerHive()), 0600u);
    boxes.Clear();
    TForm1 again;
    ASSERT_EQ(again.UserList().size(), 2u);
    EXPECT_EQ(again.UserList()[0]->Password, QStringLiteral("pw"));
    EXPECT_EQ(again.UserList()[1]->ID, 4);
}

// Failures that are not missing rights say what they are, and a passing lock leaves the
// program writable.
TEST_F(ServerConfig, StartMessagesTellTheRealCause)
{
    struct Case {
        const char* what;
        std::function<void(const QString& hive)> make;
        QString message;
        bool readOnly;
    };
    // A folder stands where the hive file should be, or the file holds 4096 bytes that are no
    // database. Neither can be written, so both are read-only, but neither is a matter of rights.
    const Case cases[] = {
        {"folder", [](const QString& hive) { QDir().mkpath(hive); }, QStringLiteral("находится папка"), true},
        {"damaged",
         [](const QString& hive) {
             QFile f(hive);
             f.open(QIODevice::WriteOnly);
             f.write(QByteArray(4096, 'x'));
         },
         QStringLiteral("повреждён"), true},
    };
    for (const Case& c : cases) {
        testsupport::TempDir fresh;
        ScopedEnv freshEnv("KELVO_REGISTRY_DIR", fresh.path());
        // The path is asked for after the variable was changed, so it lies in this case's own
        // folder.
        c.make(ServerHive());
        boxes.Clear();
        TForm1 form;
        ASSERT_FALSE(boxes.Texts().isEmpty()) << c.what;
        EXPECT_TRUE(boxes.Texts()[0].contains(c.message)) << c.what;
        EXPECT_FALSE(boxes.Texts().join(u'|').contains(QStringLiteral("правами администратора"))) << c.what;
        EXPECT_EQ(form.ReadOnlyMode(), c.readOnly) << c.what;
    }

    // A lock held by another process for a moment: waited for, and the program stays writable.
    WriteValues(kUsersPath, Users({1}, 1));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(ServerHive()).constData(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close);
    // An exclusive lock keeps other connections from reading as well, so the form cannot even load
    // until it is released.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Lets go after 300 ms, while the form is being built and waits. This thread has the
    // connection to itself until the join, since the form opens one of its own.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    });
    boxes.Clear();
    TForm1 form;
    release.join();
    EXPECT_TRUE(boxes.Texts().isEmpty()) << boxes.Texts().join(u'|').toStdString();
    EXPECT_FALSE(form.ReadOnlyMode());
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), QStringList{"user1"});
}

TEST_F(ServerConfig, FullDiskIsToldAsSuch)
{
    testsupport::SmallTmpfs disk(64);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    {
        QFile filler(QDir(disk.path()).filePath(QStringLiteral("filler")));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        // Writes until the disk takes no more. The flush is needed because QFile buffers, so a
        // write alone can succeed with no room left.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    ScopedEnv diskEnv("KELVO_REGISTRY_DIR", disk.path());
    TForm1 form;
    ASSERT_FALSE(boxes.Texts().isEmpty());
    EXPECT_TRUE(boxes.Texts()[0].contains(QStringLiteral("Недостаточно места на диске")))
        << boxes.Texts()[0].toStdString();
    EXPECT_FALSE(boxes.Texts().join(u'|').contains(QStringLiteral("правами администратора")));
    // A full disk is no lack of rights: the form stays writable, so that the user can save once
    // there is room.
    EXPECT_FALSE(form.ReadOnlyMode());
    Click(&form, "tbCreateUser");
    boxes.Clear();
    boxes.Answer(mrYes);
    Click(&form, "bApply");
    // The question, the reason and the plain statement that nothing was saved, in this order. The
    // new user stays pending.
    ASSERT_EQ(boxes.Texts().size(), 3) << boxes.Texts().join(u'|').toStdString();
    EXPECT_TRUE(boxes.Texts()[1].contains(QStringLiteral("Недостаточно места на диске")));
    EXPECT_EQ(boxes.Texts()[2], kNotSaved);
    EXPECT_TRUE(form.Modified());
}

// Started on a full disk with accounts stored: reading opens nothing for writing, so the users
// are listed and the disk-full box comes once.
TEST_F(ServerConfig, FullDiskReadsTheAccountsAndTellsOnce)
{
    testsupport::SmallTmpfs disk(256);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    ScopedEnv diskEnv("KELVO_REGISTRY_DIR", disk.path());
    // The accounts are stored before the disk is filled, since afterwards nothing could be
    // written.
    WriteValues(ServerConfigRegistry::KeyPath, Projects(1));
    WriteValues(kUsersPath, Users({1, 2}, 2));
    {
        QFile filler(QDir(disk.path()).filePath(QStringLiteral("filler")));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    TForm1 form;
    ASSERT_EQ(boxes.Texts().size(), 1) << boxes.Texts().join(u'|').toStdString();
    EXPECT_TRUE(boxes.Texts()[0].contains(QStringLiteral("Недостаточно места на диске")))
        << boxes.Texts()[0].toStdString();
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), QStringList({"user1", "user2"}));
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvProjectSettings")), QStringList{"P0"});
}

// A hive on a file system mounted read-only: the message says so, not that rights are missing.
TEST_F(ServerConfig, ReadOnlyFileSystemIsToldAsSuch)
{
    testsupport::SmallTmpfs medium(256);
    if (!medium.Mounted())
        GTEST_SKIP() << medium.Reason().toStdString();
    ScopedEnv mediumEnv("KELVO_REGISTRY_DIR", medium.path());
    WriteValues(kUsersPath, Users({1}, 1));
    // A remount changes the mounted file system in place and needs neither a source nor a type.
    // Linux refuses it while a file there is open for writing, so the helper above has to have
    // closed the hive by now.
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(medium.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);
    TForm1 form;
    ASSERT_EQ(boxes.Texts().size(), 1) << boxes.Texts().join(u'|').toStdString();
    EXPECT_TRUE(boxes.Texts()[0].contains(QStringLiteral("только для чтения"))) << boxes.Texts()[0].toStdString();
    EXPECT_FALSE(boxes.Texts()[0].contains(QStringLiteral("правами администратора")));
    EXPECT_TRUE(form.ReadOnlyMode());
    EXPECT_EQ(Column(Child<QTreeWidget>(&form, "lvUsers")), QStringList{"user1"});
}

// After a save killed half-way, a user who may only read the hive is told that it needs
// recovery, as the README says, not that the registry cannot be reached.
TEST_F(ServerConfig, KilledSaveIsToldAsNeedingRecovery)
{
    if (!InChild()) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to read the hive as another user";
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            GTEST_SKIP() << "setpriv (util-linux) is needed to test as an unprivileged user";
        WriteValues(kUsersPath, Users({1}, 1));
        const QString hive = ServerHive();
        // The forked copy does the killed save, so the signal does not end the test program
        // itself.
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Dies in the middle of a batch large enough to have spilled into the hive file.
            TRegistry reg(HKEY_LOCAL_MACHINE);
            // Leaves by _exit, because an ordinary exit would run the cleanup of objects shared
            // with the parent, such as the temporary folder. The status 3 also fails the check for
            // a signal below.
            if (!reg.OpenKey(kUsersPath, false))
                ::_exit(3);
            reg.BeginWriteBatch();
            // 100 values of 64 KiB are 6400 KiB in one open transaction.
            for (int i = 0; i < 100; ++i)
                reg.WriteBinaryData(QStringLiteral("Big_%1").arg(i), QByteArray(64 * 1024, char(i)));
            // SIGKILL cannot be caught, so nothing is rolled back and the journal stays beside the
            // half-written file.
            std::raise(SIGKILL);
        }
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The journal is what recovery works from. Without it the hive would be read as an
        // ordinary one and the test would show nothing.
        ASSERT_TRUE(QFile::exists(hive + QStringLiteral("-journal")));
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        // Others may read both files but write neither. Playing back a journal needs write access,
        // so the child can see that recovery is due but cannot do it.
        for (const QString& file : {hive, hive + QStringLiteral("-journal")})
            ::chmod(QFile::encodeName(file).constData(), 0644);
        QString output;
        EXPECT_TRUE(RunChild(QStringLiteral("ServerConfig.KilledSaveIsToldAsNeedingRecovery"), output))
            << output.toStdString();
        return;
    }
    TForm1 form;
    EXPECT_EQ(boxes.Texts().size(), 2) << boxes.Texts().join(u'|').toStdString();
    EXPECT_TRUE(boxes.Texts().join(u'|').contains(QStringLiteral("нуждается в восстановлении")))
        << boxes.Texts().join(u'|').toStdString();
    EXPECT_FALSE(boxes.Texts().contains(kNoAccess));
    EXPECT_TRUE(form.ReadOnlyMode());
}

TEST_F(ServerConfig, DialogsKeepValuesLongerThanAnEditsDefaultLimit)
{
    // 40000 characters are more than 32767, the default limit of a QLineEdit. With that limit,
    // pressing OK without any edit would shorten the stored values.
    const QString longText(40000, QChar(u'п'));
    TRegProject project;
    project.Name = longText;
    project.FileName = longText + QStringLiteral(".Upr");
    TForm2 projectDialog(nullptr, project);
    projectDialog.btnOKClick();
    EXPECT_EQ(project.Name, longText);
    EXPECT_EQ(project.FileName.size(), longText.size() + 4);
    TRegUser user;
    user.Login = longText;
    user.Password = longText;
    TEditUserForm userDialog(nullptr, user);
    userDialog.btnOKClick();
    EXPECT_EQ(user.Login, longText);
    EXPECT_EQ(user.Password, longText);
}

TEST_F(ServerConfig, PasswordOutsideTheAnsiCodePageIsRefused)
{
    struct Case {
        QString password;
        bool accepted;
    };
    // The first password holds a real question mark, the character that commonly stands in for one
    // that cannot be converted. It has to pass, so the check cannot just look for question marks
    // in the converted text.
    const Case cases[] = {
        {QStringLiteral("пароль?1"), true},
        {QStringLiteral("пароль😀"), false},
        {QStringLiteral("密码"), false},
    };
    for (const Case& c : cases) {
        TRegUser user;
        user.Password = QStringLiteral("old");
        TEditUserForm dialog(nullptr, user);
        dialog.findChild<TTextEdit*>(QStringLiteral("tePassword"))->SetText(c.password);
        boxes.Clear();
        dialog.btnOKClick();
        // mrNone leaves the dialog open, so the user can correct the password. The record keeps
        // the old one.
        EXPECT_EQ(dialog.ModalResult(), c.accepted ? mrOk : mrNone) << c.password.toStdString();
        EXPECT_EQ(user.Password, c.accepted ? c.password : QStringLiteral("old"));
        EXPECT_EQ(boxes.Texts().isEmpty(), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(boxes.Texts()[0].startsWith(QStringLiteral("Пароль содержит символы")))
                << c.password.toStdString();
        }
    }
}

TEST(Dialogs, EnterPressesTheFocusedButtonElseTheDefaultOne)
{
    TMessageBoxScript boxes;
    TRegProject project;
    project.Name = QStringLiteral("Old");
    TRegUser user;
    struct Case {
        std::function<std::unique_ptr<TModalForm>()> make;
        const char* focus;
        TModalResult result;
    };
    // In an edit field Enter acts as OK; on a button it presses that button. Browse gives the
    // dialog no result, so it stays open.
    const Case cases[] = {
        {[&] { return std::make_unique<TForm2>(nullptr, project); }, "teProjectName", mrOk},
        {[&] { return std::make_unique<TForm2>(nullptr, project); }, "btnCancel", mrCancel},
        {[&] { return std::make_unique<TForm2>(nullptr, project); }, "btnBrowse", mrNone},
        {[&] { return std::make_unique<TEditUserForm>(nullptr, user); }, "tePassword", mrOk},
        {[&] { return std::make_unique<TEditUserForm>(nullptr, user); }, "btnCancel", mrCancel},
    };
    for (const Case& c : cases) {
        // One cancelled answer, in case Browse is pressed, so that no real file dialog opens.
        OpenDialogScript files({std::nullopt});
        std::unique_ptr<TModalForm> dialog = c.make();
        dialog->show();
        // A widget gets the keyboard focus just in an active window, and PressKey sends the key to
        // the widget that has it.
        QApplication::setActiveWindow(dialog.get());
        dialog->findChild<QWidget*>(QString::fromLatin1(c.focus))->setFocus();
        PressKey(dialog.get(), Qt::Key_Return);
        EXPECT_EQ(dialog->ModalResult(), c.result) << c.focus;
        EXPECT_EQ(files.filters_.size(), c.result == mrNone ? 1 : 0) << c.focus; // browse ran
    }
}

// Tool buttons leave the focus in the list, and a delete leaves no row selected for the next.
TEST_F(ServerConfig, DeleteActsOnlyOnARowTheUserSelected)
{
    WriteValues(ServerConfigRegistry::KeyPath, Projects(3));
    WriteValues(kUsersPath, Users({1, 2, 3}, 3));
    TForm1 form;
    form.show();
    // The names beginning with "tb" are the form's own tool buttons. A button that took the focus
    // would draw it away from the list at each click.
    for (QToolButton* b : form.findChildren<QToolButton*>(QRegularExpression(QStringLiteral("^tb"))))
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus) << b->objectName().toStdString();
    struct Case {
        const char* view;
        const char* command;
        QStringList left;
    };
    const Case cases[] = {
        {"lvProjectSettings", "tbDelete", {"P1", "P2"}},
        {"lvUsers", "tbDeleteUser", {"user2", "user3"}},
    };
    for (const Case& c : cases) {
        auto* view = Child<QTreeWidget>(&form, c.view);
        view->setFocus();
        Select(view, 0);
        Click(&form, c.command);
        EXPECT_TRUE(view->selectedItems().isEmpty()) << c.view;
        // The second click finds no selected row and does nothing, so one row of three is gone and
        // not two.
        Click(&form, c.command);
        EXPECT_EQ(Column(view), c.left) << c.view;
        EXPECT_EQ(form.focusWidget(), view) << c.view;
    }
    // An edited project keeps the selection: it is the one the user chose, moved to the end.
    auto* projects = Child<QTreeWidget>(&form, "lvProjectSettings");
    // P0 was deleted above, so row 0 is P1. Its edit puts it behind P2 and the selection goes with
    // it.
    Select(projects, 0);
    WhenModal([](QWidget* dialog) { dialog->findChild<QPushButton*>(QStringLiteral("btnOK"))->click(); });
    Click(&form, "tbEdit");
    ASSERT_EQ(projects->selectedItems().size(), 1);
    EXPECT_EQ(projects->selectedItems()[0]->text(0), QStringLiteral("P1"));
    EXPECT_EQ(Column(projects), QStringList({"P2", "P1"}));
}

TEST_F(ServerConfig, StandInPicturesLookDifferentWhenDisabled)
{
    TForm1 form;
    for (QToolButton* b : form.findChildren<QToolButton*>(QRegularExpression(QStringLiteral("^tb")))) {
        // In ARGB32 the colours are not multiplied by the opacity, so a half-transparent pixel
        // still shows its true colour.
        const QImage normal = b->icon().pixmap(16, 16, QIcon::Normal).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage disabled =
            b->icon().pixmap(16, 16, QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(normal.size(), disabled.size());
        // Disabled: no colour, and at most half as opaque.
        qint64 alphaNormal = 0, alphaDisabled = 0;
        bool grey = true;
        for (int y = 0; y < normal.height(); ++y)
            for (int x = 0; x < normal.width(); ++x) {
                const QRgb d = disabled.pixel(x, y);
                alphaNormal += qAlpha(normal.pixel(x, y));
                alphaDisabled += qAlpha(d);
                // Red, green and blue are equal in a grey pixel; a single coloured pixel makes the
                // whole picture fail.
                grey = grey && qRed(d) == qGreen(d) && qGreen(d) == qBlue(d);
            }
        EXPECT_GT(alphaNormal, 0) << b->objectName().toStdString();
        // Doubled and not halved, so no rounding enters: a normal sum of 101 allows at most 50
        // when disabled.
        EXPECT_LE(alphaDisabled * 2, alphaNormal) << b->objectName().toStdString();
        EXPECT_TRUE(grey) << b->objectName().toStdString();
    }
}

#ifdef KELVO_SERVER_CONFIG_PROGRAM
TEST(Program, WithoutADisplayExitsWithAMessage)
{
    struct Case {
        const char* display; // nullptr: unset
    };
    // Once no display is named at all, and once one is named at which no server is expected to
    // answer.
    for (const Case c : {Case{nullptr}, Case{":97"}}) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The platform variable is removed as well, because a test run may set a platform that
        // needs no display, and the program would then start.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        if (c.display)
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KELVO_SERVER_CONFIG_PROGRAM), {});
        ASSERT_TRUE(program.waitForFinished(60000));
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        // The program has to end by itself with an error code. An abort would count as a crash
        // even if a message had been printed.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << (c.display ? c.display : "unset");
        EXPECT_NE(program.exitCode(), 0);
        EXPECT_TRUE(errors.contains(QStringLiteral("графическ"))) << errors.toStdString();
    }
}

TEST(Program, RelativeRegistryFolderMeansTheStartingFolder)
{
    testsupport::TempDir start;
    QProcess script;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVO_REGISTRY_DIR"), QStringLiteral("my-hive"));
    // Makes the script print the registry folder, which the last check reads from its output.
    environment.insert(QStringLiteral("RUN_SH_SHOW_REGISTRY_DIR"), QStringLiteral("1"));
    script.setProcessEnvironment(environment);
    // The script lies in another folder, so the absolute path in the output shows that "my-hive"
    // was resolved from where the script was started.
    script.setWorkingDirectory(start.path());
    script.start(QStringLiteral(KELVO_SOURCE_DIR "/scripts/run.sh"), {});
    ASSERT_TRUE(script.waitForFinished(60000));
    EXPECT_EQ(QString::fromUtf8(script.readAllStandardOutput()).trimmed(), start.file(QStringLiteral("my-hive")));
}
#endif

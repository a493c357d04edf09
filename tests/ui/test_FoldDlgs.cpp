// Folder and computer dialogs: centring, host-name checks, and the dialogs driven while modal
// (preselection, OK governed by the folder test, the result on OK and on Cancel).
#include "FoldDlgs.h"
#include "NetComputers.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs step on the modal dialog of type T as soon as it shows.
template <class T>
void WhenShown(std::function<void(T&)> step)
{
    QTimer::singleShot(0, [step] {
        auto* form = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!form) {
            ADD_FAILURE() << "no modal dialog";
            return;
        }
        step(*form);
    });
}

struct Folders {
    QTemporaryDir dir;
    QString a, b;
    Folders()
    {
        QDir(dir.path()).mkpath("alpha/inner");
        QDir(dir.path()).mkpath("beta");
        a = QDir(dir.path()).filePath("alpha");
        b = QDir(dir.path()).filePath("beta");
    }
};

} // namespace

TEST(FoldDlgs, CentredPositionTruncatesTowardZero)
{
    struct Case {
        QSize screen, window;
        QPoint pos;
    };
    const Case cases[] = {
        {{1024, 768}, {400, 300}, {312, 234}},
        {{1025, 769}, {400, 300}, {312, 234}},
        {{300, 200}, {401, 300}, {-50, -50}}, // a window wider than the screen: still centred
    };
    for (const auto& c : cases)
        EXPECT_EQ(CenteredDialogPos(c.screen, c.window), c.pos);
}

TEST(FoldDlgs, HostNamesAreCheckedAndBared)
{
    struct Case {
        const char* typed;
        const char* bare;
        bool valid;
    };
    const Case cases[] = {
        {"server", "server", true},
        {"  \\\\FILES-01 ", "FILES-01", true},
        {"files.example.org", "files.example.org", true},
        {"10.0.0.7", "10.0.0.7", true},
        {"", "", false},
        {"-lead", "-lead", false},
        {"trail-", "trail-", false},
        {"under_score", "under_score", true},
        {"_lead.under", "_lead.under", true},
        {"two..dots", "two..dots", false},
        {"with space", "with space", false},
        {"имя", "имя", true},
        {"\\\\сервер-01.local", "сервер-01.local", true},
        {"имя с пробелом", "имя с пробелом", false},
        {"-имя", "-имя", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(BareComputerName(QString::fromUtf8(c.typed)), QString::fromUtf8(c.bare));
        EXPECT_EQ(IsValidHostName(BareComputerName(QString::fromUtf8(c.typed))), c.valid);
    }
    EXPECT_FALSE(IsValidHostName(QString(64, u'a')));
    EXPECT_TRUE(IsValidHostName(QString(63, u'a')));
    // Label limits count UTF-8 bytes: 31 Cyrillic letters fit, 32 do not.
    EXPECT_TRUE(IsValidHostName(QString(31, u'ж')));
    EXPECT_FALSE(IsValidHostName(QString(32, u'ж')));
    EXPECT_FALSE(IsValidHostName(QString(127, u'a') + u'.' + QString(127, u'b'))) << "255 characters";
}

TEST(FoldDlgs, NetworkFileSystemsAreKnownByType)
{
    for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "fuse.gvfsd-fuse", "CIFS"})
        EXPECT_TRUE(IsNetworkFileSystemType(QString::fromLatin1(type))) << type;
    for (const char* type : {"ext4", "btrfs", "tmpfs", "overlay", "fuse", "vfat", ""})
        EXPECT_FALSE(IsNetworkFileSystemType(QString::fromLatin1(type))) << type;
}

TEST(FolderDialog, OpensAtDirectoryAndOkFollowsTheFolderTest)
{
    Folders f;
    TFolderDialog d;
    d.Root = f.dir.path();
    d.Directory = f.b;
    std::vector<QString> tested;
    d.OnFolderTest = [&](QObject* sender, const QString& path, bool& can) {
        EXPECT_EQ(sender, &d);
        tested.push_back(path);
        if (path.endsWith("alpha"))
            can = false;
    };
    WhenShown<TFolderBrowseForm>([&](TFolderBrowseForm& form) {
        EXPECT_EQ(d.CurrentPath(), QDir::toNativeSeparators(f.b));
        EXPECT_EQ(form.StatusLine()->text(), d.CurrentPath());
        EXPECT_TRUE(form.OkButton()->isEnabled());
        // The folder stays selected while its siblings are read and sorted in the background.
        QTest::qWait(300);
        EXPECT_EQ(form.SelectedPath(), QDir::toNativeSeparators(f.b));
        ASSERT_TRUE(form.SelectPath(f.a));
        EXPECT_FALSE(form.OkButton()->isEnabled());
        EXPECT_FALSE(form.SelectPath(QDir::rootPath())) << "nothing outside the root";
        // A path typed into the edit selects that folder.
        form.PathEdit()->setText(f.b);
        emit form.PathEdit()->returnPressed();
        EXPECT_EQ(d.CurrentPath(), QDir::toNativeSeparators(f.b));
        EXPECT_TRUE(form.OkButton()->isEnabled());
        form.OkButton()->click();
    });
    d.Directory = f.b;
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.Directory, QDir::toNativeSeparators(f.b));
    EXPECT_FALSE(tested.empty());
}

TEST(FolderDialog, CancelAndNoSelectionKeepDirectory)
{
    Folders f;
    TFolderDialog d;
    d.Root = f.dir.path();
    d.Directory = f.a;
    WhenShown<TFolderBrowseForm>([](TFolderBrowseForm& form) { form.reject(); });
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.Directory, f.a);

    // No status line, yet the test still gets the path; with nothing selected OK stays off
    // unless the test enables it, and then the dialog still returns false.
    TFolderDialog e;
    e.Root = f.dir.path();
    e.Options = FolderOption(fdoNoCurPath);
    QString seen = "unset";
    e.OnFolderTest = [&](QObject*, const QString& path, bool& can) {
        seen = path;
        can = true;
    };
    WhenShown<TFolderBrowseForm>([&](TFolderBrowseForm& form) {
        EXPECT_TRUE(form.StatusLine()->isHidden());
        form.Tree()->setCurrentIndex({});
        EXPECT_TRUE(seen.isEmpty());
        EXPECT_TRUE(form.OkButton()->isEnabled());
        form.OkButton()->click();
    });
    EXPECT_FALSE(e.Execute());
    EXPECT_TRUE(e.Directory.isEmpty());
}

// Without a root the whole file system is reachable (a preset folder anywhere is selected, a
// typed path is taken); a root that is not a folder counts as none.
TEST(FolderDialog, NoRootOrAnUnreadableOneReachesEveryFolder)
{
    QTemporaryDir home;
    QDir(home.path()).mkpath("Desktop/maps");
    QDir(home.path()).mkpath("projects/roads");
    const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    const QString projects = home.path() + "/projects";
    for (const char* root : {"", "/no/such/folder/anywhere"}) {
        SCOPED_TRACE(root);
        TFolderDialog d;
        d.Root = root;
        d.Directory = projects;
        WhenShown<TFolderBrowseForm>([&](TFolderBrowseForm& form) {
            EXPECT_EQ(form.SelectedPath(), QDir::toNativeSeparators(projects));
            EXPECT_TRUE(form.SelectPath(home.path() + "/Desktop/maps"));
            EXPECT_TRUE(form.SelectPath("/"));
            form.PathEdit()->setText(projects + "/roads");
            emit form.PathEdit()->returnPressed();
            EXPECT_EQ(d.CurrentPath(), QDir::toNativeSeparators(projects + "/roads"));
            form.OkButton()->click();
        });
        ASSERT_TRUE(d.Execute());
        EXPECT_EQ(d.Directory, QDir::toNativeSeparators(projects + "/roads"));
    }
    qputenv("HOME", savedHome);
    if (savedConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedConfig);
}

TEST(ComputerDialog, TakesAWellFormedNameOnly)
{
    TComputerDialog d;
    d.Computer = "srv-01";
    WhenShown<TComputerNameForm>([](TComputerNameForm& form) {
        EXPECT_EQ(form.NameEdit()->text(), "srv-01");
        EXPECT_TRUE(form.OkButton()->isEnabled());
        form.NameEdit()->setText("bad name");
        EXPECT_FALSE(form.OkButton()->isEnabled());
        form.NameEdit()->setText("\\\\files.local");
        EXPECT_TRUE(form.OkButton()->isEnabled());
        form.OkButton()->click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.Computer, "files.local") << "kept bare, so the next run offers the same computer";

    WhenShown<TComputerNameForm>([](TComputerNameForm& form) {
        form.NameEdit()->setText("other");
        form.reject();
    });
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.Computer, "files.local");
}

TEST(ComputerDialog, FoundComputersArePickedOrANameIsTyped)
{
    TComputerDialog d;
    WhenShown<TComputerNameForm>([](TComputerNameForm& form) {
        // Without the discovery service (as on build machines) the form says so and takes names.
        EXPECT_FALSE(form.BrowseLine()->text().isEmpty());
        for (const char* name : {"beta", "alpha_2", "beta", "bad name", "alpha_2", "гамма"})
            form.AddComputer(QString::fromUtf8(name));
        ASSERT_EQ(form.ComputerList()->count(), 3);
        EXPECT_EQ(form.ComputerList()->item(2)->text(), QString::fromUtf8("гамма"));
        // A computer that leaves the network leaves the list.
        form.RemoveComputer(QStringLiteral("гамма"));
        form.RemoveComputer(QStringLiteral("never listed"));
        ASSERT_EQ(form.ComputerList()->count(), 2);
        EXPECT_EQ(form.ComputerList()->item(0)->text(), "alpha_2");
        EXPECT_EQ(form.ComputerList()->item(1)->text(), "beta");
        form.ComputerList()->setCurrentRow(0);
        EXPECT_EQ(form.NameEdit()->text(), "alpha_2");
        EXPECT_TRUE(form.OkButton()->isEnabled());
        form.OkButton()->click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.Computer, "alpha_2");
}

// A computer leaving the network never changes the name in the edit: neither the one chosen from
// the list (which no neighbour replaces) nor one typed while another computer was current.
// Discovered names arrive escaped; a non-ASCII one is listed under its own letters.
TEST(ComputerDialog, AComputerLeavingKeepsTheNameChosenOrTyped)
{
    TComputerDialog d;
    const QString cyrillic = DiscoveredComputerName(QStringLiteral(R"(\209\129\208\181\209\128\208\178.local)"));
    WhenShown<TComputerNameForm>([&cyrillic](TComputerNameForm& form) {
        for (const QString& name : {QStringLiteral("alpha"), QStringLiteral("beta"), cyrillic})
            form.AddComputer(name);
        ASSERT_EQ(form.ComputerList()->count(), 3);
        EXPECT_EQ(form.ComputerList()->item(2)->text(), QStringLiteral("серв"));
        form.ComputerList()->setCurrentRow(1);
        ASSERT_EQ(form.NameEdit()->text(), "beta");
        form.RemoveComputer(QStringLiteral("beta"));
        EXPECT_EQ(form.NameEdit()->text(), "beta");
        EXPECT_EQ(form.ComputerList()->currentItem(), nullptr) << "no other computer looks chosen";
        form.OkButton()->click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.Computer, "beta");

    WhenShown<TComputerNameForm>([](TComputerNameForm& form) {
        form.AddComputer(QStringLiteral("alpha"));
        form.AddComputer(QStringLiteral("beta"));
        form.ComputerList()->setCurrentRow(0);
        form.NameEdit()->setText(QStringLiteral("typed"));
        form.RemoveComputer(QStringLiteral("alpha"));
        EXPECT_EQ(form.NameEdit()->text(), "typed");
        form.OkButton()->click();
    });
    ASSERT_TRUE(d.Execute());
    EXPECT_EQ(d.Computer, "typed");
}

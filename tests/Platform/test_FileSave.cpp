#include "FileSave.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

void writeFile(const QString& name, const QByteArray& bytes)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QByteArray readFile(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

mode_t modeOf(const QString& name)
{
    struct stat st {};
    ::stat(QFile::encodeName(name).constData(), &st);
    return st.st_mode & 07777;
}

// Every entry of the folder, hidden ones included.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void save(const QString& name, const QByteArray& bytes, const TFileSaveOptions& options = {})
{
    TSaveFileStream file(name, options);
    file.WriteBuffer(bytes.constData(), bytes.size());
    file.Commit();
}

} // namespace

TEST(FileSave, ExistingFileKeepsItsModeNewFileTakesTheCreationMode)
{
    TempDir dir;
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755), mode_t(0444)}) {
        const QString name = dir.file(QStringLiteral("kept_%1").arg(mode, 0, 8));
        writeFile(name, "old");
        ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), mode), 0);
        save(name, "new");
        EXPECT_EQ(readFile(name), QByteArray("new")) << mode;
        EXPECT_EQ(modeOf(name), mode) << std::oct << mode;
    }

    const mode_t mask = ::umask(022);
    save(dir.file("plain"), "x");
    save(dir.file("secret"), "x", {kSecretFileMode});
    ::umask(mask);
    EXPECT_EQ(modeOf(dir.file("plain")), mode_t(0644));
    EXPECT_EQ(modeOf(dir.file("secret")), mode_t(0600));
}

TEST(FileSave, SavesThroughSymbolicLinksIntoTheirTarget)
{
    TempDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("data"));
    const QString target = dir.file("data/real.prp");
    writeFile(target, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
    // A relative link, and a link to that link.
    ASSERT_EQ(::symlink("data/real.prp", QFile::encodeName(dir.file("link.prp")).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(dir.file("link.prp")).constData(),
                        QFile::encodeName(dir.file("link2.prp")).constData()), 0);

    for (const char* via : {"link.prp", "link2.prp"}) {
        TSaveFileStream file(dir.file(via));
        EXPECT_EQ(file.TargetName(), QFileInfo(target).absoluteFilePath());
        file.WriteBuffer(via, qstrlen(via));
        file.Commit();
        EXPECT_EQ(readFile(target), QByteArray(via));
        EXPECT_TRUE(QFileInfo(dir.file("link.prp")).isSymLink());
        EXPECT_TRUE(QFileInfo(dir.file("link2.prp")).isSymLink());
        EXPECT_EQ(modeOf(target), mode_t(0600));
    }
    EXPECT_EQ(entries(dir.file("data")), QStringList{"real.prp"});

    // A dangling link creates the file it names.
    ASSERT_EQ(::symlink("data/later.prp", QFile::encodeName(dir.file("dangling.prp")).constData()), 0);
    save(dir.file("dangling.prp"), "born");
    EXPECT_EQ(readFile(dir.file("data/later.prp")), QByteArray("born"));
    EXPECT_TRUE(QFileInfo(dir.file("dangling.prp")).isSymLink());

    // A loop of links is refused before anything is written.
    ASSERT_EQ(::symlink("loopB", QFile::encodeName(dir.file("loopA")).constData()), 0);
    ASSERT_EQ(::symlink("loopA", QFile::encodeName(dir.file("loopB")).constData()), 0);
    EXPECT_THROW(TSaveFileStream(dir.file("loopA")), EFCreateError);
}

TEST(FileSave, WithoutCommitTheOldFileStaysAndNoTemporaryRemains)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeFile(name, "old");
    {
        TSaveFileStream file(name);
        file.WriteBuffer("partial", 7);
        EXPECT_TRUE(QFileInfo::exists(file.TempFileName()));
        EXPECT_TRUE(TSaveFileStream::IsTemporaryOf(QFileInfo(file.TempFileName()).fileName(), name));
    }
    EXPECT_EQ(readFile(name), QByteArray("old"));
    EXPECT_EQ(entries(dir.path()), QStringList{"doc.prp"});

    save(name, "new");
    EXPECT_EQ(readFile(name), QByteArray("new"));
    EXPECT_EQ(entries(dir.path()), QStringList{"doc.prp"});
}

TEST(FileSave, AFailingWriteIsReportedAndLeavesTheOldFile)
{
    TempDir dir;
    const QString name = dir.file("big.prp");
    writeFile(name, "old");
    // A file-size limit makes the write fail as a full disk would, with a reason.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString message;
    {
        TSaveFileStream file(name);
        const QByteArray chunk(8192, 'x');
        try {
            file.WriteBuffer(chunk.constData(), chunk.size());
            file.WriteBuffer(chunk.constData(), chunk.size());
        } catch (const EWriteError& e) {
            message = e.Message();
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Ошибка записи в поток. "))) << message.toStdString();
    EXPECT_GT(message.size(), QStringLiteral("Ошибка записи в поток. ").size());
    EXPECT_EQ(readFile(name), QByteArray("old"));
    EXPECT_EQ(entries(dir.path()), QStringList{"big.prp"});
}

TEST(FileSave, AFolderOrAFileHeldAgainstWritingIsRefused)
{
    TempDir dir;
    EXPECT_THROW(TSaveFileStream{dir.path()}, EFCreateError);

    const QString name = dir.file("held.prp");
    writeFile(name, "old");
    {
        TFileStream reader(name, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
        EXPECT_THROW(TSaveFileStream{name}, EFCreateError);
    }
    // Taken between the start of the save and its commit: the commit is refused.
    TSaveFileStream file(name);
    file.WriteBuffer("new", 3);
    {
        TFileStream reader(name, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
        EXPECT_THROW(file.Commit(), EFCreateError);
    }
    EXPECT_EQ(readFile(name), QByteArray("old"));
    file.Commit();
    EXPECT_EQ(readFile(name), QByteArray("new"));
}

TEST(FileSave, StaleTemporariesOfTheFileAreRemovedLiveOnesAndOthersKept)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeFile(name, "old");
    // What a killed save leaves: an unlocked temporary of the file's name.
    const QStringList stale = {".doc.prp.~0123abcd", ".doc.prp.~ffffffff"};
    const QStringList unrelated = {".doc.prp.~0123abc", ".doc.prp.~0123ABCD", ".doc.prp.~0123abcdx",
                                   ".other.prp.~0123abcd", "doc.prp.~0123abcd", ".doc.prp~0123abcd"};
    for (const QString& entry : stale + unrelated)
        writeFile(dir.file(entry), "left");

    TSaveFileStream live(name);
    const QString liveTemp = QFileInfo(live.TempFileName()).fileName();
    live.WriteBuffer("live", 4);

    save(name, "new");
    QStringList expected = unrelated;
    expected << "doc.prp" << liveTemp;
    expected.sort();
    EXPECT_EQ(entries(dir.path()), expected);
    live.Commit();
    EXPECT_EQ(readFile(name), QByteArray("live"));
}

TEST(FileSave, TemporaryNames)
{
    struct Case {
        const char* entry;
        const char* target;
        bool ours;
    };
    const Case cases[] = {
        {".a.~00000000", "/x/a", true},
        {".a b.~9abcdef0", "a b", true},
        {".a.~0000000", "/x/a", false},
        {".a.~000000000", "/x/a", false},
        {".a.~0000000g", "/x/a", false},
        {".b.~00000000", "/x/a", false},
        {"a.~00000000", "/x/a", false},
        {".a.00000000", "/x/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TSaveFileStream::IsTemporaryOf(c.entry, c.target), c.ours) << c.entry;
}

TEST(FileSave, AFolderThatIsNotWritableIsReportedAndTheFileKept)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeFile(name, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    QString message;
    try {
        TSaveFileStream file(name);
    } catch (const EFCreateError& e) {
        message = e.Message();
    }
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Невозможно создать файл \"%1\". ").arg(name))) << message.toStdString();
    EXPECT_EQ(readFile(name), QByteArray("old"));
    EXPECT_EQ(entries(dir.path()), QStringList{"doc.prp"});
}

TEST(FileSave, OwnerAndGroupAreKeptWhereTheProcessMaySetThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser may give a file to another user";
    TempDir dir;
    const QString name = dir.file("owned.prp");
    writeFile(name, "old");
    ASSERT_EQ(::chown(QFile::encodeName(name).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0640), 0);
    save(name, "new");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(name), QByteArray("new"));
}

/*
 * Checks that a save either replaces a file completely or leaves it as it was, using real files,
 * links, limits, users and killed processes. TSaveFileStream gathers the bytes in a temporary
 * beside the target and touches the target only in Commit; a file with several names is rewritten
 * in place, guarded by a journal and a mark kept in extended attributes. The plain readFile shows
 * the raw bytes, while readOpened goes through TFileStream, whose opening first rolls back an
 * interrupted rewrite. Kill tests raise the step number given to killedAt until the save runs to
 * its end.
 */
#include "FileSave.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using testsupport::kOtherUserId;
using testsupport::Ramfs;
using testsupport::TempDir;

namespace {

// Truncates the existing file instead of replacing it, so its inode, other hard links and mode
// survive a rewrite. A failed ASSERT leaves only this helper; the calling test goes on.
void writeFile(const QString& name, const QByteArray& bytes)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// An unreadable file gives a marker text, so that it cannot pass for an empty one. This reading
// bypasses the platform's opening and therefore never triggers a rollback.
QByteArray readFile(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// stat follows links, so a link reports the mode of its target. The mask keeps the permission bits
// together with setuid, setgid and sticky, and drops the file type.
mode_t modeOf(const QString& name)
{
    struct stat st {};
    ::stat(QFile::encodeName(name).constData(), &st);
    return st.st_mode & 07777;
}

// Every entry of the folder, hidden ones included.
QStringList entries(const QString& folder)
{
    // Hidden brings in the dot-named temporaries and journals, System the pipes, sockets and
    // broken links. Sorting by name lets the tests compare the result with a literal list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// One whole save. An exception from any of the three steps passes to the caller, and the stream's
// destructor then discards what was not committed.
void save(const QString& name, const QByteArray& bytes, const TFileSaveOptions& options = {})
{
    TSaveFileStream file(name, options);
    file.WriteBuffer(bytes.constData(), bytes.size());
    file.Commit();
}

// lstat does not follow links, so if a save replaced a name by a symbolic link, the inode would
// differ.
ino_t inodeOf(const QString& name)
{
    struct stat st {};
    ::lstat(QFile::encodeName(name).constData(), &st);
    return st.st_ino;
}

// The refusal of a save for a reason of the system.
QString refusal(const QString& name, int error)
{
    return StreamTexts::SFCreateErrorEx.arg(name, SysErrorMessage(error));
}

// Fills the disk of folder with a file, then gives back room bytes of it.
void fillLeaving(const QString& file, off_t room)
{
    // Writes blocks until the disk takes no more, then cuts the tail off to free exactly the
    // wanted room. Filling first means that the caller need not know how much space was free.
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const QByteArray block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.constData(), block.size())) > 0;)
        size += n;
    // Without this check a disk that held less than room would give ftruncate a negative length.
    ASSERT_GE(size, room);
    ASSERT_EQ(::ftruncate(fd, size - room), 0);
    ::close(fd);
}

// A save of a file the user may not write is refused before anything is written.
void expectRefusedAsAccessDenied(const QString& name)
{
    // The listing is compared as well as the content, because a refusal that came after the
    // temporary was made could leave an extra entry while the file still looked untouched.
    const QString folder = QFileInfo(name).absolutePath();
    const QStringList before = entries(folder);
    const QByteArray content = readFile(name);
    EXPECT_EQ(testsupport::messageOf([&] { save(name, "replaced"); }), refusal(name, EACCES));
    EXPECT_EQ(readFile(name), content);
    EXPECT_EQ(entries(folder), before);
}

// Runs action in a child process that is killed at the point-th step of a journaled rewrite;
// whether it was killed there (false: it ran to its end).
bool killedAt(int point, const std::function<void()>& action)
{
    // The child starts with a copy of the test's memory, so action can use captured variables. The
    // kill step is set in the child's environment only, which leaves saves made by the parent
    // unaffected.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("KELVO_SAVE_KILL_AT", QByteArray::number(point).constData(), 1);
        // No exception may unwind into the copied test framework. Leaving through _exit also skips
        // the destructors of the parent's objects, so a temporary folder held by the test is not
        // removed by its child.
        try {
            action();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // Only SIGKILL counts as the planned death. Another signal, or exit code 3 from an exception
    // in action, is recorded as a failure below and returns false, which ends the caller's loop
    // over the points.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return false;
}

// The content of a file read through the platform's opening.
QByteArray readOpened(const QString& name)
{
    // The opening is the step under test: it may put the previous content back before the size is
    // taken, so the size must be asked of the stream and not of the file beforehand.
    TFileStream file(name, FileMode::fmOpenRead | FileMode::fmShareDenyNone);
    QByteArray bytes(qsizetype(file.Size()), Qt::Uninitialized);
    file.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

// The journal the rewrite mark on a file names ("identity oldSum newSum journal"), or empty.
QString journalMarked(const QString& name)
{
    char buffer[8192];
    // A file without the mark makes getxattr return -1, which becomes the empty result that
    // callers read as not marked.
    const ssize_t n = ::getxattr(QFile::encodeName(name).constData(), "user.kelvo.rewriting", buffer, sizeof buffer);
    if (n <= 0)
        return {};
    const QByteArray value(buffer, int(n));
    // Each turn moves just past the next space. For "8:12 aa bb /t/x" the offset goes 5, 8, 11,
    // and the rest is "/t/x". Taking the whole rest keeps a journal path that itself contains
    // spaces.
    qsizetype from = 0;
    for (int field = 0; field < 3; ++field)
        from = value.indexOf(' ', from) + 1;
    return QFile::decodeName(value.mid(from));
}

// A document of units numbered in each byte, so that a mix of two contents shows.
QByteArray document(char tag, int units)
{
    // Each unit is 32768 bytes: 32767 copies of its number, then the tag. Units of equal number in
    // an 'o' and an 'n' document differ only in that last byte, so a file mixed from both equals
    // neither.
    QByteArray bytes;
    for (int i = 0; i < units; ++i)
        bytes += QByteArray(32 * 1024 - 1, char(i)) + tag;
    return bytes;
}

} // namespace

TEST(FileSave, ExistingFileKeepsItsModeNewFileTakesTheCreationMode)
{
    TempDir dir;
    std::vector<mode_t> modes{0600, 0640, 0755};
    if (::geteuid() == 0)
        modes.push_back(0444); // the superuser may write a read-only file
    // The mode goes into the file name in octal, such as kept_640, so each case has a file of its
    // own. It is set by chmod because the umask would cut a mode given at creation.
    for (const mode_t mode : modes) {
        const QString name = dir.file(QStringLiteral("kept_%1").arg(mode, 0, 8));
        writeFile(name, "old");
        ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), mode), 0);
        save(name, "new");
        EXPECT_EQ(readFile(name), QByteArray("new")) << mode;
        EXPECT_EQ(modeOf(name), mode) << std::oct << mode;
    }

    // The umask is fixed so that the expected modes do not depend on who runs the tests: 022 gives
    // 0644 for the ordinary file. It belongs to the whole process, hence it is put back before the
    // checks.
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
    // The second link holds an absolute path and the first a relative one, so resolving the chain
    // means taking "data/real.prp" from the folder of link.prp, not from the current folder.
    ASSERT_EQ(::symlink(QFile::encodeName(dir.file("link.prp")).constData(),
                        QFile::encodeName(dir.file("link2.prp")).constData()),
              0);

    // Each pass writes the name of the link it went through, so the content proves that this pass,
    // and not the one before, reached the target.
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
    // The saves must leave no temporary in the target's folder, and the target must still be the
    // only file there.
    EXPECT_EQ(entries(dir.file("data")), QStringList{"real.prp"});

    // A dangling link creates the file it names.
    ASSERT_EQ(::symlink("data/later.prp", QFile::encodeName(dir.file("dangling.prp")).constData()), 0);
    save(dir.file("dangling.prp"), "born");
    EXPECT_EQ(readFile(dir.file("data/later.prp")), QByteArray("born"));
    EXPECT_TRUE(QFileInfo(dir.file("dangling.prp")).isSymLink());

    // A loop of links is refused before anything is written.
    ASSERT_EQ(::symlink("loopB", QFile::encodeName(dir.file("loopA")).constData()), 0);
    // loopA leads to loopB and back, so following the links never reaches a file. The constructor
    // has to notice this, since no Commit follows.
    ASSERT_EQ(::symlink("loopA", QFile::encodeName(dir.file("loopB")).constData()), 0);
    EXPECT_THROW(TSaveFileStream(dir.file("loopA")), EFCreateError);
}

TEST(FileSave, WithoutCommitTheOldFileStaysAndNoTemporaryRemains)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeFile(name, "old");
    {
        // The inner scope ends without Commit, so the destructor is what has to remove the
        // temporary before the listing is checked.
        TSaveFileStream file(name);
        file.WriteBuffer("partial", 7);
        EXPECT_TRUE(QFileInfo::exists(file.TempFileName()));
        // The temporary must be recognisable by its name alone: that is how a later save finds
        // what a killed one left behind.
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
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, write returns an error that the stream can report.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so an ordinary user can raise the limit
    // back afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    QString message;
    {
        TSaveFileStream file(name);
        const QByteArray chunk(8192, 'x');
        try {
            // A first write of 8192 bytes may be cut short at the 4096-byte limit and still count
            // as partly done; with the limit reached, the next attempt gets the error.
            file.WriteBuffer(chunk.constData(), chunk.size());
            file.WriteBuffer(chunk.constData(), chunk.size());
        } catch (const EWriteError& e) {
            message = e.Message();
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Ошибка записи в поток. "))) << message.toStdString();
    // The message must be longer than its fixed beginning, which means that some reason of the
    // system follows it.
    EXPECT_GT(message.size(), QStringLiteral("Ошибка записи в поток. ").size());
    EXPECT_EQ(readFile(name), QByteArray("old"));
    EXPECT_EQ(entries(dir.path()), QStringList{"big.prp"});
}

TEST(FileSave, AMemoryStreamSavedToAFileThatFailsHalfWayLeavesTheOldFile)
{
    TempDir dir;
    const QString name = dir.file("memory.prp");
    writeFile(name, "old");
    TMemoryStream memory;
    // Four times the limit, so SaveToFile is sure to fail partway. The same promise is checked
    // here for a stream that saves itself, with no TSaveFileStream in the caller's hands.
    const QByteArray big(16384, 'm');
    memory.WriteBuffer(big.constData(), big.size());
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(memory.SaveToFile(name), EWriteError);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(readFile(name), QByteArray("old"));
    EXPECT_EQ(entries(dir.path()), QStringList{"memory.prp"});
}

TEST(FileSave, AFolderOrAFileHeldAgainstWritingIsRefused)
{
    TempDir dir;
    EXPECT_THROW(TSaveFileStream{dir.path()}, EFCreateError);

    const QString name = dir.file("held.prp");
    writeFile(name, "old");
    {
        TFileStream reader(name, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
        // The braces are needed: TSaveFileStream(name) standing as a statement would declare a
        // variable called name instead of opening the file.
        EXPECT_THROW(TSaveFileStream{name}, EFCreateError);
    }
    // Taken between the start of the save and its commit: the commit is refused.
    TSaveFileStream file(name);
    file.WriteBuffer("new", 3);
    {
        TFileStream reader(name, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
        // The target is checked again at Commit, because a reader that denies writing may have
        // arrived after the constructor looked.
        EXPECT_THROW(file.Commit(), EFCreateError);
    }
    EXPECT_EQ(readFile(name), QByteArray("old"));
    // A refused Commit does not use up the stream. Its temporary is still there, so the same save
    // succeeds once the reader has gone.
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
    // Each name breaks one rule of the pattern: seven digits, capital digits, a trailing letter,
    // another file's name, no leading dot, no dot before the tilde. Removing any of them would
    // delete a file that is not a leftover of this target.
    const QStringList unrelated = {".doc.prp.~0123abc",    ".doc.prp.~0123ABCD", ".doc.prp.~0123abcdx",
                                   ".other.prp.~0123abcd", "doc.prp.~0123abcd",  ".doc.prp~0123abcd"};
    for (const QString& entry : stale + unrelated)
        writeFile(dir.file(entry), "left");

    // This stream stays open across the next save, so its temporary is in use and must survive the
    // clearing that removes the two stale ones.
    TSaveFileStream live(name);
    const QString liveTemp = QFileInfo(live.TempFileName()).fileName();
    live.WriteBuffer("live", 4);

    save(name, "new");
    QStringList expected = unrelated;
    expected << "doc.prp" << liveTemp;
    // entries() returns sorted names, and the digits in the live temporary's name are not known in
    // advance, so its place in the list has to be found by sorting.
    expected.sort();
    EXPECT_EQ(entries(dir.path()), expected);
    // The older save may still commit after another has replaced the file; the last commit wins.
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
    // The target may be a path or a bare name, and only its last element counts: "/x/a" accepts
    // ".a.~" followed by exactly eight lower-case hexadecimal digits. Seven or nine digits, a 'g',
    // another name, or a missing dot or tilde are turned down.
    const Case cases[] = {
        {".a.~00000000", "/x/a", true},   {".a b.~9abcdef0", "a b", true}, {".a.~0000000", "/x/a", false},
        {".a.~000000000", "/x/a", false}, {".a.~0000000g", "/x/a", false}, {".b.~00000000", "/x/a", false},
        {"a.~00000000", "/x/a", false},   {".a.00000000", "/x/a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TSaveFileStream::IsTemporaryOf(c.entry, c.target), c.ours) << c.entry;
}

TEST(FileSave, AFolderThatIsNotWritableIsReportedAndTheFileKept)
{
    // The superuser passes over permission bits, so a folder without write permission would not
    // stop the save. The test goes on only where Bound() says that the bits apply.
    const testsupport::TNoFileOverride asOwner;
    if (!asOwner.Bound())
        GTEST_SKIP() << "permissions cannot be made to bind the superuser here";
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeFile(name, "old");
    // The file itself stays writable; what 0555 forbids is a new entry in the folder, so the
    // temporary cannot be made. The mode is put back before the checks so that the folder can be
    // cleared.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    QString message;
    try {
        TSaveFileStream file(name);
    } catch (const EFCreateError& e) {
        message = e.Message();
    }
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_TRUE(message.startsWith(QStringLiteral("Невозможно создать файл \"%1\". ").arg(name)))
        << message.toStdString();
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
    // A file put in place of the old one would belong to the superuser who runs the test, so
    // seeing this owner and group afterwards means that the save carried them over.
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

TEST(FileSave, EveryNameOfAHardLinkedFileSeesTheNewContent)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    const QString other = dir.file("other name.prp");
    writeFile(name, "old content");
    ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0640), 0);
    // With two names for one inode, renaming a temporary over one of them would leave the other on
    // the old content. That is why such a file is rewritten in place.
    ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
    const ino_t inode = inodeOf(name);
    {
        TSaveFileStream file(other);
        EXPECT_TRUE(file.InPlace());
        file.WriteBuffer("new", 3);
        // InPlace concerns only the commit. Until then the new bytes stay aside, and both names
        // still show the old content.
        EXPECT_EQ(readFile(name), QByteArray("old content"));
        file.Commit();
    }
    for (const QString& n : {name, other}) {
        EXPECT_EQ(readFile(n), QByteArray("new"));
        // The inode is unchanged for both names, so the link between them survived and the
        // contents are not merely equal copies.
        EXPECT_EQ(inodeOf(n), inode);
    }
    EXPECT_EQ(modeOf(name), mode_t(0640));
    const QStringList both{"doc.prp", "other name.prp"};
    EXPECT_EQ(entries(dir.path()), both);
    {
        // Dropping an in-place save without Commit must behave like dropping an ordinary one:
        // content untouched, no extra entry.
        TSaveFileStream unfinished(name);
        unfinished.WriteBuffer("partial", 7);
    }
    EXPECT_EQ(readFile(other), QByteArray("new"));
    EXPECT_EQ(entries(dir.path()), both);
}

TEST(FileSave, AHardLinkedFileThatCannotGrowOnAFullDiskGetsItsContentBack)
{
    testsupport::SmallTmpfs disk(256);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString name = disk.path() + QStringLiteral("/doc.prp");
    const QString other = disk.path() + QStringLiteral("/link.prp");
    const QByteArray old(8 * 1024, 'o');
    const QByteArray fresh(64 * 1024, 'n');
    writeFile(name, old);
    ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
    QString message;
    {
        // The new content is written while there is still room, and the disk is filled only
        // afterwards, so the failure falls into Commit. Of the 16 KiB left, the 8 KiB copy of the
        // old content fits, but growing the file by 56 KiB does not.
        TSaveFileStream file(name);
        file.WriteBuffer(fresh.constData(), fresh.size());
        // Room for the copy aside of the old content, not for the file to grow.
        fillLeaving(disk.path() + QStringLiteral("/filler"), 16 * 1024);
        try {
            file.Commit();
        } catch (const EWriteError& e) {
            message = e.Message();
        }
    }
    EXPECT_TRUE(message.contains(SysErrorMessage(ENOSPC))) << message.toStdString();
    // The failure comes after the rewrite has begun, so the old bytes here show that they were put
    // back from the copy aside, which must then be gone from the listing.
    EXPECT_EQ(readFile(name), old);
    EXPECT_EQ(readFile(other), old);
    EXPECT_EQ(entries(disk.path()), QStringList({"doc.prp", "filler", "link.prp"}));
}

TEST(FileSave, ALinkIsFollowedOnlyWhereTheKernelWouldFollowIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can plant links owned by other users";
    const uid_t me = ::geteuid();
    const uid_t other = kOtherUserId;
    const uid_t third = kOtherUserId - 1;
    struct Case {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    // A link is refused only when its folder is both sticky and writable by everyone, and the link
    // belongs neither to the folder's owner nor to the user who follows it. With mode 0777 the
    // sticky bit is missing, and with 01755 others cannot write, so both of those links are
    // followed.
    const Case cases[] = {
        {"another user's link in a sticky shared folder", 01777, me, other, false},
        {"another user's link in a sticky shared folder of a third", 01777, third, other, false},
        {"the folder owner's link", 01777, other, other, true},
        {"my own link in someone's sticky shared folder", 01777, third, me, true},
        {"another user's link in a shared folder without the sticky bit", 0777, me, other, true},
        {"another user's link in a sticky folder only its owner writes", 01755, me, other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir base;
        const QString shared = base.file("shared");
        const QString victim = base.file("victim.prp");
        ASSERT_TRUE(QDir().mkdir(shared));
        writeFile(victim, "victim's");
        const QString planted = shared + QStringLiteral("/report.old");
        ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(planted).constData()), 0);
        // lchown changes the link itself; chown would follow it and give away the victim file,
        // leaving the link's owner as it was.
        ASSERT_EQ(::lchown(QFile::encodeName(planted).constData(), c.linkOwner, c.linkOwner), 0);
        ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), c.folderMode), 0);
        const QString message = testsupport::messageOf([&] { save(planted, "new"); });
        // messageOf returns "<no exception>" when nothing is thrown, so one comparison covers both
        // the followed and the refused cases.
        EXPECT_EQ(message, c.followed ? QStringLiteral("<no exception>") : refusal(planted, EACCES));
        EXPECT_EQ(readFile(victim), c.followed ? QByteArray("new") : QByteArray("victim's"));
        EXPECT_TRUE(QFileInfo(planted).isSymLink());
        EXPECT_EQ(entries(shared), QStringList{"report.old"});
        EXPECT_EQ(entries(base.path()), QStringList({"shared", "victim.prp"}));
    }

    // A planted link to a folder, as an inner element of the name.
    TempDir base;
    const QString shared = base.file("shared");
    const QString elsewhere = base.file("elsewhere");
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString sub = shared + QStringLiteral("/sub");
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(sub).constData()), 0);
    // The last element, doc.prp, is an ordinary new name. A check of the last element alone would
    // pass it and create the file in the other folder, so the inner elements need the same check.
    ASSERT_EQ(::lchown(QFile::encodeName(sub).constData(), other, other), 0);
    const QString inner = sub + QStringLiteral("/doc.prp");
    EXPECT_EQ(testsupport::messageOf([&] { save(inner, "new"); }), refusal(inner, EACCES));
    EXPECT_TRUE(entries(elsewhere).isEmpty());
}

// A file the user made read-only, and another user's file in a folder everyone may write.
TEST(FileSave, AFileTheUserMayNotWriteIsRefusedWhateverItsFolderAllows)
{
    TempDir dir;
    // A folder open to everyone lets any user rename a new file over an old one. The kernel would
    // therefore allow the replacement, and the refusal has to come from checking the file's own
    // permissions.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString mine = dir.file("mine.prp");
    writeFile(mine, "mine");
    ASSERT_EQ(::chmod(QFile::encodeName(mine).constData(), 0444), 0);
    if (::geteuid() != 0) {
        expectRefusedAsAccessDenied(mine);
        GTEST_SKIP() << "another user's file needs the superuser to make it";
    }
    writeFile(dir.file("theirs.prp"), "theirs");
    ASSERT_EQ(::chmod(QFile::encodeName(dir.file("theirs.prp")).constData(), 0644), 0);
    // The superuser is not stopped by mode 0444, so the check is handed to a child running as
    // another user. Giving it this file makes it the child's own read-only file, while theirs.prp
    // remains somebody else's.
    ASSERT_EQ(::chown(QFile::encodeName(mine).constData(), kOtherUserId, kOtherUserId), 0);
    const testsupport::ChildRun run = testsupport::RunTestAsOtherUser(QStringLiteral("FileSaveChild.AsAnotherUser"),
                                                                      QStringLiteral("read-only|") + dir.path());
    // A child that could not be started says nothing about saving, so the test is skipped, not
    // failed.
    if (!run.Started)
        GTEST_SKIP() << run.Output.toStdString();
    EXPECT_TRUE(run.Passed) << run.Output.toStdString();
    EXPECT_EQ(readFile(mine), QByteArray("mine"));
    EXPECT_EQ(readFile(dir.file("theirs.prp")), QByteArray("theirs"));
}

// Runs only in a child process that a test above starts as another user.
TEST(FileSaveChild, AsAnotherUser)
{
    // In an ordinary run of the whole suite no scenario is set, and this test skips itself. With
    // one, the part before the first bar selects the checks and the rest holds their paths.
    const QString scenario = testsupport::ChildScenario();
    if (scenario.isEmpty())
        GTEST_SKIP() << "runs in a child process as another user";
    ASSERT_EQ(::geteuid(), kOtherUserId);
    if (scenario.section(u'|', 0, 0) == QLatin1String("read-only")) {
        // Taking everything after the first bar keeps a folder path whole even if it contains a
        // bar itself.
        const QString dir = scenario.section(u'|', 1);
        expectRefusedAsAccessDenied(dir + QStringLiteral("/mine.prp"));
        expectRefusedAsAccessDenied(dir + QStringLiteral("/theirs.prp"));
    }
    if (scenario.section(u'|', 0, 0) == QLatin1String("interrupted")) {
        const QString file = scenario.section(u'|', 1, 1);
        const QString journal = scenario.section(u'|', 2);
        // This user may read the file but not write it, so the opening cannot put the old content
        // back. It must fail and name the journal instead of handing out the torn bytes.
        const QString message = testsupport::messageOf([&] { readOpened(file); });
        EXPECT_EQ(message, StreamTexts::SFOpenErrorEx.arg(file, InterruptedSaveMessage(journal)));
        // A backup reads the document through the same kind of opening, so it gives the same open
        // error and does not copy a half-written document over a good backup.
        EXPECT_EQ(testsupport::messageOf([&] { SaveBackupCopy(file, file + QLatin1Char('~')); }),
                  StreamTexts::SFOpenErrorEx.arg(file, InterruptedSaveMessage(journal)));
    }
}

TEST(FileSave, ABackupCopyTakesTheModeOwnerAndGroupOfItsFile)
{
    TempDir dir;
    const QString doc = dir.file("doc.prp");
    const QString backup = dir.file("doc.prp~");
    writeFile(doc, "current");
    ASSERT_EQ(::chmod(QFile::encodeName(doc).constData(), 0600), 0);
    writeFile(backup, "older");
    // The older backup is readable by others while the document is not. Keeping the backup's own
    // mode would expose the document's content, so the document's 0600 has to win.
    ASSERT_EQ(::chmod(QFile::encodeName(backup).constData(), 0644), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // Owner and group get different numbers, so a mix-up of the two would show.
        ASSERT_EQ(::chown(QFile::encodeName(doc).constData(), kOtherUserId, kOtherUserId - 1), 0);
    }
    SaveBackupCopy(doc, backup);
    EXPECT_EQ(readFile(backup), QByteArray("current"));
    EXPECT_EQ(modeOf(backup), mode_t(0600));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, root ? kOtherUserId : ::geteuid());
    if (root) {
        EXPECT_EQ(st.st_gid, kOtherUserId - 1);
    }
    // Nothing to keep: no backup is made.
    SaveBackupCopy(dir.file("absent.prp"), dir.file("absent.prp~"));
    EXPECT_EQ(entries(dir.path()), QStringList({"doc.prp", "doc.prp~"}));
}

// A save killed at any moment of rewriting a file with two names: every name opens as exactly
// the old or exactly the new content, the journal the rewrite keeps has the file's owner,
// group and mode, and nothing of the killed save is left once the file is saved again.
TEST(FileSave, AHardLinkedFileKilledAtAnyMomentOfItsSaveOpensWhole)
{
    // The new document is longer, 52 units against 40, so the rewrite both overwrites old bytes
    // and grows the file, and kills can fall into either part.
    const QByteArray old = document('o', 40);
    const QByteArray fresh = document('n', 52);
    const bool root = ::geteuid() == 0;
    int kills = 0, seenOld = 0, seenNew = 0;
    // Each turn lets the save get one step further before it is killed. The loop ends at the first
    // number that the save never reaches; the bound of 100 stops a run that would otherwise go on
    // for ever.
    for (int point = 1;; ++point) {
        SCOPED_TRACE(point);
        ASSERT_LT(point, 100) << "the save never ran to its end";
        TempDir dir;
        const QString name = dir.file("doc.prp");
        const QString other = dir.file("other.prp");
        writeFile(name, old);
        ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0640), 0);
        if (root) {
            ASSERT_EQ(::chown(QFile::encodeName(name).constData(), kOtherUserId, kOtherUserId - 1), 0);
        }
        ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
        // The save runs in the child, so its death leaves behind exactly what a crashed program
        // would: the file, a mark, a journal or a temporary.
        if (!killedAt(point, [&] { save(name, fresh); })) {
            EXPECT_EQ(readOpened(other), fresh);
            EXPECT_EQ(entries(dir.path()), QStringList({"doc.prp", "other.prp"}));
            break;
        }
        ++kills;
        // The journal holds the old content, so it must be no more readable than the document. It
        // is examined before any opening, because a rollback would remove it.
        for (const QString& entry : entries(dir.path())) {
            if (!entry.startsWith(QLatin1String(".doc.prp.~old~")))
                continue;
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(dir.file(entry)).constData(), &st), 0);
            if (::getxattr(QFile::encodeName(dir.file(entry)).constData(), "user.kelvo.journal-of", nullptr, 0) <= 0)
                continue; // incomplete: made before the file was touched
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(st.st_uid, root ? kOtherUserId : ::geteuid());
            EXPECT_EQ(st.st_gid, root ? kOtherUserId - 1 : ::getegid());
        }
        // Opened first by the other name, then by the saved one.
        for (const QString& n : {other, name}) {
            const QByteArray got = readOpened(n);
            EXPECT_TRUE(got == old || got == fresh) << n.toStdString() << " holds neither content";
            seenOld += got == old;
            seenNew += got == fresh;
        }
        // The next save clears away whatever the killed one left, whether or not an opening rolled
        // it back first.
        save(name, "again");
        EXPECT_EQ(readFile(name), QByteArray("again"));
        EXPECT_EQ(entries(dir.path()), QStringList({"doc.prp", "other.prp"}));
    }
    // Enough kills show that the journaled path was really taken, and seeing both contents shows
    // that they fell on both sides of the moment from which the new content counts.
    EXPECT_GE(kills, 10);
    EXPECT_GT(seenOld, 0);
    EXPECT_GT(seenNew, 0);
}

// Another user's link planted at the backup name in a sticky shared folder is not followed,
// and does not stop the saves of the document either: the backup is skipped, and said so.
TEST(FileSave, ALinkPlantedAtTheBackupNameSkipsTheBackupNotTheSave)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can plant links owned by other users";
    TempDir base;
    const QString shared = base.file("shared");
    const QString victim = base.file("victim.prp");
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    writeFile(victim, "victim's");
    const QString doc = shared + QStringLiteral("/report.kmap");
    const QString backup = doc + QLatin1Char('~');
    writeFile(doc, "current");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(backup).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(backup).constData(), kOtherUserId, kOtherUserId), 0);

    // A link that must not be followed is reported through the returned text and not by an
    // exception, so the caller can tell the user and still go on to save the document.
    const QString said = SaveBackupCopy(doc, backup);
    EXPECT_TRUE(said.contains(backup)) << said.toStdString();
    save(doc, "new");
    EXPECT_EQ(readFile(doc), QByteArray("new"));
    EXPECT_EQ(readFile(victim), QByteArray("victim's"));
    EXPECT_TRUE(QFileInfo(backup).isSymLink());
    EXPECT_EQ(entries(shared), QStringList({"report.kmap", "report.kmap~"}));

    // A link the kernel would follow is saved through; an ordinary backup says nothing.
    ASSERT_EQ(::lchown(QFile::encodeName(backup).constData(), 0, 0), 0);
    // The link now belongs to the superuser who follows it, so the backup is written through it.
    // The document already holds "new", which is what the victim receives.
    EXPECT_EQ(SaveBackupCopy(doc, backup), QString());
    EXPECT_EQ(readFile(victim), QByteArray("new"));
}

// A user who may read but not write a file whose rewrite was killed cannot put its previous
// content back: the opening is refused, naming the copy that holds it; the next user who may
// write it gets the previous content.
TEST(FileSave, AnInterruptedRewriteThatCannotBeRolledBackIsRefusedNamingTheCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs the superuser to make it";
    TempDir dir;
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString name = dir.file("doc.prp");
    const QByteArray old = document('o', 8);
    QString journal;
    // Early points kill the save before the mark is set, so the point moves on until a kill leaves
    // a marked file. Each turn rewrites the content and links the second name again, since without
    // it the save would not be done in place.
    for (int point = 1; journal.isEmpty(); ++point) {
        ASSERT_LT(point, 50) << "no kill left the file marked";
        writeFile(name, old);
        ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0644), 0);
        ::unlink(QFile::encodeName(dir.file("other.prp")).constData());
        ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(dir.file("other.prp")).constData()), 0);
        if (!killedAt(point, [&] { save(name, document('n', 9)); }))
            FAIL() << "the save ran to its end without leaving a mark";
        journal = journalMarked(name);
    }
    // The child gets the file and the journal path read from the mark, so it can compare the
    // refusal word for word.
    const testsupport::ChildRun run = testsupport::RunTestAsOtherUser(
        QStringLiteral("FileSaveChild.AsAnotherUser"), QStringLiteral("interrupted|%1|%2").arg(name, journal));
    if (!run.Started)
        GTEST_SKIP() << run.Output.toStdString();
    EXPECT_TRUE(run.Passed) << run.Output.toStdString();
    // The refused opening in the child must have left mark and journal alone, as this opening,
    // which may write, still needs them to restore the old content.
    EXPECT_EQ(readOpened(dir.file("other.prp")), old);
    EXPECT_FALSE(QFileInfo::exists(journal));
}

// On a file system that keeps no extended attributes a file with two names cannot be marked
// while it is rewritten in place: its save is refused before anything is written, so that a
// save killed at any moment leaves every name whole and nothing behind.
TEST(FileSave, AHardLinkedFileWhereNoRewriteMarkCanBeKeptIsNeverTorn)
{
    Ramfs disk;
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QByteArray old = document('o', 40);
    const QByteArray fresh = document('n', 52);
    const QString name = disk.file("doc.prp");
    const QString other = disk.file("other.prp");
    // The refusal is first taken in this process. Its text then serves as the measure for the
    // child processes below.
    const QString refused = testsupport::messageOf([&] {
        writeFile(name, old);
        ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
        save(name, fresh);
    });
    // With an empty reason the pattern gives the fixed beginning of the message, so only the part
    // before the reason is compared here.
    EXPECT_TRUE(refused.startsWith(StreamTexts::SFCreateErrorEx.arg(name, QString()))) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("под другим именем"))) << refused.toStdString();
    for (int point = 1;; ++point) {
        SCOPED_TRACE(point);
        ASSERT_LT(point, 100) << "the save never ran to its end";
        // One mounted disk serves all the points, so it is emptied by hand where other tests take
        // a new folder.
        for (const QString& entry : entries(disk.path()))
            ::unlink(QFile::encodeName(disk.file(entry)).constData());
        writeFile(name, old);
        ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
        // In the child, a save that succeeds or fails with another text throws, which ends the
        // child with code 3 and makes killedAt record a failure.
        const bool killed = killedAt(point, [&] {
            if (testsupport::messageOf([&] { save(name, fresh); }) != refused)
                throw std::runtime_error("not refused");
        });
        for (const QString& n : {other, name}) {
            const QByteArray got = readOpened(n);
            EXPECT_TRUE(got == old || got == fresh) << n.toStdString() << " holds neither content";
        }
        if (!killed) {
            EXPECT_EQ(readOpened(other), old);
            EXPECT_EQ(entries(disk.path()), QStringList({"doc.prp", "other.prp"}));
            break;
        }
    }
}

// A name that is a pipe, a socket or a device is neither saved over, nor backed up, nor made
// the backup: each is refused at once (a pipe would wait for a reader for ever) and stays.
TEST(FileSave, ADevicePipeOrSocketIsNeitherSavedOverNorBackedUp)
{
    TempDir dir;
    const QString doc = dir.file("doc.prp");
    writeFile(doc, "document");
    struct Case {
        const char* name;
        std::function<bool(const QByteArray&)> make;
    };
    const std::vector<Case> cases{
        {"pipe", [](const QByteArray& path) { return ::mkfifo(path.constData(), 0666) == 0; }},
        {"socket",
         [](const QByteArray& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The path must be shorter than the address field, so that the zeroed address keeps a
             // terminating zero after the copy. A longer path makes this case report that no
             // socket was made.
             if (fd < 0 || size_t(path.size()) >= sizeof address.sun_path)
                 return false;
             std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         }},
        {"device", [](const QByteArray& path) {
             // The device is the one kind that an ordinary user cannot make; returning false drops
             // the case from the loop.
             return ::geteuid() == 0 && ::mknod(path.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         }}};
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString node = dir.file(QString::fromLatin1(c.name));
        if (!c.make(QFile::encodeName(node)))
            continue; // a device node needs the superuser
        ++made;
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(node).constData(), &before), 0);
        const QStringList names = entries(dir.path());
        // The name is tried in three roles. As the target of a save or of a backup it gives a
        // create error, as the source of a backup an open error, each with the same reason.
        EXPECT_EQ(testsupport::messageOf([&] { save(node, "replaced"); }),
                  StreamTexts::SFCreateErrorEx.arg(node, StreamTexts::SNotRegularFile));
        EXPECT_EQ(testsupport::messageOf([&] { SaveBackupCopy(doc, node); }),
                  StreamTexts::SFCreateErrorEx.arg(node, StreamTexts::SNotRegularFile));
        EXPECT_EQ(testsupport::messageOf([&] { SaveBackupCopy(node, dir.file("backup")); }),
                  StreamTexts::SFOpenErrorEx.arg(node, StreamTexts::SNotRegularFile));
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(node).constData(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The same inode and type show that the node was not replaced by a regular file of the
        // same name.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(entries(dir.path()), names);
    }
    // The pipe and the socket need no special rights, so at least these two must have been tried;
    // otherwise the loop could pass without checking anything.
    EXPECT_GE(made, 2);
    EXPECT_EQ(readFile(doc), QByteArray("document"));
}

// A mark that lost its journal (deleted, or left behind when the file was copied with its
// attributes) is checked against the content it records: a whole file opens and saves, a
// copy made mid-rewrite takes its original's journal and leaves it to the original, and only
// a torn file is refused, saying that the copy is gone.
TEST(FileSave, AMarkWithoutItsJournalLocksOutOnlyATornFile)
{
    const QByteArray old = document('o', 40);
    const QByteArray fresh = document('n', 52);
    int copies = 0, opened = 0, refused = 0;
    for (int point = 1;; ++point) {
        SCOPED_TRACE(point);
        ASSERT_LT(point, 100) << "the save never ran to its end";
        TempDir dir;
        const QString name = dir.file("doc.prp");
        const QString other = dir.file("other.prp");
        const QString copy = dir.file("copy.prp");
        writeFile(name, old);
        ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
        if (!killedAt(point, [&] { save(name, fresh); }))
            break;
        const QString journal = journalMarked(name);
        if (journal.isEmpty())
            continue; // killed before the mark or after it went
        // cp -a also copies extended attributes, so the copy carries a mark that names a journal
        // made for another inode.
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), name, copy}), 0);
        ASSERT_EQ(journalMarked(copy), journal);
        const QByteArray copied = readOpened(copy);
        EXPECT_TRUE(copied == old || copied == fresh) << "the copy holds neither content";
        EXPECT_EQ(journalMarked(copy), QString());
        // Opening the copy clears only the copy's mark. The journal has to stay, because the
        // original is still torn and needs it for its own rollback.
        EXPECT_TRUE(QFileInfo::exists(journal));
        save(copy, "copy saved");
        EXPECT_EQ(readOpened(copy), QByteArray("copy saved"));
        EXPECT_TRUE(QFileInfo::exists(journal));
        ++copies;

        // With the journal gone, only the sums in the mark can tell whether the file is whole.
        // Content that matches one of them opens; anything between the two cannot be restored.
        ASSERT_EQ(::unlink(QFile::encodeName(journal).constData()), 0);
        const QString message = testsupport::messageOf([&] { readOpened(other); });
        if (message == QLatin1String("<no exception>")) {
            const QByteArray got = readOpened(other);
            EXPECT_TRUE(got == old || got == fresh) << "opened, but holds neither content";
            save(name, "again");
            EXPECT_EQ(readOpened(other), QByteArray("again"));
            ++opened;
        } else {
            EXPECT_EQ(message, StreamTexts::SFOpenErrorEx.arg(other, InterruptedSaveMessage(journal)));
            EXPECT_TRUE(message.contains(QStringLiteral("больше нет"))) << message.toStdString();
            // Saving over a torn file is refused too, with the same explanation inside a create
            // error, so the name stays locked until someone deals with it.
            EXPECT_EQ(testsupport::messageOf([&] { save(name, "again"); }),
                      StreamTexts::SFCreateErrorEx.arg(name, InterruptedSaveMessage(journal)));
            ++refused;
        }
    }
    // All three outcomes must have occurred; otherwise the kill points missed a branch and its
    // checks never ran.
    EXPECT_GT(copies, 0);
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

// An opening that undoes an interrupted save tells the notice once, with the name it opened;
// a save that undoes one first tells nobody, its own content replacing the previous anyway.
TEST(FileSave, ARollbackMadeByAnOpeningIsToldOnce)
{
    QStringList told;
    const TRolledBackSaveNotice previous = SetRolledBackSaveNotice([&](const QString& file) { told << file; });
    // The notice is shared by the process and refers to a local list. The guard puts the former
    // one back even when a failed ASSERT leaves the test early, so no later opening calls into a
    // dead variable.
    const auto restore = qScopeGuard([&] { SetRolledBackSaveNotice(previous); });
    const QByteArray old = document('o', 8);
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 50) << "no kill left the file marked";
        TempDir dir;
        const QString name = dir.file("doc.prp");
        const QString other = dir.file("other.prp");
        // Sets up the two names afresh and reports whether the kill left a mark. It is called
        // twice with the same point, once to be undone by an opening and once by a save.
        const auto killedMarked = [&] {
            writeFile(name, old);
            ::unlink(QFile::encodeName(other).constData());
            EXPECT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
            return killedAt(point, [&] { save(name, document('n', 9)); }) && !journalMarked(name).isEmpty();
        };
        if (!killedMarked())
            continue;
        EXPECT_EQ(readOpened(other), old);
        // The first opening has already rolled the file back and removed the mark, so this one has
        // nothing to undo and must add no second entry.
        readOpened(name);
        // The notice gives the name that was opened, not the one that was being saved, and in
        // canonical form, hence the conversion of the expected path.
        EXPECT_EQ(told, QStringList{QFileInfo(other).canonicalFilePath()});
        told.clear();
        ASSERT_TRUE(killedMarked());
        save(name, "again");
        EXPECT_EQ(readOpened(other), QByteArray("again"));
        EXPECT_TRUE(told.isEmpty());
        break;
    }
}

// A mark of the earlier form (the journal's path alone), left by a killed save of an earlier
// version, still rolls the file back from its journal.
TEST(FileSave, AMarkOfTheEarlierFormStillRollsBack)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    const QString journal = dir.file(".doc.prp.~old~0badc0de");
    writeFile(name, "torn half-written content");
    writeFile(journal, "previous content");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &st), 0);
    // The identity is device and inode in decimal with a colon between, such as "8:12" for device
    // 8 and inode 12. Stored on the journal, it ties the journal to this one file.
    const QByteArray identity = QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    ASSERT_EQ(::setxattr(QFile::encodeName(journal).constData(), "user.kelvo.journal-of", identity.constData(),
                         size_t(identity.size()), 0),
              0);
    // Here the mark is the bare path, with no identity or sums before it, so the opening has to
    // accept a value without those leading fields.
    const QByteArray mark = QFile::encodeName(journal);
    ASSERT_EQ(::setxattr(QFile::encodeName(name).constData(), "user.kelvo.rewriting", mark.constData(),
                         size_t(mark.size()), 0),
              0);
    EXPECT_EQ(readOpened(name), QByteArray("previous content"));
    // A finished rollback removes the journal, which leaves the document as the only entry.
    EXPECT_EQ(entries(dir.path()), QStringList{"doc.prp"});
}

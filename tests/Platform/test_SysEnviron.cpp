// The process environment: private folders against planted names, unique and self-deleting
// files, file times, the user's name and the tracer check.
#include "SysEnviron.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Uses lstat, so a symbolic link is described itself and not its target. For a path that does not
// exist the zeroed struct remains, with st_mode 0.
struct stat StatOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

TEST(SysEnvironFolders, PrivateFolderRefusesWhatIsNotOurs)
{
    enum class Before { Nothing, OwnWide, Link, File, Foreign };
    const struct Case {
        const char* Name;
        Before Found;
        bool Private;
    } cases[] = {
        {"missing: made 0700", Before::Nothing, true},
        {"own but open to all: tightened", Before::OwnWide, true},
        {"symbolic link to an own folder", Before::Link, false},
        {"plain file", Before::File, false},
        {"folder of another user", Before::Foreign, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Found == Before::Foreign && ::geteuid() != 0)
            continue; // only root can hand a folder to another user
        testsupport::TempDir tmp;
        const QString path = tmp.file(QStringLiteral("private"));
        // Made in all cases, not just for the link, so that its mode can be checked at the end. A
        // chmod that followed the link would turn its 0755 into 0700.
        const QString target = tmp.file(QStringLiteral("target"));
        ASSERT_TRUE(QDir().mkdir(target));
        ::chmod(QFile::encodeName(target).constData(), 0755);
        switch (c.Found) {
        case Before::Nothing: break;
        case Before::OwnWide:
            // The wide mode is set by chmod afterwards, because what mkdir grants depends on the
            // umask.
            ASSERT_TRUE(QDir().mkdir(path));
            ::chmod(QFile::encodeName(path).constData(), 0777);
            break;
        case Before::Link: ASSERT_TRUE(QFile::link(target, path)); break;
        case Before::File: {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            break;
        }
        case Before::Foreign:
            ASSERT_TRUE(QDir().mkdir(path));
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
            break;
        }
        // Taken before the call, so that a refused folder can be shown to keep its type and mode.
        const mode_t before = StatOf(path).st_mode;
        EXPECT_EQ(EnsurePrivateFolder(path), c.Private);
        const struct stat after = StatOf(path);
        if (c.Private) {
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_EQ(after.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(after.st_mode, before); // what others made stays as it was
        }
        EXPECT_EQ(StatOf(target).st_mode & 0777, 0755u);
    }
    EXPECT_FALSE(EnsurePrivateFolder(QString()));
}

TEST(SysEnvironFolders, UniqueFoldersAndFiles)
{
    testsupport::TempDir tmp;
    const QString prefix = tmp.file(QStringLiteral("p-"));
    const QString a = CreateUniqueFolder(prefix);
    // The same prefix a second time, while the first folder exists, has to give another name.
    const QString b = CreateUniqueFolder(prefix);
    ASSERT_FALSE(a.isEmpty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.startsWith(prefix));
    EXPECT_TRUE(S_ISDIR(StatOf(a).st_mode));
    EXPECT_EQ(StatOf(a).st_mode & 0777, 0700u);

    const QString f = CreateUniqueFile(prefix, QStringLiteral(".bmp"));
    const QString g = CreateUniqueFile(prefix, QStringLiteral(".bmp"));
    ASSERT_FALSE(f.isEmpty());
    EXPECT_NE(f, g);
    EXPECT_TRUE(f.endsWith(QStringLiteral(".bmp")));
    EXPECT_TRUE(S_ISREG(StatOf(f).st_mode));
    // Owner access alone, although nothing in the call asks for it: 0600 for files as 0700 for
    // folders.
    EXPECT_EQ(StatOf(f).st_mode & 0777, 0600u);
    EXPECT_EQ(QFileInfo(f).size(), 0);

    // Missing parent folders are not created; the failure is told by an empty path.
    const QString missing = tmp.file(QStringLiteral("no/such/folder/x"));
    EXPECT_EQ(CreateUniqueFolder(missing), QString());
    EXPECT_EQ(CreateUniqueFile(missing, QStringLiteral(".tmp")), QString());
}

TEST(SysEnvironFiles, SelfDeletingFileNeverFollowsALink)
{
    testsupport::TempDir tmp;
    const QString name = tmp.file(QStringLiteral("scratch"));
    const int fd = OpenSelfDeletingFile(name);
    ASSERT_GE(fd, 0);
    // The name is gone while the descriptor still works: an unlinked file lives until its last
    // descriptor is closed.
    EXPECT_FALSE(QFileInfo::exists(name));
    EXPECT_EQ(::write(fd, "xyz", 3), 3);
    CloseFileHandle(fd);

    // A link planted under the name must not truncate or unlink what it points to.
    const QString victim = tmp.file(QStringLiteral("victim"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    ASSERT_TRUE(QFile::link(victim, name));
    EXPECT_EQ(OpenSelfDeletingFile(name), -1);
    // Four bytes are the "keep" written above; truncation through the link would leave 0.
    EXPECT_EQ(QFileInfo(victim).size(), 4);
    // Nor a second name of it, nor another user's file.
    ASSERT_TRUE(QFile::remove(name));
    // A hard link is a regular file, so refusing to follow symbolic links does not cover it.
    ASSERT_EQ(::link(QFile::encodeName(victim).constData(), QFile::encodeName(name).constData()), 0);
    EXPECT_EQ(OpenSelfDeletingFile(name), -1);
    EXPECT_EQ(QFileInfo(victim).size(), 4);
    // Changing a file's owner needs root, so other users skip this part.
    if (::geteuid() == 0) {
        ASSERT_TRUE(QFile::remove(name));
        // A separate copy with one name, so that its owner is the sole reason left to refuse it.
        ASSERT_TRUE(QFile::copy(victim, name));
        ASSERT_EQ(::chown(QFile::encodeName(name).constData(), testsupport::kOtherUserId, testsupport::kOtherUserId),
                  0);
        EXPECT_EQ(OpenSelfDeletingFile(name), -1);
        EXPECT_EQ(QFileInfo(name).size(), 4);
    }
    EXPECT_EQ(OpenSelfDeletingFile(QString()), -1);
}

TEST(SysEnvironFiles, ModifiedTimeOfAnOpenFile)
{
    testsupport::TempDir tmp;
    const QString name = tmp.file(QStringLiteral("dated"));
    {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The first number is the access time and the second the modification time. They differ, so a
    // mix-up of the two would show.
    const struct utimbuf times {
        1000000000, 1234567890
    };
    ASSERT_EQ(::utime(QFile::encodeName(name).constData(), &times), 0);
    const int fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FileHandleModifiedTime(fd), std::optional<std::int64_t>(1234567890));
    CloseFileHandle(fd);
    // A bad descriptor gives no value instead of a time of 0, which would be a valid date.
    EXPECT_EQ(FileHandleModifiedTime(-1), std::nullopt);
}

TEST(SysEnvironProcess, UserProgramAndTracer)
{
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(SystemUserName().toStdString(), pw->pw_name);
    EXPECT_EQ(EffectiveUserId(), ::geteuid());
    const QString exe = ExecutableFilePath();
    EXPECT_TRUE(QFileInfo(exe).isExecutable()) << exe.toStdString();
    // The canonical path has symbolic links resolved, so the program's own path has to be resolved
    // as well.
    EXPECT_EQ(exe, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    // Holds while nothing traces the test program; a run under a debugger fails here.
    EXPECT_FALSE(IsTracerAttached());
}

} // namespace

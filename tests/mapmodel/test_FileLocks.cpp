// File locks: the lock file's name and text, exclusion of a second locker in this process and in
// another one, naming the holder from damaged lock files, stale lock files and the drive test.
#include "FileLocks.h"

#include "GenUtils.h"
#include "SysEnviron.h"
#include "TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::messageOf;
using testsupport::TempDir;

QByteArray fileBytes(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

void writeBytes(const QString& name, const QByteArray& bytes)
{
    // Removing first lets the helper replace a read-only lock file, which an ordinary user could
    // not open for writing. If the name is a link, the link goes and its target stays untouched.
    QFile::remove(name);
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary folder
// and no lock files from another.
class FileLocks : public ::testing::Test {
protected:
    QString makeDocument(const QString& name = QStringLiteral("map.ggd"))
    {
        const QString file = tmp_.file(name);
        writeBytes(file, "document");
        return file;
    }
    TempDir tmp_;
};

TEST_F(FileLocks, LockFileNameInsertsDollarAfterTheExtensionDot)
{
    // Only the last dot of the last path part counts: x.tar.gz becomes x.tar.$gz, and the dot in
    // the folder a.b is passed over. Both slash styles end a folder. A name without an extension
    // gets ".$" appended.
    struct Case {
        const char* name;
        const char* lock;
    } cases[] = {
        {"map.ggd", "map.$ggd"},
        {"data.g", "data.$g"},
        {"data", "data.$"},
        {"map.", "map.$"},
        {"/a.b/map", "/a.b/map.$"},
        {"/d/x.tar.gz", "/d/x.tar.$gz"},
        {"C:\\a.b\\map", "C:\\a.b\\map.$"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetLockFileName(QString::fromUtf8(c.name)), QString::fromUtf8(c.lock)) << c.name;
}

TEST_F(FileLocks, LockFileTextAndItsUtf16Bytes)
{
    // The organisation brings its own brackets and blank, so an empty one leaves neither behind.
    // The text ends with a carriage return.
    EXPECT_EQ(MakeLockFileText("ivan", "Org", "pc1"), QStringLiteral("ivan (Org) на компьютере pc1\r"));
    EXPECT_EQ(MakeLockFileText("ivan", "", "pc1"), QStringLiteral("ivan на компьютере pc1\r"));
    // Little-endian code units, no byte-order mark, no terminator.
    EXPECT_EQ(EncodeLockFileText(QStringLiteral("Я\r")), QByteArray("\x2F\x04\x0D\x00", 4));
    // Decoding strips the outer blanks and the carriage return but keeps the inner blank, so
    // encoding and decoding do not restore the text exactly.
    EXPECT_EQ(DecodeLockFileText(EncodeLockFileText(QStringLiteral("  Я a\r"))), QStringLiteral("Я a"));
}

TEST_F(FileLocks, LockWritesAReadOnlyLockFileNamingUserAndComputer)
{
    const QString doc = makeDocument();
    std::unique_ptr<TFileLock> lock = LockDocumentFile(doc);
    ASSERT_TRUE(lock);
    const QString lockName = tmp_.file("map.$ggd");
    const QString text = MakeLockFileText(GetCurrentUserName(), GetRegisteredOrganization(), ComputerName());
    EXPECT_EQ(fileBytes(lockName), EncodeLockFileText(text));
    // The write bits are checked rather than tried, because root could write the file regardless
    // of them.
    EXPECT_FALSE(QFileInfo(lockName).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
    EXPECT_EQ(fileBytes(doc), QByteArray("document"));

    // Releasing deletes the lock file and clears the caller's pointer, which is why the second
    // release below receives null.
    ReleaseFileLock(lock);
    EXPECT_FALSE(lock);
    EXPECT_FALSE(QFileInfo::exists(lockName));
    ReleaseFileLock(lock); // null is ignored
}

TEST_F(FileLocks, ASecondLockerIsRefusedAndNamesTheHolder)
{
    const QString doc = makeDocument();
    std::unique_ptr<TFileLock> first = LockDocumentFile(doc);
    ASSERT_TRUE(first);
    // The holder's name is read from the lock file the same way the refusal has to obtain it, so
    // the expected message does not depend on the user or computer running the test.
    const QString holder = DecodeLockFileText(fileBytes(GetLockFileName(doc)));
    const QString expected = FileLockTexts::SFileBusy.arg(doc, QStringLiteral("\r(пользователем %1)").arg(holder));
    // Exclusion must also work inside one process. A classic POSIX record lock belongs to the
    // process and would let the same process in again, so it could not give this result alone.
    EXPECT_EQ(messageOf([&] { LockDocumentFile(doc); }), expected);
    EXPECT_THROW(LockDocumentFile(doc), EFileLockError);
    // The holder's lock file survives the refused attempt; after the release the file is free.
    EXPECT_TRUE(QFileInfo::exists(GetLockFileName(doc)));
    ReleaseFileLock(first);
    std::unique_ptr<TFileLock> second = LockDocumentFile(doc);
    EXPECT_TRUE(second);
    ReleaseFileLock(second);
}

TEST_F(FileLocks, AnotherProcessSeesTheLockAndItsHolder)
{
    const QString doc = makeDocument();
    std::unique_ptr<TFileLock> lock = LockDocumentFile(doc);
    ASSERT_TRUE(lock);
    // The child inherits copies of the parent's objects, including the lock and the temporary
    // folder. It has to leave through _exit, since running their destructors would remove files
    // the parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 refused with the holder named, 1 no exception, so the child was not
        // refused, 2 refused without a holder, 3 another exception.
        int code = 1;
        try {
            LockDocumentFile(doc);
        } catch (const EFileLockError& e) {
            code = e.Message().contains(QStringLiteral("\r(пользователем ")) ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code is meaningful only after a normal exit, so a child killed by a signal fails
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ReleaseFileLock(lock);
}

TEST_F(FileLocks, DamagedLockFilesGiveTheLockErrorWithWhatCanBeRead)
{
    const QString doc = makeDocument();
    const QString lockName = GetLockFileName(doc);
    const QString busy = FileLockTexts::SFileBusy.arg(doc, QString());
    // The suffix is what can still be read. Two zero bytes form one zero code unit and end the
    // text, so "x" is lost. A single byte left over at the end is dropped. Of 3000 characters the
    // first 1024 are used. Text that is empty after trimming names no holder.
    struct Case {
        const char* what;
        QByteArray bytes;
        QString suffix;
    } cases[] = {
        {"empty", QByteArray(), QString()},
        {"blanks only", EncodeLockFileText(QStringLiteral("   \r")), QString()},
        {"cut at NUL", EncodeLockFileText(QStringLiteral("ivan")) + QByteArray(2, '\0') + EncodeLockFileText("x"),
         QStringLiteral("\r(пользователем ivan)")},
        {"odd byte", EncodeLockFileText(QStringLiteral("ab")) + QByteArray(1, 'c'),
         QStringLiteral("\r(пользователем ab)")},
        {"too long", EncodeLockFileText(QString(3000, u'w')),
         QStringLiteral("\r(пользователем %1)").arg(QString(1024, u'w'))},
    };
    // The lock is taken before the lock file is damaged. Each attempt must still be refused, so
    // the exclusion cannot rest on the lock file's content.
    std::unique_ptr<TFileLock> lock = LockDocumentFile(doc);
    ASSERT_TRUE(lock);
    for (const Case& c : cases) {
        writeBytes(lockName, c.bytes);
        EXPECT_EQ(messageOf([&] { LockDocumentFile(doc); }), FileLockTexts::SFileBusy.arg(doc, c.suffix)) << c.what;
    }
    // A pipe under the lock file's name is not read (reading it would block).
    QFile::remove(lockName);
    // mkfifo fails on an existing name, hence the removal before it. Opening a pipe for reading
    // normally waits for a writer, so a careless read would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(lockName).constData(), 0644), 0);
    EXPECT_EQ(messageOf([&] { LockDocumentFile(doc); }), busy);
    QFile::remove(lockName);
    ReleaseFileLock(lock);
}

TEST_F(FileLocks, StaleLockFilesAreReplacedWithoutFollowingLinks)
{
    const QString doc = makeDocument();
    const QString lockName = GetLockFileName(doc);
    const QString victim = tmp_.file("victim.txt");
    writeBytes(victim, "keep me");
    // The lock file's name now leads to another file. Writing through the link would overwrite
    // "keep me"; the link itself has to be replaced by a regular file.
    ASSERT_TRUE(QFile::link(victim, lockName));
    std::unique_ptr<TFileLock> lock = LockDocumentFile(doc);
    ASSERT_TRUE(lock);
    EXPECT_EQ(fileBytes(victim), QByteArray("keep me"));
    EXPECT_FALSE(QFileInfo(lockName).isSymLink());
    EXPECT_EQ(DecodeLockFileText(fileBytes(lockName)).isEmpty(), false);
    ReleaseFileLock(lock);

    // A read-only lock file left by a killed process.
    writeBytes(lockName, "stale");
    // Without the write bit the old file cannot simply be reopened for writing by an ordinary
    // user, so taking the lock has to replace it.
    ASSERT_TRUE(QFile::setPermissions(lockName, QFile::ReadOwner));
    lock = LockDocumentFile(doc);
    ASSERT_TRUE(lock);
    EXPECT_NE(fileBytes(lockName), QByteArray("stale"));
    ReleaseFileLock(lock);
}

TEST_F(FileLocks, MissingFilesAndFoldersTakeNoLock)
{
    // A missing document, a folder and an empty name all give a null lock without an exception,
    // and no lock file may appear next to a document that does not exist.
    const QString missing = tmp_.file("none.ggd");
    EXPECT_FALSE(LockDocumentFile(missing));
    EXPECT_FALSE(QFileInfo::exists(GetLockFileName(missing)));
    EXPECT_FALSE(LockDocumentFile(tmp_.path()));
    EXPECT_FALSE(LockDocumentFile(QString()));
}

TEST_F(FileLocks, AReadOnlyFileGivesTheSystemError)
{
    const QString doc = makeDocument();
    ASSERT_TRUE(QFile::setPermissions(doc, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // Other users need the execute bit on the folder to reach the document, which matters once the
    // child below has given up root.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp_.path()).constData(), 0755), 0);
    auto attempt = [&]() -> int {
        const QString message = messageOf([&] { LockDocumentFile(doc); });
        // The system's own error text varies, so the message is formatted with an empty one, its
        // last character is cut off and the rest is compared as a prefix.
        if (!message.startsWith(FileLockTexts::SFileSystemError.arg(doc, QString()).chopped(1)))
            return 1;
        // Results: 0 as expected, 1 wrong message, 2 a lock file left behind. The child adds 3
        // when it cannot change user, and the parent 4 when the child did not exit normally.
        return QFileInfo::exists(GetLockFileName(doc)) ? 2 : 0;
    };
    int result = 0;
    if (::geteuid() == 0) {
        // Root writes read-only files: the attempt runs as an unprivileged user.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group has to change first: after setuid the process no longer has the right to
            // call setgid.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            ::_exit(attempt());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    } else {
        result = attempt();
    }
    EXPECT_EQ(result, 0);
}

TEST_F(FileLocks, NetworkFileSystemsAreNotLockedAtOpen)
{
    struct Case {
        std::uint64_t type;
        bool lockable;
    } cases[] = {
        {0xEF53, true},      // ext4
        {0x01021994, true},  // tmpfs
        {0x9123683E, true},  // btrfs
        {0x794C7630, true},  // overlay
        {0x58465342, true},  // xfs
        {0x6969, false},     // NFS
        {0xFF534D42, false}, // CIFS
        {0xFE534D42, false}, // SMB2
        {0x517B, false},     // SMB
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLockableFileSystemType(c.type), c.lockable) << std::hex << c.type;
    // The test's temporary folder itself must lie on a lockable file system for this to hold.
    EXPECT_TRUE(IsLockableDrive(makeDocument()));
    // Neither the file nor its folders exist, so the answer has to come from an existing folder
    // above them.
    EXPECT_TRUE(IsLockableDrive(tmp_.file("not/yet/there.ggd")));
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir()) {
        EXPECT_TRUE(IsLockableDrive(QStringLiteral("/dev/shm/x.ggd")));
    }
    // Server paths are refused in both slash styles, and so is an empty name.
    EXPECT_FALSE(IsLockableDrive(QStringLiteral("//server/share/map.ggd")));
    EXPECT_FALSE(IsLockableDrive(QStringLiteral("\\\\server\\share\\map.ggd")));
    EXPECT_FALSE(IsLockableDrive(QString()));
}

} // namespace

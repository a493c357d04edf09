// The system's side of the process environment, over POSIX and Linux's /proc.
#include "SysEnviron.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

QString SystemUserName()
{
    // The string fields of pwd point into this buffer, so the name is converted to a QString
    // before the function returns.
    std::array<char, 4096> buffer{};
    struct passwd pwd {};
    struct passwd* result = nullptr;
    // getpwuid_r also returns 0 when the user has no entry and reports that by a null result, so
    // both are tested. An empty name falls through to the login name.
    if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr
        && result->pw_name != nullptr && result->pw_name[0] != '\0')
        return QString::fromLocal8Bit(result->pw_name);
    std::array<char, 1024> login{};
    if (::getlogin_r(login.data(), login.size()) == 0 && login[0] != '\0')
        return QString::fromLocal8Bit(login.data());
    return {};
}

std::uint32_t EffectiveUserId() { return static_cast<std::uint32_t>(::geteuid()); }

bool IsTracerAttached()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QByteArray key = "TracerPid:";
    // Files in /proc report size 0, so the text is read line by line until nothing comes. A blank
    // line still holds its newline and does not end the loop.
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        // "TracerPid:" followed by a tab and 0 gives false; a tracer's process id, such as 4242,
        // gives true.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong() != 0;
    }
    return false;
}

// The link is resolved to its target, and canonicalFilePath gives "" when that no longer exists,
// for instance after the program's file was deleted while it runs.
QString ExecutableFilePath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

bool EnsurePrivateFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure yet: whatever holds the name is judged by the checks below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // lstat, not stat: a link planted under the name must not lead us elsewhere.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The mask 077 picks the rights of group and others: 0755 leaves 055 and is tightened, 0700
    // leaves 0 and needs no chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

QString CreateUniqueFolder(const QString& prefix)
{
    // mkdtemp writes the chosen characters over the six X in place, so the pattern is a mutable
    // copy and afterwards holds the result.
    QByteArray pattern = QFile::encodeName(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return QFile::decodeName(pattern);
}

QString CreateUniqueFile(const QString& prefix, const QString& suffix)
{
    // mkostemps needs the length of the suffix in encoded bytes to find the X before it, and that
    // can exceed the number of characters in the QString.
    const QByteArray tail = QFile::encodeName(suffix);
    QByteArray pattern = QFile::encodeName(prefix) + "XXXXXX" + tail;
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(tail.size()), O_CLOEXEC);
    if (fd < 0)
        return {};
    ::close(fd);
    return QFile::decodeName(pattern);
}

int OpenSelfDeletingFile(const QString& name)
{
    if (name.isEmpty())
        return -1;
    const QByteArray native = QFile::encodeName(name);
    // O_TRUNC is left out on purpose: an existing file may be emptied only after the checks on the
    // descriptor have passed.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // A file planted under the name (another user's, or a second name of some other file) is
    // left as it is: only a plain file of ours with no other name is emptied.
    struct stat st {};
    // fstat examines the file that was really opened, whatever the name refers to by now.
    // ftruncate stands last, so a file that fails a check keeps its content.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1
        || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    // Unlinked now, the data lives until the last descriptor closes: delete-on-close.
    if (::unlink(native.constData()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void CloseFileHandle(int handle)
{
    // A negative handle is ignored, so the -1 of a failed OpenSelfDeletingFile may be passed here.
    if (handle >= 0)
        ::close(handle);
}

std::optional<std::int64_t> FileHandleModifiedTime(int handle)
{
    struct stat st {};
    if (::fstat(handle, &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<std::int64_t> FileHandleModifiedTimeNs(int handle)
{
    struct stat st {};
    if (::fstat(handle, &st) != 0)
        return std::nullopt;
    // The product is formed in 64 bits, which hold nanoseconds since 1970 until the year 2262.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::optional<std::uint64_t> FileSystemTypeOf(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    QString probe = QFileInfo(path).absoluteFilePath();
    // Climbs from the path towards the root: for /data/new/file with only /data present, it tries
    // the file, then /data/new, then /data.
    for (;;) {
        struct statfs fs {};
        if (::statfs(QFile::encodeName(probe).constData(), &fs) == 0)
            return static_cast<std::uint64_t>(fs.f_type);
        // Only a missing component moves the search up; an error such as EACCES ends it without a
        // result.
        if (errno != ENOENT && errno != ENOTDIR)
            return std::nullopt;
        const QString parent = QFileInfo(probe).path();
        // The parent of the root is the root itself, which ends the loop.
        if (parent == probe)
            return std::nullopt;
        probe = parent;
    }
}

QString ComputerName()
{
    // 256 characters, 255 usable, like the buffer the lock files were always filled from.
    std::array<char, 256> buffer{};
    // gethostname need not terminate a name it cuts short; the withheld last byte stays zero and
    // ends the text.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0)
        return {};
    return QString::fromLocal8Bit(buffer.data());
}

bool ReplaceWithNewFile(const QString& name, const QByteArray& content, std::uint32_t mode)
{
    const QByteArray native = QFile::encodeName(name);
    if (::unlink(native.constData()) != 0 && errno != ENOENT)
        return false;
    // O_EXCL makes the call fail if something has taken the name again since the unlink.
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    const char* p = content.constData();
    qsizetype left = content.size();
    bool ok = true;
    while (left > 0) {
        // write may accept fewer bytes than offered, so the loop goes on from the first byte not
        // yet taken.
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

int ProbeFileWritable(const QString& name)
{
    const QByteArray native = QFile::encodeName(name);
    // Without O_CREAT a missing file shows as ENOENT. O_NONBLOCK keeps the call from waiting on a
    // named pipe that has no reader.
    int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != ENOENT)
        return errno;
    // With O_EXCL, a file that another process creates in the meantime gives EEXIST and is not
    // unlinked below.
    fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    ::unlink(native.constData());
    return 0;
}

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
#include <unistd.h>

QString SystemUserName()
{
    std::array<char, 4096> buffer{};
    struct passwd pwd {};
    struct passwd* result = nullptr;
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
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong() != 0;
    }
    return false;
}

QString ExecutableFilePath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

bool EnsurePrivateFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // lstat, not stat: a link planted under the name must not lead us elsewhere.
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

QString CreateUniqueFolder(const QString& prefix)
{
    QByteArray pattern = QFile::encodeName(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return QFile::decodeName(pattern);
}

QString CreateUniqueFile(const QString& prefix, const QString& suffix)
{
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
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    // Unlinked now, the data lives until the last descriptor closes: delete-on-close.
    if (::unlink(native.constData()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void CloseFileHandle(int handle)
{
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

// The file-save facility: temporary beside the target, explicit commit by atomic rename (or,
// for a file with several names or an owner we could not keep, by an in-place overwrite after
// a copy aside). A temporary is held with an exclusive flock for its whole life, so a later
// save can tell a temporary of a live save (locked) from one that a killed process left behind
// (unlocked).
#include "FileSave.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString SFileBusy =
    QStringLiteral("Процесс не может получить доступ к файлу, так как этот файл занят другим процессом");
const QString STooManyLinks = QStringLiteral("Слишком много уровней символических ссылок");
const QString SPreviousKeptIn = QStringLiteral("Прежнее содержимое файла сохранено в \"%1\"");

// The temporary's name: "." + the file's name + ".~" + eight hex digits.
constexpr int kTempSuffixDigits = 8;
constexpr int kMaxLinkDepth = 40;

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString baseOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

[[noreturn]] void createError(const QString& fileName, int error)
{
    throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SysErrorMessage(error)));
}

// Whether the kernel's protected_symlinks rule lets this user follow a link found in folder:
// in a sticky world-writable folder only a link of the user or of the folder's owner.
bool mayFollow(const struct stat& link, const struct stat& folder)
{
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Follows the symbolic links of every element of the name to the file it finally names (which
// may not exist yet), refusing a link the kernel would not follow as access denied.
QString resolveLinks(const QString& fileName)
{
    QStringList pending = QFileInfo(fileName).absoluteFilePath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString resolved; // without links; empty for the root
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            resolved.truncate(std::max<qsizetype>(0, resolved.lastIndexOf(QLatin1Char('/'))));
            continue;
        }
        const QString path = resolved + QLatin1Char('/') + part;
        struct stat st {};
        if (::lstat(encoded(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = path;
            continue;
        }
        if (++links > kMaxLinkDepth)
            throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, STooManyLinks));
        struct stat folder {};
        if (::stat(resolved.isEmpty() ? "/" : encoded(resolved).constData(), &folder) != 0 || !mayFollow(st, folder))
            createError(fileName, EACCES);
        char buffer[4096];
        const ssize_t n = ::readlink(encoded(path).constData(), buffer, sizeof buffer);
        if (n < 0 || n == ssize_t(sizeof buffer))
            createError(fileName, n < 0 ? errno : ENAMETOOLONG);
        const QString link = QFile::decodeName(QByteArray(buffer, n));
        pending = link.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
        if (link.startsWith(QLatin1Char('/')))
            resolved.clear();
    }
    return resolved.isEmpty() ? QStringLiteral("/") : resolved;
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Some filesystems refuse fsync on a folder (EINVAL); the rename itself has been made.
    ::fsync(fd);
    ::close(fd);
}

TFileSaveOptions::Ownership ownershipOf(const struct stat& st)
{
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Gives a file a mode, owner and group. The owner can only be set by a privileged process; the
// group where the user belongs to it; both are kept where possible.
void applyOwnership(int fd, const TFileSaveOptions::Ownership& o)
{
    ::fchmod(fd, o.Mode);
    if (::fchown(fd, o.Owner, o.Group) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), o.Group);
    // A change of owner may clear set-id bits: set the mode once more.
    ::fchmod(fd, o.Mode);
}

// Whether this process can give a new file the owner and group o names.
bool canGiveOwnership(const TFileSaveOptions::Ownership& o)
{
    if (::geteuid() == 0)
        return true;
    if (o.Owner != ::geteuid())
        return false;
    if (o.Group == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 0)));
    const int got = ::getgroups(count, groups.data());
    return got >= 0 && std::find(groups.begin(), groups.begin() + got, o.Group) != groups.begin() + got;
}

// Creates a file named prefix + eight random hex digits, exclusively, and holds it with an
// exclusive flock (a stale-temporary sweep of another save may have taken the name between the
// open and the lock: then another name is taken). Returns the descriptor and sets name.
int createUnique(const QString& fileName, const QString& prefix, mode_t mode, QString& name)
{
    for (int attempt = 0;; ++attempt) {
        const uint32_t random = QRandomGenerator::system()->generate();
        const QString candidate = prefix + QStringLiteral("%1").arg(random, kTempSuffixDigits, 16, QLatin1Char('0'));
        const int fd = ::open(encoded(candidate).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 16)
                continue;
            createError(fileName, errno);
        }
        ::flock(fd, LOCK_EX);
        struct stat mine {};
        struct stat named {};
        if (::fstat(fd, &mine) != 0 || ::lstat(encoded(candidate).constData(), &named) != 0
            || mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
            ::close(fd);
            if (attempt < 16)
                continue;
            createError(fileName, EEXIST);
        }
        name = candidate;
        return fd;
    }
}

// Copies size bytes from the start of one descriptor to the start of another, then cuts the
// destination to that size and flushes it; false with errno set on failure.
bool copyContent(int from, int to, off_t size)
{
    std::vector<char> buffer(1 << 20);
    for (off_t pos = 0; pos < size;) {
        const ssize_t n =
            ::pread(from, buffer.data(), static_cast<size_t>(std::min<off_t>(off_t(buffer.size()), size - pos)), pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the source shrank under us
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), pos + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
        }
        pos += n;
    }
    return ::ftruncate(to, size) == 0 && ::fsync(to) == 0;
}

// A descriptor closed with the scope.
struct TDescriptor {
    int fd = -1;
    ~TDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool TSaveFileStream::IsTemporaryOf(const QString& entryName, const QString& targetFileName)
{
    const QString base = baseOf(targetFileName);
    const qsizetype prefix = 1 + base.size() + 2;
    if (entryName.size() != prefix + kTempSuffixDigits || !entryName.startsWith(QLatin1Char('.'))
        || QStringView(entryName).mid(1, base.size()) != base
        || QStringView(entryName).mid(1 + base.size(), 2) != QLatin1String(".~"))
        return false;
    for (qsizetype i = prefix; i < entryName.size(); ++i) {
        const char16_t c = entryName[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

void SaveBackupCopy(const QString& fileName, const QString& backupName)
{
    QString source;
    try {
        source = resolveLinks(fileName);
    } catch (const EFCreateError& e) {
        throw EFOpenError(e.Message());
    }
    TDescriptor from;
    from.fd = ::open(encoded(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from.fd < 0) {
        if (errno == ENOENT)
            return;
        throw EFOpenError(StreamTexts::SFOpenErrorEx.arg(fileName, SysErrorMessage(errno)));
    }
    struct stat st {};
    if (::fstat(from.fd, &st) != 0)
        throw EFOpenError(StreamTexts::SFOpenErrorEx.arg(fileName, SysErrorMessage(errno)));
    TFileSaveOptions options;
    options.OwnershipOf = ownershipOf(st);
    TSaveFileStream backup(backupName, options);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw EReadError(StreamTexts::SReadError + QStringLiteral(". ") + SysErrorMessage(errno));
        if (n == 0)
            break;
        backup.WriteBuffer(buffer.data(), n);
    }
    backup.Commit();
}

void RemoveStaleSaveTemporaries(const QString& fileName)
{
    const QString target = resolveLinks(fileName);
    const QString folder = folderOf(target);
    DIR* dir = ::opendir(encoded(folder).constData());
    if (!dir)
        return;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!TSaveFileStream::IsTemporaryOf(name, target))
            continue;
        const QByteArray path = encoded(folder + QLatin1Char('/') + name);
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st {};
        // A live save holds its temporary locked; only unlocked ones of this user are stale.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat now {};
            if (::lstat(path.constData(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                ::unlink(path.constData());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

TSaveFileStream::TSaveFileStream(const QString& fileName, const TFileSaveOptions& options)
    : THandleStream(-1), fileName_(fileName), ownership_(options.OwnershipOf), heldByCaller_(options.HeldByCaller)
{
    target_ = resolveLinks(fileName);
    struct stat existing {};
    const bool exists = ::stat(encoded(target_).constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        createError(fileName, EISDIR);
    // A file the user may not write is not replaced, even where its folder would allow it.
    if (exists && ::faccessat(AT_FDCWD, encoded(target_).constData(), W_OK, AT_EACCESS) != 0)
        createError(fileName, errno);
    if (!heldByCaller_ && !FileShareAllows(target_, FileMode::fmCreate))
        throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SFileBusy));
    RemoveStaleSaveTemporaries(target_);

    if (exists) {
        // Other names of the file, and an owner or group a new file could not get, both stay
        // only if the file itself is rewritten.
        const TFileSaveOptions::Ownership own = ownershipOf(existing);
        inPlace_ = S_ISREG(existing.st_mode) && (existing.st_nlink > 1 || !canGiveOwnership(own));
        if (!ownership_ && !inPlace_)
            ownership_ = own;
        targetDevice_ = existing.st_dev;
        targetInode_ = existing.st_ino;
    }
    const QString prefix = folderOf(target_) + QStringLiteral("/.") + baseOf(target_) + QStringLiteral(".~");
    // The content of an existing file is private while it is written; it gets the file's mode
    // when complete.
    const mode_t createMode = exists ? 0600 : options.NewFileMode;
    const int fd = createUnique(fileName, prefix, createMode, temp_);
    if (ownership_ && !inPlace_)
        applyOwnership(fd, *ownership_);
    handle_ = fd;
}

TSaveFileStream::~TSaveFileStream() { discard(); }

void TSaveFileStream::discard() noexcept
{
    if (!temp_.isEmpty())
        ::unlink(encoded(temp_).constData());
    temp_.clear();
    if (handle_ >= 0)
        ::close(handle_);
    handle_ = -1;
}

int64_t TSaveFileStream::Write(const void* buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    if (handle_ < 0)
        throw EWriteError(StreamTexts::SWriteError);
    for (;;) {
        const ssize_t n = ::write(handle_, buffer, static_cast<size_t>(count));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throw EWriteError(StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(errno));
    }
}

void TSaveFileStream::Commit()
{
    if (committed_)
        return;
    if (handle_ < 0)
        throw EWriteError(StreamTexts::SWriteError);
    if (::fsync(handle_) != 0)
        throw EWriteError(StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(errno));
    if (!heldByCaller_ && !FileShareAllows(target_, FileMode::fmCreate))
        throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName_, SFileBusy));
    if (inPlace_) {
        commitInPlace();
        return;
    }
    if (::rename(encoded(temp_).constData(), encoded(target_).constData()) != 0)
        createError(fileName_, errno);
    committed_ = true;
    temp_.clear();
    ::close(handle_);
    handle_ = -1;
    syncFolder(folderOf(target_));
}

void TSaveFileStream::commitInPlace()
{
    TDescriptor target;
    target.fd = ::open(encoded(target_).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (target.fd < 0)
        createError(fileName_, errno);
    struct stat st {};
    if (::fstat(target.fd, &st) != 0)
        createError(fileName_, errno);
    // Replaced by another file since the save began: that one is not ours to overwrite.
    if (st.st_dev != targetDevice_ || st.st_ino != targetInode_ || !S_ISREG(st.st_mode))
        createError(fileName_, ESTALE);
    const off_t newSize = ::lseek(handle_, 0, SEEK_END);
    if (newSize < 0)
        throw EWriteError(StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(errno));

    // The previous content first goes aside, complete and flushed; only then is the file touched.
    QString aside;
    TDescriptor kept;
    kept.fd = createUnique(
        fileName_, folderOf(target_) + QStringLiteral("/.") + baseOf(target_) + QStringLiteral(".~old~"), 0600, aside);
    if (!copyContent(target.fd, kept.fd, st.st_size)) {
        const int error = errno;
        ::unlink(encoded(aside).constData());
        throw EWriteError(StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(error));
    }
    if (!copyContent(handle_, target.fd, newSize)) {
        const int error = errno;
        QString message = StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(error);
        // Putting back the old bytes needs no more room than they took.
        if (copyContent(kept.fd, target.fd, st.st_size))
            ::unlink(encoded(aside).constData());
        else
            message += QStringLiteral(". ") + SPreviousKeptIn.arg(aside);
        throw EWriteError(message);
    }
    if (ownership_)
        applyOwnership(target.fd, *ownership_);
    ::unlink(encoded(aside).constData());
    committed_ = true;
    discard();
}

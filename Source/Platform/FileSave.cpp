// The file-save facility: temporary beside the target, explicit commit by atomic rename.
// A temporary is held with an exclusive flock for its whole life, so a later save can tell a
// temporary of a live save (locked) from one that a killed process left behind (unlocked).
#include "FileSave.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString SFileBusy = QStringLiteral("Процесс не может получить доступ к файлу, так как этот файл занят другим процессом");
const QString STooManyLinks = QStringLiteral("Слишком много уровней символических ссылок");

// The temporary's name: "." + the file's name + ".~" + eight hex digits.
constexpr int kTempSuffixDigits = 8;
constexpr int kMaxLinkDepth = 40;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString baseOf(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

[[noreturn]] void createError(const QString& fileName, int error)
{
    throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SysErrorMessage(error)));
}

// Follows symbolic links to the file they finally name (which may not exist yet).
QString resolveLinks(const QString& fileName)
{
    QString path = QFileInfo(fileName).absoluteFilePath();
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        struct stat st {};
        if (::lstat(encoded(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char buffer[4096];
        const ssize_t n = ::readlink(encoded(path).constData(), buffer, sizeof buffer - 1);
        if (n < 0)
            createError(fileName, errno);
        const QString link = QFile::decodeName(QByteArray(buffer, n));
        path = link.startsWith(QLatin1Char('/')) ? link : folderOf(path) + QLatin1Char('/') + link;
        path = QFileInfo(path).absoluteFilePath();
    }
    throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, STooManyLinks));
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

// Gives the temporary the target's mode, owner and group. The owner can only be set by a
// privileged process; the group where the user belongs to it; both are kept where possible.
void copyOwnership(int fd, const struct stat& target)
{
    ::fchmod(fd, target.st_mode & 07777);
    if (::fchown(fd, target.st_uid, target.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
    // A change of owner may clear set-id bits: set the mode once more.
    ::fchmod(fd, target.st_mode & 07777);
}

} // namespace

bool TSaveFileStream::IsTemporaryOf(const QString& entryName, const QString& targetFileName)
{
    const QString base = baseOf(targetFileName);
    const qsizetype prefix = 1 + base.size() + 2;
    if (entryName.size() != prefix + kTempSuffixDigits || !entryName.startsWith(QLatin1Char('.')) ||
        QStringView(entryName).mid(1, base.size()) != base ||
        QStringView(entryName).mid(1 + base.size(), 2) != QLatin1String(".~"))
        return false;
    for (qsizetype i = prefix; i < entryName.size(); ++i) {
        const char16_t c = entryName[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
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
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat now {};
            if (::lstat(path.constData(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
                ::unlink(path.constData());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

TSaveFileStream::TSaveFileStream(const QString& fileName, const TFileSaveOptions& options)
    : THandleStream(-1), fileName_(fileName), heldByCaller_(options.HeldByCaller)
{
    target_ = resolveLinks(fileName);
    struct stat existing {};
    const bool exists = ::stat(encoded(target_).constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        createError(fileName, EISDIR);
    if (!heldByCaller_ && !FileShareAllows(target_, FileMode::fmCreate))
        throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SFileBusy));
    RemoveStaleSaveTemporaries(target_);

    const QString prefix = folderOf(target_) + QStringLiteral("/.") + baseOf(target_) + QStringLiteral(".~");
    // The content of an existing file is private while it is written; it gets the file's mode
    // when complete.
    const mode_t createMode = exists ? 0600 : options.NewFileMode;
    for (int attempt = 0;; ++attempt) {
        const uint32_t random = QRandomGenerator::global()->generate();
        const QString temp = prefix + QStringLiteral("%1").arg(random, kTempSuffixDigits, 16, QLatin1Char('0'));
        const int fd = ::open(encoded(temp).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 16)
                continue;
            createError(fileName, errno);
        }
        // Held until the temporary is renamed or removed. A stale-temporary sweep of another
        // save may have taken the name between the open and the lock: then take another.
        ::flock(fd, LOCK_EX);
        struct stat mine {};
        struct stat named {};
        if (::fstat(fd, &mine) != 0 || ::lstat(encoded(temp).constData(), &named) != 0 ||
            mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
            ::close(fd);
            if (attempt < 16)
                continue;
            createError(fileName, EEXIST);
        }
        if (exists)
            copyOwnership(fd, existing);
        handle_ = fd;
        temp_ = temp;
        return;
    }
}

TSaveFileStream::~TSaveFileStream()
{
    discard();
}

void TSaveFileStream::discard() noexcept
{
    if (!committed_ && !temp_.isEmpty())
        ::unlink(encoded(temp_).constData());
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
    if (::rename(encoded(temp_).constData(), encoded(target_).constData()) != 0)
        createError(fileName_, errno);
    committed_ = true;
    temp_.clear();
    ::close(handle_);
    handle_ = -1;
    syncFolder(folderOf(target_));
}

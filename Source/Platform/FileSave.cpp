// The file-save facility: temporary beside the target, explicit commit by atomic rename (or,
// for a file with several names or an owner we could not keep, by an in-place overwrite after
// a copy aside). A temporary is held with an exclusive flock for its whole life, so a later
// save can tell a temporary of a live save (locked) from one that a killed process left behind
// (unlocked).
#include "FileSave.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const QString SFileBusy =
    QStringLiteral("Процесс не может получить доступ к файлу, так как этот файл занят другим процессом");
const QString STooManyLinks = QStringLiteral("Слишком много уровней символических ссылок");
const QString SPreviousKeptIn = QStringLiteral("Прежнее содержимое файла сохранено в \"%1\"");
const QString SBackupSkipped = QStringLiteral("Резервная копия не создана: \"%1\" — символическая ссылка "
                                              "другого пользователя");
const QString SSaveInterrupted = QStringLiteral("Сохранение файла было прервано, и восстановить его прежнее "
                                                "содержимое не удалось: оно сохранено в \"%1\"");
const QString SSaveInterruptedCopyGone =
    QStringLiteral("Сохранение файла было прервано, и содержимое файла может быть неполным: копии прежнего "
                   "содержимого \"%1\" больше нет");
const QString SRolledBack = QStringLiteral("Сохранение файла \"%1\" было прервано и отменено: открыта прежняя "
                                           "версия файла");
const QString SNoRewriteMark =
    QStringLiteral("Файл можно сохранить только перезаписью на месте (у него несколько имён или владелец, которого "
                   "не дать новому файлу), а его файловая система не хранит пометку перезаписи, без которой "
                   "прерванное сохранение испортило бы файл. Сохраните документ под другим именем");

// An in-place rewrite is marked on the file itself (so every name of it finds the mark) with the
// path of its journal, the complete copy of the previous content, and with what the mark can be
// checked against when that copy is gone: the identity of the marked file and the size and
// digest of its previous and new content. The journal names the file it belongs to.
constexpr char kJournalMark[] = "user.kelvo.rewriting";
constexpr char kJournalOf[] = "user.kelvo.journal-of";
const QString kJournalInfix = QStringLiteral(".~old~");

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

// Raises the refusal with the system's reason, leaving the reason in errno for callers that
// give result codes.
[[noreturn]] void createError(const QString& fileName, int error)
{
    EFCreateError refusal(StreamTexts::SFCreateErrorEx.arg(fileName, SysErrorMessage(error)));
    errno = error;
    throw refusal;
}

// Whether the kernel's protected_symlinks rule lets this user follow a link found in folder:
// in a sticky world-writable folder only a link of the user or of the folder's owner.
bool mayFollow(const struct stat& link, const struct stat& folder)
{
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Whether the name itself is a link the kernel would not follow for this user.
bool isPlantedLink(const QString& name)
{
    const QString path = QFileInfo(name).absoluteFilePath();
    struct stat link {};
    struct stat folder {};
    return ::lstat(encoded(path).constData(), &link) == 0 && S_ISLNK(link.st_mode)
           && ::stat(encoded(folderOf(path)).constData(), &folder) == 0 && !mayFollow(link, folder);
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

// The points of a journaled rewrite where a test may have the process killed, to show that
// every moment of it can be recovered from. KELVO_SAVE_KILL_AT=N kills at the N-th point of
// each rewrite or recovery; unset, nothing happens.
class TKillPoints {
public:
    TKillPoints() : killAt_(qEnvironmentVariableIntValue("KELVO_SAVE_KILL_AT")) {}
    void Reach()
    {
        if (killAt_ > 0 && ++reached_ == killAt_)
            ::raise(SIGKILL);
    }

private:
    int killAt_;
    int reached_ = 0;
};

// Copies size bytes from the start of one descriptor to the start of another, then cuts the
// destination to that size and flushes it; false with errno set on failure. The bytes copied
// go into digest too when one is given.
bool copyContent(int from, int to, off_t size, TKillPoints* kill = nullptr, QCryptographicHash* digest = nullptr)
{
    std::vector<char> buffer(1 << 18);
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
        if (digest)
            digest->addData(QByteArrayView(buffer.data(), n));
        pos += n;
        if (kill)
            kill->Reach();
    }
    return ::ftruncate(to, size) == 0 && ::fsync(to) == 0;
}

constexpr QCryptographicHash::Algorithm kDigest = QCryptographicHash::Blake2b_256;

// "size:digest" of a content, as a rewrite mark records it.
QByteArray contentSum(off_t size, const QCryptographicHash& digest)
{
    return QByteArray::number(qint64(size)) + ':' + digest.result().toHex();
}

// The sum of the whole content of a descriptor; empty when it cannot be read.
QByteArray contentSumOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    QCryptographicHash digest(kDigest);
    std::vector<char> buffer(1 << 18);
    for (off_t pos = 0; pos < st.st_size;) {
        const ssize_t n = ::pread(fd, buffer.data(),
                                  static_cast<size_t>(std::min<off_t>(off_t(buffer.size()), st.st_size - pos)), pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        digest.addData(QByteArrayView(buffer.data(), n));
        pos += n;
    }
    return contentSum(st.st_size, digest);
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

QByteArray identityOf(const struct stat& st)
{
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

// What the mark of an in-place rewrite says. Written as "identity oldSum newSum journal"; a
// mark of an earlier version of this facility holds the journal's path alone.
struct TRewriteMark {
    QString Journal;
    QByteArray Identity; // device:inode of the file the mark was put on
    QByteArray OldSum;   // size:digest of the previous content
    QByteArray NewSum;   // and of the content being written

    QByteArray Value() const { return Identity + ' ' + OldSum + ' ' + NewSum + ' ' + encoded(Journal); }
};

// The mark an interrupted in-place rewrite left on the open file.
std::optional<TRewriteMark> rewriteMarkOf(int fd)
{
    char buffer[8192];
    const ssize_t n = ::fgetxattr(fd, kJournalMark, buffer, sizeof buffer);
    if (n <= 0)
        return std::nullopt;
    const QByteArray value(buffer, int(n));
    TRewriteMark mark;
    if (value.startsWith('/')) {
        mark.Journal = QFile::decodeName(value);
        return mark;
    }
    qsizetype from = 0;
    for (QByteArray* field : {&mark.Identity, &mark.OldSum, &mark.NewSum}) {
        const qsizetype space = value.indexOf(' ', from);
        if (space < 0)
            return mark; // unreadable: nothing to check it against, no journal to take
        *field = value.mid(from, space - from);
        from = space + 1;
    }
    mark.Journal = QFile::decodeName(value.mid(from));
    return mark;
}

// The journal named by the mark of an interrupted in-place rewrite of the open file, or empty.
QString journalMarkOf(int fd)
{
    const std::optional<TRewriteMark> mark = rewriteMarkOf(fd);
    return mark ? mark->Journal : QString();
}

// Whether the journal is the complete copy of the previous content of the file with this
// identity: it names the file, and only someone who could write the file could have made it.
bool journalBelongsTo(int journal, const struct stat& file, const QByteArray& identity)
{
    struct stat js {};
    if (::fstat(journal, &js) != 0 || !S_ISREG(js.st_mode))
        return false;
    if (js.st_uid != file.st_uid && js.st_uid != ::geteuid() && js.st_gid != file.st_gid)
        return false;
    char buffer[64];
    const ssize_t n = ::fgetxattr(journal, kJournalOf, buffer, sizeof buffer);
    return n > 0 && QByteArray(buffer, int(n)) == identity;
}

// Whether a name is one of the journals this facility makes for the given file name:
// "." + the file's name + ".~old~" + eight hex digits.
bool isJournalOf(const QString& entryName, const QString& base)
{
    const qsizetype prefix = 1 + base.size() + kJournalInfix.size();
    if (entryName.size() != prefix + kTempSuffixDigits || !entryName.startsWith(QLatin1Char('.'))
        || QStringView(entryName).mid(1, base.size()) != base
        || QStringView(entryName).mid(1 + base.size(), kJournalInfix.size()) != kJournalInfix)
        return false;
    for (qsizetype i = prefix; i < entryName.size(); ++i) {
        const char16_t c = entryName[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// Unlinks path if it still names the file fd holds.
void unlinkIfSame(const QByteArray& path, int fd)
{
    struct stat held {};
    struct stat now {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.constData(), &now) == 0 && now.st_ino == held.st_ino
        && now.st_dev == held.st_dev)
        ::unlink(path.constData());
}

// Removes what killed saves of target left in its folder: unlocked temporaries (of this user,
// or of anyone once an interrupted save has been recovered), and unlocked journals that no
// mark refers to any more (incomplete ones, which were made before the file was touched, and
// those of a rewrite already rolled back).
void sweepFolder(const QString& target, bool anyOwner)
{
    const QString folder = folderOf(target);
    const QString base = baseOf(target);
    DIR* dir = ::opendir(encoded(folder).constData());
    if (!dir)
        return;
    struct stat file {};
    QString mark;
    bool fileKnown = false;
    {
        TDescriptor fd;
        fd.fd = ::open(encoded(target).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd.fd >= 0 && ::fstat(fd.fd, &file) == 0) {
            fileKnown = true;
            mark = journalMarkOf(fd.fd);
        }
    }
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        const bool temporary = TSaveFileStream::IsTemporaryOf(name, target);
        if (!temporary && !isJournalOf(name, base))
            continue;
        const QString full = folder + QLatin1Char('/') + name;
        const QByteArray path = encoded(full);
        TDescriptor fd;
        fd.fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd.fd < 0)
            continue;
        struct stat st {};
        // A live save holds its temporary and its journal locked.
        if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        if (temporary) {
            if (anyOwner || st.st_uid == me)
                unlinkIfSame(path, fd.fd);
            continue;
        }
        char buffer[64];
        const ssize_t n = ::fgetxattr(fd.fd, kJournalOf, buffer, sizeof buffer);
        const bool incomplete = n <= 0;
        const bool rolledBack = fileKnown && n > 0 && QByteArray(buffer, int(n)) == identityOf(file) && mark != full;
        if (incomplete || rolledBack)
            unlinkIfSame(path, fd.fd);
    }
    ::closedir(dir);
}

// Who hears of a rollback made by an opening.
TRolledBackSaveNotice& rolledBackSaveNotice()
{
    static TRolledBackSaveNotice notice;
    return notice;
}

} // namespace

TRolledBackSaveNotice SetRolledBackSaveNotice(TRolledBackSaveNotice notice)
{
    return std::exchange(rolledBackSaveNotice(), std::move(notice));
}

QString RolledBackSaveMessage(const QString& fileName) { return SRolledBack.arg(fileName); }

int RecoverInterruptedSave(int fd, QString& journal, bool opening)
{
    const std::optional<TRewriteMark> mark = rewriteMarkOf(fd);
    journal = mark ? mark->Journal : QString();
    if (!mark)
        return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    // The same file, for writing: the name fd was opened by may have changed since.
    TDescriptor file;
    file.fd = ::open((QByteArray("/proc/self/fd/") + QByteArray::number(fd)).constData(), O_RDWR | O_CLOEXEC);
    if (file.fd < 0)
        return errno;
    // A mark that names another file was copied with this one (cp -a keeps attributes): the
    // journal, if still there, belongs to the original and stays.
    const QByteArray identity = identityOf(st);
    const bool copied = !mark->Identity.isEmpty() && mark->Identity != identity;
    TDescriptor kept;
    kept.fd = ::open(encoded(journal).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int journalError = kept.fd < 0 ? errno : 0;
    const bool haveJournal = kept.fd >= 0 && journalBelongsTo(kept.fd, st, copied ? mark->Identity : identity);
    // The save that wrote the mark still runs while it holds its journal.
    if (haveJournal && ::flock(kept.fd, LOCK_EX | LOCK_NB) != 0)
        return EBUSY;
    if (journalMarkOf(file.fd) != journal)
        return 0; // it finished meanwhile
    const auto clearMark = [&] { return ::fremovexattr(file.fd, kJournalMark) == 0 && ::fsync(file.fd) == 0; };
    TKillPoints kill;
    if (haveJournal && !copied) {
        struct stat js {};
        if (::fstat(kept.fd, &js) != 0 || !copyContent(kept.fd, file.fd, js.st_size, &kill) || !clearMark())
            return errno;
        kill.Reach();
        unlinkIfSame(encoded(journal), kept.fd);
        const QString journalName = baseOf(journal);
        const QString base = journalName.mid(1, journalName.size() - 1 - kJournalInfix.size() - kTempSuffixDigits);
        sweepFolder(folderOf(journal) + QLatin1Char('/') + base, true);
        if (opening && rolledBackSaveNotice()) {
            char name[4096];
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
            const ssize_t n = ::readlink(link.constData(), name, sizeof name);
            rolledBackSaveNotice()(n > 0 ? QFile::decodeName(QByteArray(name, int(n)))
                                         : folderOf(journal) + QLatin1Char('/') + base);
        }
        return 0;
    }
    // Without its journal the mark is checked against what is there: whole content, old or
    // new, only lost its mark; a torn copy of a marked file takes the original's journal.
    if (!mark->OldSum.isEmpty()) {
        const QByteArray sum = contentSumOf(file.fd);
        if (sum == mark->OldSum || sum == mark->NewSum)
            return clearMark() ? 0 : errno;
        if (haveJournal && contentSumOf(kept.fd) == mark->OldSum) {
            struct stat js {};
            if (::fstat(kept.fd, &js) != 0 || !copyContent(kept.fd, file.fd, js.st_size) || !clearMark())
                return errno;
            return 0;
        }
    }
    return haveJournal ? EINVAL : journalError != 0 ? journalError : EINVAL;
}

QString InterruptedSaveMessage(const QString& journal)
{
    return QFileInfo::exists(journal) ? SSaveInterrupted.arg(journal) : SSaveInterruptedCopyGone.arg(journal);
}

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

QString SaveBackupCopy(const QString& fileName, const QString& backupName)
{
    QString source;
    try {
        source = resolveLinks(fileName);
    } catch (const EFCreateError& e) {
        throw EFOpenError(e.Message());
    }
    TDescriptor from;
    // Without blocking: a pipe would wait for a writer before fstat could refuse it.
    from.fd = ::open(encoded(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat kind {};
    if (from.fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return {};
        // A socket does not open at all, a device not on a file system mounted without devices.
        const bool notFile = ::stat(encoded(source).constData(), &kind) == 0 && !S_ISREG(kind.st_mode);
        throw EFOpenError(
            StreamTexts::SFOpenErrorEx.arg(fileName, notFile ? StreamTexts::SNotRegularFile : SysErrorMessage(error)));
    }
    if (::fstat(from.fd, &kind) != 0 || !S_ISREG(kind.st_mode))
        throw EFOpenError(StreamTexts::SFOpenErrorEx.arg(fileName, StreamTexts::SNotRegularFile));
    ::fcntl(from.fd, F_SETFL, ::fcntl(from.fd, F_GETFL) & ~O_NONBLOCK);
    QString journal;
    if (const int error = RecoverInterruptedSave(from.fd, journal); error != 0)
        throw EFOpenError(
            StreamTexts::SFOpenErrorEx.arg(fileName, error == EBUSY ? SFileBusy : InterruptedSaveMessage(journal)));
    struct stat st {};
    if (::fstat(from.fd, &st) != 0)
        throw EFOpenError(StreamTexts::SFOpenErrorEx.arg(fileName, SysErrorMessage(errno)));
    TFileSaveOptions options;
    options.OwnershipOf = ownershipOf(st);
    std::optional<TSaveFileStream> made;
    try {
        made.emplace(backupName, options);
    } catch (const EFCreateError&) {
        if (!isPlantedLink(backupName))
            throw;
        return SBackupSkipped.arg(backupName);
    }
    TSaveFileStream& backup = *made;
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
    return {};
}

void RemoveStaleSaveTemporaries(const QString& fileName) { sweepFolder(resolveLinks(fileName), false); }

TSaveFileStream::TSaveFileStream(const QString& fileName, const TFileSaveOptions& options)
    : THandleStream(-1), fileName_(fileName), ownership_(options.OwnershipOf), heldByCaller_(options.HeldByCaller)
{
    target_ = resolveLinks(fileName);
    struct stat existing {};
    const bool exists = ::stat(encoded(target_).constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        createError(fileName, EISDIR);
    // A device, a pipe or a socket is never replaced by a file, nor written (a pipe would hang).
    if (exists && !S_ISREG(existing.st_mode)) {
        errno = EINVAL;
        throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, StreamTexts::SNotRegularFile));
    }
    // A file the user may not write is not replaced, even where its folder would allow it.
    if (exists && ::faccessat(AT_FDCWD, encoded(target_).constData(), W_OK, AT_EACCESS) != 0)
        createError(fileName, errno);
    if (!heldByCaller_ && !FileShareAllows(target_, FileMode::fmCreate))
        throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SFileBusy));
    if (exists) {
        // An interrupted rewrite is rolled back before anything else happens to the file.
        TDescriptor current;
        current.fd = ::open(encoded(target_).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        QString journal;
        if (current.fd >= 0) {
            const int error = RecoverInterruptedSave(current.fd, journal);
            if (error == EBUSY)
                throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SFileBusy));
            if (error != 0)
                throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, InterruptedSaveMessage(journal)));
        }
    }
    sweepFolder(target_, false);

    if (exists) {
        // Other names of the file, and an owner or group a new file could not get, both stay
        // only if the file itself is rewritten.
        const TFileSaveOptions::Ownership own = ownershipOf(existing);
        inPlace_ = existing.st_nlink > 1 || !canGiveOwnership(own);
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
    handle_ = fd;
    // A file system that cannot mark a rewrite (no user extended attributes: ramfs, many network
    // mounts) is found out before anything is written; the temporary lies on the same one.
    if (inPlace_ && ::fsetxattr(fd, kJournalOf, "", 0, 0) != 0 && errno == ENOTSUP) {
        discard();
        throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName, SNoRewriteMark));
    }
    if (ownership_ && !inPlace_)
        applyOwnership(fd, *ownership_);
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
    target.fd = ::open(encoded(target_).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
    const auto writeFailed = [](int error) {
        throw EWriteError(StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(error));
    };
    TRewriteMark mark;
    mark.Identity = identityOf(st);
    mark.NewSum = contentSumOf(handle_);
    if (mark.NewSum.isEmpty())
        writeFailed(errno);

    // A rollback journal: the previous content goes aside, complete and flushed, with the
    // file's own owner, group and mode; then the file is marked as being rewritten. Only then is
    // it touched. A process killed from here on leaves the mark, and the next opening of any of
    // the file's names puts the previous content back.
    TKillPoints kill;
    TDescriptor kept;
    kept.fd = createUnique(fileName_, folderOf(target_) + QStringLiteral("/.") + baseOf(target_) + kJournalInfix, 0600,
                           mark.Journal);
    const QByteArray asidePath = encoded(mark.Journal);
    kill.Reach();
    QCryptographicHash oldDigest(kDigest);
    if (!copyContent(target.fd, kept.fd, st.st_size, &kill, &oldDigest)) {
        const int error = errno;
        ::unlink(asidePath.constData());
        writeFailed(error);
    }
    mark.OldSum = contentSum(st.st_size, oldDigest);
    mark.Journal = QFileInfo(mark.Journal).absoluteFilePath();
    applyOwnership(kept.fd, ownershipOf(st));
    const QByteArray markValue = mark.Value();
    bool journaled = ::fsetxattr(kept.fd, kJournalOf, mark.Identity.constData(), size_t(mark.Identity.size()), 0) == 0
                     && ::fsync(kept.fd) == 0;
    if (journaled) {
        syncFolder(folderOf(target_));
        kill.Reach();
        journaled = ::fsetxattr(target.fd, kJournalMark, markValue.constData(), size_t(markValue.size()), 0) == 0;
    }
    // Without the mark a process killed while the file is rewritten would leave it torn, and
    // nobody would know: the file is not touched.
    if (!journaled) {
        const int error = errno;
        ::unlink(asidePath.constData());
        if (error == ENOTSUP)
            throw EFCreateError(StreamTexts::SFCreateErrorEx.arg(fileName_, SNoRewriteMark));
        writeFailed(error);
    }
    if (::fsync(target.fd) != 0) {
        const int error = errno;
        ::fremovexattr(target.fd, kJournalMark);
        ::unlink(asidePath.constData());
        writeFailed(error);
    }
    kill.Reach();

    if (!copyContent(handle_, target.fd, newSize, &kill)) {
        const int error = errno;
        QString message = StreamTexts::SWriteError + QStringLiteral(". ") + SysErrorMessage(error);
        // Putting back the old bytes needs no more room than they took.
        if (copyContent(kept.fd, target.fd, st.st_size) && ::fremovexattr(target.fd, kJournalMark) == 0
            && ::fsync(target.fd) == 0)
            ::unlink(asidePath.constData());
        else
            message += QStringLiteral(". ") + SPreviousKeptIn.arg(mark.Journal);
        throw EWriteError(message);
    }
    if (ownership_)
        applyOwnership(target.fd, *ownership_);
    kill.Reach();
    // The new content is flushed: the mark goes, then the journal.
    if (::fremovexattr(target.fd, kJournalMark) != 0 || ::fsync(target.fd) != 0) {
        // The content is complete; a mark that stays would only roll it back on the next opening.
        const int error = errno;
        writeFailed(error);
    }
    kill.Reach();
    ::unlink(asidePath.constData());
    committed_ = true;
    discard();
}

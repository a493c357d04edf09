// Locks on document files: the deny-write handle, the lock file and the drive test.
#include "FileLocks.h"

#include "GenUtils.h"
#include "SysEnviron.h"

#include <QFile>
#include <QFileInfo>
#include <array>

using namespace FileLockTexts;

namespace {

// The most of a lock file's text that is shown.
constexpr qsizetype kMaxLockTextChars = 1024;

// Lock files are read-only to everyone, as they were hidden and read-only.
constexpr std::uint32_t kLockFileMode = 0444;

// File systems whose locks and time stamps live on another machine: their files are not
// locked at open (statfs f_type codes).
constexpr std::array<std::uint64_t, 12> kNetworkFileSystems{
    0x6969,     // NFS
    0x517B,     // SMB
    0xFF534D42, // CIFS
    0xFE534D42, // SMB2
    0x73757245, // Coda
    0x5346414F, // AFS
    0x6B414653, // kAFS
    0x564C,     // NCP
    0x00C36400, // Ceph
    0x01021997, // 9P
    0x0BD00BD0, // Lustre
    0x65735546, // FUSE: often a remote mount (sshfs, gvfs), whose locks cannot be trusted
};

// Who holds the lock on fileName, from its lock file; "" when that cannot be read.
QString lockHolder(const QString& fileName)
{
    const QString lockName = GetLockFileName(fileName);
    // Only a regular file is read: a pipe planted under the name would block the read.
    if (!QFileInfo(lockName).isFile())
        return {};
    int error = 0;
    const std::unique_ptr<TFileStream> stream =
        TFileStream::TryOpen(lockName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite, error);
    if (!stream)
        return {};
    QByteArray bytes(kMaxLockTextChars * 2, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const int64_t n = stream->Read(bytes.data() + got, bytes.size() - got);
        if (n <= 0)
            break;
        got += n;
    }
    bytes.truncate(got);
    return DecodeLockFileText(bytes);
}

void writeLockFile(const QString& fileName)
{
    const QString text = MakeLockFileText(GetCurrentUserName(), GetRegisteredOrganization(), ComputerName());
    // A lock file that cannot be made leaves the lock without it.
    ReplaceWithNewFile(GetLockFileName(fileName), EncodeLockFileText(text), kLockFileMode);
}

} // namespace

QString ExtractFileExt(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const qsizetype sep = std::max(fileName.lastIndexOf(u'/'), fileName.lastIndexOf(u'\\'));
    return dot > sep ? fileName.mid(dot) : QString();
}

TFileLock::TFileLock(const QString& fileName)
    : TFileStream(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite), documentName_(fileName)
{}

QString GetLockFileName(const QString& fileName)
{
    const QString ext = ExtractFileExt(fileName);
    const QString base = fileName.left(fileName.size() - ext.size());
    if (ext.size() < 2)
        return base + QStringLiteral(".$");
    return base + u'.' + u'$' + ext.mid(1);
}

QString MakeLockFileText(const QString& user, const QString& organization, const QString& computer)
{
    const QString org = organization.isEmpty() ? QString() : SOrganization.arg(organization);
    return SLockFileText.arg(user, org, computer);
}

QByteArray EncodeLockFileText(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        bytes.append(static_cast<char>(u & 0xFF));
        bytes.append(static_cast<char>(u >> 8));
    }
    return bytes;
}

QString DecodeLockFileText(const QByteArray& bytes)
{
    const qsizetype units = std::min<qsizetype>(bytes.size() / 2, kMaxLockTextChars);
    QString text;
    text.reserve(units);
    for (qsizetype i = 0; i < units; ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        const char16_t u = static_cast<char16_t>(lo | (hi << 8));
        if (u == 0)
            break;
        text.append(QChar(u));
    }
    return text.trimmed();
}

std::unique_ptr<TFileLock> LockDocumentFile(const QString& fileName)
{
    if (fileName.isEmpty() || !QFileInfo(fileName).isFile())
        return nullptr;
    int error = 0;
    {
        // The probe asks for what every writer asks for; a holder's deny-write refuses it.
        const std::unique_ptr<TFileStream> probe =
            TFileStream::TryOpen(fileName, FileMode::fmOpenReadWrite | FileMode::fmShareDenyWrite, error);
        if (!probe) {
            if (error == kSharingViolationError) {
                const QString holder = lockHolder(fileName);
                throw EFileLockError(SFileBusy.arg(fileName, holder.isEmpty() ? QString() : SFileBusyBy.arg(holder)));
            }
            throw EFileLockError(SFileSystemError.arg(fileName, SysErrorMessage(error).trimmed()));
        }
    }
    std::unique_ptr<TFileLock> lock;
    try {
        lock = std::make_unique<TFileLock>(fileName);
    } catch (const EFOpenError& e) {
        // Someone took the file between the probe and the lock.
        const QString holder = lockHolder(fileName);
        throw EFileLockError(SFileBusy.arg(fileName, holder.isEmpty() ? QString() : SFileBusyBy.arg(holder)));
    }
    writeLockFile(fileName);
    return lock;
}

void ReleaseFileLock(std::unique_ptr<TFileLock>& lock)
{
    if (!lock)
        return;
    QFile::remove(GetLockFileName(lock->DocumentName()));
    lock.reset();
}

bool IsLockableFileSystemType(std::uint64_t type)
{
    for (const std::uint64_t network : kNetworkFileSystems)
        if (type == network)
            return false;
    return true;
}

bool IsLockableDrive(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QStringLiteral("//")) || name.startsWith(QStringLiteral("\\\\")))
        return false;
    const std::optional<std::uint64_t> type = FileSystemTypeOf(name);
    return type && IsLockableFileSystemType(*type);
}

// Locks on document files. A lock is a read-only handle on the document that denies writing to
// everyone else, plus a read-only lock file beside it naming the user and the computer, so that
// another program that fails to lock the same file can say who holds it.
#pragma once
#include "Classes.h"
#include "ComObj.h"

#include <QString>
#include <cstdint>
#include <memory>

KELVO_DECLARE_EXCEPTION(EFileLockError, Exception)

namespace FileLockTexts {
inline const QString SFileBusy =
    QStringLiteral("Файл \"%1\" заблокировать невозможно, т.к. он занят другим приложением%2");
inline const QString SFileBusyBy = QStringLiteral("\r(пользователем %1)");
inline const QString SFileSystemError =
    QStringLiteral("Файл \"%1\" заблокировать невозможно из-за системной ошибки (%2)");
inline const QString SLockFileText = QStringLiteral("%1 %2на компьютере %3\r");
inline const QString SOrganization = QStringLiteral("(%1) ");
} // namespace FileLockTexts

// Marks a document whose users are layers: change messages then name those layers.
class ILayerDocumentMarker : public IUnknown {
public:
    static constexpr TGUID IID{0x03D9294B, 0xF953, 0x40FA, {0xBA, 0x92, 0x95, 0xE7, 0xAF, 0xD8, 0x56, 0x8B}};

protected:
    ~ILayerDocumentMarker() = default;
};

// The deny-write handle on a locked document file; it knows the document's name, from which the
// lock file's name follows.
class TFileLock : public TFileStream {
public:
    // Opens fileName read-only, denying writes to every other opening (EFOpenError otherwise).
    explicit TFileLock(const QString& fileName);
    const QString& DocumentName() const { return documentName_; }

private:
    QString documentName_;
};

// The extension of the name's last element with its dot ("" without one); the slash and the
// backslash both separate elements, as stored names may come from Windows.
QString ExtractFileExt(const QString& fileName);

// The lock file beside fileName: "$" goes after the extension's dot, and an extension shorter
// than two characters becomes ".$" (map.ggd -> map.$ggd; map and map. -> map.$).
QString GetLockFileName(const QString& fileName);

// The lock file's text: "<user> (<organisation>) на компьютере <computer>\r", the organisation
// part left out when empty.
QString MakeLockFileText(const QString& user, const QString& organization, const QString& computer);
// The bytes of a lock file: the text as UTF-16LE code units, no byte-order mark, no terminator.
QByteArray EncodeLockFileText(const QString& text);
// Who holds a lock, from a lock file's bytes: at most 1024 UTF-16 characters, cut at the first
// NUL, trimmed.
QString DecodeLockFileText(const QByteArray& bytes);

// Locks an existing file: null when there is no such file. Raises EFileLockError when another
// opening holds it for writing or denies writing (naming the holder from its lock file when
// that can be read) and on any other failure. A lock file that cannot be written does not stop
// the lock.
std::unique_ptr<TFileLock> LockDocumentFile(const QString& fileName);
// Removes the lock file and closes the handle; a null lock is ignored.
void ReleaseFileLock(std::unique_ptr<TFileLock>& lock);

// Whether opening a file under name should lock it at once: true for files on local disks and
// RAM file systems, false for network file systems, UNC-style names and names that cannot be
// examined.
bool IsLockableDrive(const QString& name);
// Whether a file system type code (statfs f_type) is one whose files are locked at open.
bool IsLockableFileSystemType(std::uint64_t type);

// The registry: a tree of keys holding named, typed values under two roots, kept in SQLite hive
// files. Key and value names are case-insensitive (full Unicode folding) and keep the case they
// were created with; paths are split on '\'. Every change is its own durable transaction, visible
// to other processes at once.
//
// Hive locations:
//   KELVO_REGISTRY_DIR set    -> $KELVO_REGISTRY_DIR/HKEY_LOCAL_MACHINE.db and .../HKEY_CURRENT_USER.db
//   otherwise, machine hive   -> /var/lib/kelvosoft/registry/HKEY_LOCAL_MACHINE.db
//              user hive      -> $XDG_DATA_HOME/kelvosoft/registry/HKEY_CURRENT_USER.db
//                                (XDG_DATA_HOME defaults to ~/.local/share)
// The variables are read whenever a hive is opened.
//
// Protected keys: a few keys of HKEY_LOCAL_MACHINE hold secrets (the application server's
// accounts) and must stay readable by administrators only, while every other machine-wide key
// is readable by every user. Their subtrees live in a second hive beside the machine hive,
// HKEY_LOCAL_MACHINE.protected.db; a key path is routed to it by its leading components. The
// machine hive keeps an empty key of the same path, so that the protected key is still listed
// (and found by KeyExists) by those who may not read it. Where the older one-file layout kept a
// protected key's values in the machine hive, the first opener that may write the protected
// hive moves them there, in one transaction over both files; until then they are read where
// they are. A write batch holds one hive's transaction: a change that would touch the other
// hive inside it is refused (see BeginWriteBatch).
//
// Opening a key for writing tries a real write transaction on the hive: when the hive or its
// folder cannot be written, OpenKey answers false and the caller may fall back to
// OpenKeyReadOnly. A hive that does not exist reads as a registry without keys. LastFault tells
// why an open failed, so that a missing right is never confused with a lock held by another
// process (waited for up to the busy timeout, then reported as such), a damaged hive or a full
// disk. An object keeps its connection to a hive while it lives, and opening a key outside a
// batch reconnects when the hive's name has come to name another file (a hive restored or moved
// aside), so that an object kept for long never writes where nobody reads.
//
// New hive files: the user hive and the protected hive 0600 (the user hive in folders of mode
// 0700), the machine hive 0644 in folders of mode 0755; an existing file keeps its mode, except
// a machine hive of the one-file layout (0600), which becomes 0644 once its protected keys have
// moved out. A hive left with a hot journal by a killed writer is rolled back by the next
// opener that may write it; an opener that may only read it is told that the hive needs
// recovery.
#pragma once
#include "SysUtils.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

KELVO_DECLARE_EXCEPTION(ERegistryException, Exception)
// The hive stayed locked by another process for the whole busy timeout.
KELVO_DECLARE_EXCEPTION(ERegistryBusy, ERegistryException)

enum HKEY : uint32_t {
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
};

// Why the last open of a key failed.
enum class TRegistryFault {
    None,
    NotFound,       // the key or the hive does not exist
    AccessDenied,   // no right to write (or read) the hive or its folder
    ReadOnlyMedium, // the hive's file system is mounted read-only: nobody may write it
    Busy,           // locked by another process for longer than the busy timeout
    DiskFull,       // no space left for the hive or its journal
    Corrupt,        // damaged, or a file of another kind
    NotAFile,       // a folder stands where the hive file should be
    NeedsRecovery,  // a writer was killed mid-change; only an opener that may write can repair it
    Other,
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
    TRegDataType RegData = rdUnknown;
    int DataSize = 0; // bytes; strings count their UTF-16 units plus a terminator
};

namespace RegistryTexts {
inline const QString SRegCreateFailed = QStringLiteral("Не удалось создать ключ %1");
inline const QString SRegGetDataFailed = QStringLiteral("Не удалось получить данные для '%1'");
inline const QString SRegSetDataFailed = QStringLiteral("Не удалось записать значение для '%1'");
inline const QString SInvalidRegType = QStringLiteral("Неверный тип данных для '%1'");
inline const QString SHiveOpenFailed = QStringLiteral("Не удалось открыть файл реестра \"%1\": %2");
inline const QString SKeyNotFound = QStringLiteral("Раздел реестра \"%1\" не найден");
inline const QString SHiveNotFound = QStringLiteral("Файл реестра \"%1\" не найден");
inline const QString SHiveCorrupt = QStringLiteral("Файл реестра \"%1\" повреждён или имеет неизвестный формат");
inline const QString SHiveReadOnly = QStringLiteral("Нет прав на запись в файл реестра \"%1\"");
inline const QString SHiveNoReadRight = QStringLiteral("Нет прав на чтение файла реестра \"%1\"");
inline const QString SRegDeleteValueFailed = QStringLiteral("Не удалось удалить значение '%1'");
inline const QString SHiveBusy = QStringLiteral("Файл реестра \"%1\" заблокирован другим процессом (%2)");
inline const QString SHiveDiskFull = QStringLiteral("Недостаточно места на диске для файла реестра \"%1\" (%2)");
inline const QString SHiveOnReadOnlyMedium =
    QStringLiteral("Файл реестра \"%1\" находится в файловой системе, доступной только для чтения");
inline const QString SHiveIsFolder = QStringLiteral("Вместо файла реестра \"%1\" находится папка");
inline const QString SHiveNeedsRecovery = QStringLiteral(
    "Файл реестра \"%1\" нуждается в восстановлении после сбоя записывавшего его процесса; восстановить его "
    "может только пользователь с правами на запись");
inline const QString SReasonBusy = QStringLiteral("файл реестра заблокирован другим процессом");
inline const QString SReasonDiskFull = QStringLiteral("недостаточно места на диске");
inline const QString SReasonCorrupt = QStringLiteral("файл реестра повреждён");
inline const QString SBatchLost = QStringLiteral("Пакет изменений реестра в разделе \"%1\" не сохранён: %2");
inline const QString SReasonRolledBack = QStringLiteral("изменения отменены");
inline const QString SOtherHiveInBatch =
    QStringLiteral("Раздел реестра \"%1\" хранится в другом файле реестра, чем начатый пакет изменений: пакет не может "
                   "охватывать два файла");
} // namespace RegistryTexts

// Where one registry object's connection to a hive file stood. Two marks taken by the same object
// are equal only when no other connection (of this process or another) committed a change to
// that file in between; the object's own writes never move it. A hive reconnected (another file
// now under the name, a read-only connection made writable) gives marks unequal to the old ones.
struct TRegistryChangeMark {
    int hive = -1;
    uint64_t connection = 0;
    int64_t version = 0;
    friend bool operator==(const TRegistryChangeMark&, const TRegistryChangeMark&) = default;
};

// The values of one key as a single pass read them, by folded name in the order the hive keeps
// them: a caller that reads most of a key reads it in one query, and can follow its own later
// writes without reading the key again.
class TRegistryKeyImage {
public:
    // False for an image of a key that does not exist (or of no key).
    bool Exists() const { return exists_; }
    // As TRegistry::ReadString: a missing value reads as an empty string; a value of another
    // type, or a damaged string, raises.
    QString ReadString(const QString& name) const;
    // Follow a write or a delete made through TRegistry, once it is committed (a write made the
    // key if it did not exist).
    void WriteString(const QString& name, const QString& value);
    void DeleteValue(const QString& name);
    // The values' names as the hive stores them to compare (folded, UTF-8), in the hive's order.
    QList<QByteArray> FoldedNames() const;
    // What TRegistry::ValuesDigest answers for a key holding exactly these values; empty for a
    // key that does not exist.
    QByteArray Digest() const;

private:
    friend class TRegistry;
    struct TValue {
        int type = 0;
        QByteArray data;
    };
    std::map<QByteArray, TValue> values_; // by folded name in UTF-8, the hive's order
    bool exists_ = false;
};

class TRegistry {
public:
    explicit TRegistry(HKEY rootKey = HKEY_CURRENT_USER);
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return rootKey_; }
    // Changing the root closes the current key.
    void SetRootKey(HKEY rootKey);
    // The path of the current key below the root, without a leading '\'.
    const QString& CurrentPath() const { return currentPath_; }
    bool HasCurrentKey() const { return currentKey_ != 0; }

    // A key path starting with '\' (or any path while no key is open) is taken from the root,
    // any other from the current key. Empty path components are ignored.
    // OpenKey opens the key for reading and writing, creating it (and missing parents) when
    // canCreate; false when the key is missing and may not be created, or the hive cannot be
    // written. OpenKeyReadOnly: false when the key (or the hive) does not exist.
    bool OpenKey(const QString& key, bool canCreate);
    bool OpenKeyReadOnly(const QString& key);
    void CloseKey();
    // Why the last OpenKey/OpenKeyReadOnly/CreateKey answered false (empty after success).
    const QString& LastError() const { return lastError_; }
    TRegistryFault LastFault() const { return lastFault_; }

    // Creates the key and its missing parents; ERegistryException when that fails.
    bool CreateKey(const QString& key);
    // Deletes the key with all its subkeys and values; false when it does not exist or the
    // hive cannot be written. A key in both hives (a protected key, or one above it) goes from
    // both in one transaction over both files.
    bool DeleteKey(const QString& key);
    bool KeyExists(const QString& key);
    bool HasSubKeys();
    // Subkeys of the current key in name order, values in the order they were created.
    QStringList GetKeyNames();
    QStringList GetValueNames();

    bool ValueExists(const QString& name);
    bool DeleteValue(const QString& name);
    TRegDataType GetDataType(const QString& name);
    // -1 when the value does not exist.
    int GetDataSize(const QString& name);
    bool GetDataInfo(const QString& name, TRegDataInfo& info);

    // A missing value reads as an empty string; a value of another type raises.
    QString ReadString(const QString& name);
    void WriteString(const QString& name, const QString& value);
    void WriteExpandString(const QString& name, const QString& value);
    // A missing value or one of another type raises.
    int ReadInteger(const QString& name);
    void WriteInteger(const QString& name, int value);
    bool ReadBool(const QString& name) { return ReadInteger(name) != 0; }
    void WriteBool(const QString& name, bool value) { WriteInteger(name, value ? 1 : 0); }
    // Binary values (and values of unknown type); a missing value or a string or integer raises.
    QByteArray ReadBinaryData(const QString& name);
    void WriteBinaryData(const QString& name, const QByteArray& data);

    // A digest of the current key's values (names, types and data), so that a caller can tell
    // whether anyone changed the key since it read it. Empty when no key is open.
    QByteArray ValuesDigest();
    // The current key's values in one pass; an image that does not exist when no key is open.
    TRegistryKeyImage ReadKeyImage();
    // The change mark of the current key's hive as this object sees it now (inside a batch, as
    // the batch sees it); nullopt when no key is open.
    std::optional<TRegistryChangeMark> ChangeMark();

    // Groups the writes that follow into one commit, so that saving many values costs one
    // durable write instead of one per value; other processes see the values from the commit
    // on. A write refused on its own (a wrong key, a refused value) raises and leaves the
    // earlier writes to be committed. A failure that loses the batch's transaction (a full
    // disk, an I/O error) loses every write of the batch: the writes that follow raise without
    // writing, and EndWriteBatch raises ERegistryException, as it does when the commit fails.
    // So EndWriteBatch returning normally means every write that did not raise is durable.
    // Batches nest; changing the root or destroying the object ends an open batch. A batch
    // belongs to the hive of the key open when it begins (the root's main hive when none is):
    // while it is open, opening a key of the other hive for writing, or creating or deleting
    // keys there, is refused with SOtherHiveInBatch.
    void BeginWriteBatch();
    void EndWriteBatch();
    // A write batch that is all or nothing: raises when its transaction cannot begin (the
    // writes would otherwise commit one by one), and RollBackTransaction undoes every write
    // since BeginTransaction; EndWriteBatch commits it. Inside an outer batch, a rollback makes
    // the outer batch lost.
    void BeginTransaction();
    void RollBackTransaction() noexcept;

    // Groups the reads that follow into one read transaction: one consistent view of the hive
    // and one lock instead of one per value. The hive's read lock is held only while the batch
    // is open (writers of other processes wait for its end, up to their busy timeout); a write
    // through this object ends the read transaction first. Batches nest.
    void BeginReadBatch();
    void EndReadBatch() noexcept;

    // The hive file of a root as the environment names it now; with a key path (from the root),
    // the file that holds that key.
    static QString HiveFileName(HKEY rootKey);
    static QString HiveFileName(HKEY rootKey, const QString& keyPath);

private:
    class Hive;
    enum class Slot { Main, Protected };
    struct Target;
    Hive* HiveOf(Slot slot) const { return hives_[static_cast<int>(slot)].get(); }
    Hive& Current() const { return *HiveOf(currentSlot_); }
    QString FileOf(Slot slot) const;
    bool ConnectForWriting(Slot slot);
    bool ConnectForReading(Slot slot);
    Target Resolve(const QString& key) const;
    QString JoinPath(const QString& key) const;
    bool BatchOnOtherHive(Slot slot, const QString& path);
    bool FindIn(Slot slot, int64_t base, const QStringList& parts, const QString& key, std::optional<int64_t>& id);
    std::optional<bool> DeleteIn(Slot slot, int64_t base, const QStringList& parts);
    void AddPlaceholder(const QStringList& path) noexcept;
    void WriteValue(const QString& name, int type, const QByteArray& data);
    bool ReadValue(const QString& name, int& type, QByteArray& data);
    void FinishBatch() noexcept;
    // Called before each read or write of the hive.
    void EnterRead(Hive& hive);
    void EnterWrite(Hive& hive);
    // After a failed write inside a batch: notes whether the batch's transaction was lost.
    void NoteWriteFailure(const QString& reason);
    void Fail(TRegistryFault fault, const QString& message);

    HKEY rootKey_;
    std::unique_ptr<Hive> hives_[2]; // by Slot: the root's hive, HKEY_LOCAL_MACHINE's protected one
    Slot currentSlot_ = Slot::Main;  // the hive of the current key
    Slot batchSlot_ = Slot::Main;    // the hive of the open write batch
    int64_t currentKey_ = 0;         // 0: no key open
    bool currentWritable_ = false;
    QString currentPath_;
    QString lastError_;
    TRegistryFault lastFault_ = TRegistryFault::None;
    int batchDepth_ = 0;
    bool batchTxn_ = false;  // the batch holds its own transaction
    bool batchLost_ = false; // ... which was rolled back under it
    QString batchLostReason_;
    int readDepth_ = 0;
    uint64_t connections_ = 0; // hive connections made, numbering them for change marks
};

// Ends a registry write batch with its scope: Commit() reports a failing commit or a lost batch;
// without Commit (the scope left by an exception, which already told the caller that the batch
// failed) the destructor commits silently, or rolls back an all-or-nothing batch.
class TRegistryWriteBatch {
public:
    // AllOrNothing: a transaction (BeginTransaction) that leaving the scope without Commit
    // rolls back whole, write by write.
    enum class TKind { CommitOnExit, AllOrNothing };

    explicit TRegistryWriteBatch(TRegistry& registry, TKind kind = TKind::CommitOnExit)
        : registry_(registry), kind_(kind)
    {
        if (kind_ == TKind::AllOrNothing)
            registry_.BeginTransaction();
        else
            registry_.BeginWriteBatch();
    }
    ~TRegistryWriteBatch()
    {
        if (done_)
            return;
        if (kind_ == TKind::AllOrNothing)
            registry_.RollBackTransaction();
        else
            try {
                registry_.EndWriteBatch();
            } catch (...) {
                // A destructor cannot report: values written before the failure stay written.
            }
    }
    TRegistryWriteBatch(const TRegistryWriteBatch&) = delete;
    TRegistryWriteBatch& operator=(const TRegistryWriteBatch&) = delete;
    void Commit()
    {
        done_ = true;
        registry_.EndWriteBatch();
    }

private:
    TRegistry& registry_;
    TKind kind_;
    bool done_ = false;
};

// Holds a registry read batch for its scope.
class TRegistryReadBatch {
public:
    explicit TRegistryReadBatch(TRegistry& registry) : registry_(registry) { registry_.BeginReadBatch(); }
    ~TRegistryReadBatch() { registry_.EndReadBatch(); }
    TRegistryReadBatch(const TRegistryReadBatch&) = delete;
    TRegistryReadBatch& operator=(const TRegistryReadBatch&) = delete;

private:
    TRegistry& registry_;
};

// The registry with ini-file semantics: opened on a key path (created when missing and the
// hive can be written, else opened for reading); a section is a subkey of that path (inner
// backslashes allowed, empty = the path itself), an item a string value in it. Integers are
// written as decimal text; a missing item, or an integer that does not parse, reads as the
// default. Writing an item creates its section. Reads of a store that could not be opened
// give the defaults; writes to it raise ERegistryException. A hive locked by another process
// at the opening does not make the store read-only: its writes wait for the lock or raise.
class TRegistryIniFile {
public:
    explicit TRegistryIniFile(const QString& path, HKEY rootKey = HKEY_CURRENT_USER);
    ~TRegistryIniFile();
    TRegistryIniFile(const TRegistryIniFile&) = delete;
    TRegistryIniFile& operator=(const TRegistryIniFile&) = delete;

    const QString& FileName() const { return path_; }
    bool Opened() const { return opened_; }
    bool Writable() const { return writable_; }

    QString ReadString(const QString& section, const QString& ident, const QString& defaultValue);
    void WriteString(const QString& section, const QString& ident, const QString& value);
    int ReadInteger(const QString& section, const QString& ident, int defaultValue);
    void WriteInteger(const QString& section, const QString& ident, int value);
    bool ReadBool(const QString& section, const QString& ident, bool defaultValue)
    {
        return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
    }
    void WriteBool(const QString& section, const QString& ident, bool value)
    {
        WriteInteger(section, ident, value ? 1 : 0);
    }

    bool SectionExists(const QString& section);
    bool ValueExists(const QString& section, const QString& ident);
    // Item names of a section; subsection names of the path.
    QStringList ReadSection(const QString& section);
    QStringList ReadSections();
    void EraseSection(const QString& section);
    void DeleteKey(const QString& section, const QString& ident);

private:
    QString SectionPath(const QString& section) const;
    bool OpenSection(const QString& section, bool forWriting);

    TRegistry reg_;
    QString path_;
    bool opened_ = false;
    bool writable_ = false;
};

// The registry over SQLite hive files. A hive holds two tables: keys (a tree through parent) and
// values (typed blobs per key). Names are matched through a folded copy so that case-insensitive
// lookups work for every script, not only ASCII; the name as first written is kept for display.
// The rollback journal (not WAL) is used so that a user who may only read the hive file and
// its folder can still open it; synchronous=FULL makes every committed change durable.
// Failures are sorted by cause (rights, a lock, a full disk, damage) from SQLite's result codes
// and, where those cannot tell, from the caller's access to the file and its folder.
// Opening a hive and the changes that span both hives are in RegistryHive.cpp; the connection
// to one hive and what both files use are in RegistryParts.h.
#include "Registry.h"
#include "RegistryParts.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

using namespace RegistryParts;

namespace {

using namespace RegistryTexts;

// Value types with the numbers that stored hives and their readers use.
constexpr int REG_NONE = 0;
constexpr int REG_SZ = 1;
constexpr int REG_EXPAND_SZ = 2;
constexpr int REG_BINARY = 3;
constexpr int REG_DWORD = 4;

// Keys of HKEY_LOCAL_MACHINE kept in the protected hive, with everything below them.
constexpr const char16_t* kProtectedKeys[] = {u"Software\\KelvoSoft\\KelvoGIS\\5\\Application Server"};
constexpr const char* kProtectedHiveFile = "HKEY_LOCAL_MACHINE.protected.db";

// The reason to append to an operation's message, by cause; empty for a plain refusal.
QString ReasonOf(const HiveError& e)
{
    switch (e.Fault()) {
    case TRegistryFault::Busy: return SReasonBusy;
    case TRegistryFault::DiskFull: return SReasonDiskFull;
    case TRegistryFault::Corrupt: return SReasonCorrupt;
    default: return {};
    }
}

// Raises the operation's error, naming the cause where it is more than a plain refusal.
[[noreturn]] void Raise(const QString& text, const HiveError& e)
{
    const QString reason = ReasonOf(e);
    if (e.Fault() == TRegistryFault::Busy)
        throw ERegistryBusy(text + QStringLiteral(": ") + reason);
    throw ERegistryException(reason.isEmpty() ? text : text + QStringLiteral(": ") + reason);
}

QStringList SplitPath(const QString& path) { return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts); }

// Whether the components of path begin with those of prefix, names compared folded.
bool StartsWith(const QStringList& path, const QStringList& prefix)
{
    if (path.size() < prefix.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i)
        if (Fold(path[i]) != Fold(prefix[i]))
            return false;
    return true;
}

// The protected key that a path of HKEY_LOCAL_MACHINE lies in (or is), as components; empty when
// none.
QStringList ProtectedKeyOf(const QStringList& path)
{
    for (const char16_t* key : kProtectedKeys) {
        const QStringList prefix = SplitPath(QString::fromUtf16(key));
        if (StartsWith(path, prefix))
            return prefix;
    }
    return {};
}

// Whether a path of HKEY_LOCAL_MACHINE is a protected key or lies above one, so that deleting it
// deletes in both hives.
bool ReachesProtectedKey(const QStringList& path)
{
    for (const char16_t* key : kProtectedKeys)
        if (StartsWith(SplitPath(QString::fromUtf16(key)), path))
            return true;
    return false;
}

QString RootName(HKEY root)
{
    switch (root) {
    case HKEY_CURRENT_USER: return QStringLiteral("HKEY_CURRENT_USER");
    case HKEY_LOCAL_MACHINE: return QStringLiteral("HKEY_LOCAL_MACHINE");
    }
    return {};
}

QByteArray Utf16Bytes(const QString& text)
{
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

// A name folded as the hive stores it (UTF-8): an ASCII name, nearly every name a program uses,
// in one pass and one allocation.
QByteArray FoldedKey(const QString& name)
{
    QByteArray key(name.size(), Qt::Uninitialized);
    char* out = key.data();
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u >= 0x80)
            return Fold(name).toUtf8();
        *out++ = static_cast<char>(u >= u'A' && u <= u'Z' ? u + (u'a' - u'A') : u);
    }
    return key;
}

// A string value's text; a value of another type, or one cut inside a character, raises.
QString StringOfValue(const QString& name, int type, const QByteArray& data)
{
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(SInvalidRegType.arg(name));
    if (data.size() % 2 != 0)
        throw ERegistryException(SRegGetDataFailed.arg(name));
    QString text(data.size() / 2, Qt::Uninitialized);
    qFromLittleEndian<char16_t>(data.constData(), text.size(), text.data());
    return text;
}

// The digest of a key's values, fed in the hive's order (by folded name).
class ValuesHasher {
public:
    ValuesHasher() { buffer_.reserve(kBlock + 64); }
    void Add(QByteArrayView folded, int64_t type, QByteArrayView data)
    {
        Field(folded);
        char digits[24];
        Field(QByteArrayView(digits, std::to_chars(digits, digits + sizeof digits, type).ptr - digits));
        Field(data);
    }
    QByteArray Result()
    {
        hash_.addData(buffer_);
        buffer_.resize(0);
        return hash_.result();
    }

private:
    // Fields gather in one buffer hashed a block at a time: one call per field cost more than
    // the hashing itself.
    static constexpr qsizetype kBlock = 64 * 1024;
    void Field(QByteArrayView field)
    {
        // Each field with its length first, so that no two different keys hash alike.
        char size[24];
        char* end = std::to_chars(size, size + sizeof size - 1, field.size()).ptr;
        *end++ = ':';
        buffer_.append(size, end - size);
        if (field.size() >= kBlock) { // a large value is hashed where it lies, not copied
            hash_.addData(buffer_);
            buffer_.resize(0);
            hash_.addData(field);
            return;
        }
        buffer_.append(field);
        if (buffer_.size() >= kBlock) {
            hash_.addData(buffer_);
            buffer_.resize(0);
        }
    }

    // BLAKE2b rather than SHA-256: as collision-resistant and four times as fast. The digest
    // lives only in the process that took it, so it may change.
    QCryptographicHash hash_{QCryptographicHash::Blake2b_256};
    QByteArray buffer_;
};

} // namespace

struct TRegistry::Target {
    Slot slot;
    int64_t base; // the key the parts start from
    QStringList parts;
    QString path; // from the root
};

TRegistry::TRegistry(HKEY rootKey) : rootKey_(rootKey) {}

TRegistry::~TRegistry()
{
    FinishBatch();
    EndReadBatch();
}

void TRegistry::Fail(TRegistryFault fault, const QString& message)
{
    lastFault_ = fault;
    lastError_ = message;
}

void TRegistry::EnterRead(Hive& hive)
{
    if (readDepth_ > 0)
        hive.BeginRead();
}

void TRegistry::EnterWrite(Hive& hive) { hive.EndRead(); }

void TRegistry::NoteWriteFailure(const QString& reason)
{
    Hive* hive = HiveOf(batchSlot_);
    if (batchTxn_ && !batchLost_ && hive && !hive->InTransaction()) {
        // SQLite rolled the whole transaction back (a full disk, an I/O error): the batch's
        // earlier writes are gone, so nothing more of it may be written or reported as saved.
        batchLost_ = true;
        batchLostReason_ = reason.isEmpty() ? lastError_ : reason;
    }
}

bool TRegistry::BatchOnOtherHive(Slot slot, const QString& path)
{
    if (batchDepth_ == 0 || slot == batchSlot_)
        return false;
    Fail(TRegistryFault::Other, SOtherHiveInBatch.arg(path));
    return true;
}

void TRegistry::BeginWriteBatch()
{
    if (batchDepth_++ > 0)
        return;
    batchSlot_ = currentKey_ != 0 ? currentSlot_ : Slot::Main;
    if (!ConnectForWriting(batchSlot_))
        return;
    Hive& hive = *HiveOf(batchSlot_);
    try {
        hive.EndRead();
        if (!hive.InTransaction()) {
            hive.Exec("BEGIN IMMEDIATE");
            batchTxn_ = true;
        }
    } catch (const HiveError& e) {
        lastError_ = e.detail; // the writes that follow commit one by one
    }
}

void TRegistry::BeginTransaction()
{
    if (batchDepth_ > 0) {
        if (!batchTxn_ || batchLost_)
            throw ERegistryException(SBatchLost.arg(currentPath_, batchLost_ ? batchLostReason_ : lastError_));
        ++batchDepth_;
        return;
    }
    const Slot slot = currentKey_ != 0 ? currentSlot_ : Slot::Main;
    if (!ConnectForWriting(slot))
        throw ERegistryException(SBatchLost.arg(currentPath_, lastError_));
    try {
        HiveOf(slot)->EndRead();
        HiveOf(slot)->Exec("BEGIN IMMEDIATE");
    } catch (const HiveError& e) {
        lastError_ = e.detail;
        const QString reason = ReasonOf(e);
        const QString text = SBatchLost.arg(currentPath_, reason.isEmpty() ? e.detail : reason);
        if (e.Fault() == TRegistryFault::Busy)
            throw ERegistryBusy(text);
        throw ERegistryException(text);
    }
    batchSlot_ = slot;
    batchDepth_ = 1;
    batchTxn_ = true;
}

void TRegistry::RollBackTransaction() noexcept
{
    if (batchDepth_ == 0)
        return;
    if (--batchDepth_ > 0) {
        if (!batchLost_) {
            batchLost_ = true;
            batchLostReason_ = SReasonRolledBack;
        }
        return;
    }
    batchLost_ = false;
    Hive* hive = HiveOf(batchSlot_);
    if (std::exchange(batchTxn_, false) && hive && hive->InTransaction())
        hive->TryExec("ROLLBACK");
}

void TRegistry::EndWriteBatch()
{
    if (batchDepth_ == 0 || --batchDepth_ > 0)
        return;
    const bool owned = std::exchange(batchTxn_, false);
    if (std::exchange(batchLost_, false))
        throw ERegistryException(SBatchLost.arg(currentPath_, batchLostReason_));
    Hive* hive = HiveOf(batchSlot_);
    if (!owned || !hive || !hive->InTransaction())
        return;
    try {
        hive->Exec("COMMIT");
    } catch (const HiveError& e) {
        lastError_ = e.detail;
        hive->TryExec("ROLLBACK");
        const QString reason = ReasonOf(e);
        const QString text = SBatchLost.arg(currentPath_, reason.isEmpty() ? e.detail : reason);
        if (e.Fault() == TRegistryFault::Busy)
            throw ERegistryBusy(text);
        throw ERegistryException(text);
    }
}

void TRegistry::FinishBatch() noexcept
{
    if (batchDepth_ == 0)
        return;
    batchDepth_ = 1;
    try {
        EndWriteBatch();
    } catch (...) {
        // Nothing to report to from here; the caller's own write errors were raised already.
    }
}

void TRegistry::BeginReadBatch() { ++readDepth_; }

void TRegistry::EndReadBatch() noexcept
{
    if (readDepth_ == 0 || --readDepth_ > 0)
        return;
    for (const auto& hive : hives_)
        if (hive)
            hive->EndRead();
}

void TRegistry::SetRootKey(HKEY rootKey)
{
    if (rootKey == rootKey_)
        return;
    CloseKey();
    FinishBatch();
    for (auto& hive : hives_) {
        if (hive)
            hive->EndRead();
        hive.reset();
    }
    rootKey_ = rootKey;
}

QString TRegistry::HiveFileName(HKEY rootKey)
{
    const QString root = RootName(rootKey);
    if (root.isEmpty())
        return {};
    const QString file = root + QStringLiteral(".db");
    const QString dir = qEnvironmentVariable("KELVO_REGISTRY_DIR");
    if (!dir.isEmpty())
        return QDir(dir).filePath(file);
    if (rootKey == HKEY_LOCAL_MACHINE)
        return QStringLiteral("/var/lib/kelvosoft/registry/") + file;
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || QDir::isRelativePath(data)) // relative values are to be ignored
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir(data).filePath(QStringLiteral("kelvosoft/registry/") + file);
}

QString TRegistry::HiveFileName(HKEY rootKey, const QString& keyPath)
{
    const QString main = HiveFileName(rootKey);
    if (rootKey != HKEY_LOCAL_MACHINE || ProtectedKeyOf(SplitPath(keyPath)).isEmpty())
        return main;
    return QFileInfo(main).dir().filePath(QString::fromLatin1(kProtectedHiveFile));
}

QString TRegistry::FileOf(Slot slot) const
{
    const QString main = HiveFileName(rootKey_);
    return slot == Slot::Main ? main : QFileInfo(main).dir().filePath(QString::fromLatin1(kProtectedHiveFile));
}

bool TRegistry::ConnectForWriting(Slot slot)
{
    std::unique_ptr<Hive>& hive = hives_[static_cast<int>(slot)];
    // A connection in a transaction stays: the transaction is the caller's view.
    if (hive && hive->Writable() && (hive->InTransaction() || hive->IsAt(FileOf(slot))))
        return true;
    const HiveModes modes = slot == Slot::Protected         ? kProtectedHiveModes
                            : rootKey_ == HKEY_CURRENT_USER ? kUserHiveModes
                                                            : kMachineHiveModes;
    OpenFailure failure;
    auto opened = Hive::Open(FileOf(slot), true, modes, failure);
    if (!opened) {
        Fail(failure.fault, failure.message);
        return false;
    }
    if (slot == Slot::Protected) {
        // The move writes both files through a connection of its own: this object's read
        // transactions would hold it up.
        for (const auto& own : hives_)
            if (own)
                own->EndRead();
        for (const char16_t* key : kProtectedKeys) {
            if (const auto e =
                    Hive::MoveProtectedKey(FileOf(Slot::Main), FileOf(slot), SplitPath(QString::fromUtf16(key)))) {
                const OpenFailure moved = Hive::FailureOf(*e, FileOf(Slot::Main));
                Fail(moved.fault, moved.message);
                return false;
            }
        }
    }
    opened->serial_ = ++connections_;
    hive = std::move(opened);
    return true;
}

bool TRegistry::ConnectForReading(Slot slot)
{
    std::unique_ptr<Hive>& hive = hives_[static_cast<int>(slot)];
    if (hive && (hive->InTransaction() || hive->IsAt(FileOf(slot))))
        return true;
    OpenFailure failure;
    hive = Hive::Open(FileOf(slot), false, kUserHiveModes, failure);
    if (!hive) {
        Fail(failure.fault, failure.message);
        return false;
    }
    hive->serial_ = ++connections_;
    return true;
}

TRegistry::Target TRegistry::Resolve(const QString& key) const
{
    Target t;
    t.path = JoinPath(key);
    const QStringList full = SplitPath(t.path);
    t.slot = rootKey_ == HKEY_LOCAL_MACHINE && !ProtectedKeyOf(full).isEmpty() ? Slot::Protected : Slot::Main;
    // Ids belong to one hive: a path into the other one is found from its root.
    const bool relative = currentKey_ != 0 && !key.startsWith(QLatin1Char('\\')) && t.slot == currentSlot_;
    t.base = relative ? currentKey_ : kRootKeyId;
    t.parts = relative ? SplitPath(key) : full;
    return t;
}

QString TRegistry::JoinPath(const QString& key) const
{
    const QString tail = SplitPath(key).join(QLatin1Char('\\'));
    if (currentKey_ == 0 || key.startsWith(QLatin1Char('\\')) || currentPath_.isEmpty())
        return tail;
    return tail.isEmpty() ? currentPath_ : currentPath_ + QLatin1Char('\\') + tail;
}

void TRegistry::AddPlaceholder(const QStringList& path) noexcept
{
    const TRegistryFault fault = lastFault_;
    const QString error = lastError_;
    try {
        if (ConnectForWriting(Slot::Main))
            HiveOf(Slot::Main)->CreatePath(kRootKeyId, ProtectedKeyOf(path));
    } catch (...) {
        // Only the listing of the key for other users depends on it.
    }
    Fail(fault, error);
}

bool TRegistry::OpenKey(const QString& key, bool canCreate)
{
    Fail(TRegistryFault::None, QString());
    const Target t = Resolve(key);
    if (BatchOnOtherHive(t.slot, t.path) || !ConnectForWriting(t.slot))
        return false;
    Hive& hive = *HiveOf(t.slot);
    try {
        EnterRead(hive);
        // A lost batch writes nothing more, keys included.
        const bool create = canCreate && !batchLost_;
        const std::optional<int64_t> id = create ? hive.CreatePath(t.base, t.parts) : hive.FindPath(t.base, t.parts);
        if (!id) {
            Fail(TRegistryFault::NotFound, SKeyNotFound.arg(key));
            return false;
        }
        if (create && t.slot == Slot::Protected)
            AddPlaceholder(SplitPath(t.path));
        currentSlot_ = t.slot;
        currentPath_ = t.path;
        currentKey_ = *id;
        currentWritable_ = true;
        return true;
    } catch (const HiveError& e) {
        Fail(e.Fault(), SRegCreateFailed.arg(key) + QStringLiteral(": ") + e.detail);
        NoteWriteFailure(ReasonOf(e));
        return false;
    }
}

bool TRegistry::FindIn(Slot slot, int64_t base, const QStringList& parts, const QString& key,
                       std::optional<int64_t>& id)
{
    id.reset();
    if (!ConnectForReading(slot))
        return false;
    Hive& hive = *HiveOf(slot);
    try {
        EnterRead(hive);
        id = hive.FindPath(base, parts);
        return true;
    } catch (const HiveError& e) {
        Fail(e.Fault(), SRegGetDataFailed.arg(key) + QStringLiteral(": ") + e.detail);
        return false;
    }
}

bool TRegistry::OpenKeyReadOnly(const QString& key)
{
    Fail(TRegistryFault::None, QString());
    const Target t = Resolve(key);
    Slot slot = t.slot;
    std::optional<int64_t> id;
    bool read = FindIn(slot, t.base, t.parts, key, id);
    if (slot == Slot::Protected && (read ? !id : lastFault_ == TRegistryFault::NotFound)) {
        // Not moved out of the machine hive yet: read where the one-file layout kept it.
        Fail(TRegistryFault::None, QString());
        slot = Slot::Main;
        read = FindIn(slot, kRootKeyId, SplitPath(t.path), key, id);
    }
    if (!read)
        return false;
    if (!id) {
        Fail(TRegistryFault::NotFound, SKeyNotFound.arg(key));
        return false;
    }
    currentSlot_ = slot;
    currentPath_ = t.path;
    currentKey_ = *id;
    currentWritable_ = false;
    return true;
}

void TRegistry::CloseKey()
{
    currentKey_ = 0;
    currentWritable_ = false;
    currentPath_.clear();
}

bool TRegistry::CreateKey(const QString& key)
{
    Fail(TRegistryFault::None, QString());
    const Target t = Resolve(key);
    if (BatchOnOtherHive(t.slot, t.path))
        throw ERegistryException(SRegCreateFailed.arg(key) + QStringLiteral(": ") + lastError_);
    if (batchLost_ || !ConnectForWriting(t.slot))
        throw ERegistryException(SRegCreateFailed.arg(key));
    try {
        HiveOf(t.slot)->CreatePath(t.base, t.parts);
        if (t.slot == Slot::Protected)
            AddPlaceholder(SplitPath(t.path));
        return true;
    } catch (const HiveError& e) {
        Fail(e.Fault(), e.detail);
        NoteWriteFailure(ReasonOf(e));
        Raise(SRegCreateFailed.arg(key), e);
    }
}

std::optional<bool> TRegistry::DeleteIn(Slot slot, int64_t base, const QStringList& parts)
{
    Hive& hive = *HiveOf(slot);
    try {
        EnterWrite(hive);
        // Outside a batch the write lock is taken first (BEGIN IMMEDIATE) and waited for like a
        // batch's; inside one the batch's transaction holds it already.
        std::optional<Hive::Transaction> own;
        if (!hive.InTransaction())
            own.emplace(hive);
        const std::optional<int64_t> id = hive.FindPath(base, parts);
        if (!id)
            return false;
        hive.DeleteTree(*id);
        if (own)
            own->Commit();
        return true;
    } catch (const HiveError& e) {
        Fail(e.Fault(), e.detail);
        NoteWriteFailure(ReasonOf(e));
        return std::nullopt;
    }
}

bool TRegistry::DeleteKey(const QString& key)
{
    const Target t = Resolve(key);
    if (t.parts.isEmpty() || batchLost_)
        return false;
    const QStringList full = SplitPath(t.path);
    if (rootKey_ != HKEY_LOCAL_MACHINE || !ReachesProtectedKey(full)) {
        if (BatchOnOtherHive(t.slot, t.path) || !ConnectForWriting(t.slot))
            return false;
        return DeleteIn(t.slot, t.base, t.parts).value_or(false);
    }
    // A protected key, or one above it, is in both hives: it goes from both in one transaction
    // over both files, or stays in both. A batch holds one hive's transaction only.
    if (batchDepth_ > 0) {
        Fail(TRegistryFault::Other, SOtherHiveInBatch.arg(t.path));
        return false;
    }
    if (!QFileInfo::exists(FileOf(Slot::Protected))) {
        if (!ConnectForWriting(Slot::Main))
            return false;
        return DeleteIn(Slot::Main, kRootKeyId, full).value_or(false);
    }
    // Both connections first: they check the rights, and the protected one moves what the
    // one-file layout left in the machine hive.
    if (!ConnectForWriting(Slot::Protected) || !ConnectForWriting(Slot::Main))
        return false;
    for (const auto& hive : hives_)
        hive->EndRead();
    bool deleted = false;
    if (const std::optional<HiveError> e =
            Hive::DeleteFromBoth(FileOf(Slot::Main), FileOf(Slot::Protected), full, deleted)) {
        Fail(e->Fault(), e->detail);
        return false;
    }
    return deleted;
}

bool TRegistry::KeyExists(const QString& key)
{
    const Target t = Resolve(key);
    const auto exists = [&](Slot slot, int64_t base, const QStringList& parts) {
        if (!ConnectForReading(slot))
            return false;
        try {
            EnterRead(*HiveOf(slot));
            return HiveOf(slot)->FindPath(base, parts).has_value();
        } catch (const HiveError& e) {
            Raise(SRegGetDataFailed.arg(key), e);
        }
    };
    if (exists(t.slot, t.base, t.parts))
        return true;
    // The machine hive lists a protected key also to those who may not read it, and holds
    // those not moved yet.
    return t.slot == Slot::Protected && exists(Slot::Main, kRootKeyId, SplitPath(t.path));
}

bool TRegistry::HasSubKeys()
{
    if (currentKey_ == 0)
        return false;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kHasSubKeys);
        return q.Bind(1, currentKey_).Step();
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
}

QStringList TRegistry::GetKeyNames()
{
    QStringList names;
    if (currentKey_ == 0)
        return names;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kKeyNames);
        q.Bind(1, currentKey_);
        while (q.Step())
            names.append(q.Text(0));
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
    return names;
}

QStringList TRegistry::GetValueNames()
{
    QStringList names;
    if (currentKey_ == 0)
        return names;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kValueNames);
        q.Bind(1, currentKey_);
        while (q.Step())
            names.append(q.Text(0));
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
    return names;
}

QByteArray TRegistry::ValuesDigest()
{
    if (currentKey_ == 0)
        return {};
    ValuesHasher hasher;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kValuesOfKey);
        q.Bind(1, currentKey_);
        while (q.Step()) // the folded name as the hive stores it (a text column read as bytes)
            hasher.Add(q.Blob(0), q.Int(1), q.Blob(2));
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
    return hasher.Result();
}

TRegistryKeyImage TRegistry::ReadKeyImage()
{
    TRegistryKeyImage image;
    if (currentKey_ == 0)
        return image;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kValuesOfKey);
        q.Bind(1, currentKey_);
        while (q.Step()) // in the map's order already: each row goes to the end
            image.values_.emplace_hint(image.values_.end(), q.Blob(0),
                                       TRegistryKeyImage::TValue{static_cast<int>(q.Int(1)), q.Blob(2)});
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
    image.exists_ = true;
    return image;
}

std::optional<TRegistryChangeMark> TRegistry::ChangeMark()
{
    if (currentKey_ == 0)
        return std::nullopt;
    Hive& hive = Current();
    try {
        EnterRead(hive);
        // data_version moves when another connection commits to the file, never for this one.
        Hive::Query q(hive, kDataVersion);
        q.Step();
        return TRegistryChangeMark{static_cast<int>(currentSlot_), hive.serial_, q.Int(0)};
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
}

QString TRegistryKeyImage::ReadString(const QString& name) const
{
    const auto found = values_.find(FoldedKey(name));
    if (found == values_.end())
        return {};
    return StringOfValue(name, found->second.type, found->second.data);
}

void TRegistryKeyImage::WriteString(const QString& name, const QString& value)
{
    values_.insert_or_assign(FoldedKey(name), TValue{REG_SZ, Utf16Bytes(value)});
    exists_ = true; // a write made the key
}

QList<QByteArray> TRegistryKeyImage::FoldedNames() const
{
    QList<QByteArray> names;
    names.reserve(static_cast<qsizetype>(values_.size()));
    for (const auto& entry : values_)
        names.append(entry.first);
    return names;
}

void TRegistryKeyImage::DeleteValue(const QString& name) { values_.erase(FoldedKey(name)); }

QByteArray TRegistryKeyImage::Digest() const
{
    if (!exists_)
        return {};
    ValuesHasher hasher;
    for (const auto& [folded, value] : values_)
        hasher.Add(folded, value.type, value.data);
    return hasher.Result();
}

bool TRegistry::GetDataInfo(const QString& name, TRegDataInfo& info)
{
    info = {};
    if (currentKey_ == 0)
        return false;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kValueInfo);
        q.Bind(1, currentKey_).Bind(2, Fold(name));
        if (!q.Step())
            return false;
        const int size = static_cast<int>(q.Int(1));
        switch (q.Int(0)) {
        case REG_SZ: info = {rdString, size + 2}; break;
        case REG_EXPAND_SZ: info = {rdExpandString, size + 2}; break;
        case REG_DWORD: info = {rdInteger, size}; break;
        case REG_BINARY: info = {rdBinary, size}; break;
        default: info = {rdUnknown, size}; break;
        }
        return true;
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(name), e);
    }
}

bool TRegistry::ValueExists(const QString& name)
{
    TRegDataInfo info;
    return GetDataInfo(name, info);
}

TRegDataType TRegistry::GetDataType(const QString& name)
{
    TRegDataInfo info;
    GetDataInfo(name, info);
    return info.RegData;
}

int TRegistry::GetDataSize(const QString& name)
{
    TRegDataInfo info;
    return GetDataInfo(name, info) ? info.DataSize : -1;
}

bool TRegistry::DeleteValue(const QString& name)
{
    if (currentKey_ == 0 || !currentWritable_ || batchLost_)
        return false;
    Hive& hive = Current();
    try {
        EnterWrite(hive);
        // Outside a batch the write lock is taken first (BEGIN IMMEDIATE) and waited for like a
        // batch's; inside one the batch's transaction holds it already.
        std::optional<Hive::Transaction> own;
        if (!hive.InTransaction())
            own.emplace(hive);
        bool deleted = false;
        {
            Hive::Query q(hive, kDeleteValue);
            q.Bind(1, currentKey_).Bind(2, Fold(name)).Step();
            deleted = hive.Changes() > 0;
        }
        if (own)
            own->Commit();
        return deleted;
    } catch (const HiveError& e) {
        // Told as every other failed write is: the value, and the cause in words.
        const QString reason = ReasonOf(e);
        Fail(e.Fault(),
             SRegDeleteValueFailed.arg(name) + QStringLiteral(": ") + (reason.isEmpty() ? e.detail : reason));
        NoteWriteFailure(reason);
        return false;
    }
}

bool TRegistry::ReadValue(const QString& name, int& type, QByteArray& data)
{
    if (currentKey_ == 0)
        return false;
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kReadValue);
        q.Bind(1, currentKey_).Bind(2, Fold(name));
        if (!q.Step())
            return false;
        type = static_cast<int>(q.Int(0));
        data = q.Blob(1);
        return true;
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(name), e);
    }
}

void TRegistry::WriteValue(const QString& name, int type, const QByteArray& data)
{
    if (batchLost_)
        throw ERegistryException(SRegSetDataFailed.arg(name) + QStringLiteral(": ") + batchLostReason_);
    if (currentKey_ == 0 || !currentWritable_)
        throw ERegistryException(SRegSetDataFailed.arg(name));
    Hive& hive = Current();
    try {
        // Durable when it returns unless a write batch is open.
        EnterWrite(hive);
        // Outside a batch the write lock is taken first (BEGIN IMMEDIATE) and waited for like a
        // batch's; inside one the batch's transaction holds it already.
        std::optional<Hive::Transaction> own;
        if (!hive.InTransaction())
            own.emplace(hive);
        {
            Hive::Query q(hive, kWriteValue);
            q.Bind(1, currentKey_).Bind(2, name).Bind(3, Fold(name)).Bind(4, int64_t{type}).BindBlob(5, data).Step();
        }
        if (own)
            own->Commit();
    } catch (const HiveError& e) {
        Fail(e.Fault(), e.detail);
        NoteWriteFailure(ReasonOf(e));
        Raise(SRegSetDataFailed.arg(name), e);
    }
}

QString TRegistry::ReadString(const QString& name)
{
    int type = REG_NONE;
    QByteArray data;
    if (!ReadValue(name, type, data))
        return {};
    return StringOfValue(name, type, data);
}

void TRegistry::WriteString(const QString& name, const QString& value) { WriteValue(name, REG_SZ, Utf16Bytes(value)); }

void TRegistry::WriteExpandString(const QString& name, const QString& value)
{
    WriteValue(name, REG_EXPAND_SZ, Utf16Bytes(value));
}

int TRegistry::ReadInteger(const QString& name)
{
    int type = REG_NONE;
    QByteArray data;
    if (!ReadValue(name, type, data))
        throw ERegistryException(SRegGetDataFailed.arg(name));
    if (type != REG_DWORD)
        throw ERegistryException(SInvalidRegType.arg(name));
    if (data.size() != 4)
        throw ERegistryException(SRegGetDataFailed.arg(name));
    return qFromLittleEndian<int32_t>(data.constData());
}

void TRegistry::WriteInteger(const QString& name, int value)
{
    QByteArray data(4, Qt::Uninitialized);
    qToLittleEndian<int32_t>(value, data.data());
    WriteValue(name, REG_DWORD, data);
}

QByteArray TRegistry::ReadBinaryData(const QString& name)
{
    int type = REG_NONE;
    QByteArray data;
    if (!ReadValue(name, type, data))
        throw ERegistryException(SRegGetDataFailed.arg(name));
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_DWORD)
        throw ERegistryException(SInvalidRegType.arg(name));
    return data;
}

void TRegistry::WriteBinaryData(const QString& name, const QByteArray& data) { WriteValue(name, REG_BINARY, data); }

TRegistryIniFile::TRegistryIniFile(const QString& path, HKEY rootKey) : reg_(rootKey), path_(path)
{
    writable_ = reg_.OpenKey(SectionPath(QString()), true) || reg_.LastFault() == TRegistryFault::Busy;
    opened_ = writable_ || reg_.OpenKeyReadOnly(SectionPath(QString()));
}

TRegistryIniFile::~TRegistryIniFile() = default;

QString TRegistryIniFile::SectionPath(const QString& section) const
{
    QString path = QLatin1Char('\\') + path_;
    if (!section.isEmpty())
        path += QLatin1Char('\\') + section;
    return path;
}

bool TRegistryIniFile::OpenSection(const QString& section, bool forWriting)
{
    if (forWriting) {
        if (!writable_ || !reg_.OpenKey(SectionPath(section), true))
            throw ERegistryException(SRegCreateFailed.arg(SectionPath(section).mid(1)));
        return true;
    }
    if (!opened_)
        return false;
    return writable_ ? reg_.OpenKey(SectionPath(section), false) : reg_.OpenKeyReadOnly(SectionPath(section));
}

QString TRegistryIniFile::ReadString(const QString& section, const QString& ident, const QString& defaultValue)
{
    if (!OpenSection(section, false) || !reg_.ValueExists(ident))
        return defaultValue;
    return reg_.ReadString(ident);
}

void TRegistryIniFile::WriteString(const QString& section, const QString& ident, const QString& value)
{
    OpenSection(section, true);
    reg_.WriteString(ident, value);
}

int TRegistryIniFile::ReadInteger(const QString& section, const QString& ident, int defaultValue)
{
    if (!OpenSection(section, false) || !reg_.ValueExists(ident))
        return defaultValue;
    if (reg_.GetDataType(ident) == rdInteger)
        return reg_.ReadInteger(ident);
    const QByteArray text = reg_.ReadString(ident).trimmed().toLatin1();
    const char* first = text.constData();
    const char* last = first + text.size();
    if (first != last && *first == '+')
        ++first; // from_chars takes no plus sign
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last && first != last ? value : defaultValue;
}

void TRegistryIniFile::WriteInteger(const QString& section, const QString& ident, int value)
{
    WriteString(section, ident, QString::number(value));
}

bool TRegistryIniFile::SectionExists(const QString& section) { return OpenSection(section, false); }

bool TRegistryIniFile::ValueExists(const QString& section, const QString& ident)
{
    return OpenSection(section, false) && reg_.ValueExists(ident);
}

QStringList TRegistryIniFile::ReadSection(const QString& section)
{
    return OpenSection(section, false) ? reg_.GetValueNames() : QStringList();
}

QStringList TRegistryIniFile::ReadSections()
{
    return OpenSection(QString(), false) ? reg_.GetKeyNames() : QStringList();
}

void TRegistryIniFile::EraseSection(const QString& section)
{
    if (writable_ && !section.isEmpty())
        reg_.DeleteKey(SectionPath(section));
}

void TRegistryIniFile::DeleteKey(const QString& section, const QString& ident)
{
    if (writable_ && OpenSection(section, false))
        reg_.DeleteValue(ident);
}

// Opening a hive file: its folders and file made with their modes, the schema checked or
// created, writability probed and a hot journal rolled back; and the moves and deletes that span
// both hives of HKEY_LOCAL_MACHINE in one transaction.
#include "Registry.h"
#include "RegistryParts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

using namespace RegistryParts;

namespace {

using namespace RegistryTexts;

TRegistryFault FaultOfErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return TRegistryFault::AccessDenied;
    case ENOSPC:
    case EDQUOT: return TRegistryFault::DiskFull;
    default: return TRegistryFault::Other;
    }
}

QString ErrnoText(int error) { return QString::fromStdString(std::generic_category().message(error)); }

// The caller's own right (effective IDs) to write the file and to make files beside it.
bool MayWrite(const QByteArray& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
    return ::euidaccess(folder.constData(), W_OK | X_OK) == 0
           && (::euidaccess(path.constData(), W_OK) == 0 || errno == ENOENT);
}

// True when the nearest existing folder of the path is on a file system mounted read-only.
bool OnReadOnlyMedium(const QByteArray& path)
{
    QString folder = QFileInfo(QFile::decodeName(path)).absolutePath();
    while (!QFileInfo::exists(folder) && !QDir(folder).isRoot())
        folder = QFileInfo(folder).absolutePath();
    struct statvfs info {};
    return ::statvfs(QFile::encodeName(folder).constData(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// The failure of a hive that cannot be written: a read-only medium, else missing rights.
OpenFailure ReadOnlyFailure(const QString& fileName)
{
    if (OnReadOnlyMedium(QFile::encodeName(fileName)))
        return {SHiveOnReadOnlyMedium.arg(fileName), TRegistryFault::ReadOnlyMedium};
    return {SHiveReadOnly.arg(fileName), TRegistryFault::AccessDenied};
}

// Creates the missing folders of a path with the given mode. Answers 0 or the errno of the
// failure.
int MakeFolders(const std::filesystem::path& folder, mode_t mode)
{
    std::error_code ec;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno != EEXIST)
                return errno;
        } else {
            ::chmod(it->c_str(), mode);
        }
    }
    return 0;
}

// Creates a missing hive file with the given mode; an existing file is left as it is. The new
// hive gets its schema under a temporary name and appears under its own only complete, so a
// hive file without the schema (empty, cut short) is damage, never a hive still being made.
// Answers 0 or the errno of the failure.
int CreateHiveFile(const QByteArray& path, mode_t mode)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0)
        return 0;
    QByteArray temp = path + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::fchmod(fd, mode);
    ::close(fd);
    int rc = SqliteCode::kOk;
    {
        TSqliteDb db;
        TSqliteFailure failure;
        if (db.Open(temp, SqliteOpen::kReadWrite | SqliteOpen::kNoMutex, failure)) {
            const QByteArray sql = QByteArray("PRAGMA synchronous = FULL; BEGIN; ") + kSchema + "COMMIT;";
            rc = db.TryExec(sql.constData());
        } else {
            rc = failure.code;
        }
    }
    int error = 0;
    if (rc != SqliteCode::kOk)
        error = (rc & 0xFF) == SqliteCode::kFull ? ENOSPC : (rc & 0xFF) == SqliteCode::kReadOnly ? EACCES : EIO;
    else if (::link(temp.constData(), path.constData()) != 0 && errno != EEXIST) // EEXIST: another won
        error = errno;
    ::unlink(temp.constData());
    if (error == 0) {
        const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
        const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return error;
}

} // namespace

void TRegistry::Hive::EnsureSchema()
{
    // New hives are made with their schema (CreateHiveFile): a file without it, empty or cut
    // short, is damaged, and is neither read as a registry without keys nor written over.
    if (PragmaInt("PRAGMA user_version") != kSchemaVersion || PragmaInt("PRAGMA application_id") != kApplicationId)
        throw HiveError{QString(), SqliteCode::kNotADb};
}

std::optional<HiveError> TRegistry::Hive::ProbeWrite()
{
    try {
        Transaction transaction(*this);
        Exec("PRAGMA user_version = 1");
        return std::nullopt; // rolled back by the guard
    } catch (const HiveError& e) {
        return e;
    }
}

bool TRegistry::Hive::Recover(const QByteArray& path)
{
    TSqliteDb db;
    TSqliteFailure failure;
    if (!db.Open(path, SqliteOpen::kReadWrite | SqliteOpen::kNoMutex, failure) || db.IsReadOnly())
        return false;
    db.SetBusyTimeout(kBusyTimeoutMs);
    return db.TryExec("SELECT count(*) FROM sqlite_master") == SqliteCode::kOk;
}

OpenFailure TRegistry::Hive::FailureOf(const HiveError& e, const QString& fileName)
{
    switch (e.Fault()) {
    case TRegistryFault::Busy: return {SHiveBusy.arg(fileName, e.detail), TRegistryFault::Busy};
    case TRegistryFault::DiskFull: return {SHiveDiskFull.arg(fileName, e.detail), TRegistryFault::DiskFull};
    case TRegistryFault::Corrupt: return {SHiveCorrupt.arg(fileName), TRegistryFault::Corrupt};
    case TRegistryFault::NeedsRecovery: return {SHiveNeedsRecovery.arg(fileName), TRegistryFault::NeedsRecovery};
    default: return {SHiveOpenFailed.arg(fileName, e.detail), e.Fault()};
    }
}

std::unique_ptr<TRegistry::Hive> TRegistry::Hive::Open(const QString& fileName, bool forWriting, HiveModes modes,
                                                       OpenFailure& failure, bool mayRecover)
{
    if (fileName.isEmpty()) {
        failure = {SHiveNotFound.arg(fileName), TRegistryFault::NotFound};
        return nullptr;
    }
    if (QFileInfo(fileName).isDir()) {
        failure = {SHiveIsFolder.arg(fileName), TRegistryFault::NotAFile};
        return nullptr;
    }
    const QByteArray path = QFile::encodeName(fileName);
    if (forWriting) {
        const std::filesystem::path folder = std::filesystem::path(path.toStdString()).parent_path();
        int error = MakeFolders(folder, modes.folder);
        if (error == 0)
            error = CreateHiveFile(path, modes.file);
        if (error != 0) {
            const TRegistryFault fault = FaultOfErrno(error);
            failure = fault == TRegistryFault::AccessDenied ? ReadOnlyFailure(fileName)
                      : fault == TRegistryFault::DiskFull
                          ? OpenFailure{SHiveDiskFull.arg(fileName, ErrnoText(error)), fault}
                          : OpenFailure{SHiveOpenFailed.arg(fileName, ErrnoText(error)), fault};
            return nullptr;
        }
    }
    const int flags = forWriting ? SqliteOpen::kReadWrite | SqliteOpen::kCreate : SqliteOpen::kReadOnly;
    auto hive = std::make_unique<Hive>(path);
    TSqliteFailure openFailure;
    if (!hive->db_.Open(path, flags | SqliteOpen::kNoMutex, openFailure)) {
        const QString& detail = openFailure.message;
        struct stat st {};
        // A folder the caller may not search hides the file: that is a refusal, not absence.
        if (!forWriting && ::stat(path.constData(), &st) != 0 && errno == ENOENT)
            failure = {SHiveNotFound.arg(fileName), TRegistryFault::NotFound};
        else if (::euidaccess(path.constData(), R_OK) != 0)
            failure = forWriting ? ReadOnlyFailure(fileName)
                                 : OpenFailure{SHiveNoReadRight.arg(fileName), TRegistryFault::AccessDenied};
        else
            failure = {SHiveOpenFailed.arg(fileName, detail), TRegistryFault::Other};
        return nullptr;
    }
    {
        struct stat st {};
        if (::stat(path.constData(), &st) == 0) {
            hive->device_ = st.st_dev;
            hive->inode_ = st.st_ino;
        }
    }
    hive->db_.SetBusyHandler(&TurnTaking::OnBusy, &hive->turns_);
    hive->writable_ = forWriting && !hive->db_.IsReadOnly();
    if (forWriting && !hive->writable_) {
        failure = ReadOnlyFailure(fileName);
        return nullptr;
    }
    hive->db_.SetLengthLimit(kMaxValueBytes);
    try {
        hive->Exec("PRAGMA foreign_keys = ON");
        // Deleted values (passwords among them) are overwritten, not left in free pages.
        hive->Exec("PRAGMA secure_delete = ON");
        if (forWriting)
            hive->Exec("PRAGMA synchronous = FULL");
        hive->EnsureSchema();
    } catch (const HiveError& e) {
        hive.reset();
        if (e.Fault() == TRegistryFault::NeedsRecovery && mayRecover && Recover(path))
            return Open(fileName, forWriting, modes, failure, false);
        failure = FailureOf(e, fileName);
        if (forWriting && failure.fault == TRegistryFault::Other && !MayWrite(path))
            failure = ReadOnlyFailure(fileName);
        return nullptr;
    }
    if (forWriting) {
        if (const std::optional<HiveError> e = hive->ProbeWrite()) {
            // A lock held by another process says nothing about rights: those are judged from
            // the file's and the folder's modes, and the writes wait for the lock.
            if (e->Fault() == TRegistryFault::Busy && MayWrite(path))
                return hive;
            failure = FailureOf(*e, fileName);
            if (!MayWrite(path) || failure.fault == TRegistryFault::AccessDenied)
                failure = ReadOnlyFailure(fileName);
            return nullptr;
        }
    }
    return hive;
}

namespace {

// A connection of its own for the move between the hives, closed with the object.
struct MoveConnection {
    TSqliteDb db{RaiseHiveError};
    bool secured = false;

    // Opens the machine hive for writing; false when SQLite refuses (failure tells why).
    bool Open(const QByteArray& machinePath, TSqliteFailure& failure)
    {
        if (!db.Open(machinePath, SqliteOpen::kReadWrite | SqliteOpen::kNoMutex, failure))
            return false;
        db.SetBusyTimeout(kBusyTimeoutMs);
        return true;
    }
    void Exec(const char* sql)
    {
        Secure();
        db.Exec(sql);
    }
    // Deleted values are overwritten, in the hives attached later too (they take the main
    // one's setting): set before the connection's first statement.
    void Secure()
    {
        if (!secured) {
            db.Exec("PRAGMA secure_delete = ON");
            secured = true;
        }
    }

    // One statement with integer and text arguments; calls row for every row it gives.
    template <class Row = std::nullptr_t>
    void Run(const QByteArray& sql, std::initializer_list<std::variant<int64_t, QString>> args, Row row = nullptr)
    {
        Secure();
        TSqliteStatement stmt(db, sql);
        int index = 1;
        for (const auto& arg : args) {
            if (const auto* number = std::get_if<int64_t>(&arg))
                stmt.Bind(index++, *number);
            else
                stmt.Bind(index++, std::get<QString>(arg));
        }
        while (stmt.Step())
            if constexpr (!std::is_same_v<Row, std::nullptr_t>)
                row(stmt);
    }

    // The key at path in schema ("main" or "prot"), created when create; nullopt when missing.
    std::optional<int64_t> Key(const char* schema, const QStringList& path, bool create)
    {
        const QByteArray find = QByteArray("SELECT id FROM ") + schema + ".keys WHERE parent = ?1 AND folded = ?2";
        const QByteArray insert =
            QByteArray("INSERT INTO ") + schema + ".keys(parent, name, folded) VALUES(?1, ?2, ?3)";
        int64_t id = kRootKeyId;
        for (const QString& part : path) {
            std::optional<int64_t> next;
            Run(find, {id, Fold(part)}, [&](const TSqliteStatement& st) { next = st.Int(0); });
            if (!next) {
                if (!create)
                    return std::nullopt;
                Run(insert, {id, part, Fold(part)});
                next = db.LastInsertRowId();
            }
            id = *next;
        }
        return id;
    }

    // Whether a key holds values or subkeys.
    bool HasContent(const char* schema, int64_t id)
    {
        const QByteArray sql = QByteArray("SELECT EXISTS(SELECT 1 FROM ") + schema
                               + ".\"values\" WHERE key_id = ?1) OR EXISTS(SELECT 1 FROM " + schema
                               + ".keys WHERE parent = ?1)";
        bool content = false;
        Run(sql, {id}, [&](const TSqliteStatement& st) { content = st.Int(0) != 0; });
        return content;
    }
};

} // namespace

std::optional<HiveError> TRegistry::Hive::MoveProtectedKey(const QString& machineFile, const QString& protectedFile,
                                                           const QStringList& key)
{
    const QByteArray machinePath = QFile::encodeName(machineFile);
    if (!QFileInfo(machineFile).isFile() || !MayWrite(machinePath))
        return std::nullopt;
    MoveConnection c;
    TSqliteFailure openFailure;
    if (!c.Open(machinePath, openFailure))
        return std::nullopt;
    try {
        {
            // A look without a write lock first: the move happens once, the look at every open.
            int64_t version = 0;
            int64_t application = 0;
            c.Run("PRAGMA user_version", {}, [&](const TSqliteStatement& st) { version = st.Int(0); });
            c.Run("PRAGMA application_id", {}, [&](const TSqliteStatement& st) { application = st.Int(0); });
            if (version != kSchemaVersion || application != kApplicationId)
                return std::nullopt; // not a hive of ours (or empty): the machine hive's own opens say so
            const std::optional<int64_t> old = c.Key("main", key, false);
            if (!old || !c.HasContent("main", *old))
                return std::nullopt;
        }
        c.Run("ATTACH DATABASE ?1 AS prot", {protectedFile});
        c.Exec("PRAGMA foreign_keys = ON; PRAGMA main.synchronous = FULL; PRAGMA prot.synchronous = FULL");
        TSqliteTransaction transaction(c.db, TSqliteTransaction::TKind::Immediate);
        const std::optional<int64_t> old = c.Key("main", key, false);
        const std::optional<int64_t> existing = c.Key("prot", key, false);
        if (!old || !c.HasContent("main", *old) || (existing && c.HasContent("prot", *existing)))
            return std::nullopt; // rolled back by the scope
        // Key by key from the top, values in the order they were created.
        std::vector<std::pair<int64_t, int64_t>> pending{{*old, *c.Key("prot", key, true)}};
        while (!pending.empty()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            c.Run("INSERT INTO prot.\"values\"(key_id, name, folded, type, data) "
                  "SELECT ?2, name, folded, type, data FROM main.\"values\" WHERE key_id = ?1 ORDER BY rowid",
                  {from, to});
            std::vector<std::tuple<int64_t, QString, QString>> children;
            c.Run("SELECT id, name, folded FROM main.keys WHERE parent = ?1", {from},
                  [&](const TSqliteStatement& st) { children.emplace_back(st.Int(0), st.Text(1), st.Text(2)); });
            for (const auto& [id, name, folded] : children) {
                c.Run("INSERT INTO prot.keys(parent, name, folded) VALUES(?1, ?2, ?3)", {to, name, folded});
                pending.emplace_back(id, c.db.LastInsertRowId());
            }
        }
        c.Run("DELETE FROM main.\"values\" WHERE key_id = ?1", {*old});
        std::vector<int64_t> moved;
        c.Run("SELECT id FROM main.keys WHERE parent = ?1", {*old},
              [&](const TSqliteStatement& st) { moved.push_back(st.Int(0)); });
        for (const int64_t id : moved)
            DeleteKeyTree(c.db, "main", id);
        transaction.Commit();
    } catch (const HiveError& e) {
        // A damaged machine hive holds nothing that could be moved; its own opens report it.
        if (e.Fault() == TRegistryFault::Corrupt)
            return std::nullopt;
        return e;
    }
    // The machine hive holds no secret any more: every user may read it now.
    struct stat st {};
    if (::stat(machinePath.constData(), &st) == 0 && (st.st_mode & 07777) == kOldMachineHiveMode)
        ::chmod(machinePath.constData(), kMachineHiveModes.file);
    return std::nullopt;
}

std::optional<HiveError> TRegistry::Hive::DeleteFromBoth(const QString& machineFile, const QString& protectedFile,
                                                         const QStringList& key, bool& deleted)
{
    deleted = false;
    MoveConnection c;
    const QByteArray machinePath = QFile::encodeName(machineFile);
    TSqliteFailure openFailure;
    if (!c.Open(machinePath, openFailure))
        return HiveError{openFailure.message, openFailure.code};
    try {
        c.Run("ATTACH DATABASE ?1 AS prot", {protectedFile});
        c.Exec("PRAGMA foreign_keys = ON; PRAGMA main.synchronous = FULL; PRAGMA prot.synchronous = FULL");
        TSqliteTransaction transaction(c.db, TSqliteTransaction::TKind::Immediate);
        for (const char* schema : {"prot", "main"}) {
            if (const std::optional<int64_t> id = c.Key(schema, key, false)) {
                DeleteKeyTree(c.db, schema, *id);
                deleted = true;
            }
        }
        transaction.Commit();
    } catch (const HiveError& e) {
        deleted = false;
        return e;
    }
    return std::nullopt;
}

void RegistryParts::DeleteKeyTree(TSqliteDb& db, const char* schema, int64_t id)
{
    // Deepest keys first: a key then has no subkeys left when it goes, and the cascade takes only
    // its values. Deleting from the top would cascade once per level, and SQLite stops such
    // nesting at its trigger depth (1,000): a deeper tree could be made but never deleted.
    std::vector<int64_t> ids;
    {
        TSqliteStatement tree(
            db, QByteArray("WITH RECURSIVE tree(id, depth) AS (SELECT ?1, 0 UNION ALL SELECT k.id, "
                           "t.depth + 1 FROM ")
                    + schema + ".keys k JOIN tree t ON k.parent = t.id) SELECT id FROM tree ORDER BY depth DESC");
        tree.Bind(1, id);
        while (tree.Step())
            ids.push_back(tree.Int(0));
    }
    TSqliteStatement remove(db, QByteArray("DELETE FROM ") + schema + ".keys WHERE id = ?1");
    for (const int64_t key : ids) {
        remove.Bind(1, key);
        remove.Step();
        remove.Reset();
    }
}

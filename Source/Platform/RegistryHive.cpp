// Opening a hive file: its folders and file made with their modes, the schema checked or
// created, writability probed and a hot journal rolled back; and the moves and deletes that span
// both hives of HKEY_LOCAL_MACHINE in one transaction.
#include "Registry.h"
#include "RegistryParts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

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
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        const QByteArray sql = QByteArray("PRAGMA synchronous = FULL; BEGIN; ") + kSchema + "COMMIT;";
        rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    int error = 0;
    if (rc != SQLITE_OK)
        error = (rc & 0xFF) == SQLITE_FULL ? ENOSPC : (rc & 0xFF) == SQLITE_READONLY ? EACCES : EIO;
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
        throw HiveError{QString(), SQLITE_NOTADB};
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
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK && !sqlite3_db_readonly(db, "main")) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    } else {
        rc = SQLITE_READONLY;
    }
    sqlite3_close(db);
    return rc == SQLITE_OK;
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
    sqlite3* db = nullptr;
    const int flags = forWriting ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.constData(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString detail = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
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
    const bool writable = forWriting && !sqlite3_db_readonly(db, "main");
    auto hive = std::make_unique<Hive>(db, writable, path);
    if (forWriting && !writable) {
        failure = ReadOnlyFailure(fileName);
        return nullptr;
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_extended_result_codes(db, 1);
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
    sqlite3* db = nullptr;
    MoveConnection() = default;
    ~MoveConnection() { sqlite3_close(db); }
    MoveConnection(const MoveConnection&) = delete;
    MoveConnection& operator=(const MoveConnection&) = delete;

    void Check(int rc) const
    {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw LastHiveError(db);
    }
    void Exec(const char* sql) const
    {
        Secure();
        Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    }
    // Deleted values are overwritten, in the hives attached later too (they take the main
    // one's setting): set before the connection's first statement.
    void Secure() const
    {
        if (!secured) {
            Check(sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr));
            secured = true;
        }
    }
    mutable bool secured = false;

    // One statement with integer and text arguments; calls row for every row it gives.
    template <class Row = std::nullptr_t>
    void Run(const char* sql, std::initializer_list<std::variant<int64_t, QString>> args, Row row = nullptr) const
    {
        Secure();
        sqlite3_stmt* raw = nullptr;
        Check(sqlite3_prepare_v2(db, sql, -1, &raw, nullptr));
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        int index = 1;
        for (const auto& arg : args) {
            if (const auto* number = std::get_if<int64_t>(&arg)) {
                Check(sqlite3_bind_int64(raw, index++, *number));
            } else {
                const QByteArray utf8 = std::get<QString>(arg).toUtf8();
                Check(
                    sqlite3_bind_text(raw, index++, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
            }
        }
        for (int rc = sqlite3_step(raw);; rc = sqlite3_step(raw)) {
            Check(rc);
            if (rc != SQLITE_ROW)
                break;
            if constexpr (!std::is_same_v<Row, std::nullptr_t>)
                row(raw);
        }
    }

    // The key at path in schema ("main" or "prot"), created when create; nullopt when missing.
    std::optional<int64_t> Key(const char* schema, const QStringList& path, bool create) const
    {
        const QByteArray find = QByteArray("SELECT id FROM ") + schema + ".keys WHERE parent = ?1 AND folded = ?2";
        const QByteArray insert =
            QByteArray("INSERT INTO ") + schema + ".keys(parent, name, folded) VALUES(?1, ?2, ?3)";
        int64_t id = kRootKeyId;
        for (const QString& part : path) {
            std::optional<int64_t> next;
            Run(find.constData(), {id, Fold(part)}, [&](sqlite3_stmt* st) { next = sqlite3_column_int64(st, 0); });
            if (!next) {
                if (!create)
                    return std::nullopt;
                Run(insert.constData(), {id, part, Fold(part)});
                next = sqlite3_last_insert_rowid(db);
            }
            id = *next;
        }
        return id;
    }

    // Whether a key holds values or subkeys.
    bool HasContent(const char* schema, int64_t id) const
    {
        const QByteArray sql = QByteArray("SELECT EXISTS(SELECT 1 FROM ") + schema
                               + ".\"values\" WHERE key_id = ?1) OR EXISTS(SELECT 1 FROM " + schema
                               + ".keys WHERE parent = ?1)";
        bool content = false;
        Run(sql.constData(), {id}, [&](sqlite3_stmt* st) { content = sqlite3_column_int(st, 0) != 0; });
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
    if (sqlite3_open_v2(machinePath.constData(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK)
        return std::nullopt;
    sqlite3_extended_result_codes(c.db, 1);
    sqlite3_busy_timeout(c.db, kBusyTimeoutMs);
    try {
        {
            // A look without a write lock first: the move happens once, the look at every open.
            int version = 0;
            c.Run("PRAGMA user_version", {}, [&](sqlite3_stmt* st) { version = sqlite3_column_int(st, 0); });
            if (version != kSchemaVersion)
                return std::nullopt; // not a hive of ours (or empty): the machine hive's own opens say so
            const std::optional<int64_t> old = c.Key("main", key, false);
            if (!old || !c.HasContent("main", *old))
                return std::nullopt;
        }
        c.Run("ATTACH DATABASE ?1 AS prot", {protectedFile});
        c.Exec("PRAGMA foreign_keys = ON; PRAGMA main.synchronous = FULL; PRAGMA prot.synchronous = FULL");
        c.Exec("BEGIN IMMEDIATE");
        try {
            const std::optional<int64_t> old = c.Key("main", key, false);
            const std::optional<int64_t> existing = c.Key("prot", key, false);
            if (!old || !c.HasContent("main", *old) || (existing && c.HasContent("prot", *existing))) {
                c.Exec("ROLLBACK");
                return std::nullopt;
            }
            // Key by key from the top, values in the order they were created.
            std::vector<std::pair<int64_t, int64_t>> pending{{*old, *c.Key("prot", key, true)}};
            while (!pending.empty()) {
                const auto [from, to] = pending.back();
                pending.pop_back();
                c.Run("INSERT INTO prot.\"values\"(key_id, name, folded, type, data) "
                      "SELECT ?2, name, folded, type, data FROM main.\"values\" WHERE key_id = ?1 ORDER BY rowid",
                      {from, to});
                std::vector<std::tuple<int64_t, QString, QString>> children;
                c.Run("SELECT id, name, folded FROM main.keys WHERE parent = ?1", {from}, [&](sqlite3_stmt* st) {
                    children.emplace_back(sqlite3_column_int64(st, 0),
                                          QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))),
                                          QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 2))));
                });
                for (const auto& [id, name, folded] : children) {
                    c.Run("INSERT INTO prot.keys(parent, name, folded) VALUES(?1, ?2, ?3)", {to, name, folded});
                    pending.emplace_back(id, sqlite3_last_insert_rowid(c.db));
                }
            }
            c.Run("DELETE FROM main.\"values\" WHERE key_id = ?1", {*old});
            std::vector<int64_t> moved;
            c.Run("SELECT id FROM main.keys WHERE parent = ?1", {*old},
                  [&](sqlite3_stmt* st) { moved.push_back(sqlite3_column_int64(st, 0)); });
            for (const int64_t id : moved)
                DeleteKeyTree(c.db, "main", id);
            c.Exec("COMMIT");
        } catch (const HiveError&) {
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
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
    try {
        c.Check(sqlite3_open_v2(machinePath.constData(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
        sqlite3_extended_result_codes(c.db, 1);
        sqlite3_busy_timeout(c.db, kBusyTimeoutMs);
        c.Run("ATTACH DATABASE ?1 AS prot", {protectedFile});
        c.Exec("PRAGMA foreign_keys = ON; PRAGMA main.synchronous = FULL; PRAGMA prot.synchronous = FULL");
        c.Exec("BEGIN IMMEDIATE");
        try {
            for (const char* schema : {"prot", "main"}) {
                if (const std::optional<int64_t> id = c.Key(schema, key, false)) {
                    DeleteKeyTree(c.db, schema, *id);
                    deleted = true;
                }
            }
            c.Exec("COMMIT");
        } catch (const HiveError&) {
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const HiveError& e) {
        deleted = false;
        return e;
    }
    return std::nullopt;
}

void RegistryParts::DeleteKeyTree(sqlite3* db, const char* schema, int64_t id)
{
    // Deepest keys first: a key then has no subkeys left when it goes, and the cascade takes only
    // its values. Deleting from the top would cascade once per level, and SQLite stops such
    // nesting at its trigger depth (1,000): a deeper tree could be made but never deleted.
    const auto prepare = [db](const QByteArray& sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &raw, nullptr) != SQLITE_OK)
            throw LastHiveError(db);
        return std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>(raw, sqlite3_finalize);
    };
    std::vector<int64_t> ids;
    {
        const auto tree =
            prepare(QByteArray("WITH RECURSIVE tree(id, depth) AS (SELECT ?1, 0 UNION ALL SELECT k.id, "
                               "t.depth + 1 FROM ")
                    + schema + ".keys k JOIN tree t ON k.parent = t.id) SELECT id FROM tree ORDER BY depth DESC");
        sqlite3_bind_int64(tree.get(), 1, id);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(tree.get())) == SQLITE_ROW)
            ids.push_back(sqlite3_column_int64(tree.get(), 0));
        if (rc != SQLITE_DONE)
            throw LastHiveError(db);
    }
    const auto remove = prepare(QByteArray("DELETE FROM ") + schema + ".keys WHERE id = ?1");
    for (const int64_t key : ids) {
        sqlite3_bind_int64(remove.get(), 1, key);
        if (sqlite3_step(remove.get()) != SQLITE_DONE)
            throw LastHiveError(db);
        sqlite3_reset(remove.get());
    }
}

// The parts of the registry unit share these: the hive's schema and statements, its failures and
// file modes, fair turns between the writers of a hive, and TRegistry::Hive, the connection to
// one hive file.
#pragma once

#include "Registry.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace RegistryParts {

inline constexpr int kSchemaVersion = 1;
inline constexpr int kApplicationId = 0x4B524547; // "KREG"
inline constexpr int64_t kRootKeyId = 1;
inline constexpr int kBusyTimeoutMs = 5000;
// Largest value the hive stores or hands out: a damaged hive cannot make a read allocate more.
inline constexpr int kMaxValueBytes = 64 * 1024 * 1024;

inline constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
    id INTEGER PRIMARY KEY,
    parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    folded TEXT NOT NULL);
CREATE UNIQUE INDEX keys_by_name ON keys(parent, folded);
CREATE TABLE "values"(
    key_id INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE(key_id, folded));
INSERT INTO keys(id, parent, name, folded) VALUES(1, NULL, '', '');
PRAGMA application_id = 1263682887;
PRAGMA user_version = 1;
)sql";
static_assert(kApplicationId == 1263682887);

inline constexpr const char* kFindKey = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
inline constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)";
inline constexpr const char* kKeyNames = "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded";
inline constexpr const char* kHasSubKeys = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
inline constexpr const char* kValueNames = "SELECT name FROM \"values\" WHERE key_id = ?1 ORDER BY rowid";
inline constexpr const char* kValuesOfKey =
    "SELECT folded, type, data FROM \"values\" WHERE key_id = ?1 ORDER BY folded";
inline constexpr const char* kReadValue = "SELECT type, data FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
inline constexpr const char* kValueInfo = "SELECT type, length(data) FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
inline constexpr const char* kDeleteValue = "DELETE FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
inline constexpr const char* kWriteValue =
    "INSERT INTO \"values\"(key_id, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key_id, folded) DO UPDATE SET type = excluded.type, data = excluded.data";

// A failure of the store, turned into ERegistryException with the operation's text by TRegistry.
struct HiveError {
    QString detail;
    int code = SQLITE_ERROR;

    TRegistryFault Fault() const
    {
        if (code == SQLITE_READONLY_ROLLBACK)
            return TRegistryFault::NeedsRecovery;
        switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return TRegistryFault::Busy;
        case SQLITE_FULL: return TRegistryFault::DiskFull;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT: return TRegistryFault::Corrupt;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH: return TRegistryFault::AccessDenied;
        default: return TRegistryFault::Other;
        }
    }
};

// Why an open failed: the message for LastError and its cause.
struct OpenFailure {
    QString message;
    TRegistryFault fault = TRegistryFault::Other;
};

// The modes of a new hive file and of the folders made for it, whatever the caller's umask: the
// machine hive must stay readable by every user even when an administrator's umask is 077.
struct HiveModes {
    mode_t folder;
    mode_t file;
};
inline constexpr HiveModes kUserHiveModes{0700, 0600};
inline constexpr HiveModes kMachineHiveModes{0755, 0644};
inline constexpr HiveModes kProtectedHiveModes{0755, 0600};
// The mode of a machine hive written by the one-file layout, when its secrets lived in it.
inline constexpr mode_t kOldMachineHiveMode = 0600;

inline HiveError LastHiveError(sqlite3* db)
{
    return HiveError{QString::fromUtf8(sqlite3_errmsg(db)), sqlite3_extended_errcode(db)};
}

// Deletes a key of schema ("main" or "prot") with all below it, deepest keys first.
void DeleteKeyTree(sqlite3* db, const char* schema, int64_t id);

inline QString Fold(const QString& name) { return name.toCaseFolded(); }

// Fair turns between the processes writing one hive. SQLite's own busy handler polls ever more
// rarely, so a process writing value after value keeps winning the lock and another can wait
// past its timeout. A waiter here polls every millisecond and marks itself with a shared flock
// of the hive's folder (not of the hive: closing another descriptor of the hive would drop
// SQLite's locks on it); a writer that ends a change while someone waits pauses once, so the
// waiter gets its turn.
class TurnTaking {
public:
    explicit TurnTaking(const QByteArray& path)
    {
        const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
        mark_ = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        probe_ = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~TurnTaking()
    {
        for (const int fd : {mark_, probe_})
            if (fd >= 0)
                ::close(fd);
    }
    TurnTaking(const TurnTaking&) = delete;
    TurnTaking& operator=(const TurnTaking&) = delete;

    static int OnBusy(void* self, int attempt)
    {
        auto& turns = *static_cast<TurnTaking*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (attempt == 0) {
            turns.since_ = now;
            turns.waiting_ = turns.mark_ >= 0 && ::flock(turns.mark_, LOCK_SH | LOCK_NB) == 0;
        }
        if (now - turns.since_ >= std::chrono::milliseconds(kBusyTimeoutMs)) {
            turns.Unmark();
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    }
    void Unmark()
    {
        if (std::exchange(waiting_, false))
            ::flock(mark_, LOCK_UN);
    }
    // After a change of one's own: lets a waiting process in before the next one.
    void GiveWay()
    {
        Unmark();
        if (probe_ < 0)
            return;
        if (::flock(probe_, LOCK_EX | LOCK_NB) == 0)
            ::flock(probe_, LOCK_UN);
        else if (errno == EWOULDBLOCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

private:
    int mark_ = -1;
    int probe_ = -1;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point since_;
};

} // namespace RegistryParts

// One connection to a hive file, with its prepared statements.
class TRegistry::Hive {
public:
    Hive(sqlite3* db, bool writable, const QByteArray& path) : db_(db), writable_(writable), turns_(path)
    {
        sqlite3_busy_handler(db_, &RegistryParts::TurnTaking::OnBusy, &turns_);
    }
    ~Hive()
    {
        for (auto& [sql, stmt] : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // Opens the hive; nullptr with failure set when it does not exist (reading), is not a hive,
    // or (writing) cannot be written. A hot journal left by a killed writer is rolled back when
    // the caller may write the hive, also when it opens for reading.
    static std::unique_ptr<Hive> Open(const QString& fileName, bool forWriting, RegistryParts::HiveModes modes,
                                      RegistryParts::OpenFailure& failure, bool mayRecover = true);

    // Moves what the one-file layout kept below a protected key of the machine hive into the
    // protected hive (which exists), in one transaction over both files: both hives change, or
    // neither. The key stays in the machine hive, empty, to be listed. Nothing moves when the
    // protected hive holds the key with content already (it rules) or the machine hive cannot
    // be written (nothing there can be lost then).
    static std::optional<RegistryParts::HiveError>
    MoveProtectedKey(const QString& machineFile, const QString& protectedFile, const QStringList& key);
    // Deletes a key from both hives in one transaction over both files; deleted tells whether
    // either held it.
    static std::optional<RegistryParts::HiveError>
    DeleteFromBoth(const QString& machineFile, const QString& protectedFile, const QStringList& key, bool& deleted);

    bool Writable() const { return writable_; }

    // A cached statement, reset and unbound when the query object goes.
    class Query {
    public:
        Query(Hive& hive, const char* sql) : stmt_(hive.Prepare(sql)), db_(hive.db_), turns_(hive.turns_) {}
        ~Query()
        {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            turns_.Unmark();
        }
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;

        Query& Bind(int index, int64_t value)
        {
            Check(sqlite3_bind_int64(stmt_, index, value));
            return *this;
        }
        Query& Bind(int index, const QString& text)
        {
            const QByteArray utf8 = text.toUtf8();
            Check(sqlite3_bind_text(stmt_, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
            return *this;
        }
        Query& BindBlob(int index, const QByteArray& data)
        {
            // A null pointer would store NULL, not an empty blob.
            static const char empty = 0;
            Check(sqlite3_bind_blob64(stmt_, index, data.isEmpty() ? &empty : data.constData(),
                                      static_cast<sqlite3_uint64>(data.size()), SQLITE_TRANSIENT));
            return *this;
        }
        // True while rows come; false when done.
        bool Step()
        {
            const int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_ROW)
                return true;
            if (rc == SQLITE_DONE)
                return false;
            Check(rc);
            return false;
        }
        int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
        QString Text(int column) const
        {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
            return QString::fromUtf8(text, sqlite3_column_bytes(stmt_, column));
        }
        QByteArray Blob(int column) const
        {
            const void* data = sqlite3_column_blob(stmt_, column);
            return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(stmt_, column));
        }

    private:
        void Check(int rc) const
        {
            if (rc != SQLITE_OK)
                throw RegistryParts::LastHiveError(db_);
        }
        sqlite3_stmt* stmt_;
        sqlite3* db_;
        RegistryParts::TurnTaking& turns_;
    };

    // BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception. Inside a write batch
    // it is a savepoint of the batch's transaction.
    class Transaction {
    public:
        explicit Transaction(Hive& hive) : hive_(hive), nested_((hive.EndRead(), hive.InTransaction()))
        {
            hive_.Exec(nested_ ? "SAVEPOINT registry_step" : "BEGIN IMMEDIATE");
        }
        ~Transaction()
        {
            if (done_)
                return;
            if (nested_)
                sqlite3_exec(hive_.db_, "ROLLBACK TO registry_step; RELEASE registry_step", nullptr, nullptr, nullptr);
            else
                sqlite3_exec(hive_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        void Commit()
        {
            hive_.Exec(nested_ ? "RELEASE registry_step" : "COMMIT");
            done_ = true;
            if (!nested_)
                hive_.turns_.GiveWay();
        }

    private:
        Hive& hive_;
        bool nested_;
        bool done_ = false;
    };

    bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

    // The read transaction of a read batch: begun before a read when none is open, ended before
    // any write so that the write commits on its own and takes no lock a reader holds.
    void BeginRead()
    {
        if (InTransaction())
            return;
        Exec("BEGIN");
        readTxn_ = true;
    }
    void EndRead() noexcept
    {
        if (!std::exchange(readTxn_, false) || !InTransaction())
            return;
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    void Exec(const char* sql)
    {
        char* message = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
        turns_.Unmark();
        if (rc != SQLITE_OK) {
            RegistryParts::HiveError error{QString::fromUtf8(message ? message : sqlite3_errmsg(db_)),
                                           sqlite3_extended_errcode(db_)};
            sqlite3_free(message);
            throw error;
        }
    }

    int PragmaInt(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        int value = 0;
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                value = sqlite3_column_int(stmt, 0);
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_OK)
            throw RegistryParts::LastHiveError(db_);
        return value;
    }

    std::optional<int64_t> FindPath(int64_t base, const QStringList& parts)
    {
        int64_t id = base;
        for (const QString& part : parts) {
            Query q(*this, RegistryParts::kFindKey);
            q.Bind(1, id).Bind(2, RegistryParts::Fold(part));
            if (!q.Step())
                return std::nullopt;
            id = q.Int(0);
        }
        return id;
    }

    // Deletes a key with its subkeys and values.
    void DeleteTree(int64_t id) { RegistryParts::DeleteKeyTree(db_, "main", id); }

    int64_t CreatePath(int64_t base, const QStringList& parts)
    {
        if (const auto existing = FindPath(base, parts))
            return *existing; // the common case needs no write transaction
        Transaction transaction(*this);
        int64_t id = base;
        for (const QString& part : parts) {
            const QString folded = RegistryParts::Fold(part);
            Query find(*this, RegistryParts::kFindKey);
            find.Bind(1, id).Bind(2, folded);
            if (find.Step()) {
                id = find.Int(0);
                continue;
            }
            Query insert(*this, RegistryParts::kInsertKey);
            insert.Bind(1, id).Bind(2, part).Bind(3, folded);
            insert.Step();
            id = sqlite3_last_insert_rowid(db_);
        }
        transaction.Commit();
        return id;
    }

private:
    sqlite3_stmt* Prepare(const char* sql)
    {
        auto& stmt = statements_[sql];
        if (!stmt && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            stmt = nullptr;
            throw RegistryParts::LastHiveError(db_);
        }
        return stmt;
    }

    // Checks the format of the file: a hive without the schema is damaged.
    void EnsureSchema();
    // Decides writability by trying: a write of page 1 opens the rollback journal in the
    // hive's folder, which fails where the folder or the file is not writable.
    std::optional<RegistryParts::HiveError> ProbeWrite();
    // Rolls back a hot journal through a connection that may write; false when this process
    // may not (or the journal stays).
    static bool Recover(const QByteArray& path);
    static RegistryParts::OpenFailure FailureOf(const RegistryParts::HiveError& e, const QString& fileName);

    sqlite3* db_;
    bool writable_;
    RegistryParts::TurnTaking turns_;
    bool readTxn_ = false;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;

    friend class TRegistry;
};

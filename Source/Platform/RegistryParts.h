// The parts of the registry unit share these: the hive's schema and statements, its failures and
// file modes, fair turns between the writers of a hive, and TRegistry::Hive, the connection to
// one hive file.
#pragma once

#include "Registry.h"
#include "SqliteDb.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
inline constexpr const char* kDataVersion = "PRAGMA data_version";
inline constexpr const char* kReadValue = "SELECT type, data FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
inline constexpr const char* kValueInfo = "SELECT type, length(data) FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
inline constexpr const char* kDeleteValue = "DELETE FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
inline constexpr const char* kWriteValue =
    "INSERT INTO \"values\"(key_id, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key_id, folded) DO UPDATE SET type = excluded.type, data = excluded.data";

// A failure of the store, turned into ERegistryException with the operation's text by TRegistry.
struct HiveError {
    QString detail;
    int code = SqliteCode::kError;

    TRegistryFault Fault() const
    {
        if (code == SqliteCode::kReadOnlyRollback)
            return TRegistryFault::NeedsRecovery;
        switch (code & 0xFF) {
        case SqliteCode::kBusy:
        case SqliteCode::kLocked: return TRegistryFault::Busy;
        case SqliteCode::kFull: return TRegistryFault::DiskFull;
        case SqliteCode::kNotADb:
        case SqliteCode::kCorrupt:
        case SqliteCode::kFormat: return TRegistryFault::Corrupt;
        case SqliteCode::kReadOnly:
        case SqliteCode::kPerm:
        case SqliteCode::kAuth: return TRegistryFault::AccessDenied;
        default: return TRegistryFault::Other;
        }
    }
};

// The raiser of the hives' connections.
[[noreturn]] inline void RaiseHiveError(const TSqliteFailure& failure)
{
    throw HiveError{failure.message, failure.code};
}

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

// Deletes a key of schema ("main" or "prot") with all below it, deepest keys first.
void DeleteKeyTree(TSqliteDb& db, const char* schema, int64_t id);

// Full Unicode case folding; an ASCII name (nearly every name a program writes) folds by
// lowering A-Z alone, which is what folding does to ASCII, without Qt's table walk per letter.
inline QString Fold(const QString& name)
{
    const char16_t* const begin = reinterpret_cast<const char16_t*>(name.utf16());
    const char16_t* const end = begin + name.size();
    const char16_t* upper = end;
    for (const char16_t* c = begin; c != end; ++c) {
        if (*c >= 0x80)
            return name.toCaseFolded();
        if (upper == end && *c >= u'A' && *c <= u'Z')
            upper = c;
    }
    if (upper == end)
        return name; // nothing to fold: shares the caller's text
    QString folded = name;
    char16_t* out = reinterpret_cast<char16_t*>(folded.data()); // detaches once
    for (qsizetype i = upper - begin; i < folded.size(); ++i)
        if (out[i] >= u'A' && out[i] <= u'Z')
            out[i] = char16_t(out[i] + (u'a' - u'A'));
    return folded;
}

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
    explicit Hive(const QByteArray& path) : turns_(path) {}
    ~Hive() = default;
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

    // Whether fileName still names the file this connection opened: a hive replaced under its
    // name (restored, moved aside) is another file, and a connection kept to the old one would
    // write where nobody reads.
    bool IsAt(const QString& fileName) const
    {
        struct stat st {};
        return ::stat(QFile::encodeName(fileName).constData(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
    }

    // A cached statement, reset and unbound when the query object goes.
    class Query {
    public:
        Query(Hive& hive, const char* sql) : stmt_(hive.Prepare(sql)), turns_(hive.turns_) {}
        ~Query()
        {
            stmt_.Reset();
            turns_.Unmark();
        }
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;

        Query& Bind(int index, int64_t value)
        {
            stmt_.Bind(index, value);
            return *this;
        }
        Query& Bind(int index, const QString& text)
        {
            stmt_.Bind(index, text);
            return *this;
        }
        Query& BindBlob(int index, const QByteArray& data)
        {
            stmt_.BindBlob(index, data);
            return *this;
        }
        // True while rows come; false when done.
        bool Step() { return stmt_.Step(); }
        int64_t Int(int column) const { return stmt_.Int(column); }
        QString Text(int column) const { return stmt_.Text(column); }
        QByteArray Blob(int column) const { return stmt_.Blob(column); }

    private:
        TSqliteStatement& stmt_;
        RegistryParts::TurnTaking& turns_;
    };

    // BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception. Inside a write batch
    // it is a savepoint of the batch's transaction.
    class Transaction {
    public:
        explicit Transaction(Hive& hive) : hive_(hive)
        {
            hive_.EndRead();
            const Unmarking unmark(hive_);
            transaction_.emplace(hive_.db_, TSqliteTransaction::TKind::Immediate, "registry_step");
        }
        void Commit()
        {
            {
                const Unmarking unmark(hive_);
                transaction_->Commit();
            }
            if (!transaction_->Nested())
                hive_.turns_.GiveWay();
        }

    private:
        Hive& hive_;
        std::optional<TSqliteTransaction> transaction_;
    };

    bool InTransaction() const { return db_.InTransaction(); }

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
        if (db_.TryExec("COMMIT") != SqliteCode::kOk)
            db_.TryExec("ROLLBACK");
    }

    void Exec(const char* sql)
    {
        const Unmarking unmark(*this);
        db_.Exec(sql);
    }
    // Runs on the way out of a failure; a failure of its own cannot be told.
    void TryExec(const char* sql) noexcept { db_.TryExec(sql); }

    int PragmaInt(const char* sql)
    {
        TSqliteStatement stmt(db_, sql);
        return stmt.Step() ? int(stmt.Int(0)) : 0;
    }

    int64_t Changes() const { return db_.Changes(); }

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
            id = db_.LastInsertRowId();
        }
        transaction.Commit();
        return id;
    }

private:
    // Ends the turn-taking wait of the statement that ran in its scope, however it ended.
    class Unmarking {
    public:
        explicit Unmarking(Hive& hive) : turns_(hive.turns_) {}
        ~Unmarking() { turns_.Unmark(); }
        Unmarking(const Unmarking&) = delete;
        Unmarking& operator=(const Unmarking&) = delete;

    private:
        RegistryParts::TurnTaking& turns_;
    };

    TSqliteStatement& Prepare(const char* sql)
    {
        auto& stmt = statements_[sql];
        if (!stmt)
            stmt = std::make_unique<TSqliteStatement>(db_, sql, true);
        return *stmt;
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

    RegistryParts::TurnTaking turns_;
    // The connection outlives its cached statements (members go in reverse order).
    TSqliteDb db_{RegistryParts::RaiseHiveError};
    bool writable_ = false;
    bool readTxn_ = false;
    dev_t device_ = 0; // the file opened
    ino_t inode_ = 0;
    uint64_t serial_ = 0; // the number TRegistry gave the connection
    std::unordered_map<const char*, std::unique_ptr<TSqliteStatement>> statements_;

    friend class TRegistry;
};

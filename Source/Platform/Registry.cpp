// The registry over SQLite hive files. A hive holds two tables: keys (a tree through parent) and
// values (typed blobs per key). Names are matched through a folded copy so that case-insensitive
// lookups work for every script, not only ASCII; the name as first written is kept for display.
// The rollback journal (not WAL) is used so that a user who may only read the hive file and
// its folder can still open it; synchronous=FULL makes every committed change durable.
// Failures are sorted by cause (rights, a lock, a full disk, damage) from SQLite's result codes
// and, where those cannot tell, from the caller's access to the file and its folder.
#include "Registry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace RegistryTexts;

// Value types with the numbers that stored hives and their readers use.
constexpr int REG_NONE = 0;
constexpr int REG_SZ = 1;
constexpr int REG_EXPAND_SZ = 2;
constexpr int REG_BINARY = 3;
constexpr int REG_DWORD = 4;

constexpr int kSchemaVersion = 1;
constexpr int kApplicationId = 0x4B524547; // "KREG"
constexpr int64_t kRootKeyId = 1;
constexpr int kBusyTimeoutMs = 5000;
// Largest value the hive stores or hands out: a damaged hive cannot make a read allocate more.
constexpr int kMaxValueBytes = 64 * 1024 * 1024;

constexpr const char* kSchema = R"sql(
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

constexpr const char* kFindKey = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)";
constexpr const char* kDeleteKey = "DELETE FROM keys WHERE id = ?1";
constexpr const char* kKeyNames = "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded";
constexpr const char* kHasSubKeys = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr const char* kValueNames = "SELECT name FROM \"values\" WHERE key_id = ?1 ORDER BY rowid";
constexpr const char* kValuesOfKey = "SELECT folded, type, data FROM \"values\" WHERE key_id = ?1 ORDER BY folded";
constexpr const char* kReadValue = "SELECT type, data FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
constexpr const char* kValueInfo = "SELECT type, length(data) FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
constexpr const char* kDeleteValue = "DELETE FROM \"values\" WHERE key_id = ?1 AND folded = ?2";
constexpr const char* kWriteValue =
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

// The modes of a new hive file and of the folders made for it, whatever the caller's umask: the
// machine hive must stay readable by every user even when an administrator's umask is 077.
struct HiveModes {
    mode_t folder;
    mode_t file;
};
constexpr HiveModes kUserHiveModes{0700, 0600};
constexpr HiveModes kMachineHiveModes{0755, 0644};
constexpr HiveModes kProtectedHiveModes{0755, 0600};
// The mode of a machine hive written by the one-file layout, when its secrets lived in it.
constexpr mode_t kOldMachineHiveMode = 0600;

// Keys of HKEY_LOCAL_MACHINE kept in the protected hive, with everything below them.
constexpr const char16_t* kProtectedKeys[] = {u"Software\\KelvoSoft\\KelvoGIS\\5\\Application Server"};
constexpr const char* kProtectedHiveFile = "HKEY_LOCAL_MACHINE.protected.db";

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

// Creates a missing hive file with the given mode; an existing file is left as it is. Answers 0
// or the errno of the failure.
int CreateHiveFile(const QByteArray& path, mode_t mode)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::fchmod(fd, mode);
        ::close(fd);
        return 0;
    }
    return errno == EEXIST ? 0 : errno;
}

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

HiveError LastHiveError(sqlite3* db)
{
    return HiveError{QString::fromUtf8(sqlite3_errmsg(db)), sqlite3_extended_errcode(db)};
}

QStringList SplitPath(const QString& path) { return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts); }

QString Fold(const QString& name) { return name.toCaseFolded(); }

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

QByteArray Utf16Bytes(const QString& text)
{
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    return bytes;
}

} // namespace

// One connection to a hive file, with its prepared statements.
class TRegistry::Hive {
public:
    Hive(sqlite3* db, bool writable, const QByteArray& path) : db_(db), writable_(writable), turns_(path)
    {
        sqlite3_busy_handler(db_, &TurnTaking::OnBusy, &turns_);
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
    static std::unique_ptr<Hive> Open(const QString& fileName, bool forWriting, HiveModes modes, OpenFailure& failure,
                                      bool mayRecover = true);

    // Moves what the one-file layout kept below a protected key of the machine hive into the
    // protected hive (which exists), in one transaction over both files: both hives change, or
    // neither. The key stays in the machine hive, empty, to be listed. Nothing moves when the
    // protected hive holds the key with content already (it rules) or the machine hive cannot
    // be written (nothing there can be lost then).
    static std::optional<HiveError> MoveProtectedKey(const QString& machineFile, const QString& protectedFile,
                                                     const QStringList& key);
    // Deletes a key from both hives in one transaction over both files; deleted tells whether
    // either held it.
    static std::optional<HiveError> DeleteFromBoth(const QString& machineFile, const QString& protectedFile,
                                                   const QStringList& key, bool& deleted);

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
                throw LastHiveError(db_);
        }
        sqlite3_stmt* stmt_;
        sqlite3* db_;
        TurnTaking& turns_;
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
            HiveError error{QString::fromUtf8(message ? message : sqlite3_errmsg(db_)), sqlite3_extended_errcode(db_)};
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
            throw LastHiveError(db_);
        return value;
    }

    std::optional<int64_t> FindPath(int64_t base, const QStringList& parts)
    {
        int64_t id = base;
        for (const QString& part : parts) {
            Query q(*this, kFindKey);
            q.Bind(1, id).Bind(2, Fold(part));
            if (!q.Step())
                return std::nullopt;
            id = q.Int(0);
        }
        return id;
    }

    int64_t CreatePath(int64_t base, const QStringList& parts)
    {
        if (const auto existing = FindPath(base, parts))
            return *existing; // the common case needs no write transaction
        Transaction transaction(*this);
        int64_t id = base;
        for (const QString& part : parts) {
            const QString folded = Fold(part);
            Query find(*this, kFindKey);
            find.Bind(1, id).Bind(2, folded);
            if (find.Step()) {
                id = find.Int(0);
                continue;
            }
            Query insert(*this, kInsertKey);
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
            throw LastHiveError(db_);
        }
        return stmt;
    }

    // Creates the tables in a new file; checks the format of an existing one.
    void EnsureSchema()
    {
        int version = PragmaInt("PRAGMA user_version");
        if (version == 0 && writable_) {
            Transaction transaction(*this);
            version = PragmaInt("PRAGMA user_version"); // another process may have won the race
            if (version == 0) {
                if (PragmaInt("SELECT count(*) FROM sqlite_master") != 0)
                    throw HiveError{QString(), SQLITE_NOTADB};
                Exec(kSchema);
                version = kSchemaVersion;
            }
            transaction.Commit();
        }
        if (version == 0 && PragmaInt("SELECT count(*) FROM sqlite_master") == 0) {
            emptyFile_ = true; // a file nobody has written yet: a registry without keys
            return;
        }
        if (version != kSchemaVersion || PragmaInt("PRAGMA application_id") != kApplicationId)
            throw HiveError{QString(), SQLITE_NOTADB};
    }

    // Decides writability by trying: a write of page 1 opens the rollback journal in the
    // hive's folder, which fails where the folder or the file is not writable.
    std::optional<HiveError> ProbeWrite()
    {
        try {
            Transaction transaction(*this);
            Exec("PRAGMA user_version = 1");
            return std::nullopt; // rolled back by the guard
        } catch (const HiveError& e) {
            return e;
        }
    }

    // Rolls back a hot journal through a connection that may write; false when this process
    // may not (or the journal stays).
    static bool Recover(const QByteArray& path)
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

    static OpenFailure FailureOf(const HiveError& e, const QString& fileName)
    {
        switch (e.Fault()) {
        case TRegistryFault::Busy: return {SHiveBusy.arg(fileName, e.detail), TRegistryFault::Busy};
        case TRegistryFault::DiskFull: return {SHiveDiskFull.arg(fileName, e.detail), TRegistryFault::DiskFull};
        case TRegistryFault::Corrupt: return {SHiveCorrupt.arg(fileName), TRegistryFault::Corrupt};
        case TRegistryFault::NeedsRecovery: return {SHiveNeedsRecovery.arg(fileName), TRegistryFault::NeedsRecovery};
        default: return {SHiveOpenFailed.arg(fileName, e.detail), e.Fault()};
        }
    }

    sqlite3* db_;
    bool writable_;
    TurnTaking turns_;
    bool emptyFile_ = false;
    bool readTxn_ = false;
    std::unordered_map<const char*, sqlite3_stmt*> statements_;

    friend class TRegistry;
};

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
        else
            failure = {SHiveOpenFailed.arg(fileName, detail), ::euidaccess(path.constData(), R_OK) != 0
                                                                  ? TRegistryFault::AccessDenied
                                                                  : TRegistryFault::Other};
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
    void Exec(const char* sql) const { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

    // One statement with integer and text arguments; calls row for every row it gives.
    template <class Row = std::nullptr_t>
    void Run(const char* sql, std::initializer_list<std::variant<int64_t, QString>> args, Row row = nullptr) const
    {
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
            c.Run("DELETE FROM main.keys WHERE parent = ?1", {*old}); // deeper keys go by cascade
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
                    // Subkeys and values go by cascade.
                    c.Run((QByteArray("DELETE FROM ") + schema + ".keys WHERE id = ?1").constData(), {*id});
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
    if (readDepth_ > 0 && !hive.emptyFile_)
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
        sqlite3_exec(hive->db_, "ROLLBACK", nullptr, nullptr, nullptr);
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
        sqlite3_exec(hive->db_, "ROLLBACK", nullptr, nullptr, nullptr);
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
    if (hive && hive->Writable() && !hive->emptyFile_)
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
    hive = std::move(opened);
    return true;
}

bool TRegistry::ConnectForReading(Slot slot)
{
    std::unique_ptr<Hive>& hive = hives_[static_cast<int>(slot)];
    if (hive && !hive->emptyFile_)
        return true;
    if (hive && hive->emptyFile_)
        hive.reset(); // another process may have written the first key since
    OpenFailure failure;
    hive = Hive::Open(FileOf(slot), false, kUserHiveModes, failure);
    if (!hive)
        Fail(failure.fault, failure.message);
    return hive != nullptr;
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
    if (hive.emptyFile_)
        return true;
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
        {
            Hive::Query q(hive, kDeleteKey);
            q.Bind(1, *id).Step(); // subkeys and values go by cascade, in the same statement
        }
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
        if (!ConnectForReading(slot) || HiveOf(slot)->emptyFile_)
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
    QCryptographicHash hash(QCryptographicHash::Sha256);
    try {
        EnterRead(Current());
        Hive::Query q(Current(), kValuesOfKey);
        q.Bind(1, currentKey_);
        while (q.Step()) {
            // Each field with its length first, so that no two different keys hash alike.
            for (const QByteArray& field : {q.Text(0).toUtf8(), QByteArray::number(q.Int(1)), q.Blob(2)}) {
                const QByteArray size = QByteArray::number(field.size()) + ':';
                hash.addData(size);
                hash.addData(field);
            }
        }
    } catch (const HiveError& e) {
        Raise(SRegGetDataFailed.arg(currentPath_), e);
    }
    return hash.result();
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
            deleted = sqlite3_changes(hive.db_) > 0;
        }
        if (own)
            own->Commit();
        return deleted;
    } catch (const HiveError& e) {
        Fail(e.Fault(), e.detail);
        NoteWriteFailure(ReasonOf(e));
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
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw ERegistryException(SInvalidRegType.arg(name));
    if (data.size() % 2 != 0)
        throw ERegistryException(SRegGetDataFailed.arg(name));
    QString text(data.size() / 2, Qt::Uninitialized);
    qFromLittleEndian<char16_t>(data.constData(), text.size(), text.data());
    return text;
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

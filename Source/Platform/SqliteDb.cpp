// The connection, statement and transaction scope over SQLite's C interface.
#include "SqliteDb.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

// Wraps SQLite's C interface in scope objects that turn failed calls into the caller's exceptions.
// A connection is opened here or borrowed. Statements and transactions hold a reference to it, so
// it must outlive them, and their errors go through its raiser. Values are bound, rows stepped and
// columns read on a statement, while a transaction object begins on construction and rolls back
// unless committed. For SQL from outside, an authorizer callback records what it denies in a
// per-thread string, which the caller then collects or obtains in advance by a dry run that only
// prepares the text.
static_assert(SqliteCode::kOk == SQLITE_OK && SqliteCode::kError == SQLITE_ERROR && SqliteCode::kPerm == SQLITE_PERM
              && SqliteCode::kBusy == SQLITE_BUSY && SqliteCode::kLocked == SQLITE_LOCKED
              && SqliteCode::kReadOnly == SQLITE_READONLY && SqliteCode::kCorrupt == SQLITE_CORRUPT
              && SqliteCode::kFull == SQLITE_FULL && SqliteCode::kCantOpen == SQLITE_CANTOPEN
              && SqliteCode::kAuth == SQLITE_AUTH && SqliteCode::kFormat == SQLITE_FORMAT
              && SqliteCode::kNotADb == SQLITE_NOTADB && SqliteCode::kReadOnlyRollback == SQLITE_READONLY_ROLLBACK);
// The header repeats these values so that callers need no SQLite header. A value that differs from
// SQLite's own stops the build here.
static_assert(SqliteOpen::kReadOnly == SQLITE_OPEN_READONLY && SqliteOpen::kReadWrite == SQLITE_OPEN_READWRITE
              && SqliteOpen::kCreate == SQLITE_OPEN_CREATE && SqliteOpen::kUri == SQLITE_OPEN_URI
              && SqliteOpen::kNoMutex == SQLITE_OPEN_NOMUTEX && SqliteOpen::kFullMutex == SQLITE_OPEN_FULLMUTEX);
// ColumnType and Type cast SQLite's number straight to the enum, so the enumerators must match it
// exactly.
static_assert(int(TSqliteType::Integer) == SQLITE_INTEGER && int(TSqliteType::Float) == SQLITE_FLOAT
              && int(TSqliteType::Text) == SQLITE_TEXT && int(TSqliteType::Blob) == SQLITE_BLOB
              && int(TSqliteType::Null) == SQLITE_NULL);

// ---------------------------------------------------------------------------------------------
// TSqliteDb

bool TSqliteDb::Open(const QByteArray& target, int flags, TSqliteFailure& failure)
{
    // Whatever was open before is closed first, so a failed Open leaves no connection rather than
    // the old one.
    Close();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(target.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // Without a handle (no memory for one) SQLite can only name the code.
        failure = {QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)),
                   db ? sqlite3_extended_errcode(db) : rc};
        // SQLite usually hands out a handle even when opening fails, and it must still be closed.
        // The message was copied above because it belongs to that handle.
        sqlite3_close(db);
        return false;
    }
    // From here on calls return extended codes, such as 264 (8 | 1 << 8) where the primary code is
    // 8. Primary() masks that back to 8.
    sqlite3_extended_result_codes(db, 1);
    Harden(db);
    db_ = db;
    owned_ = true;
    return true;
}

void TSqliteDb::Borrow(sqlite3* connection) noexcept
{
    // Closing comes first, so the handle passed in must not be one this object already owns.
    // Neither Harden nor extended result codes are applied to a borrowed connection.
    Close();
    db_ = connection;
    owned_ = false;
}

void TSqliteDb::Harden(sqlite3* connection) noexcept
{
    sqlite3_db_config(connection, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
}

namespace {
// The authorizer can only return a code, so the description travels through this string. It is per
// thread because SQLite calls the authorizer on the thread that is preparing the statement.
thread_local QString sqliteRefusal;

// SQLite calls this while compiling a statement, once for each action it needs. SQLITE_DENY makes
// the prepare fail with an authorization error; the meaning of the two texts depends on the
// action.
int guardStatement(void*, int action, const char* first, const char* second, const char*, const char*)
{
    const auto refuse = [](QString what) {
        sqliteRefusal = std::move(what);
        return SQLITE_DENY;
    };
    // SQLite passes null for arguments an action does not have; those become empty strings.
    const QString one = QString::fromUtf8(first ? first : "");
    const QString two = QString::fromUtf8(second ? second : "");
    switch (action) {
    case SQLITE_ATTACH:
        // A plain VACUUM attaches a nameless temporary database; VACUUM INTO its target.
        return one.isEmpty() ? SQLITE_OK : refuse(QStringLiteral("ATTACH / VACUUM INTO '%1'").arg(one));
    case SQLITE_DETACH: return refuse(QStringLiteral("DETACH %1").arg(one));
    case SQLITE_PRAGMA:
        for (const char* name : {"temp_store_directory", "data_store_directory", "writable_schema", "trusted_schema"})
            if (one.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return refuse(QStringLiteral("PRAGMA %1").arg(one));
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // For a function call the name arrives as the second argument, and the first is unused.
        for (const char* name : {"fts3_tokenizer", "load_extension"})
            if (two.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return refuse(two + QStringLiteral("()"));
        return SQLITE_OK;
    default: return SQLITE_OK;
    }
}
} // namespace

// A connection has one authorizer, so this replaces one set earlier. Open does not install it; the
// caller must.
void TSqliteDb::Guard(sqlite3* connection) noexcept { sqlite3_set_authorizer(connection, guardStatement, nullptr); }

// Reading empties the string, so one refusal is not reported again for a later statement.
QString TSqliteDb::TakeRefusal() { return std::exchange(sqliteRefusal, QString()); }

namespace {
// Where the SQL token at `at` ends: a word, a quoted text or name, a comment or one character.
const char* sqlTokenEnd(const char* at, const char* end)
{
    // Bytes from 0x80 up count as word characters, which keeps multi-byte UTF-8 names in one
    // piece.
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'
               || (unsigned char)c >= 0x80;
    };
    // The caller must ensure at < end, as this byte is read unchecked. Every path returns a
    // position beyond at, so a loop over tokens always advances.
    const char c = *at;
    if (c == '-' && at + 1 < end && at[1] == '-') {
        const char* eol = std::find(at, end, '\n');
        return eol == end ? end : eol + 1;
    }
    if (c == '/' && at + 1 < end && at[1] == '*') {
        for (const char* p = at + 2; p + 1 < end; ++p)
            if (p[0] == '*' && p[1] == '/')
                return p + 2;
        return end;
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
        const char close = c == '[' ? ']' : c;
        for (const char* p = at + 1; p < end; ++p)
            if (*p == close) {
                // A doubled quote stands for one quote inside the text: 'a''b' is a single token
                // of six characters. Square brackets have no such escape.
                if (close != ']' && p + 1 < end && p[1] == close)
                    ++p;
                else
                    return p + 1;
            }
        return end;
    }
    if (word(c)) {
        const char* p = at;
        while (p < end && word(*p))
            ++p;
        return p;
    }
    return at + 1;
}

// "ATTACH / VACUUM INTO <target>" for a VACUUM INTO statement, as the guard names it when it
// runs; empty for any other statement.
QString vacuumInto(const char* at, const char* end)
{
    // Walks the tokens, so an INTO inside quotes or a comment does not count. "VACUUM main INTO
    // 'b.db';" gives "ATTACH / VACUUM INTO 'b.db'".
    bool first = true, vacuum = false;
    while (at < end) {
        const char* next = sqlTokenEnd(at, end);
        const QByteArray token(at, int(next - at));
        if (token.startsWith("--") || token.startsWith("/*") || QByteArray(" \t\n\r\f\v").contains(token[0])) {
            at = next;
            continue;
        }
        if (first) {
            vacuum = token.compare("VACUUM", Qt::CaseInsensitive) == 0;
            if (!vacuum)
                return {};
            first = false;
        } else if (token.compare("INTO", Qt::CaseInsensitive) == 0) {
            // The target is kept as written, quotes included, since it may be an expression. Only
            // outer white space and closing semicolons are removed.
            QString target = QString::fromUtf8(next, int(end - next)).trimmed();
            while (target.endsWith(u';'))
                target = target.chopped(1).trimmed();
            return QStringLiteral("ATTACH / VACUUM INTO %1").arg(target);
        }
        at = next;
    }
    return {};
}
} // namespace

QString TSqliteDb::Refusal(const QByteArray& sql)
{
    // Drops a refusal left by an earlier statement on this thread, which would otherwise be blamed
    // on this text.
    TakeRefusal();
    const char* at = sql.constData();
    const char* const end = at + sql.size();
    while (at < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        // Preparing is enough to make the authorizer run. Without Guard on this connection nothing
        // is recorded, and only VACUUM INTO would be reported.
        const int rc = sqlite3_prepare_v2(db_, at, int(end - at), &stmt, &tail);
        sqlite3_finalize(stmt);
        if (QString refused = TakeRefusal(); !refused.isEmpty())
            return refused;
        // The check that tail moved forward keeps the loop from standing still. For "SELECT 1;
        // ATTACH 'x' AS y" the first round ends after the semicolon and the second returns the
        // refusal.
        if (rc == SQLITE_OK && tail && tail > at) {
            if (QString into = vacuumInto(at, tail); !into.isEmpty())
                return into;
            at = tail;
            continue;
        }
        // Not prepared here: the next statement starts after the ";" that completes this one.
        const char* next = nullptr;
        // sqlite3_complete rejects a semicolon inside a string, a comment or a trigger body, so
        // the text is not cut in the middle of a statement.
        for (const char* p = at; p < end && !next; ++p)
            if (*p == ';' && sqlite3_complete(QByteArray(at, int(p + 1 - at)).constData()))
                next = p + 1;
        // No completing semicolon remains, so there is no later statement to examine.
        if (!next)
            break;
        at = next;
    }
    return {};
}

TSqliteDb::TLock::TLock(const TSqliteDb& db) noexcept : mutex_(db.db_ ? sqlite3_db_mutex(db.db_) : nullptr)
{
    // Entering a null mutex does nothing, which covers a closed object and a connection opened
    // without a mutex. The mutex is recursive, so SQLite calls made by the same thread do not
    // block.
    sqlite3_mutex_enter(mutex_);
}

TSqliteDb::TLock::~TLock() { sqlite3_mutex_leave(mutex_); }

void TSqliteDb::Close() noexcept
{
    // close_v2: a statement not yet finalised keeps the connection until it goes.
    if (db_ && owned_)
        sqlite3_close_v2(db_);
    // Clearing the handle makes a second Close, such as the destructor's, harmless.
    db_ = nullptr;
    owned_ = false;
}

void TSqliteDb::Exec(const char* sql)
{
    char* message = nullptr;
    // SQLite stops at the first statement that fails; the ones before it have already run.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return;
    // Message and code are copied before the buffer is freed, because Raise does not return.
    TSqliteFailure failure{QString::fromUtf8(message ? message : sqlite3_errmsg(db_)), sqlite3_extended_errcode(db_)};
    sqlite3_free(message);
    Raise(failure);
}

int TSqliteDb::TryExec(const char* sql) noexcept
{
    return db_ ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

TSqliteFailure TSqliteDb::LastFailure() const
{
    if (!db_)
        return {QString::fromUtf8(sqlite3_errstr(SQLITE_MISUSE)), SQLITE_MISUSE};
    return {QString::fromUtf8(sqlite3_errmsg(db_)), sqlite3_extended_errcode(db_)};
}

void TSqliteDb::Raise(const TSqliteFailure& failure) const
{
    // A raiser normally throws. If it returns, the throw below keeps the promise that Raise never
    // comes back.
    if (raise_)
        raise_(failure);
    throw ESqliteError(failure.message);
}

int64_t TSqliteDb::LastInsertRowId() const noexcept { return sqlite3_last_insert_rowid(db_); }

int64_t TSqliteDb::Changes() const noexcept { return sqlite3_changes64(db_); }

int64_t TSqliteDb::TotalChanges() const noexcept { return sqlite3_total_changes64(db_); }

bool TSqliteDb::InTransaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

// SQLite answers -1 for a schema name it does not know, so that also gives true.
bool TSqliteDb::IsReadOnly(const char* schema) const noexcept { return sqlite3_db_readonly(db_, schema) != 0; }

// SQLite keeps one busy handler per connection: setting a timeout replaces a handler set through
// SetBusyHandler, and the reverse.
void TSqliteDb::SetBusyTimeout(int milliseconds) noexcept { sqlite3_busy_timeout(db_, milliseconds); }

void TSqliteDb::SetBusyHandler(int (*handler)(void*, int), void* context) noexcept
{
    sqlite3_busy_handler(db_, handler, context);
}

void TSqliteDb::SetLengthLimit(int bytes) noexcept { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, bytes); }

// ---------------------------------------------------------------------------------------------
// TSqliteStatement

TSqliteStatement::TSqliteStatement(TSqliteDb& db, const QByteArray& sql, bool persistent) : db_(db)
{
    // Only the first statement is compiled; text after it is ignored. TryPrepare can hand back the
    // remainder.
    if (sqlite3_prepare_v3(db.db_, sql.constData(), int(sql.size()), persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_,
                           nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(std::exchange(stmt_, nullptr));
        db.RaiseLast();
    }
    // SQLite reports success for such text, so LastFailure would have no matching error and the
    // failure is built by hand.
    if (!stmt_) // a text of comments and white space only
        db.Raise({QString::fromUtf8(sqlite3_errstr(SQLITE_MISUSE)), SQLITE_MISUSE});
}

std::unique_ptr<TSqliteStatement> TSqliteStatement::TryPrepare(TSqliteDb& db, const QByteArray& sql, QByteArray* rest)
{
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Text without a statement succeeds with a null handle and is treated like a failure; rest is
    // then left untouched.
    if (sqlite3_prepare_v2(db.db_, sql.constData(), int(sql.size()), &stmt, &tail) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    // For "SELECT 1; SELECT 2" rest becomes " SELECT 2", which can be passed in again to walk a
    // script.
    if (rest)
        *rest = tail ? sql.mid(tail - sql.constData()) : QByteArray();
    return std::unique_ptr<TSqliteStatement>(new TSqliteStatement(db, stmt));
}

TSqliteStatement::~TSqliteStatement() { sqlite3_finalize(stmt_); }

void TSqliteStatement::Check(int rc) const
{
    if (rc != SQLITE_OK)
        db_.RaiseLast();
}

TSqliteStatement& TSqliteStatement::Bind(int index, int64_t value)
{
    Check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

TSqliteStatement& TSqliteStatement::Bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The UTF-8 copy dies with this call, so SQLITE_TRANSIENT makes SQLite take its own copy. The
    // length is in bytes, not characters.
    Check(sqlite3_bind_text64(stmt_, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
}

TSqliteStatement& TSqliteStatement::BindDouble(int index, double value)
{
    Check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

TSqliteStatement& TSqliteStatement::BindBlob(int index, const QByteArray& data)
{
    // A null pointer would store NULL, not an empty blob.
    static const char empty = 0;
    Check(sqlite3_bind_blob64(stmt_, index, data.isEmpty() ? &empty : data.constData(), sqlite3_uint64(data.size()),
                              SQLITE_TRANSIENT));
    return *this;
}

TSqliteStatement& TSqliteStatement::BindNull(int index)
{
    Check(sqlite3_bind_null(stmt_, index));
    return *this;
}

int TSqliteStatement::ParameterCount() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

bool TSqliteStatement::Step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        db_.RaiseLast();
    return false;
}

void TSqliteStatement::Reset() noexcept
{
    // The code returned by reset repeats an error Step has already raised, so it is ignored. Reset
    // alone keeps the bound values, hence the second call.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int TSqliteStatement::ColumnCount() const noexcept { return sqlite3_column_count(stmt_); }

TSqliteType TSqliteStatement::ColumnType(int column) const noexcept
{
    return TSqliteType(sqlite3_column_type(stmt_, column));
}

int64_t TSqliteStatement::Int(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }

double TSqliteStatement::Double(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

QString TSqliteStatement::Text(int column) const
{
    // The text is fetched before its length, since this call may convert the value to UTF-8 and
    // change the byte count. A NULL column gives an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt_, column));
}

QByteArray TSqliteStatement::Blob(int column) const
{
    const void* data = sqlite3_column_blob(stmt_, column);
    return QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(stmt_, column));
}

TSqliteStatement::TColumn TSqliteStatement::Column(int column) const noexcept
{
    return TColumn(sqlite3_column_value(stmt_, column));
}

// Read the type before Text or Utf8, because a conversion they cause can leave it undefined.
TSqliteType TSqliteStatement::TColumn::Type() const noexcept { return TSqliteType(sqlite3_value_type(value_)); }

int64_t TSqliteStatement::TColumn::Int() const noexcept { return sqlite3_value_int64(value_); }

double TSqliteStatement::TColumn::Double() const noexcept { return sqlite3_value_double(value_); }

const char* TSqliteStatement::TColumn::Utf8() const noexcept
{
    return reinterpret_cast<const char*>(sqlite3_value_text(value_));
}

int TSqliteStatement::TColumn::Bytes() const noexcept { return sqlite3_value_bytes(value_); }

QString TSqliteStatement::TColumn::Text() const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value_));
    return QString::fromUtf8(text, sqlite3_value_bytes(value_));
}

QByteArray TSqliteStatement::TColumn::Blob() const
{
    const void* data = sqlite3_value_blob(value_);
    return QByteArray(static_cast<const char*>(data), sqlite3_value_bytes(value_));
}

// ---------------------------------------------------------------------------------------------
// TSqliteTransaction

TSqliteTransaction::TSqliteTransaction(TSqliteDb& db, TKind kind, const char* savepoint) : db_(db)
{
    // With no transaction open the name is dropped and a plain BEGIN is used, so Nested() is false
    // and Commit sends COMMIT. Inside one, kind has no effect.
    if (savepoint && db.InTransaction()) {
        savepoint_ = savepoint;
        // The name goes into the SQL unquoted, here and when the scope ends, so it must be a plain
        // identifier.
        db.Exec(("SAVEPOINT " + savepoint_).constData());
    } else {
        db.Exec(kind == TKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    }
}

TSqliteTransaction::~TSqliteTransaction()
{
    if (done_)
        return;
    // A failure of the rollback leaves nothing to do: SQLite rolls an unfinished transaction
    // back when the connection closes, and a hot journal on the next open.
    if (Nested())
        db_.TryExec(("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_).constData());
    else
        db_.TryExec("ROLLBACK");
}

void TSqliteTransaction::Commit()
{
    // Releasing a savepoint only merges its changes into the outer transaction, which can still
    // undo them.
    db_.Exec(Nested() ? ("RELEASE " + savepoint_).constData() : "COMMIT");
    // Set only after Exec returns; if it raises, the destructor still sees an unfinished scope and
    // rolls back.
    done_ = true;
}

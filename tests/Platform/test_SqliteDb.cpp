/*
 * Exercises the SQLite wrapper on a database file in a temporary folder that is made anew for each
 * test. Failures travel through a raiser that throws them as TRaised, so a test can catch the code
 * and message; a connection without a raiser throws the wrapper's own exception. The tests cover
 * statements and their reuse, nested transactions, the end of a connection and the SQL that a
 * connection refuses. Where locks matter, a second connection on the same file plays the other
 * party.
 */
#include "SqliteDb.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

// What a caller's raiser receives, thrown as the caller's own exception would be.
struct TRaised {
    TSqliteFailure failure;
};
// Copies the failure into the exception, so a test can read it after the temporary statement that
// failed is gone.
[[noreturn]] void raiseTest(const TSqliteFailure& failure) { throw TRaised{failure}; }

class SqliteDbTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. The table's UNIQUE name column is
    // what several tests use to provoke a failing insert.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        path_ = QFile::encodeName(QDir(dir_.path()).filePath(QStringLiteral("test.db")));
        ASSERT_TRUE(Open(db_));
        db_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, data BLOB)");
    }
    // Used for the fixture's connection and for second connections on the same file. Details of a
    // failure are dropped here.
    bool Open(TSqliteDb& db)
    {
        TSqliteFailure failure;
        return db.Open(path_, SqliteOpen::kReadWrite | SqliteOpen::kCreate, failure);
    }
    int64_t Count(TSqliteDb& db)
    {
        TSqliteStatement count(db, "SELECT count(*) FROM t");
        // -1 tells a query that gave no row from an empty table, which counts 0.
        return count.Step() ? count.Int(0) : -1;
    }

    // Declared before db_: members are destroyed in reverse order, so the connection closes before
    // the folder is removed.
    QTemporaryDir dir_;
    QByteArray path_;
    TSqliteDb db_{raiseTest};
};

TEST_F(SqliteDbTest, FailuresReachTheRaiserWithTheirCode)
{
    db_.Exec("INSERT INTO t(name) VALUES('a')");
    struct Case {
        const char* name;
        std::function<void(TSqliteDb&)> run;
        int primary;
    };
    // Each case fails at another stage. The bind case addresses parameter 2 where the statement
    // has just ?1, and the commit case ends a transaction that was not begun.
    const Case cases[] = {
        {"prepare", [](TSqliteDb& db) { TSqliteStatement(db, "SELEC 1"); }, SqliteCode::kError},
        {"exec", [](TSqliteDb& db) { db.Exec("INSERT INTO missing VALUES(1)"); }, SqliteCode::kError},
        // A constraint is reported by the step, with the extended code (unique: 19 | 8 << 8).
        {"step", [](TSqliteDb& db) { TSqliteStatement(db, "INSERT INTO t(name) VALUES('a')").Step(); }, 19},
        {"bind", [](TSqliteDb& db) { TSqliteStatement(db, "SELECT ?1").Bind(2, int64_t(1)); }, 25},
        {"commit", [](TSqliteDb& db) { db.Exec("COMMIT"); }, SqliteCode::kError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TSqliteFailure> raised;
        try {
            c.run(db_);
        } catch (const TRaised& e) {
            raised = e.failure;
        }
        ASSERT_TRUE(raised);
        // The primary code is the low byte of the extended one: 19 | 8 << 8 is 2067, and 2067 &
        // 255 is 19.
        EXPECT_EQ(raised->Primary(), c.primary);
        EXPECT_FALSE(raised->message.isEmpty());
    }
    // This insert has to succeed, so that the next one can fail for nothing but the duplicate.
    TSqliteStatement(db_, "INSERT INTO t(name) VALUES('b')").Step();
    try {
        TSqliteStatement(db_, "INSERT INTO t(name) VALUES('b')").Step();
        ADD_FAILURE() << "the duplicate went in";
    } catch (const TRaised& e) {
        EXPECT_EQ(e.failure.code, 19 | (8 << 8));
    }
}

TEST_F(SqliteDbTest, WithoutRaiserAFailureIsTheWrappersOwnException)
{
    // A connection of its own, because db_ carries raiseTest and would throw TRaised instead.
    TSqliteDb db;
    ASSERT_TRUE(Open(db));
    EXPECT_THROW(db.Exec("NOT SQL"), ESqliteError);
    EXPECT_THROW(TSqliteStatement(db, "SELECT * FROM missing"), ESqliteError);
}

TEST_F(SqliteDbTest, OpenFailureIsAnsweredNotRaised)
{
    TSqliteDb db{raiseTest};
    TSqliteFailure failure;
    // SQLite creates a missing file but not missing folders, so kCreate does not help with this
    // path.
    const QByteArray missing = QFile::encodeName(QDir(dir_.path()).filePath(QStringLiteral("no/such/folder.db")));
    EXPECT_FALSE(db.Open(missing, SqliteOpen::kReadWrite | SqliteOpen::kCreate, failure));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(failure.Primary(), SqliteCode::kCantOpen);
    EXPECT_FALSE(failure.message.isEmpty());
}

// A statement kept for reuse must come back unbound and from its first row, and must not keep
// the read lock of a half-read result: another connection could not commit while it did.
TEST_F(SqliteDbTest, ResetUnbindsRestartsAndReleasesTheReadLock)
{
    db_.Exec("INSERT INTO t(name) VALUES('a'); INSERT INTO t(name) VALUES('b')");
    // The parameter comes back as column 1, so a row shows whether the binding is still there. The
    // order by name makes 'a' the first row both times.
    TSqliteStatement select(db_, "SELECT name, ?1 FROM t ORDER BY name", true);
    select.Bind(1, QStringLiteral("bound"));
    // One of two rows is read, so the statement stays active and holds the read lock.
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(select.Text(1), QStringLiteral("bound"));

    TSqliteDb writer{raiseTest};
    ASSERT_TRUE(Open(writer));
    // With a timeout of 0 the blocked COMMIT fails at once instead of waiting for the reader.
    writer.SetBusyTimeout(0);
    // A writer may prepare its change beside a reader; the COMMIT is what needs the file to
    // itself.
    writer.Exec("BEGIN IMMEDIATE; INSERT INTO t(name) VALUES('c')");
    EXPECT_THROW(writer.Exec("COMMIT"), TRaised);

    select.Reset();
    // A COMMIT refused as busy leaves the transaction open, so the same one can be committed once
    // the reader is gone.
    writer.Exec("COMMIT");
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(select.Text(0), QStringLiteral("a"));
    EXPECT_EQ(select.ColumnType(1), TSqliteType::Null);
}

TEST_F(SqliteDbTest, ValuesKeepTheirStorageClass)
{
    // One statement serves three rows. The Reset between them is needed because SQLite refuses a
    // bind on a statement that was stepped and not reset.
    TSqliteStatement insert(db_, "INSERT INTO t(name, data) VALUES(?1, ?2)");
    insert.Bind(1, QStringLiteral("пусто")).BindBlob(2, QByteArray()).Step();
    insert.Reset();
    insert.Bind(1, QStringLiteral("нет")).BindNull(2).Step();
    insert.Reset();
    // The length is passed because the data begins with a zero byte, where a C string would end.
    insert.Bind(1, QStringLiteral("два")).BindBlob(2, QByteArray("\0\1", 2)).Step();

    struct Case {
        const char* name;
        TSqliteType type;
        QByteArray blob;
    };
    const Case cases[] = {
        {"пусто", TSqliteType::Blob, QByteArray()}, // an empty blob is not NULL
        {"нет", TSqliteType::Null, QByteArray()},
        {"два", TSqliteType::Blob, QByteArray("\0\1", 2)},
    };
    TSqliteStatement read(db_, "SELECT data FROM t WHERE name = ?1", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        read.Bind(1, QString::fromUtf8(c.name));
        ASSERT_TRUE(read.Step());
        // A NULL and an empty blob both read back as an empty array, so the column type is what
        // tells them apart.
        EXPECT_EQ(read.ColumnType(0), c.type);
        EXPECT_EQ(read.Blob(0), c.blob);
        read.Reset();
    }
}

TEST_F(SqliteDbTest, TransactionScopesRollBackWhatTheyDoNotCommit)
{
    struct Case {
        const char* name;
        bool commitInner;
        bool commitOuter;
        int64_t rows; // after both scopes
    };
    // In inner_only the inner commit just ends its savepoint; the outer rollback then takes both
    // rows, which leaves 0. In outer_only the inner row alone is rolled back, which leaves 1.
    const Case cases[] = {
        {"both", true, true, 2},
        {"outer_only", false, true, 1},
        {"inner_only", true, false, 0},
        {"neither", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names are UNIQUE, so rows left by the case before would make these inserts fail.
        db_.Exec("DELETE FROM t");
        {
            TSqliteTransaction outer(db_, TSqliteTransaction::TKind::Immediate, "step");
            EXPECT_FALSE(outer.Nested());
            db_.Exec("INSERT INTO t(name) VALUES('outer')");
            {
                TSqliteTransaction inner(db_, TSqliteTransaction::TKind::Immediate, "step");
                EXPECT_TRUE(inner.Nested());
                db_.Exec("INSERT INTO t(name) VALUES('inner')");
                if (c.commitInner)
                    inner.Commit();
            }
            EXPECT_TRUE(db_.InTransaction()); // the savepoint's end leaves the outer one open
            if (c.commitOuter)
                outer.Commit();
        }
        EXPECT_FALSE(db_.InTransaction());
        EXPECT_EQ(Count(db_), c.rows);
    }
}

TEST_F(SqliteDbTest, AScopeLeftByAnExceptionRollsBack)
{
    try {
        TSqliteTransaction transaction(db_);
        db_.Exec("INSERT INTO t(name) VALUES('a')");
        // The duplicate throws, so Commit is not reached and the scope's end also takes back the
        // first row: 0 rows, not 1.
        db_.Exec("INSERT INTO t(name) VALUES('a')");
        transaction.Commit();
    } catch (const TRaised&) {
    }
    EXPECT_FALSE(db_.InTransaction());
    EXPECT_EQ(Count(db_), 0);
}

TEST_F(SqliteDbTest, TryPrepareTellsTheRestAndRaisesNothing)
{
    struct Case {
        const char* sql;
        bool prepared;
        const char* rest;
    };
    const Case cases[] = {
        {"SELECT 1", true, ""},
        {"SELECT 1; ", true, " "}, // the tail begins after the semicolon {"SELECT 1; SELECT 2", true, " SELECT 2"},
        {"SELEC 1", false, ""},
        {"  ", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        QByteArray rest;
        const auto stmt = TSqliteStatement::TryPrepare(db_, c.sql, &rest);
        // Unprepared SQL gives a null pointer and no exception, although this connection has a
        // raiser. The rest is compared just for statements that were prepared.
        EXPECT_EQ(stmt != nullptr, c.prepared);
        if (stmt)
            EXPECT_EQ(rest, QByteArray(c.rest));
    }
}

// A statement may outlive the connection's Close (a cache emptied after it): the connection
// then ends with the statement, leaking nothing and leaving no lock.
TEST_F(SqliteDbTest, AStatementOutlivingCloseStillEndsTheConnection)
{
    db_.Exec("INSERT INTO t(name) VALUES('a')");
    // Both objects are held by pointer, so the test can fix the order: Close, then the statement's
    // end, then the connection object's.
    auto db = std::make_unique<TSqliteDb>(raiseTest);
    ASSERT_TRUE(Open(*db));
    auto select = std::make_unique<TSqliteStatement>(*db, "SELECT name FROM t");
    ASSERT_TRUE(select->Step());
    db->Close();
    EXPECT_FALSE(db->IsOpen());
    select.reset();
    db.reset();
    // BEGIN EXCLUSIVE fails while another connection holds a lock. Without waiting, its success
    // shows that the statement's read lock went with it.
    db_.SetBusyTimeout(0);
    EXPECT_NO_THROW(db_.Exec("BEGIN EXCLUSIVE; COMMIT"));
}

} // namespace

namespace {

TEST_F(SqliteDbTest, EveryConnectionIsDefensive)
{
    TSqliteStatement trusted(db_, "PRAGMA trusted_schema");
    ASSERT_TRUE(trusted.Step());
    EXPECT_EQ(trusted.Int(0), 0);
    // The two-argument tokenizer would take a pointer from SQL; extensions never load.
    EXPECT_EQ(db_.TryExec("SELECT fts3_tokenizer('kelvo', x'0000000000000000')"), SqliteCode::kError);
    EXPECT_EQ(db_.TryExec("SELECT load_extension('libm.so.6')"), SqliteCode::kError);
    // Defensive: the schema cannot be written directly.
    db_.Exec("PRAGMA writable_schema = ON");
    EXPECT_NE(db_.TryExec("UPDATE sqlite_master SET sql = 'x' WHERE name = 't'"), SqliteCode::kOk);
    EXPECT_EQ(Count(db_), 0);
}

TEST_F(SqliteDbTest, GuardedSqlReachesNoOtherFile)
{
    // Applies to the connection from here on, so the table made in SetUp is not affected.
    db_.Guard();
    const QByteArray copy = QFile::encodeName(QDir(dir_.path()).filePath(QStringLiteral("copy.db")));
    const struct {
        QByteArray Sql;
        const char* Named;
    } refused[] = {
        {"VACUUM INTO '" + copy + "'", "VACUUM INTO"},
        {"ATTACH '" + copy + "' AS other", "ATTACH"},
        {"DETACH main", "DETACH"},
        {"PRAGMA temp_store_directory = '" + QFile::encodeName(dir_.path()) + "'", "temp_store_directory"},
        {"PRAGMA writable_schema = ON", "writable_schema"},
        {"PRAGMA trusted_schema = ON", "trusted_schema"},
        {"SELECT fts3_tokenizer('simple')", "fts3_tokenizer"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Sql.toStdString());
        EXPECT_NE(db_.TryExec(c.Sql.constData()), SqliteCode::kOk);
        // Taking the refusal also clears it: after the loop the next call has to find nothing. It
        // is a static function, so no connection is named.
        EXPECT_TRUE(TSqliteDb::TakeRefusal().contains(QLatin1String(c.Named)));
    }
    EXPECT_FALSE(QFile::exists(QFile::decodeName(copy)));
    // What a document's SQL does otherwise still runs, a plain VACUUM among it.
    for (const char* sql : {"VACUUM", "PRAGMA busy_timeout = 10", "INSERT INTO t(name) VALUES ('a')"})
        EXPECT_EQ(db_.TryExec(sql), SqliteCode::kOk) << sql;
    EXPECT_TRUE(TSqliteDb::TakeRefusal().isEmpty());
    EXPECT_EQ(Count(db_), 1);
}

// Statements checked without running: what the guard refuses is named as when it runs, and
// what it allows (or cannot prepare here) is left alone.
TEST_F(SqliteDbTest, RefusalNamesWhatTheGuardRefusesWithoutRunningIt)
{
    db_.Guard();
    const QByteArray copy = QFile::encodeName(QDir(dir_.path()).filePath(QStringLiteral("copy.db")));
    // Refusals of ATTACH and VACUUM INTO share one text that names both, so a part of it is enough
    // to match either.
    const struct {
        QByteArray Sql;
        QString Named; // empty: allowed
    } cases[] = {
        {"VACUUM INTO '" + copy + "'", QStringLiteral("ATTACH / VACUUM INTO '%1'").arg(QFile::decodeName(copy))},
        {"vacuum /* into */ main -- x\n into '" + copy + "' ;", QStringLiteral("VACUUM INTO '")},
        {"ATTACH '" + copy + "' AS other", QStringLiteral("ATTACH / VACUUM INTO '")},
        {"SELECT * FROM nowhere; SELECT fts3_tokenizer('simple')", QStringLiteral("fts3_tokenizer()")},
        {"CREATE TRIGGER tr AFTER INSERT ON nowhere BEGIN SELECT 1; END; DETACH main", QStringLiteral("DETACH")},
        {"VACUUM", QString()},
        {"VACUUM main", QString()},
        {"SELECT 'VACUUM INTO x' FROM t", QString()},
        {"INSERT INTO t(name) VALUES ('into')", QString()},
        {"SELECT * FROM nowhere", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql.toStdString());
        // The check goes on past a statement that cannot be prepared: the table nowhere does not
        // exist, yet the refused call after it is found.
        const QString refused = db_.Refusal(c.Sql);
        if (c.Named.isEmpty())
            EXPECT_TRUE(refused.isEmpty()) << refused.toStdString();
        else
            EXPECT_TRUE(refused.contains(c.Named)) << refused.toStdString();
    }
    EXPECT_FALSE(QFile::exists(QFile::decodeName(copy)));
    // The cases include an allowed INSERT, so a count of 0 shows that checking did not run it.
    EXPECT_EQ(Count(db_), 0);
}

} // namespace

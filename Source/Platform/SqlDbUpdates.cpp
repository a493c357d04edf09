// The SQL data set's writing: the key of a row, posting and deleting now or as cached updates,
// and running its statement.
#include "SqlDb.h"
#include "SqlDbParts.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

using namespace SqlDbParts;

namespace {
// The data fields found among a record's columns, in the columns' order, as readValue reads them.
template <class ColumnOf>
std::vector<std::pair<int, TField*>> columnsInOrder(const QSqlRecord& rec, const std::vector<TField*>& fields,
                                                    ColumnOf columnOf)
{
    std::vector<std::pair<int, TField*>> out;
    for (TField* f : fields)
        if (f->FieldKind() == TFieldKind::fkData)
            if (const int c = columnIndex(rec, columnOf(f)); c >= 0)
                out.emplace_back(c, f);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

const QString SNoKey = QStringLiteral("Таблица %1 не имеет первичного ключа: изменение невозможно");
const QString SRecordChanged = QStringLiteral("Запись изменена или удалена другим пользователем");
const QString SRecordLocked = QStringLiteral("Запись заблокирована другим пользователем");
const QString SNoRowLocks = QStringLiteral("Блокировка записей этой базой данных не поддерживается");

// A field's value as its column takes it. SQLite makes a decimal's text a double in a numeric
// column, keeping 15 digits: a decimal with more (and no 64-bit integer) goes as the bytes of
// its text, which SQLite keeps as they are, unless it is the very text of a double (as a REAL
// stored before reads), which goes as that double so that it matches what is stored.
QVariant storedValue(const TField* f, const QVariant& v, TSqlDialect dialect)
{
    if (f->DataType() != ftFMTBcd || dialect != TSqlDialect::SQLite || v.typeId() != QMetaType::QString)
        return v;
    const QString& text = *static_cast<const QString*>(v.constData());
    bool integer = false;
    text.toLongLong(&integer);
    QString digits = text;
    digits.remove(u'-').remove(u'.');
    qsizetype first = 0, last = digits.size();
    while (first < last && digits[first] == u'0')
        ++first;
    while (last > first && digits[last - 1] == u'0')
        --last;
    if (integer || last - first <= 15)
        return v;
    const QByteArray latin = text.toLatin1();
    double d = 0;
    const auto [end, ec] = std::from_chars(latin.constData(), latin.constData() + latin.size(), d);
    if (ec == std::errc() && end == latin.constData() + latin.size() && std::isfinite(d)
        && TField(nullptr, QString(), ftFMTBcd).Convert(QVariant(d)).toString() == text)
        return QVariant(d);
    return QVariant(text.toUtf8());
}

bool sameValue(const QVariant& a, const QVariant& b)
{
    if (isNullValue(a) || isNullValue(b))
        return isNullValue(a) && isNullValue(b);
    return a == b;
}

// Two rows hold the same stored values (calculated and lookup columnSlots aside).
bool sameData(const std::vector<TField*>& fields, const std::vector<QVariant>& a, const std::vector<QVariant>& b)
{
    for (TField* f : fields) {
        const size_t i = size_t(f->Index());
        if (f->FieldKind() != TFieldKind::fkData)
            continue;
        if (i >= a.size() || i >= b.size() || a[i] != b[i])
            return false;
    }
    return true;
}
} // namespace

// --- Locks and the writes beside them ------------------------------------------------------------

namespace {
// Runs take in a savepoint of the open transaction; a failure undoes only what take did.
void takeInSavepoint(TSqlConnection& conn, const std::function<void(bool)>& take, bool again)
{
    conn.Execute(QStringLiteral("SAVEPOINT kelvo_lock"));
    try {
        take(again);
    } catch (const EDatabaseError&) {
        try {
            conn.Execute(QStringLiteral("ROLLBACK TO SAVEPOINT kelvo_lock"));
            conn.Execute(QStringLiteral("RELEASE SAVEPOINT kelvo_lock"));
        } catch (const EDatabaseError&) {
            // the lock's own failure is the one to report
        }
        throw;
    }
    conn.Execute(QStringLiteral("RELEASE SAVEPOINT kelvo_lock"));
}
} // namespace

void TSqlConnection::TakeLock(const void* owner, std::function<void(bool again)> take)
{
    if (HoldsLock(owner))
        return;
    QSqlDatabase db = Database();
    const bool first = locks_.empty();
    if (first && !db.transaction())
        throw EDatabaseError(db.lastError().text());
    try {
        takeInSavepoint(*this, take, false);
    } catch (const EDatabaseError&) {
        if (first)
            db.rollback();
        throw;
    }
    locks_.push_back({owner, std::move(take)});
}

bool TSqlConnection::HoldsLock(const void* owner) const
{
    return std::any_of(locks_.begin(), locks_.end(), [owner](const THeldLock& l) { return l.Owner == owner; });
}

void TSqlConnection::ReleaseLock(const void* owner)
{
    const auto it =
        std::find_if(locks_.begin(), locks_.end(), [owner](const THeldLock& l) { return l.Owner == owner; });
    if (it == locks_.end())
        return;
    locks_.erase(it);
    if (!GetConnected()) {
        locks_.clear();
        return;
    }
    try {
        commitAndRetake();
    } catch (const EDatabaseError&) {
        // Every write was committed as it was made: a transaction that cannot end holds nothing
        // but locks, and a lost connection ends those too.
    }
}

void TSqlConnection::commitAndRetake()
{
    QSqlDatabase db = Database();
    if (!db.commit()) {
        const QString message = db.lastError().text();
        db.rollback();
        locks_.clear();
        throw EDatabaseError(message);
    }
    if (locks_.empty())
        return;
    std::vector<THeldLock> held;
    held.swap(locks_);
    if (!db.transaction())
        return;
    for (THeldLock& l : held) {
        try {
            takeInSavepoint(*this, l.Take, true);
            locks_.push_back(std::move(l));
        } catch (const EDatabaseError&) {
            // Taken by another meanwhile: the edit's check of its starting values guards the row.
        }
    }
    if (locks_.empty())
        db.commit();
}

void TSqlConnection::DropIfLost() noexcept
{
    try {
        if (DriverName == u"QSQLITE" || !QSqlDatabase::contains(connectionName_))
            return;
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        QString reason;
        if (db.isOpen()) {
            QSqlQuery probe(db);
            if (probe.exec(QStringLiteral("SELECT 1")))
                return;
            // Outside the locks' transaction and the writes' own nothing can have aborted a
            // transaction: a session that cannot run this has lost its server. Inside them, an
            // aborted transaction still has one, and the write that holds it rolls it back.
            if ((!locks_.empty() || writeDepth_ > 0) && probe.lastError().nativeErrorCode() == u"25P02")
                return;
            reason = probe.lastError().text().trimmed();
        } else if (!lostReason_.isEmpty() || !dialect_) {
            // Closed already, by us or by an explicit disconnection.
            return;
        } else {
            // The driver closed it on its own when the server went away.
            reason = db.lastError().text().trimmed();
        }
        dialect_.reset();
        locks_.clear();
        db.close();
        lostReason_ = reason.isEmpty() ? SNotConnected : reason;
    } catch (...) {
        // Only a check: the statement's own failure is the one reported.
    }
}

TSqlConnection::TWriteScope::TWriteScope(TSqlConnection& conn, bool ownTransaction, const void* endsLock)
    : conn_(conn), endsLock_(endsLock)
{
    if (++conn_.writeDepth_ > 1) {
        mode_ = TMode::Nested;
        return;
    }
    try {
        if (!conn_.locks_.empty()) {
            conn_.Execute(QStringLiteral("SAVEPOINT kelvo_write"));
            mode_ = TMode::Savepoint;
        } else if (ownTransaction && conn_.Database().transaction()) {
            mode_ = TMode::Transaction;
        }
    } catch (...) {
        --conn_.writeDepth_;
        throw;
    }
}

TSqlConnection::TWriteScope::~TWriteScope()
{
    --conn_.writeDepth_;
    if (done_)
        return;
    try {
        if (mode_ == TMode::Savepoint && conn_.GetConnected() && !conn_.locks_.empty()) {
            conn_.Execute(QStringLiteral("ROLLBACK TO SAVEPOINT kelvo_write"));
            conn_.Execute(QStringLiteral("RELEASE SAVEPOINT kelvo_write"));
        } else if (mode_ == TMode::Transaction && conn_.GetConnected()) {
            conn_.Database().rollback();
        }
    } catch (const EDatabaseError&) {
        // the write's own failure is the one to report
    }
}

void TSqlConnection::TWriteScope::Commit()
{
    switch (mode_) {
    case TMode::Nested:
    case TMode::None: break;
    case TMode::Savepoint: {
        conn_.Execute(QStringLiteral("RELEASE SAVEPOINT kelvo_write"));
        done_ = true;
        const auto it = std::find_if(conn_.locks_.begin(), conn_.locks_.end(),
                                     [this](const THeldLock& l) { return endsLock_ && l.Owner == endsLock_; });
        if (it != conn_.locks_.end())
            conn_.locks_.erase(it);
        conn_.commitAndRetake();
        break;
    }
    case TMode::Transaction: {
        QSqlDatabase db = conn_.Database();
        if (!db.commit())
            throw EDatabaseError(db.lastError().text());
        break;
    }
    }
    done_ = true;
}

// --- Writing rows ---------------------------------------------------------------------------------

bool TSqlDataSet::CanModify() const
{
    return !ReadOnly && Active() && !targetTable().isEmpty() && (keyComplete_ || !rowIdentity_.isEmpty());
}

std::vector<TField*> TSqlDataSet::keyFields(const std::vector<TField*>& fields) const
{
    std::vector<TField*> keys;
    for (TField* f : fields)
        if (f->InPrimaryKey && f->FieldKind() == TFieldKind::fkData)
            keys.push_back(f);
    if (keys.empty() && rowIdentity_.isEmpty())
        throw EDatabaseError(SNoKey.arg(targetTable()));
    return keys;
}

bool TSqlDataSet::identityPairs() const
{
    return rowIdentity_.compare(QLatin1String("ctid"), Qt::CaseInsensitive) == 0
           && connection_->Dialect() == TSqlDialect::PostgreSQL;
}

QString TSqlDataSet::identityColumn() const
{
    return identityPairs() ? QStringLiteral("CAST(tableoid AS text) || '/' || CAST(ctid AS text)")
                           : connection_->QuoteIdentifier(rowIdentity_, false);
}

void TSqlDataSet::addRowCondition(QStringList& where, std::vector<QVariant>& binds, const QVariant& identity) const
{
    if (!identityPairs()) {
        where << connection_->QuoteIdentifier(rowIdentity_, false) + QStringLiteral(" = ?");
        binds.push_back(identity);
        return;
    }
    // Both parts as text; the server compares each as its own type (a ctid scan).
    const QString text = identity.toString();
    const qsizetype slash = text.indexOf(u'/');
    where << QStringLiteral("tableoid = CAST(? AS oid)") << QStringLiteral("ctid = CAST(? AS tid)");
    binds.push_back(slash < 0 ? QString() : text.left(slash));
    binds.push_back(slash < 0 ? text : text.mid(slash + 1));
}

void TSqlDataSet::addKeyCondition(const std::vector<TField*>& keys, const std::vector<QVariant>& values,
                                  QStringList& where, std::vector<QVariant>& binds) const
{
    for (TField* k : keys) {
        where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
        binds.push_back(storedValue(k, values[size_t(k->Index())], connection_->Dialect()));
    }
}

bool TSqlDataSet::readRow(const std::vector<TField*>& fields, const std::vector<QVariant>& keyRow,
                          std::vector<QVariant>& out, bool forUpdate) const
{
    const std::vector<TField*> keys = keyFields(fields);
    QStringList where;
    std::vector<QVariant> binds;
    if (keys.empty())
        addRowCondition(where, binds, fields.size() < keyRow.size() ? keyRow[fields.size()] : QVariant());
    else
        addKeyCondition(keys, keyRow, where, binds);
    QString sql = QStringLiteral("SELECT * FROM %1 WHERE %2")
                      .arg(connection_->QuoteIdentifier(targetTable(), true), where.join(QLatin1String(" AND ")));
    const bool locking = forUpdate && connection_->Dialect() == TSqlDialect::PostgreSQL;
    if (locking) {
        sql += QStringLiteral(" FOR UPDATE");
        // A row another holds is waited for a while, as SQLite waits for its file, not for ever
        // (the caller's transaction ends the setting).
        connection_->Execute(QStringLiteral("SET LOCAL lock_timeout = '5s'"));
    }
    QSqlQuery back(connection_->Database());
    back.setForwardOnly(true);
    readsExactDecimals(back);
    try {
        execBound(back, sql, binds);
    } catch (const EStatementRefused& e) {
        if (locking && lockHeldElsewhere(e, TSqlDialect::PostgreSQL))
            throw EDatabaseError(SRecordLocked);
        throw;
    }
    // The columns are named before the row is reached: on a row, record() reads every value,
    // and a column ODBC has handed out once cannot be read again as text.
    const QSqlRecord rec = cleanNames(back.record());
    if (!back.next())
        return false;
    out = keyRow;
    const TSqlDialect odbc = odbcDialect(connection_);
    for (const auto& [c, f] : columnsInOrder(rec, fields, [this](const TField* f) { return columnOf(f); }))
        if (size_t(f->Index()) < out.size())
            out[size_t(f->Index())] = readValue(back, c, f->DataType(), odbc);
    return true;
}

void TSqlDataSet::InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                               std::vector<QVariant>& values)
{
    if (!CachedUpdates) {
        postNow(fields, oldValues, values);
        if (connection_)
            connection_->ReleaseLock(this);
        return;
    }
    keyFields(fields); // a table without a key refuses the edit now, not when applying
    if (connection_)
        connection_->ReleaseLock(this);
    // A row inserted or edited and not yet applied is still one change: a later edit of it
    // changes that change (an edit keeps the values the row had on the server).
    if (!oldValues.empty())
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
            if (!it->Delete && sameData(fields, it->Values, oldValues)) {
                it->Values = values;
                return;
            }
    pending_.push_back({false, oldValues, values});
}

std::vector<TDataSet::THeldChange> TSqlDataSet::InternalHeldChanges() const { return pending_; }

void TSqlDataSet::InternalDelete(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    if (!CachedUpdates) {
        deleteNow(fields, values);
        return;
    }
    keyFields(fields);
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (!it->Delete && it->OldValues.empty() && sameData(fields, it->Values, values)) {
            pending_.erase(it);
            return;
        }
    pending_.push_back({true, {}, values});
}

void TSqlDataSet::InternalEdit(const std::vector<TField*>& fields, std::vector<QVariant>& values)
{
    if (!LockRowsOnEdit)
        return;
    checkConnection();
    const TLostConnectionScope lost(connection_);
    TSqlConnection* conn = connection_;
    const TSqlDialect dialect = conn->Dialect();
    if (dialect == TSqlDialect::Unknown)
        throw EDatabaseError(SNoRowLocks);
    const std::vector<TField*> keys = keyFields(fields);
    const QString table = conn->QuoteIdentifier(targetTable(), true);
    std::function<void(bool)> take;
    if (dialect == TSqlDialect::SQLite) {
        // No row locks: the database file's write lock stands in, waiting for nobody.
        take = [conn, table](bool) {
            conn->Execute(QStringLiteral("PRAGMA busy_timeout = 0"));
            try {
                conn->Execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET rowid = rowid WHERE 1 = 0"));
            } catch (const EStatementRefused& e) {
                conn->Execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
                if (lockHeldElsewhere(e, TSqlDialect::SQLite))
                    throw EDatabaseError(SRecordLocked);
                throw;
            }
            conn->Execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
        };
    } else {
        QStringList where;
        std::vector<QVariant> binds;
        if (keys.empty())
            addRowCondition(where, binds, fields.size() < values.size() ? values[fields.size()] : QVariant());
        else
            addKeyCondition(keys, values, where, binds);
        const QString sql = QStringLiteral("SELECT 1 FROM %1 WHERE %2 FOR UPDATE NOWAIT")
                                .arg(table, where.join(QLatin1String(" AND ")));
        take = [conn, sql, binds, dialect](bool) {
            try {
                conn->Execute(sql, binds);
            } catch (const EStatementRefused& e) {
                // Anything but a lock held elsewhere (rights, a read-only session) says its own cause.
                if (lockHeldElsewhere(e, dialect))
                    throw EDatabaseError(SRecordLocked);
                throw;
            }
        };
    }
    conn->TakeLock(this, std::move(take));
    // What another committed before the lock is what this edit starts from.
    std::vector<QVariant> now;
    bool found = false;
    try {
        found = readRow(fields, values, now, false);
    } catch (const EDatabaseError&) {
        conn->ReleaseLock(this);
        throw;
    }
    if (!found) {
        conn->ReleaseLock(this);
        throw EDatabaseError(SRecordChanged);
    }
    values = std::move(now);
}

void TSqlDataSet::InternalCancel()
{
    if (connection_)
        connection_->ReleaseLock(this);
}

void TSqlDataSet::ApplyUpdates()
{
    if (pending_.empty())
        return;
    checkConnection();
    std::vector<TField*> fields;
    for (int i = 0; i < FieldCount(); ++i)
        fields.push_back(Fields(i));
    {
        TSqlConnection::TWriteScope write(*connection_, true);
        for (THeldChange& p : pending_) {
            std::vector<QVariant> values = p.Values;
            if (p.Delete)
                deleteNow(fields, values);
            else
                postNow(fields, p.OldValues, values);
        }
        write.Commit();
    }
    pending_.clear();
    // Keys and defaults the server gave the new rows.
    Refresh();
}

void TSqlDataSet::CancelUpdates()
{
    pending_.clear();
    if (Active())
        Refresh();
}

void TSqlDataSet::postNow(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                          std::vector<QVariant>& values)
{
    checkConnection();
    const TLostConnectionScope lost(connection_);
    TTimeoutScope timeout(*this);
    const QSqlDatabase db = connection_->Database();
    const QString table = connection_->QuoteIdentifier(targetTable(), true);
    const std::vector<TField*> keys = keyFields(fields);
    // Without key fields the row is named by its identity, kept past the field slots.
    const bool byIdentity = keys.empty();
    const size_t identitySlot = fields.size();
    if (byIdentity && values.size() <= identitySlot)
        values.resize(identitySlot + 1);
    const QString identity = byIdentity ? identityColumn() : QString();
    auto slot = [&](TField* f) { return size_t(f->Index()); };
    std::vector<QVariant> keyValues;
    QSqlQuery q(db);
    TSqlConnection::TWriteScope write(*connection_, true, this);
    if (oldValues.empty()) {
        QStringList columns, marks;
        std::vector<QVariant> binds;
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData || f->ReadOnly || isNullValue(values[slot(f)]))
                continue;
            columns << connection_->QuoteIdentifier(columnOf(f), false);
            marks << QStringLiteral("?");
            binds.push_back(storedValue(f, values[slot(f)], connection_->Dialect()));
        }
        QString sql = columns.isEmpty()
                          ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
                          : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(table, columns.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
        // The keys PostgreSQL gives come back with the insert; SQLite says its last row id.
        const bool returning = connection_->Dialect() == TSqlDialect::PostgreSQL;
        if (returning) {
            QStringList keyCols;
            for (TField* k : keys)
                keyCols << connection_->QuoteIdentifier(columnOf(k), false);
            if (byIdentity)
                keyCols << identity;
            sql += QStringLiteral(" RETURNING ") + keyCols.join(QLatin1String(", "));
        }
        execBound(q, sql, binds);
        // The new row is found again by its key: given values, else the generated one.
        if (returning && q.next()) {
            for (size_t i = 0; i < keys.size(); ++i)
                keyValues.push_back(q.value(int(i)));
            if (byIdentity)
                keyValues.push_back(q.value(0));
        } else if (byIdentity) {
            QVariant v;
            if (connection_->Dialect() == TSqlDialect::SQLite) {
                QSqlQuery rowId(db);
                if (rowId.exec(QStringLiteral("SELECT last_insert_rowid()")) && rowId.next())
                    v = rowId.value(0);
            } else {
                v = q.lastInsertId();
            }
            keyValues.push_back(v);
        } else {
            for (TField* k : keys) {
                QVariant v = values[slot(k)];
                if (isNullValue(v))
                    v = q.lastInsertId();
                if (isNullValue(v) && connection_->Dialect() == TSqlDialect::SQLite) {
                    QSqlQuery rowId(db);
                    if (rowId.exec(QStringLiteral("SELECT last_insert_rowid()")) && rowId.next())
                        v = rowId.value(0);
                }
                keyValues.push_back(v);
            }
        }
    } else {
        QStringList sets;
        std::vector<QVariant> binds;
        std::vector<TField*> changed;
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData || f->ReadOnly)
                continue;
            const QVariant& nv = values[slot(f)];
            const QVariant& ov = oldValues[slot(f)];
            if (isNullValue(nv) == isNullValue(ov) && (isNullValue(nv) || nv == ov))
                continue;
            sets << connection_->QuoteIdentifier(columnOf(f), false) + QStringLiteral(" = ?");
            binds.push_back(storedValue(f, nv, connection_->Dialect()));
            changed.push_back(f);
        }
        for (TField* k : keys)
            keyValues.push_back(isNullValue(values[slot(k)]) ? oldValues[slot(k)] : values[slot(k)]);
        if (byIdentity)
            keyValues.push_back(identitySlot < oldValues.size() ? oldValues[identitySlot] : QVariant());
        if (!sets.isEmpty()) {
            // The columns this edit changes must still hold what it began from: a row another
            // changed meanwhile refuses the edit instead of losing the other's values. The row
            // is read as the dataset reads it (and locked on servers that can), so values of
            // every type compare alike.
            std::vector<QVariant> current;
            if (!readRow(fields, oldValues, current, true))
                throw EDatabaseError(SRecordChanged);
            for (TField* f : changed)
                if (!sameValue(current[slot(f)], oldValues[slot(f)]))
                    throw EDatabaseError(SRecordChanged);
            QStringList where;
            addKeyCondition(keys, oldValues, where, binds);
            if (byIdentity)
                addRowCondition(where, binds, keyValues.back());
            QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3")
                              .arg(table, sets.join(QLatin1String(", ")), where.join(QLatin1String(" AND ")));
            // The row's new place is its new identity.
            if (byIdentity && rowIdentityMoves_)
                sql += QStringLiteral(" RETURNING ") + identity;
            execBound(q, sql, binds);
            if (byIdentity && rowIdentityMoves_) {
                if (!q.next())
                    throw EDatabaseError(SRecordChanged);
                keyValues.back() = q.value(0);
            } else if (q.numRowsAffected() == 0) {
                throw EDatabaseError(SRecordChanged);
            }
        }
    }
    if (byIdentity)
        values[identitySlot] = keyValues.back();
    // Read the row back: defaults, triggers and generated keys become visible.
    QStringList where;
    std::vector<QVariant> binds;
    for (size_t i = 0; i < keys.size(); ++i) {
        where << connection_->QuoteIdentifier(columnOf(keys[i]), false) + QStringLiteral(" = ?");
        binds.push_back(storedValue(keys[i], keyValues[i], connection_->Dialect()));
    }
    if (byIdentity)
        addRowCondition(where, binds, keyValues.back());
    QSqlQuery back(db);
    readsExactDecimals(back);
    execBound(back, QStringLiteral("SELECT * FROM %1 WHERE %2").arg(table, where.join(QLatin1String(" AND "))), binds);
    const QSqlRecord rec = cleanNames(back.record()); // before the row: see readRow
    if (back.next()) {
        const TSqlDialect odbc = odbcDialect(connection_);
        for (const auto& [c, f] : columnsInOrder(rec, fields, [this](const TField* f) { return columnOf(f); }))
            values[slot(f)] = readValue(back, c, f->DataType(), odbc);
    }
    back.finish();
    q.finish();
    write.Commit();
}

void TSqlDataSet::deleteNow(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    checkConnection();
    const TLostConnectionScope lost(connection_);
    TTimeoutScope timeout(*this);
    const std::vector<TField*> keys = keyFields(fields);
    QStringList where;
    std::vector<QVariant> binds;
    addKeyCondition(keys, values, where, binds);
    if (keys.empty())
        addRowCondition(where, binds, fields.size() < values.size() ? values[fields.size()] : QVariant());
    TSqlConnection::TWriteScope write(*connection_, true);
    // The row must still hold what it was read with, as for an edit: a delete of a row another
    // changed meanwhile would drop the other's values unseen.
    std::vector<QVariant> current;
    if (!readRow(fields, values, current, true))
        throw EDatabaseError(SRecordChanged);
    for (TField* f : fields)
        if (f->FieldKind() == TFieldKind::fkData && !f->ReadOnly
            && !sameValue(current[size_t(f->Index())], values[size_t(f->Index())]))
            throw EDatabaseError(SRecordChanged);
    QSqlQuery q(connection_->Database());
    execBound(q,
              QStringLiteral("DELETE FROM %1 WHERE %2")
                  .arg(connection_->QuoteIdentifier(targetTable(), true), where.join(QLatin1String(" AND "))),
              binds);
    if (q.numRowsAffected() == 0)
        throw EDatabaseError(SRecordChanged);
    write.Commit();
}

int TSqlDataSet::ExecSQL()
{
    checkConnection();
    const TLostConnectionScope lost(connection_);
    TTimeoutScope timeout(*this);
    std::vector<QVariant> binds;
    const QString sql = selectText(binds, false);
    connection_->refuseUnguarded(sql);
    TSqlConnection::TWriteScope write(*connection_, false);
    QSqlQuery q(connection_->Database());
    execBound(q, commandText(q, sql), binds);
    const int rows = q.numRowsAffected();
    q.finish();
    write.Commit();
    return rows;
}

// The SQL data set's writing: the key of a row, posting and deleting now or as cached updates,
// and running its statement.
#include "SqlDb.h"
#include "SqlDbParts.h"

#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

using namespace SqlDbParts;

namespace {
const QString SNoKey = QStringLiteral("Таблица %1 не имеет первичного ключа: изменение невозможно");
const QString SRecordChanged = QStringLiteral("Запись изменена или удалена другим пользователем");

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

QString TSqlDataSet::rowCondition() const
{
    // ctid comes as text; the server compares it as its own type.
    return connection_->QuoteIdentifier(rowIdentity_, false)
           + (rowIdentity_.compare(QLatin1String("ctid"), Qt::CaseInsensitive) == 0
                      && connection_->Dialect() == TSqlDialect::PostgreSQL
                  ? QStringLiteral(" = CAST(? AS tid)")
                  : QStringLiteral(" = ?"));
}

void TSqlDataSet::InternalPost(const std::vector<TField*>& fields, const std::vector<QVariant>& oldValues,
                               std::vector<QVariant>& values)
{
    if (!CachedUpdates) {
        postNow(fields, oldValues, values);
        return;
    }
    keyFields(fields); // a table without a key refuses the edit now, not when applying
    // A row inserted and not yet applied is still one insert: its later edits change that insert.
    if (!oldValues.empty())
        for (TPendingUpdate& p : pending_)
            if (!p.Delete && p.OldValues.empty() && sameData(fields, p.Values, oldValues)) {
                p.Values = values;
                return;
            }
    pending_.push_back({false, oldValues, values});
}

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

void TSqlDataSet::ApplyUpdates()
{
    if (pending_.empty())
        return;
    checkConnection();
    QSqlDatabase db = connection_->Database();
    std::vector<TField*> fields;
    for (int i = 0; i < FieldCount(); ++i)
        fields.push_back(Fields(i));
    const bool transaction = db.transaction();
    {
        auto rollback = qScopeGuard([&] {
            if (transaction)
                db.rollback();
        });
        for (TPendingUpdate& p : pending_) {
            std::vector<QVariant> values = p.Values;
            if (p.Delete)
                deleteNow(fields, values);
            else
                postNow(fields, p.OldValues, values);
        }
        rollback.dismiss();
    }
    if (transaction && !db.commit())
        throw EDatabaseError(db.lastError().text());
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
    TTimeoutScope timeout(*this);
    const QSqlDatabase db = connection_->Database();
    const QString table = connection_->QuoteIdentifier(targetTable(), true);
    const std::vector<TField*> keys = keyFields(fields);
    // Without key fields the row is named by its identity, kept past the field slots.
    const bool byIdentity = keys.empty();
    const size_t identitySlot = fields.size();
    if (byIdentity && values.size() <= identitySlot)
        values.resize(identitySlot + 1);
    const QString identity = byIdentity ? connection_->QuoteIdentifier(rowIdentity_, false) : QString();
    auto slot = [&](TField* f) { return size_t(f->Index()); };
    std::vector<QVariant> keyValues;
    QSqlQuery q(db);
    if (oldValues.empty()) {
        QStringList columns, marks;
        std::vector<QVariant> binds;
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData || f->ReadOnly || isNullValue(values[slot(f)]))
                continue;
            columns << connection_->QuoteIdentifier(columnOf(f), false);
            marks << QStringLiteral("?");
            binds.push_back(values[slot(f)]);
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
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData || f->ReadOnly)
                continue;
            const QVariant& nv = values[slot(f)];
            const QVariant& ov = oldValues[slot(f)];
            if (isNullValue(nv) == isNullValue(ov) && (isNullValue(nv) || nv == ov))
                continue;
            sets << connection_->QuoteIdentifier(columnOf(f), false) + QStringLiteral(" = ?");
            binds.push_back(nv);
        }
        for (TField* k : keys)
            keyValues.push_back(isNullValue(values[slot(k)]) ? oldValues[slot(k)] : values[slot(k)]);
        if (byIdentity)
            keyValues.push_back(identitySlot < oldValues.size() ? oldValues[identitySlot] : QVariant());
        if (!sets.isEmpty()) {
            QStringList where;
            for (TField* k : keys) {
                where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
                binds.push_back(oldValues[slot(k)]);
            }
            if (byIdentity) {
                where << rowCondition();
                binds.push_back(keyValues.back());
            }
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
    for (TField* k : keys)
        where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
    if (byIdentity)
        where << rowCondition();
    QSqlQuery back(db);
    execBound(back, QStringLiteral("SELECT * FROM %1 WHERE %2").arg(table, where.join(QLatin1String(" AND "))),
              keyValues);
    if (back.next()) {
        const QSqlRecord rec = back.record();
        for (TField* f : fields) {
            if (f->FieldKind() != TFieldKind::fkData)
                continue;
            const int c = rec.indexOf(columnOf(f));
            if (c >= 0)
                values[slot(f)] = normalize(back.value(c), f->DataType());
        }
    }
}

void TSqlDataSet::deleteNow(const std::vector<TField*>& fields, const std::vector<QVariant>& values)
{
    checkConnection();
    TTimeoutScope timeout(*this);
    const std::vector<TField*> keys = keyFields(fields);
    QStringList where;
    std::vector<QVariant> binds;
    for (TField* k : keys) {
        where << connection_->QuoteIdentifier(columnOf(k), false) + QStringLiteral(" = ?");
        binds.push_back(values[size_t(k->Index())]);
    }
    if (keys.empty()) {
        where << rowCondition();
        binds.push_back(fields.size() < values.size() ? values[fields.size()] : QVariant());
    }
    QSqlQuery q(connection_->Database());
    execBound(q,
              QStringLiteral("DELETE FROM %1 WHERE %2")
                  .arg(connection_->QuoteIdentifier(targetTable(), true), where.join(QLatin1String(" AND "))),
              binds);
    if (q.numRowsAffected() == 0)
        throw EDatabaseError(SRecordChanged);
}

int TSqlDataSet::ExecSQL()
{
    checkConnection();
    TTimeoutScope timeout(*this);
    std::vector<QVariant> binds;
    const QString sql = selectText(binds, false);
    QSqlQuery q(connection_->Database());
    execBound(q, sql, binds);
    return q.numRowsAffected();
}

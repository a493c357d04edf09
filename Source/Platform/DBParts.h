// The helpers the parts of the data-set unit share: messages, and the null test (which the SQL
// data sets, built on this unit, use too).
#pragma once

#include <QString>
#include <QVariant>

namespace DBParts {

inline const QString SNotEditing = QStringLiteral("Набор данных не в режиме редактирования или вставки");
inline const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");

inline bool isNullValue(const QVariant& v) { return !v.isValid() || v.isNull(); }

} // namespace DBParts

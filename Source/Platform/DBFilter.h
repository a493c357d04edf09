// Filter expressions of datasets, parsed and evaluated by us over the cached rows (never handed
// to a database server): comparisons (= <> < > <= >=), AND, OR, NOT, IS [NOT] NULL,
// [NOT] LIKE with % and _, [NOT] IN (list), + - * /, parentheses, 'quoted' texts with '' for a
// quote, numbers, NULL, TRUE, FALSE, field names plain or in [brackets], and the functions
// UPPER, LOWER, TRIM, TRIMLEFT, TRIMRIGHT, SUBSTRING, YEAR, MONTH, DAY, HOUR, MINUTE, SECOND,
// GETDATE, DATE. A text constant compared with "=" that ends in '*' matches as a prefix unless
// partial comparison is off.
#pragma once
#include "SysUtils.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

// Failures of the data-access layer.
KELVO_DECLARE_EXCEPTION(EDatabaseError, Exception)

enum TFilterOption : unsigned { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = unsigned;

class TFilterExpression {
public:
    // Answers the column of a field name (any case), or -1 when there is none.
    using TFieldResolver = std::function<int(const QString& name)>;
    // Answers the value of a column in the record being tested (an invalid QVariant is null).
    using TFieldReader = std::function<QVariant(int column)>;
    // Whether a column holds exact decimals (their exact texts): such a column compares with
    // numbers by its exact value.
    using TDecimalColumns = std::function<bool(int column)>;

    // EDatabaseError with the position for bad syntax, unknown fields or too deep nesting.
    static std::unique_ptr<TFilterExpression> Parse(const QString& text, const TFieldResolver& resolve,
                                                    TFilterOptions options, const TDecimalColumns& exactDecimal = {});
    ~TFilterExpression();

    // Whether the record passes; a null result does not. Evaluation faults (a type mismatch,
    // division by zero) raise EDatabaseError.
    bool Matches(const TFieldReader& read) const;

    static constexpr int MaxNesting = 200;

    struct Node;

private:
    TFilterExpression() = default;
    std::unique_ptr<Node> root_;
    TFilterOptions options_ = 0;
};

// The platform's date-time value (days since 30 December 1899, time as the fraction) of a
// date, time or date-time; and back.
double DateTimeToDouble(const QDateTime& value);
QDateTime DoubleToDateTime(double value);
// Locale-free number text: integers and decimals with '.', optional exponent; nullopt otherwise.
std::optional<double> ParseNumberText(const QString& text);
// A server's text of a number that is no finite one ("NaN", "Infinity", "-Infinity", any case);
// nullopt for any other text.
std::optional<double> SpecialNumberText(QStringView text);
// The exact text of a decimal number (sign, digits, point, exponent up to 400): no leading zeros
// in the whole part, none trailing in the fraction, no exponent; "NaN", "Infinity" and
// "-Infinity" as a server spells them. None for any other text.
std::optional<QString> ExactDecimalText(QStringView text);
// -1, 0 or 1 for two exact texts by the numbers they stand for.
int CompareExactDecimals(QStringView a, QStringView b);

// Number texts shared by the core and everything above it: the compact decimal text of a double
// (FloatToText, with the locale's decimal separator), its locale-independent form with a dot
// (FloatToTextDot, used wherever numbers are written to files) and the tolerant parser
// TextToFloat. No printf/strtod: digits come from std::to_chars, values from std::from_chars.
#pragma once
#include <QChar>
#include <QString>

// The decimal separator of the current default locale (QLocale()).
QChar DecimalSeparator();

// Fixed-point text of X as stored texts and users expect it: the value is rounded once to
// at most Precision significant digits and at most Decimals decimals (halves away from zero),
// and written with exactly Decimals decimals (0..18). Values with more than Precision integer
// digits fall back to the exponent form "1.5E20". NaN gives "NAN", infinities "INF" / "-INF".
QString FormatFloatFixed(double X, int Precision, int Decimals, QChar Separator);

// Compact text: fixed form with max(Digits, 3) decimals, then decimals (never integer digits)
// cut until the text is at most that long, trailing zeros and a bare separator dropped.
// 1234.5678 with Digits 6 gives "1234.5"; 2000 gives "2000".
QString FloatToText(int Digits, double X);
// The same with an explicit separator instead of the locale's.
QString FloatToTextSep(int Digits, double X, QChar Separator);
// FloatToText(15, X) with "." as the separator whatever the locale.
QString FloatToTextDot(double X);

// Parses the whole text as a number. "INF", "+INF", "-INF", "NAN" (any case) are the special
// values; otherwise the text is trimmed and both "." and the locale's separator (or "," when the
// locale uses ".") are accepted as the decimal point. Anything else, including leading or
// trailing garbage, gives Default and sets Error.
double TextToFloat(const QString& S, bool& Error, double Default = 0.0);
double TextToFloat(const QString& S, double Default = 0.0);

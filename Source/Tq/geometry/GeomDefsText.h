// Text forms of geometric values: angles in degrees, minutes and seconds rounded to a chosen
// step, road chainages ("12+34.50"), map scales ("1:2000"), plus the null tests, tolerant floor
// and ceiling and angle normalisation they rest on. The plain number texts (FloatToText,
// FloatToTextDot, TextToFloat) live in NumText.h and are available through this header.
// Angles are radians. The text producers never raise.
#pragma once
#include "GeomDefs.h"
#include "NumText.h"

#include <QString>

#include <cstdint>

// The "no value" of chainages, which are extended values; tested only by ChainageToText.
inline constexpr long double ExtendedNullValue = 1.1e4932L;

// NaN, or SameValue (extended precision) to 1.1e4932.
bool IsNullExtended(long double X);

// The rounding step of angle texts: 0 10°, 1 5°, 2 1°, 3 10', 4 1', 5 10", 6 1", 7 0.1",
// 8 0.01", 9 0.001"; any other code rounds nothing; 255 means DefaultAngleRounding.
using TAngleRounding = std::uint8_t;
inline constexpr TAngleRounding DefaultAngleRounding = 6;
inline constexpr TAngleRounding AngleRoundingDefault = 255;

// Floor and ceiling that forgive the last bits of representation error: 2.9999999999999996
// floors to 3 and 3.0000000000000004 ceils to 3. The result is a 32-bit integer value;
// EInvalidArgument when it does not fit (or X is not a number).
double FloorTolerant(double X);
double CeilTolerant(double X);

// X rounded to the step of the code (halves to even); null values and codes without a step
// come back unchanged.
double RoundAngle(TAngleRounding Rounding, double X);

struct TAngleDMS {
    bool Negative = false;
    std::int64_t Degrees = 0;
    std::int32_t Minutes = 0;
    double Seconds = 0;
};
// |X| in degrees, minutes and seconds, with 60" and 60' carried and 360° wrapped to 0.
TAngleDMS SplitAngleDMS(double X);

// 28°38'52.403" (code 9, Pad 1); Pad + 1 is the least number of digits of minutes and whole
// seconds. Null, NaN and infinite angles give "".
QString AngleToText(TAngleRounding Rounding, int Pad, double X);

// Whole turns removed, then into [0, 2 pi) / (-pi, pi]. Null values come back unchanged.
double ReduceAngleTurns(double X);
double NormalizeAngle(double X);
double NormalizeAngleSigned(double X);

// Station number, sign separator and offset: 1234.5 with Decimal 2 and PlusDigits 2 is
// "12+34.50", -1200 is "-12-00.00". The value is rounded to Decimal decimals before it is split,
// so 1299.999 is "13+00.00". PlusDigits above 6 count as 0, which writes the plain number
// ("1234.50"). NaN and ExtendedNullValue give ""; a station beyond 64 bits gives zeros ("00.00").
QString ChainageToText(int Decimal, int PlusDigits, long double X);
// The inverse; also reads plain numbers. Bad text gives 0.
double TextToChainage(const QString& S, int PlusDigits);

// "1:2000" for 0.0005, "2:1" for 2; "" for a scale that is not positive.
QString ScaleToText(double Scale);
QString ScaleToTextDigits(int Digits, double Scale);

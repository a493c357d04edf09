// Numeric edits: integer texts and values (clamping, precision, leading zeros), steps by value
// and by percent near the limits, real edits with their exact value, the chainage steps by caret,
// and the pop-up calculator driven by keys.
#include "CmplxEdtNum.h"

#include "TestSupport.h"

#include <QDialog>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks the integer, real and chainage edits and the calculator they drop down. Limits, precision
// and step settings are applied before the value, since they shape the text and the value read
// back. Tests of steps, keys and pop-ups use Shown, which holds a focused edit in an active window
// and collects the reasons of reported changes. While the calculator is open it works on the
// edit's own text, and closing it decides whether that text becomes the value.
const QLocale Dot{QLocale::English, QLocale::UnitedStates};

template <class Edit>
struct Shown {
    QDialog dialog;
    Edit* edit = new Edit(&dialog);
    TTextEdit* other = new TTextEdit(&dialog);
    std::vector<TModifyReason> reports;
    Shown()
    {
        dialog.resize(300, 100);
        edit->setGeometry(10, 10, 150, 22);
        other->setGeometry(10, 40, 150, 22);
        // Keeps each reported reason in order, so a test can prove that nothing more was reported
        // than it expects.
        edit->OnModify = [this](QObject*, TModifyReason r) { reports.push_back(r); };
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        edit->setFocus();
    }
};

} // namespace

TEST(IntegerEdit, TextsByRangePrecisionAndLeadingDigits)
{
    struct Case {
        std::int32_t min, max, precision;
        int leading;
        std::int32_t value;
        const char* text;
    };
    // Precision rounds to the nearest multiple: 25 / 10 = 2.5 goes to 2 and gives 20, 35 / 10 =
    // 3.5 goes to 4 and gives 40. Leading digits do not count the sign, so -7 becomes -007.
    // Rounding 2147483647 to tens would give 2147483650, which no longer fits 32 bits.
    const Case cases[] = {
        {0, 0, 0, 0, 12345, "12345"}, // 0..0 is no range
        {5, 1, 0, 0, -7, "-7"},       // a reversed range neither
        {0, 100, 0, 0, 150, "100"},
        {0, 100, 5, 0, 7, "5"},
        {0, 100, 10, 0, 25, "20"}, // halves to even
        {0, 100, 10, 0, 35, "40"},
        {-100, 100, 0, 3, 7, "007"},
        {-100, 100, 0, 3, -7, "-007"},
        {0, 0, 10, 0, 2147483647, "2147483647"}, // rounding up past the limit clamps
        {0, 0, 0, 0, -2147483647 - 1, "-2147483648"},
    };
    for (const Case& c : cases) {
        TIntegerEdit e;
        e.SetMinValue(c.min);
        e.SetMaxValue(c.max);
        e.SetPrecision(c.precision);
        e.SetLeadingDigits(c.leading);
        e.SetValue(c.value);
        EXPECT_EQ(e.Text(), QString::fromLatin1(c.text)) << c.value;
    }
}

TEST(IntegerEdit, TextReadsUpToTheSeparator)
{
    TIntegerEdit e;
    e.SetMinValue(-50);
    // A text that is no number, or one too large to hold, reads as the minimum -50, not as the
    // nearest limit. An empty whole part, as in .5, reads as 0. The 500 is cut to 100, the upper
    // limit the edit starts with.
    const struct {
        const char* text;
        std::int32_t value;
    } cases[] = {{"12.7", 12}, {".5", 0}, {"abc", -50}, {"-5", -5}, {"7,9", 7}, {"99999999999", -50}, {"500", 100}};
    for (const auto& c : cases) {
        e.SetText(QString::fromLatin1(c.text));
        EXPECT_EQ(e.Value(), c.value) << c.text;
    }
}

TEST(IntegerEdit, StepsByValueAndByPercentAndStayInRange)
{
    struct Case {
        TStepStyle style;
        bool round;
        std::int32_t step, min, max, value;
        TUpDownDirection dir;
        std::int32_t expected;
    };
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    // With rounding, a step goes to the next multiple: 7 gives 10 or 5. Without it, the large step
    // adds ten times the step, 7 + 50 = 57. A percent step down undoes the step up: 220 / 1.1 =
    // 200, where taking off 10 percent would give 198. The last rows need sums that do not
    // overflow 32 bits.
    const Case cases[] = {
        {ssByValue, true, 5, 0, 100, 7, uddUp, 10},
        {ssByValue, true, 5, 0, 100, 7, uddDown, 5},
        {ssByValue, true, 5, 0, 100, 10, uddUp, 15},
        {ssByValue, true, 5, 0, 100, 10, uddDown, 5},
        {ssByValue, false, 5, 0, 100, 7, uddLargeUp, 57},
        {ssByValue, false, 5, 0, 100, 7, uddSmallDown, 6},
        {ssByPercent, false, 10, 0, 1000, 200, uddUp, 220},
        {ssByPercent, false, 10, 0, 1000, 220, uddDown, 200},
        {ssByValue, false, 1, 0, 0, big, uddUp, big},
        {ssByValue, false, 1, 0, 0, -big - 1, uddDown, -big - 1},
        {ssByValue, true, 1000000, 0, 0, big - 5, uddLargeUp, big},
    };
    for (const Case& c : cases) {
        Shown<TIntegerEdit> s;
        s.edit->SetMinValue(c.min);
        s.edit->SetMaxValue(c.max);
        s.edit->SetStep(c.step);
        s.edit->SetStepStyle(c.style);
        s.edit->SetRoundUpDown(c.round);
        s.edit->SetValue(c.value);
        s.edit->UpDown(c.dir);
        EXPECT_EQ(s.edit->Value(), c.expected) << c.value << " step " << c.step;
    }
}

TEST(IntegerEdit, DerivedSteps)
{
    TIntegerEdit e;
    e.SetStep(25);
    EXPECT_EQ(e.LargeStep(), 250);
    // A tenth of 25 is 2.5 and becomes 3, so halves go up here, unlike the rounding of values to
    // the precision.
    EXPECT_EQ(e.SmallStep(), 3);
    e.SetLargeStep(250); // equal to the derived one: stays derived
    e.SetStep(30);
    EXPECT_EQ(e.LargeStep(), 300);
    // Differs from the derived 300, so it is kept as set until a step comes whose tenfold equals
    // it.
    e.SetLargeStep(70);
    e.SetStep(7); // now the derived one
    EXPECT_EQ(e.LargeStep(), 70);
    e.SetStep(8);
    EXPECT_EQ(e.LargeStep(), 80);
    e.SetStep(-4);
    EXPECT_EQ(e.Step(), 1);
    EXPECT_EQ(e.SmallStep(), 1);
}

TEST(IntegerEdit, TypedTextIsCheckedOnExit)
{
    Shown<TIntegerEdit> s;
    s.edit->selectAll();
    QTest::keyClicks(s.edit, QStringLiteral("1a2-3"));
    // The letter and the minus inside the number are refused while typing, but the limit of 100 is
    // applied only on leaving the field. The typing and the correction together make a single
    // report.
    EXPECT_EQ(s.edit->Text(), QStringLiteral("123"));
    s.other->setFocus();
    EXPECT_EQ(s.edit->Text(), QStringLiteral("100"));
    EXPECT_EQ(s.reports, std::vector<TModifyReason>{mrExit});
}

TEST(FloatEdit, ValuesTextsAndSteps)
{
    testsupport::LocaleGuard guard(Dot);
    TFloatEdit e;
    EXPECT_DOUBLE_EQ(e.SmallStep(), 0.1);
    EXPECT_DOUBLE_EQ(e.LargeStep(), 10);
    e.SetValue(12.345);
    EXPECT_EQ(e.Text(), QStringLiteral("12.345"));
    e.SetPrecision(0.5);
    e.SetValue(12.3456);
    // 12.3456 / 0.5 = 24.69 rounds to 25, and 25 * 0.5 = 12.5.
    EXPECT_EQ(e.Text(), QStringLiteral("12.5"));
    EXPECT_DOUBLE_EQ(e.Value(), 12.3456); // the exact value lives until the text changes
    e.SetDigits(2);
    e.SetPrecision(0);
    e.SetLeadingDigits(3);
    // Lowered first, so that -1.5 lies within the range and is not clamped. It is also the value
    // that an unreadable text gives below.
    e.SetMinValue(-100);
    e.SetValue(-1.5);
    EXPECT_EQ(e.Text(), QStringLiteral("-001.50"));
    e.SetValue(1e300);
    EXPECT_DOUBLE_EQ(e.Value(), 100);
    e.SetText(QStringLiteral("x"));
    EXPECT_DOUBLE_EQ(e.Value(), -100);
    e.SetAllowNone(true);
    e.SetValue(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(e.None());
}

TEST(FloatEdit, PercentStepsFromZeroUseTheFallbackAmounts)
{
    testsupport::LocaleGuard guard(Dot);
    // A percentage of 0 is 0, so without fixed amounts such a step could never leave zero.
    const struct {
        TUpDownDirection dir;
        double expected;
    } cases[] = {{uddSmallUp, 0.001}, {uddUp, 0.01}, {uddLargeUp, 0.1}};
    for (const auto& c : cases) {
        Shown<TFloatEdit> s;
        s.edit->SetStepStyle(ssByPercent);
        s.edit->UpDown(c.dir);
        EXPECT_NEAR(s.edit->Value(), c.expected, 1e-12);
    }
}

TEST(PicketEdit, StepsFollowTheCaret)
{
    testsupport::LocaleGuard guard(Dot);
    // In 12+34.50 the part before the plus counts hundreds. Caret 1 therefore steps by 100 to
    // 1300, caret 4 by 1 to 1235, and caret 7, among the decimals, by 0.01 to 1234.51.
    const struct {
        int caret;
        double expected;
    } cases[] = {{1, 1300}, {4, 1235}, {7, 1234.51}}; // to the next multiple of the step
    for (const auto& c : cases) {
        Shown<TPicketEdit> s;
        s.edit->SetValue(1234.5);
        ASSERT_EQ(s.edit->Text(), QStringLiteral("12+34.50"));
        s.edit->setCursorPosition(c.caret);
        s.edit->UpDown(uddUp);
        EXPECT_NEAR(s.edit->Value(), c.expected, 1e-9) << c.caret;
    }
}

TEST(CalculatorPanel, KeysTypedWhileOpen)
{
    testsupport::LocaleGuard guard(Dot);
    // Keys are sent one at a time, with \r as Return. The = key adds like +, so 2=3= gives 5, and
    // x takes the reciprocal, so 4x gives 0.25. 10^400 exceeds the range of a double and must show
    // the error, not infinity.
    const struct {
        const char* keys;
        const char* text;
    } cases[] = {
        {"2+3\r", "5"},
        {"2^10\r", "1024"},
        {"9nq", "3"},
        {"2=3=", "5"},
        {"4x", "0.25"},
        {"1.5*2\r", "3"},
        // A failure is the error state, never a number, and stays until a new number starts.
        {"1/0\r", "Ошибка"},
        {"0x", "Ошибка"},
        {"10^400\r", "Ошибка"},
        {"1/0\r+\rxq", "Ошибка"},
        {"1/0\r5", "5"},
        {"1/0\r.5*2\r", "1"},
        {"n2^0.5\r", "Ошибка"},
    };
    for (const auto& c : cases) {
        Shown<TFloatEdit> s;
        s.edit->SetButtonShow(true);
        s.edit->DropDown();
        ASSERT_NE(s.edit->CalculatorPanel(), nullptr);
        for (const char* k = c.keys; *k; ++k) {
            if (*k == '\r')
                QTest::keyClick(s.edit, Qt::Key_Return);
            else
                QTest::keyClicks(s.edit, QString(QChar(*k)));
        }
        EXPECT_EQ(s.edit->Text(), QString::fromUtf8(c.text)) << c.keys;
        s.edit->CloseUp(false);
    }
}

// An error is no value: closing the calculator on it, by Escape or otherwise, leaves the field
// as it was and reports no change.
TEST(CalculatorPanel, ClosingOnAnErrorKeepsTheValue)
{
    for (const bool escape : {true, false}) {
        Shown<TFloatEdit> s;
        s.edit->SetValue(12.5);
        // Forgets what setting the value may have reported, so the final check sees only what the
        // calculator caused.
        s.reports.clear();
        s.edit->SetButtonShow(true);
        s.edit->DropDown();
        ASSERT_NE(s.edit->CalculatorPanel(), nullptr);
        QTest::keyClicks(s.edit, QStringLiteral("1/0"));
        QTest::keyClick(s.edit, Qt::Key_Return);
        ASSERT_EQ(s.edit->Text(), QStringLiteral("Ошибка"));
        if (escape)
            QTest::keyClick(s.edit, Qt::Key_Escape);
        else
            s.edit->CloseUp(false);
        // Runs pending events, so that closing or a report that was queued is seen by the checks.
        QCoreApplication::processEvents();
        EXPECT_FALSE(s.edit->IsDroppedDown()) << escape;
        EXPECT_EQ(s.edit->Value(), 12.5) << escape;
        EXPECT_TRUE(s.reports.empty()) << escape;
    }
}

TEST(CalculatorPanel, ButtonsWorkOnTheTextAndClosingChecksTheValue)
{
    Shown<TIntegerEdit> s;
    s.edit->SetButtonShow(true);
    s.edit->DropDown();
    TCalculatorPanel* panel = s.edit->CalculatorPanel();
    ASSERT_NE(panel, nullptr);
    for (const char* caption : {"7", "*", "9", "=", "1/x"})
        QTest::mouseClick(panel->Key(QString::fromUtf8(caption)), Qt::LeftButton);
    // 7 * 9 = 63 and 1/63 = 0.0158..., so the text may hold a fraction even in an integer edit
    // while the calculator is open. Only the first digit is compared.
    EXPECT_TRUE(s.edit->Text().startsWith(QStringLiteral("0")));
    QTest::mouseClick(panel->Key(QStringLiteral("Очистить")), Qt::LeftButton);
    for (const char* caption : {"4", "2", "Забой", "5"})
        QTest::mouseClick(panel->Key(QString::fromUtf8(caption)), Qt::LeftButton);
    EXPECT_EQ(s.edit->Text(), QStringLiteral("45"));
    s.edit->CloseUp(false);
    // 4, 2, one digit taken back and 5 leave 45, which becomes the value on closing.
    EXPECT_EQ(s.edit->Value(), 45);
}

TEST(CalculatorPanel, OperatorGlyphsAreDrawnLarger)
{
    TFloatEdit edit;
    TCalculatorPanel panel(&edit);
    const struct {
        const char* caption;
        int pixels;
    } cases[] = {{"*", 17}, {"-", 16}, {"=", 16}};
    // QFontInfo gives the size of the font really used, in pixels, however the size was set. The /
    // key serves as the plain size that the operator keys must at least reach.
    const int plain = QFontInfo(panel.Key(QStringLiteral("/"))->font()).pixelSize();
    for (const auto& c : cases) {
        const int size = QFontInfo(panel.Key(QString::fromLatin1(c.caption))->font()).pixelSize();
        EXPECT_GE(size, c.pixels) << c.caption;
        EXPECT_GE(size, plain) << c.caption;
    }
}

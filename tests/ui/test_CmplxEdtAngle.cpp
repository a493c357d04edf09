// Angle edit: writing angles into the three fields, wrapping into ranges (also for huge values),
// the dial's pointer rule, precision, radians and None, keys between the fields and steps.
#include "CmplxEdtAngle.h"

#include "GeomDefs.h"
#include "TestSupport.h"

#include <QDialog>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <numbers>

namespace {

// Drives the angle edit and its dial, then reads back texts, angles, label places and pixels.
// Tests that send keys run on Shown, because focus needs an active window; the others work on
// widgets that are not shown. The range and origin are set on the edit before the angle or the
// dial is asked, since both depend on them. A panel is built for one edit: it follows that edit's
// settings, and a press on its dial writes the angle back.
const QLocale Dot{QLocale::English, QLocale::UnitedStates};

// The dialog owns both edits through Qt parenthood, so the raw pointers need no delete. It must
// stay the first member, because the other initialisers use its address. The plain edit is created
// second and so comes next in the tab order after the angle edit.
struct Shown {
    QDialog dialog;
    TAngleEdit* edit = new TAngleEdit(&dialog);
    TTextEdit* other = new TTextEdit(&dialog);
    Shown()
    {
        dialog.resize(300, 100);
        edit->setGeometry(10, 10, 200, 22);
        other->setGeometry(10, 40, 150, 22);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        edit->setFocus();
    }
};

} // namespace

TEST(AngleEdit, WritesTheThreeFieldsAndWrapsIntoTheRange)
{
    testsupport::LocaleGuard guard(Dot);
    const double inf = std::numeric_limits<double>::infinity();
    // Null texts select a weaker check for huge angles: with read -1 the result must only lie
    // within the range's bounds, with -2 it must only be finite.
    struct Case {
        TAngleRange range;
        double angle;
        const char *degrees, *minutes, *seconds;
        double read;
    };
    // The fraction of 28.6478897565 gives 38.873 minutes, and 0.87339 * 60 gives 52.403 seconds.
    // The angle read back is rebuilt from these rounded texts, so it differs in the eighth
    // decimal. Wrapping shifts by the width of the range: -100 + 180 = 80 in ar90_90, while 360
    // stays, being an end of ar0_360.
    const Case cases[] = {
        {arUnlimited, 28.6478897565, "28", "38", "52.403", 28.647889722},
        {arUnlimited, -0.5, "-0", "30", "00", -0.5},
        {ar0_360, 370, "10", "00", "00", 10},
        {ar0_360, 360, "360", "00", "00", 360},
        {ar0_90, 100, "10", "00", "00", 10},
        {ar90_90, -100, "80", "00", "00", 80},
        {ar0_360, 1e300, nullptr, nullptr, nullptr, -1},
        {ar1_179, -1e18, nullptr, nullptr, nullptr, -1},
        {arUnlimited, 1e300, nullptr, nullptr, nullptr, -2},
    };
    for (const Case& c : cases) {
        TAngleEdit e;
        // The range goes first so that SetAngle wraps by it. Near 1e300 a double does not change
        // when 360 is subtracted, so wrapping by repeated subtraction would never end.
        e.SetRange(c.range);
        e.SetAngle(c.angle);
        if (c.degrees) {
            EXPECT_EQ(e.Text(), QString::fromLatin1(c.degrees)) << c.angle;
            EXPECT_EQ(e.MinutesEdit()->Text(), QString::fromLatin1(c.minutes)) << c.angle;
            EXPECT_EQ(e.SecondsEdit()->Text(), QString::fromLatin1(c.seconds)) << c.angle;
            EXPECT_NEAR(e.Angle(), c.read, 1e-9) << c.angle;
        } else if (c.read == -1) {
            double min = 0, max = 0;
            GetRangeBounds(c.range, min, max);
            EXPECT_GE(e.Angle(), min) << c.angle;
            EXPECT_LE(e.Angle(), max) << c.angle;
        } else {
            EXPECT_TRUE(std::isfinite(e.Angle()));
        }
    }
    TAngleEdit e;
    e.SetAllowNone(true);
    for (double bad : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), NullValue}) {
        // Back to a plain angle in each round, so that None has to come from the bad value and not
        // from the round before.
        e.SetAngle(12);
        e.SetAngle(bad);
        EXPECT_TRUE(e.None()) << bad;
    }
}

TEST(AngleEdit, RadiansPrecisionAndSpecialValues)
{
    TAngleEdit e;
    e.SetAngleRadians(std::numbers::pi / 2);
    EXPECT_NEAR(e.Angle(), 90, 1e-9);
    EXPECT_NEAR(e.AngleRadians(), std::numbers::pi / 2, 1e-9);
    e.SetPrecision(apDegrees);
    EXPECT_FALSE(e.MinutesEdit()->Enabled());
    EXPECT_FALSE(e.SecondsEdit()->Enabled());
    e.SetPrecision(apDegreesMinutes);
    EXPECT_TRUE(e.MinutesEdit()->Enabled());
    EXPECT_FALSE(e.SecondsEdit()->Enabled());
    e.SetReadOnly(true);
    EXPECT_TRUE(e.MinutesEdit()->ReadOnly());
    EXPECT_TRUE(e.SecondsEdit()->ReadOnly());
    e.SetReadOnly(false);
    EXPECT_FALSE(e.MinutesEdit()->ReadOnly());
    e.SetSpecialValue(0);
    EXPECT_NEAR(e.Angle(), 180, 1e-9);
    e.SetAllowNone(true);
    // The null value has to be recognised by the radians setter too, not scaled to degrees like an
    // ordinary angle.
    e.SetAngleRadians(NullValue);
    EXPECT_TRUE(e.None());
}

TEST(AngleEdit, DialPointsByTheRangeAndOrigin)
{
    TAngleEdit e;
    TAnglePanel panel(&e);
    TAngleSelector* dial = panel.Selector();
    dial->resize(114, 79);
    const QPointF c(57, 39.5);
    struct Case {
        TAngleRange range;
        TAngleOrigin origin;
        QPointF offset;
        double expected;
    };
    // Offsets count y downwards, so {0, -30} points up. The dial clamps where SetAngle wraps: 180
    // would wrap to 0 in ar90_90, yet pointing straight down gives the end, 90. Pointing left
    // reads as 270 or -90, depending on the range.
    const Case cases[] = {
        {ar90_90, aoTopCW, {0, 30}, 90},   // straight down: 180 is clamped
        {ar90_90, aoTopCW, {-3, 30}, -90}, // a little left of it: -174 clamped
        {arUnlimited, aoTopCW, {30, 0}, 90},     {arUnlimited, aoTopCW, {-30, 0}, 270},
        {arUnlimited, aoRightCCW, {0, -30}, 90}, {ar180_180, aoTopCW, {-30, 0}, -90},
        {ar0_90, aoRightCCW, {30, 0}, 0},
    };
    for (const Case& k : cases) {
        e.SetRange(k.range);
        e.SetOrigin(k.origin);
        EXPECT_NEAR(dial->AngleAt(c + k.offset), k.expected, 1e-9) << k.range;
    }
    e.SetRange(arUnlimited);
    e.SetOrigin(aoTopCW);
    QTest::mousePress(dial, Qt::LeftButton, {}, QPoint(57 + 30, 39));
    // The centre line lies at y = 39.5, which no whole pixel can hit. The expected angle is
    // therefore asked from the dial for the same point instead of being a flat 90.
    EXPECT_NEAR(e.Angle(), dial->AngleAt(QPointF(87, 39)), 1e-9);
}

TEST(AngleEdit, KeysMoveBetweenTheFieldsAndStep)
{
    Shown s;
    s.edit->selectAll();
    QTest::keyClicks(s.edit, QStringLiteral("12"));
    QTest::keyClick(s.edit, Qt::Key_Space);
    ASSERT_TRUE(s.edit->MinutesEdit()->hasFocus());
    s.edit->MinutesEdit()->selectAll();
    QTest::keyClicks(s.edit->MinutesEdit(), QStringLiteral("30"));
    QTest::keyClick(s.edit->MinutesEdit(), Qt::Key_Tab);
    ASSERT_TRUE(s.edit->SecondsEdit()->hasFocus());
    s.edit->SecondsEdit()->selectAll();
    QTest::keyClicks(s.edit->SecondsEdit(), QStringLiteral("36"));
    // 12 + 30/60 + 36/3600 = 12.51. The steps below add one second, then one minute (61 seconds in
    // all), then take away one degree.
    EXPECT_NEAR(s.edit->Angle(), 12.51, 1e-9);
    QTest::keyClick(s.edit->SecondsEdit(), Qt::Key_Up);
    EXPECT_NEAR(s.edit->Angle(), 12.51 + 1.0 / 3600, 1e-9);
    QTest::keyClick(s.edit->SecondsEdit(), Qt::Key_Backtab);
    ASSERT_TRUE(s.edit->MinutesEdit()->hasFocus());
    QTest::keyClick(s.edit->MinutesEdit(), Qt::Key_Up);
    EXPECT_NEAR(s.edit->Angle(), 12.51 + 61.0 / 3600, 1e-9);
    s.edit->setFocus();
    QTest::keyClick(s.edit, Qt::Key_Down);
    EXPECT_NEAR(s.edit->Angle(), 11.51 + 61.0 / 3600, 1e-9);
    // The key is delivered to the widget named here, so the seconds field handles this Tab
    // although the focus was last set to the degrees.
    QTest::keyClick(s.edit->SecondsEdit(), Qt::Key_Tab);
    EXPECT_TRUE(s.other->hasFocus());
}

TEST(AngleEdit, ButtonKeyTypedInAFieldOpensTheDial)
{
    Shown s;
    s.edit->SetButtonKey(QKeySequence(Qt::CTRL | Qt::Key_D));
    const QKeySequence applied = s.edit->ButtonKey();
    for (TMinSecEdit* field :
         {static_cast<TMinSecEdit*>(s.edit->MinutesEdit()), static_cast<TMinSecEdit*>(s.edit->SecondsEdit())}) {
        EXPECT_EQ(field->ButtonKey(), applied);
        field->setFocus();
        // The former key is no longer the button's.
        QTest::keyClick(field, Qt::Key_Down, Qt::AltModifier);
        EXPECT_FALSE(s.edit->IsDroppedDown());
        QTest::keyClick(field, Qt::Key_D, Qt::ControlModifier);
        ASSERT_TRUE(s.edit->IsDroppedDown());
        // The field carries the same button key, yet the pop-up it opens belongs to the whole
        // angle edit and the field itself stays closed.
        EXPECT_NE(qobject_cast<TAnglePanel*>(s.edit->PopupControl()), nullptr);
        EXPECT_FALSE(field->IsDroppedDown());
        // The key toggles: typed again in the field it closes the angle edit's pop-up.
        QTest::keyClick(field, Qt::Key_D, Qt::ControlModifier);
        EXPECT_FALSE(s.edit->IsDroppedDown());
    }
}

TEST(AngleEdit, DialLabelsStandAtTheirPlaces)
{
    // Places as the dial shows them with the themed look (every x 4 to the left).
    struct Case {
        TAngleRange range;
        TAngleOrigin origin;
        std::vector<TAngleDialLabel> labels;
    };
    const Case cases[] = {
        {ar0_90, aoTopCW, {{"0°", {60, 0}, true}, {"90°", {91, 33}, true}, {"45°", {82, 13}, false}}},
        {ar0_90, aoRightCCW, {{"90°", {57, 0}, true}, {"0°", {91, 33}, true}, {"45°", {82, 13}, false}}},
        {ar30_30, aoRightCCW, {{"30°", {88, 17}, true}, {"0°", {91, 33}, true}, {"-30°", {85, 51}, true}}},
        {ar90_90,
         aoRightCCW,
         {{"90°", {57, 0}, true},
          {"0°", {91, 33}, true},
          {"-90°", {54, 66}, true},
          {"45°", {82, 13}, false},
          {"-45°", {80, 59}, false}}},
        {ar0_360,
         aoTopCW,
         {{"0°", {60, 0}, true},
          {"90°", {91, 33}, true},
          {"180°", {54, 66}, true},
          {"270°", {14, 33}, true},
          {"45°", {82, 13}, false},
          {"225°", {27, 59}, false},
          {"135°", {80, 59}, false},
          {"315°", {28, 13}, false}}},
        {ar1_179,
         aoRightCCW,
         {{"90°", {57, 0}, true},
          {"1°", {91, 33}, true},
          {"179°", {13, 33}, true},
          {"45°", {82, 13}, false},
          {"135°", {28, 13}, false}}},
    };
    for (const Case& c : cases) {
        const std::vector<TAngleDialLabel> got = AngleDialLabels(c.range, c.origin);
        // Labels are compared by index, so their order counts, main ones before secondary ones. A
        // different size must end the test here, before the loop reads past the shorter list.
        ASSERT_EQ(got.size(), c.labels.size()) << c.range << ' ' << c.origin;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Text, c.labels[i].Text) << c.range << ' ' << c.origin;
            EXPECT_EQ(got[i].Pos, c.labels[i].Pos) << got[i].Text.toStdString() << ' ' << c.range;
            EXPECT_EQ(got[i].Main, c.labels[i].Main) << got[i].Text.toStdString() << ' ' << c.range;
        }
    }
    // The dial draws them there: red main labels, blue secondary ones, nothing where none stands.
    TAngleEdit e;
    e.SetRange(ar60_60);
    TAnglePanel panel(&e);
    TAngleSelector* dial = panel.Selector();
    dial->resize(122, 79);
    QImage image(dial->size(), QImage::Format_ARGB32);
    dial->render(&image);
    // Text is smoothed: a pixel counts when it leans clearly to the colour.
    auto count = [&](const QRect& box, bool redish) {
        int n = 0;
        for (int y = std::max(box.top(), 0); y <= std::min(box.bottom(), image.height() - 1); ++y)
            for (int x = std::max(box.left(), 0); x <= std::min(box.right(), image.width() - 1); ++x) {
                const QColor c = image.pixelColor(x, y);
                const int lean =
                    redish ? c.red() - std::max(c.green(), c.blue()) : c.blue() - std::max(c.red(), c.green());
                n += lean > 80;
            }
        return n;
    };
    for (const TAngleDialLabel& label : AngleDialLabels(ar60_60, aoTopCW))
        EXPECT_GT(count(QRect(label.Pos, QSize(14, 9)), label.Main), 0) << label.Text.toStdString();
    // This box spans x 85 to 114 and y 30 to 43, so it holds {91, 33}, where the table above puts
    // a label on the right.
    EXPECT_EQ(count(QRect(85, 30, 30, 14), true), 0); // no "90°" on the right in this range
    EXPECT_EQ(count(QRect(50, 60, 30, 19), true), 0); // nor "180°" at the bottom
}

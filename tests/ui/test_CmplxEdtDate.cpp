// Date and time edits: the text forms, the field writes with their wrap rules, steps by caret,
// None by Delete, and the calendar and clock pop-ups as a user drives them.
#include "CmplxEdtDate.h"

#include "Calcs.h"
#include "TestSupport.h"

#include <QDialog>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Checks the date and time edit from plain text conversion up to mouse work in its calendar and
// clock. Expected values are built by Value and compared with what the edit stores or shows. The
// style chooses which fields the text has and which panel drops down, so tests that need another
// style set it before the value, the caret or the pop-up. Menus opened by a click hold up the test
// until they close, so timers started beforehand look into them and close them.
const QLocale Russian{QLocale::Russian, QLocale::Russia};

// Builds the expected number for a date and time. A date that cannot be encoded is recorded as a
// test failure, so a mistyped table row does not pass unnoticed. Bare times are written on 30
// December 1899.
double Value(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    double v = 0;
    EXPECT_TRUE(EncodeDateTimeValue({y, mo, d, h, mi, s, ms}, v));
    return v;
}

// A new edit starts in the date style, so tests that set no style get the calendar as their
// pop-up.
struct Shown {
    QDialog dialog;
    TTimeEdit* edit = new TTimeEdit(&dialog);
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

TEST(DateTimeText, ReadingIsForgivingAndLimited)
{
    // Each part is limited on its own: 25:70:99.9 becomes 23:59:59.9 with no carry from minutes to
    // hours. Only the first digit of the fraction is read, so .45 gives 400 ms. A text without a
    // colon is no time and gives 0.
    const struct {
        const char* text;
        double value;
    } times[] = {
        {"7:5", Value(1899, 12, 30, 7, 5)},
        {"25:70:99.9", Value(1899, 12, 30, 23, 59, 59, 900)},
        {"12", 0},
        {"ab:cd", 0},
        {"10:20:30.45", Value(1899, 12, 30, 10, 20, 30, 400)},
    };
    for (const auto& c : times)
        EXPECT_NEAR(TextToTime(QString::fromLatin1(c.text)), c.value, 1e-9) << c.text;
    // The month is limited first and the day then to that month's length: 40-13-2000 becomes 31
    // December, and 29-02-1900 becomes the 28th because 1900 was no leap year. The year is taken
    // literally, so 10 means year 10, and year 0 gives 0.
    const struct {
        const char* text;
        double value;
    } dates[] = {
        {"31-02-2011", Value(2011, 2, 28)},  {"29-02-2012", Value(2012, 2, 29)},
        {"29-02-1900", Value(1900, 2, 28)},  {"5-6-0", 0},
        {"12-05-10", Value(10, 5, 12)},      {"x-y-z", 0},
        {"40-13-2000", Value(2000, 12, 31)},
    };
    for (const auto& c : dates)
        EXPECT_DOUBLE_EQ(TextToDate(QString::fromLatin1(c.text)), c.value) << c.text;
    // The 870 ms tell cutting from rounding: the text must end in .8, not .9.
    const double v = Value(2009, 3, 7, 14, 5, 9, 870);
    EXPECT_EQ(DateToText(v), QStringLiteral("07-03-2009"));
    EXPECT_EQ(TimeToText(dtHourMin, v), QStringLiteral("14:05"));
    EXPECT_EQ(TimeToText(dtHourMinSec, v), QStringLiteral("14:05:09"));
    EXPECT_EQ(TimeToText(dtHourMinSecMil, v), QStringLiteral("14:05:09.8"));
}

TEST(DateTimeEdit, FieldWritesWrap)
{
    TTimeEdit e;
    EXPECT_EQ(e.EditText(), QStringLiteral("01-01-2000"));
    // The 31st is chosen because February lacks it: the day drops to 28 with the month. Months
    // then wrap at both ends, 13 to 1 and 0 to 12, while the year stays 2010.
    e.SetDateTime(Value(2010, 3, 31));
    e.SetDateMonth(2);
    EXPECT_EQ(e.EditText(), QStringLiteral("28-02-2010"));
    e.SetDateMonth(13);
    EXPECT_EQ(e.DateMonth(), 1);
    e.SetDateMonth(0);
    EXPECT_EQ(e.DateMonth(), 12);
    e.SetDateDay(0);
    EXPECT_EQ(e.DateDay(), 31);
    e.SetDateYear(10000); // year 0 cannot be encoded: refused
    EXPECT_EQ(e.DateYear(), 2010);
    // Unlike 10000, this year is not refused: the edit ends up on 30 December 1899.
    e.SetDateYear(-20001);
    EXPECT_EQ(e.GetDateTime(), TextToDate(QStringLiteral("30-12-1899")));
    e.SetStyle(dtDateTime);
    e.SetDateTime(Value(2010, 1, 2, 3, 4, 5));
    // Hours and minutes wrap without a carry: -1 gives 23 on the same day, and minute 61 gives 1
    // with the hour still 23.
    e.SetTimeHour(-1);
    EXPECT_EQ(e.TimeHour(), 23);
    e.SetTimeMinute(61);
    EXPECT_EQ(e.TimeMinute(), 1);
    EXPECT_EQ(e.EditText(), QStringLiteral("02-01-2010 23:01:05.0"));
    // Leaving the date out of the style drops it: the time stays, the date goes back to 1 January
    // 2000, and 2010 does not return with the date style.
    e.SetStyle(dtTime);
    EXPECT_EQ(e.EditText(), QStringLiteral("23:01:05.0"));
    EXPECT_EQ(e.DateYear(), 2000);
    e.SetStyle(dtDate);
    EXPECT_EQ(e.EditText(), QStringLiteral("01-01-2000"));
}

TEST(DateTimeEdit, StepsTheFieldAtTheCaret)
{
    struct Case {
        TDateTimeStyle style;
        double start;
        int caret;
        TUpDownDirection dir;
        const char* text;
    };
    // Steps carry, unlike the field writes above: a month down from January gives December of the
    // year before. A large step is 10 days, 6 hours or 10 minutes, so 23:50 becomes 00:00 of the
    // next day. In the combined text the hour stands at 11 and 12 and the minute at 14 and 15, so
    // caret 15 steps the minutes.
    const Case cases[] = {
        {dtDate, Value(2010, 1, 15), 4, uddDown, "15-12-2009"},
        {dtDate, Value(2010, 1, 15), 1, uddLargeUp, "25-01-2010"},
        {dtDate, Value(2010, 1, 15), 7, uddUp, "15-01-2011"},
        {dtDate, Value(2012, 2, 29), 7, uddUp, "28-02-2013"},
        {dtTime, Value(1899, 12, 30, 10, 0, 0), 10, uddUp, "10:00:00.1"},
        {dtTime, Value(1899, 12, 30, 10, 0, 0), 1, uddLargeDown, "04:00:00.0"},
        {dtDateTime, Value(2010, 1, 15, 23, 50), 15, uddLargeUp, "16-01-2010 00:00:00.0"},
    };
    for (const Case& c : cases) {
        Shown s;
        s.edit->SetStyle(c.style);
        s.edit->SetTimeView(dtHourMinSecMil);
        s.edit->SetDateTime(c.start);
        // The caret comes last, on the finished text, because its position picks the field that
        // UpDown changes.
        s.edit->setCursorPosition(c.caret);
        s.edit->UpDown(c.dir);
        EXPECT_EQ(s.edit->EditText(), QString::fromLatin1(c.text)) << c.caret;
    }
}

TEST(DateTimeEdit, DeleteMakesNoneAndADigitLeavesIt)
{
    Shown s;
    s.edit->SetAllowNone(true);
    s.edit->SetDateTime(Value(2010, 5, 12));
    s.edit->selectAll();
    QTest::keyClick(s.edit, Qt::Key_Delete);
    EXPECT_TRUE(s.edit->None());
    // Only digits are typed; the edit places them around the separators, day first, and the first
    // one ends the None state.
    QTest::keyClicks(s.edit, QStringLiteral("03042011"));
    EXPECT_FALSE(s.edit->None());
    EXPECT_EQ(s.edit->EditText(), QStringLiteral("03-04-2011"));
    s.other->setFocus();
    EXPECT_DOUBLE_EQ(s.edit->GetDateTime(), Value(2011, 4, 3));
    // A date that reads as 0 shows None.
    s.edit->SetDateTime(-5);
    EXPECT_TRUE(s.edit->None());
}

TEST(DateTimeEdit, CalendarPopup)
{
    testsupport::LocaleGuard guard(Russian);
    // Fixes today's date for the panel's label. The hook is static and shared by all date edits,
    // so it is set back to null at the end.
    TCustomDateTimeEdit::NowFunction = [] { return Value(2010, 5, 20, 9, 30); };
    Shown s;
    s.edit->SetButtonShow(true);
    s.edit->SetDateTime(Value(2010, 5, 12, 8, 15));
    s.edit->DropDown();
    auto* panel = qobject_cast<TDatePanel*>(s.edit->PopupControl());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->MonthLabel()->text(), QStringLiteral("Май"));
    EXPECT_EQ(panel->YearLabel()->text(), QStringLiteral("2010 г."));
    EXPECT_EQ(panel->TodayLabel()->text(), QStringLiteral("Сегодня: 20.05.2010"));
    // May 2010 starts on a Saturday: the grid starts on Monday 26 April.
    EXPECT_DOUBLE_EQ(panel->Selector()->FirstCell(), Value(2010, 4, 26));
    QTest::mouseClick(panel->Arrow(0), Qt::LeftButton);
    EXPECT_EQ(s.edit->DateMonth(), 4);
    QTest::mouseClick(panel->Arrow(3), Qt::LeftButton);
    EXPECT_EQ(s.edit->DateYear(), 2011);
    // Row 2, column 3 of April 2011 (grid from Monday 28 March) is Thursday 7 April.
    QTest::mouseClick(panel->Selector(), Qt::LeftButton, {}, QPoint(4 + 27 * 3 + 5, 16 + 15 + 5));
    // The click at x = 90, y = 36 lies 5 pixels inside a cell of 27 by 15, one row down and three
    // columns across: 28 March + 7 + 3 days is 7 April.
    EXPECT_EQ(s.edit->EditText(), QStringLiteral("07-04-2011"));
    // Lets the event loop run, since the pop-up need not be gone the moment the click returns.
    QTest::qWait(10);
    EXPECT_FALSE(s.edit->IsDroppedDown());
    TCustomDateTimeEdit::NowFunction = nullptr;
}

TEST(DateTimeEdit, ClockPicksTheNearerHalfOfTheDay)
{
    Shown s;
    s.edit->SetStyle(dtTime);
    s.edit->SetButtonShow(true);
    s.edit->SetDateTime(Value(1899, 12, 30, 11, 58));
    s.edit->DropDown();
    auto* panel = qobject_cast<TTimePanel*>(s.edit->PopupControl());
    ASSERT_NE(panel, nullptr);
    TTimeSelector* face = panel->Selector();
    const QPointF c(face->width() / 2.0, face->height() / 2.0);
    // A point on the face fits two times, 12 hours apart, and the one nearer to the edit's value
    // wins. From 11:58 the top means 12:00 and not 0:00, and the right side means 15:00 (about 3
    // hours away) and not 3:00 (about 9). The quarter pixel to the right puts the time just past
    // 12.
    const double v = face->ValueAt(c + QPointF(0.25, -40));
    const TDateTimeParts p = DecodeDateTimeValue(v);
    EXPECT_EQ(p.Hour, 12);
    EXPECT_LE(p.Minute, 1);
    EXPECT_EQ(DecodeDateTimeValue(face->ValueAt(c + QPointF(40, 0))).Hour, 15);
    // With the edit at 2:00 the same point gives 3:00, so the face reads the edit's current value
    // on each call.
    s.edit->SetDateTime(Value(1899, 12, 30, 2, 0));
    EXPECT_EQ(DecodeDateTimeValue(face->ValueAt(c + QPointF(40, 0))).Hour, 3);
    QTest::mouseClick(face, Qt::LeftButton, {}, (c + QPointF(0, 40)).toPoint());
    EXPECT_EQ(s.edit->EditText(), QStringLiteral("06:00:00.0"));
}

TEST(DateTimeEdit, RightButtonShowsNoContextMenu)
{
    Shown s;
    // A right click through the window, as the platform delivers it; counts (and closes) the
    // menus that open meanwhile.
    auto menusAfterRightClick = [&](QWidget* target) {
        int menus = 0;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (QWidget* menu = QApplication::activePopupWidget()) {
                ++menus;
                menu->close();
            }
        });
        // Started before the click: a menu that runs its own event loop would hold up the click
        // until the timer closes it. The wait afterwards covers a menu that opens later.
        closer.start(10);
        QTest::mouseClick(s.dialog.windowHandle(), Qt::RightButton, {}, target->mapTo(&s.dialog, QPoint(20, 8)));
        QTest::qWait(30);
        return menus;
    };
    EXPECT_EQ(menusAfterRightClick(s.edit), 0);
    // The same click on a plain edit opens its menu: the count does see menus.
    EXPECT_EQ(menusAfterRightClick(s.other), 1);
}

TEST(DateTimeEdit, CalendarMenusOpenWithTheCheckedItemUnderTheMouse)
{
    testsupport::LocaleGuard guard(Russian);
    Shown s;
    // Moves the dialog away from the top left of the screen, since a menu that puts its checked
    // item at the mouse also reaches above it.
    s.dialog.move(100, 200);
    s.edit->SetDateTime(Value(2010, 6, 12));
    s.edit->DropDown();
    auto* panel = qobject_cast<TDatePanel*>(s.edit->PopupControl());
    ASSERT_NE(panel, nullptr);
    struct Case {
        TPopupLabel* label;
        // Compared with the raw action text, in which & marks the shortcut letter, as in 201&0.
        QString checked;
        int count;
    };
    const Case cases[] = {
        {panel->MonthLabel(), QStringLiteral("Июнь"), 16},
        {panel->YearLabel(), QStringLiteral("201&0"), 9},
    };
    for (const Case& c : cases) {
        // Filled by the timer while the menu is open. The checks follow straight after the click,
        // so the click must not return before the menu has closed.
        QString checked;
        int count = 0;
        QRect checkedOnScreen;
        QPoint menuAt;
        QTimer closer;
        // Only the label's menu is closed, once: closing the drop-down itself (when the timer
        // fires again under load) would free the labels the next case clicks.
        QWidget* const dropDown = QApplication::activePopupWidget();
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || menu == dropDown)
                return;
            closer.stop();
            count = static_cast<int>(menu->actions().size());
            menuAt = menu->pos();
            for (QAction* a : menu->actions())
                if (a->isChecked()) {
                    checked = a->text();
                    // Item geometry is relative to the menu, so it is mapped to the screen while
                    // the menu is still open.
                    const QRect r = menu->actionGeometry(a);
                    checkedOnScreen = QRect(menu->mapToGlobal(r.topLeft()), r.size());
                }
            menu->close();
        });
        closer.start(10);
        const QPoint click(c.label->width() / 2, c.label->height() / 2);
        const QPoint mouse = c.label->mapToGlobal(click);
        QTest::mouseClick(c.label, Qt::LeftButton, {}, click);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(checked, c.checked);
        // The checked item lies under the mouse, its left edge just right of it.
        EXPECT_EQ(menuAt.x(), mouse.x() + 1);
        EXPECT_LE(std::abs(checkedOnScreen.center().y() - mouse.y()), 1);
    }
}

TEST(DateTimeEdit, CalendarArrowsSitBesideTheirLabels)
{
    TTimeEdit edit;
    TDatePanel panel(&edit);
    const QRect month = panel.MonthLabel()->geometry(), year = panel.YearLabel()->geometry();
    // Arrows 0 and 1 enclose the month label, 2 and 3 the year label; the calendar test above
    // relies on this numbering.
    EXPECT_LE(panel.Arrow(0)->geometry().right(), month.left());
    EXPECT_GE(panel.Arrow(1)->geometry().left(), month.right());
    EXPECT_LE(panel.Arrow(2)->geometry().right(), year.left());
    EXPECT_GE(panel.Arrow(3)->geometry().left(), year.right());
    EXPECT_LE(panel.Arrow(3)->geometry().right(), panel.width());
}

TEST(DateTimeEdit, ClockNumeralsStandAtTheirPlaces)
{
    // Places with the themed look (every x 4 to the right).
    const struct {
        const char* text;
        QPoint pos;
        bool main;
    } expected[] = {{"12", {65, 1}, true},
                    {"3", {118, 52}, true},
                    {"9", {18, 52}, true},
                    {"10", {22, 28}, false},
                    {"5", {95, 97}, false}};
    const std::vector<TClockNumeral> numerals = ClockNumerals();
    ASSERT_EQ(numerals.size(), 12u);
    for (const auto& e : expected) {
        // Looked up by text, so the order of the numerals is free. The assertion that follows
        // guards the use of the iterator.
        const auto it = std::find_if(numerals.begin(), numerals.end(),
                                     [&](const TClockNumeral& n) { return n.Text == QLatin1String(e.text); });
        ASSERT_NE(it, numerals.end()) << e.text;
        EXPECT_EQ(it->Pos, e.pos) << e.text;
        EXPECT_EQ(it->Main, e.main) << e.text;
    }
    // The face draws them there: the main numerals red, the others in the caption colour.
    TTimeEdit edit;
    edit.SetStyle(dtTime);
    TTimePanel panel(&edit);
    TTimeSelector* face = panel.Selector();
    face->resize(142, 118);
    QImage image(face->size(), QImage::Format_ARGB32);
    face->render(&image);
    const QColor caption = face->palette().color(QPalette::Highlight);
    // Main numerals count by how far red leads the other channels. The others count when the three
    // channel differences from the caption colour add up to less than 90, which lets smoothed
    // pixels through.
    auto count = [&](const QRect& box, bool main) {
        int n = 0;
        for (int y = std::max(box.top(), 0); y <= std::min(box.bottom(), image.height() - 1); ++y)
            for (int x = std::max(box.left(), 0); x <= std::min(box.right(), image.width() - 1); ++x) {
                const QColor c = image.pixelColor(x, y);
                n += main ? c.red() - std::max(c.green(), c.blue()) > 80
                          : std::abs(c.red() - caption.red()) + std::abs(c.green() - caption.green())
                                    + std::abs(c.blue() - caption.blue())
                                < 90;
            }
        return n;
    };
    for (const TClockNumeral& n : numerals)
        EXPECT_GT(count(QRect(n.Pos, QSize(12, 10)), n.Main), 0) << n.Text.toStdString();
}

TEST(DateTimeEdit, FocusMovingIntoTheMonthMenuKeepsThePopupOpen)
{
    Shown s;
    s.edit->SetDateTime(Value(2010, 6, 12));
    s.edit->DropDown();
    auto* panel = qobject_cast<TDatePanel*>(s.edit->PopupControl());
    ASSERT_NE(panel, nullptr);
    // Becomes null if the panel is destroyed, which a plain pointer would not show.
    const QPointer<TDatePanel> alive(panel);
    bool droppedWhileMenuOpen = false;
    // Set up before the click, because the open menu holds up the test. If no menu is found, the
    // assertion leaves only this lambda and the flag stays false, so the check after the click
    // fails.
    QTimer::singleShot(10, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        // As a loaded desktop may do: the menu takes the focus while it is open.
        menu->setFocus(Qt::PopupFocusReason);
        // Lets whatever the focus change has queued take effect before the state is sampled.
        QApplication::processEvents();
        droppedWhileMenuOpen = s.edit->IsDroppedDown();
        menu->close();
    });
    QTest::mouseClick(panel->MonthLabel(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(droppedWhileMenuOpen);
    EXPECT_TRUE(alive);
    EXPECT_TRUE(s.edit->IsDroppedDown());
}

// Date and time edits: text forms, fields and steps, the calendar and the clock pop-ups.
#include "CmplxEdtDate.h"

#include "Application.h"
#include "Calcs.h"
#include "Canvas.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOption>

#include <cmath>
#include <numbers>

namespace {

// The %1 places take the year, today's date and the current time when the pop-up panels refresh
// their labels.
const QString SYearCaption = QStringLiteral("%1 г.");
const QString STodayCaption = QStringLiteral("Сегодня: %1");
const QString SNowCaption = QStringLiteral("Сейчас: %1");

// A backslash makes the next character a literal. The masks fix the columns the rest of the code
// counts on: the date takes 0 to 9, a space sits at 10, and the time runs from 11 to 20, or from 0
// when it stands alone.
const QString MaskDateTime = QStringLiteral("99\\-99\\-9999\\ 99\\:99\\:99\\.9;0;0");
const QString MaskTime = QStringLiteral("99\\:99\\:99\\.9;0;0");
const QString MaskDate = QStringLiteral("99\\-99\\-9999;0;0");

const QString& MaskOf(TDateTimeStyle style)
{
    return style == dtDateTime ? MaskDateTime : style == dtTime ? MaskTime : MaskDate;
}

// A whole-text integer; nothing when the text is no number.
std::optional<int> PartNumber(const QString& text)
{
    // The text is trimmed first, so a part with blank places still counts: "5 " gives 5. An empty
    // part gives nothing, and the caller picks the default.
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

// Keeps just the last two decimal digits, so 2024 gives "24"; DateToText relies on this for the
// year. Expects a value that is not negative.
QString TwoDigits(int v) { return QString(QChar(u'0' + (v / 10) % 10)) + QChar(u'0' + v % 10); }

// The locale's long name of a month as a caption: capitalised.
QString LongMonthName(int month)
{
    // The standalone form is the one a month has without a day beside it; in Russian the two
    // differ. A month outside 1 to 12 has an empty name, hence the test before the first letter is
    // replaced.
    const QLocale locale;
    QString name = locale.standaloneMonthName(month, QLocale::LongFormat);
    if (!name.isEmpty())
        name[0] = locale.toUpper(name.left(1)).front();
    return name;
}

// Qt always draws through a style: the measures of the themed look hold.
constexpr int Themed = 1;

// X and Y are the top left corner of the numeral's text on a face of the usual size, before the
// themed shift is added.
struct ClockNumeralRow {
    const char16_t* Text;
    int X, Y;
    bool Main;
};
// Main marks the quarter numerals, which the clock paints in red and one size larger than the
// others.
constexpr ClockNumeralRow ClockNumeralTable[] = {
    {u"12", 61, 1, true},  {u"3", 114, 52, true},  {u"6", 64, 104, true},  {u"9", 14, 52, true},
    {u"1", 90, 11, false}, {u"2", 108, 28, false}, {u"4", 108, 77, false}, {u"5", 91, 97, false},
    {u"7", 39, 97, false}, {u"8", 23, 77, false},  {u"10", 18, 28, false}, {u"11", 35, 11, false},
};

} // namespace

// With the themed look on, each numeral moves 4 to the right, so "12" lands at x 65 instead of 61.
// The clock then adds its own centring offset.
std::vector<TClockNumeral> ClockNumerals()
{
    std::vector<TClockNumeral> numerals;
    for (const ClockNumeralRow& row : ClockNumeralTable)
        numerals.push_back({QString::fromUtf16(row.Text), QPoint(row.X + (Themed ? 4 : 0), row.Y), row.Main});
    return numerals;
}

// --- values and texts ----------------------------------------------------------------------------

int DaysInMonth(int year, int month)
{
    // The month is clamped before it indexes the table, so month 0 reads as January and 13 as
    // December. 2000 and 2024 are leap years, 1900 is not.
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[std::clamp(month, 1, 12) - 1];
}

// Splits a day count with a fraction for the time: 1.75 is day 1 at 18:00, that is 31-12-1899. A
// value that is not finite, or is beyond three million days either way, gives the parts as they
// are constructed.
TDateTimeParts DecodeDateTimeValue(double value)
{
    TDateTimeParts p;
    if (!std::isfinite(value) || std::fabs(value) > 3.0e6)
        return p;
    // Floor rather than truncation keeps the time running forward below zero: -0.25 is day -1 at
    // 18:00.
    double day = std::floor(value);
    // Rounding to whole milliseconds absorbs the error of sums such as a value plus 1/86400, which
    // would otherwise show the second or tenth before.
    std::int64_t ms = std::llround((value - day) * 86400000.0);
    // A fraction less than half a millisecond short of midnight rounds up to a full day; without
    // this carry the hour would come out as 24.
    if (ms >= 86400000) {
        ms -= 86400000;
        day += 1;
    }
    // 2415019 is the Julian day of 30-12-1899, the day that counts as 0.
    const QDate d = QDate::fromJulianDay(static_cast<qint64>(day) + 2415019);
    p.Year = d.year();
    p.Month = d.month();
    p.Day = d.day();
    // For 45296700 ms these four steps give 12, 34, 56 and 700.
    p.Hour = static_cast<int>(ms / 3600000);
    p.Minute = static_cast<int>(ms / 60000 % 60);
    p.Second = static_cast<int>(ms / 1000 % 60);
    p.MSec = static_cast<int>(ms % 1000);
    return p;
}

// Leaves value untouched when either half is refused. The time is added to the day even when the
// day is negative, which matches the floor in DecodeDateTimeValue.
bool EncodeDateTimeValue(const TDateTimeParts& p, double& value)
{
    double date = 0, time = 0;
    if (!TryEncodeDate(p.Year, p.Month, p.Day, date) || !TryEncodeTime(p.Hour, p.Minute, p.Second, p.MSec, time))
        return false;
    value = date + time;
    return true;
}

// The tenth is cut, not rounded: 780 ms shows as 7, so nothing has to carry into the seconds.
QString TimeToText(TTimeViewStyle view, double value)
{
    const TDateTimeParts p = DecodeDateTimeValue(value);
    QString s = TwoDigits(p.Hour) + u':' + TwoDigits(p.Minute);
    if (view != dtHourMin)
        s += u':' + TwoDigits(p.Second);
    if (view == dtHourMinSecMil)
        s += u'.' + QString(QChar(u'0' + (p.MSec / 100) % 10));
    return s;
}

QString DateToText(double value)
{
    const TDateTimeParts p = DecodeDateTimeValue(value);
    // The year is written as two pairs: for 2024, 20 and then the last two digits of 2024.
    return TwoDigits(p.Day) + u'-' + TwoDigits(p.Month) + u'-' + TwoDigits(p.Year / 100) + TwoDigits(p.Year);
}

// Reads hours, minutes, seconds and one tenth, and forgives bad input: a part that is no number
// becomes 0 and one out of range goes to the nearest limit, so "25:61:07.4" reads as 23:59:07.4.
// Text without a colon is 0.
double TextToTime(const QString& text)
{
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0)
        return 0;
    TDateTimeParts p;
    p.Hour = std::clamp(PartNumber(text.left(colon)).value_or(0), 0, 23);
    const QString rest = text.mid(colon + 1);
    const qsizetype colon2 = rest.indexOf(u':');
    QString minute = rest, second;
    if (colon2 >= 0) {
        minute = rest.left(colon2);
        second = rest.mid(colon2 + 1);
    }
    p.Minute = std::clamp(PartNumber(minute).value_or(0), 0, 59);
    // The fraction is cut off before the seconds are read, since PartNumber accepts only a text
    // that is a number as a whole. Just the first digit after the dot counts, as tenths: "7.45" is
    // 7 seconds and 400 ms.
    if (const qsizetype dot = second.indexOf(u'.'); dot >= 0) {
        const QChar tenth = dot + 1 < second.size() ? second[dot + 1] : QChar(u'0');
        p.MSec = tenth.isDigit() ? std::clamp(tenth.digitValue(), 0, 9) * 100 : 0;
        second.truncate(dot);
    }
    p.Second = std::clamp(PartNumber(second).value_or(0), 0, 59);
    double v = 0;
    TryEncodeTime(p.Hour, p.Minute, p.Second, p.MSec, v);
    return v;
}

// Expects day, month and year split by dashes. Without a second dash only the day is read, and the
// month and year stay at December 1899. The result is 0 when the parts cannot be encoded.
double TextToDate(const QString& text)
{
    int day = 30, month = 12, year = 1899;
    const qsizetype dash = text.indexOf(u'-');
    day = std::clamp(PartNumber(dash < 0 ? text : text.left(dash)).value_or(1), 1, 31);
    if (dash >= 0) {
        const qsizetype dash2 = text.indexOf(u'-', dash + 1);
        if (dash2 >= 0) {
            month = std::clamp(PartNumber(text.mid(dash + 1, dash2 - dash - 1)).value_or(1), 1, 12);
            year = std::clamp(PartNumber(text.mid(dash2 + 1)).value_or(0), 0, 9999);
        }
    }
    // The day can be limited only once month and year are known: "31-02-2024" becomes 29-02-2024.
    day = std::min(day, DaysInMonth(year, month));
    double v = 0;
    return TryEncodeDate(year, month, day, v) ? v : 0;
}

// --- TCustomDateTimeEdit -------------------------------------------------------------------------

std::function<double()> TCustomDateTimeEdit::NowFunction;

// NowFunction, when set, replaces the system clock for the edit and both pop-ups alike.
double TCustomDateTimeEdit::Now()
{
    if (NowFunction)
        return NowFunction();
    // The clock is read once, so the date and the time belong to the same moment even around
    // midnight.
    const QDateTime now = QDateTime::currentDateTime();
    double date = 0, time = 0;
    TryEncodeDate(now.date().year(), now.date().month(), now.date().day(), date);
    TryEncodeTime(now.time().hour(), now.time().minute(), now.time().second(), now.time().msec(), time);
    return date + time;
}

TCustomDateTimeEdit::TCustomDateTimeEdit(QWidget* parent) : TCustomUpDownEdit(parent)
{
    // The mask goes in before the text that has to fit it, and the last modified text is recorded
    // at the end so that it matches this starting date.
    SetEditMask(MaskDate);
    SetEditText(QStringLiteral("01-01-2000"));
    SetButtonShow(false);
    SetLastModifyText(GetModifyText());
}

// The value is not stored apart from the text: each call parses what the edit holds, according to
// the style. Whatever the text does not show, such as anything finer than a tenth of a second, is
// lost.
double TCustomDateTimeEdit::GetDateTime() const
{
    const QString text = EditText();
    switch (style_) {
    case dtTime: return TextToTime(text);
    case dtDate: return TextToDate(text);
    default: return TextToDate(text.left(10)) + TextToTime(text.mid(11, 10));
    }
}

// Puts a value into the edit as text, or switches to the empty state, without calling Modify
// itself.
void TCustomDateTimeEdit::ShowDateTime(double x)
{
    // A time below zero wraps to the previous evening: one hour back from 00:30 is about -0.021,
    // which becomes 0.979, or 23:30. A date below zero, or a value that is not a number, becomes
    // 0.
    if (std::isnan(x) || x < 0)
        x = style_ == dtTime && !std::isnan(x) ? x + 1 : 0;
    // For the styles with a date, 0 means no value. For a pure time 0 is midnight and stays a
    // value.
    if (AllowNone() && ((style_ != dtTime && x <= 0) || (style_ == dtTime && x < 0))) {
        SetNone(true);
        return;
    }
    // Cleared before the text is set, so that code reacting to the new text already sees an edit
    // with a value.
    none_ = false;
    QString text;
    switch (style_) {
    case dtDateTime: text = DateToText(x) + u' ' + TimeToText(timeView_, x); break;
    case dtTime: text = TimeToText(timeView_, x); break;
    default: text = DateToText(x); break;
    }
    // The new text is passed through the mask before comparing, so both sides have the same form
    // and an unchanged value does not rewrite the edit.
    if (Mask().FormatText(Mask().UnformatText(text)) != EditText())
        SetEditText(text);
    update();
}

// The text is shown first so that Modify works on the new one. Modify is called even if the text
// stayed the same.
void TCustomDateTimeEdit::SetDateTime(double value)
{
    ShowDateTime(value);
    Modify(mrManual);
}

void TCustomDateTimeEdit::SetStyle(TDateTimeStyle style)
{
    if (style_ == style)
        return;
    // The value must be read while the old style and mask still hold, because GetDateTime parses
    // the text by style_.
    double v = GetDateTime();
    // A pure time has no day, so it gets 01-01-2000: 0.5 becomes 36526.5, noon of that day.
    if (style_ == dtTime) {
        double d = 0;
        TryEncodeDate(2000, 1, 1, d);
        v += d;
    }
    const bool none = GetNone();
    style_ = style;
    // busy_ is raised while the mask changes under a text written for the old one. The earlier
    // state is put back rather than false, so a call made while already busy stays busy.
    const bool busy = busy_;
    busy_ = true;
    SetEditMask(MaskOf(style));
    busy_ = busy;
    if (!none)
        SetDateTime(v);
}

// The value is read back from the text and written in the new form. Changing to hours and minutes
// therefore drops the seconds, and changing back does not restore them.
void TCustomDateTimeEdit::SetTimeView(TTimeViewStyle view)
{
    if (timeView_ == view)
        return;
    timeView_ = view;
    SetDateTime(GetDateTime());
    update();
}

// Parts that form no valid date or time leave the edit as it was.
void TCustomDateTimeEdit::SetParts(const TDateTimeParts& parts)
{
    double v = 0;
    if (EncodeDateTimeValue(parts, v))
        SetDateTime(v);
}

// The hour wraps within the day and the date does not move: 25 gives 1 and -1 gives 23. The second
// modulo is needed because % keeps the sign of a negative number.
void TCustomDateTimeEdit::SetTimeHour(int value)
{
    if (style_ == dtDate)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    p.Hour = ((value % 24) + 24) % 24;
    SetParts(p);
}

// Wraps like the hour, with no carry: 60 gives 0 and the hour stays.
void TCustomDateTimeEdit::SetTimeMinute(int value)
{
    if (style_ == dtDate)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    p.Minute = ((value % 60) + 60) % 60;
    SetParts(p);
}

void TCustomDateTimeEdit::SetTimeSecond(int value)
{
    if (style_ == dtDate)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    p.Second = ((value % 60) + 60) % 60;
    SetParts(p);
}

// Wraps at 1000. The text holds tenths at most, so 250 reads back as 200.
void TCustomDateTimeEdit::SetTimeMSecond(int value)
{
    if (style_ == dtDate)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    p.MSec = ((value % 1000) + 1000) % 1000;
    SetParts(p);
}

// A pure time reports 01-01-2000, the same day SetStyle gives it when a date is added.
int TCustomDateTimeEdit::DateYear() const { return style_ == dtTime ? 2000 : DecodeDateTimeValue(GetDateTime()).Year; }
int TCustomDateTimeEdit::DateMonth() const { return style_ == dtTime ? 1 : DecodeDateTimeValue(GetDateTime()).Month; }
int TCustomDateTimeEdit::DateDay() const { return style_ == dtTime ? 1 : DecodeDateTimeValue(GetDateTime()).Day; }

void TCustomDateTimeEdit::SetDateYear(int value)
{
    if (style_ == dtTime)
        return;
    // The sum is done in 64 bits so that a value near the limit of int cannot overflow. Years wrap
    // at 10000: 10005 gives 5 and -1 gives 9999. Only a value below -10000 is still negative here.
    const std::int64_t year = (static_cast<std::int64_t>(value) + 10000) % 10000;
    if (year < 0) {
        SetDateTime(0);
        return;
    }
    // Year 0 has no date: the edit keeps its value rather than failing.
    if (year == 0)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    p.Year = static_cast<int>(year);
    // 29-02-2024 moved to 2023 becomes 28-02-2023; without the cut the date would be refused and
    // the year would not change.
    p.Day = std::min(p.Day, DaysInMonth(p.Year, p.Month));
    SetParts(p);
}

void TCustomDateTimeEdit::SetDateMonth(int value)
{
    if (style_ == dtTime)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    // Wraps within the year, which stays: 13 gives 1 and 0 gives 12. Callers that want to cross
    // into another year must set the year themselves.
    p.Month = static_cast<int>(((static_cast<std::int64_t>(value) + 11) % 12 + 12) % 12) + 1;
    p.Day = std::min(p.Day, DaysInMonth(p.Year, p.Month));
    SetParts(p);
}

// Wraps within the current month: with 31 days, 32 gives 1 and 0 gives 31. The month does not
// change, unlike a day step in DoUpDown.
void TCustomDateTimeEdit::SetDateDay(int value)
{
    if (style_ == dtTime)
        return;
    TDateTimeParts p = DecodeDateTimeValue(GetDateTime());
    const int days = DaysInMonth(p.Year, p.Month);
    p.Day = static_cast<int>(((static_cast<std::int64_t>(value) + days - 1) % days + days) % days) + 1;
    SetParts(p);
}

// The flag counts only while empty values are allowed, so a none_ left over from before reads as
// false once they are not.
bool TCustomDateTimeEdit::GetNone() const { return AllowNone() && none_; }

// Emptying clears the text and records it as the last modified one, without Modify. In the other
// direction none_ must drop first, since CheckValue does nothing while the edit counts as empty.
void TCustomDateTimeEdit::SetNone(bool value)
{
    if (value && AllowNone()) {
        none_ = true;
        SetText(QString());
        SetLastModifyText(GetModifyText());
    } else if (!value && none_) {
        none_ = false;
        CheckValue();
    }
    update();
}

QString TCustomDateTimeEdit::GetDisplayText() const { return GetNone() ? QString() : EditText(); }

void TCustomDateTimeEdit::SetSpecialValue(int) { SetDateTime(Now()); }

// Parsing and writing back tidies what was typed: parts out of range are limited and the text
// takes its full form.
void TCustomDateTimeEdit::CheckValue()
{
    if (!GetNone())
        SetDateTime(GetDateTime());
}

bool TCustomDateTimeEdit::IsValidChar(QChar key) { return key >= u'0' && key <= u'9'; }

// A handler replaces the pop-up altogether; it does not run in addition to it.
void TCustomDateTimeEdit::DoButtonClick()
{
    if (OnButtonClick)
        OnButtonClick(this);
    else
        DropDown();
}

// Keeps an open pop-up in step with typing. The pop-ups read the value from the edit, so a redraw
// is enough for the clock, while the calendar must also renew its month and year labels.
void TCustomDateTimeEdit::Change()
{
    TCustomUpDownEdit::Change();
    if (!IsDroppedDown())
        return;
    if (auto* panel = qobject_cast<TDatePanel*>(PopupControl()))
        panel->Refresh();
    else if (auto* clock = qobject_cast<TTimePanel*>(PopupControl()))
        clock->Selector()->update();
}

void TCustomDateTimeEdit::DoUpDown(TUpDownDirection direction)
{
    if (!CanModify())
        return;
    // The order matters: the values index the tables of starts and lengths below, and f >= Hour
    // tells the time fields from the date fields.
    enum Field { Day, Month, Year, Hour, Minute, Second, Tenth };
    const int p = cursorPosition();
    // The cursor picks the field, and a place right after a field still belongs to it. The
    // selection made at the end leaves the cursor there, so repeated steps stay on one field.
    Field f = Year;
    if (style_ == dtDate)
        f = p <= 2 ? Day : p <= 5 ? Month : Year;
    else if (style_ == dtTime)
        f = p <= 2 ? Hour : p <= 5 ? Minute : p <= 8 ? Second : Tenth;
    else
        f = p <= 2    ? Day
            : p <= 5  ? Month
            : p <= 10 ? Year
            : p <= 13 ? Hour
            : p <= 16 ? Minute
            : p <= 19 ? Second
                      : Tenth;
    const bool large = direction == uddLargeUp || direction == uddLargeDown;
    const int sign = (direction == uddUp || direction == uddLargeUp || direction == uddSmallUp) ? 1 : -1;
    const double v = GetDateTime();
    switch (f) {
    // Days and times are stepped on the value itself, so they carry: 31 January plus one is 1
    // February, and 23:30 plus an hour is the next day.
    case Day: SetDateTime(v + sign * (large ? 10 : 1)); break;
    case Month: {
        const TDateTimeParts parts = DecodeDateTimeValue(v);
        // SetDateMonth wraps inside the year, so the year is carried by hand: December plus 3 is
        // 15, which becomes month 3 of the next year.
        int month = parts.Month + sign * (large ? 3 : 1);
        int year = parts.Year;
        if (month < 1)
            month += 12, --year;
        else if (month > 12)
            month -= 12, ++year;
        if (year != parts.Year)
            SetDateYear(year);
        SetDateMonth(month);
        break;
    }
    case Year: SetDateYear(DateYear() + sign * (large ? 10 : 1)); break;
    case Hour: SetDateTime(v + sign * (large ? 6 : 1) / 24.0); break;
    case Minute: SetDateTime(v + sign * (large ? 10 : 1) / 1440.0); break;
    case Second: SetDateTime(v + sign * (large ? 10 : 1) / 86400.0); break;
    case Tenth: SetDateTime(v + sign * (large ? 0.5 : 0.1) / 86400.0); break;
    }
    // The starts of the time fields are counted from the start of the time, which sits 11
    // characters in when a date precedes it.
    const int shift = style_ == dtDateTime && f >= Hour ? 11 : 0;
    static constexpr int starts[] = {0, 3, 6, 0, 3, 6, 9};
    static constexpr int lengths[] = {2, 2, 4, 2, 2, 2, 1};
    setSelection(starts[f] + shift, lengths[f]);
}

bool TCustomDateTimeEdit::KeyDown(int key, Qt::KeyboardModifiers shift)
{
    // Delete empties the edit only when the whole text is selected and no modifier is held. The
    // keypad flag is masked out so that the Delete key of the keypad works too.
    if (AllowNone() && key == Qt::Key_Delete && (shift & ~Qt::KeypadModifier) == Qt::NoModifier && selectionStart() == 0
        && selectedText().size() == text().size() && !text().isEmpty()) {
        SetNone(true);
        return true;
    }
    return TCustomUpDownEdit::KeyDown(key, shift);
}

bool TCustomDateTimeEdit::KeyPress(QChar key)
{
    // The first digit typed into an empty edit starts a new value at the first place. The flag is
    // cleared directly because SetNone(false) would write a complete value before the digit
    // arrives.
    if (AllowNone() && none_ && key.isDigit()) {
        none_ = false;
        setCursorPosition(0);
    }
    return TCustomUpDownEdit::KeyPress(key);
}

// Both styles with a date share the calendar; the clock serves the pure time alone.
QWidget* TCustomDateTimeEdit::CreatePopupControl()
{
    if (style_ == dtTime)
        return new TTimePanel(this);
    return new TDatePanel(this);
}

void TCustomDateTimeEdit::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    TCustomUpDownEdit::mouseReleaseEvent(event);
}

void TCustomDateTimeEdit::contextMenuEvent(QContextMenuEvent* event)
{
    // The platform raises the menu from the right button itself; only the menu key still opens it.
    if (event->reason() == QContextMenuEvent::Mouse) {
        event->accept();
        return;
    }
    TCustomUpDownEdit::contextMenuEvent(event);
}

// --- pop-up parts --------------------------------------------------------------------------------

void TPopupLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && OnClick)
        Application::GuardedCall([&] { OnClick(event); });
}

void TPopupSpeedButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton)
        return;
    QToolButton::mouseReleaseEvent(event);
}

// Kinds 0 and 1 step the month back and on, 2 and 3 the year, so an even kind points left. The
// button takes no focus, which leaves it where it was when clicked.
TDateSpeedButton::TDateSpeedButton(int kind, QWidget* parent) : TPopupSpeedButton(parent), kind_(kind)
{
    setArrowType(kind % 2 == 0 ? Qt::LeftArrow : Qt::RightArrow);
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
}

// --- the month grid ------------------------------------------------------------------------------

TDateSelector::TDateSelector(TCustomDateTimeEdit* edit, QWidget* parent) : QWidget(parent), edit_(edit) {}

// The grid starts on the Monday on or before the first of the month. For February 2024, whose
// first is a Thursday (4), it goes back 3 days to 29 January. A month needs at most 6 + 31 = 37
// cells, so six rows of seven hold it.
double TDateSelector::FirstCell() const
{
    const TDateTimeParts p = DecodeDateTimeValue(edit_->GetDateTime());
    double first = 0;
    TryEncodeDate(p.Year, p.Month, 1, first);
    const int dayOfWeek = QDate::fromJulianDay(static_cast<qint64>(first) + 2415019).dayOfWeek(); // Monday 1
    return first - (dayOfWeek - 1);
}

// Cells are 27 by 15 and start at (4, 16), below the day names. The point (60, 50) is column 2,
// row 2, so the first cell plus 16 days. Points outside go to the nearest cell, which keeps a drag
// beyond the edge usable.
double TDateSelector::DateAt(const QPoint& pos) const
{
    const int col = std::clamp((pos.x() - 4) / 27, 0, 6);
    const int row = std::clamp((pos.y() - 16) / 15, 0, 5);
    return FirstCell() + col + row * 7;
}

void TDateSelector::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Base));
    const QLocale locale;
    const QColor caption = palette().color(QPalette::Highlight);
    p.setPen(caption);
    for (int c = 0; c < 7; ++c)
        p.drawText(QRect(27 * c + 4, 1, 22, 13), Qt::AlignHCenter | Qt::AlignTop,
                   locale.dayName(c + 1, QLocale::ShortFormat));
    p.setPen(palette().color(QPalette::WindowText));
    p.drawLine(4, 14, 186, 14);
    const double first = FirstCell();
    const TDateTimeParts current = DecodeDateTimeValue(edit_->GetDateTime());
    const double today = std::floor(TCustomDateTimeEdit::Now());
    // Cells are whole days, so the time is dropped before comparing; otherwise no cell would match
    // a value with a time.
    const double shown = std::floor(edit_->GetDateTime());
    for (int r = 1; r <= 6; ++r) {
        for (int c = 0; c < 7; ++c) {
            const double date = first + (r - 1) * 7 + c;
            // This must agree with DateAt. Rows count from 1 here, so the first one starts at y
            // 16.
            const QRect cell(QPoint(27 * c + 4, 15 * r + 1), QPoint(27 * c + 25, 15 * r + 14));
            const TDateTimeParts d = DecodeDateTimeValue(date);
            QColor text = d.Month == current.Month ? palette().color(QPalette::WindowText)
                                                   : palette().color(QPalette::Disabled, QPalette::WindowText);
            if (date == shown) {
                p.fillRect(cell, caption);
                text = palette().color(QPalette::HighlightedText);
            }
            // Drawn after the fill, so today's frame stays visible when today is also the chosen
            // day.
            if (date == today) {
                p.setPen(Qt::red);
                p.drawRect(cell.adjusted(0, 0, -1, -1));
            }
            if (HoverDate != 0 && date == HoverDate) {
                QStyleOptionFocusRect focus;
                focus.initFrom(this);
                focus.rect = cell;
                style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
            }
            p.setPen(text);
            p.drawText(cell, Qt::AlignHCenter | Qt::AlignTop, QString::number(d.Day));
        }
    }
}

void TDateSelector::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Pressing and dragging only mark a day; the edit changes on release. HoverDate holds a date,
    // with 0 meaning that nothing is marked.
    HoverDate = DateAt(event->position().toPoint());
    update();
}

void TDateSelector::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    HoverDate = DateAt(event->position().toPoint());
    update();
}

void TDateSelector::mouseReleaseEvent(QMouseEvent* event)
{
    // A HoverDate of 0 means no press began in the grid, so there is nothing to take over.
    if (event->button() != Qt::LeftButton || HoverDate == 0)
        return;
    Application::GuardedCall([&] {
        const double v = edit_->GetDateTime();
        // The time of day is kept: 45000.75 with day 45010 picked becomes 45010.75.
        edit_->SetDateTime(HoverDate + (v - std::floor(v)));
        HoverDate = 0;
        edit_->PostCloseUp();
    });
}

// --- the calendar panel --------------------------------------------------------------------------

TDatePanel::TDatePanel(TCustomDateTimeEdit* edit) : edit_(edit)
{
    const QFontMetrics fm(font());
    // The label height follows the font but does not go below 15; the panel and what lies under
    // the labels move with it.
    const int labelH = std::max(15, fm.height() + 2);
    resize(198, 138 + labelH);
    selector_ = new TDateSelector(edit, this);
    // The height of 106 is the 16 of the heading plus six rows of 15.
    selector_->setGeometry(4, labelH + 15, 190, 106);
    month_ = new TPopupLabel(this);
    month_->setGeometry(22, 8, 67, labelH);
    year_ = new TPopupLabel(this);
    year_->setGeometry(124, 8, 52, labelH);
    today_ = new TPopupLabel(this);
    today_->setGeometry(32, selector_->geometry().bottom() + 2, 158, labelH);
    for (TPopupLabel* l : {month_, year_, today_}) {
        l->setAlignment(Qt::AlignCenter);
        l->setCursor(Qt::PointingHandCursor);
    }
    QFont bold = today_->font();
    bold.setBold(true);
    today_->setFont(bold);
    // Previous month left of the month label, next month right of it, the year arrows beside the
    // year label (the themed look: no inset).
    const int xs[4] = {7, 4 + 85, 4 + 105, 2 * 4 + 168};
    for (int k = 0; k < 4; ++k) {
        arrows_[k] = new TDateSpeedButton(k, this);
        arrows_[k]->setGeometry(xs[k], 6, 15, std::max(17, labelH + 2));
        connect(arrows_[k], &QToolButton::clicked, this,
                [this, k] { Application::GuardedCall([&] { ArrowClick(k); }); });
    }
    month_->OnClick = [this](QMouseEvent* e) {
        // A child of the panel, so that the edit does not count the focus moving into it as
        // leaving; should the pop-up close anyway, the menu goes with the panel.
        const QPointer<QMenu> menu = new QMenu(this);
        const int current = edit_->DateMonth();
        // A 0 stands for a separator. They split the months by season, with December apart at the
        // end.
        const int order[16] = {1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0, 12};
        for (int m : order) {
            if (m == 0) {
                menu->addSeparator();
                continue;
            }
            QAction* a = menu->addAction(LongMonthName(m));
            a->setCheckable(true);
            a->setChecked(m == current);
            connect(a, &QAction::triggered, this,
                    [this, m] { Application::GuardedCall([&] { edit_->SetDateMonth(m); }); });
        }
        menu->exec(MenuPoint(e->globalPosition().toPoint(), *menu));
        // If the panel was destroyed while the menu was open, it took the menu along and the
        // pointer is null, so this delete does nothing.
        delete menu.data();
    };
    year_->OnClick = [this](QMouseEvent* e) {
        const QPointer<QMenu> menu = new QMenu(this);
        const int current = edit_->DateYear();
        for (int y = current - 4; y <= current + 4; ++y) {
            // The ampersand makes the last digit the item's access key: 2024 is written "202&4".
            // Nine years in a row have nine different last digits, so the keys do not clash.
            QAction* a = menu->addAction(QString::number(y / 10) + u'&' + QString::number(std::abs(y % 10)));
            a->setCheckable(true);
            a->setChecked(y == current);
            connect(a, &QAction::triggered, this,
                    [this, y] { Application::GuardedCall([&] { edit_->SetDateYear(y); }); });
        }
        menu->exec(MenuPoint(e->globalPosition().toPoint(), *menu));
        delete menu.data();
    };
    today_->OnClick = [this](QMouseEvent*) {
        // Only the whole day is set, so a date with time goes to 00:00, unlike a pick in the grid,
        // which keeps the time.
        edit_->SetDateTime(std::floor(TCustomDateTimeEdit::Now()));
        edit_->PostCloseUp();
    };
    Refresh();
}

QPoint TDatePanel::MenuPoint(const QPoint& mouse, QMenu& menu)
{
    // Measured from the menu as the style lays it out, not from fixed item heights.
    menu.ensurePolished();
    // The menu is raised by the height of the checked item's centre, which puts the current month
    // or year beside the mouse. With nothing checked it opens level with the mouse.
    int middle = 0;
    for (QAction* a : menu.actions())
        if (a->isChecked())
            middle = menu.actionGeometry(a).center().y();
    return mouse + QPoint(1, -middle);
}

void TDatePanel::ArrowClick(int kind)
{
    // Both are read before anything is set, because the steps below change the edit.
    const int year = edit_->DateYear(), month = edit_->DateMonth();
    switch (kind) {
    case 0:
        // SetDateMonth stays within the year, so January back and December on need the year set as
        // well.
        if (month == 1) {
            edit_->SetDateYear(year - 1);
            edit_->SetDateMonth(12);
        } else {
            edit_->SetDateMonth(month - 1);
        }
        break;
    case 1:
        if (month == 12) {
            edit_->SetDateYear(year + 1);
            edit_->SetDateMonth(1);
        } else {
            edit_->SetDateMonth(month + 1);
        }
        break;
    case 2: edit_->SetDateYear(year - 1); break;
    default: edit_->SetDateYear(year + 1); break;
    }
    Refresh();
}

void TDatePanel::Refresh()
{
    const QLocale locale;
    month_->setText(LongMonthName(edit_->DateMonth()));
    year_->setText(SYearCaption.arg(edit_->DateYear()));
    const TDateTimeParts now = DecodeDateTimeValue(TCustomDateTimeEdit::Now());
    today_->setText(STodayCaption.arg(locale.toString(QDate(now.Year, now.Month, now.Day), QLocale::ShortFormat)));
    selector_->update();
}

void TDatePanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Button));
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    // A small red frame on the base colour, the same look as today's cell in the grid, placed
    // beside the today label as its key.
    const QRect legend(8, today_->geometry().top() + 1, 18, 11);
    p.fillRect(legend, palette().brush(QPalette::Base));
    p.setPen(Qt::red);
    p.drawRect(legend);
}

// --- the clock -----------------------------------------------------------------------------------

TTimeSelector::TTimeSelector(TCustomDateTimeEdit* edit, QWidget* parent) : QWidget(parent), edit_(edit) {}

// Turns a point on the dial into a time on the edit's current day, to the whole minute.
double TTimeSelector::ValueAt(const QPointF& pos) const
{
    const double cx = width() / 2.0, cy = height() / 2.0;
    // The angle is 0 at the bottom and grows clockwise. Scaled below it gives a part of the day
    // between 0 and 0.5: right is 0.125 (3:00), bottom 0.25 (6:00), left 0.375 (9:00).
    const double theta = std::atan2(cx - pos.x(), pos.y() - cy);
    const double minutes = std::nearbyint((theta / std::numbers::pi + 1) / 4 * 1440);
    const double f = minutes / 1440;
    const double v = edit_->GetDateTime();
    const double date = std::floor(v);
    const double now = v - date;
    // The gap between two times around the day, so 23:50 and 00:10 are 20 minutes apart.
    auto distance = [](double a, double b) {
        const double d = std::fabs(a - b);
        return std::min(d, 1 - d);
    };
    // The dial covers 12 hours, so each point has two times, and the one nearer the current value
    // wins. At 14:00 a click on 3 gives 15:00, at 4:00 it gives 3:00. A tie goes to the later one.
    return date + (distance(f + 0.5, now) <= distance(f, now) ? f + 0.5 : f);
}

void TTimeSelector::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Base));
    p.setRenderHint(QPainter::Antialiasing);
    TCanvas canvas(&p);
    const QPointF c(width() / 2.0, height() / 2.0);
    const double R = std::min(c.x(), c.y()) - 13;
    // Turns run clockwise from the top: 0.25 is the place of 3 o'clock.
    auto at = [&](double turns, double radius) {
        const double t = turns * 2 * std::numbers::pi;
        return QPoint(static_cast<int>(std::lround(c.x() + radius * std::sin(t))),
                      static_cast<int>(std::lround(c.y() - radius * std::cos(t))));
    };
    p.setPen(Qt::NoPen);
    for (int k = 0; k < 60; ++k) {
        p.setBrush(Qt::black);
        p.drawEllipse(QPointF(at(k / 60.0, R - 3)), k % 5 == 0 ? 1.5 : 0.8, k % 5 == 0 ? 1.5 : 0.8);
    }
    const double v = edit_->GetDateTime();
    const double fraction = v - std::floor(v);
    canvas.SetPen(QPen(QColor(0, 0, 0, 204), 3, Qt::SolidLine, Qt::RoundCap));
    // The hour hand makes two turns a day and the minute hand 24. At 15:00 the fraction is 0.625,
    // so 1.25 turns point the hour hand at 3 and 15 full turns put the minute hand at 12.
    const QPoint hour[2] = {c.toPoint(), at(fraction * 2, R - 19)};
    canvas.Polyline(hour, 2);
    QColor minuteColour = palette().color(QPalette::Highlight);
    minuteColour.setAlphaF(0.6);
    canvas.SetPen(QPen(minuteColour, 2, Qt::SolidLine, Qt::RoundCap));
    const QPoint minute[2] = {c.toPoint(), at(fraction * 24, R - 8)};
    canvas.Polyline(minute, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(palette().color(QPalette::Dark));
    p.drawEllipse(c, 5, 5);
    p.setBrush(Qt::black);
    p.drawEllipse(c, 3, 3);
    p.setRenderHint(QPainter::Antialiasing, false);
    canvas.SetBkMode(TRANSPARENT);
    canvas.SetTextAlign(TA_LEFT | TA_TOP);
    const TColor caption = QColorToColor(palette().color(QPalette::Highlight));
    // The places are those of a face of its usual size; a larger face keeps them around its centre.
    const QPoint offset((width() - (134 + 8 * Themed)) / 2, (height() - 118) / 2);
    // At the smallest panel width, 150, the face is 142 by 118 and the offset is 0, so the
    // numerals stand just where ClockNumerals puts them.
    for (const TClockNumeral& numeral : ClockNumerals()) {
        canvas.SetGdiFont(QStringLiteral("MS Sans Serif"), {}, numeral.Main ? 8 : 7);
        canvas.SetTextColor(numeral.Main ? clRed : caption);
        canvas.TextOut(numeral.Pos + offset, numeral.Text);
    }
}

// Unlike the calendar, the clock changes the edit already on the press.
void TTimeSelector::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    Application::GuardedCall([&] {
        edit_->SetDateTime(ValueAt(event->position()));
        update();
    });
}

void TTimeSelector::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    Application::GuardedCall([&] {
        // Each move is measured against the value the last one set, so a drag past 12 runs on from
        // morning into afternoon instead of jumping back half a day.
        edit_->SetDateTime(ValueAt(event->position()));
        update();
    });
}

void TTimeSelector::mouseReleaseEvent(QMouseEvent* event)
{
    // The press and the moves have already set the value, so the release only closes the pop-up.
    if (event->button() == Qt::LeftButton)
        edit_->PostCloseUp();
}

TTimePanel::TTimePanel(TCustomDateTimeEdit* edit)
{
    const QFontMetrics fm(font());
    const int buttonW = std::max(35, fm.horizontalAdvance(QStringLiteral("20:00")) + 8);
    const int buttonH = std::max(25, fm.height() + 8);
    const int labelH = std::max(15, fm.height() + 2);
    // The width holds four buttons and a margin of 5 on each side; four of 35 give exactly the
    // minimum of 150. The clock takes whatever width results.
    resize(std::max(150, 4 * buttonW + 10), buttonH + 10 + 118 + labelH + 2);
    selector_ = new TTimeSelector(edit, this);
    selector_->setGeometry(4, buttonH + 10, width() - 8, 118);
    const int hours[4] = {8, 12, 16, 20};
    for (int k = 0; k < 4; ++k) {
        auto* b = new TPopupSpeedButton(this);
        b->setText(QString::number(hours[k]) + QStringLiteral(":00"));
        b->setFocusPolicy(Qt::NoFocus);
        b->setGeometry(5 + k * buttonW, 5, buttonW, buttonH);
        const int hour = hours[k];
        connect(b, &QToolButton::clicked, this, [edit, hour] {
            Application::GuardedCall([&] {
                // A bare part of the day: 8 / 24 is 8:00. No date is needed, as this panel opens
                // only for the pure time style.
                edit->SetDateTime(hour / 24.0);
                edit->PostCloseUp();
            });
        });
    }
    now_ = new TPopupLabel(this);
    now_->setGeometry(0, selector_->geometry().bottom() + 2, width(), labelH);
    now_->setAlignment(Qt::AlignCenter);
    now_->setCursor(Qt::PointingHandCursor);
    QFont bold = now_->font();
    bold.setBold(true);
    now_->setFont(bold);
    now_->OnClick = [edit](QMouseEvent*) {
        // The full current value goes in, date included; in the time style only its time part
        // shows.
        edit->SetDateTime(TCustomDateTimeEdit::Now());
        edit->PostCloseUp();
    };
    connect(&timer_, &QTimer::timeout, this, [this] { RefreshNow(); });
    timer_.start(1000);
    // Called once at once, as the timer's first tick comes a second later and the label would be
    // blank until then.
    RefreshNow();
}

// Only the label follows the running clock; the edit takes the time when the label is clicked.
void TTimePanel::RefreshNow() { now_->setText(SNowCaption.arg(CalcTimeToText(TCustomDateTimeEdit::Now()))); }

void TTimePanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Button));
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

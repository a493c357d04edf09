// The angle edit: writing and reading the three parts, steps, keys between the fields, the
// layout of the postfix area from measured sign widths, and the dial pop-up.
#include "CmplxEdtAngle.h"

#include "Application.h"
#include "Canvas.h"
#include "GeomDefsText.h"
#include "VisCalcs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include <cmath>
#include <numbers>

namespace {

const QString SCalculatorButton = QStringLiteral("Калькулятор...");

// Each row holds the lower and upper bound in degrees, the first and last tick in steps of 15°,
// and the four preset buttons. The row is picked by the numeric value of TAngleRange, so the order
// here must follow that enum. Ticks -2 to 2 in the -30 to 30 row, for example, are drawn from -30°
// to 30°.
constexpr TAngleRangeInfo RangeTable[] = {
    {0, 360, 0, 23, {0, 90, 180, 270}},    {0, 90, 0, 6, {0, 30, 45, 90}},     {0, 180, 0, 12, {0, 45, 90, 180}},
    {0, 360, 0, 23, {0, 90, 180, 270}},    {-30, 30, -2, 2, {-30, 0, 15, 30}}, {-45, 45, -3, 3, {-45, 0, 30, 45}},
    {-60, 60, -4, 4, {-60, 0, 30, 60}},    {-90, 90, -6, 6, {-90, 0, 45, 90}}, {-45, 90, -3, 6, {-45, 0, 45, 90}},
    {-180, 180, 0, 23, {-90, 0, 90, 180}}, {-89, 89, -6, 6, {-15, 0, 15, 30}}, {1, 270, 0, 18, {30, 45, 90, 180}},
    {1, 179, 0, 12, {30, 45, 90, 120}},
};

// Qt always draws through a style: the measures of the themed look hold.
constexpr int Themed = 1;

// The dial's labels by range and origin. Top, right and bottom are the fixed places of the
// quarter directions (the top one by the text's length); every other label has its own place.
enum class DialPlace { At, Top, Right, Bottom };
// Names for the last column of the label table: a Main label is painted red in size 7, a Secondary
// one blue in size 6.
constexpr bool Main = true, Secondary = false;
// One label of the dial for one range and origin. X and Y count only with DialPlace::At; the rows
// with a fixed place leave them at 0.
struct DialLabelRow {
    TAngleRange Range; // arUnlimited also stands for ar0_360
    TAngleOrigin Origin;
    const char16_t* Text;
    DialPlace Place;
    int X, Y;
    bool Main;
};
constexpr DialPlace Top = DialPlace::Top, Right = DialPlace::Right, Bottom = DialPlace::Bottom, At = DialPlace::At;
// The positions are left-top corners on a dial of 122 by 79 pixels, before the shift that
// AngleDialLabels adds. A pair of range and origin without rows here would give a dial without
// labels.
constexpr DialLabelRow DialLabelTable[] = {
    {ar0_90, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar0_90, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar0_90, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar0_90, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar0_90, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar0_90, aoRightCCW, u"45°", At, 86, 13, Secondary},

    {ar0_180, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar0_180, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar0_180, aoTopCW, u"180°", Bottom, 0, 0, Main},
    {ar0_180, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar0_180, aoTopCW, u"135°", At, 84, 59, Secondary},
    {ar0_180, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar0_180, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar0_180, aoRightCCW, u"180°", At, 17, 33, Main},
    {ar0_180, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar0_180, aoRightCCW, u"135°", At, 32, 13, Secondary},

    {ar30_30, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar30_30, aoTopCW, u"30°", At, 80, 5, Main},
    {ar30_30, aoTopCW, u"-30°", At, 39, 5, Main},
    {ar30_30, aoRightCCW, u"30°", At, 92, 17, Main},
    {ar30_30, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar30_30, aoRightCCW, u"-30°", At, 89, 51, Main},

    {ar45_45, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar45_45, aoTopCW, u"45°", At, 87, 12, Main},
    {ar45_45, aoTopCW, u"-45°", At, 29, 12, Main},
    {ar45_45, aoRightCCW, u"45°", At, 86, 10, Main},
    {ar45_45, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar45_45, aoRightCCW, u"-45°", At, 83, 58, Main},

    {ar60_60, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar60_60, aoTopCW, u"60°", At, 93, 21, Main},
    {ar60_60, aoTopCW, u"-60°", At, 23, 21, Main},
    {ar60_60, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar60_60, aoTopCW, u"-45°", At, 32, 13, Secondary},
    {ar60_60, aoRightCCW, u"60°", At, 75, 4, Main},
    {ar60_60, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar60_60, aoRightCCW, u"-60°", At, 71, 65, Main},
    {ar60_60, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar60_60, aoRightCCW, u"-45°", At, 84, 59, Secondary},

    {ar90_90, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar90_90, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar90_90, aoTopCW, u"-90°", At, 18, 33, Main},
    {ar90_90, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar90_90, aoTopCW, u"-45°", At, 32, 13, Secondary},
    {ar90_90, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar90_90, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar90_90, aoRightCCW, u"-90°", Bottom, 0, 0, Main},
    {ar90_90, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar90_90, aoRightCCW, u"-45°", At, 84, 59, Secondary},

    {ar45_90, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar45_90, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar45_90, aoTopCW, u"-45°", At, 29, 12, Main},
    {ar45_90, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar45_90, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar45_90, aoRightCCW, u"-45°", At, 83, 58, Main},

    {ar180_180, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar180_180, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar180_180, aoTopCW, u"180°", Bottom, 0, 0, Main},
    {ar180_180, aoTopCW, u"-90°", At, 18, 33, Main},
    {ar180_180, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar180_180, aoTopCW, u"-135°", At, 31, 59, Secondary},
    {ar180_180, aoTopCW, u"135°", At, 84, 59, Secondary},
    {ar180_180, aoTopCW, u"-45°", At, 32, 13, Secondary},
    {ar180_180, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar180_180, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar180_180, aoRightCCW, u"-90°", Bottom, 0, 0, Main},
    {ar180_180, aoRightCCW, u"180°", At, 17, 33, Main},
    {ar180_180, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar180_180, aoRightCCW, u"-135°", At, 31, 59, Secondary},
    {ar180_180, aoRightCCW, u"-45°", At, 84, 59, Secondary},
    {ar180_180, aoRightCCW, u"135°", At, 32, 13, Secondary},

    {ar89_89, aoTopCW, u"0°", Top, 0, 0, Main},
    {ar89_89, aoTopCW, u"89°", Right, 0, 0, Main},
    {ar89_89, aoTopCW, u"-89°", At, 18, 33, Main},
    {ar89_89, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar89_89, aoTopCW, u"-45°", At, 32, 13, Secondary},
    {ar89_89, aoRightCCW, u"89°", Top, 0, 0, Main},
    {ar89_89, aoRightCCW, u"0°", Right, 0, 0, Main},
    {ar89_89, aoRightCCW, u"-89°", Bottom, 0, 0, Main},
    {ar89_89, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar89_89, aoRightCCW, u"-45°", At, 84, 59, Secondary},

    {ar1_270, aoTopCW, u"1°", Top, 0, 0, Main},
    {ar1_270, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar1_270, aoTopCW, u"180°", Bottom, 0, 0, Main},
    {ar1_270, aoTopCW, u"270°", At, 18, 33, Main},
    {ar1_270, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar1_270, aoTopCW, u"225°", At, 31, 59, Secondary},
    {ar1_270, aoTopCW, u"135°", At, 84, 59, Secondary},
    {ar1_270, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar1_270, aoRightCCW, u"1°", Right, 0, 0, Main},
    {ar1_270, aoRightCCW, u"270°", Bottom, 0, 0, Main},
    {ar1_270, aoRightCCW, u"180°", At, 17, 33, Main},
    {ar1_270, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar1_270, aoRightCCW, u"225°", At, 31, 59, Secondary},
    {ar1_270, aoRightCCW, u"135°", At, 32, 13, Secondary},

    {ar1_179, aoTopCW, u"1°", Top, 0, 0, Main},
    {ar1_179, aoTopCW, u"90°", Right, 0, 0, Main},
    {ar1_179, aoTopCW, u"179°", Bottom, 0, 0, Main},
    {ar1_179, aoTopCW, u"45°", At, 86, 13, Secondary},
    {ar1_179, aoTopCW, u"135°", At, 84, 59, Secondary},
    {ar1_179, aoRightCCW, u"90°", Top, 0, 0, Main},
    {ar1_179, aoRightCCW, u"1°", Right, 0, 0, Main},
    {ar1_179, aoRightCCW, u"179°", At, 17, 33, Main},
    {ar1_179, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {ar1_179, aoRightCCW, u"135°", At, 32, 13, Secondary},

    {arUnlimited, aoTopCW, u"0°", Top, 0, 0, Main},
    {arUnlimited, aoTopCW, u"90°", Right, 0, 0, Main},
    {arUnlimited, aoTopCW, u"180°", Bottom, 0, 0, Main},
    {arUnlimited, aoTopCW, u"270°", At, 18, 33, Main},
    {arUnlimited, aoTopCW, u"45°", At, 86, 13, Secondary},
    {arUnlimited, aoTopCW, u"225°", At, 31, 59, Secondary},
    {arUnlimited, aoTopCW, u"135°", At, 84, 59, Secondary},
    {arUnlimited, aoTopCW, u"315°", At, 32, 13, Secondary},
    {arUnlimited, aoRightCCW, u"90°", Top, 0, 0, Main},
    {arUnlimited, aoRightCCW, u"0°", Right, 0, 0, Main},
    {arUnlimited, aoRightCCW, u"270°", Bottom, 0, 0, Main},
    {arUnlimited, aoRightCCW, u"180°", At, 17, 33, Main},
    {arUnlimited, aoRightCCW, u"45°", At, 86, 13, Secondary},
    {arUnlimited, aoRightCCW, u"225°", At, 31, 59, Secondary},
    {arUnlimited, aoRightCCW, u"315°", At, 84, 59, Secondary},
    {arUnlimited, aoRightCCW, u"135°", At, 32, 13, Secondary},
};

// The layout's re-entry guard, shared by every angle edit.
bool g_arranging = false;

} // namespace

// A value outside the enum falls on the first or last row instead of reading past the table. The
// upper limit 12 is the index of the last of the 13 rows and has to grow with them.
const TAngleRangeInfo& AngleRangeInfo(TAngleRange range) { return RangeTable[std::clamp<int>(range, 0, 12)]; }

void GetRangeBounds(TAngleRange range, double& min, double& max)
{
    min = AngleRangeInfo(range).Min;
    max = AngleRangeInfo(range).Max;
}

// Scans the whole table and keeps the rows of this range and origin, in table order, turning each
// symbolic place into a point. TAngleSelector::paintEvent calls it at each repaint.
std::vector<TAngleDialLabel> AngleDialLabels(TAngleRange range, TAngleOrigin origin)
{
    // The table has no rows under ar0_360; without this step that range would show an empty dial.
    if (range == ar0_360)
        range = arUnlimited;
    // Themed is the constant 1, so the shift is -4.
    const int shift = Themed ? -4 : -8;
    std::vector<TAngleDialLabel> labels;
    for (const DialLabelRow& row : DialLabelTable) {
        if (row.Range != range || row.Origin != origin)
            continue;
        const QString text = QString::fromUtf16(row.Text);
        QPoint pos(row.X, row.Y);
        switch (row.Place) {
        // A text of two characters is narrower and starts further right to stay centred: "0°" goes
        // to x = 64 and "90°" to x = 61, which the shift turns into 60 and 57.
        case DialPlace::Top: pos = text.size() == 2 ? QPoint(64, 0) : QPoint(61, 0); break;
        case DialPlace::Right: pos = QPoint(95, 33); break;
        case DialPlace::Bottom: pos = QPoint(58, 66); break;
        case DialPlace::At: break;
        }
        labels.push_back({text, pos + QPoint(shift, 0), row.Main});
    }
    return labels;
}

// --- TMinSecEdit ---------------------------------------------------------------------------------

TMinSecEdit::TMinSecEdit(TAngleEdit* angle) : TFloatEdit(nullptr), angle_(angle)
{
    // The fields hold magnitudes. The sign of the whole angle stands in the degrees text, where
    // Angle() looks for it.
    SetAllowMinus(false);
    SetAutoSize(false);
    SetAlignment(Qt::AlignRight);
    setFrame(false);
    SetArrowsShow(false);
    // 60 itself is allowed. When SetAngle(Angle()) runs afterwards it is carried over, so 12° 60'
    // becomes 13° 0'.
    SetMaxValue(60);
    SetRoundUpDown(true);
}

// A change finished in a field is reported by the angle edit, as one value. Leaving a field
// reports nothing here, since the focus may just be moving on to a neighbouring part.
void TMinSecEdit::DoModify(TModifyReason reason)
{
    if (reason != mrExit)
        angle_->DoModify(reason);
}

// The field does its own work first and then tells the angle edit, which repaints an open dial.
// While the field's own busy_ flag is up, the change stays inside the field.
void TMinSecEdit::Change()
{
    TFloatEdit::Change();
    if (!busy_)
        angle_->Change();
}

void TMinSecEdit::DoButtonClick() { angle_->DoButtonClick(); }

// The pop-up belongs to the angle edit, so opening and closing from a field are passed on, and
// KeyDown asks angle_ whether it is open.
void TMinSecEdit::DropDown() { angle_->DropDown(); }

void TMinSecEdit::CloseUp(bool valueSelected) { angle_->CloseUp(valueSelected); }

void TMinSecEdit::SetSpecialValue(int kind) { angle_->SetSpecialValue(kind); }

bool TMinSecEdit::event(QEvent* event)
{
    // Tab is a key of the fields, not of the form.
    if (event->type() == QEvent::KeyPress) {
        // Qt turns Tab into a focus move inside QWidget::event, before keyPressEvent is reached,
        // so the key has to be caught here.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // The result can be ignored because both FieldKey versions consume Tab and Backtab in
            // all cases.
            Application::GuardedCall([&] { FieldKey(key->key(), key->modifiers()); });
            return true;
        }
    }
    return TFloatEdit::event(event);
}

// The order matters: Escape first closes an open dial, then Return is settled, then the keys that
// move between the parts get their turn, and what is left goes to the number edit. Escape with the
// dial closed takes the normal way.
bool TMinSecEdit::KeyDown(int key, Qt::KeyboardModifiers shift)
{
    if (key == Qt::Key_Escape && angle_->IsDroppedDown()) {
        angle_->CloseUp(false);
        return true;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // With ReturnMovesFocus set, Return acts as a move between the parts. Otherwise the angle
        // edit handles it as if it had been pressed there, so that Return works on the whole
        // angle.
        if (angle_->ReturnMovesFocus && FieldKey(key, shift))
            return true;
        return angle_->KeyDown(key, shift);
    }
    if (FieldKey(key, shift))
        return true;
    return TFloatEdit::KeyDown(key, shift);
}

// Steps the whole angle by one minute, or ten for a large step, rather than the number in the
// field. This carries into the degrees: 12° 59' stepped up becomes 13° 0'.
void TMinutesEdit::DoUpDown(TUpDownDirection direction) { angle_->StepAngle(direction, 1.0 / 60, 10.0 / 60); }

bool TMinutesEdit::FieldKey(int key, Qt::KeyboardModifiers shift)
{
    TAngleEdit& a = *angle_;
    const bool dms = a.Precision() == apDegreesMinutesSeconds;
    // Shift+Tab may arrive as Backtab or as Tab with Shift. It is tested before plain Tab, which
    // would otherwise take it and move forward.
    if (key == Qt::Key_Backtab || (key == Qt::Key_Tab && (shift & Qt::ShiftModifier))) {
        a.setFocus(Qt::BacktabFocusReason);
        return true;
    }
    if (key == Qt::Key_Tab || ((key == Qt::Key_Return || key == Qt::Key_Enter) && a.ReturnMovesFocus)) {
        if (dms || key != Qt::Key_Tab)
            a.SecondsEdit()->setFocus(Qt::TabFocusReason);
        else
            a.FocusNextControl();
        return true;
    }
    // Past this point only plain keys move between the parts. The keypad flag is accepted because
    // keypad arrows carry it; Shift and Ctrl combinations stay with the text, for selecting.
    if (shift != Qt::NoModifier && shift != Qt::KeypadModifier)
        return false;
    // Right leaves the field only from behind its last character, while Space leaves it from
    // anywhere. Both need the seconds to be in use.
    if (dms && ((key == Qt::Key_Right && cursorPosition() == text().size()) || key == Qt::Key_Space)) {
        a.SecondsEdit()->setFocus(Qt::TabFocusReason);
        a.SecondsEdit()->setCursorPosition(0);
        return true;
    }
    // Left at the very start goes on to the end of the degrees text, as if the parts were one
    // line. With a selection the key is left to the field, which uses it to drop the selection.
    if (key == Qt::Key_Left && cursorPosition() == 0 && !hasSelectedText()) {
        a.setFocus(Qt::BacktabFocusReason);
        a.setCursorPosition(static_cast<int>(a.text().size()));
        return true;
    }
    return false;
}

// One second or ten, taken on the whole angle, so 59" stepped up carries into the minutes.
void TSecondsEdit::DoUpDown(TUpDownDirection direction) { angle_->StepAngle(direction, 1.0 / 3600, 10.0 / 3600); }

bool TSecondsEdit::FieldKey(int key, Qt::KeyboardModifiers shift)
{
    TAngleEdit& a = *angle_;
    if (key == Qt::Key_Backtab || (key == Qt::Key_Tab && (shift & Qt::ShiftModifier))) {
        a.MinutesEdit()->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    // The seconds are the last part, so moving forward from here leaves the angle edit altogether.
    if (key == Qt::Key_Tab || ((key == Qt::Key_Return || key == Qt::Key_Enter) && a.ReturnMovesFocus)) {
        a.FocusNextControl();
        return true;
    }
    if (key == Qt::Key_Left && cursorPosition() == 0 && !hasSelectedText() && shift == Qt::NoModifier) {
        a.MinutesEdit()->setFocus(Qt::BacktabFocusReason);
        a.MinutesEdit()->setCursorPosition(static_cast<int>(a.MinutesEdit()->text().size()));
        return true;
    }
    return false;
}

// --- TAngleEdit ----------------------------------------------------------------------------------

TAngleEdit::TAngleEdit(QWidget* parent) : TCustomFloatEdit(parent)
{
    KeepText = true;
    SetAlignment(Qt::AlignRight);
    SetButtonHint(QString());
    SetButtonShow(false);
    SetRoundUpDown(false);
    SetRangeCheck(false);
    // This has to come before PostfixControl(), which returns null until a width was set. The 50
    // is a starting value that ArrangeControls replaces with the measured width.
    SetPostfixWidth(50);
    QWidget* host = PostfixControl();
    minutes_ = new TMinutesEdit(this);
    seconds_ = new TSecondsEdit(this);
    // The fields are built without a parent and then placed in the postfix area, which owns them
    // from there on as their Qt parent. A child widget given its parent this way needs an explicit
    // show().
    for (TMinSecEdit* e : {static_cast<TMinSecEdit*>(minutes_), static_cast<TMinSecEdit*>(seconds_)}) {
        e->setParent(host);
        e->SetLeadingDigits(2);
        e->SetValue(0);
        e->SetLastModifyText(e->Text());
        e->show();
    }
    degreeSign_ = new QLabel(QStringLiteral("°"), host);
    minuteSign_ = new QLabel(QStringLiteral("'"), host);
    secondSign_ = new QLabel(QStringLiteral("\""), host);
    SetText(QStringLiteral("0"));
    // Taken after all three parts hold their texts, because GetModifyText joins them; taken
    // earlier, it would record an incomplete angle.
    SetLastModifyText(GetModifyText());
    // Layout calls made before the fields existed ended at the null check of minutes_, so the
    // parts get their first real places here.
    ArrangeControls();
}

double TAngleEdit::Degrees() const { return TextToFloat(TCustomMaskEdit::Text().trimmed(), 0.0); }

double TAngleEdit::Minutes() const { return minutes_ ? TextToFloat(minutes_->Text(), 0.0) : 0; }

double TAngleEdit::Seconds() const { return seconds_ ? TextToFloat(seconds_->Text(), 0.0) : 0; }

// Adds the magnitudes of the three parts and takes the sign from the text, not from the number.
// Degrees of "-0" with 30 minutes thus give -0.5, where the number alone would lose the minus.
double TAngleEdit::Angle() const
{
    if (!minutes_ || !seconds_)
        return 0;
    const double a = std::fabs(Degrees()) + Minutes() / 60 + Seconds() / 3600;
    return TCustomMaskEdit::Text().trimmed().startsWith(u'-') ? -a : a;
}

// Writes an angle into the three parts: rounding, bringing it into the range, then splitting the
// magnitude. The other setters, the steps, the dial and the calculator end here, so the parts are
// kept normalised in one place.
void TAngleEdit::SetAngle(double x)
{
    // With AllowNone off, SetNone comes back here with 0, so a null, infinite or NaN value shows
    // as 0.
    if (IsNullValue(x) || !std::isfinite(x)) {
        SetNone(true);
        return;
    }
    // Rounds to a thousandth of a second of arc, the finest value that the seconds field is given:
    // 3600 seconds times 1000.
    double v = std::nearbyint(x * 3600000.0) / 3600000.0;
    if (range_ != arUnlimited) {
        const double min = AngleRangeInfo(range_).Min, max = AngleRangeInfo(range_).Max, span = max - min;
        // Whole spans in one step, however far outside the value lies: above the range a whole
        // number of spans lands on max, below it on min.
        if (v > max || v < min) {
            // The remainder above min repeats with the span. For 0 to 360, 370 gives 10 and -90
            // gives 270; for -180 to 180, 190 gives 370 mod 360 = 10 and so -170. Values inside
            // the range, the bounds included, skip this step.
            double r = std::fmod(v - min, span);
            // fmod keeps the sign of its first operand, so a value below the range has to be
            // lifted by one span.
            if (r < 0)
                r += span;
            v = r == 0 ? (v > max ? max : min) : std::clamp(min + r, min, max);
        }
    }
    const double g = std::fabs(v);
    // The tolerance is a tenth of a second. A value that close below a whole degree takes that
    // degree, so 12.99999999 becomes 13° and not 12° 59' 60". g - d can then be slightly negative,
    // which is why the later parts are held at 0 or above.
    const double d = std::floor(g + 1.0 / 36000);
    QString degrees = FloatToText(15, d);
    if (v < 0)
        degrees.prepend(u'-');
    SetText(degrees);
    // 12.2 - 12 times 60 comes out as 11.99999999999996. Without the small addition this would be
    // cut to 11 and leave 60 seconds; with it the result is 12' 0".
    const double minutes = std::trunc((g - d) * 60 + 0.0000001);
    minutes_->SetValue(std::max(minutes, 0.0));
    // Takes the rest after the minutes the field really holds, in thousandths of a second. For
    // 12.51 the minutes are 30.6, the field holds 30, and 0.6 × 60000 / 1000 gives 36 seconds.
    const double seconds = std::nearbyint(((g - d) * 60 - minutes_->Value()) * 60000) / 1000;
    seconds_->SetValue(std::max(seconds, 0.0));
    // The field widths depend on the texts they show, so new texts need a new layout.
    ArrangeControls();
    update();
}

double TAngleEdit::AngleRadians() const { return Angle() * std::numbers::pi / 180; }

// The null value is tested before the conversion, so that the check sees it unscaled.
void TAngleEdit::SetAngleRadians(double radians)
{
    if (IsNullValue(radians))
        SetNone(true);
    else
        SetAngle(radians * 180 / std::numbers::pi);
}

// Writes the degrees and then normalises the three parts together. A fraction moves into the
// fields: 10.5 with 15 minutes present is 10.75 in all and ends as 10° 45'. The sign of the value
// becomes the sign of the whole angle.
void TAngleEdit::SetDegrees(double value)
{
    SetText(FloatToText(15, value));
    SetAngle(Angle());
}

// A value of 60 is carried on by the second call: the angle is read back with a full extra degree
// and split again.
void TAngleEdit::SetMinutes(double value)
{
    minutes_->SetValue(value);
    SetAngle(Angle());
}

void TAngleEdit::SetSeconds(double value)
{
    seconds_->SetValue(value);
    SetAngle(Angle());
}

// range_ is set before SetAngle, which reads it to bring the present value into the new range: 270
// becomes -90 when the range changes to -180 to 180. A None edit is left alone, as rewriting it
// would turn it into a number.
void TAngleEdit::SetRange(TAngleRange range)
{
    range_ = range;
    SetRangeCheck(range != arUnlimited);
    double min = 0, max = 0;
    GetRangeBounds(range, min, max);
    SetMinValue(min);
    SetMaxValue(max);
    if (!GetNone())
        SetAngle(Angle());
}

// The value stays the same; the origin decides how the selector draws an angle and reads a mouse
// position.
void TAngleEdit::SetOrigin(TAngleOrigin origin)
{
    origin_ = origin;
    update();
}

// Changes which parts are laid out, not their contents. Angle() adds the minutes and seconds at
// any precision.
void TAngleEdit::SetPrecision(TAnglePrecision precision)
{
    precision_ = precision;
    ArrangeControls();
}

void TAngleEdit::SetLeadingZeros(bool value)
{
    leadingZeros_ = value;
    minutes_->SetLeadingDigits(value ? 2 : 0);
    seconds_->SetLeadingDigits(value ? 2 : 0);
}

// Values above 0 widen the seconds field by a comma and that many digits; with 0 or -1 the layout
// adds nothing.
void TAngleEdit::SetSecondsDigits(int value)
{
    secondsDigits_ = std::clamp(value, -1, 3);
    ArrangeControls();
}

// The fields take the same setting because None means that all three parts are empty. The null
// check covers calls made before the fields exist.
void TAngleEdit::SetAllowNone(bool value)
{
    TCustomFloatEdit::SetAllowNone(value);
    if (minutes_) {
        minutes_->SetAllowNone(value);
        seconds_->SetAllowNone(value);
    }
}

void TAngleEdit::SetModifyByUpDown(bool value)
{
    TCustomFloatEdit::SetModifyByUpDown(value);
    if (minutes_) {
        minutes_->SetModifyByUpDown(value);
        seconds_->SetModifyByUpDown(value);
    }
}

// The fields get the same key and pass their DropDown on, so the key opens the dial whichever part
// has the focus.
void TAngleEdit::SetButtonKey(const QKeySequence& key)
{
    TCustomFloatEdit::SetButtonKey(key);
    if (minutes_) {
        minutes_->SetButtonKey(key);
        seconds_->SetButtonKey(key);
    }
}

void TAngleEdit::SetEnabledParts()
{
    if (!minutes_)
        return;
    minutes_->SetEnabled(Enabled() && precision_ != apDegrees);
    seconds_->SetEnabled(Enabled() && precision_ == apDegreesMinutesSeconds);
    // Read-only follows the angle edit (its change lays the edit out again, which lands here).
    for (TMinSecEdit* e : {static_cast<TMinSecEdit*>(minutes_), static_cast<TMinSecEdit*>(seconds_)})
        if (e->ReadOnly() != ReadOnly())
            e->SetReadOnly(ReadOnly());
}

// Empty degrees alone are not None: with 30 in the minutes the edit still holds an angle.
bool TAngleEdit::GetNone() const
{
    return TCustomFloatEdit::GetNone() && (!minutes_ || (minutes_->Text().isEmpty() && seconds_->Text().isEmpty()));
}

// With AllowNone off the edit must hold a number, so either argument sets the angle to 0.
// Otherwise the three texts are cleared together, since GetNone asks for all of them.
void TAngleEdit::SetNone(bool value)
{
    if (!AllowNone()) {
        SetAngle(0);
        return;
    }
    if (value) {
        SetText(QString());
        minutes_->SetText(QString());
        seconds_->SetText(QString());
        // Read after the clearing, so that the empty state is what later changes are compared
        // with.
        SetLastModifyText(GetModifyText());
        update();
    } else {
        CheckValue();
    }
}

void TAngleEdit::CheckValue()
{
    if (!minutes_ || GetNone())
        return;
    // The degrees are kept as typed; only a text that is no number is made one.
    bool error = true;
    const QString text = TCustomMaskEdit::Text().trimmed();
    TextToFloat(text, error, 0.0);
    // A lone minus is left standing, as the beginning of a negative number.
    if (error && text != u"-")
        SetText(QStringLiteral("0"));
    minutes_->CheckValueNow();
    seconds_->CheckValueNow();
}

// Joins the texts so that an edit in any part alters the result. The null characters keep the
// parts apart; without them 1° 23' and 12° 3' would give the same text.
QString TAngleEdit::GetModifyText() const
{
    const QString d = TCustomMaskEdit::Text();
    if (!minutes_)
        return d;
    return d + QChar(0) + minutes_->Text() + QChar(0) + seconds_->Text();
}

void TAngleEdit::SetSpecialValue(int kind) { SetAngle(kind == 0 ? 180 : 0); }

void TAngleEdit::ShowCalculatorDialog()
{
    try {
        const double v = ExecuteCalculatorFloat(QString(), Angle());
        // An unchanged result writes nothing, so the degrees keep the text as it was typed.
        if (v != Angle())
            SetAngle(v);
    } catch (const EAbort&) {
        // The calculator was cancelled: the angle stays.
    }
}

void TAngleEdit::Change()
{
    TCustomFloatEdit::Change();
    // While the dial is closed, or another control is shown as the pop-up, the cast gives null and
    // nothing is repainted.
    if (auto* panel = qobject_cast<TAnglePanel*>(IsDroppedDown() ? PopupControl() : nullptr))
        panel->Selector()->update();
}

// The step of the minutes and seconds fields, with amount and large given in degrees. It works on
// the whole angle and lets SetAngle carry and wrap.
void TAngleEdit::StepAngle(TUpDownDirection direction, double amount, double large)
{
    if (!CanModify())
        return;
    try {
        const double v = Angle();
        const bool up = direction == uddUp || direction == uddLargeUp || direction == uddSmallUp;
        double a = (direction == uddLargeUp || direction == uddLargeDown) ? large : amount;
        // Below zero the step is turned round, so that up raises the number seen in the field:
        // -10° 30' stepped up by a minute becomes -10° 31'. The degrees step in DoUpDown has no
        // such turn, and there -10 goes up to -9.
        if (v < 0)
            a = -a;
        double next = v;
        // With rounding the result lies on a multiple of the step: 10° 30' 20" goes up to 10° 31'
        // 0" and down to 10° 30' 0". Without it the seconds stay as they are.
        if (RoundUpDown())
            next = up ? FloorTolerant(v / a) * a + a : CeilTolerant(v / a) * a - a;
        else
            next = up ? v + a : v - a;
        SetAngle(next);
    } catch (const Exception&) {
        // Text that is no angle yet is not stepped.
    }
}

// The arrows belong to the angle edit, but the part with the focus decides the size of the step. A
// focused field gets the step first and comes back through StepAngle with its own amounts.
void TAngleEdit::DoUpDown(TUpDownDirection direction)
{
    if (minutes_->hasFocus()) {
        minutes_->UpDown(direction);
        return;
    }
    if (seconds_->hasFocus()) {
        seconds_->UpDown(direction);
        return;
    }
    if (!CanModify())
        return;
    try {
        const double v = Angle();
        const bool up = direction == uddUp || direction == uddLargeUp || direction == uddSmallUp;
        // Steps of one degree or ten. With rounding, a large step takes 37 up to 40 or down to 30;
        // without it, to 47 or 27.
        const double a = (direction == uddLargeUp || direction == uddLargeDown) ? 10 : 1;
        double next =
            RoundUpDown() ? (up ? FloorTolerant(v / a) * a + a : CeilTolerant(v / a) * a - a) : (up ? v + a : v - a);
        // Leaving the range wraps round: for 0 to 360, a step up from 360 asks for 361 and gives
        // 1, and a step down from 0 gives 359.
        SetAngle(next);
    } catch (const Exception&) {
        // Text that is no angle yet is not stepped.
    }
}

// Right from the end of the degrees, or Space from anywhere, goes on to the minutes when the
// precision uses them. Other keys take the number edit's way.
bool TAngleEdit::KeyDown(int key, Qt::KeyboardModifiers shift)
{
    if (Enabled() && precision_ != apDegrees && (shift == Qt::NoModifier || shift == Qt::KeypadModifier)
        && ((key == Qt::Key_Right && cursorPosition() == text().size() && !hasSelectedText())
            || key == Qt::Key_Space)) {
        minutes_->setFocus(Qt::TabFocusReason);
        // After Right the caret continues at the first character, as in one line of text; after
        // Space the field's own focus handling places it.
        if (key == Qt::Key_Right)
            minutes_->setCursorPosition(0);
        return true;
    }
    return TCustomFloatEdit::KeyDown(key, shift);
}

// Looks for the control after this edit in three passes: tab stops placed directly on the form,
// then other focusable direct children, then tab stops at any depth. If none is found, the focus
// stays where it is.
void TAngleEdit::FocusNextControl()
{
    QWidget* form = window();
    if (!form)
        return;
    QWidget* active = QApplication::focusWidget();
    const QList<QWidget*> all = form->findChildren<QWidget*>();
    auto candidates = [&](auto&& accept) -> QWidget* {
        QWidget* w = active ? active->nextInFocusChain() : form->nextInFocusChain();
        // The focus chain is a ring, so the count of the form's widgets bounds the walk when no
        // widget is accepted.
        for (int guard = 0; w && guard < all.size() + 2; ++guard, w = w->nextInFocusChain()) {
            // The edit and the widgets inside it are passed over, or moving on from the minutes
            // would end in the seconds again.
            if (w == this || isAncestorOf(w) || !w->isEnabled() || !w->isVisible() || w->focusPolicy() == Qt::NoFocus)
                continue;
            if (accept(w))
                return w;
        }
        return nullptr;
    };
    QWidget* next =
        candidates([&](QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) && w->parentWidget() == form; });
    if (!next)
        next = candidates([&](QWidget* w) { return w->parentWidget() == form; });
    if (!next)
        next = candidates([&](QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) != 0; });
    if (next)
        next->setFocus(Qt::TabFocusReason);
}

// Measures the signs, shares the width between the degrees text and the fields, and places the
// parts that the precision uses. The base layout runs first, also on a nested call.
void TAngleEdit::ArrangeControls()
{
    TCustomFloatEdit::ArrangeControls();
    if (!minutes_ || g_arranging)
        return;
    g_arranging = true;
    // Lowers the flag on every way out, an exception included; left up, it would stop the layout
    // of all angle edits.
    struct Lower {
        ~Lower() { g_arranging = false; }
    } lower;
    const QFontMetrics fm(degreeSign_->font());
    const int D = fm.horizontalAdvance(degreeSign_->text()) + 2;
    const int M = fm.horizontalAdvance(minuteSign_->text()) + 2;
    const int S = fm.horizontalAdvance(secondSign_->text()) + 2;
    // The width that is left for the degrees text and the postfix area together, less 6 pixels.
    const int area = width() - (ButtonShow() ? ButtonWidth() : 0) - (ArrowsShow() ? ArrowsWidth() : 0) - 6;
    const int h = height();
    const int top = 0;
    // Unused parts are moved outside the area with no size, without being hidden.
    auto park = [](QWidget* w) { w->setGeometry(-100, -100, 0, 0); };
    int postfix = D + 1;
    if (precision_ == apDegreesMinutesSeconds) {
        const int w = secondsDigits_ > 0 ? fm.horizontalAdvance(u',' + QString(secondsDigits_, u'0')) : 0;
        // E is the fixed part: signs, decimals and 3 pixels of gaps. The rest is shared in
        // sevenths, two for each field and three for the degrees: with 70 pixels left, each field
        // gets 20 and the degrees 30.
        const int E = D + M + S + w + 3;
        // Each field is at least as wide as the text it shows now.
        const int F = std::max({static_cast<int>((area - E) / 7.0 * 2), fm.horizontalAdvance(minutes_->text()) + 6,
                                fm.horizontalAdvance(seconds_->text()) + 6 - w});
        postfix = 2 * F + E;
        int x = 0;
        degreeSign_->setGeometry(x, top, D, h);
        x += D + 1;
        minutes_->setGeometry(x, top, F, h);
        x += F;
        minuteSign_->setGeometry(x, top, M, h);
        x += M + 1;
        seconds_->setGeometry(x, top, F + w, h);
        x += F + w;
        secondSign_->setGeometry(x, top, S, h);
    } else if (precision_ == apDegreesMinutes) {
        const int E = D + M + 2;
        // With one field the rest is shared in fifths, two for the minutes and three for the
        // degrees: 50 pixels give 20 and 30.
        const int F = std::max(static_cast<int>((area - E) / 5.0 * 2), fm.horizontalAdvance(minutes_->text()) + 6);
        postfix = F + E;
        degreeSign_->setGeometry(0, top, D, h);
        minutes_->setGeometry(D + 1, top, F, h);
        minuteSign_->setGeometry(D + 1 + F, top, M, h);
        park(seconds_);
        park(secondSign_);
    } else {
        degreeSign_->setGeometry(0, top, D, h);
        park(minutes_);
        park(minuteSign_);
        park(seconds_);
        park(secondSign_);
    }
    // If one of these last calls starts the layout again, g_arranging ends the nested call after
    // its base part, so this must run before the flag is lowered.
    SetPostfixWidth(postfix);
    SetEnabledParts();
    SetLeadingZeros(leadingZeros_);
}

QWidget* TAngleEdit::CreatePopupControl() { return new TAnglePanel(this); }

// --- the dial ------------------------------------------------------------------------------------

TAngleSelector::TAngleSelector(TAngleEdit* edit, QWidget* parent) : QWidget(parent), edit_(edit) {}

// Turns a mouse position into an angle within the range, with the centre of the widget as the
// pivot.
double TAngleSelector::AngleAt(const QPointF& pos) const
{
    const double cx = width() / 2.0, cy = height() / 2.0;
    // With the arguments in this order the angle counts clockwise from the top: a point right of
    // the centre gives 90, one to the left -90.
    double a = std::atan2(pos.x() - cx, cy - pos.y()) * 180 / std::numbers::pi;
    // Rounds to a sixth of a degree, that is ten minutes.
    a = std::nearbyint(a * 6) / 6;
    // Changes to counting from the right against the clock: the right side turns from 90 into 0,
    // the top from 0 into 90.
    if (edit_->Origin() == aoRightCCW)
        a = 90 - a;
    const TAngleRangeInfo& r = AngleRangeInfo(edit_->Range());
    // The angle is brought into the full turn around the middle of the range, so that a point
    // outside the range is clamped to an end near it. For 0 to 90 the middle is 45: -100 stays and
    // becomes 0, while -170 turns into 190 and becomes 90. For 0 to 360, straight up gives 360, as
    // the lower limit is excluded.
    const int mid = (r.Min + r.Max) / 2;
    while (a > mid + 180)
        a -= 360;
    while (a <= mid - 180)
        a += 360;
    return std::clamp(a, static_cast<double>(r.Min), static_cast<double>(r.Max));
}

void TAngleSelector::mousePressEvent(QMouseEvent* event)
{
    Application::GuardedCall([&] {
        if (event->button() == Qt::LeftButton) {
            edit_->SetAngle(AngleAt(event->position()));
            update();
        }
    });
}

void TAngleSelector::mouseMoveEvent(QMouseEvent* event)
{
    Application::GuardedCall([&] {
        // Dragging with the left button held sets the angle at each move; the pop-up stays open
        // until the release.
        if (event->buttons() & Qt::LeftButton) {
            edit_->SetAngle(AngleAt(event->position()));
            update();
        }
    });
}

void TAngleSelector::mouseReleaseEvent(QMouseEvent* event)
{
    // The right button's release is swallowed: no context menu.
    if (event->button() == Qt::LeftButton)
        edit_->PostCloseUp();
}

void TAngleSelector::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Base));
    p.setRenderHint(QPainter::Antialiasing);
    TCanvas canvas(&p);
    const QPointF c(width() / 2.0, height() / 2.0);
    // The 13 pixels outside the circle leave room for the labels.
    const double R = std::min(c.x(), c.y()) - 13;
    const QColor shadow = palette().color(QPalette::Dark);
    p.setPen(QPen(shadow, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, R + 0.5, R + 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(c, 5, 5);
    const bool ccw = edit_->Origin() == aoRightCCW;
    // Direction of an angle in degrees from the zero direction, in the origin's turning sense.
    auto at = [&](double degrees, double radius) {
        // Measures from the top for both origins: with the origin at the right, 90 degrees gives t
        // = 0 and so the top point. The y axis points down, hence the minus before the cosine.
        const double t = (ccw ? 90 - degrees : degrees) * std::numbers::pi / 180;
        return QPoint(static_cast<int>(std::lround(c.x() + radius * std::sin(t))),
                      static_cast<int>(std::lround(c.y() - radius * std::cos(t))));
    };
    canvas.SetPen(QPen(Qt::black, 1));
    const TAngleRangeInfo& r = AngleRangeInfo(edit_->Range());
    // One tick for each 15°. Those at multiples of 30° start 3 pixels inside the circle, the
    // others 1 pixel.
    for (int k = r.FirstTick; k <= r.LastTick; ++k) {
        const QPoint tick[2] = {at(k * 15.0, R - (k % 2 == 0 ? 3 : 1)), at(k * 15.0, R + 1)};
        canvas.Polyline(tick, 2);
    }
    // Without an angle there is no needle, just the dial.
    if (!edit_->None()) {
        p.setBrush(Qt::black);
        p.drawEllipse(c, 3, 3);
        canvas.SetPen(QPen(Qt::black, 2));
        const QPoint needle[2] = {c.toPoint(), at(edit_->Angle(), R - 6)};
        canvas.Polyline(needle, 2);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    canvas.SetBkMode(TRANSPARENT);
    // The label positions are left-top corners, so the text must be aligned that way.
    canvas.SetTextAlign(TA_LEFT | TA_TOP);
    // The places are those of a dial of its usual size; a larger dial keeps them around its centre.
    const QPoint offset((width() - (Themed ? 122 : 114)) / 2, (height() - 79) / 2);
    for (const TAngleDialLabel& label : AngleDialLabels(edit_->Range(), edit_->Origin())) {
        canvas.SetGdiFont(QStringLiteral("MS Sans Serif"), {}, label.Main ? 7 : 6);
        canvas.SetTextColor(label.Main ? clRed : clBlue);
        canvas.TextOut(label.Pos + offset, label.Text);
    }
}

TAnglePanel::TAnglePanel(TAngleEdit* edit)
{
    const QFontMetrics fm(font());
    // Wide enough for the longest preset text, so the four buttons share one width in every range.
    const int buttonW = std::max(30, fm.horizontalAdvance(QStringLiteral("-180°")) + 6);
    // The minimum of 130 leaves the dial 122 pixels, the width at which the label offset is zero.
    const int width = std::max(130, 4 * buttonW + 10);
    const int calcW = std::max(120, fm.horizontalAdvance(SCalculatorButton) + 12);
    const int buttonH = std::max(25, fm.height() + 8);
    // 149 is the height with both button rows at 25: the dial spans 35 to 113, the lower button
    // starts at 119 and ends at 144, and 5 pixels remain. Taller buttons count twice, once for
    // each row.
    resize(std::max(width, calcW + 10), 149 + (buttonH - 25) * 2);
    selector_ = new TAngleSelector(edit, this);
    selector_->setGeometry(4, buttonH + 10, this->width() - 8, 79);
    const TAngleRangeInfo& r = AngleRangeInfo(edit->Range());
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(QString::number(r.Presets[i]) + u'°', this);
        // The buttons take no focus, so a click leaves it in the edit that opened the panel.
        b->setFocusPolicy(Qt::NoFocus);
        b->setGeometry(5 + i * buttonW, 5, buttonW, buttonH);
        const int value = r.Presets[i];
        connect(b, &QPushButton::clicked, this, [edit, value] {
            Application::GuardedCall([&] {
                edit->SetAngle(value);
                // The closing is posted rather than done here, so the click handler of a button
                // inside the pop-up can finish first.
                edit->PostCloseUp();
            });
        });
    }
    auto* calc = new QPushButton(SCalculatorButton, this);
    calc->setFocusPolicy(Qt::NoFocus);
    calc->setGeometry(5, selector_->geometry().bottom() + 6, this->width() - 10, buttonH);
    connect(calc, &QPushButton::clicked, this, [edit] {
        // The closing is requested before the calculator, so the dial is on its way out when the
        // dialog comes up.
        edit->PostCloseUp();
        edit->PostShowCalculatorDialog();
    });
}

void TAnglePanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Button));
    p.setPen(palette().color(QPalette::Dark));
    // With a one-pixel pen drawRect reaches one pixel beyond the given size, so the rectangle is
    // reduced to keep the right and bottom lines inside the panel.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

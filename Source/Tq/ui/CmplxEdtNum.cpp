// Numeric edits: integer, real and chainage texts and values, steps, and the pop-up calculator.
#include "CmplxEdtNum.h"

#include "Application.h"
#include "GeomDefsText.h"
#include "VisCalcs.h"

#include <QLocale>
#include <QPainter>
#include <QStyleOption>
#include <QTimer>

#include <cmath>
#include <limits>

namespace {

const QString SCalculatorHint = QStringLiteral("Калькулятор");
// The calculator's error state: a failed operation never shows as a number.
const QString SCalcError = QStringLiteral("Ошибка");

// The 32-bit limits are held as 64-bit numbers, so values can be compared with them and clamped
// before any narrowing takes place.
constexpr std::int64_t IntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t IntMax = std::numeric_limits<std::int32_t>::max();

std::int32_t ClampInt32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, IntMin, IntMax)); }
// Round half to even of a real into the 64-bit range (clamped).
std::int64_t RoundToInt64(double v)
{
    // NaN has no integer counterpart and casting it is undefined, so it becomes 0.
    if (std::isnan(v))
        return 0;
    const double r = std::nearbyint(v);
    // Casting a double outside the 64-bit range is undefined. From 9.2e18 on, half the 64-bit
    // limit is returned, which still lies far beyond the 32-bit range, so ClampInt32 ends at the
    // same limit.
    if (r >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max() / 2;
    if (r <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min() / 2;
    return static_cast<std::int64_t>(r);
}

const QColor Maroon(128, 0, 0);
const QColor Navy(0, 0, 128);

// One key of the calculator at scale 1, in pixels. The caption is also the key's identity: the
// click handler and Key() compare it literally, so a caption changed in the table must be changed
// there and in KeyPress too.
struct PanelKey {
    const char16_t* Caption;
    int X, Y, Width;
    bool Navy;
    bool Bold;
    int GlyphPixels = 0; // the operator glyphs that are drawn larger; 0: the panel's font
};
constexpr PanelKey PanelKeys[] = {
    {u"Забой", 5, 5, 46, false, false}, {u"Очистить", 51, 5, 61, false, false}, {u"Ещё...", 112, 5, 46, false, false},
    {u"7", 5, 33, 30, true, true},      {u"8", 35, 33, 30, true, true},         {u"9", 65, 33, 30, true, true},
    {u"4", 5, 58, 30, true, true},      {u"5", 35, 58, 30, true, true},         {u"6", 65, 58, 30, true, true},
    {u"1", 5, 83, 30, true, true},      {u"2", 35, 83, 30, true, true},         {u"3", 65, 83, 30, true, true},
    {u"0", 5, 108, 30, true, true},     {u".", 35, 108, 30, true, true},        {u"\u00B1", 65, 108, 30, true, false},
    {u"/", 98, 33, 30, false, false},   {u"*", 98, 58, 30, false, false, 17},   {u"-", 98, 83, 30, false, false, 16},
    {u"+", 98, 108, 30, false, false},  {u"sqrt", 128, 33, 30, true, false},    {u"^", 128, 58, 30, true, false},
    {u"1/x", 128, 83, 30, true, false}, {u"=", 128, 108, 30, false, false, 16},
};

} // namespace

// --- TCalculatorPanel ----------------------------------------------------------------------------

TCalculatorPanel::TCalculatorPanel(TNumericEdit* edit) : edit_(edit)
{
    // The keys keep their proportions and grow with the font when a caption needs more room.
    const QFontMetrics fm(font());
    // The widest need sets one common scale. A caption 38 pixels wide on a 30 pixel key asks for
    // (38 + 8) / 30 = 1.53, and every position and size is then multiplied by it, so the grid
    // stays aligned.
    double scale = 1.0;
    for (const PanelKey& k : PanelKeys)
        scale = std::max(scale, (fm.horizontalAdvance(QString::fromUtf16(k.Caption)) + 8.0) / k.Width);
    scale = std::max(scale, (fm.height() + 8.0) / 25.0);
    auto s = [scale](int v) { return static_cast<int>(std::lround(v * scale)); };
    // The size is the far edge of the last keys plus a margin of 5: 128 + 30 + 5 = 163 across and
    // 108 + 25 + 5 = 138 down. Keys placed further out in the table need these numbers raised.
    resize(s(163), s(138));
    for (const PanelKey& k : PanelKeys) {
        auto* b = new QToolButton(this);
        const QString caption = QString::fromUtf16(k.Caption);
        b->setText(caption);
        // The keys take no focus when clicked, so typing goes on reaching the edit, whose KeyPress
        // serves the same calculator.
        b->setFocusPolicy(Qt::NoFocus);
        b->setGeometry(s(k.X) + 1, s(k.Y) + 1, s(k.Width) - 2, s(25) - 2);
        QPalette p = b->palette();
        p.setColor(QPalette::ButtonText, k.Navy ? Navy : Maroon);
        b->setPalette(p);
        if (k.Bold || k.GlyphPixels > 0) {
            QFont f = b->font();
            f.setBold(k.Bold);
            if (k.GlyphPixels > 0)
                f.setPixelSize(std::max(k.GlyphPixels, fm.height()));
            b->setFont(f);
        }
        // The caption is captured by value and picks the action when the click comes. GuardedCall
        // wraps the whole action, so an exception is handled there and does not pass through Qt's
        // signal code.
        connect(b, &QToolButton::clicked, this, [this, caption] {
            Application::GuardedCall([&] {
                TNumericEdit& e = *edit_;
                if (caption == u"Забой")
                    e.CalcBackspace();
                else if (caption == u"Очистить")
                    e.CalcClear();
                else if (caption == u"Ещё...")
                    e.PostShowCalculatorDialog();
                else if (caption.size() == 1 && caption[0].isDigit())
                    e.CalcDigit(caption[0].digitValue());
                else if (caption == u".")
                    e.CalcPoint();
                else if (caption == u"\u00B1")
                    e.CalcSign();
                else if (caption == u"/")
                    e.CalcOperation(TNumericEdit::coDivide);
                else if (caption == u"*")
                    e.CalcOperation(TNumericEdit::coMultiply);
                else if (caption == u"-")
                    e.CalcOperation(TNumericEdit::coSubtract);
                else if (caption == u"+")
                    e.CalcOperation(TNumericEdit::coAdd);
                else if (caption == u"^")
                    e.CalcOperation(TNumericEdit::coPower);
                else if (caption == u"sqrt")
                    e.CalcSqrt();
                else if (caption == u"1/x")
                    e.CalcReciprocal();
                else if (caption == u"=")
                    e.CalcEquals();
            });
        });
        keys_.push_back(b);
    }
}

// Finds a key by its exact caption, or returns null when no key has it. Flash relies on the null
// for typed characters that have no key of their own, such as "_".
QToolButton* TCalculatorPanel::Key(const QString& caption) const
{
    for (QToolButton* b : keys_)
        if (b->text() == caption)
            return b;
    return nullptr;
}

void TCalculatorPanel::Flash(const QString& caption)
{
    QToolButton* b = Key(caption);
    if (!b)
        return;
    b->setDown(true);
    // The button is the timer's context object, so if the pop-up is destroyed within the 50 ms the
    // call is dropped and does not touch a deleted button.
    QTimer::singleShot(50, b, [b] { b->setDown(false); });
}

void TCalculatorPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().brush(QPalette::Button));
    QStyleOptionFrame frame;
    frame.initFrom(this);
    frame.rect = rect();
    frame.lineWidth = 1;
    frame.state |= QStyle::State_Raised;
    style()->drawPrimitive(QStyle::PE_Frame, &frame, &p, this);
}

// --- TNumericEdit --------------------------------------------------------------------------------

TNumericEdit::TNumericEdit(QWidget* parent) : TCustomUpDownEdit(parent)
{
    SetText(QStringLiteral("0"));
    SetLastModifyText(QStringLiteral("0"));
    SetButtonShow(false);
    SetButtonHint(SCalculatorHint);
}

// Switching the check changes which values are acceptable, so the present text is checked again at
// once.
void TNumericEdit::SetRangeCheck(bool value)
{
    rangeCheck_ = value;
    CheckValueNow();
}

void TNumericEdit::SetLeadingDigits(int value)
{
    leadingDigits_ = std::max(value, 0);
    CheckValueNow();
    update();
}

// Only showing has an effect: with show false, or with an empty SpecialText, the current text
// stays as it is.
void TNumericEdit::ShowSpecialText(bool show)
{
    if (show && !SpecialText.isEmpty())
        SetText(SpecialText);
}

// The dialog is opened from the event loop, after the click handler of the pop-up's key has
// returned. The queued call runs outside the guard of that handler and so needs its own
// GuardedCall. With the edit as context object, the call is dropped if the edit is destroyed
// first.
void TNumericEdit::PostShowCalculatorDialog()
{
    QMetaObject::invokeMethod(
        this, [this] { Application::GuardedCall([this] { ShowCalculatorDialog(); }); }, Qt::QueuedConnection);
}

QWidget* TNumericEdit::CreatePopupControl() { return new TCalculatorPanel(this); }

// Starts a calculator session: an operation left pending by an earlier one must not be applied to
// the new number, and the text is saved so that CloseUp can put it back after an error.
void TNumericEdit::PopupShown(QWidget*)
{
    pending_ = coNone;
    textBeforeCalc_ = TCustomMaskEdit::Text();
}

void TNumericEdit::CloseUp(bool valueSelected)
{
    // "Ошибка" is no value: closing on it keeps what the field held before.
    if (IsDroppedDown() && PopupOwned() && CalcFailed()) {
        pending_ = coNone;
        newNumber_ = true;
        CalcWriteText(textBeforeCalc_);
    }
    // The base closes the pop-up last, because the test above needs IsDroppedDown() to hold still
    // and the error text must be gone before the closing is processed.
    TCustomUpDownEdit::CloseUp(valueSelected);
}

TCalculatorPanel* TNumericEdit::CalculatorPanel() const
{
    return IsDroppedDown() ? qobject_cast<TCalculatorPanel*>(PopupControl()) : nullptr;
}

// While the edit's own calculator is open, characters act as calculator keys and do not enter the
// text directly; each one also flashes the key whose caption is in flash. Characters without a
// calculator meaning, and all characters when no calculator is open, go to the base class.
bool TNumericEdit::KeyPress(QChar key)
{
    TCalculatorPanel* panel = CalculatorPanel();
    if (!panel || !PopupOwned())
        return TCustomUpDownEdit::KeyPress(key);
    const char16_t c = key.unicode();
    QString flash;
    if (c >= '0' && c <= '9') {
        CalcDigit(c - '0');
        flash = key;
    } else if (c == 'N' || c == 'n') {
        CalcSign();
        flash = QStringLiteral("\u00B1");
    } else if (c == ',' || c == '.') {
        CalcPoint();
        flash = QStringLiteral(".");
    } else if (c == '*') {
        CalcOperation(coMultiply);
        flash = key;
    } else if (c == '+' || c == '=') {
        CalcOperation(coAdd);
        flash = key;
    } else if (c == '-' || c == '_') {
        CalcOperation(coSubtract);
        flash = key;
    } else if (c == '/' || c == '?') {
        CalcOperation(coDivide);
        flash = key;
    } else if (c == 'P' || c == '^' || c == 'p') {
        CalcOperation(coPower);
        flash = key;
    } else if (c == '@' || c == 'Q' || c == 'S' || c == 'q' || c == 's') {
        CalcSqrt();
        flash = QStringLiteral("sqrt");
    } else if (c == '\r') {
        CalcEquals();
        flash = QStringLiteral("=");
    } else if (c == 'R' || c == 'X' || c == 'r' || c == 'x') {
        CalcReciprocal();
        flash = QStringLiteral("1/x");
    } else {
        return TCustomUpDownEdit::KeyPress(key);
    }
    panel->Flash(flash);
    return true;
}

double TNumericEdit::CalcValue() const { return TextToFloat(TCustomMaskEdit::Text(), 0.0); }

// Writes through the base class by qualified name, so no override of SetText takes part, and puts
// the caret at the end, where the next digit will be appended.
void TNumericEdit::CalcWriteText(const QString& text)
{
    TCustomMaskEdit::SetText(text);
    setCursorPosition(static_cast<int>(text.size()));
}

// Every computed result passes through here. The field's text is the calculator's only display
// register: the next operation reads the number back from it, so digits that the text does not
// show are not carried on.
void TNumericEdit::CalcWrite(double value)
{
    if (std::isfinite(value)) {
        CalcWriteText(FloatToText(10, value));
        return;
    }
    // Until a new number or Clear, every operation leaves the error standing.
    pending_ = coNone;
    newNumber_ = true;
    CalcWriteText(SCalcError);
}

bool TNumericEdit::CalcFailed() const { return TCustomMaskEdit::Text() == SCalcError; }

// After an operator or a result, newNumber_ makes the first digit replace the text; further digits
// are appended. A lone "0" is replaced as well, so 0 then 7 gives "7" and not "07".
void TNumericEdit::CalcDigit(int digit)
{
    QString text = TCustomMaskEdit::Text();
    if (newNumber_ || CalcFailed()) {
        text = QStringLiteral("0");
        newNumber_ = false;
    }
    const QString d = QString::number(digit);
    CalcWriteText(text == u"0" ? d : text + d);
}

// The last remaining character and the error text both turn into "0", so the calculator never
// leaves an empty field.
void TNumericEdit::CalcBackspace()
{
    const QString text = TCustomMaskEdit::Text();
    CalcWriteText(text.size() > 1 && !CalcFailed() ? text.left(text.size() - 1) : QStringLiteral("0"));
}

// Resets the whole calculation, not just the entry: the stored operand and the pending operation
// go too. Writing "0" also removes the error text, which is what CalcFailed tests.
void TNumericEdit::CalcClear()
{
    accumulator_ = 0;
    pending_ = coNone;
    newNumber_ = false;
    CalcWriteText(QStringLiteral("0"));
}

void TNumericEdit::CalcSign()
{
    QString text = TCustomMaskEdit::Text();
    if (newNumber_ || CalcFailed()) {
        text = QStringLiteral("0");
        newNumber_ = false;
    }
    // The sign is toggled in the text and not through a number, so an unfinished entry such as
    // "1." keeps its point.
    CalcWriteText(text.startsWith(u'-') ? text.mid(1) : u'-' + text);
}

void TNumericEdit::CalcPoint()
{
    QString text = TCustomMaskEdit::Text();
    if (newNumber_ || CalcFailed()) {
        text = QStringLiteral("0");
        newNumber_ = false;
    }
    const QChar sep = DecimalSeparator();
    // A second separator is ignored. The locale's separator is written whichever of "," and "."
    // was typed.
    CalcWriteText(text.contains(sep) ? text : text + sep);
}

// The sign is dropped before the root is taken, so -9 gives 3 and a negative number raises no
// error.
void TNumericEdit::CalcSqrt()
{
    if (!CalcFailed())
        CalcWrite(std::sqrt(std::fabs(CalcValue())));
}

void TNumericEdit::CalcReciprocal()
{
    if (CalcFailed())
        return;
    const double v = CalcValue();
    // Zero is turned into NaN on purpose: CalcWrite shows every value that is not finite as the
    // error text.
    CalcWrite(v == 0 ? std::numeric_limits<double>::quiet_NaN() : 1 / v);
}

// The pending operation is completed first, so chains run from left to right without precedence: 2
// + 3 * 4 computes 5 when "*" is pressed and 20 at "=". The result then becomes the left operand
// of the new operation, and the next digit starts the right one.
void TNumericEdit::CalcOperation(std::uint8_t operation)
{
    CalcEquals();
    if (CalcFailed())
        return;
    accumulator_ = CalcValue();
    pending_ = operation;
    newNumber_ = true;
}

// Applies the pending operation with accumulator_ on the left and the text on the right: 5, "-", 3
// gives 5 - 3 = 2. With nothing pending the text is left alone.
void TNumericEdit::CalcEquals()
{
    if (pending_ == coNone || CalcFailed())
        return;
    const double v = CalcValue();
    const double a = accumulator_;
    // r starts as NaN, so division by zero, and any operation without a case here, ends in the
    // error text. A power without a real result, such as (-8) ^ 0.5, gets there through std::pow.
    double r = std::numeric_limits<double>::quiet_NaN();
    switch (pending_) {
    case coAdd: r = a + v; break;
    case coSubtract: r = a - v; break;
    case coMultiply: r = v * a; break;
    case coDivide: r = v == 0 ? r : a / v; break;
    case coPower: r = std::pow(a, v); break;
    default: break;
    }
    CalcWrite(r);
    pending_ = coNone;
    newNumber_ = true;
}

// --- TCustomIntegerEdit --------------------------------------------------------------------------

TCustomIntegerEdit::TCustomIntegerEdit(QWidget* parent) : TNumericEdit(parent) {}

// The user's range applies only while RangeActive allows it; the 32-bit limits apply in every
// case, so the narrowing cannot wrap.
std::int32_t TCustomIntegerEdit::ClampValue(std::int64_t value) const
{
    if (RangeActive(minValue_, maxValue_))
        value = std::clamp<std::int64_t>(value, minValue_, maxValue_);
    return ClampInt32(value);
}

// Reads the text as a whole number by cutting off the fraction, not rounding: "12.7" and "12,7"
// both give 12. Empty text gives 0. Text that is no number or does not fit 32 bits gives
// minValue_. The range is not applied here, which lets CheckValue notice a value that had to be
// clamped.
std::int64_t TCustomIntegerEdit::TextToInt() const
{
    QString text = TCustomMaskEdit::Text().trimmed();
    qsizetype cut = text.indexOf(u'.');
    if (cut < 0)
        cut = text.indexOf(u',');
    if (cut >= 0)
        text.truncate(cut);
    // The zero goes after the sign, so that "-5" reads as -5 and ".5" as 0.
    QString sign;
    if (text.startsWith(u'-') || text.startsWith(u'+')) {
        sign = text.left(1);
        text.remove(0, 1);
    }
    bool ok = false;
    const qlonglong v = (sign + u'0' + text).toLongLong(&ok);
    if (!ok || v < IntMin || v > IntMax)
        return minValue_;
    return v;
}

// Clamps first, then rounds to a multiple of precision_, ties to the even multiple: with 10, the
// value 27 gives 30 and 25 gives 20.
QString TCustomIntegerEdit::IntToText(std::int64_t value) const
{
    std::int64_t v = ClampValue(value);
    if (precision_ > 0)
        v = ClampInt32(precision_ * RoundToInt64(static_cast<double>(v) / precision_));
    // The sign is kept apart so that zeros are padded behind it: -7 with three leading digits
    // gives "-007". Negating in 64 bits also keeps the lowest 32-bit value from overflowing.
    QString digits = QString::number(v < 0 ? -v : v);
    if (digits.size() < LeadingDigits())
        digits = digits.rightJustified(LeadingDigits(), u'0');
    return v < 0 ? u'-' + digits : digits;
}

std::int32_t TCustomIntegerEdit::Value() const { return ClampValue(TextToInt()); }

void TCustomIntegerEdit::SetValue(std::int32_t value)
{
    SetText(IntToText(value));
    Modify(mrManual);
}

QString TCustomIntegerEdit::GetDisplayText() const
{
    if (KeepText)
        return TCustomMaskEdit::Text();
    if (GetNone())
        return QString();
    return IntToText(Value());
}

// Passes the value through SetValue again so that a changed limit or precision shows in the text
// at once. An empty field has no value and stays empty.
void TCustomIntegerEdit::Rewrite()
{
    if (!GetNone())
        SetValue(Value());
}

void TCustomIntegerEdit::SetMinValue(std::int32_t value)
{
    if (minValue_ == value)
        return;
    minValue_ = value;
    Rewrite();
}

void TCustomIntegerEdit::SetMaxValue(std::int32_t value)
{
    if (maxValue_ == value)
        return;
    maxValue_ = value;
    Rewrite();
}

void TCustomIntegerEdit::SetPrecision(std::int32_t value)
{
    value = std::max(value, 0);
    if (precision_ == value)
        return;
    precision_ = value;
    Rewrite();
}

// The explicit large and small steps are set again because 0 stands for "derived from step_". With
// a large step of 50, setting the step to 5 makes 50 the derived value, so 0 is stored and a later
// step of 2 gives a large step of 20.
void TCustomIntegerEdit::SetStep(std::int32_t value)
{
    step_ = value > 0 ? value : 1;
    if (largeStep_ > 0)
        SetLargeStep(largeStep_);
    if (smallStep_ > 0)
        SetSmallStep(smallStep_);
}

std::int32_t TCustomIntegerEdit::LargeStep() const
{
    return largeStep_ > 0 ? largeStep_ : ClampInt32(static_cast<std::int64_t>(step_) * 10);
}

void TCustomIntegerEdit::SetLargeStep(std::int32_t value)
{
    value = value > 0 ? value : 1;
    largeStep_ = value == ClampInt32(static_cast<std::int64_t>(step_) * 10) ? 0 : value;
}

std::int32_t TCustomIntegerEdit::SmallStep() const
{
    // Without an explicit value this is a tenth of the step, rounded half up and at least 1: a
    // step of 25 gives 3, a step of 3 gives 1.
    return smallStep_ > 0 ? smallStep_ : std::max<std::int32_t>((static_cast<std::int64_t>(step_) + 5) / 10, 1);
}

void TCustomIntegerEdit::SetSmallStep(std::int32_t value)
{
    value = value > 0 ? value : 1;
    smallStep_ = value == std::max<std::int32_t>((static_cast<std::int64_t>(step_) + 5) / 10, 1) ? 0 : value;
}

// Rewrites the text only when the value had to be clamped or the text differs from its standard
// form; with KeepText any non-empty text within range stays as typed. The early return matters
// because SetValue also calls Modify, which must not happen for text that is already right.
void TCustomIntegerEdit::CheckValue()
{
    if (GetNone())
        return;
    const QString text = TCustomMaskEdit::Text();
    const std::int32_t value = Value();
    if (TextToInt() == value && ((KeepText && !text.isEmpty()) || text == IntToText(value)))
        return;
    SetValue(value);
}

bool TCustomIntegerEdit::IsValidChar(QChar key)
{
    // These characters are commands for the open calculator and must get past the filter even
    // where the integer text itself would not take them.
    if (IsDroppedDown() && PopupOwned() && (key == u',' || key == u'-' || key == u'.'))
        return true;
    if (key == u'-') {
        if (RangeCheck() && minValue_ >= 0)
            return false;
        // Selected text is about to be replaced by the key, so a minus inside it does not count
        // against the one that is allowed.
        QString rest = text();
        if (hasSelectedText())
            rest.remove(selectionStart(), selectedText().size());
        return !rest.contains(u'-');
    }
    return key >= u'0' && key <= u'9';
}

void TCustomIntegerEdit::DoUpDown(TUpDownDirection direction)
{
    if (!CanModify())
        return;
    try {
        const std::int64_t v = Value();
        const bool up = direction == uddUp || direction == uddLargeUp || direction == uddSmallUp;
        std::int64_t p = step_;
        if (direction == uddLargeUp || direction == uddLargeDown)
            p = LargeStep();
        else if (direction == uddSmallUp || direction == uddSmallDown)
            p = SmallStep();
        std::int64_t a = p;
        if (StepStyle() == ssByPercent) {
            // The two formulas make a step up and a step down undo each other: with 10 percent,
            // 200 goes up by 200 * 10 / 100 = 20 to 220, and 220 goes down by 220 * 10 / 110 = 20
            // to 200. Small or negative results are raised to the precision, or to 1, so a step
            // always moves.
            a = RoundToInt64(up ? static_cast<double>(v) * p / 100 : static_cast<double>(v) * p / (p + 100.0));
            a = std::max<std::int64_t>(a, precision_ > 0 ? precision_ : 1);
        }
        a = std::max<std::int64_t>(a, 1);
        std::int64_t next = 0;
        // With rounding, the value moves to the neighbouring multiple of the step: from 13 with
        // step 5, 13 / 5 = 2.6 leads up to 5 + 5 * 2 = 15 and down to 5 * 3 - 5 = 10.
        if (RoundUpDown()) {
            const double q = static_cast<double>(v) / static_cast<double>(a);
            next = up ? a + RoundToInt64(static_cast<double>(a) * FloorTolerant(q))
                      : RoundToInt64(static_cast<double>(a) * CeilTolerant(q)) - a;
        } else {
            next = up ? v + a : v - a;
        }
        // next may lie outside the range or even outside 32 bits; IntToText clamps it, so stepping
        // stops at the limit.
        SetText(IntToText(next));
    } catch (const Exception&) {
        // Text that is no number yet is not stepped.
    }
}

void TCustomIntegerEdit::SetSpecialValue(int kind) { SetValue(kind == 0 ? maxValue_ : kind == 1 ? minValue_ : 0); }

void TCustomIntegerEdit::ShowCalculatorDialog()
{
    if (IsDroppedDown())
        DoButtonClick();
    try {
        const std::int32_t v = ExecuteCalculatorInteger(Value(), QString());
        // Modify runs only when the dialog returned another number.
        if (v != Value())
            SetValue(v);
    } catch (const EAbort&) {
        // The calculator was cancelled: the value stays.
    }
}

// --- TCustomFloatEdit ----------------------------------------------------------------------------

TCustomFloatEdit::TCustomFloatEdit(QWidget* parent) : TNumericEdit(parent) {}

double TCustomFloatEdit::ClampValue(double value) const
{
    return RangeActive(minValue_, maxValue_) && !std::isnan(value) ? std::clamp(value, minValue_, maxValue_) : value;
}

// While exact_ is set, the stored number counts and not the text, which may show fewer digits.
// Once the text is edited, Change clears the flag and the text is read again.
double TCustomFloatEdit::TextToValue() const
{
    return exact_ ? exactValue_ : TextToFloat(TCustomMaskEdit::Text(), minValue_);
}

// The exact value is not clamped here because StoreValue did so when storing it. That is why the
// setters of the limits must call Rewrite.
double TCustomFloatEdit::Value() const { return exact_ ? exactValue_ : ClampValue(TextToValue()); }

void TCustomFloatEdit::SetValue(double value)
{
    StoreValue(value);
    if (!busy_)
        Modify(mrManual);
}

QString TCustomFloatEdit::ValueToText(double x) const
{
    if (!std::isfinite(x))
        return FloatToText(MaxSigns(), x);
    if (currency_)
        return QLocale().toCurrencyString(x, QLocale().currencySymbol(), 2);
    // The digits are formatted from the absolute value and the sign is added last, so padding
    // falls between them: -2.5 with two decimals and three leading digits gives "-002.50". Without
    // a separator the whole body counts as integer digits.
    if (digits_ >= 0 || LeadingDigits() != 0) {
        QString body = digits_ >= 0 ? FormatFloatFixed(std::fabs(x), 15, digits_, DecimalSeparator())
                                    : FloatToText(15, std::fabs(x));
        qsizetype intDigits = body.indexOf(DecimalSeparator());
        if (intDigits < 0)
            intDigits = body.size();
        if (intDigits < LeadingDigits())
            body.prepend(QString(LeadingDigits() - intDigits, u'0'));
        return x < 0 ? u'-' + body : body;
    }
    return FloatToText(maxSigns_, x);
}

QString TCustomFloatEdit::GetDisplayText() const
{
    if (KeepText)
        return TCustomMaskEdit::Text();
    if (GetNone())
        return QString();
    return ValueToText(Value());
}

// Keeps x in full and writes its rounded form as text. NaN means "no value" and empties the field.
// SetValue adds the Modify call, while StepBy uses this method directly and goes without it.
void TCustomFloatEdit::StoreValue(double x)
{
    if (std::isnan(x)) {
        SetNone(true);
        return;
    }
    x = ClampValue(x);
    const QString text = TCustomMaskEdit::Text();
    if (x == Value() && text != u"0" && !text.isEmpty() && exact_)
        return;
    // SetText leads to Change, which would take the new text for typing and drop the exact value;
    // storing_ prevents that. The small guard object lowers the flag on every way out, including
    // an exception from a handler.
    storing_ = true;
    struct Lower {
        bool& flag;
        ~Lower() { flag = false; }
    } lower{storing_};
    // The exact value is in place before the text changes, so a handler that runs during SetText
    // already reads the new number.
    exactValue_ = x;
    exact_ = true;
    double shown = x;
    // The precision affects only the text: 1.3 with precision 0.25 gives 1.3 / 0.25 = 5.2, rounded
    // to 5, and shows 1.25, while Value() still returns 1.3. If the multiplication overflows, x
    // itself is shown.
    if (precision_ > 0) {
        const double r = precision_ * std::nearbyint(x / precision_);
        if (std::isfinite(r))
            shown = r;
    }
    const QString next = ValueToText(shown);
    if (next != text)
        TCustomMaskEdit::SetText(next);
    else if (busy_)
        SetLastModifyText(GetModifyText());
    else
        Change();
}

void TCustomFloatEdit::Change()
{
    TNumericEdit::Change();
    // A change that does not come from StoreValue is an edit of the text, so from now on the value
    // is read from it.
    if (!storing_)
        exact_ = false;
}

void TCustomFloatEdit::Rewrite()
{
    if (!GetNone())
        SetValue(Value());
}

void TCustomFloatEdit::SetMinValue(double value)
{
    if (minValue_ == value)
        return;
    minValue_ = value;
    Rewrite();
}

void TCustomFloatEdit::SetMaxValue(double value)
{
    if (maxValue_ == value)
        return;
    maxValue_ = value;
    Rewrite();
}

// The other two steps are set again so that one equal to ten times, or a tenth of, the new step is
// stored as 0 and follows step_ from then on.
void TCustomFloatEdit::SetStep(double value)
{
    step_ = value > 0 ? value : 1;
    SetLargeStep(largeStep_);
    SetSmallStep(smallStep_);
}

void TCustomFloatEdit::SetLargeStep(double value) { largeStep_ = value <= 0 || value == step_ * 10 ? 0 : value; }

void TCustomFloatEdit::SetSmallStep(double value) { smallStep_ = value < 0 || value == step_ / 10 ? 0 : value; }

void TCustomFloatEdit::SetMaxSigns(int value)
{
    value = std::max(value, 1);
    if (maxSigns_ == value)
        return;
    maxSigns_ = value;
    Rewrite();
}

void TCustomFloatEdit::SetCurrency(bool value)
{
    currency_ = value;
    Rewrite();
}

void TCustomFloatEdit::SetDigits(int value)
{
    // -1 stands for no fixed number of decimals; ValueToText then formats by significant digits.
    value = std::clamp(value, -1, 18);
    if (digits_ == value)
        return;
    digits_ = value;
    Rewrite();
}

void TCustomFloatEdit::CheckValue()
{
    if (GetNone())
        return;
    const double v = Value();
    const double t = TextToValue();
    const QString text = TCustomMaskEdit::Text();
    // NaN never equals itself, so it is let through explicitly; the plain comparison would rewrite
    // such a field on every check.
    if ((v == t || std::isnan(v) || std::isnan(t)) && ((KeepText && !text.isEmpty()) || text == ValueToText(v)))
        return;
    SetValue(v);
}

// Judges single characters only, so that forms such as "1E+5" can be typed step by step. Whether
// the whole text is a number shows when it is read.
bool TCustomFloatEdit::IsValidChar(QChar key)
{
    const char16_t c = key.unicode();
    if ((c >= '0' && c <= '9') || c == '+' || c == ',' || c == '.' || c == 'E' || c == 'e')
        return true;
    return c == '-' && allowMinus_;
}

// The three step sizes are parameters so that TPicketEdit can pass steps that depend on the caret.
// An empty field takes 0 as its first step, whatever the direction.
void TCustomFloatEdit::StepBy(TUpDownDirection direction, double small, double normal, double large)
{
    if (!CanModify())
        return;
    try {
        if (GetNone()) {
            StoreValue(0);
            return;
        }
        const double v = Value();
        const bool up = direction == uddUp || direction == uddLargeUp || direction == uddSmallUp;
        double p = normal, fallback = 0.01;
        if (direction == uddLargeUp || direction == uddLargeDown)
            p = large, fallback = 0.1;
        else if (direction == uddSmallUp || direction == uddSmallDown)
            p = small, fallback = 0.001;
        double a = p;
        if (StepStyle() == ssByPercent)
            a = std::max(up ? v * p / 100 : v * p / (p + 100), precision_);
        // The negated test also catches NaN. A percentage of zero or of a negative value gives no
        // positive step, so without a precision the fixed fallback moves the value on.
        if (!(a > 0) || !std::isfinite(a))
            a = fallback;
        double next =
            RoundUpDown() ? (up ? FloorTolerant(v / a) * a + a : CeilTolerant(v / a) * a - a) : (up ? v + a : v - a);
        if (std::isfinite(next))
            StoreValue(next);
    } catch (const Exception&) {
        // Text that is no number yet is not stepped.
    }
}

void TCustomFloatEdit::DoUpDown(TUpDownDirection direction) { StepBy(direction, SmallStep(), step_, LargeStep()); }

void TCustomFloatEdit::SetSpecialValue(int kind) { SetValue(kind == 0 ? maxValue_ : kind == 1 ? minValue_ : 0); }

void TCustomFloatEdit::ShowCalculatorDialog()
{
    try {
        const double v = ExecuteCalculatorFloat(QString(), Value());
        if (v != Value())
            SetValue(v);
    } catch (const EAbort&) {
        // The calculator was cancelled: the value stays.
    }
}

// --- TPicketEdit ---------------------------------------------------------------------------------

TPicketEdit::TPicketEdit(QWidget* parent) : TCustomFloatEdit(parent)
{
    // By now the object is a TPicketEdit, so these setters already format through its own
    // ValueToText, which the base constructor could not do.
    SetMinValue(-1000000);
    SetMaxValue(1000000);
    SetLargeStep(100);
    SetText(ValueToText(0));
    SetLastModifyText(TCustomMaskEdit::Text());
}

void TPicketEdit::SetDecimal(int value)
{
    value = std::clamp(value, 0, 255);
    if (decimal_ == value)
        return;
    decimal_ = value;
    if (!GetNone())
        SetValue(Value());
}

void TPicketEdit::SetPlusDigits(int value)
{
    value = std::clamp(value, 0, 6);
    if (plusDigits_ == value)
        return;
    plusDigits_ = value;
    if (!GetNone())
        SetValue(Value());
}

// Overriding this and TextToValue is enough to turn the real edit into a chainage edit: storing,
// clamping and checking in the base class go through these two.
QString TPicketEdit::ValueToText(double x) const { return ChainageToText(decimal_, plusDigits_, x); }

double TPicketEdit::TextToValue() const
{
    return exact_ ? exactValue_ : TextToChainage(TCustomMaskEdit::Text(), plusDigits_);
}

QString TPicketEdit::GetDisplayText() const { return GetNone() ? QString() : ValueToText(Value()); }

// The list entry is parsed and formatted again, so it appears with the same digits as the field,
// however it was written.
std::optional<QString> TPicketEdit::ComboItemText(const QString& item) const
{
    return ValueToText(TextToChainage(item, plusDigits_));
}

// Brings the typed text into its standard form before the base class handles the modification.
// SetValue calls Modify itself only while busy_ is not set.
void TPicketEdit::DoModify(TModifyReason reason)
{
    if (!GetNone())
        SetValue(Value());
    TCustomFloatEdit::DoModify(reason);
}

// The caret picks the part to step: the station before the last sign, the offset after it, or the
// decimals. With three plus digits the offset moves by 10 or 100 and the station by 1000 or 10000;
// with two decimals the decimals move by 0.01 or 0.1.
void TPicketEdit::DoUpDown(TUpDownDirection direction)
{
    const int p = plusDigits_ > 6 ? 0 : plusDigits_;
    double step = 1, large = 10;
    if (p == 1)
        large = 5;
    else if (p > 1)
        step = std::pow(10.0, p) / 100, large = std::pow(10.0, p) / 10;
    const QString text = TCustomMaskEdit::Text();
    const qsizetype sign = std::max(text.lastIndexOf(u'+'), text.lastIndexOf(u'-'));
    const int caret = cursorPosition();
    enum { partOffset, partDecimals, partStation } part = partOffset;
    if (sign >= 0 && caret <= sign && p > 0) {
        step = std::pow(10.0, p), large = std::pow(10.0, p + 1);
        part = partStation;
    } else if (decimal_ > 0) {
        // The search starts behind the sign. Without a separator the end of the text stands in for
        // it, so the caret cannot lie beyond it and the offset is stepped.
        qsizetype dot = text.indexOf(DecimalSeparator(), sign + 1);
        if (dot < 0)
            dot = text.size();
        if (caret > dot) {
            step = decimal_ == 1 ? 0.1 : 0.01;
            large = decimal_ == 1 ? 0.5 : 0.1;
            part = partDecimals;
        }
    }
    // The step is set before the large step, which is compared with ten times the step.
    // SmallStep() below is then read with the new step in place.
    SetStep(step);
    SetLargeStep(large);
    const double before = Value();
    StepBy(direction, SmallStep(), step, large);
    if (Value() == before)
        return;
    // Selects the stepped part again, counted from the end because the station may have gained or
    // lost a digit. In "12+345.00", with length 9, three plus digits and two decimals, the offset
    // starts at 9 - 3 - 3 = 3 and the decimals at 9 - 2 = 7.
    const int length = static_cast<int>(TCustomMaskEdit::Text().size());
    const int dec = decimal_ + (decimal_ > 0 ? 1 : 0);
    if (part == partOffset)
        setSelection(std::max(length - dec - p, 0), p);
    else if (part == partDecimals)
        setSelection(std::max(length - decimal_, 0), decimal_);
    else
        setSelection(0, std::max(length + (decimal_ == 0 ? 1 : 0) - decimal_ - p - 2, 0));
}

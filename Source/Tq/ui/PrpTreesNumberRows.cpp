// The property tree: the rows with a limited editor: integers, doubles, dates, points and angles.
#include "PrpTreesNumberRows.h"
#include "PrpTreesParts.h"

using namespace PrpTreesParts;

// Rows with a limited editor.
void TPropertyControl::PaintCell(QPainter& canvas, const QRect& rect, int mouseX, int pressX, TCustomDrawState state)
{
    // While an editor is open it covers the cell's own text, so only EditComment is drawn, three
    // pixels past the editor. With the cell at x = 100 and an editor 60 wide, the text starts at
    // 163. The base painting is skipped, and save and restore keep the black pen from reaching
    // later cells.
    if (QWidget* e = Editor()) {
        canvas.save();
        canvas.setPen(Qt::black);
        DrawCellText(EditComment, canvas, QRect(QPoint(rect.left() + e->width() + 3, rect.top()), rect.bottomRight()));
        canvas.restore();
        return;
    }
    TProperty::PaintCell(canvas, rect, mouseX, pressX, state);
}

void TPropertyControl::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyControl& o) { EditorWidth = o.EditorWidth; });
}

void TPropertyControl::MergeEditorWidth(const TPropertyControl& other) { MergeWidth(EditorWidth, other.EditorWidth); }

void TPropertyNumber::Assign(const TProperty* source)
{
    AssignRow<TPropertyInteractive>(this, source, [this](const TPropertyNumber& o) {
        allowNone_ = o.allowNone_;
        none_ = o.none_;
        UpdateOnChange = o.UpdateOnChange;
    });
}

// A different value leaves "no value"; the range widens, the step narrows; either row's
// "no value" stays, updating on change needs both.
template <class Row>
void TPropertyNumber::MergeNumber(Row& self, const Row& other, bool sameValue)
{
    MergeNone(allowNone_, none_, !sameValue, other.allowNone_, other.none_);
    // Rows with 0..10 step 1 and 5..20 step 0.5 merge into 0..20 step 0.5, so the limits of both
    // rows stay reachable.
    self.MinValue = std::min(self.MinValue, other.MinValue);
    self.MaxValue = std::max(self.MaxValue, other.MaxValue);
    self.Step = std::min(self.Step, other.Step);
    MergeEditorSettings(self, other);
    // Rows with factors 2 and 3 have no common second number. A Factor of 0 means there is none,
    // and AsString then shows the value alone.
    if (!SameValue(self.Factor, other.Factor))
        self.Factor = 0;
}

// Works on the concrete row type, so one body serves integers and doubles. The value goes through
// the row's own setter, which takes care of an open editor, while the limits, step and factor are
// plain fields.
template <class Row>
void TPropertyNumber::AssignNumber(Row& self, const Row& source)
{
    self.SetValue(source.Value());
    self.MinValue = source.MinValue;
    self.MaxValue = source.MaxValue;
    self.Step = source.Step;
    self.Factor = source.Factor;
}

// Integers.
TPropertyInteger::~TPropertyInteger() { TPropertyInteger::HideEditor(); }
QWidget* TPropertyInteger::Editor() const { return editor_; }

void TPropertyInteger::SetValue(std::int32_t value)
{
    // The helper gets the field, the editor if one is open, and two lambdas. The first writes the
    // value into the editor; the second is the same change handler that ShowEditor attaches.
    SetValueShown(
        *this, value_, value, editor_.data(), UpdateOnChange, [](TIntegerEdit& e, std::int32_t v) { e.SetValue(v); },
        [this] { EditorChange(); });
}

void TPropertyInteger::SetNone(bool value) { SetNoneShown(*this, none_, value, editor_.data(), allowNone_); }

void TPropertyInteger::SetAllowNone(bool value)
{
    if (value == allowNone_)
        return;
    allowNone_ = value;
    // A row that stops allowing "no value" shows its value again.
    ShowNone(*this, editor_.data(), !value, none_);
}

QString TPropertyInteger::AsString() const
{
    // none_ may stay set while allowNone_ is off. The number is then shown, so both flags are
    // needed for an empty text.
    if (none_ && allowNone_)
        return {};
    QString s = QString::number(value_);
    // Factor adds a second, rounded number after a semicolon: value 10 with Factor 2.5 gives
    // "10;25".
    if (Factor != 0)
        s += QLatin1Char(';') + QString::number(RoundToInt(value_ * Factor));
    return s;
}

void TPropertyInteger::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    // The editor is made once and reused by later calls. Everything below runs each time, so
    // fields changed since the last call reach it.
    if (!editor_) {
        auto* e = new TIntegerEditInProperty(this);
        PrepareNumberEdit(e);
        editor_ = e;
    }
    TIntegerEdit* e = editor_;
    // The handler stays off while the row fills the editor. Otherwise a change reported midway
    // would make EditorChange copy a half-set state, such as a new number with an old "no value"
    // flag, back into the row.
    DetachHandlers(e);
    ShowPresetsAndRange(e, *this);
    try {
        // The fallback below touches only the editor; value_ keeps its number until EditorChange
        // copies the editor's state.
        e->SetValue(value_);
    } catch (...) {
        // A value the editor refuses (out of its range) opens it at zero.
        e->SetValue(0);
    }
    e->SetAllowNone(allowNone_);
    e->SetNone(none_);
    PlaceEditor(e, parent, rect, CellWidth(rect, EditorWidth), focus);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
}

void TPropertyInteger::EditorChange()
{
    // Value and "no value" flag are both compared, so clearing a 5 counts as a change even if the
    // editor still reports 5. An editor that agrees with the row raises no notification.
    if (!editor_ || (editor_->Value() == value_ && editor_->None() == none_))
        return;
    // Both fields are stored before Changed runs, so code that reads the row during the
    // notification sees the new state.
    value_ = editor_->Value();
    none_ = editor_->None();
    Changed(false);
}

bool TPropertyInteger::KeyDown(int key, Qt::KeyboardModifiers)
{
    return StartEditorOnKey(editor_.data(), key, IsDigitKey(key));
}

bool TPropertyInteger::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other,
                               [this](const TPropertyInteger& o) { MergeNumber(*this, o, value_ == o.value_); });
}

void TPropertyInteger::Assign(const TProperty* source)
{
    AssignRow<TPropertyNumber>(this, source, [this](const TPropertyInteger& o) { AssignNumber(*this, o); });
}

// Doubles.
TPropertyDouble::~TPropertyDouble() { TPropertyDouble::HideEditor(); }
QWidget* TPropertyDouble::Editor() const { return editor_; }

void TPropertyDouble::SetValue(double value)
{
    SetValueShown(
        *this, value_, value, editor_.data(), UpdateOnChange,
        [this](TCustomFloatEdit& e, double v) {
            // With both edits open the second follows the first: for v = 3 and Factor 10 it gets
            // 30. It needs its own ShowValue call with PairedChange as the handler, because the
            // outer call knows only the main edit.
            e.SetValue(v);
            if (paired_)
                ShowValue(
                    *this, paired_.data(), UpdateOnChange, [&](TCustomFloatEdit& p) { p.SetValue(v * Factor); },
                    [this] { PairedChange(); });
        },
        [this] { EditorChange(); });
}

void TPropertyDouble::SetNone(bool value)
{
    if (value == none_)
        return;
    // Stored before the edits are switched. Their handlers stay attached here, and an EditorChange
    // run by the switch must find the flag already equal.
    none_ = value;
    // Two open edits have to switch together. With none open the cell itself shows the state and
    // needs a repaint.
    if (editor_) {
        editor_->SetNone(value);
        if (paired_)
            paired_->SetNone(value);
    } else {
        Invalidate();
    }
}

void TPropertyDouble::SetAllowNone(bool value)
{
    if (value == allowNone_)
        return;
    allowNone_ = value;
    if (!value) {
        if (editor_) {
            editor_->SetNone(none_);
            if (paired_)
                paired_->SetNone(none_);
        } else {
            Invalidate();
        }
    }
}

QString TPropertyDouble::AsString() const
{
    if (none_)
        return {};
    // The chainage form takes precedence over Factor and has no second number. ShowEditor keeps to
    // the same rule and makes no paired edit when PlusDigits is positive.
    if (PlusDigits > 0)
        return ChainageToText(Decimal, PlusDigits, value_);
    // A negative Digits means that the row falls back on Precision().
    const int d = Digits >= 0 ? Digits : Precision();
    QString s = FixedText(value_, d);
    // The second number has its own count of decimals: d = 2 with a PairedDigitsDelta of 1 gives
    // 3. With d = 0 it gets none, whatever the delta.
    if (Factor != 0)
        s += QStringLiteral("; ") + FixedText(value_ * Factor, d != 0 ? d + PairedDigitsDelta : 0);
    return s;
}

std::int32_t TPropertyDouble::AsInteger() const { return RoundToInt(value_); }
bool TPropertyDouble::AsBoolean() const { return !IsZero(value_); }

void TPropertyDouble::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    // The kind of edit, and whether it has a pair, is settled at creation. A later change of
    // PlusDigits, or a Factor that stops being 0, shows only once the edits have been freed and
    // made anew.
    if (!editor_) {
        if (PlusDigits > 0) {
            auto* e = new TPicketEditInProperty(this);
            e->SetPlusDigits(PlusDigits);
            e->SetDecimal(Decimal);
            editor_ = e;
        } else {
            editor_ = new TFloatEditInProperty(this);
            if (Factor != 0) {
                paired_ = new TFloatEditInPropertyPaired(this);
                PrepareNumberEdit(paired_.data());
            }
        }
        PrepareNumberEdit(editor_.data());
    }
    TCustomFloatEdit* e = editor_;
    // Both handlers must be off before either edit is written, since each one's handler also
    // writes to the other edit.
    DetachHandlers(e);
    if (paired_)
        DetachHandlers(paired_.data());
    ShowPresetsAndRange(e, *this);
    if (paired_) {
        // The range is checked only when MinValue is below MaxValue; equal limits mean no limit.
        // Limits and step are scaled like the value: 1..5 step 0.1 with Factor 10 becomes 10..50
        // step 1.
        paired_->SetRangeCheck(MinValue < MaxValue);
        paired_->SetMinValue(MinValue * Factor);
        paired_->SetMaxValue(MaxValue * Factor);
        paired_->SetStep(Step * Factor);
    }
    if (!SameValue(e->Value(), value_)) {
        try {
            if (std::isinf(value_)) {
                for (TCustomFloatEdit* x : {e, paired_.data()})
                    if (x) {
                        // The paired edit gets the infinite value unscaled, because infinity times
                        // a Factor of 0 would be NaN.
                        x->SetValue(value_);
                        x->SpecialText = QStringLiteral("INF");
                        x->ShowSpecialText(true);
                        x->KeepText = true;
                    }
            } else {
                e->SetValue(value_);
                if (paired_)
                    paired_->SetValue(value_ * Factor);
            }
        } catch (...) {
            // A value the editors refuse opens them at zero.
            e->SetValue(0);
            // The paired edit may be the one that refused, after the main edit had already taken
            // the value. Both go to zero so that they still agree.
            if (paired_)
                paired_->SetValue(0);
        }
    }
    e->SetDigits(Digits >= 0 ? Digits : Precision());
    e->SetAllowNone(allowNone_);
    e->SetNone(none_);
    if (paired_) {
        paired_->SetAllowNone(allowNone_);
        paired_->SetNone(none_);
    }
    // Digits and None rewrite the text: an infinite value shows its special text after them.
    if (std::isinf(value_))
        for (TCustomFloatEdit* x : {e, paired_.data()})
            if (x && x->KeepText)
                x->ShowSpecialText(true);
    const int w = CellWidth(rect, EditorWidth);
    // Factor can drop to 0 after the pair was made, for instance through a merge of rows with
    // different factors. The main edit then takes the full width.
    if (!paired_ || Factor == 0) {
        PlaceEditor(e, parent, rect, w, false);
        if (paired_) {
            // The unused pair is hidden and taken out of the parent but not destroyed. No parent
            // widget will delete it from here on; HideEditor releases it.
            paired_->hide();
            paired_->setParent(nullptr);
        }
    } else {
        // The second edit takes w - w / 2 rather than w / 2, so an odd width loses no pixel: 101
        // splits into 50 and 51.
        PlaceEditor(e, parent, rect, w / 2, false);
        PlaceEditor(paired_, parent, rect.adjusted(w / 2, 0, 0, 0), w - w / 2, false);
    }
    // Both PlaceEditor calls pass false, and focus is decided here for the pair as a whole. A
    // repeated ShowEditor thus doesn't pull the caret out of the paired edit while the user types
    // there.
    if (focus && !e->hasFocus() && !(paired_ && paired_->hasFocus()))
        e->setFocus(Qt::OtherFocusReason);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
    if (paired_)
        AttachHandler(paired_.data(), UpdateOnChange, [this] { PairedChange(); });
}

void TPropertyDouble::EditorChange()
{
    if (!editor_ || (editor_->Value() == value_ && editor_->None() == none_))
        return;
    // Stored before the pair is refreshed. PairedChange compares its edit with value_ * Factor,
    // the very product written below, so it finds nothing new if that write sets it off.
    value_ = editor_->Value();
    none_ = editor_->None();
    if (paired_ && Factor != 0)
        ShowValue(
            *this, paired_.data(), UpdateOnChange,
            [this](TCustomFloatEdit& p) {
                p.SetValue(value_ * Factor);
                p.SetNone(none_);
            },
            [this] { PairedChange(); });
    Changed(false);
}

void TPropertyDouble::PairedChange()
{
    try {
        // The test for a zero Factor also guards the division below.
        if (!paired_ || Factor == 0 || paired_->Value() == value_ * Factor)
            return;
        // The reverse of EditorChange: 30 typed into the paired edit with Factor 10 makes the
        // row's value 3, which then goes to the main edit.
        value_ = paired_->Value() / Factor;
        none_ = paired_->None();
        if (editor_)
            ShowValue(
                *this, editor_.data(), UpdateOnChange,
                [this](TCustomFloatEdit& e) {
                    e.SetValue(value_);
                    e.SetNone(none_);
                },
                [this] { EditorChange(); });
        Changed(false);
    } catch (...) {
        // A paired value the main edit refuses leaves the row as it was.
    }
}

void TPropertyDouble::HideEditor()
{
    // Editor() returns only the main edit, so the pair has to be released here, before the base
    // call deals with the main one.
    FreeEditor(paired_);
    TPropertyEdited::HideEditor();
}

bool TPropertyDouble::KeyDown(int key, Qt::KeyboardModifiers)
{
    // Any key that yields text counts here, not just digits as in the integer row.
    return StartEditorOnKey(editor_.data(), key, !KeyText(key).isEmpty());
}

bool TPropertyDouble::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyDouble& o) {
        MergeNumber(*this, o, value_ == o.value_);
        // Rows that disagree fall back to 0, which gives the second number the same decimals as
        // the first.
        if (PairedDigitsDelta != o.PairedDigitsDelta)
            PairedDigitsDelta = 0;
    });
}

void TPropertyDouble::Assign(const TProperty* source)
{
    AssignRow<TPropertyNumber>(this, source, [this](const TPropertyDouble& o) {
        AssignNumber(*this, o);
        PairedDigitsDelta = o.PairedDigitsDelta;
    });
}

// Dates.
namespace {
double NowValue()
{
    // Date and time come from a single reading of the clock, so midnight cannot fall between them.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate base(1899, 12, 30);
    // Whole days since 30 December 1899 plus the elapsed part of the day: 1 January 1900 at 18:00
    // gives 2.75.
    return double(base.daysTo(now.date())) + now.time().msecsSinceStartOfDay() / 86400000.0;
}

// The locale's own time with milliseconds: its choice of a leading hour zero and, on a
// twelve-hour clock, its day-half marker before or after the time.
QString MillisecondTimeFormat(const QLocale& locale)
{
    const QString own = locale.timeFormat(QLocale::LongFormat);
    const qsizetype hour = own.indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive);
    const bool leadingZero = hour >= 0 && own.mid(hour, 2).compare(QLatin1String("hh"), Qt::CaseInsensitive) == 0;
    // The lower-case h follows the marker: without AP, Qt counts it to 23, with AP to 12. A
    // locale's "HH:mm:ss t" becomes "hh:mm:ss.zzz", and "h:mm:ss AP t" becomes "h:mm:ss.zzz AP".
    const QString time = (leadingZero ? QStringLiteral("hh") : QStringLiteral("h")) + QStringLiteral(":mm:ss.zzz");
    const qsizetype marker = own.indexOf(QLatin1String("ap"), 0, Qt::CaseInsensitive);
    if (marker < 0)
        return time;
    return marker < hour ? QStringLiteral("AP ") + time : time + QStringLiteral(" AP");
}
} // namespace

// A new row starts at the present moment, since a value of 0 would read as 30 December 1899.
TPropertyDateTime::TPropertyDateTime(TProperties* owner) : TPropertyEdited(owner), value_(NowValue()) {}
TPropertyDateTime::~TPropertyDateTime() { TPropertyDateTime::HideEditor(); }
QWidget* TPropertyDateTime::Editor() const { return editor_; }

void TPropertyDateTime::SetValue(double value)
{
    SetValueShown(
        *this, value_, value, editor_.data(), UpdateOnChange, [](TTimeEdit& e, double v) { e.SetDateTime(v); },
        [this] { EditorChange(); });
}

void TPropertyDateTime::SetNone(bool value) { SetNoneShown(*this, none_, value, editor_.data(), AllowNone); }

void TPropertyDateTime::SetStyle(TDateTimeStyle value)
{
    style_ = value;
    if (editor_)
        editor_->SetStyle(value);
}

QString TPropertyDateTime::AsString() const
{
    if (none_ && AllowNone)
        return {};
    const TDateTimeParts p = DecodeDateTimeValue(value_);
    const QDate date(p.Year, p.Month, p.Day);
    const QTime time(p.Hour, p.Minute, p.Second, p.MSec);
    const QLocale locale;
    QString timeText;
    // The locale has ready-made short and long time formats but none with milliseconds, so the
    // third view builds its own pattern.
    switch (TimeView) {
    case dtHourMin: timeText = locale.toString(time, QLocale::ShortFormat); break;
    case dtHourMinSec: timeText = locale.toString(time, QLocale::LongFormat); break;
    case dtHourMinSecMil: timeText = locale.toString(time, MillisecondTimeFormat(locale)); break;
    }
    switch (style_) {
    case dtDate: return locale.toString(date, QLocale::ShortFormat);
    case dtTime: return timeText;
    case dtDateTime: return locale.toString(date, QLocale::ShortFormat) + QLatin1Char(' ') + timeText;
    }
    return {};
}

std::int32_t TPropertyDateTime::AsInteger() const { return RoundToInt(value_); }
bool TPropertyDateTime::AsBoolean() const { return !IsZero(value_); }

void TPropertyDateTime::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TTimeEditInProperty(this);
        e->SetAutoSize(false);
        e->SetModifyByReturn(mbrEnableDialogEnter);
        editor_ = e;
    }
    TTimeEdit* e = editor_;
    DetachHandlers(e);
    e->SetStyle(style_);
    e->SetTimeView(TimeView);
    e->SetButtonShow(false);
    try {
        e->SetDateTime(value_);
    } catch (...) {
        // A date the editor refuses opens it at now.
        e->SetDateTime(NowValue());
    }
    e->SetAllowNone(AllowNone);
    e->SetNone(none_);
    PlaceEditor(e, parent, rect, CellWidth(rect, EditorWidth), focus);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
}

void TPropertyDateTime::EditorChange()
{
    // The comparison has a tolerance, so a difference in the last bits of the number does not
    // count as an edit.
    if (!editor_ || SameValue(editor_->GetDateTime(), value_))
        return;
    value_ = editor_->GetDateTime();
    Changed(false);
}

bool TPropertyDateTime::KeyDown(int key, Qt::KeyboardModifiers)
{
    return StartEditorOnKey(editor_.data(), key, IsDigitKey(key) || key == Qt::Key_Period);
}

bool TPropertyDateTime::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyDateTime& o) {
        // A date row merged with a time row shows both parts, so neither side loses what it
        // displayed.
        if (style_ != o.style_)
            style_ = dtDateTime;
        // Rows with different dates have none in common. Both flags are switched on together,
        // because AsString returns an empty text only when "no value" is set and allowed.
        if (value_ != o.value_)
            none_ = AllowNone = true;
        MergeEditorSettings(*this, o);
    });
}

void TPropertyDateTime::Assign(const TProperty* source)
{
    AssignRow<TPropertyInteractive>(this, source, [this](const TPropertyDateTime& o) {
        EditorWidth = o.EditorWidth;
        // Style and value go through their setters so that an open editor follows the assignment.
        SetStyle(o.style_);
        SetValue(o.value_);
    });
}

// Points.
TPropertyPoint::~TPropertyPoint() { TPropertyPoint::HideEditor(); }

void TPropertyPoint::SetPoint(const TModelPoint& value)
{
    if (SameValue(value.X, point_.X) && SameValue(value.Y, point_.Y))
        return;
    point_ = value;
    // The handlers are off for both writes, so a point set from code does not come back through
    // EditorChange as if the user had typed it.
    if (xEditor_ && yEditor_) {
        for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()})
            DetachHandlers(e);
        xEditor_->SetValue(value.X);
        yEditor_->SetValue(value.Y);
        for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()})
            AttachHandler(e, UpdateOnChange, [this, e] { EditorChange(e); });
    } else {
        Invalidate();
    }
}

void TPropertyPoint::SetNoneX(bool value) { SetNoneShown(*this, noneX_, value, xEditor_.data(), AllowNone); }

void TPropertyPoint::SetNoneY(bool value) { SetNoneShown(*this, noneY_, value, yEditor_.data(), AllowNone); }

TModelPoint TPropertyPoint::ApplyTo(const TModelPoint& given) const
{
    // A coordinate without a value leaves the given one alone: a row holding (5, 7) with noneY_
    // set turns (1, 2) into (5, 2).
    return {noneX_ ? given.X : point_.X, noneY_ ? given.Y : point_.Y};
}

QString TPropertyPoint::AsString() const
{
    // Only a point with both coordinates missing gives an empty text. If just one is missing, a
    // question mark stands in its place so that the other keeps its position.
    if (AllowNone && noneX_ && noneY_)
        return {};
    const int d = Precision();
    // PlusDigits affects X alone; Y is written as a plain number in either case. ShowEditor
    // chooses the two edits the same way.
    const QString x = AllowNone && noneX_ ? QStringLiteral("?")
                      : PlusDigits > 0    ? ChainageToText(Decimal, PlusDigits, point_.X)
                                          : FixedText(point_.X, d);
    const QString y = AllowNone && noneY_ ? QStringLiteral("?") : FixedText(point_.Y, d);
    return x + QStringLiteral("; ") + y;
}

std::int32_t TPropertyPoint::AsInteger() const { return RoundToInt(point_.X); }

void TPropertyPoint::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    // The two edits are created and freed together, so testing X is enough for both.
    if (!xEditor_) {
        TCustomFloatEdit* x;
        auto* y = new TPointEditInProperty(this, false);
        if (PlusDigits > 0) {
            auto* p = new TPicketPoint1InProperty(this, true);
            p->SetPlusDigits(PlusDigits);
            p->SetDecimal(Decimal);
            // The link to Y is made while the concrete type is at hand, because x holds only the
            // common base type. Y gets its link back once x is known.
            p->partner_ = y;
            x = p;
        } else {
            auto* p = new TPointEditInProperty(this, true);
            p->partner_ = y;
            x = p;
        }
        y->partner_ = x;
        // Checking is switched separately for each axis, but both share one MinValue and MaxValue.
        // These are set only at creation, unlike the step, digits and AllowNone below, which are
        // renewed on each call.
        x->SetRangeCheck(RangeCheckX);
        y->SetRangeCheck(RangeCheckY);
        for (TCustomFloatEdit* e : {x, static_cast<TCustomFloatEdit*>(y)}) {
            e->SetMinValue(MinValue);
            e->SetMaxValue(MaxValue);
            PrepareNumberEdit(e);
        }
        xEditor_ = x;
        yEditor_ = y;
    }
    for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()}) {
        DetachHandlers(e);
        e->SetStep(Step);
        e->SetAllowNone(AllowNone);
        e->SetDigits(Precision());
    }
    try {
        // Both coordinates share one try block, so a refused Y sends an accepted X back to zero as
        // well.
        xEditor_->SetValue(point_.X);
        yEditor_->SetValue(point_.Y);
    } catch (...) {
        // A point the editors refuse opens them at zero.
        xEditor_->SetValue(0);
        yEditor_->SetValue(0);
    }
    xEditor_->SetNone(noneX_);
    yEditor_->SetNone(noneY_);
    const int w = CellWidth(rect, EditorWidth);
    PlaceEditor(xEditor_, parent, rect, w / 2, false);
    PlaceEditor(yEditor_, parent, rect.adjusted(w / 2, 0, 0, 0), w - w / 2, false);
    if (focus && !xEditor_->hasFocus() && !yEditor_->hasFocus())
        xEditor_->setFocus(Qt::OtherFocusReason);
    // Each handler captures its own edit, which is how EditorChange knows the axis it was called
    // for.
    for (TCustomFloatEdit* e : {xEditor_.data(), yEditor_.data()})
        AttachHandler(e, UpdateOnChange, [this, e] { EditorChange(e); });
}

void TPropertyPoint::EditorChange(TCustomFloatEdit* edit)
{
    bool changed = false;
    // Only the coordinate of the reporting edit is read. The other edit may hold unfinished input,
    // which must not slip into the point.
    if (edit == xEditor_ && (edit->Value() != point_.X || edit->None() != noneX_)) {
        point_.X = edit->Value();
        noneX_ = edit->None();
        changed = true;
    } else if (edit == yEditor_ && (edit->Value() != point_.Y || edit->None() != noneY_)) {
        point_.Y = edit->Value();
        noneY_ = edit->None();
        changed = true;
    }
    if (changed)
        Changed(false);
}

void TPropertyPoint::HideEditor()
{
    // Neither edit is subordinate to the other, so the row frees both itself and makes no base
    // call.
    FreeEditor(yEditor_);
    FreeEditor(xEditor_);
}

bool TPropertyPoint::KeyDown(int key, Qt::KeyboardModifiers)
{
    // The edit passed on is X, so a key typed while Y has the focus must not count as one that
    // starts editing.
    return StartEditorOnKey(xEditor_.data(), key, !(yEditor_ && yEditor_->hasFocus()) && !KeyText(key).isEmpty());
}

bool TPropertyPoint::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyPoint& o) {
        // The axes merge separately but share AllowNone. Merging (1, 5) with (2, 5) leaves X
        // without a value and keeps Y at 5.
        MergeNone(AllowNone, noneX_, !SameValue(point_.X, o.point_.X), o.AllowNone, o.noneX_);
        MergeNone(AllowNone, noneY_, !SameValue(point_.Y, o.point_.Y), o.AllowNone, o.noneY_);
        Step = std::min(Step, o.Step);
        MergeEditorSettings(*this, o);
    });
}

void TPropertyPoint::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyPoint& o) {
        SetPoint(o.point_);
        Step = o.Step;
        EditorWidth = o.EditorWidth;
        AllowNone = o.AllowNone;
        noneX_ = o.noneX_;
        noneY_ = o.noneY_;
        UpdateOnChange = o.UpdateOnChange;
    });
}

// Angles.
TPropertyAngle::~TPropertyAngle() { TPropertyAngle::HideEditor(); }

void TPropertyAngle::SetValue(double value)
{
    SetValueShown(
        *this, value_, value, editor_.data(), UpdateOnChange, [](TAngleEdit& e, double v) { e.SetAngleRadians(v); },
        [this] { EditorChange(); });
}

void TPropertyAngle::SetNone(bool value) { SetNoneShown(*this, none_, value, editor_.data(), AllowNone); }

QString TPropertyAngle::AsString() const
{
    if (none_ && AllowNone)
        return {};
    const TAngleRounding r = AnglePrecision == apDegrees ? 2 : AnglePrecision == apDegreesMinutes ? 4 : 9;
    return AngleToText(r, 1, value_);
}

// The value is held in radians, the integer form is in whole degrees: 1.5708 gives 90.
std::int32_t TPropertyAngle::AsInteger() const { return RoundToInt(value_ * RadToDeg); }
bool TPropertyAngle::AsBoolean() const { return !IsZero(value_); }

void TPropertyAngle::ShowEditor(QWidget* parent, const QRect& rect, bool focus)
{
    if (ReadOnly())
        return;
    if (!editor_) {
        auto* e = new TAngleEditInProperty(this);
        e->ReturnMovesFocus = true;
        e->SetRoundUpDown(true);
        PrepareNumberEdit(e);
        e->SetButtonShow(true);
        editor_ = e;
    }
    TAngleEdit* e = editor_;
    DetachHandlers(e);
    e->SetSecondsDigits(3);
    // Range, origin and precision are renewed before the angle is set, so the editor takes the
    // angle under the row's current settings.
    e->SetRange(AngleRange);
    e->SetOrigin(AngleOrigin);
    e->SetPrecision(AnglePrecision);
    e->SetAllowNone(AllowNone);
    if (none_) {
        e->SetNone(true);
    } else {
        try {
            e->SetAngleRadians(value_);
        } catch (...) {
            // An angle the editor refuses opens it at zero.
            e->SetAngleRadians(0);
        }
    }
    PlaceEditor(e, parent, rect, CellWidth(rect, EditorWidth), focus);
    AttachHandler(e, UpdateOnChange, [this] { EditorChange(); });
}

void TPropertyAngle::EditorChange()
{
    if (!editor_)
        return;
    const double v = editor_->AngleRadians();
    const bool n = editor_->None();
    // The angle is compared with a tolerance and the flag exactly, so a tiny numeric difference is
    // ignored while a change of the flag alone still counts.
    if (SameValue(v, value_) && n == none_)
        return;
    value_ = v;
    none_ = n;
    Changed(false);
}

bool TPropertyAngle::KeyDown(int key, Qt::KeyboardModifiers)
{
    return StartEditorOnKey(editor_.data(), key, IsDigitKey(key));
}

bool TPropertyAngle::Merge(TProperty* other)
{
    return MergeRow<TProperty>(this, other, [this](const TPropertyAngle& o) {
        MergeNone(AllowNone, none_, value_ != o.value_, o.AllowNone, o.none_);
        // Settings that differ fall back to fixed choices, not to either row's own. An unlimited
        // range fits the angles of both rows.
        if (AngleRange != o.AngleRange)
            AngleRange = arUnlimited;
        if (AngleOrigin != o.AngleOrigin)
            AngleOrigin = aoTopCW;
        // The fallback is the finest form, so no detail is hidden: degrees merged with degrees and
        // minutes gives degrees, minutes and seconds.
        if (AnglePrecision != o.AnglePrecision)
            AnglePrecision = apDegreesMinutesSeconds;
        MergeEditorSettings(*this, o);
    });
}

void TPropertyAngle::Assign(const TProperty* source)
{
    AssignRow<TProperty>(this, source, [this](const TPropertyAngle& o) {
        AngleRange = o.AngleRange;
        AngleOrigin = o.AngleOrigin;
        AnglePrecision = o.AnglePrecision;
        EditorWidth = o.EditorWidth;
        AllowNone = o.AllowNone;
        UpdateOnChange = o.UpdateOnChange;
        none_ = o.none_;
        // The value goes last because SetValue hands UpdateOnChange to the helper, and by now that
        // is the source's setting.
        SetValue(o.value_);
    });
}

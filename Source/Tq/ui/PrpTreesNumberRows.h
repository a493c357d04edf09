// Rows of the property inspector with a limited editor: integers, doubles, dates, points, angles.
#pragma once
#include "PrpTrees.h"

#include "CmplxEdtAngle.h"
#include "CmplxEdtDate.h"
#include "CmplxEdtNum.h"
#include "GeomDefs.h"

#include <QPointer>
#include <QStringList>

#include <cstdint>

// Keeps each row's value in the row object itself, so AsString, AsInteger, AsFloat and AsBoolean
// answer whether or not an editor is open. Integer and double rows share TPropertyNumber, with its
// preset list and "no value" state; the date row shares just the interactive base. Point and angle
// rows stand outside that branch and declare EditorWidth, AllowNone and UpdateOnChange themselves.
// Public setters take changes from outside, while the private change handlers belong to the
// editors. Merge combines a row with another of its class, and Assign copies from one.
class TPropertyControl : public TProperty {
public:
    using TProperty::TProperty;
    // Can become 0 through merging: 100 against 150 gives 150, but 100 against 0 gives 0, so code
    // that reads the width has to accept 0.
    int EditorWidth = 100;
    // A caller must be ready for nullptr, which is the answer of a row class that does not
    // override this. The integer, double and date rows do.
    virtual QWidget* Editor() const { return nullptr; }
    bool PaintWhileEditing() const override { return !EditComment.isEmpty(); }
    void PaintCell(QPainter& canvas, const QRect& rect, int mouseX, int pressX, TCustomDrawState state) override;
    void Assign(const TProperty* source) override;

protected:
    // Merges EditorWidth: kept when equal, the larger when both set, else 0.
    void MergeEditorWidth(const TPropertyControl& other);
};

class TPropertyInteractive : public TPropertyControl {
public:
    using TPropertyControl::TPropertyControl;
    // AttachHandler in PrpTreesParts.h takes such a flag: true hooks the editor's OnChange, false
    // its OnModify. MergeEditorSettings leaves it true only when both rows have it.
    bool UpdateOnChange = false;
};

// Abstract, because this level has no editor pointer: that comes with TPropertyEdited one level
// further down, with a different widget type for integers and doubles.
class TPropertyNumber : public TPropertyInteractive {
public:
    using TPropertyInteractive::TPropertyInteractive;
    // ShowPresetsAndRange switches the editor's combo mode and button on when this list has
    // entries and off when it is empty.
    QStringList Values;
    bool AllowNone() const { return allowNone_; }
    bool None() const { return none_; }
    virtual void SetNone(bool value) = 0;
    virtual void SetAllowNone(bool value) = 0;
    void Assign(const TProperty* source) override;

protected:
    // What the integer and double rows merge and assign alike (value, range, step, factor).
    template <class Row>
    void MergeNumber(Row& self, const Row& other, bool sameValue);
    // A template because MinValue, MaxValue and Step are std::int32_t in one row and double in the
    // other, so one body has to compile for both.
    template <class Row>
    void AssignNumber(Row& self, const Row& source);
    // Permission and state are separate. MergeNone raises both when two values differ, say 5
    // against 7, and keeps either one raised if the other row had it.
    bool allowNone_ = false;
    bool none_ = false;
};

class TPropertyInteger : public TPropertyEdited<TPropertyNumber, TIntegerEdit> {
public:
    using TPropertyEdited::TPropertyEdited;
    ~TPropertyInteger() override;
    // ShowPresetsAndRange checks the range only while MinValue < MaxValue, so equal limits switch
    // the check off instead of pinning the value. The default leaves out INT32_MIN, which lies one
    // below it.
    std::int32_t MinValue = -2147483647;
    std::int32_t MaxValue = 2147483647;
    std::int32_t Step = 1;
    double Factor = 0;
    std::int32_t Value() const { return value_; }
    void SetValue(std::int32_t value);
    void SetNone(bool value) override;
    void SetAllowNone(bool value) override;
    QWidget* Editor() const override;
    TIntegerEdit* IntegerEditor() const { return editor_; }

    QString AsString() const override;
    // Returns the stored number even when None() is true; a caller that cares has to ask None()
    // first.
    std::int32_t AsInteger() const override { return value_; }
    double AsFloat() const override { return value_; }
    bool AsBoolean() const override { return value_ != 0; }
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    void EditorChange();
    std::int32_t value_ = 0;
};

class TPropertyDouble : public TPropertyEdited<TPropertyNumber, TCustomFloatEdit> {
public:
    using TPropertyEdited::TPropertyEdited;
    ~TPropertyDouble() override;
    // The default limits lie just inside what a double can hold, about 1.797e308, so they leave
    // nearly every finite value usable.
    double MinValue = -1.7e308;
    double MaxValue = 1.7e308;
    double Step = 1.0;
    std::uint8_t PlusDigits = 0;
    std::uint8_t Decimal = 0;
    int Digits = -1;
    double Factor = 0;
    std::int16_t PairedDigitsDelta = 0;
    double Value() const { return value_; }
    void SetValue(double value);
    void SetNone(bool value) override;
    void SetAllowNone(bool value) override;
    QWidget* Editor() const override;
    TCustomFloatEdit* FloatEditor() const { return editor_; }
    TCustomFloatEdit* PairedEditor() const { return paired_; }

    QString AsString() const override;
    std::int32_t AsInteger() const override;
    // Gives 0 for a row without a value, whereas Value() still returns the stored number. A result
    // of 0 can therefore mean either case.
    double AsFloat() const override { return none_ ? 0 : value_; }
    bool AsBoolean() const override;
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    void HideEditor() override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    void EditorChange();
    void PairedChange();
    double value_ = 0;
    // The second editor is held apart from the editor_ of TPropertyEdited. QPointer turns null
    // when the widget is destroyed, so test it before use.
    QPointer<TCustomFloatEdit> paired_;
};

class TPropertyDateTime : public TPropertyEdited<TPropertyInteractive, TTimeEdit> {
public:
    // Written out instead of inherited: value_ has no default initializer, so its start value has
    // to come from here.
    explicit TPropertyDateTime(TProperties* owner);
    ~TPropertyDateTime() override;
    TTimeViewStyle TimeView = dtHourMinSec;
    // A plain field, unlike the number rows' SetAllowNone: writing it does not touch an editor
    // that is already open.
    bool AllowNone = false;
    double Value() const { return value_; }
    void SetValue(double value);
    bool None() const { return none_; }
    void SetNone(bool value);
    TDateTimeStyle Style() const { return style_; }
    void SetStyle(TDateTimeStyle value);
    QWidget* Editor() const override;
    TTimeEdit* TimeEditor() const { return editor_; }

    QString AsString() const override;
    std::int32_t AsInteger() const override;
    double AsFloat() const override { return value_; }
    bool AsBoolean() const override;
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    void EditorChange();
    double value_;
    bool none_ = false;
    TDateTimeStyle style_ = dtDate;
};

class TPropertyPoint : public TProperty {
public:
    using TProperty::TProperty;
    ~TPropertyPoint() override;
    double Step = 1.0;
    int EditorWidth = 200;
    bool AllowNone = false;
    bool UpdateOnChange = false;
    std::uint8_t PlusDigits = 0;
    std::uint8_t Decimal = 0;
    // X and Y are switched separately but share one MinValue and MaxValue. Both limits start at 0,
    // so set them before turning a check on.
    bool RangeCheckX = false;
    bool RangeCheckY = false;
    double MinValue = 0;
    double MaxValue = 0;
    TModelPoint Point() const { return point_; }
    void SetPoint(const TModelPoint& value);
    bool NoneX() const { return noneX_; }
    bool NoneY() const { return noneY_; }
    void SetNoneX(bool value);
    void SetNoneY(bool value);
    // The given point with the row's coordinates where they are determined.
    TModelPoint ApplyTo(const TModelPoint& given) const;
    TCustomFloatEdit* XEditor() const { return xEditor_; }
    TCustomFloatEdit* YEditor() const { return yEditor_; }

    QString AsString() const override;
    std::int32_t AsInteger() const override;
    // One number cannot carry a point, so this hands out X alone; use Point() when Y matters.
    double AsFloat() const override { return point_.X; }
    bool AsBoolean() const override { return !IsNullPoint(point_); }
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    void HideEditor() override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    void EditorChange(TCustomFloatEdit* edit);
    TModelPoint point_{0, 0};
    // Each coordinate can be undetermined by itself. With noneX_ set and a stored Y of 5, ApplyTo
    // turns (1, 2) into (1, 5).
    bool noneX_ = false;
    bool noneY_ = false;
    // Held by the common base type because the X editor may be a plain number field or a chainage
    // field.
    QPointer<TCustomFloatEdit> xEditor_;
    QPointer<TCustomFloatEdit> yEditor_;
};

class TPropertyAngle : public TPropertyEdited<TProperty, TAngleEdit> {
public:
    using TPropertyEdited::TPropertyEdited;
    ~TPropertyAngle() override;
    TAngleRange AngleRange = arUnlimited;
    TAngleOrigin AngleOrigin = aoRightCCW;
    TAnglePrecision AnglePrecision = apDegreesMinutesSeconds;
    int EditorWidth = 150;
    bool AllowNone = false;
    bool UpdateOnChange = false;
    // Radians.
    double Value() const { return value_; }
    // Takes radians: 90 degrees is passed as about 1.5708, while passing 90 would mean some 5157
    // degrees.
    void SetValue(double value);
    bool None() const { return none_; }
    void SetNone(bool value);
    // Not an override of TPropertyControl::Editor, since this class does not derive from it; code
    // holding a TPropertyControl pointer cannot reach an angle row this way.
    TAngleEdit* Editor() const { return editor_; }

    QString AsString() const override;
    std::int32_t AsInteger() const override;
    double AsFloat() const override { return value_; }
    bool AsBoolean() const override;
    void ShowEditor(QWidget* parent, const QRect& rect, bool focus) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    void EditorChange();
    double value_ = 0;
    bool none_ = false;
};

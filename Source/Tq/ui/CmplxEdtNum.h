// The numeric members of the complex edit family: TNumericEdit (range check, leading zeros,
// special text, the pop-up calculator TCalculatorPanel behind the button), the integer edits,
// the real edits and TPicketEdit for road chainages (12+34.50). Values are clamped to
// MinValue..MaxValue unless the range is empty (0..0) or reversed; arithmetic near the limits of
// the value types is done in 64 bits or checked for non-finite results, so no step or rounding
// wraps around.
#pragma once
#include "CmplxEdt.h"

#include <QToolButton>

#include <cstdint>
#include <vector>

enum TStepStyle { ssByValue, ssByPercent };

class TNumericEdit;

// The pop-up calculator: a keypad that works on the edit's text.
class TCalculatorPanel : public QWidget {
    Q_OBJECT
public:
    explicit TCalculatorPanel(TNumericEdit* edit);
    // The key with this caption (null when none).
    QToolButton* Key(const QString& caption) const;
    // Shows the key pressed for 50 ms.
    void Flash(const QString& caption);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TNumericEdit* edit_;
    std::vector<QToolButton*> keys_;
};

class TNumericEdit : public TCustomUpDownEdit {
    Q_OBJECT
public:
    // Pending operations of the calculator.
    enum : std::uint8_t { coNone, coAdd, coSubtract, coMultiply, coDivide, coPower };

    explicit TNumericEdit(QWidget* parent = nullptr);

    bool RangeCheck() const { return rangeCheck_; }
    void SetRangeCheck(bool value);
    TStepStyle StepStyle() const { return stepStyle_; }
    void SetStepStyle(TStepStyle value) { stepStyle_ = value; }
    bool RoundUpDown() const { return roundUpDown_; }
    void SetRoundUpDown(bool value) { roundUpDown_ = value; }
    int LeadingDigits() const { return leadingDigits_; }
    void SetLeadingDigits(int value);
    // Shown and kept as typed; SpecialText is what ShowSpecialText puts into the edit.
    bool KeepText = false;
    QString SpecialText;
    void ShowSpecialText(bool show);

    virtual void ShowCalculatorDialog() = 0;
    // Opens the calculator dialog once the current event is over.
    void PostShowCalculatorDialog();

    // The calculator keys (the pop-up's buttons and typed characters lead here).
    void CalcDigit(int digit);
    void CalcBackspace();
    void CalcClear();
    void CalcSign();
    void CalcPoint();
    void CalcSqrt();
    void CalcReciprocal();
    void CalcOperation(std::uint8_t operation);
    void CalcEquals();
    double Accumulator() const { return accumulator_; }
    std::uint8_t PendingOperation() const { return pending_; }
    TCalculatorPanel* CalculatorPanel() const;
    // An error left standing puts back the text the calculator started from.
    void CloseUp(bool valueSelected) override;

    // Runs the edit's value check now (also for the angle edit's fields).
    virtual void CheckValueNow() = 0;

protected:
    QWidget* CreatePopupControl() override;
    void PopupShown(QWidget* control) override;
    bool KeyPress(QChar key) override;
    // The text the calculator starts from (the edit text read as a number, 0 when it is none).
    double CalcValue() const;
    // The text shows the error state of a failed operation.
    bool CalcFailed() const;
    void CalcWrite(double value);
    void CalcWriteText(const QString& text);
    // Clamping by the range rules, in the widest type.
    bool RangeActive(double min, double max) const { return rangeCheck_ && max >= min && !(min == 0 && max == 0); }

private:
    bool rangeCheck_ = true;
    TStepStyle stepStyle_ = ssByValue;
    bool roundUpDown_ = true;
    double accumulator_ = 0;
    std::uint8_t pending_ = coNone;
    bool newNumber_ = false;
    int leadingDigits_ = 0;
    // The text when the calculator opened: an error left standing at close-up puts it back.
    QString textBeforeCalc_;
};

class TCustomIntegerEdit : public TNumericEdit {
    Q_OBJECT
public:
    explicit TCustomIntegerEdit(QWidget* parent = nullptr);

    std::int32_t Value() const;
    void SetValue(std::int32_t value);
    std::int32_t MinValue() const { return minValue_; }
    void SetMinValue(std::int32_t value);
    std::int32_t MaxValue() const { return maxValue_; }
    void SetMaxValue(std::int32_t value);
    std::int32_t Precision() const { return precision_; }
    void SetPrecision(std::int32_t value);
    std::int32_t Step() const { return step_; }
    void SetStep(std::int32_t value);
    std::int32_t LargeStep() const;
    void SetLargeStep(std::int32_t value);
    std::int32_t SmallStep() const;
    void SetSmallStep(std::int32_t value);

    std::int32_t ClampValue(std::int64_t value) const;
    // The text of a value: clamped, rounded to Precision, padded to LeadingDigits.
    QString IntToText(std::int64_t value) const;
    // The text read as an integer: cut at the decimal separator; MinValue when unreadable.
    std::int64_t TextToInt() const;
    void SetSpecialValue(int kind) override;
    void ShowCalculatorDialog() override;
    void CheckValueNow() override { CheckValue(); }

protected:
    void CheckValue() override;
    bool IsValidChar(QChar key) override;
    void DoUpDown(TUpDownDirection direction) override;
    QString GetDisplayText() const override;

private:
    void Rewrite();
    std::int32_t minValue_ = 0;
    std::int32_t maxValue_ = 100;
    std::int32_t step_ = 1;
    std::int32_t largeStep_ = 0;
    std::int32_t smallStep_ = 0;
    std::int32_t precision_ = 0;
};

class TIntegerEdit : public TCustomIntegerEdit {
    Q_OBJECT
public:
    using TCustomIntegerEdit::TCustomIntegerEdit;
};

class TCustomFloatEdit : public TNumericEdit {
    Q_OBJECT
public:
    explicit TCustomFloatEdit(QWidget* parent = nullptr);

    double Value() const;
    void SetValue(double value);
    double MinValue() const { return minValue_; }
    void SetMinValue(double value);
    double MaxValue() const { return maxValue_; }
    void SetMaxValue(double value);
    bool AllowMinus() const { return allowMinus_; }
    void SetAllowMinus(bool value) { allowMinus_ = value; }
    double Step() const { return step_; }
    void SetStep(double value);
    double LargeStep() const { return largeStep_ > 0 ? largeStep_ : step_ * 10; }
    void SetLargeStep(double value);
    double SmallStep() const { return smallStep_ > 0 ? smallStep_ : step_ / 10; }
    void SetSmallStep(double value);
    int MaxSigns() const { return maxSigns_; }
    void SetMaxSigns(int value);
    bool Currency() const { return currency_; }
    void SetCurrency(bool value);
    double Precision() const { return precision_; }
    void SetPrecision(double value) { precision_ = std::max(value, 0.0); }
    int Digits() const { return digits_; }
    void SetDigits(int value);

    double ClampValue(double value) const;
    virtual QString ValueToText(double x) const;
    virtual double TextToValue() const;
    virtual void StoreValue(double x);
    QString GetDisplayText() const override;
    void SetSpecialValue(int kind) override;
    void ShowCalculatorDialog() override;
    void CheckValueNow() override { CheckValue(); }

protected:
    void CheckValue() override;
    bool IsValidChar(QChar key) override;
    void DoUpDown(TUpDownDirection direction) override;
    void Change() override;
    // The real step of a value by an amount (Algorithms of the real steps).
    void StepBy(TUpDownDirection direction, double small, double normal, double large);
    void Rewrite();

    double exactValue_ = 0;
    bool exact_ = false;

private:
    bool allowMinus_ = true;
    double minValue_ = 0;
    double maxValue_ = 100;
    double step_ = 1;
    double largeStep_ = 0;
    double smallStep_ = 0;
    int maxSigns_ = 10;
    bool currency_ = false;
    double precision_ = 0;
    int digits_ = -1;
    bool storing_ = false;
};

class TFloatEdit : public TCustomFloatEdit {
    Q_OBJECT
public:
    using TCustomFloatEdit::TCustomFloatEdit;
};

// A road chainage: station, sign and offset (12+34.50 with Decimal 2 and PlusDigits 2).
class TPicketEdit : public TCustomFloatEdit {
    Q_OBJECT
public:
    explicit TPicketEdit(QWidget* parent = nullptr);
    int Decimal() const { return decimal_; }
    void SetDecimal(int value);
    int PlusDigits() const { return plusDigits_; }
    void SetPlusDigits(int value);
    QString ValueToText(double x) const override;
    double TextToValue() const override;
    QString GetDisplayText() const override;

protected:
    void DoModify(TModifyReason reason) override;
    void DoUpDown(TUpDownDirection direction) override;
    std::optional<QString> ComboItemText(const QString& item) const override;

private:
    int decimal_ = 2;
    int plusDigits_ = 2;
};

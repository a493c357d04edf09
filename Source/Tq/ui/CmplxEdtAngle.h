// TAngleEdit: an angle in degrees, minutes and seconds as three adjoining number fields of one
// complex edit (the degrees are the edit's own text, minutes and seconds two borderless editors in
// its postfix area), with a value range, the dial's origin and turning sense, and the shown
// precision. The button drops down a dial with four preset angles and the calculator. Writing an
// angle never loops or overflows: wrapping into a range is computed in one step and values that
// are not finite make the edit None.
#pragma once
#include "CmplxEdtNum.h"

#include <QLabel>

#include <vector>

enum TAngleOrigin { aoTopCW, aoRightCCW };
enum TAnglePrecision { apDegreesMinutesSeconds, apDegreesMinutes, apDegrees };
enum TAngleRange {
    arUnlimited,
    ar0_90,
    ar0_180,
    ar0_360,
    ar30_30,
    ar45_45,
    ar60_60,
    ar90_90,
    ar45_90,
    ar180_180,
    ar89_89,
    ar1_270,
    ar1_179,
};

struct TAngleRangeInfo {
    int Min, Max;
    int FirstTick, LastTick; // dial ticks at 15° steps from the zero direction
    int Presets[4];
};
const TAngleRangeInfo& AngleRangeInfo(TAngleRange range);
void GetRangeBounds(TAngleRange range, double& min, double& max);

// A label of the dial: its text, its top-left corner in the dial and whether it is a main
// (red, larger) or a secondary (blue) label.
struct TAngleDialLabel {
    QString Text;
    QPoint Pos;
    bool Main;
};
std::vector<TAngleDialLabel> AngleDialLabels(TAngleRange range, TAngleOrigin origin);

class TAngleEdit;

class TMinSecEdit : public TFloatEdit {
    Q_OBJECT
public:
    explicit TMinSecEdit(TAngleEdit* angle);
    TAngleEdit* AngleEdit() const { return angle_; }
    // The pop-up is the angle edit's: opening and closing it from a field act on the angle edit.
    void DropDown() override;
    void CloseUp(bool valueSelected) override;

protected:
    void DoModify(TModifyReason reason) override;
    void Change() override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    void DoButtonClick() override;
    void SetSpecialValue(int kind) override;
    bool event(QEvent* event) override;
    virtual bool FieldKey(int key, Qt::KeyboardModifiers shift) = 0;

    TAngleEdit* angle_;
};

class TMinutesEdit : public TMinSecEdit {
    Q_OBJECT
public:
    using TMinSecEdit::TMinSecEdit;

protected:
    void DoUpDown(TUpDownDirection direction) override;
    bool FieldKey(int key, Qt::KeyboardModifiers shift) override;
};

class TSecondsEdit : public TMinSecEdit {
    Q_OBJECT
public:
    using TMinSecEdit::TMinSecEdit;

protected:
    void DoUpDown(TUpDownDirection direction) override;
    bool FieldKey(int key, Qt::KeyboardModifiers shift) override;
};

class TAngleEdit : public TCustomFloatEdit {
    Q_OBJECT
public:
    explicit TAngleEdit(QWidget* parent = nullptr);

    double Angle() const;
    void SetAngle(double degrees);
    double AngleRadians() const;
    void SetAngleRadians(double radians);
    double Degrees() const;
    void SetDegrees(double value);
    double Minutes() const;
    void SetMinutes(double value);
    double Seconds() const;
    void SetSeconds(double value);

    TAngleRange Range() const { return range_; }
    void SetRange(TAngleRange range);
    TAngleOrigin Origin() const { return origin_; }
    void SetOrigin(TAngleOrigin origin);
    TAnglePrecision Precision() const { return precision_; }
    void SetPrecision(TAnglePrecision precision);
    bool LeadingZeros() const { return leadingZeros_; }
    void SetLeadingZeros(bool value);
    int SecondsDigits() const { return secondsDigits_; }
    void SetSecondsDigits(int value);
    bool ReturnMovesFocus = false;

    void SetAllowNone(bool value) override;
    void SetModifyByUpDown(bool value) override;
    void SetButtonKey(const QKeySequence& key) override;
    // The fields' enabled and read-only states from the edit's and the precision.
    void SetEnabledParts();

    bool GetNone() const override;
    void SetNone(bool value) override;
    void SetSpecialValue(int kind) override;
    void ShowCalculatorDialog() override;
    void ArrangeControls() override;

    TMinutesEdit* MinutesEdit() const { return minutes_; }
    TSecondsEdit* SecondsEdit() const { return seconds_; }
    // Moves the focus past the form's active control (Tab out of the last field).
    virtual void FocusNextControl();

protected:
    friend class TMinSecEdit;
    friend class TMinutesEdit;
    friend class TSecondsEdit;
    void CheckValue() override;
    QString GetModifyText() const override;
    void DoUpDown(TUpDownDirection direction) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    QWidget* CreatePopupControl() override;
    void Change() override;
    // Steps the whole angle by an amount of degrees toward a larger magnitude for "up".
    void StepAngle(TUpDownDirection direction, double amount, double large);

private:
    TMinutesEdit* minutes_ = nullptr;
    TSecondsEdit* seconds_ = nullptr;
    QLabel* degreeSign_ = nullptr;
    QLabel* minuteSign_ = nullptr;
    QLabel* secondSign_ = nullptr;
    TAngleOrigin origin_ = aoTopCW;
    TAngleRange range_ = arUnlimited;
    TAnglePrecision precision_ = apDegreesMinutesSeconds;
    bool leadingZeros_ = true;
    int secondsDigits_ = -1;
};

// The dial of the pop-up: drag the needle to choose an angle.
class TAngleSelector : public QWidget {
    Q_OBJECT
public:
    explicit TAngleSelector(TAngleEdit* edit, QWidget* parent);
    // The angle the pointer at pos chooses (before it is written).
    double AngleAt(const QPointF& pos) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TAngleEdit* edit_;
};

class TAnglePanel : public QWidget {
    Q_OBJECT
public:
    explicit TAnglePanel(TAngleEdit* edit);
    TAngleSelector* Selector() const { return selector_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TAngleSelector* selector_;
};

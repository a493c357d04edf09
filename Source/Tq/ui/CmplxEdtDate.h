// Date and time edits: TCustomDateTimeEdit and TTimeEdit edit a date, a time of day or both as
// fixed-format masked text (DD-MM-YYYY, HH:MM:SS.T), step each field by the caret, and drop down a
// calendar (TDatePanel with the month grid TDateSelector) or a clock (TTimePanel with the face
// TTimeSelector). Values are days since 30 December 1899 plus the fraction of the day. Month and
// day names come from the default QLocale. A year that cannot be encoded (0) is refused.
#pragma once
#include "CmplxEdt.h"

#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include <vector>

enum TDateTimeStyle { dtDateTime, dtTime, dtDate };
enum TTimeViewStyle { dtHourMin, dtHourMinSec, dtHourMinSecMil };

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MSec = 0;
};
// Parts of a non-negative value (the fraction is the time of day).
TDateTimeParts DecodeDateTimeValue(double value);
// False when the parts cannot be encoded (a year outside 1..9999, an impossible day).
bool EncodeDateTimeValue(const TDateTimeParts& parts, double& value);
int DaysInMonth(int year, int month);

QString TimeToText(TTimeViewStyle view, double value);
QString DateToText(double value);
double TextToTime(const QString& text);
double TextToDate(const QString& text);

class TCustomDateTimeEdit : public TCustomUpDownEdit {
    Q_OBJECT
public:
    explicit TCustomDateTimeEdit(QWidget* parent = nullptr);

    TDateTimeStyle Style() const { return style_; }
    void SetStyle(TDateTimeStyle style);
    TTimeViewStyle TimeView() const { return timeView_; }
    void SetTimeView(TTimeViewStyle view);

    double GetDateTime() const;
    void ShowDateTime(double value);
    void SetDateTime(double value);

    int TimeHour() const { return DecodeDateTimeValue(GetDateTime()).Hour; }
    int TimeMinute() const { return DecodeDateTimeValue(GetDateTime()).Minute; }
    int TimeSecond() const { return DecodeDateTimeValue(GetDateTime()).Second; }
    int TimeMSecond() const { return DecodeDateTimeValue(GetDateTime()).MSec; }
    void SetTimeHour(int value);
    void SetTimeMinute(int value);
    void SetTimeSecond(int value);
    void SetTimeMSecond(int value);
    int DateYear() const;
    int DateMonth() const;
    int DateDay() const;
    void SetDateYear(int value);
    void SetDateMonth(int value);
    void SetDateDay(int value);

    bool GetNone() const override;
    void SetNone(bool value) override;
    QString GetDisplayText() const override;
    void SetSpecialValue(int kind) override;

    TNotifyEvent OnButtonClick;
    // The clock the edit reads for "now" and "today" (tests replace it).
    static std::function<double()> NowFunction;
    static double Now();

protected:
    void CheckValue() override;
    bool IsValidChar(QChar key) override;
    void DoButtonClick() override;
    void DoUpDown(TUpDownDirection direction) override;
    bool KeyDown(int key, Qt::KeyboardModifiers shift) override;
    bool KeyPress(QChar key) override;
    QWidget* CreatePopupControl() override;
    void Change() override;
    // The right button shows no context menu here and raises no mouse-up.
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void SetParts(const TDateTimeParts& parts);
    TDateTimeStyle style_ = dtDate;
    TTimeViewStyle timeView_ = dtHourMinSec;
    bool none_ = false;
};

class TTimeEdit : public TCustomDateTimeEdit {
    Q_OBJECT
public:
    using TCustomDateTimeEdit::TCustomDateTimeEdit;
};

// A label and a speed button of the pop-ups: the right button's release does nothing.
class TPopupLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    std::function<void(QMouseEvent*)> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TPopupSpeedButton : public QToolButton {
    Q_OBJECT
public:
    using QToolButton::QToolButton;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TDateSpeedButton : public TPopupSpeedButton {
    Q_OBJECT
public:
    // 0 previous month, 1 next month, 2 previous year, 3 next year.
    TDateSpeedButton(int kind, QWidget* parent);
    int Kind() const { return kind_; }

private:
    int kind_;
};

class TDateSelector : public QWidget {
    Q_OBJECT
public:
    explicit TDateSelector(TCustomDateTimeEdit* edit, QWidget* parent);
    // The date of the first cell: the Monday on or before the first of the edit's month.
    double FirstCell() const;
    // The date under a point of the grid.
    double DateAt(const QPoint& pos) const;
    double HoverDate = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TCustomDateTimeEdit* edit_;
};

class TDatePanel : public QWidget {
    Q_OBJECT
public:
    explicit TDatePanel(TCustomDateTimeEdit* edit);
    TDateSelector* Selector() const { return selector_; }
    TPopupLabel* MonthLabel() const { return month_; }
    TPopupLabel* YearLabel() const { return year_; }
    TPopupLabel* TodayLabel() const { return today_; }
    TDateSpeedButton* Arrow(int kind) const { return arrows_[kind]; }
    // Where a menu opens for a click at mouse: 1 pixel right of it and so high that the checked
    // item lies under it.
    static QPoint MenuPoint(const QPoint& mouse, QMenu& menu);
    // Labels and grid follow the edit's text.
    void Refresh();
    void ArrowClick(int kind);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TCustomDateTimeEdit* edit_;
    TDateSelector* selector_;
    TPopupLabel* month_;
    TPopupLabel* year_;
    TPopupLabel* today_;
    TDateSpeedButton* arrows_[4];
};

// A numeral of the clock face: its text, its top-left corner in the face and whether it is one
// of the four main (red, larger) numerals.
struct TClockNumeral {
    QString Text;
    QPoint Pos;
    bool Main;
};
std::vector<TClockNumeral> ClockNumerals();

class TTimeSelector : public QWidget {
    Q_OBJECT
public:
    explicit TTimeSelector(TCustomDateTimeEdit* edit, QWidget* parent);
    // The value the pointer at pos chooses: the half of the day nearer to the current time.
    double ValueAt(const QPointF& pos) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TCustomDateTimeEdit* edit_;
};

class TTimePanel : public QWidget {
    Q_OBJECT
public:
    explicit TTimePanel(TCustomDateTimeEdit* edit);
    TTimeSelector* Selector() const { return selector_; }
    TPopupLabel* NowLabel() const { return now_; }
    void RefreshNow();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TTimeSelector* selector_;
    TPopupLabel* now_;
    QTimer timer_;
};

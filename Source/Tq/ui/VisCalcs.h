// TVisualCalcForm: the modal calculator dialog in which the user types or assembles an
// expression from a keypad and a catalogue of functions, evaluates it and accepts the value. The
// numeric edits open it through ExecuteCalculatorInteger and ExecuteCalculatorFloat. The history
// of evaluated expressions (30 at most, newest first) is kept by the calculator history storage.
#pragma once
#include "Calcs.h"
#include "CmplxEdt.h"
#include "Forms.h"
#include "StatBars.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdint>
#include <vector>

class TVisualCalcForm : public TModalForm {
    Q_OBJECT
public:
    // Modes: any result, an integer required, a number required.
    enum : std::uint8_t { cmAny = 0, cmInteger = 1, cmNumeric = 2 };
    static constexpr int MaxHistory = 30;

    explicit TVisualCalcForm(QWidget* owner = nullptr);
    ~TVisualCalcForm() override;

    std::uint8_t Mode = cmAny;

    TTextEdit* EditExpression() const { return editExpression_; }
    QLineEdit* EditResult() const { return editResult_; }
    QPushButton* ButtonCalc() const { return buttonCalc_; }
    QPushButton* ButtonOk() const { return buttonOk_; }
    QPushButton* ButtonCancel() const { return buttonCancel_; }
    QTreeWidget* ListView() const { return listView_; }
    TExStatusBar* StatusBar() const { return statusBar_; }
    TDatasetCalculator& Calculator() { return calculator_; }
    // The keypad key with this caption (the comparison keys by their inserted text).
    QToolButton* KeypadButton(const QString& text) const;
    QStringList& History() { return editExpression_->ComboItems(); }

    // Replaces the selection of the expression by S ("$" marks the caret; a text with "(" gets
    // the old selection inserted at the caret).
    void InsertText(const QString& s);
    // Evaluates the expression (the Вычислить button).
    void ButtonCalcClick();
    // Fills the catalogue list (done each time the dialog is shown).
    void FillList();
    // The insertion template of a list row.
    static QString RowTemplate(const QTreeWidgetItem* item);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ExpressionChanged();
    void ButtonOkClick();
    void AddToHistory(const QString& text);

    QLabel* labelMain_;
    TTextEdit* editExpression_;
    QPushButton* buttonCalc_;
    QLabel* label2_;
    QLineEdit* editResult_;
    QLabel* labelAvailable_;
    QTreeWidget* listView_;
    std::vector<QToolButton*> keypad_;
    QPushButton* buttonOk_;
    QPushButton* buttonCancel_;
    TExStatusBar* statusBar_;
    TDatasetCalculator calculator_;
};

// History in the storage's form; nothing for a null list, failures are swallowed.
void LoadCalculatorHistory(const QString& historyKey, QStringList* list);
void SaveCalculatorHistory(const QString& historyKey, const QStringList* list);

// The dialogs of the numeric edits. A dialog closed otherwise than by ОК raises the silent EAbort.
std::int32_t ExecuteCalculatorInteger(std::int32_t value, const QString& historyKey);
double ExecuteCalculatorFloat(const QString& historyKey, double value);

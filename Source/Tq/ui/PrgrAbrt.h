// The abort dialog of the progress service ("Прерывание операции"), and the user-interface side
// of the service that the core reaches through IProgressUserInterface: repainting the forms,
// noticing Esc, the wait cursor and the dialog itself.
#pragma once
#include "Forms.h"
#include "Progress.h"

#include <QObject>

class QLabel;
class QPushButton;
class TTextLabel;

// Its buttons give the modal results mrYes (abort this), mrAll (abort all) and mrNo; Esc gives
// mrCancel, which lets the operation continue as mrNo does.
class TProgressAbortForm : public TModalForm {
    Q_OBJECT
public:
    explicit TProgressAbortForm(QWidget* owner = nullptr);

    TTextLabel* LabelProgressText;
    QLabel* LabelCompleteValue;
    QLabel* LabelTimeValue;
    QLabel* LabelTimeRestValue;
    QPushButton* ButtonYes;
    QPushButton* ButtonAll;
    QPushButton* ButtonNo;

    // Fills the value labels: the operation, the percent done, the time spent since startTime
    // and the time still needed at this pace (empty for 0 %).
    void SetProgress(const QString& text, bool allowAll, double startTime, double percent, double now);
};

// The progress service's user interface over Qt widgets. While an operation runs, user input
// other than Esc is dropped at each redraw so that no handler runs inside the operation.
class TProgressUserInterface final : public QObject, public IProgressUserInterface {
public:
    void RepaintForms() override;
    bool EscapePressed() override;
    int ShowAbortDialog(const QString& text, bool allowAll, double startTime, double percent) override;
    void BeginWaitCursor() override;
    void RestoreWaitCursor() override;
    void EndWaitCursor() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool escape_ = false;
    bool filtering_ = false;
};

// Start-up and shutdown steps of the unit: register and unregister the user interface.
void InitializePrgrAbrt();
void FinalizePrgrAbrt();

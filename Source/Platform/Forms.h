// The thin form base the library's dialogs stand on: modal results shared with the message
// boxes, a modal dialog whose ShowModal answers the modal result, and the placement rule of the
// system's forms: a modal form is centred over the window that was active before it
// (kept inside the screen), not over the screen.
#pragma once
#include <QDialog>
#include <QString>
#include <QPoint>
#include <QPointer>
#include <QSize>

// Modal results; their numbers are part of the forms' interface.
using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;
constexpr TModalResult mrAll = 8;
constexpr TModalResult mrNoToAll = 9;
constexpr TModalResult mrYesToAll = 10;
constexpr TModalResult mrClose = 11;

// The window a modal form is placed over while it is being shown (none outside ShowModal).
void SetOwnerWindow(QWidget* window);
QWidget* OwnerWindow();

// Top-left corner for a window of the given size: centred over the owner window when it is
// set and visible, else over the active window, else over the screen; then kept inside the
// screen (X in [0, screen width - width], likewise Y), halves truncated toward zero.
QPoint CenterOverOwner(QSize size);

// A modal dialog. Setting a modal result other than mrNone closes it; Esc and the close box
// give mrCancel.
class QBoxLayout;
class QPushButton;

class TModalForm : public QDialog {
    Q_OBJECT
public:
    explicit TModalForm(QWidget* owner = nullptr);
    ~TModalForm() override;

    // Shows the form modally, centred over the window active before it, and answers the modal
    // result it was closed with.
    TModalResult ShowModal();
    TModalResult ModalResult() const { return modalResult_; }
    void SetModalResult(TModalResult result);

    void done(int result) override;
    void reject() override;

    // A right-aligned row of the default button okText and "Отмена" that set mrOk and mrCancel;
    // the caller places the row.
    QBoxLayout* OkCancelRow(QPushButton*& ok, QPushButton*& cancel, const QString& okText = QStringLiteral("OK"));

private:
    TModalResult modalResult_ = mrNone;
};

// Modal forms and their placement over the window that was active before them.
#include "Forms.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace {

// The one process-wide owner window of the placement hook; cleared when the window goes.
QPointer<QWidget>& OwnerSlot()
{
    static QPointer<QWidget> owner;
    return owner;
}

QRect ScreenArea(const QWidget* near)
{
    const QScreen* screen = near && near->screen() ? near->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

} // namespace

void SetOwnerWindow(QWidget* window) { OwnerSlot() = window; }

QWidget* OwnerWindow() { return OwnerSlot().data(); }

QPoint CenterOverOwner(QSize size)
{
    const QWidget* reference = OwnerWindow();
    if (!reference || !reference->isVisible())
        reference = QApplication::activeWindow();
    const QRect screen = ScreenArea(reference);
    const QRect over = reference ? reference->frameGeometry() : screen;
    // Integer division truncates toward zero, not down: a form wider than its owner keeps its odd
    // pixel on the right.
    int x = over.left() + (over.width() - size.width()) / 2;
    int y = over.top() + (over.height() - size.height()) / 2;
    x = std::max(std::min(x, screen.left() + screen.width() - size.width()), screen.left());
    y = std::max(std::min(y, screen.top() + screen.height() - size.height()), screen.top());
    return {x, y};
}

TModalForm::TModalForm(QWidget* owner) : QDialog(owner) { setModal(true); }

TModalForm::~TModalForm() = default;

TModalResult TModalForm::ShowModal()
{
    QWidget* previous = QApplication::activeWindow();
    SetOwnerWindow(previous == this ? nullptr : previous);
    modalResult_ = mrNone;
    ensurePolished();
    if (!testAttribute(Qt::WA_Resized))
        adjustSize();
    move(CenterOverOwner(frameGeometry().size()));
    SetOwnerWindow(nullptr); // the owner is only consulted while the form is placed
    exec();
    return modalResult_;
}

void TModalForm::SetModalResult(TModalResult result)
{
    modalResult_ = result;
    if (result != mrNone && isVisible())
        QDialog::done(result);
}

QBoxLayout* TModalForm::OkCancelRow(QPushButton*& ok, QPushButton*& cancel, const QString& okText)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    ok = new QPushButton(okText, this);
    ok->setDefault(true);
    cancel = new QPushButton(QStringLiteral("Отмена"), this);
    row->addWidget(ok);
    row->addWidget(cancel);
    connect(ok, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(cancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    return row;
}

void TModalForm::done(int result)
{
    modalResult_ = result;
    QDialog::done(result);
}

void TModalForm::reject() { done(mrCancel); }

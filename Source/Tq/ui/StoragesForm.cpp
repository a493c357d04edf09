// Forms of the settings storages over Qt Widgets. Geometry is the client rectangle of the
// top-level widget, saved and restored alike; a restored rectangle that lies off the screens
// present is moved onto the nearest one.
#include "StoragesForm.h"

#include "Application.h"
#include "Storages.h"
#include "TqProps.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

// These have the values of the Windows API constants of the same names.
constexpr int SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWMAXIMIZED = 3;
constexpr int WPF_RESTORETOMAXIMIZED = 2;

// Tests the four corners, each of which may lie on a different screen, so a window spanning two
// adjoining screens counts as inside.
bool insideScreens(const QRect& rect)
{
    const QPoint corners[] = {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()};
    return std::all_of(std::begin(corners), std::end(corners), [](const QPoint& p) {
        const auto screens = QGuiApplication::screens();
        return std::any_of(screens.begin(), screens.end(),
                           [&](QScreen* s) { return s->availableGeometry().contains(p); });
    });
}

// Keeps a rectangle on the screens present: one that leaves them goes onto the screen of its
// centre (the primary one when the centre is on none), shrunk to fit when larger.
QRect keepOnScreens(QRect rect)
{
    if (insideScreens(rect))
        return rect;
    QScreen* screen = QGuiApplication::screenAt(rect.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Without any screen there is nothing to fit to, so the rectangle goes back unchanged.
    if (!screen)
        return rect;
    const QRect avail = screen->availableGeometry();
    // The size is cut first so that the upper bound of each clamp cannot fall below the lower one.
    // On a screen from 0 to 1920, a window 400 wide at x 1800 moves to 1520.
    const int w = std::min(rect.width(), avail.width()), h = std::min(rect.height(), avail.height());
    const int x = std::clamp(rect.x(), avail.left(), avail.left() + avail.width() - w);
    const int y = std::clamp(rect.y(), avail.top(), avail.top() + avail.height() - h);
    return QRect(x, y, w, h);
}

QRect desktopRect()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualGeometry() : QRect();
}

// Takes the first visible QMainWindow; the exception keeps a form from being measured against
// itself.
QWidget* mainForm(const QWidget* except)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != except && w->isVisible() && qobject_cast<QMainWindow*>(w))
            return w;
    return nullptr;
}

class TStorageForm final : public QObject, public IStorageForm {
public:
    explicit TStorageForm(QWidget* form) : form_(form), className_(QString::fromLatin1(form->metaObject()->className()))
    {}
    ~TStorageForm() override { Unhook(); }

    // Taken while the form is whole: a form being destroyed reports its base class.
    QString FormClassName() override { return className_; }

    TWindowPlacement GetPlacement() override
    {
        TWindowPlacement p;
        const bool minimized = form_->isMinimized(), maximized = form_->isMaximized();
        p.ShowCmd = minimized ? SW_SHOWMINIMIZED : maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
        // Qt keeps the maximized flag while a window is minimized, which tells that restoring it
        // should maximize it again.
        if (minimized && form_->windowState().testFlag(Qt::WindowMaximized))
            p.Flags = WPF_RESTORETOMAXIMIZED;
        p.MinPosition = p.MaxPosition = QPoint(-1, -1);
        // While minimized or maximized, geometry() is not the rectangle to return to;
        // normalGeometry() is.
        const QRect r = (minimized || maximized) ? form_->normalGeometry() : form_->geometry();
        p.Left = r.x();
        p.Top = r.y();
        // Right and bottom lie one past the edge, unlike QRect::right(): x 100 and width 300 give
        // 400, and SetPlacement gets 300 back by subtracting.
        p.Right = r.x() + r.width();
        p.Bottom = r.y() + r.height();
        return p;
    }

    void SetPlacement(const TWindowPlacement& p) override
    {
        const QRect r = keepOnScreens(QRect(p.Left, p.Top, p.Right - p.Left, p.Bottom - p.Top));
        if (IsSizeable())
            form_->setGeometry(r);
        else
            form_->move(r.topLeft());
    }

    bool IsMdiChild() override { return qobject_cast<QMdiSubWindow*>(form_->parentWidget()) != nullptr; }
    bool IsMinimized() override { return form_->isMinimized(); }
    // Equal minimum and maximum sizes mark a fixed form, which SetPlacement moves without changing
    // its size.
    bool IsSizeable() override { return form_->minimumSize() != form_->maximumSize(); }

    QSize Size() override
    {
        // Before a form is shown or given a size, size() is only Qt's default, so the size hint
        // within the form's limits stands in.
        if (form_->isVisible() || form_->testAttribute(Qt::WA_Resized))
            return form_->size();
        return form_->sizeHint().expandedTo(form_->minimumSize()).boundedTo(form_->maximumSize());
    }

    // Each group falls back step by step when its first choice is absent, ending at the whole
    // desktop for 0 to 2. Other values give the primary screen's available area, and without a
    // screen the rectangle is null.
    QRect ReferenceRect(int group) override
    {
        switch (group) {
        case 0:
            if (auto* sub = qobject_cast<QMdiSubWindow*>(form_->parentWidget()))
                if (QMdiArea* area = sub->mdiArea())
                    return area->viewport()->rect();
            if (QWidget* main = mainForm(form_))
                return main->geometry();
            return desktopRect();
        case 1:
            if (QWidget* active = QApplication::activeWindow(); active && active != form_)
                return active->geometry();
            if (QWidget* main = mainForm(form_))
                return main->geometry();
            return desktopRect();
        case 2: return desktopRect();
        default: {
            QScreen* screen = QGuiApplication::primaryScreen();
            return screen ? screen->availableGeometry() : QRect();
        }
        }
    }

    void SetWindowState(TWindowState state) override
    {
        // Both flags are cleared first so that they cannot add up; other state flags of the window
        // are kept.
        Qt::WindowStates s = form_->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
        if (state == wsMinimized)
            s |= Qt::WindowMinimized;
        else if (state == wsMaximized)
            s |= Qt::WindowMaximized;
        form_->setWindowState(s);
    }

    QString ActiveControlName() override
    {
        QWidget* focus = form_->focusWidget();
        return focus && focus != form_ && form_->isAncestorOf(focus) ? focus->objectName() : QString();
    }

    void FocusControl(const QString& name) override
    {
        auto* control = qobject_cast<QWidget*>(FindFormComponent(form_, name));
        // isVisibleTo asks whether the control would show once the form does, so this also works
        // before the form is visible.
        if (control && control->isVisibleTo(form_) && control->isEnabled())
            control->setFocus();
    }

    void Repaint() override { form_->update(); }

    void Hook(TStorage* storage) override
    {
        storage_ = storage;
        // Read again because a wrapper made while the form was still under construction would have
        // seen the name of a base class.
        className_ = QString::fromLatin1(form_->metaObject()->className());
        form_->installEventFilter(this);
    }

    void Unhook() override
    {
        // form_ is a QPointer and turns null when the widget is destroyed, so unhooking after that
        // is harmless.
        if (form_)
            form_->removeEventFilter(this);
        storage_ = nullptr;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != form_ || !storage_)
            return false;
        switch (event->type()) {
        // Returning false lets the event go on to the form after the storage has handled it.
        case QEvent::Show: Application::GuardedCall([this] { storage_->FormShow(); }); return false;
        case QEvent::Hide: Application::GuardedCall([this] { storage_->FormHide(); }); return false;
        case QEvent::Close: {
            // The form's own handler decides first; the state is saved when it lets the form close.
            watched->event(event);
            const bool canClose = event->isAccepted();
            Application::GuardedCall([this, canClose] { storage_->FormCloseQuery(canClose); });
            return true;
        }
        default: return false;
        }
    }

private:
    QPointer<QWidget> form_;
    QString className_;
    TStorage* storage_ = nullptr;
};

} // namespace

std::unique_ptr<IStorageForm> MakeStorageForm(QObject* owner)
{
    auto* widget = qobject_cast<QWidget*>(owner);
    // Child widgets are refused as well as owners that are not widgets; the caller gets null for
    // both.
    if (!widget || !widget->isWindow())
        return nullptr;
    return std::make_unique<TStorageForm>(widget);
}

// Storages get at forms through this factory, so it has to be set before the first storage needs
// one.
void InitializeStoragesForm() { SetStorageFormFactory(&MakeStorageForm); }

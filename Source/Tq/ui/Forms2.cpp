// Idle wait and form positions.
#include "Forms2.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QVariant>
#include <QWidget>

namespace {

TIdleWaitHook g_idleWaitHook; // the process-wide idle hook; the macro host sets it

const char* const kPositionProperty = "Position";

} // namespace

TIdleWaitHook SetIdleWaitHook(TIdleWaitHook hook)
{
    std::swap(g_idleWaitHook, hook);
    return hook;
}

const TIdleWaitHook& IdleWaitHook()
{
    return g_idleWaitHook;
}

void IdleWait()
{
    if (g_idleWaitHook) {
        g_idleWaitHook();
        return;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void SetFormPositionKind(QWidget* form, TPosition position)
{
    form->setProperty(kPositionProperty, static_cast<int>(position));
}

TPosition FormPositionKind(const QWidget* form)
{
    const QVariant v = form->property(kPositionProperty);
    return v.isValid() ? static_cast<TPosition>(v.toInt()) : poDesigned;
}

void CenterOverOwner(int width, int height, int& x, int& y)
{
    const QPoint p = CenterOverOwner(QSize(width, height));
    x = p.x();
    y = p.y();
}

void GetFormPosition(const QWidget* form, int& x, int& y)
{
    x = form->x();
    y = form->y();
    switch (FormPositionKind(form)) {
    case poScreenCenter:
    case poDesktopCenter:
    case poMainFormCenter:
    case poOwnerFormCenter: CenterOverOwner(form->width(), form->height(), x, y); break;
    default: break;
    }
}

#include "EventsPending.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <glib.h>

bool EventsPending()
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return false;
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread());
    if (!dispatcher)
        return false;
    // The glib dispatcher keeps window-system input, posted events and timers as sources of the
    // thread's main context; asking it prepares and polls them without dispatching anything.
    if (dispatcher->inherits("QEventDispatcherGlib"))
        return g_main_context_pending(g_main_context_get_thread_default()) != FALSE;
    return true;
}

#include "EventsPending.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <glib.h>

#include <algorithm>
#include <vector>

bool EventsPending()
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return false;
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread());
    if (!dispatcher)
        return false;
    if (!dispatcher->inherits("QEventDispatcherGlib"))
        return true;
    // Whatever wakes the loop (window-system input read by its reader thread, events posted from
    // any thread) signals one of the descriptors of the thread's main context; they are polled
    // here without running the sources' own prepare and check, which must not be nested inside
    // a dispatch.
    GMainContext* context = g_main_context_get_thread_default();
    if (!context)
        context = g_main_context_default();
    if (!g_main_context_acquire(context))
        return true;
    std::vector<GPollFD> fds(16);
    gint timeout = 0;
    int count = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), int(fds.size()));
    if (count > int(fds.size())) {
        fds.resize(size_t(count));
        count = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), count);
    }
    g_main_context_release(context);
    fds.resize(size_t(std::max(0, count)));
    for (GPollFD& fd : fds) {
        fd.revents = 0;
        // Writable sockets are no news; only input counts.
        fd.events &= G_IO_IN | G_IO_PRI;
    }
    if (g_poll(fds.data(), guint(fds.size()), 0) <= 0)
        return false;
    for (const GPollFD& fd : fds)
        if (fd.events != 0 && (fd.revents & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR)))
            return true;
    return false;
}

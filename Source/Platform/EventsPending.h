// Whether the calling GUI thread's event loop has been woken since it last looked: window-system
// input, events posted from any thread, ready sockets (timers do not count). Long computations on
// that thread poll it to hand the loop back before the user notices.
#pragma once

// True when the loop of the application's thread has events ready; also true when the event
// dispatcher in use cannot be asked (the caller then yields rather than risk holding input up).
// False outside the application's thread or without an application.
bool EventsPending();

// The window contexts of the canvas over widgets: each window shows a backing image of its size
// in place of its own painting once a context is taken (see GetDC in Canvas.h).
#pragma once
#include "CanvasServices.h"

// The contexts the application object and the platform's GUI start-up step install.
IWindowContexts& BackingWindowContexts();

// The hot-track painting hook of tool bars drawn with gradients: called with the button's state
// (2 hot, 4 checked or down, 5 hot and pressed) to paint its background; the map view's toolbar
// unit installs it at start-up. Without a hook nothing is drawn there.
#pragma once
#include <QRect>
#include <functional>

class QPainter;

using THotTrackPaintHook = std::function<void(int part, QPainter& canvas, const QRect& rect)>;

THotTrackPaintHook SetHotTrackPaintHook(THotTrackPaintHook hook);
const THotTrackPaintHook& HotTrackPaintHook();
void PaintHotTrack(int part, QPainter& canvas, const QRect& rect);

// The tool bars' hot-track painting hook.
#include "ComCtrls2.h"

namespace {

THotTrackPaintHook g_hotTrackPaintHook; // process-wide; set by the toolbar unit's start-up step

} // namespace

THotTrackPaintHook SetHotTrackPaintHook(THotTrackPaintHook hook)
{
    std::swap(g_hotTrackPaintHook, hook);
    return hook;
}

const THotTrackPaintHook& HotTrackPaintHook()
{
    return g_hotTrackPaintHook;
}

void PaintHotTrack(int part, QPainter& canvas, const QRect& rect)
{
    if (g_hotTrackPaintHook)
        g_hotTrackPaintHook(part, canvas, rect);
}

// The hot-track painting hook of tool bars drawn with gradients: called with the button's state
// (2 hot, 4 checked or down, 5 hot and pressed) to paint its background; the map view's toolbar
// unit installs it at start-up. Without a hook nothing is drawn there.
#pragma once
#include <QRect>
#include <functional>

class QPainter;
class QPlainTextEdit;
class QString;

using THotTrackPaintHook = std::function<void(int part, QPainter& canvas, const QRect& rect)>;

THotTrackPaintHook SetHotTrackPaintHook(THotTrackPaintHook hook);
const THotTrackPaintHook& HotTrackPaintHook();
void PaintHotTrack(int part, QPainter& canvas, const QRect& rect);

// The text requests of a multi-line edit's buffer message.
enum TBufferMessage { bmGetText, bmGetSelText, bmGetLine };
// Fills Text, whose size on entry is the buffer's capacity, with the requested text (the whole
// text, the selection, or line WParam) and cuts it to the returned length, which never exceeds
// that capacity; a line that does not exist gives 0.
int SendBufferMessage(QPlainTextEdit* edit, TBufferMessage message, int wParam, QString& text);

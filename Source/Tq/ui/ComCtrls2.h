// The hot-track painting hook of tool bars drawn with gradients: called with the button's state
// (2 hot, 4 checked or down, 5 hot and pressed) to paint its background; the map view's toolbar
// unit installs it at start-up. Without a hook nothing is drawn there.
#pragma once
#include <QRect>
#include <QToolButton>
#include <functional>

class QPainter;
class QPlainTextEdit;
class QString;

using THotTrackPaintHook = std::function<void(int part, QPainter& canvas, const QRect& rect)>;

THotTrackPaintHook SetHotTrackPaintHook(THotTrackPaintHook hook);
const THotTrackPaintHook& HotTrackPaintHook();
void PaintHotTrack(int part, QPainter& canvas, const QRect& rect);

// The hook's part for a tool button's state: 2 hot, 4 checked or down, 5 hot and pressed; 0 when
// nothing is hot-tracked (a checked button shows its state without the pointer).
int HotTrackPart(bool hot, bool down, bool checked);

// A tool button of a tool bar drawn with gradients: its hot, pressed and checked backgrounds come
// from PaintHotTrack (a second call with part 2 for the drop-down arrow of a menu button), its
// picture and caption from the style.
class TGradientToolButton : public QToolButton {
public:
    using QToolButton::QToolButton;
    // The drop-down arrow part of the button, empty without one.
    QRect ArrowRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The text requests of a multi-line edit's buffer message.
enum TBufferMessage { bmGetText, bmGetSelText, bmGetLine };
// Fills Text, whose size on entry is the buffer's capacity, with the requested text (the whole
// text, the selection, or line WParam) and cuts it to the returned length, which never exceeds
// that capacity; a line that does not exist gives 0.
int SendBufferMessage(QPlainTextEdit* edit, TBufferMessage message, int wParam, QString& text);

// The tool bars' hot-track painting hook.
#include "ComCtrls2.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <algorithm>

namespace {

THotTrackPaintHook g_hotTrackPaintHook; // process-wide; set by the toolbar unit's start-up step

} // namespace

// After the swap the parameter holds the previous hook, so the caller gets it back and can restore
// it later.
THotTrackPaintHook SetHotTrackPaintHook(THotTrackPaintHook hook)
{
    std::swap(g_hotTrackPaintHook, hook);
    return hook;
}

// Refers to the global itself, so it changes with the next SetHotTrackPaintHook; copy it to keep a
// particular hook.
const THotTrackPaintHook& HotTrackPaintHook() { return g_hotTrackPaintHook; }

void PaintHotTrack(int part, QPainter& canvas, const QRect& rect)
{
    // Calling an empty std::function throws, hence the test.
    if (g_hotTrackPaintHook)
        g_hotTrackPaintHook(part, canvas, rect);
}

int SendBufferMessage(QPlainTextEdit* edit, TBufferMessage message, int wParam, QString& text)
{
    QString source;
    if (edit) {
        switch (message) {
        case bmGetText: source = edit->toPlainText(); break;
        case bmGetSelText:
            // The selection in plain form: paragraph separators become line breaks.
            source = edit->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n');
            break;
        case bmGetLine:
            if (wParam >= 0 && wParam < edit->document()->blockCount())
                source = edit->document()->findBlockByNumber(wParam).text();
            break;
        }
    }
    // The caller's string size is the limit: 25 characters requested into a text of size 10 give
    // 10. With a null edit the source is empty, so text is emptied and 0 returned.
    const int length = static_cast<int>(std::min(source.size(), text.size()));
    text = source.left(length);
    return length;
}

int HotTrackPart(bool hot, bool down, bool checked)
{
    if (down || checked)
        return hot ? 5 : 4;
    return hot ? 2 : 0;
}

QRect TGradientToolButton::ArrowRect() const
{
    // Only this popup mode has a separate arrow area; callers take the empty rectangle as "no
    // arrow".
    if (popupMode() != QToolButton::MenuButtonPopup)
        return {};
    QStyleOptionToolButton option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ToolButton, &option, QStyle::SC_ToolButtonMenu, this);
}

void TGradientToolButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const bool hot = isEnabled() && underMouse();
    const int part = HotTrackPart(hot, isDown(), isChecked());
    const QRect arrow = ArrowRect();
    // The hook paints first and the style's label goes over it. Once any part is painted, the
    // arrow gets part 2, even on a checked button without the pointer, whose main area gets part
    // 4.
    if (part != 0) {
        PaintHotTrack(part, p, arrow.isEmpty() ? rect() : rect().adjusted(0, 0, -arrow.width(), 0));
        if (!arrow.isEmpty())
            PaintHotTrack(2, p, arrow);
    }
    // The style adds picture and caption only: no bevel of its own over the hook's background.
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_Sunken | QStyle::State_On | QStyle::State_Raised);
    option.rect = arrow.isEmpty() ? rect() : rect().adjusted(0, 0, -arrow.width(), 0);
    style()->drawControl(QStyle::CE_ToolButtonLabel, &option, &p, this);
    // An instant popup has no arrow area, so a 7 x 7 mark is put in the lower right corner, two
    // pixels from the edges.
    if (!arrow.isEmpty() || popupMode() == QToolButton::InstantPopup) {
        QStyleOption indicator;
        indicator.initFrom(this);
        indicator.rect = !arrow.isEmpty() ? arrow.adjusted(2, 2, -2, -2) : QRect(width() - 9, height() - 9, 7, 7);
        style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &indicator, &p, this);
    }
}

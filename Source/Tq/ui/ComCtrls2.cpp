// The tool bars' hot-track painting hook.
#include "ComCtrls2.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <algorithm>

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
    const int length = static_cast<int>(std::min(source.size(), text.size()));
    text = source.left(length);
    return length;
}

// Window contexts over backing images: the widget half of the canvas, installed as its
// IWindowContexts.
#include "CanvasWindows.h"

#include "Canvas.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <map>
#include <memory>

namespace {

// Shows a window's backing image in place of the window's own painting.
class TBackingFilter : public QObject {
public:
    // The declaration order matters: members are destroyed in reverse, so the canvas goes before
    // the painter it points to, and the painter goes before the image it draws on.
    QImage Image;
    std::unique_ptr<QPainter> Painter;
    std::unique_ptr<TCanvas> Canvas;

    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        // While a context is out, paint events pass through to the window itself; the image is
        // shown only after ReleaseDC has dropped the painter.
        if (Event->type() != QEvent::Paint || Painter)
            return false;
        auto* W = static_cast<QWidget*>(Watched);
        QPainter P(W);
        P.drawImage(0, 0, Image);
        return true;
    }
};

std::map<QWidget*, TBackingFilter*>& Backings()
{
    static std::map<QWidget*, TBackingFilter*> Map;
    return Map;
}

class TBackingContexts final : public IWindowContexts {
public:
    HDC GetDC(HWND Wnd) override;
    void ReleaseDC(HWND Wnd, HDC DC) override;
    QImage BackingImage(HWND Wnd) override;
};

} // namespace

HDC TBackingContexts::GetDC(HWND Wnd)
{
    if (Wnd == nullptr)
        return nullptr;
    auto& Map = Backings();
    auto It = Map.find(Wnd);
    TBackingFilter* B = nullptr;
    if (It == Map.end()) {
        B = new TBackingFilter;
        B->setParent(Wnd);
        Wnd->installEventFilter(B);
        Map.emplace(Wnd, B);
        // The filter is a child of the window and is deleted with it. Erasing the entry here keeps
        // a later window at the same address from finding a dangling filter.
        QObject::connect(Wnd, &QObject::destroyed, [Wnd] { Backings().erase(Wnd); });
        // At least 1 by 1, because a painter cannot draw on a null image.
        B->Image = QImage(std::max(Wnd->width(), 1), std::max(Wnd->height(), 1), QImage::Format_ARGB32_Premultiplied);
        B->Image.fill(Wnd->palette().color(Wnd->backgroundRole()));
    } else {
        B = It->second;
        if (B->Canvas)
            return B->Canvas.get();
        // The image follows the window's size only between contexts. Going from 200x100 to 300x80
        // keeps the top left 200x80 of the drawing and fills the 100 new columns with the
        // background. An empty window keeps the old image.
        if (B->Image.size() != Wnd->size() && !Wnd->size().isEmpty()) {
            QImage Resized(Wnd->size(), QImage::Format_ARGB32_Premultiplied);
            Resized.fill(Wnd->palette().color(Wnd->backgroundRole()));
            QPainter(&Resized).drawImage(0, 0, B->Image);
            B->Image = std::move(Resized);
        }
    }
    B->Painter = std::make_unique<QPainter>(&B->Image);
    B->Canvas = std::make_unique<TCanvas>(B->Painter.get());
    B->Canvas->SetPixelsPerInch(Wnd->logicalDpiX());
    B->Canvas->SetPen(MakeGdiPen(clBlack, psSolid, 1));
    B->Canvas->SetBrush(MakeBrush(clWhite, bsSolid));
    return B->Canvas.get();
}

void TBackingContexts::ReleaseDC(HWND Wnd, HDC DC)
{
    auto& Map = Backings();
    const auto It = Map.find(Wnd);
    // The null test is needed because, after a release, the stored canvas is null too and would
    // match a null DC.
    if (It == Map.end() || It->second->Canvas.get() != DC || DC == nullptr)
        return;
    It->second->Canvas.reset();
    It->second->Painter.reset();
    Wnd->update();
}

QImage TBackingContexts::BackingImage(HWND Wnd)
{
    const auto It = Backings().find(Wnd);
    return It == Backings().end() ? QImage() : It->second->Image;
}

IWindowContexts& BackingWindowContexts()
{
    static TBackingContexts Contexts;
    return Contexts;
}

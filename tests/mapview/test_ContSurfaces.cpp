// The map view's six surfaces: each draws into its own buffer, model surfaces in flat
// coordinates, the screen ones by exclusive-or; the GDI+ switches; and a surface whose buffer the
// view replaced refuses to draw instead of writing into released pixels.
#include "ContSurfaces.h"
#include "Contains.h"
#include "ScriptHandles.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// TColor keeps red in its lowest byte, the reverse of QRgb, so image pixels are compared through
// Rgb below.
constexpr TColor Red = 0x0000FF;

// host_ owns the view as its Qt parent. A test may delete the view earlier, which also takes it
// out of the host, but must then set view_ to null.
class ContSurfacesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_ = std::make_unique<QWidget>();
        host_->resize(300, 200);
        host_->show();
        view_ = new TCustomContainer(host_.get());
        view_->SetScrollBars(ssNone);
        view_->SetColor(clWhite);
        view_->resize(128, 96);
        // Flat (0, 100) at the top-left pixel, two pixels per flat unit.
        view_->ChangeView({0, 100}, 0, 2);
        view_->show();
        Refresher().RunUntilDone();
    }
    std::unique_ptr<QWidget> host_;
    TCustomContainer* view_ = nullptr;
};

// Gives the colour as QImage::pixel returns it for an opaque picture, with the alpha byte set.
QRgb Rgb(TColor C) { return ColorToQColor(C).rgb() | 0xFF000000u; }

TEST_F(ContSurfacesTest, EachSurfaceDrawsIntoItsBufferInItsCoordinates)
{
    using Getter = std::function<TContainerSurface*(TCustomContainer&)>;
    // One row for each surface: how to get it, the image its drawing must reach, whether it takes
    // flat coordinates, and its GDI+ switch in a new view.
    struct Case {
        const char* Name;
        Getter Get;
        std::function<const QImage&(TCustomContainer&)> Buffer;
        bool Model;
        bool GdiPlus;
    };
    const Case cases[] = {
        {"content-model", [](TCustomContainer& v) { return v.GetContentModelSurface(); },
         [](TCustomContainer& v) -> const QImage& { return v.GetContentBitmap(); }, true, true},
        {"memory-model", [](TCustomContainer& v) { return v.GetMemoryModelSurface(); },
         [](TCustomContainer& v) -> const QImage& { return v.GetOverlayBitmap(); }, true, false},
        {"screen-model", [](TCustomContainer& v) { return v.GetScreenModelSurface(); },
         [](TCustomContainer& v) -> const QImage& { return v.ScreenLayer(); }, true, true},
        {"content-device", [](TCustomContainer& v) { return v.GetContentDeviceSurface(); },
         [](TCustomContainer& v) -> const QImage& { return v.GetContentBitmap(); }, false, true},
        {"memory-device", [](TCustomContainer& v) { return v.GetMemoryDeviceSurface(); },
         [](TCustomContainer& v) -> const QImage& { return v.GetOverlayBitmap(); }, false, false},
        {"screen-device", [](TCustomContainer& v) { return v.GetScreenDeviceSurface(); },
         [](TCustomContainer& v) -> const QImage& { return v.ScreenLayer(); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TContainerSurface* s = c.Get(*view_);
        EXPECT_EQ(s->Container(), view_);
        EXPECT_EQ(s->GetUseGdiPlus(), c.GdiPlus);
        // The mode in use has to agree with the switch, not just the stored flag.
        EXPECT_EQ(s->Mode(), c.GdiPlus ? TModelSurface::ModeGdiPlus : TModelSurface::ModeGdi);
        // Pixels 20..39 x 10..29: flat 10..20 x 95..85 for the model surfaces.
        const TFlatRect r = c.Model ? TFlatRect{10, 95, 20, 85} : TFlatRect{20, 10, 40, 30};
        // Both rectangles start on the same pixel. For the model surfaces (10 - 0) * 2 = 20 and
        // (100 - 95) * 2 = 10; the device surfaces take 20 and 10 as they are.
        EXPECT_EQ(s->ToDevice({r.Left, r.Top}), (TPoint{20, 10}));
        // A clear pen leaves only the filling, so no outline can blur the borders of the tested
        // area.
        s->SetPen(Red, psClear, 1, 0);
        s->SetBrush(Red, bsSolid);
        s->FillRectangle(r);
        const QImage& b = c.Buffer(*view_);
        // Told apart by the address of the image, which covers both screen rows without another
        // field in the table.
        const bool screen = &b == &view_->ScreenLayer();
        // The screen layer starts black and is combined with the picture by exclusive-or.
        EXPECT_EQ(b.pixel(30, 20) & 0xFFFFFF, Rgb(Red) & 0xFFFFFF);
        // X 50 lies right of the rectangle, which ends at 39, so the ground must be untouched:
        // black in the screen layer, white elsewhere.
        EXPECT_EQ(b.pixel(50, 20) & 0xFFFFFF, screen ? 0u : 0xFFFFFFu);
        if (screen) {
            // Pen and brush are not set again: fetching the surface anew keeps them while the
            // buffer is the same. The second fill also leaves the layer black for the next screen
            // row.
            c.Get(*view_)->FillRectangle(r);
            EXPECT_EQ(b.pixel(30, 20) & 0xFFFFFF, 0u) << "drawn twice is gone";
        }
    }
}

TEST_F(ContSurfacesTest, SwitchIsStoredInTheViewAndReattachesTheSurface)
{
    TContainerSurface* s = view_->GetContentDeviceSurface();
    EXPECT_EQ(s->Mode(), TModelSurface::ModeGdiPlus);
    // Attach both changes the surface at once and stores the switch in the view, from where
    // GetUseGdiPlus reads it.
    s->Attach(false);
    EXPECT_FALSE(s->GetUseGdiPlus());
    EXPECT_EQ(s->Mode(), TModelSurface::ModeGdi);
    // The view hands it out again with the stored switch.
    EXPECT_EQ(view_->GetContentDeviceSurface(), s);
    EXPECT_EQ(s->Mode(), TModelSurface::ModeGdi);
    // The switch belongs to the surface kind: the model surface on the same buffer keeps its own.
    EXPECT_TRUE(view_->GetContentModelSurface()->GetUseGdiPlus());
}

TEST_F(ContSurfacesTest, SurfaceOfAReplacedBufferRefusesUntilHandedOutAgain)
{
    TContainerSurface* s = view_->GetContentDeviceSurface();
    s->SetBrush(Red, bsSolid);
    view_->resize(300, 200); // a larger content image
    // The refusal below depends on the view having really made a larger image, so the test stops
    // here if it has not.
    ASSERT_GE(view_->GetContentBitmap().width(), 300);
    EXPECT_THROW(s->FillRectangle({0, 0, 10, 10}), ESurfaceException);

    s = view_->GetContentDeviceSurface();
    // Pen and brush are set anew for the new buffer; nothing chosen before the resize is relied
    // on.
    s->SetPen(Red, psClear, 1, 0);
    s->SetBrush(Red, bsSolid);
    s->FillRectangle({250, 150, 260, 160});
    // This pixel lies outside the former 128 x 96 view, so the drawing must have reached the new
    // image.
    EXPECT_EQ(view_->GetContentBitmap().pixel(255, 155), Rgb(Red));
}

TEST_F(ContSurfacesTest, SurfaceWithoutAViewSaysSo)
{
    // With a null view there is neither a buffer nor a stored switch nor a transformation, so each
    // of these calls has to throw.
    TContainerContentDeviceSurface orphan(nullptr);
    EXPECT_THROW(orphan.Attach(true), Exception);
    EXPECT_THROW(orphan.GetUseGdiPlus(), Exception);
    EXPECT_THROW(orphan.ToDevice({1, 1}), Exception);
}

TEST_F(ContSurfacesTest, TwinReachesTheSurfaceAndItsSwitchThroughTheDispatch)
{
    TContainerSurface* s = view_->GetContentDeviceSurface();
    // The reference held here keeps the twin alive after the view and the surface are gone, which
    // the end of the test needs.
    const ComPtr<ICustomSurface> twin = s->GetAutomationObject();
    ASSERT_TRUE(twin);
    EXPECT_EQ(s->GetAutomationObject().Get(), twin.Get()) << "one twin per surface";
    const ComPtr<IDispatch> d = ComPtr<IUnknown>(twin).As<IDispatch>();
    ASSERT_TRUE(d);
    EXPECT_TRUE(ComPtr<IUnknown>(twin).As<IContainerSurface>());
    EXPECT_TRUE(ComPtr<IUnknown>(twin).As<IModelSurface>());

    DISPID mode = 0, fill = 0, brush = 0, pen = 0, gdiPlus = 0;
    ASSERT_EQ(d->GetIDsOfNames(QStringLiteral("Mode"), &mode), S_OK);
    ASSERT_EQ(d->GetIDsOfNames(QStringLiteral("FillRectangle"), &fill), S_OK);
    ASSERT_EQ(d->GetIDsOfNames(QStringLiteral("SetBrush"), &brush), S_OK);
    ASSERT_EQ(d->GetIDsOfNames(QStringLiteral("SetPen"), &pen), S_OK);
    ASSERT_EQ(d->GetIDsOfNames(QStringLiteral("UseGdiPlus"), &gdiPlus), S_OK);
    EXPECT_EQ(gdiPlus, mode + 3) << "the switch follows the model surface's members";

    TVariant r;
    ASSERT_EQ(d->Invoke(gdiPlus, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_TRUE(r.ToBoolean());
    const std::vector<TVariant> off{TVariant(false)};
    ASSERT_EQ(d->Invoke(gdiPlus, DISPATCH_PROPERTYPUT, off, nullptr), S_OK);
    EXPECT_FALSE(view_->GetContentDeviceSurface()->GetUseGdiPlus()) << "the view keeps the new switch";
    // The put did more than store a flag: the surface has already changed over to GDI.
    ASSERT_EQ(d->Invoke(mode, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.ToInteger(), TModelSurface::ModeGdi);

    // Drawing members of the shared table act on the view's buffer.
    const std::vector<TVariant> penArgs{TVariant(int32_t(Red)), TVariant(1.0), TVariant(int32_t(psClear))};
    const std::vector<TVariant> brushArgs{TVariant(int32_t(Red)), TVariant(int32_t(bsSolid))};
    // Left, top, right, bottom in pixels, as this is a device surface; the tested pixel (30, 20)
    // lies in the middle.
    const std::vector<TVariant> rect{TVariant(20.0), TVariant(10.0), TVariant(40.0), TVariant(30.0)};
    // Through the dispatch SetPen takes colour, width, style, whereas the C++ method takes the
    // style before the width.
    ASSERT_EQ(d->Invoke(pen, DISPATCH_METHOD, penArgs, &r), S_OK);
    ASSERT_EQ(d->Invoke(brush, DISPATCH_METHOD, brushArgs, &r), S_OK);
    ASSERT_EQ(d->Invoke(fill, DISPATCH_METHOD, rect, &r), S_OK);
    EXPECT_EQ(view_->GetContentBitmap().pixel(30, 20), Rgb(Red));

    // Once the view and its surfaces are gone the twin answers errors, never a crash.
    delete view_;
    // The fixture must not keep the dangling pointer; the host no longer knows the deleted child
    // and will not delete it again.
    view_ = nullptr;
    EXPECT_NE(d->Invoke(gdiPlus, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_NE(d->Invoke(gdiPlus, DISPATCH_PROPERTYPUT, off, nullptr), S_OK);
    EXPECT_NE(d->Invoke(fill, DISPATCH_METHOD, rect, &r), S_OK);
}

TEST_F(ContSurfacesTest, ViewSurfaceContextAttachesAPlainSurfaceUntilTheViewGoes)
{
    // Resolves the name and invokes it in one step. It uses EXPECT because the ASSERT macros of
    // Google Test only work in functions returning void.
    const auto call = [](IDispatch* d, const char* name, uint16_t flags, std::vector<TVariant> args, TVariant* r) {
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
        return d->Invoke(id, flags, args, r);
    };
    TContainerSurface* s = view_->GetContentDeviceSurface();
    s->Attach(false);
    const ComPtr<IDispatch> viewTwin = ComPtr<IUnknown>(s->GetAutomationObject()).As<IDispatch>();
    TVariant dc;
    // The context reaches a script as an integer handle, and 0 would mean there is none to attach.
    ASSERT_EQ(call(viewTwin.Get(), "DC", DISPATCH_PROPERTYGET, {}, &dc), S_OK);
    ASSERT_NE(dc.ToInt64(), 0);

    // A twin created on its own, with a surface that belongs to no view.
    const ComPtr<TCModelSurface> plain = CreateAutoObject<TCModelSurface>(nullptr);
    IDispatch* p = static_cast<IModelSurface*>(plain.Get());
    TVariant r;
    ASSERT_EQ(call(p, "AttachDC", DISPATCH_METHOD, {dc, TVariant(false)}, &r), S_OK);
    ASSERT_EQ(
        call(p, "SetPen", DISPATCH_METHOD, {TVariant(int32_t(Red)), TVariant(1.0), TVariant(int32_t(psClear))}, &r),
        S_OK);
    ASSERT_EQ(call(p, "SetBrush", DISPATCH_METHOD, {TVariant(int32_t(Red)), TVariant(int32_t(bsSolid))}, &r), S_OK);
    // Device pixels: the plain surface knows nothing of the view's coordinates.
    ASSERT_EQ(
        call(p, "FillRectangle", DISPATCH_METHOD, {TVariant(60.0), TVariant(40.0), TVariant(70.0), TVariant(50.0)}, &r),
        S_OK);
    EXPECT_EQ(view_->GetContentBitmap().pixel(65, 45), Rgb(Red));
    // Lets go of the view's context while the view still exists.
    plain->GetSurface()->Detach();

    delete view_;
    view_ = nullptr;
    // The integer in dc outlives the view, but its handle is no longer registered: it resolves to
    // null, and attaching it is refused as a wrong argument instead of reaching released memory.
    EXPECT_EQ(ResolveScriptHandle(dc.ToInt64(), TScriptHandleKind::DeviceContext), nullptr);
    EXPECT_EQ(call(p, "AttachDC", DISPATCH_METHOD, {dc, TVariant(false)}, &r), DISP_E_TYPEMISMATCH);
}

// A plain surface attached by a script to one of the view's contexts: when the view goes or
// replaces the pixels under the context, the next drawing call refuses, the surface detaches, and
// the context read from the view again draws on the new pixels.
TEST_F(ContSurfacesTest, PlainSurfaceOnAViewContextRefusesOnceTheContextDies)
{
    const auto get = [](IDispatch* d, const char* name) {
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
        TVariant r;
        EXPECT_EQ(d->Invoke(id, DISPATCH_PROPERTYGET, {}, &r), S_OK) << name;
        return r;
    };
    const auto attach = [](IDispatch* d, const TVariant& dc) {
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(QStringLiteral("AttachDC"), &id), S_OK);
        TVariant r;
        const std::vector<TVariant> args{dc, TVariant(false)};
        return d->Invoke(id, DISPATCH_METHOD, args, &r);
    };
    struct Case {
        const char* Context;
        bool DeleteView; // otherwise the view grows and makes new buffers
    };
    // Each of the two contexts meets both ways of losing its pixels.
    const Case cases[] = {{"ContentDC", true}, {"ContentDC", false}, {"CanvasDC", true}, {"CanvasDC", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Context) + (c.DeleteView ? ", view deleted" : ", view resized"));
        // Each round ends with the view deleted, so from the second one on the fixture is built
        // anew, host included.
        if (!view_)
            SetUp();
        const ComPtr<IDispatch> viewTwin = view_->GetAutoObject();
        const TVariant dc = get(viewTwin.Get(), c.Context);
        ASSERT_NE(dc.ToInt64(), 0);
        const ComPtr<TCModelSurface> plain = CreateAutoObject<TCModelSurface>(nullptr);
        IDispatch* p = static_cast<IModelSurface*>(plain.Get());
        // Belongs to plain, so the reference holds for the whole round, also after the view is
        // gone.
        TModelSurface& s = *plain->GetSurface();
        ASSERT_EQ(attach(p, dc), S_OK);
        s.SetPen(Red, psClear, 1, 0);
        s.SetBrush(Red, bsSolid);
        s.FillRectangle({60, 40, 70, 50});

        if (c.DeleteView) {
            delete view_;
            view_ = nullptr;
        } else {
            view_->resize(300, 200);
            // Asks for the screen layer at the new size, so that the CanvasDC round also meets
            // replaced pixels.
            view_->ScreenLayer();
            ASSERT_GE(view_->GetContentBitmap().width(), 300);
        }
        // Caught by hand because the message is checked too. An exception of another type is not
        // caught here and fails the test.
        try {
            s.FillRectangle({0, 0, 10, 10});
            ADD_FAILURE() << "drew on a dead context";
        } catch (const ESurfaceException& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Контекст устройства поверхности уже разрушен"));
        }
        // The refused call itself has detached the surface; the test never called Detach before
        // this point.
        EXPECT_EQ(s.Mode(), TModelSurface::ModeDetached);

        if (!c.DeleteView) {
            // Read again, the context names the new pixels.
            ASSERT_EQ(attach(p, get(viewTwin.Get(), c.Context)), S_OK);
            // Pen and brush are chosen again after the new attachment. The rectangle lies beyond
            // the old 128 x 96 pixels, so only the new image can show it.
            s.SetPen(Red, psClear, 1, 0);
            s.SetBrush(Red, bsSolid);
            s.FillRectangle({250, 150, 260, 160});
            // ContentDC draws on the content image, CanvasDC on the screen layer.
            const QImage& pixels =
                std::string(c.Context) == "ContentDC" ? view_->GetContentBitmap() : view_->ScreenLayer();
            EXPECT_EQ(pixels.pixel(255, 155), Rgb(Red));
            // Detached before the view is deleted, so the surface does not hold a dying context.
            s.Detach();
        }
        // In the rounds that deleted the view already the pointer is null and this does nothing.
        delete view_;
        view_ = nullptr;
    }
}

} // namespace

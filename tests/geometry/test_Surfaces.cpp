// Drawing surfaces in both modes, drawn offscreen: attachment rules and their messages, device
// rounding, colours, text and the edge cases of empty figures and missing tools.
#include "Surfaces.h"

#include "ScriptHandles.h"
#include "TestSupport.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

using testsupport::messageOf;

namespace {

struct TTarget {
    QImage Image{120, 120, QImage::Format_RGB32};
    std::unique_ptr<TCanvas> DC;
    TTarget()
    {
        Image.fill(Qt::white);
        DC = TCanvas::OnDevice(&Image);
    }
    TColor At(int X, int Y)
    {
        DC.reset(); // ends painting
        return QColorToColor(Image.pixelColor(X, Y));
    }
};

} // namespace

TEST(Surfaces, AttachRulesAndMessages)
{
    TModelSurface S;
    EXPECT_EQ(S.Mode(), 0);
    EXPECT_EQ(messageOf([&] { S.Line(0, 0, 1, 1); }), QStringLiteral("Метод Attach не вызван"));
    EXPECT_EQ(messageOf([&] { S.GetCanvas(); }), QStringLiteral("Surface находится не в режиме GDI"));
    EXPECT_EQ(messageOf([&] { S.AttachDC(nullptr, false); }), QStringLiteral("Параметр ADC не задан"));
    EXPECT_EQ(messageOf([&] { S.AttachWindow(nullptr, true); }), QStringLiteral("Параметр ADC не задан"));
    EXPECT_EQ(S.Mode(), 0);

    TTarget T;
    S.AttachDC(T.DC.get(), true);
    EXPECT_EQ(S.Mode(), 2);
    EXPECT_EQ(messageOf([&] { S.GetCanvas(); }), QStringLiteral("Surface находится не в режиме GDI"));
    EXPECT_EQ(messageOf([&] { S.GetDC(); }), QStringLiteral("Surface находится не в режиме GDI"));
    EXPECT_NE(S.GetGraphics(), nullptr);
    // Attaching again detaches first: the antialiased canvas goes.
    S.AttachDC(T.DC.get(), false);
    EXPECT_EQ(S.Mode(), 1);
    EXPECT_EQ(messageOf([&] { S.GetGraphics(); }), QStringLiteral("Surface находится не в режиме GDI+"));
    EXPECT_EQ(S.GetDC(), T.DC.get());
    S.Detach();
    EXPECT_EQ(S.Mode(), 0);
}

TEST(Surfaces, WindowContextIsTakenOnFirstCanvas)
{
    QWidget W;
    W.resize(40, 40);
    TModelSurface S;
    S.AttachWindow(&W, false);
    EXPECT_EQ(S.GetDC(), nullptr);
    S.GetCanvas();
    EXPECT_NE(S.GetDC(), nullptr);
    S.SetPen(clBlack, psClear, 1, 2);
    S.SetBrush(clRed, bsSolid);
    S.FillRectangle(SurfaceRect(0, 0, 40, 40));
    S.Detach();
    EXPECT_EQ(QColorToColor(WindowBackingImage(&W).pixelColor(20, 20)), clRed);
}

TEST(Surfaces, DeviceRoundingIsHalfToEven)
{
    TModelSurface S;
    EXPECT_EQ(S.ToDevice({0.5, 1.5}), (TPoint{0, 2}));
    EXPECT_EQ(S.ToDevice({2.5, -0.5}), (TPoint{2, 0}));
    EXPECT_EQ(S.ToDevice(NullPoint), NullTPoint);
    const TSurfacePoint Src[] = {{0.5, 0}, {1.5, 0}, {2.49, 3.51}};
    TPoint Dst[3];
    S.ToDevicePoints(Src, Dst, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Dst[i], S.ToDevice(Src[i]));
}

TEST(Surfaces, BothModesFillAndOutlineInResolvedColours)
{
    for (const bool Plus : {false, true}) {
        TTarget T;
        TModelSurface S;
        S.AttachDC(T.DC.get(), Plus);
        S.SetPen(clHighlight, psSolid, 3, 2);
        S.SetBrush(clRed, bsSolid);
        S.FillEllipse(SurfaceRect(10, 10, 110, 110));
        S.Polyline(std::vector<TSurfacePoint>{{5, 5}, {115, 5}}.data(), 1);
        S.Detach();
        EXPECT_EQ(T.At(60, 60), clRed) << Plus;
        EXPECT_EQ(T.At(60, 5), GetSysColor(13)) << Plus << ": the system colour, not black";
        EXPECT_EQ(T.At(14, 110), clWhite) << Plus;
    }
}

TEST(Surfaces, EmptyFiguresAndMissingToolsDrawNothing)
{
    TTarget T;
    const QImage Blank = T.Image.copy();
    TModelSurface S;
    S.AttachDC(T.DC.get(), true);
    const TSurfacePoint P[] = {{10, 10}, {100, 10}, {100, 100}, {10, 100}};
    S.Polyline(P, -1);
    S.Polygon(P, -1);
    S.PolyBezier(P, 2); // three points: no Bezier
    S.SetPen(clBlack, psClear, 1, 2);
    S.Polygon(P, 3); // no pen, no fill
    S.SetBrush(clBlack, bsClear);
    S.TextOut({20, 20}, QStringLiteral("Text")); // no brush: nothing in this mode
    S.Detach();
    T.DC.reset();
    EXPECT_EQ(T.Image, Blank);
}

TEST(Surfaces, PenStyleClearThenFillPolygonFillsWithoutOutline)
{
    TTarget T;
    TModelSurface S;
    S.AttachDC(T.DC.get(), true);
    S.SetPen(clBlack, psClear, 1, 2);
    S.SetBrush(clBlue, bsSolid);
    const TSurfacePoint P[] = {{10, 10}, {100, 10}, {100, 100}, {10, 100}};
    S.FillPolygon(P, 3);
    S.Detach();
    EXPECT_EQ(T.At(50, 50), clBlue);
    EXPECT_EQ(T.At(10, 50), clBlue) << "the edge is fill, not a black outline";
}

TEST(Surfaces, InsideFramePenStaysInsideTheFigure)
{
    TTarget T;
    TModelSurface S;
    S.AttachDC(T.DC.get(), true);
    S.SetPen(clBlue, psInsideFrame, 10, 2);
    S.SetBrush(clWhite, bsClear);
    S.Rectangle(SurfaceRect(20, 20, 100, 100));
    S.Detach();
    EXPECT_EQ(T.At(24, 60), clBlue);
    EXPECT_EQ(T.At(16, 60), clWhite);
    EXPECT_EQ(T.At(60, 60), clWhite);
}

TEST(Surfaces, GdiTextIsTransparentAndInTheBrushColour)
{
    TTarget T;
    T.DC->SetBkMode(OPAQUE);
    T.DC->SetBkColor(clYellow);
    TModelSurface S;
    S.AttachDC(T.DC.get(), false);
    S.SetBrush(clRed, bsClear);
    S.SetFont(QStringLiteral("DejaVu Sans"), fsBold, 30);
    S.TextOut({5, 5}, QStringLiteral("ШШ"));
    S.Detach();
    int Red = 0, Yellow = 0;
    for (int Y = 0; Y < 60; ++Y)
        for (int X = 0; X < 110; ++X) {
            const QRgb P = T.Image.pixel(X, Y);
            Red += qRed(P) > 200 && qGreen(P) < 60 && qBlue(P) < 60;
            Yellow += P == qRgb(255, 255, 0);
        }
    EXPECT_GT(Red, 100);
    EXPECT_EQ(Yellow, 0);
}

TEST(Surfaces, RectangleWithSwappedCornersIsTheSameFigure)
{
    QImage Images[2];
    for (int i = 0; i < 2; ++i) {
        TTarget T;
        TModelSurface S;
        S.AttachDC(T.DC.get(), i == 1);
        S.SetPen(clBlack, psSolid, 1, 2);
        S.SetBrush(clGreen, bsSolid);
        S.FillRectangle({90, 80, 20, 30});
        TTarget U;
        TModelSurface S2;
        S2.AttachDC(U.DC.get(), i == 1);
        S2.SetPen(clBlack, psSolid, 1, 2);
        S2.SetBrush(clGreen, bsSolid);
        S2.FillRectangle(SurfaceRect(20, 30, 90, 80));
        S.Detach();
        S2.Detach();
        T.DC.reset();
        U.DC.reset();
        // Antialiased edges may differ by rounding with the direction of the ring.
        int Worst = 0;
        for (int Y = 0; Y < T.Image.height(); ++Y)
            for (int X = 0; X < T.Image.width(); ++X) {
                const QRgb A = T.Image.pixel(X, Y), B = U.Image.pixel(X, Y);
                Worst = std::max({Worst, std::abs(qRed(A) - qRed(B)), std::abs(qGreen(A) - qGreen(B)),
                                  std::abs(qBlue(A) - qBlue(B))});
            }
        EXPECT_LE(Worst, i == 0 ? 0 : 8) << i;
        Images[i] = T.Image;
    }
    EXPECT_EQ(QColorToColor(Images[0].pixelColor(50, 50)), clGreen);
}

TEST(Surfaces, ArcAndBezierInBothModes)
{
    for (const bool Plus : {false, true}) {
        TTarget T;
        TModelSurface S;
        S.AttachDC(T.DC.get(), Plus);
        S.SetPen(clRed, psSolid, 5, 2);
        // Counter-clockwise from the left ray to the bottom ray: the lower left quarter.
        S.Arc(SurfaceRect(10, 10, 110, 110), {0, 60}, {60, 120});
        const TSurfacePoint B[] = {{10, 5}, {40, 5}, {80, 5}, {110, 5}};
        S.PolyBezier(B, 3);
        S.Detach();
        EXPECT_EQ(T.At(60 - 35, 60 + 35), clRed) << Plus;
        EXPECT_EQ(T.At(60 + 35, 60 + 35), clWhite) << Plus;
        EXPECT_EQ(T.At(60 - 35, 60 - 35), clWhite) << Plus;
        EXPECT_EQ(T.At(60, 5), clRed) << Plus;
    }
}

TEST(Surfaces, HatchesLieOnTheirBackground)
{
    // The antialiased surface puts hatches on opaque black; the device one on the canvas's
    // background colour.
    for (const bool Plus : {false, true}) {
        TTarget T;
        T.DC->SetBkColor(clYellow);
        TModelSurface S;
        S.AttachDC(T.DC.get(), Plus);
        S.SetPen(clBlack, psClear, 1, 2);
        S.SetBrush(clRed, bsCross);
        S.FillRectangle(SurfaceRect(10, 10, 90, 90));
        S.Detach();
        T.DC.reset();
        int Red = 0, Back = 0, White = 0;
        const QRgb Background = Plus ? qRgb(0, 0, 0) : qRgb(255, 255, 0);
        for (int Y = 20; Y < 80; ++Y)
            for (int X = 20; X < 80; ++X) {
                const QRgb P = T.Image.pixel(X, Y);
                Red += P == qRgb(255, 0, 0);
                Back += P == Background;
                White += P == qRgb(255, 255, 255);
            }
        EXPECT_GT(Red, 100) << Plus;
        EXPECT_GT(Back, 1000) << Plus;
        EXPECT_EQ(White, 0) << Plus;
    }
}

TEST(Surfaces, DescendantsConvertEveryPointThroughTheirToDevice)
{
    // A view's surface maps its own coordinates; the base point conversion must ask it.
    class THalfSurface : public TModelSurface {
    public:
        TPoint ToDevice(const TSurfacePoint& P) override { return TModelSurface::ToDevice({P.X * 10, P.Y * 10}); }
    };
    TTarget T;
    THalfSurface S;
    S.AttachDC(T.DC.get(), false);
    S.SetPen(clBlack, psClear, 1, 2);
    S.SetBrush(clRed, bsSolid);
    S.FillRectangle(SurfaceRect(5, 5, 10, 10));
    S.Detach();
    EXPECT_EQ(T.At(75, 75), clRed);
    EXPECT_EQ(T.At(7, 7), clWhite);
}

// --- Automation twins ---

namespace {

struct TScript {
    ComPtr<IDispatch> Disp;
    explicit TScript(const ComPtr<ICustomSurface>& Twin) : Disp(Twin.As<IDispatch>()) {}
    DISPID Id(const char* Name)
    {
        DISPID Id = DISPID_UNKNOWN;
        EXPECT_EQ(Disp->GetIDsOfNames(QString::fromLatin1(Name), &Id), S_OK) << Name;
        return Id;
    }
    HRESULT Call(DISPID Id, std::initializer_list<TVariant> Args, TVariant* Result = nullptr)
    {
        const std::vector<TVariant> A(Args);
        const bool Getter = A.empty() && Result != nullptr;
        return Disp->Invoke(Id, Getter ? DISPATCH_PROPERTYGET : DISPATCH_METHOD, A, Result);
    }
    HRESULT Call(const char* Name, std::initializer_list<TVariant> Args, TVariant* Result = nullptr)
    {
        return Call(Id(Name), Args, Result);
    }
};

TVariant PointArray(std::initializer_list<double> XY)
{
    std::vector<TVariant> V;
    for (double D : XY)
        V.emplace_back(D);
    return TVariant::FromSafeArray(TSafeArray::OfVariants(V));
}

QString LastErrorText()
{
    const auto Info = GetErrorInfo();
    return Info ? Info->Description : QString();
}

} // namespace

TEST(SurfaceTwins, MembersKeepTheirInterfaceOrderByNameAndIndex)
{
    InitializeSurfaces();
    const ComPtr<IUnknown> Obj =
        CreateComObject(TGUID{0x60120006, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3B}});
    ASSERT_TRUE(Obj);
    EXPECT_TRUE(Obj.As<ICustomSurface>());
    const auto Model = Obj.As<IModelSurface>();
    ASSERT_TRUE(Model);
    TScript S(ComPtr<ICustomSurface>(Model.Get()));
    struct Case {
        const char* Name;
        DISPID Index;
    };
    const Case Cases[] = {{"Surface", 1},         {"pointbuffer", 2}, {"SetPen", 8},       {"Polyline", 12},
                          {"PolylinePoints", 13}, {"Arc", 16},        {"FillEllipse", 24}, {"TextOut", 25},
                          {"Mode", 26},           {"AttachDC", 27},   {"AttachWindow", 28}};
    for (const Case& C : Cases)
        EXPECT_EQ(S.Id(C.Name), C.Index) << C.Name;

    // A twin made by its factory owns a detached surface of its own.
    TModelSurface* Native = nullptr;
    ASSERT_EQ(Model->Surface(&Native), S_OK);
    EXPECT_EQ(Native->Wrapper(), static_cast<TCCustomSurface*>(static_cast<TCModelSurface*>(Model.Get())));
    TVariant R;
    EXPECT_EQ(S.Call(26, {}, &R), S_OK);
    EXPECT_EQ(R, TVariant(int32_t(0)));
    EXPECT_TRUE(Failed(S.Call("Line", {TVariant(0.0), TVariant(0.0), TVariant(1.0), TVariant(1.0)})));
    EXPECT_EQ(LastErrorText(), QStringLiteral("Метод Attach не вызван"));
    EXPECT_TRUE(Failed(S.Call("AttachDC", {TVariant(int32_t(0)), TVariant(true)})));
    EXPECT_EQ(LastErrorText(), QStringLiteral("Параметр ADC не задан"));
    EXPECT_TRUE(Failed(S.Call("Canvas", {}, &R)));
    EXPECT_EQ(LastErrorText(), QStringLiteral("Surface находится не в режиме GDI"));
}

TEST(SurfaceTwins, ScriptDrawsOnBothModes)
{
    InitializeSurfaces();
    for (const bool GdiPlus : {false, true}) {
        SCOPED_TRACE(GdiPlus ? "GDI+" : "GDI");
        TTarget T;
        TModelSurface Surface;
        Surface.AttachDC(T.DC.get(), GdiPlus);
        TScript S(Surface.GetAutomationObject());
        TVariant R;
        EXPECT_EQ(S.Call("Mode", {}, &R), S_OK);
        EXPECT_EQ(R, TVariant(int32_t(GdiPlus ? 2 : 1)));
        EXPECT_EQ(S.Call("SetPen", {TVariant(int32_t(clBlack)), TVariant(1.0), TVariant(int32_t(psClear))}), S_OK);
        EXPECT_EQ(S.Call("SetBrush", {TVariant(int32_t(clRed)), TVariant(int32_t(bsSolid))}), S_OK);
        // By index: 23 is FillRectangle.
        EXPECT_EQ(S.Call(23, {TVariant(10.0), TVariant(10.0), TVariant(40.0), TVariant(40.0)}), S_OK);
        EXPECT_EQ(S.Call("SetBrush", {TVariant(int32_t(clBlue)), TVariant(int32_t(bsSolid))}), S_OK);
        EXPECT_EQ(S.Call("FillPolygon", {PointArray({60, 60, 110, 60, 110, 110, 60, 110})}), S_OK);
        // A refused array draws nothing and the call succeeds.
        EXPECT_EQ(S.Call("FillPolygon", {TVariant(QStringLiteral("0,0,100,0,100,100"))}), S_OK);
        EXPECT_EQ(S.Call("ToDevice", {TVariant(2.5), TVariant(3.5)}, &R), S_OK);
        ASSERT_NE(R.SafeArray(), nullptr);
        EXPECT_EQ(R.SafeArray()->Elements()[0], TVariant(int32_t(2)));
        EXPECT_EQ(R.SafeArray()->Elements()[1], TVariant(int32_t(4)));
        EXPECT_EQ(T.At(25, 25), clRed);
        EXPECT_EQ(T.At(85, 85), clBlue);
        EXPECT_EQ(T.At(50, 25), clWhite);
        EXPECT_EQ(T.At(25, 85), clWhite);
    }
}

TEST(SurfaceTwins, LateBoundCallersCannotPassNativeMemory)
{
    InitializeSurfaces();
    TTarget T;
    TModelSurface Surface;
    Surface.AttachDC(T.DC.get(), false);
    const auto Twin = Surface.GetAutomationObject();
    TScript S(Twin);
    const TVariant Address(int64_t(0x1000));
    EXPECT_EQ(S.Call("PolylinePoints", {Address, TVariant(int32_t(3))}), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(S.Call("AttachDC", {Address, TVariant(false)}), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(S.Call("ToDevicePoints", {Address, Address, TVariant(int32_t(1))}), DISP_E_TYPEMISMATCH);
    // Nor do they get native addresses out: nothing would take them back.
    TVariant Out(int64_t(-1));
    EXPECT_EQ(S.Call("Surface", {}, &Out), S_OK);
    EXPECT_EQ(Out, TVariant(int64_t(0)));
    Out = TVariant(int64_t(-1));
    EXPECT_EQ(S.Call("PointBuffer", {TVariant(int32_t(300))}, &Out), S_OK);
    EXPECT_EQ(Out, TVariant(int64_t(0)));
    EXPECT_GE(Surface.PointBuffer(0).size(), 300U) << "the buffer still grows";
    // Natively, a null array with points to read is refused; with none it does nothing.
    EXPECT_EQ(Twin->PolygonPoints(nullptr, 3), E_POINTER);
    EXPECT_EQ(Twin->PolygonPoints(nullptr, 0), S_OK);
    TPoint Dst{};
    EXPECT_EQ(Twin->ToDevicePoints(nullptr, &Dst, 1), E_POINTER);
    // Style codes outside the byte types.
    EXPECT_EQ(Twin->SetPen(clBlack, 1, 300), E_INVALIDARG);
    EXPECT_EQ(Twin->SetBrush(clBlack, -1), E_INVALIDARG);
    const TSurfacePoint Src[] = {{10, 10}, {100, 10}, {100, 100}};
    EXPECT_EQ(Twin->SetBrush(clRed, bsSolid), S_OK);
    EXPECT_EQ(Twin->FillPolygonPoints(Src, 3), S_OK);
    EXPECT_EQ(T.At(80, 30), clRed);
}

TEST(SurfaceTwins, EitherSideMayDieFirst)
{
    InitializeSurfaces();
    // The twin goes first: the surface forgets it and makes a new one on request.
    {
        TModelSurface Surface;
        ComPtr<ICustomSurface> First = Surface.GetAutomationObject();
        EXPECT_EQ(Surface.GetAutomationObject().Get(), First.Get());
        EXPECT_NE(Surface.Wrapper(), nullptr);
        First.Reset();
        EXPECT_EQ(Surface.Wrapper(), nullptr);
        EXPECT_TRUE(Surface.GetAutomationObject());
    }
    // The surface goes first: the twin answers every call with an error result.
    ComPtr<ICustomSurface> Orphan;
    {
        TModelSurface Surface;
        Orphan = Surface.GetAutomationObject();
    }
    TModelSurface* Native = reinterpret_cast<TModelSurface*>(1);
    EXPECT_EQ(Orphan->Surface(&Native), E_UNEXPECTED);
    EXPECT_EQ(Native, reinterpret_cast<TModelSurface*>(1));
    EXPECT_EQ(LastErrorText(), QStringLiteral("Объект Surface уже уничтожен"));
    EXPECT_EQ(Orphan->Line(0, 0, 1, 1), E_UNEXPECTED);
    TScript S(Orphan);
    TVariant R;
    EXPECT_EQ(S.Call("Mode", {}, &R), E_UNEXPECTED);
    Orphan.Reset();

    // No factory: the surface raises the automation layer's error and keeps no twin.
    ComClassManager().Unregister(QStringLiteral("TCModelSurface"));
    TModelSurface Surface;
    EXPECT_EQ(messageOf([&] { Surface.GetAutomationObject(); }),
              QStringLiteral("Фабрика объектов для класса TCModelSurface отсутствует"));
    EXPECT_EQ(Surface.Wrapper(), nullptr);
    InitializeSurfaces();
}

TEST(SurfaceTwins, ContextReadFromOneSurfaceAttachesAnother)
{
    InitializeSurfaces();
    TTarget T;
    TModelSurface Source;
    Source.AttachDC(T.DC.get(), false);
    TScript From(Source.GetAutomationObject());
    TVariant DC, Again, Canvas;
    ASSERT_EQ(From.Call("DC", {}, &DC), S_OK);
    ASSERT_EQ(From.Call("DC", {}, &Again), S_OK);
    ASSERT_EQ(From.Call("Canvas", {}, &Canvas), S_OK);
    // Opaque numbers, one per object and twin, not the addresses behind them.
    EXPECT_EQ(DC, Again);
    EXPECT_NE(DC.ToInt64(), 0);
    EXPECT_NE(DC.ToInt64(), static_cast<int64_t>(reinterpret_cast<std::intptr_t>(T.DC.get())));
    EXPECT_NE(Canvas, DC);
    EXPECT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), T.DC.get());
    EXPECT_EQ(ResolveScriptHandle(Canvas.ToInt64(), TScriptHandleKind::Canvas), Source.GetCanvas());

    // A twin made by a script attaches to the context and draws on the first surface's target.
    const ComPtr<IUnknown> Made = CreateComObject(TwinClassId(0x60120006));
    ASSERT_TRUE(Made);
    const auto Other = Made.As<IModelSurface>();
    TScript To(ComPtr<ICustomSurface>(Other.Get()));
    // A canvas is not a device context.
    EXPECT_EQ(To.Call("AttachDC", {Canvas, TVariant(false)}), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(To.Call("AttachDC", {DC, TVariant(true)}), S_OK);
    TVariant R;
    EXPECT_EQ(To.Call("Mode", {}, &R), S_OK);
    EXPECT_EQ(R, TVariant(int32_t(2)));
    TVariant Graphics;
    ASSERT_EQ(To.Call("Graphics", {}, &Graphics), S_OK);
    TModelSurface* Drawn = nullptr;
    ASSERT_EQ(Other->Surface(&Drawn), S_OK);
    EXPECT_EQ(ResolveScriptHandle(Graphics.ToInt64(), TScriptHandleKind::Canvas), Drawn->GetGraphics());
    EXPECT_EQ(To.Call("SetBrush", {TVariant(int32_t(clRed)), TVariant(int32_t(bsSolid))}), S_OK);
    EXPECT_EQ(To.Call("FillRectangle", {TVariant(10.0), TVariant(10.0), TVariant(40.0), TVariant(40.0)}), S_OK);
    Drawn->Detach();
    // Once the first surface lets the context go, its handle names nothing.
    Source.Detach();
    EXPECT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), nullptr);
    EXPECT_EQ(To.Call("AttachDC", {DC, TVariant(false)}), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(T.At(25, 25), clRed);
}

TEST(SurfaceTwins, HandlesDieWithTheTwinOrTheSurface)
{
    InitializeSurfaces();
    for (const bool SurfaceFirst : {false, true}) {
        SCOPED_TRACE(SurfaceFirst ? "surface first" : "twin first");
        TTarget T;
        auto Surface = std::make_unique<TModelSurface>();
        Surface->AttachDC(T.DC.get(), false);
        ComPtr<ICustomSurface> Twin = Surface->GetAutomationObject();
        TVariant DC;
        ASSERT_EQ(TScript(Twin).Call("DC", {}, &DC), S_OK);
        ASSERT_NE(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), nullptr);
        if (SurfaceFirst)
            Surface.reset();
        else
            Twin.Reset();
        // Even with the context alive and attached elsewhere, the revoked handle is refused.
        TModelSurface Other;
        Other.AttachDC(T.DC.get(), false);
        EXPECT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), nullptr);
        EXPECT_EQ(TScript(Other.GetAutomationObject()).Call("AttachDC", {DC, TVariant(false)}), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(LastErrorText(), QStringLiteral("AttachDC: неверный дескриптор"));
    }
}

TEST(SurfaceTwins, WindowWithoutItsContextGivesTheZeroHandle)
{
    InitializeSurfaces();
    QWidget Window;
    Window.resize(40, 40);
    TModelSurface Surface;
    Surface.AttachWindow(&Window, false);
    TScript S(Surface.GetAutomationObject());
    TVariant DC;
    ASSERT_EQ(S.Call("DC", {}, &DC), S_OK);
    EXPECT_EQ(DC, TVariant(int64_t(0)));
    TVariant Canvas;
    ASSERT_EQ(S.Call("Canvas", {}, &Canvas), S_OK);
    ASSERT_EQ(S.Call("DC", {}, &DC), S_OK);
    EXPECT_NE(DC.ToInt64(), 0);
    EXPECT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), Surface.GetDC());
    // The window's context is given back on detach: the handle no longer reaches it.
    Surface.Detach();
    EXPECT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), nullptr);
}

// A surface attached to a context that its owner destroys refuses the next use of it, detaches
// and never reaches the freed context.
TEST(Surfaces, ContextDestroyedUnderAnAttachedSurfaceIsRefused)
{
    enum TDeath { CanvasDeleted, OwnerReleasesWindowContext };
    struct TCase {
        const char* Name;
        TDeath Death;
        bool GdiPlus;
        std::function<void(TModelSurface&)> Use;
    };
    const std::vector<TCase> Cases{
        {"line", CanvasDeleted, false, [](TModelSurface& S) { S.Line(0, 0, 10, 10); }},
        {"fill ellipse", CanvasDeleted, true, [](TModelSurface& S) { S.FillEllipse(SurfaceRect(0, 0, 9, 9)); }},
        // Without a pen the antialiased Bezier draws nothing, yet the dead context is still seen.
        {"Bezier without pen", CanvasDeleted, true,
         [](TModelSurface& S) {
             const TSurfacePoint P[4] = {{0, 0}, {1, 5}, {5, 1}, {9, 9}};
             S.PolyBezier(P, 3);
         }},
        {"GetDC", CanvasDeleted, false, [](TModelSurface& S) { S.GetDC(); }},
        {"GetCanvas", CanvasDeleted, false, [](TModelSurface& S) { S.GetCanvas(); }},
        {"fill rectangle", OwnerReleasesWindowContext, false,
         [](TModelSurface& S) { S.FillRectangle(SurfaceRect(0, 0, 9, 9)); }},
        {"text", OwnerReleasesWindowContext, true,
         [](TModelSurface& S) {
             S.TextOut({1, 1}, QStringLiteral("Ж"));
         }},
        {"GetGraphics", OwnerReleasesWindowContext, true, [](TModelSurface& S) { S.GetGraphics(); }},
        {"set pen", OwnerReleasesWindowContext, false, [](TModelSurface& S) { S.SetPen(clRed, psSolid, 2, 2); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTarget T;
        QWidget Window;
        Window.resize(30, 30);
        TModelSurface Owner;
        HDC DC = T.DC.get();
        if (C.Death == OwnerReleasesWindowContext) {
            Owner.AttachWindow(&Window, false);
            DC = Owner.GetCanvas();
        }
        TModelSurface S;
        S.AttachDC(DC, C.GdiPlus);
        S.SetPen(clBlack, C.GdiPlus ? psClear : psSolid, 1, 2);
        S.SetBrush(clBlue, bsSolid);
        S.Line(1, 1, 5, 5); // the context works while its owner keeps it
        if (C.Death == CanvasDeleted)
            T.DC.reset();
        else
            Owner.Detach();

        EXPECT_EQ(messageOf([&] { C.Use(S); }), QStringLiteral("Контекст устройства поверхности уже разрушен"));
        EXPECT_EQ(S.Mode(), TModelSurface::ModeDetached);
        EXPECT_EQ(messageOf([&] { S.Line(0, 0, 1, 1); }), QStringLiteral("Метод Attach не вызван"));
        // A fresh context attaches as usual.
        TTarget Fresh;
        S.AttachDC(Fresh.DC.get(), false);
        EXPECT_EQ(S.GetDC(), Fresh.DC.get());
        S.Detach();
    }
}

// Scripts cannot carry a dead context on to another surface: the handle of a surface attached to
// it names nothing, and the script's drawing call fails instead of crashing.
TEST(SurfaceTwins, ContextOfADeadCanvasIsNotHandedOn)
{
    InitializeSurfaces();
    TTarget T;
    TModelSurface Attached;
    Attached.AttachDC(T.DC.get(), false);
    TScript Script(Attached.GetAutomationObject());
    TVariant DC;
    ASSERT_EQ(Script.Call("DC", {}, &DC), S_OK);
    ASSERT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), T.DC.get());

    T.DC.reset();
    EXPECT_EQ(ResolveScriptHandle(DC.ToInt64(), TScriptHandleKind::DeviceContext), nullptr);
    TModelSurface Other;
    EXPECT_EQ(TScript(Other.GetAutomationObject()).Call("AttachDC", {DC, TVariant(false)}), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Other.Mode(), TModelSurface::ModeDetached);
    EXPECT_EQ(Script.Call("Line", {TVariant(0.0), TVariant(0.0), TVariant(5.0), TVariant(5.0)}), E_UNEXPECTED);
    EXPECT_EQ(LastErrorText(), QStringLiteral("Контекст устройства поверхности уже разрушен"));
    EXPECT_EQ(Attached.Mode(), TModelSurface::ModeDetached);
}

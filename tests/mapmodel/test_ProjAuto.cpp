// The projection twin through its factory by name and dispatch index, its link with the
// projection broken from either side, and the point converter.
#include "ProjTestSupport.h"

#include "ProjAuto.h"
#include "TestSupport.h"

#include <QImage>

namespace {

// Only the factory test uses this id; the other tests get their twin from a live projection
// through GetAutomationObject.
const TGUID kProjectionClassId{0x60040027, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3B}};

// Drives a twin late bound, as a script does: a name is turned into an index by GetIDsOfNames, and
// the index goes to Invoke.
struct Script {
    ComPtr<IDispatch> disp;
    DISPID id(const char* name)
    {
        // A failed lookup is recorded without stopping the test, so callers still receive an id
        // and go on to Invoke with it.
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(disp->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
        return id;
    }
    HRESULT call(DISPID id, std::initializer_list<TVariant> args, TVariant* result = nullptr)
    {
        const std::vector<TVariant> a(args);
        // No arguments plus a place for the result means a property read; everything else is sent
        // as a method. A property write cannot be expressed here, so tests that need one call
        // Invoke themselves.
        const bool getter = a.empty() && result != nullptr;
        return disp->Invoke(id, getter ? DISPATCH_PROPERTYGET : DISPATCH_METHOD, a, result);
    }
    HRESULT call(const char* name, std::initializer_list<TVariant> args, TVariant* result = nullptr)
    {
        return call(id(name), args, result);
    }
};

TVariant pointVariant(double x, double y)
{
    // The object returned by CreateModelPointObject lives until the end of the full expression, so
    // the raw pointer is still valid when the second ComPtr takes it.
    return TVariant::FromDispatch(ComPtr<IUnknown>(CreateModelPointObject({x, y}, 0).Get()));
}

TModelPoint pointOf(const TVariant& v)
{
    const ComPtr<IModelPoint> p = v.ToUnknown().As<IModelPoint>();
    return ModelPointFromObject(p.Get());
}

QString lastErrorText()
{
    const auto info = GetErrorInfo();
    // With no error information set the text is empty, so a comparison with an expected message
    // fails instead of dereferencing null.
    return info ? info->Description : QString();
}

// An integer rectangle object of another component: (10, 10, 90, 50).
struct RectIntf : IRect {
    static constexpr TGUID IID{0x1B2C3D4E, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
};
// Only the four getters work. The setters and the dispatch calls return E_NOTIMPL, so a
// DrawPreview that read the rectangle in another way would fail the drawing test.
class Rect final : public TInterfacedObject<RectIntf> {
public:
    HRESULT GetIDsOfNames(const QString&, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, uint16_t, std::span<const TVariant>, TVariant*) override { return E_NOTIMPL; }
    // The comma operator stores the coordinate first and then yields S_OK as the return value.
    HRESULT get_Left(int32_t* v) override { return *v = 10, S_OK; }
    HRESULT put_Left(int32_t) override { return E_NOTIMPL; }
    HRESULT get_Top(int32_t* v) override { return *v = 10, S_OK; }
    HRESULT put_Top(int32_t) override { return E_NOTIMPL; }
    HRESULT get_Right(int32_t* v) override { return *v = 90, S_OK; }
    HRESULT put_Right(int32_t) override { return E_NOTIMPL; }
    HRESULT get_Bottom(int32_t* v) override { return *v = 50, S_OK; }
    HRESULT put_Bottom(int32_t) override { return E_NOTIMPL; }
};

class ProjAutoTest : public ProjectionTest {
protected:
    // Runs before each test, and this class undoes nothing itself, so both initialisers are called
    // repeatedly in one run.
    void SetUp() override
    {
        ProjectionTest::SetUp();
        InitializeGeomAuto();
        InitializeProjAuto();
    }
};

} // namespace

TEST_F(ProjAutoTest, FactoryTwinAnswersEveryMemberByNameAndIndexWithoutAProjection)
{
    const ComPtr<IUnknown> obj = CreateComObject(kProjectionClassId);
    ASSERT_TRUE(obj);
    const ComPtr<IProjection> twin = obj.As<IProjection>();
    ASSERT_TRUE(twin);
    Script s{obj.As<IDispatch>()};
    const TVariant point = pointVariant(10, 20);
    struct Case {
        const char* name;
        DISPID index;
        std::vector<TVariant> args;
        TVariant expected;
    };
    // The rows run from 1 to 21 without 9, because DrawPreview needs a canvas and a rectangle and
    // is checked after the loop. Neutral does not mean zero throughout: Valid is true and Scale is
    // 1.0.
    const Case cases[] = {
        {"Name", 1, {}, TVariant(QString())},
        {"description", 2, {}, TVariant(QString())},
        {"HelpContext", 3, {}, TVariant(int32_t(0))},
        {"CanDrawPreview", 4, {}, TVariant(false)},
        {"Valid", 5, {}, TVariant(true)},
        {"KindText", 6, {TVariant(int32_t(3))}, TVariant(QString())},
        {"TypeText", 7, {TVariant(int32_t(0))}, TVariant(QString())},
        {"DistortionText", 8, {TVariant(int32_t(0))}, TVariant(QString())},
        {"Forward", 10, {point}, TVariant()},
        {"Inverse", 11, {point}, TVariant()},
        {"SourceUnit", 12, {}, TVariant(int32_t(0))},
        {"FlatUnit", 13, {TVariant(int32_t(1))}, TVariant(int32_t(0))},
        {"Scale", 14, {}, TVariant(1.0)},
        {"AngleAt", 15, {point}, TVariant(0.0)},
        {"ScaleXAt", 16, {point}, TVariant(0.0)},
        {"ScaleYAt", 17, {point}, TVariant(0.0)},
        {"MeanScaleAt", 18, {point}, TVariant(0.0)},
        {"OffsetX", 19, {}, TVariant(0.0)},
        {"OffsetY", 20, {}, TVariant(0.0)},
        {"Projection", 21, {}, TVariant(int64_t(0))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.id(c.name), c.index) << c.name;
        // The filler text exposes a call that returns S_OK without writing its result; Forward and
        // Inverse, for example, must replace it with an empty variant.
        TVariant r(QStringLiteral("unset"));
        const bool getter = c.args.empty();
        EXPECT_EQ(s.disp->Invoke(c.index, getter ? DISPATCH_PROPERTYGET : DISPATCH_METHOD, c.args, &r), S_OK) << c.name;
        EXPECT_EQ(r, c.expected) << c.name;
    }
    EXPECT_EQ(s.id("DrawPreview"), 9);
    EXPECT_EQ(twin->put_OffsetX(5), S_OK); // nothing to change
    // Without a projection even null arguments succeed, while a twin with a projection answers a
    // null canvas with E_POINTER.
    EXPECT_EQ(twin->DrawPreview(nullptr, nullptr), S_OK);
}

TEST_F(ProjAutoTest, TwinReportsAndDrivesItsProjection)
{
    auto p = world("TEquidistantCylinderProjection");
    ASSERT_TRUE(p);
    p->OffsetX = 100;
    Script s{p->GetAutomationObject()};
    ASSERT_TRUE(s.disp);
    // s.disp keeps the twin alive, so a second request must return the same pointer.
    EXPECT_EQ(p->GetAutomationObject().Get(), s.disp.Get()); // one twin while it lives

    TVariant r;
    ASSERT_EQ(s.call("Name", {}, &r), S_OK);
    EXPECT_EQ(r, TVariant(p->GetInfo().Name));
    ASSERT_EQ(s.call("KindText", {TVariant(int32_t(7))}, &r), S_OK);
    EXPECT_EQ(r, TVariant(QStringLiteral("проекция карты мира")));
    ASSERT_EQ(s.call("FlatUnit", {TVariant(int32_t(0))}, &r), S_OK);
    EXPECT_EQ(r, TVariant(int32_t(muMetre)));
    ASSERT_EQ(s.call("SourceUnit", {}, &r), S_OK);
    EXPECT_EQ(r, TVariant(int32_t(muDegree)));
    ASSERT_EQ(s.call("Projection", {}, &r), S_OK);
    // The property hands out the address of the C++ object as an integer, so this checks identity
    // and not just equal parameters.
    EXPECT_EQ(r.ToInt64(), static_cast<int64_t>(reinterpret_cast<std::intptr_t>(p.get())));

    // Forward and Inverse make new point objects; the offset set through the twin takes part.
    const TVariant offset(-50.0);
    // Sent directly because Script::call never uses DISPATCH_PROPERTYPUT. The value is a named
    // variable so that the span has something to point at.
    ASSERT_EQ(s.disp->Invoke(s.id("OffsetY"), DISPATCH_PROPERTYPUT, std::span(&offset, 1), nullptr), S_OK);
    EXPECT_EQ(p->OffsetY, -50);
    ASSERT_EQ(s.call("Forward", {pointVariant(30, 40)}, &r), S_OK);
    const TModelPoint flat = pointOf(r);
    // Computed after the write, so the expected point includes both the -50 set through the twin
    // and the 100 set on the projection.
    const TModelPoint expected = ProjectPoint(p.get(), {30, 40});
    EXPECT_DOUBLE_EQ(flat.X, expected.X);
    EXPECT_DOUBLE_EQ(flat.Y, expected.Y);
    ASSERT_EQ(s.call("Inverse", {pointVariant(flat.X, flat.Y)}, &r), S_OK);
    // The tolerance is in degrees: 1e-5 is roughly one metre on the ground.
    EXPECT_NEAR(pointOf(r).X, 30, 1e-5);
    EXPECT_NEAR(pointOf(r).Y, 40, 1e-5);
    ASSERT_EQ(s.call("MeanScaleAt", {pointVariant(0, 0)}, &r), S_OK);
    EXPECT_DOUBLE_EQ(r.ToDouble(), GetMeanScaleAt(*p, {0, 0}));

    // A missing point object and a body that cannot be computed are error results.
    EXPECT_TRUE(Failed(s.call("Forward", {TVariant()}, &r)));
    EXPECT_EQ(lastErrorText(), GeomAutoTexts::SNoComObject);
    // Both the sphere and the ellipsoid are spoiled, so the failure does not depend on which body
    // the projection uses; either message is accepted below.
    p->SphereRadius = -1;
    p->EllipsoidB = -1;
    EXPECT_TRUE(Failed(s.call("Forward", {pointVariant(1, 1)}, &r)));
    const QString error = lastErrorText(); // reading the error information consumes it
    EXPECT_TRUE(error == SBadSphere || error == SBadEllipsoid) << error.toStdString();
}

TEST_F(ProjAutoTest, DrawPreviewDrawsOnTheGivenCanvasInTheGivenRectangle)
{
    auto p = world("TEquidistantCylinderProjection");
    const ComPtr<IProjection> twin = p->GetAutomationObject().As<IProjection>();
    ASSERT_TRUE(twin);
    QImage image(100, 60, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        auto dc = TCanvas::OnDevice(&image);
        const ComPtr<IRect> rect(new Rect);
        EXPECT_EQ(twin->DrawPreview(dc.get(), rect.Get()), S_OK);
        EXPECT_EQ(twin->DrawPreview(nullptr, rect.Get()), E_POINTER);
        // Any failure code will do for a missing rectangle, whereas the missing canvas above must
        // give exactly E_POINTER.
        EXPECT_TRUE(Failed(twin->DrawPreview(dc.get(), nullptr)));
    }
    // The rectangle spans 10 to 90 by 10 to 50, so (5, 5) lies outside it and must stay black,
    // while (50, 30) is its centre. Pixels are read after the block has destroyed the canvas.
    EXPECT_EQ(image.pixel(5, 5), QColor(Qt::black).rgb());
    EXPECT_NE(image.pixel(50, 30), QColor(Qt::black).rgb());
    // A script cannot pass a device context.
    Script s{p->GetAutomationObject()};
    EXPECT_EQ(s.call("DrawPreview", {TVariant(int64_t(0x1000)), TVariant()}), DISP_E_TYPEMISMATCH);
}

TEST_F(ProjAutoTest, EitherSideMayDieFirst)
{
    // The twin goes first: the projection forgets it and makes a new one on request.
    {
        auto p = world("TEquidistantCylinderProjection");
        ComPtr<IDispatch> first = p->GetAutomationObject();
        EXPECT_NE(p->AutoObject.Twin(), nullptr);
        // This drops the last reference. If the projection held a counted one, the twin would
        // survive and Twin() would not become null.
        first.Reset();
        EXPECT_EQ(p->AutoObject.Twin(), nullptr);
        EXPECT_TRUE(p->GetAutomationObject());
    }
    // The projection goes first: the twin answers with the neutral values and succeeds.
    ComPtr<IProjection> orphan;
    {
        auto p = world("TEquidistantCylinderProjection");
        p->OffsetX = 7;
        // orphan is declared outside the block, so it outlives p, which is destroyed at the
        // closing brace. Reading 7 first proves that the twin was linked before that.
        orphan = p->GetAutomationObject().As<IProjection>();
        double v = 0;
        EXPECT_EQ(orphan->get_OffsetX(&v), S_OK);
        EXPECT_EQ(v, 7);
    }
    // Each output below starts from a value other than the expected one, so a call that succeeds
    // without writing is caught.
    QString name = QStringLiteral("x");
    EXPECT_EQ(orphan->get_Name(&name), S_OK);
    EXPECT_TRUE(name.isEmpty());
    double scale = 0;
    EXPECT_EQ(orphan->get_Scale(&scale), S_OK);
    EXPECT_EQ(scale, 1.0);
    EXPECT_EQ(orphan->put_OffsetY(3), S_OK);
    int64_t address = -1;
    EXPECT_EQ(orphan->get_Projection(&address), S_OK);
    EXPECT_EQ(address, 0);
    // A deliberately invalid pointer that is never dereferenced; Forward has to overwrite it with
    // null.
    IModelPoint* out = reinterpret_cast<IModelPoint*>(1);
    const ComPtr<IModelPoint> point = CreateModelPointObject({1, 2}, 0);
    EXPECT_EQ(orphan->Forward(point.Get(), &out), S_OK);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ProjAutoTest, ConvertorProjectsLikeForwardAndCopiesWithoutAProjection)
{
    auto p = world("TEquidistantCylinderProjection");
    p->OffsetX = 12;
    // The convertor is given a raw pointer. As p is declared first, it is destroyed after c.
    const ComPtr<ICoordinateConvertor> c(new TCProjectionProjectConvertor(p.get()));
    TDoublePoint out;
    c->Convert({45, -30}, out);
    const TModelPoint expected = ProjectPoint(p.get(), {45, -30});
    // Compared exactly, without a tolerance: the convertor must give the same doubles as
    // ProjectPoint, offset included.
    EXPECT_EQ(out.X, expected.X);
    EXPECT_EQ(out.Y, expected.Y);
    const ComPtr<ICoordinateConvertor> none(new TCProjectionProjectConvertor(nullptr));
    // out still holds the projected point, so the plain copy has to overwrite both coordinates.
    none->Convert({45, -30}, out);
    EXPECT_EQ(out.X, 45);
    EXPECT_EQ(out.Y, -30);
}

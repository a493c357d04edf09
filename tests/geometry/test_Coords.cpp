// Coordinate transformators: the flat/paint formulas, chained steps through the buffers, angles
// under rotation and skew, lengths and their failure forms, captions and convertors.
#include "Coords.h"

#include "AutoObjs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

using testsupport::messageOf;

namespace {

// X' = A X + B Y + C, Y' = D X + E Y + F, with its inverse.
class TAffineStep : public TTransformationStep {
public:
    // The arguments are in row order, so a shift by (10, 20) is (1, 0, 10, 0, 1, 20) and a scale
    // by 2 is (2, 0, 0, 0, 2, 0).
    TAffineStep(double A, double B, double C, double D, double E, double F) : a(A), b(B), c(C), d(D), e(E), f(F) {}
    void Forward(int N, const TDoublePoint* S, TDoublePoint* T) override
    {
        for (int i = 0; i < N; ++i) {
            // The point is copied before the target is written, so S and T may be the same array.
            // Without the copy, the new X would leak into the formula for Y.
            const TDoublePoint P = S[i];
            T[i] = {a * P.X + b * P.Y + c, d * P.X + e * P.Y + f};
        }
        // Counts calls, not points, so that a test can tell whether a block of points went through
        // the step in one go.
        ++Calls;
    }
    void Backward(int N, const TDoublePoint* S, TDoublePoint* T) override
    {
        // The inverse needs a nonzero determinant. A collapsing step such as (1, 0, 0, 0, 0, 0)
        // has Det = 0, and the floating-point divisions below would then yield infinities or NaN.
        const double Det = a * e - b * d;
        for (int i = 0; i < N; ++i) {
            // The shift comes off first because Forward adds it last. Both coordinates are read
            // before T[i] is written, so Backward also works in place.
            const double X = S[i].X - c, Y = S[i].Y - f;
            T[i] = {(e * X - b * Y) / Det, (a * Y - d * X) / Det};
        }
    }
    double a, b, c, d, e, f;
    int Calls = 0;
};

// A transformator whose steps are whatever the test puts into Steps, in forward order. It holds
// plain pointers and does not own them, so the step objects must outlive its use.
class TChain : public TCoordinateTransformator {
public:
    void GetSteps(TTransformationSteps& List) override
    {
        // Steps is read anew on every call, which lets a test swap the steps of a living
        // transformator, as the angle test does.
        for (auto* S : Steps)
            List.push_back(S);
    }
    std::vector<TTransformationStep*> Steps;
    // Decides which captions the transformator gives: 0 yields the plain coordinate names, 1 the
    // longitude and latitude ones.
    TMeasureUnit Unit = 0;
    TMeasureUnit GetSourceUnit() const override { return Unit; }
};

// Turns counterclockwise by Angle radians about the origin: (1, 0) goes to (cos Angle, sin Angle).
// The determinant is 1, so the step can be inverted.
TAffineStep Rotation(double Angle)
{
    return {std::cos(Angle), -std::sin(Angle), 0, std::sin(Angle), std::cos(Angle), 0};
}

} // namespace

TEST(Coords, BaseTransformatorOnlyFlipsY)
{
    // With no steps and default settings the model, flat and paint planes share one scale and
    // origin. What remains is the sign of Y, which grows upwards in the model and downwards in
    // paint.
    TCoordinateTransformator T;
    EXPECT_EQ(T.ModelToPaint({3, 4}), (TPoint{3, -4}));
    EXPECT_EQ(T.PaintToModel({3, -4}), (TModelPoint{3, 4}));
    EXPECT_FALSE(T.HasSteps());
    EXPECT_TRUE(T.IsLinear());
}

TEST(Coords, PaintFlatFormulasRoundHalvesToEven)
{
    // Flat point (100, 200) lands on paint (0, 0), with 2 pixels per unit.
    TPaintFlatTransformator T({0, 0, 640, 480}, {100, 200}, 2, 1, 0);
    // X gives (101.2 - 100) * 2 = 2.4, which rounds to 2. Y gives (200 - 199.3) * 2 = 1.4, which
    // rounds to 1; the subtraction is turned round because Y is flipped.
    EXPECT_EQ(T.FlatToPaint({101.2, 199.3}), (TPoint{2, 1}));
    EXPECT_EQ(T.PaintToFlat({10, 10}), (TFlatPoint{105, 195}));
    struct Case {
        double X;
        int Expected;
    };
    // Scale 2 turns these into 0.5, 1.5, 2.5, -0.5, -1.5 pixels.
    const Case Cases[] = {{100.25, 0}, {100.75, 2}, {101.25, 2}, {99.75, 0}, {99.25, -2}};
    for (const Case& C : Cases)
        EXPECT_EQ(T.FlatToPaint({C.X, 200}).X, C.Expected) << C.X;
    EXPECT_EQ(T.PaintWidth(), 640);
    EXPECT_EQ(T.PaintHeight(), 480);
}

TEST(Coords, NullAndHugeValuesNeverWrapAsIntegers)
{
    TPaintFlatTransformator T({}, {0, 0}, 1, 1, 0);
    // The null point must stay recognisable in integer form, and NaN is treated as a null
    // coordinate, instead of being converted to an arbitrary integer.
    EXPECT_EQ(T.FlatToPaint(NullPoint), NullTPoint);
    EXPECT_EQ(T.FlatToPaint({std::nan(""), 0}).X, NullTPoint.X);
    // Out-of-range values stop at 2^30 in either direction. Y is negated as well, so -1e300 ends
    // at the positive limit.
    EXPECT_EQ(T.FlatToPaint({1e300, -1e300}), (TPoint{1 << 30, 1 << 30}));
    EXPECT_EQ(T.FlatToPaint({-1e12, 1e12}), (TPoint{-(1 << 30), -(1 << 30)}));
}

TEST(Coords, ZeroScaleGivesNoValueInsteadOfInfinity)
{
    // The third argument, the scale, is 0. Going from paint to flat divides by it, so the three
    // results must be the null value that callers can test for.
    TPaintFlatTransformator T({}, {5, 5}, 0, 1, 0);
    EXPECT_TRUE(IsNullPoint(T.PaintToFlat({10, 10})));
    EXPECT_TRUE(IsNullValue(T.PaintToFlatLength(5)));
    EXPECT_TRUE(IsNullValue(T.PickRadiusFlat()));
}

TEST(Coords, RectsAndArrays)
{
    TPaintFlatTransformator T({}, {0, 0}, 1, 1, 0);
    // Left and Right arrive swapped (10 and 2) and come out ordered. Top 5 and Bottom 1 become -5
    // and -1, which already run downwards in paint.
    EXPECT_EQ(T.FlatToPaintRect({10, 5, 2, 1}), (TRect{2, -5, 10, -1}));
    TPointDynArray A{{1, 1}};
    // The second argument is the index of the last point, not a count: -1 means no points, so the
    // null pointer is acceptable, and the old content of A must go. Below, 1 means two points.
    T.FlatToPaintArray(nullptr, -1, A);
    EXPECT_TRUE(A.empty());
    const TFlatPoint F[] = {{1, 2}, {3, 4}};
    T.FlatToPaintArray(F, 1, A);
    EXPECT_EQ(A, (TPointDynArray{{1, -2}, {3, -4}}));
}

TEST(Coords, ChainedStepsRunForwardAndBackThroughTheBuffers)
{
    // The order matters: shift, then double, then skew. Point 37, which is (37, -37), becomes (47,
    // -17), then (94, -34), then (94 - 17, -34) = (77, -34).
    TAffineStep Shift(1, 0, 10, 0, 1, 20), Double(2, 0, 0, 0, 2, 0), Skew(1, 0.5, 0, 0, 1, 0);
    TChain T;
    T.Steps = {&Shift, &Double, &Skew};
    std::vector<TModelPoint> M(300);
    for (int i = 0; i < 300; ++i)
        M[i] = {double(i), double(-i)};
    std::vector<TFlatPoint> F(300);
    T.ModelToFlatPoints(300, M.data(), F.data());
    // A stride of 37 samples indices 0 to 296, so both ends of the block and points between them
    // are checked.
    for (int i = 0; i < 300; i += 37) {
        const double X = 2 * (i + 10), Y = 2 * (-i + 20);
        EXPECT_DOUBLE_EQ(F[i].X, X + 0.5 * Y);
        EXPECT_DOUBLE_EQ(F[i].Y, Y);
    }
    std::vector<TModelPoint> Back(300);
    // The way back has to undo the steps in reverse order; undoing the shift before the skew would
    // miss the original points.
    T.FlatToModelPoints(300, F.data(), Back.data());
    for (int i = 0; i < 300; i += 37) {
        EXPECT_NEAR(Back[i].X, M[i].X, 1e-9);
        EXPECT_NEAR(Back[i].Y, M[i].Y, 1e-9);
    }
    // Model to paint and back again, with the steps asked once per call.
    std::vector<TPoint> P(300);
    T.ModelToPaintPoints(300, M.data(), P.data());
    // Point 7 is (7, -7): it shifts to (17, 13), doubles to (34, 26) and skews to (47, 26), so
    // both routes must give the same pixel.
    EXPECT_EQ(P[7], T.FlatToPaint(F[7]));
    std::vector<TModelPoint> FromPaint(300);
    T.PaintToModelPoints(300, P.data(), FromPaint.data());
    // Paint coordinates are whole pixels, so the way back is held to a tolerance of one model
    // unit.
    EXPECT_NEAR(FromPaint[7].X, 7, 1);
    // One forward call for ModelToFlatPoints and one for ModelToPaintPoints, each over the 300
    // points; backward runs are not counted. The check has to stand before ModelRectToFlat, which
    // would run the steps again.
    EXPECT_EQ(Shift.Calls, 2);
    // The model rect's bounds through all four corners.
    const TFlatRect R = T.ModelRectToFlat({0, 10, 10, 0});
    // The corners (0, 0), (10, 0), (0, 10) and (10, 10) get the X values 40, 60, 50 and 70. Taking
    // just the corners (0, 10) and (10, 0) would give 50 to 60 and cut the skewed shape.
    EXPECT_DOUBLE_EQ(R.Left, 20 + 0.5 * 40);
    EXPECT_DOUBLE_EQ(R.Right, 40 + 0.5 * 60);
}

TEST(Coords, AnglesTurnWithRotationAndFollowSkewPerDirection)
{
    TChain T;
    // Without steps the angle is handed back as it came.
    EXPECT_DOUBLE_EQ(T.ModelAngleToFlat({5, 5}, 0.3), 0.3);
    TAffineStep R = Rotation(0.5);
    T.Steps = {&R};
    EXPECT_NEAR(T.ModelAngleToFlat({5, 5}, 0.3), 0.8, 1e-12);
    // Under a shear along X the X axis does not turn, but the Y direction does.
    TAffineStep Skew(1, 1, 0, 0, 1, 0);
    T.Steps = {&Skew};
    EXPECT_NEAR(T.ModelAngleToFlat({5, 5}, 0), 0, 1e-12);
    // The shear sends direction (0, 1) to (1, 1), so a right angle becomes 45 degrees, while (1,
    // 0) stays as it is. The turn therefore depends on the direction and cannot be one rotation
    // added to each angle.
    EXPECT_NEAR(T.ModelAngleToFlat({5, 5}, std::numbers::pi / 2), std::numbers::pi / 4, 1e-12);
}

TEST(Coords, LengthsAndPickRadius)
{
    TPaintFlatTransformator T({}, {0, 0}, 4, 1, 0);
    // 8 pixels at 4 pixels per unit are 2 units.
    EXPECT_DOUBLE_EQ(T.PixelToModelLength(8), 2);
    // The probe step is tiny (1e-10 of the coordinates), so the ratio is good to about 1e-6.
    EXPECT_NEAR(T.PixelsPerModelUnit({1000, 1000}, 1), 4, 1e-5);
    EXPECT_NEAR(T.PixelsPerModelUnit({1000, 1000}, -3), 4, 1e-5) << "the factor's sign does not matter";
    // A factor of 0 has no usable probe length, so the answer is an exact 0 instead of a division
    // by zero.
    EXPECT_DOUBLE_EQ(T.PixelsPerModelUnit({1000, 1000}, 0), 0);
    // A radius of 1.25 units at scale 4 is 5 pixels. Here it goes through the probed ratio, hence
    // the tolerance; for the null point below it comes straight from the scale and is exact.
    EXPECT_NEAR(T.PickRadiusAt({1, 1}), 1.25, 1e-6);
    EXPECT_DOUBLE_EQ(T.PickRadiusAt(NullPoint), 1.25);
    // A collapsing transformation gives no pixels per unit, and the pick radius falls back.
    TAffineStep Flat(1, 0, 0, 0, 0, 0);
    TChain C;
    C.Steps = {&Flat};
    EXPECT_EQ(C.PixelsPerModelUnit({1, 1}, 1), 0);
    EXPECT_DOUBLE_EQ(C.PickRadiusAt({1, 1}), C.PickRadiusFlat());
}

TEST(Coords, CaptionsFollowTheSourceUnit)
{
    TChain T;
    EXPECT_EQ(T.GetXCaption(), QStringLiteral("Координата X"));
    EXPECT_EQ(T.GetYShortCaption(), QStringLiteral("Y"));
    // The unit is asked for on each caption call, so changing it on a living object is enough.
    T.Unit = 1;
    EXPECT_EQ(T.GetXCaption(), QStringLiteral("Долгота"));
    EXPECT_EQ(T.GetZCaption(), QStringLiteral("Высота"));
    EXPECT_EQ(T.GetXShortCaption() + T.GetYShortCaption() + T.GetZShortCaption(), QStringLiteral("ДолШирВыс"));
}

namespace {
// Doubles both coordinates and reports E_FAIL for negative X, which gives the tests one object for
// both outcomes.
class TFailingTransformer : public TInterfacedObject<ICoordinateTransformer> {
public:
    HRESULT Transform(double X, double Y, double& NX, double& NY) override
    {
        // The outputs are filled in even when the call fails, so a caller must go by the returned
        // status and not by the values.
        NX = X * 2;
        NY = Y * 2;
        return X < 0 ? E_FAIL : S_OK;
    }
};
} // namespace

TEST(Coords, Convertors)
{
    TDoublePoint D;
    // With no transformer to call, the convertor passes the point through unchanged.
    ComPtr<ICoordinateConvertor> Identity(new TTransformerConvertor(nullptr));
    Identity->Convert({1, 2}, D);
    EXPECT_EQ(D, (TDoublePoint{1, 2}));
    ComPtr<ICoordinateConvertor> Outer(
        new TTransformerConvertor(ComPtr<ICoordinateTransformer>(new TFailingTransformer)));
    Outer->Convert({1, 2}, D);
    EXPECT_EQ(D, (TDoublePoint{2, 4}));
    EXPECT_THROW(Outer->Convert({-1, 2}, D), EOleError);
    TAffineStep Shift(1, 0, 10, 0, 1, 0);
    TChain T;
    T.Steps = {&Shift};
    // Both convertors are given the address of a local. They are declared after T, so they are
    // released before it is destroyed.
    ComPtr<ICoordinateConvertor> ToFlat(new TModelToFlatConvertor(&T));
    ComPtr<ICoordinateConvertor> ToModel(new TFlatToModelConvertor(&T));
    ToFlat->Convert({1, 2}, D);
    EXPECT_EQ(D, (TDoublePoint{11, 2}));
    // Source and target are the same variable here, so the conversion must cope with its input
    // being overwritten.
    ToModel->Convert(D, D);
    EXPECT_EQ(D, (TDoublePoint{1, 2}));
    EXPECT_THROW(TransformatorOfInterface(Identity.Get()), EOleError);
}

namespace {

// A transformator's twin as its owners build one: its first method hands out the native
// transformator, and the transformator tells it when it goes away.
class ITestTransformator : public IDispatch {
public:
    static constexpr TGUID IID{0x7D2B6C10, 0x4E1A, 0x4B7F, {0x8A, 0x11, 0x52, 0x0C, 0x93, 0x4D, 0x61, 0x02}};
};

// Shows the two-way link. The twin holds a plain pointer to the transformator, and the
// transformator's link knows the twin; whichever dies first must clear the other's side.
class TCTestTransformator final : public TAutoImpl<TComAutoObject, ITestTransformator, ITransformatorAccess> {
public:
    // The test registers its factory under this same name before it creates the twin.
    static constexpr const char* ClassName = "TCTestTransformator";
    explicit TCTestTransformator(TCoordinateTransformator& T) : FTransformator(&T) { T.AutomationLink().Attach(*this); }
    // Called while the transformator is going away. It drops the pointer, so later requests meet
    // null instead of a dead object.
    void ModelDestroyed() noexcept override { FTransformator = nullptr; }
    HRESULT NativeTransformator(TCoordinateTransformator*& Out) override
    {
        // Exceptions must not cross an interface method, so SafeCall turns them into a status; the
        // EOleSysError thrown here comes out as E_UNEXPECTED.
        return SafeCall(*this, [&] {
            if (FTransformator == nullptr)
                throw EOleSysError(QStringLiteral("gone"), E_UNEXPECTED);
            Out = FTransformator;
        });
    }

private:
    TCoordinateTransformator* FTransformator;
};

// Gives S_OK when nothing is thrown. Exceptions of other types pass through and fail the test, so
// a result other than S_OK also proves the exception's type.
HRESULT ErrorCodeOf(const std::function<void()>& Action)
{
    try {
        Action();
    } catch (const EOleSysError& E) {
        return E.ErrorCode();
    }
    return S_OK;
}

} // namespace

TEST(Coords, TransformatorTwinLinkBreaksFromEitherSide)
{
    TAutoObjectFactory F;
    F.ClassName = QString::fromLatin1(TCTestTransformator::ClassName);
    // The manager is shared by the whole test program, so the entry is taken out again at the end
    // of the test.
    ComClassManager().Register(F);

    auto Transformator = std::make_unique<TPaintFlatTransformator>();
    auto Twin = CreateAutoObject<TCTestTransformator>(*Transformator);
    EXPECT_EQ(TransformatorOfInterface(static_cast<ITestTransformator*>(Twin.Get())), Transformator.get());
    EXPECT_EQ(Transformator->AutomationLink().Twin(), Twin.Get());
    // The transformator goes first: the twin no longer hands it out.
    Transformator.reset();
    // The twin itself is still alive through its reference; just the native object behind it is
    // gone.
    EXPECT_EQ(ErrorCodeOf([&] { TransformatorOfInterface(static_cast<ITestTransformator*>(Twin.Get())); }),
              E_UNEXPECTED);
    // The twin goes first: the transformator's link is cleared and its death touches nothing.
    Transformator = std::make_unique<TPaintFlatTransformator>();
    Twin = CreateAutoObject<TCTestTransformator>(*Transformator);
    // Drops the last reference, which destroys the twin and must clear the link checked next.
    Twin.Reset();
    EXPECT_EQ(Transformator->AutomationLink().Twin(), nullptr);
    Transformator.reset();

    // A missing object and an object without access to a transformator are told apart by their
    // codes, E_POINTER and E_NOINTERFACE.
    EXPECT_EQ(ErrorCodeOf([] { TransformatorOfInterface(nullptr); }), E_POINTER);
    ComPtr<ICoordinateConvertor> Other(new TTransformerConvertor(nullptr));
    EXPECT_EQ(ErrorCodeOf([&] { TransformatorOfInterface(Other.Get()); }), E_NOINTERFACE);
    ComClassManager().Unregister(F.ClassName);
}

TEST(Coords, FailingTransformerRaisesWithItsStatusAndMessage)
{
    ComPtr<ICoordinateConvertor> Outer(
        new TTransformerConvertor(ComPtr<ICoordinateTransformer>(new TFailingTransformer)));
    TDoublePoint D;
    // X is negative to make the transformer fail; its own status must arrive in the exception
    // instead of a general one.
    EXPECT_EQ(ErrorCodeOf([&] { Outer->Convert({-1, 0}, D); }), E_FAIL);
    // Error information left by the transformer becomes the message.
    SetErrorInfo(TErrorInfo{GUID_NULL, QStringLiteral("outside"), QStringLiteral("Точка вне зоны"), {}, 0});
    EXPECT_EQ(messageOf([&] { Outer->Convert({-1, 0}, D); }), QStringLiteral("Точка вне зоны"));
}

// The affine transformation: parameter setters and notification, matrix build and decomposition,
// persistence of non-default parameters, singular matrices, the fixed convertor and the axes.
#include "Affines.h"

#include "PrpStrms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace {

constexpr double Pi = std::numbers::pi;

// Counts the calls of Changed, so that a test can tell a setter that stored a new value from one
// that found nothing to do.
class TCountingTransformation : public TAffineTransformation {
public:
    void Changed() override { ++changes; }
    int changes = 0;
};

// Compares each coordinate on its own with an absolute tolerance, so large coordinates may need a
// wider eps than the default.
void ExpectPoint(const TDoublePoint& actual, const TDoublePoint& expected, double eps = 1e-12)
{
    EXPECT_NEAR(actual.X, expected.X, eps);
    EXPECT_NEAR(actual.Y, expected.Y, eps);
}

// The parameter is a copy that serves as both source and destination, so each call also exercises
// transforming in place. A singular matrix leaves here as EAffineError.
TDoublePoint Forward(const TAffineTransformation& t, TDoublePoint p)
{
    t.TransformPoints(1, std::span<const TDoublePoint>(&p, 1), std::span<TDoublePoint>(&p, 1));
    return p;
}

TDoublePoint Backward(const TAffineTransformation& t, TDoublePoint p)
{
    t.InverseTransformPoints(1, std::span<const TDoublePoint>(&p, 1), std::span<TDoublePoint>(&p, 1));
    return p;
}

// Lists names in stream order; an item that GetItem does not deliver is left out, so the list can
// be shorter than ItemCount.
QStringList ItemNames(TPropertyStream& s)
{
    QStringList names;
    for (int i = 0; i < s.ItemCount(); ++i) {
        TPropertyItemType type{};
        QString name;
        if (s.GetItem(i, type, name))
            names << name;
    }
    return names;
}

} // namespace

TEST(Affines, SettersClampAndNotifyOnlyOnChange)
{
    struct Case {
        double value, stored;
    };
    // The ratio is held between 1e-10 and 1e10. Zero and negative values end at the lower bound,
    // so the ratio alone cannot make the matrix singular or mirror it.
    const Case cases[] = {{0, 1e-10}, {-5, 1e-10}, {1e12, 1e10}, {2.5, 2.5}};
    for (const auto& c : cases) {
        TCountingTransformation t;
        t.SetRatioXY(c.value);
        EXPECT_EQ(t.RatioXY(), c.stored);
        EXPECT_EQ(t.changes, 1);
    }
    TCountingTransformation t;
    // A difference of 1e-14 counts as no change: nothing is stored and nobody is notified. That is
    // why the scale is still exactly 1 at the end of the test.
    t.SetScale(1 + 1e-14); // SameValue as the current 1
    t.SetRotation(0);
    t.SetCenterX(0);
    EXPECT_EQ(t.changes, 0);
    t.SetOffsetX(3);
    t.SetOffsetX(3);
    EXPECT_EQ(t.changes, 1);
    EXPECT_THROW(t.SetCenterY(HUGE_VAL), EAffineError);
    EXPECT_EQ(t.Scale(), 1);
}

TEST(Affines, NonFiniteParametersNeverCorruptPointsSilently)
{
    // A value that would pass unnoticed into transformed points or stored files is refused at
    // once; one that breaks the matrix is stored, and the transform refuses the singular matrix.
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    using TSetter = void (TAffineTransformation::*)(double);
    struct Case {
        const char* name;
        TSetter set;
        double value;
        // True if the setter itself must throw and leave the object untouched, false if it stores
        // the value and the failure comes with the first transform.
        bool refused;
    };
    const Case cases[] = {
        {"offset X NaN", &TAffineTransformation::SetOffsetX, NaN, true},
        {"offset Y infinite", &TAffineTransformation::SetOffsetY, HUGE_VAL, true},
        {"centre X NaN", &TAffineTransformation::SetCenterX, NaN, true},
        {"centre Y infinite", &TAffineTransformation::SetCenterY, -HUGE_VAL, true},
        {"scale NaN", &TAffineTransformation::SetScale, NaN, false},
        {"scale infinite", &TAffineTransformation::SetScale, HUGE_VAL, false},
        {"rotation NaN", &TAffineTransformation::SetRotation, NaN, false},
        {"rotation infinite", &TAffineTransformation::SetRotation, HUGE_VAL, false},
        {"axes angle NaN", &TAffineTransformation::SetAxesAngle, NaN, false},
        {"ratio NaN", &TAffineTransformation::SetRatioXY, NaN, false},
    };
    for (const auto& c : cases) {
        TCountingTransformation t;
        if (c.refused) {
            EXPECT_THROW((t.*c.set)(c.value), EAffineError) << c.name;
            EXPECT_EQ(t.changes, 0) << c.name;
            // After a refusal the transformation is still the identity, so the point maps to
            // itself.
            ExpectPoint(Forward(t, {1, 2}), {1, 2});
            continue;
        }
        EXPECT_NO_THROW((t.*c.set)(c.value)) << c.name;
        EXPECT_EQ(t.changes, 1) << c.name;
        // Comparisons with NaN are false, so a check that looks only for a difference above some
        // tolerance would take NaN for the default. An identity answer here would let points
        // through untransformed instead of throwing.
        EXPECT_FALSE(t.IsIdentity()) << c.name;
        EXPECT_THROW(Forward(t, {1, 2}), EAffineError) << c.name;
        EXPECT_THROW(Backward(t, {1, 2}), EAffineError) << c.name;
    }
    // An infinite ratio is clamped like any other too large one.
    TAffineTransformation t;
    t.SetRatioXY(HUGE_VAL);
    EXPECT_EQ(t.RatioXY(), 1e10);
    t.SetRatioXY(-HUGE_VAL);
    EXPECT_EQ(t.RatioXY(), 1e-10);
}

TEST(Affines, MatrixBuildAndInverse)
{
    TAffineTransformation t;
    t.SetScale(2);
    t.SetRotation(Pi / 2);
    // Scaling takes (1, 0) to (2, 0), and the quarter turn, counterclockwise from X towards Y,
    // takes that to (0, 2).
    ExpectPoint(Forward(t, {1, 0}), {0, 2});
    ExpectPoint(Backward(t, {0, 2}), {1, 0});

    // The skew turns the Y axis by the angle and leaves the X axis where it is. The angle 2.0 is
    // past a right angle, so there the Y axis ends up pointing below the X axis.
    for (double a : {0.3, -1.1, 2.0}) {
        TAffineTransformation skew;
        skew.SetAxesAngle(a);
        ExpectPoint(Forward(skew, {0, 1}), {-std::sin(a), std::cos(a)});
        ExpectPoint(Forward(skew, {1, 0}), {1, 0});
    }

    // Scaled, then skewed, then rotated, then shifted.
    TAffineTransformation all;
    all.SetScale(3);
    all.SetRatioXY(0.5);
    all.SetAxesAngle(0.2);
    all.SetRotation(0.7);
    all.SetOffsetX(10);
    all.SetOffsetY(-4);
    // The scaling step alone: X by 3, Y by 3 * 0.5 = 1.5. The products below apply skew and then
    // rotation from left to right, and swapping them would give another matrix. The result may be
    // the same object as an operand.
    TAffineMatrix expected{3, 0, 0, 1.5, 0, 0};
    MultiplyAffineMatrices(expected, expected, AffineAxesSkew(0.2));
    MultiplyAffineMatrices(expected, expected, AffineRotation(0.7));
    const TDoublePoint p{2, -7};
    // Points are row vectors: the new X takes M11 and M21, the new Y takes M12 and M22. The
    // offsets are added last, so they are neither scaled nor turned.
    ExpectPoint(Forward(all, p),
                {p.X * expected.M11 + p.Y * expected.M21 + 10, p.X * expected.M12 + p.Y * expected.M22 - 4});
    ExpectPoint(Backward(all, Forward(all, p)), p, 1e-12);

    TAffineMatrix inv;
    InvertAffineMatrix(all.GetMatrix(), inv);
    TAffineMatrix product;
    MultiplyAffineMatrices(product, all.GetMatrix(), inv);
    const TAffineMatrix id = AffineIdentity();
    // The offsets are compared too, since the inverse has to undo the shift as well as the linear
    // part.
    for (auto [a, b] : {std::pair{product.M11, id.M11}, std::pair{product.M12, id.M12}, std::pair{product.M21, id.M21},
                        std::pair{product.M22, id.M22}, std::pair{product.DX, id.DX}, std::pair{product.DY, id.DY}})
        EXPECT_NEAR(a, b, 1e-12);
}

TEST(Affines, DecompositionRecoversParameters)
{
    std::mt19937 rng(7);
    // The skew stays below a right angle (1.4 against about 1.571), where the Y axis would fall
    // onto the X axis and the matrix become singular. The rotation, drawn as twice such an angle,
    // stays within 2.8 and so below Pi, so the recovered angle can be compared without allowing
    // for whole turns.
    std::uniform_real_distribution<double> angle(-1.4, 1.4), factor(0.1, 10), offset(-1e3, 1e3);
    for (int i = 0; i < 100; ++i) {
        TAffineTransformation t;
        t.SetScale(factor(rng));
        t.SetRatioXY(factor(rng));
        t.SetAxesAngle(angle(rng));
        t.SetRotation(2 * angle(rng));
        t.SetOffsetX(offset(rng));
        t.SetOffsetY(offset(rng));
        TAffineTransformation d;
        d.SetFromMatrix(t.GetMatrix());
        EXPECT_NEAR(d.Scale(), t.Scale(), 1e-9);
        EXPECT_NEAR(d.RatioXY(), t.RatioXY(), 1e-9);
        EXPECT_NEAR(d.AxesAngle(), t.AxesAngle(), 1e-9);
        EXPECT_NEAR(d.Rotation(), t.Rotation(), 1e-9);
        // Offsets are taken from the matrix as they are, hence the exact comparison; the other
        // parameters are computed and need a tolerance.
        EXPECT_EQ(d.OffsetX(), t.OffsetX());
    }
    // Scale 0 cannot give ratio and skew: they keep their values.
    TAffineTransformation z;
    z.SetRatioXY(3);
    z.SetAxesAngle(0.5);
    // The first row, the image of the X axis, has length zero and so gives scale 0. The offsets 5
    // and 6 are still taken over.
    z.SetFromMatrix({0, 0, 1, 1, 5, 6});
    EXPECT_EQ(z.Scale(), 0);
    EXPECT_EQ(z.RatioXY(), 3);
    EXPECT_EQ(z.AxesAngle(), 0.5);
    EXPECT_EQ(z.OffsetY(), 6);
}

TEST(Affines, SingularMatrixAndSuspension)
{
    TAffineTransformation t;
    t.SetScale(0);
    TDoublePointDynArray pts{{1, 2}, {3, 4}}, out(2);
    EXPECT_THROW(t.TransformPoints(2, pts, out), EAffineError);
    EXPECT_THROW(t.InverseTransformPoints(2, pts, out), EAffineError);
    TAffineMatrix r;
    // The determinant is 1 * 4 - 2 * 2 = 0.
    EXPECT_THROW(InvertAffineMatrix({1, 2, 2, 4, 0, 0}, r), EAffineError);

    t.SetSuspendCount(1); // copies, even with a singular matrix
    t.TransformPoints(2, pts, out);
    EXPECT_EQ(out, pts);
    t.InverseTransformPoints(2, pts, pts);
    EXPECT_EQ(pts, (TDoublePointDynArray{{1, 2}, {3, 4}}));

    TAffineTransformation s;
    s.SetOffsetX(1);
    s.TransformPoints(2, pts, pts); // in place
    EXPECT_EQ(pts, (TDoublePointDynArray{{2, 2}, {4, 4}}));
    // The count exceeds the two points in the arrays and is refused rather than read past their
    // end.
    EXPECT_THROW(s.TransformPoints(3, pts, pts), EAffineError);
    // A count of zero with empty spans is valid and does nothing.
    s.TransformPoints(0, {}, {});
}

TEST(Affines, IdentityAndPersistence)
{
    TAffineTransformation t;
    EXPECT_TRUE(t.IsIdentity());
    auto empty = CreateMemoryPropertyStream();
    t.SaveToPropertyStream(*empty);
    EXPECT_EQ(empty->ItemCount(), 0);

    // The centre is saved although the transformation still counts as the identity, so saving must
    // not be skipped on the strength of IsIdentity.
    t.SetCenterX(5);
    EXPECT_TRUE(t.IsIdentity()); // the centre does not count
    EXPECT_EQ(t.CenterX(), 5);
    auto centre = CreateMemoryPropertyStream();
    t.SaveToPropertyStream(*centre);
    EXPECT_EQ(ItemNames(*centre), QStringList{QStringLiteral("CenterX")});

    // IsIdentity was asked just before this change, so an answer remembered from then would show
    // up as a wrong true.
    t.SetRotation(0.25);
    EXPECT_FALSE(t.IsIdentity()); // the cached answer follows changes

    TAffineTransformation full;
    full.SetRotation(0.5);
    full.SetAxesAngle(-0.1);
    full.SetOffsetX(100);
    full.SetOffsetY(200);
    full.SetRatioXY(2);
    full.SetScale(3);
    full.SetCenterX(7);
    full.SetCenterY(8);
    auto stream = CreateMemoryPropertyStream();
    full.SaveToPropertyStream(*stream);
    QStringList names = ItemNames(*stream);
    // Sorted because the order in which the items are written is not what is tested.
    names.sort();
    EXPECT_EQ(names,
              (QStringList{"AxesAngle", "CenterX", "CenterY", "OffsetX", "OffsetY", "RatioXY", "Rotation", "Scale"}));
    stream->Rewind();
    TCountingTransformation loaded;
    loaded.LoadFromPropertyStream(*stream);
    EXPECT_GE(loaded.changes, 6); // every parameter that differs from its default
    EXPECT_NEAR(loaded.Rotation(), 0.5, 1e-12);
    EXPECT_NEAR(loaded.AxesAngle(), -0.1, 1e-12);
    EXPECT_NEAR(loaded.RatioXY(), 2, 1e-12);
    EXPECT_NEAR(loaded.Scale(), 3, 1e-12);
    EXPECT_EQ(loaded.OffsetX(), 100);
    EXPECT_EQ(loaded.CenterY(), 8);
}

TEST(Affines, ConvertorThroughItsInterface)
{
    // The six numbers go in row by row, each row ending with its offset, unlike the fields of
    // TAffineMatrix: X = 1*x + 2*y + 3 and Y = 4*x + 5*y + 6. The point (1, 1) therefore becomes
    // (6, 15).
    const ComPtr<TAffineConvertor> convertor = MakeCom<TAffineConvertor>(1, 2, 3, 4, 5, 6);
    void* raw = nullptr;
    // A successful QueryInterface adds a reference, which the Release at the end gives back;
    // convertor keeps its own.
    ASSERT_TRUE(Succeeded(convertor->QueryInterface(ICoordinateConvertor::IID, &raw)));
    auto* c = static_cast<ICoordinateConvertor*>(raw);
    TDoublePoint p{1, 1};
    // Both results must be computed before either is stored. With X written first, Y would come
    // out as 4*6 + 5*1 + 6 = 35 instead of 15.
    c->Convert(p, p); // Source and Dest may be one point
    EXPECT_EQ(p, (TDoublePoint{6, 15}));
    c->Release();
}

TEST(Affines, SystemAxes)
{
    // With X pointing up and Y to the right, (1, 2) lies 2 to the right and 1 up. Angle 0 runs
    // along X, which is why it becomes Pi / 2 in standard axes.
    EXPECT_EQ(SystemAxesToStandardPoint(saXup_Yright, {1, 2}), (TDoublePoint{2, 1}));
    EXPECT_DOUBLE_EQ(SystemAxesAngleToStandard(saXup_Yright, 0), Pi / 2);
    // The angle conversion ignores bit 7, whereas IsMirroredAxes does not: without that bit this
    // orientation, which swaps X and Y, is a mirrored one.
    EXPECT_DOUBLE_EQ(SystemAxesAngleToStandard(static_cast<TSystemAxes>(128 + saXup_Yright), 0), Pi / 2);
    EXPECT_FALSE(IsMirroredAxes(static_cast<TSystemAxes>(128 + saXup_Yright))); // bit 7 counts here
    // This orientation negates both coordinates of an ordinary point, but NullPoint has to come
    // back equal to itself.
    EXPECT_EQ(SystemAxesToStandardPoint(saXleft_Ydown, NullPoint), NullPoint);

    // Indexed by the numeric value of TSystemAxes, so the table depends on the order of the
    // enumeration.
    const bool mirrored[] = {false, true, true, false, true, false, false, true};
    for (int a = 0; a < 8; ++a) {
        const auto axes = static_cast<TSystemAxes>(a);
        EXPECT_EQ(IsMirroredAxes(axes), mirrored[a]) << a;
        // Round trip through the inverse mapping.
        const TDoublePoint p{1.5, -2.5};
        EXPECT_EQ(StandardToSystemAxesPoint(axes, SystemAxesToStandardPoint(axes, p)), p) << a;
        // A direction maps like the points that span it.
        for (double angle : {0.0, 0.4, 2.0, -1.0}) {
            const TDoublePoint v = SystemAxesToStandardPoint(axes, {std::cos(angle), std::sin(angle)});
            // Compared through cosine and sine, so that angles a whole turn apart count as equal.
            const double s = SystemAxesAngleToStandard(axes, angle);
            EXPECT_NEAR(std::cos(s), v.X, 1e-12) << a << ' ' << angle;
            EXPECT_NEAR(std::sin(s), v.Y, 1e-12) << a << ' ' << angle;
        }
        // The signed area keeps its sign exactly for the non-mirrored orientations.
        const TDoublePointDynArray tri{{0, 0}, {1, 0}, {0, 1}};
        // The triangle runs counterclockwise, so it comes out clockwise exactly when the
        // orientation mirrors.
        TDoublePointDynArray out(3);
        SystemAxesToStandard(axes, 3, tri, out);
        EXPECT_EQ(IsClockwiseRing(out), mirrored[a]) << a;
    }
    TDoublePointDynArray pts{{1, 2}};
    // The opposite direction, in place: the standard point (1, 2) is 2 up, which is -2 along an X
    // that points down, and 1 to the right, which is Y.
    StandardToSystemAxes(saXdown_Yright, 1, pts, pts);
    EXPECT_EQ(pts[0], (TDoublePoint{-2, 1}));
    // Two points are asked for but the array holds one.
    EXPECT_THROW(StandardToSystemAxes(saXdown_Yright, 2, pts, pts), EAffineError);
}

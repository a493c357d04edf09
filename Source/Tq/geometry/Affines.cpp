// Affine matrices, the persistent affine transformation with its lazily built matrices, the
// fixed-matrix convertor and the axis orientations.
#include "Affines.h"

#include "PrpStrms.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

const QString SSingularMatrix = QStringLiteral("Вырожденная матрица аффинного преобразования");
const QString SInvalidParameter = QStringLiteral("Недопустимое значение параметра аффинного преобразования");
const QString SCountTooLarge = QStringLiteral("Число точек больше размера массива");

constexpr double Pi = std::numbers::pi;
// With the ratio kept between these bounds, its reciprocal stays between them too.
constexpr double MinRatioXY = 1e-10;
constexpr double MaxRatioXY = 1e10;

// Returns its argument so that a setter can check and pass a value in one expression; the
// exception comes before any field is written.
double CheckedFinite(double Value)
{
    if (!std::isfinite(Value))
        throw EAffineError(SInvalidParameter);
    return Value;
}

// N > 0 is tested first because a negative count cast to size_t would become huge. Three points
// with room for two in Dest raise the error before anything is written.
void CheckCount(int N, std::size_t Source, std::size_t Dest)
{
    if (N > 0 && (static_cast<std::size_t>(N) > Source || static_cast<std::size_t>(N) > Dest))
        throw EAffineError(SCountTooLarge);
}

// Relies on CheckCount() having been called. memmove allows the two ranges to overlap, and one and
// the same array needs no copy.
void CopyPoints(int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest)
{
    if (N > 0 && Source.data() != Dest.data())
        std::memmove(Dest.data(), Source.data(), static_cast<std::size_t>(N) * sizeof(TDoublePoint));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Matrices

TAffineMatrix AffineIdentity() { return {1, 0, 0, 1, 0, 0}; }

// Points are row vectors: x' = x * M11 + y * M21 + DX and y' = x * M12 + y * M22 + DY. With Angle
// = Pi / 2 the point (1, 0) goes to (0, 1), so positive angles turn from X towards Y.
TAffineMatrix AffineRotation(double Angle)
{
    const double c = std::cos(Angle), s = std::sin(Angle);
    return {c, s, -s, c, 0, 0};
}

// Leaves the X axis alone and turns the Y axis by Angle, (0, 1) going to (-sin, cos). The
// determinant is cos(Angle), so the matrix degenerates as the two axes close up.
TAffineMatrix AffineAxesSkew(double Angle) { return {1, 0, -std::sin(Angle), std::cos(Angle), 0, 0}; }

// The product applies A first and B second, so the shift of A is itself transformed by B: a shift
// by (1, 0) followed by a doubling gives DX = 2.
void MultiplyAffineMatrices(TAffineMatrix& R, const TAffineMatrix& A, const TAffineMatrix& B)
{
    const TAffineMatrix r{A.M11 * B.M11 + A.M12 * B.M21,      A.M11 * B.M12 + A.M12 * B.M22,
                          A.M21 * B.M11 + A.M22 * B.M21,      A.M21 * B.M12 + A.M22 * B.M22,
                          A.DX * B.M11 + A.DY * B.M21 + B.DX, A.DX * B.M12 + A.DY * B.M22 + B.DY};
    R = r; // R may be A or B
}

// R is written only at the end, so an exception leaves it unchanged and R may be A. For scale 2
// with offset (3, 4), det is 4 and b is 0.25, giving scale 0.5 and offset (-1.5, -2).
void InvertAffineMatrix(const TAffineMatrix& A, TAffineMatrix& R)
{
    const double det = A.M11 * A.M22 - A.M21 * A.M12;
    if (det == 0 || !std::isfinite(det))
        throw EAffineError(SSingularMatrix);
    // A tiny determinant such as 1e-310 is not zero, but its reciprocal overflows to infinity,
    // hence the second test.
    const double b = 1 / det;
    if (!std::isfinite(b))
        throw EAffineError(SSingularMatrix);
    const TAffineMatrix r{b * A.M22,
                          -b * A.M12,
                          -b * A.M21,
                          b * A.M11,
                          b * (A.M21 * A.DY - A.DX * A.M22),
                          -b * (A.M11 * A.DY - A.DX * A.M12)};
    R = r;
}

// ---------------------------------------------------------------------------------------------
// TAffineTransformation

void TAffineTransformation::Invalidate()
{
    matrixValid_ = false;
    inverseValid_ = false;
    identityValid_ = false;
}

// Field is one of the object's own parameters. A change within the tolerance of SameValue is
// dropped without notice. The caches are invalidated before Changed(), so whoever reacts to it
// gets a matrix built from the new value.
void TAffineTransformation::SetParameter(double& Field, double Value)
{
    if (SameValue(Field, Value))
        return;
    Field = Value;
    Invalidate();
    Changed();
}

void TAffineTransformation::SetScale(double Value) { SetParameter(scale_, Value); }
void TAffineTransformation::SetAxesAngle(double Value) { SetParameter(axesAngle_, Value); }
void TAffineTransformation::SetRotation(double Value) { SetParameter(rotation_, Value); }
// A non-finite scale, rotation, skew or ratio makes the matrix non-finite, which the inverse
// refuses at the next transform; a non-finite offset or centre would pass into every transformed
// point or stored file unnoticed, so only those are refused here.
void TAffineTransformation::SetOffsetX(double Value) { SetParameter(offsetX_, CheckedFinite(Value)); }
void TAffineTransformation::SetOffsetY(double Value) { SetParameter(offsetY_, CheckedFinite(Value)); }

void TAffineTransformation::SetRatioXY(double Value)
{
    // Zero and negative ratios end up at the lower bound: 0 is stored as 1e-10 with the reciprocal
    // 1e10. The setter does not use SetParameter() because both fields must agree before Changed()
    // is called.
    Value = std::clamp(Value, MinRatioXY, MaxRatioXY);
    if (SameValue(ratioXY_, Value))
        return;
    ratioXY_ = Value;
    reciprocalRatioXY_ = 1 / Value;
    Invalidate();
    Changed();
}

void TAffineTransformation::SetCenterX(double Value) { SetCenter(Value, centerY_); }
void TAffineTransformation::SetCenterY(double Value) { SetCenter(centerX_, Value); }

// Both coordinates are checked before either is stored, so a refused centre changes nothing.
void TAffineTransformation::SetCenter(double X, double Y)
{
    if (!std::isfinite(X) || !std::isfinite(Y))
        throw EAffineError(SInvalidParameter);
    if (SameValue(X, centerX_) && SameValue(Y, centerY_))
        return;
    // The centre is not part of the matrix: keep the matrix and re-derive the parameters from it.
    const TAffineMatrix m = GetMatrix();
    centerX_ = X;
    centerY_ = Y;
    SetFromMatrix(m);
}

// The inverse is computed from matrix_, so GetMatrix() has to come first. If the inversion raises,
// inverseValid_ stays false and the next call tries again.
void TAffineTransformation::MakeMatrices() const
{
    GetMatrix();
    if (!inverseValid_) {
        InvertAffineMatrix(matrix_, inverse_);
        inverseValid_ = true;
    }
}

// Applies scale and ratio, then skew, then rotation, then offset; SetFromMatrix() depends on this
// order. With scale 2, ratio 0.5, rotation Pi / 2 and offset (10, 0), the point (1, 1) becomes (2,
// 1), then (-1, 2), then (9, 2).
TAffineMatrix TAffineTransformation::GetMatrix() const
{
    if (!matrixValid_) {
        TAffineMatrix m{scale_, 0, 0, scale_ * ratioXY_, 0, 0};
        if (axesAngle_ != 0)
            MultiplyAffineMatrices(m, m, AffineAxesSkew(axesAngle_));
        if (rotation_ != 0)
            MultiplyAffineMatrices(m, m, AffineRotation(rotation_));
        // The factors above carry no shift, so the offset can simply be stored; it is neither
        // scaled nor rotated.
        m.DX = offsetX_;
        m.DY = offsetY_;
        matrix_ = m;
        matrixValid_ = true;
    }
    return matrix_;
}

// Undoes GetMatrix(). The skew does not move the X axis, so the first row alone gives scale (its
// length) and rotation (its direction). For the rows (0, 2) and (-1, 0) that is scale 2 and
// rotation Pi / 2; turning the second row back leaves (0, 0.5), so ratio 0.5 and skew 0.
void TAffineTransformation::SetFromMatrix(const TAffineMatrix& M)
{
    const double scale = std::sqrt(M.M11 * M.M11 + M.M12 * M.M12);
    const double rotation = std::atan2(M.M12, M.M11);
    SetOffsetX(M.DX);
    SetOffsetY(M.DY);
    SetScale(scale);
    SetRotation(rotation);
    // The linear part over the scale, turned back by the rotation, leaves ratio and skew.
    const double c = M.M11 / scale, s = M.M12 / scale;
    const double m21 = M.M21 / scale, m22 = M.M22 / scale;
    const double p21 = m21 * c + m22 * s, p22 = m21 * -s + m22 * c;
    const double ratio = std::sqrt(p22 * p22 + p21 * p21);
    // The ratio is a length and cannot be negative, so a mirrored matrix shows up in the skew: the
    // rows (1, 0) and (0, -1) give ratio 1 and a skew of size Pi.
    const double skew = std::atan2(-p21, p22);
    if (!std::isfinite(ratio) || !std::isfinite(skew))
        return; // a failed last step leaves RatioXY and AxesAngle as they were
    SetRatioXY(ratio);
    SetAxesAngle(skew);
}

void TAffineTransformation::Map(int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest,
                                bool Inverse) const
{
    if (N <= 0)
        return;
    CheckCount(N, Source.size(), Dest.size());
    // While suspended, points pass through unchanged in both directions and no matrix is built, so
    // a singular one raises nothing here.
    if (suspendCount_ > 0) {
        CopyPoints(N, Source, Dest);
        return;
    }
    // Builds the inverse for the forward direction too, so a singular matrix is refused either
    // way.
    MakeMatrices();
    const TAffineMatrix m = Inverse ? inverse_ : matrix_;
    const TDoublePoint* src = Source.data();
    TDoublePoint* dst = Dest.data();
    for (int i = 0; i < N; ++i) {
        const double x = src[i].X, y = src[i].Y; // read before writing: the arrays may be one
        dst[i].X = x * m.M11 + y * m.M21 + m.DX;
        dst[i].Y = x * m.M12 + y * m.M22 + m.DY;
    }
}

void TAffineTransformation::TransformPoints(int N, std::span<const TDoublePoint> Source,
                                            std::span<TDoublePoint> Dest) const
{
    Map(N, Source, Dest, false);
}

void TAffineTransformation::InverseTransformPoints(int N, std::span<const TDoublePoint> Source,
                                                   std::span<TDoublePoint> Dest) const
{
    Map(N, Source, Dest, true);
}

// Judges the parameters, not the matrix: a rotation of 2 * Pi does not count as identity. The
// centre is left out because it does not affect the mapping.
bool TAffineTransformation::IsIdentity() const
{
    if (!identityValid_) {
        identity_ = IsZero(rotation_) && IsZero(axesAngle_) && IsZero(offsetX_) && IsZero(offsetY_)
                    && SameValue(ratioXY_, 1) && SameValue(scale_, 1);
        identityValid_ = true;
    }
    return identity_;
}

// The default given with each name must stay equal to the one in LoadFromPropertyStream(), or a
// default value would come back changed.
void TAffineTransformation::SaveToPropertyStream(TPropertyStream& Stream) const
{
    Stream.WriteDoubleDef(QStringLiteral("Rotation"), rotation_, 0);
    Stream.WriteDoubleDef(QStringLiteral("AxesAngle"), axesAngle_, 0);
    Stream.WriteDoubleDef(QStringLiteral("OffsetX"), offsetX_, 0);
    Stream.WriteDoubleDef(QStringLiteral("OffsetY"), offsetY_, 0);
    Stream.WriteDoubleDef(QStringLiteral("RatioXY"), ratioXY_, 1);
    Stream.WriteDoubleDef(QStringLiteral("Scale"), scale_, 1);
    Stream.WriteDoubleDef(QStringLiteral("CenterX"), centerX_, 0);
    Stream.WriteDoubleDef(QStringLiteral("CenterY"), centerY_, 0);
}

// Goes through the setters, so loaded values are clamped, checked and announced like assigned
// ones.
void TAffineTransformation::LoadFromPropertyStream(TPropertyStream& Stream)
{
    SetRotation(Stream.ReadDouble(QStringLiteral("Rotation"), 0));
    SetAxesAngle(Stream.ReadDouble(QStringLiteral("AxesAngle"), 0));
    SetOffsetX(Stream.ReadDouble(QStringLiteral("OffsetX"), 0));
    SetOffsetY(Stream.ReadDouble(QStringLiteral("OffsetY"), 0));
    SetRatioXY(Stream.ReadDouble(QStringLiteral("RatioXY"), 1));
    SetScale(Stream.ReadDouble(QStringLiteral("Scale"), 1));
    // A centre that differs from the current one makes SetCenter() derive the parameters again
    // from the matrix just loaded. They may come back in another form: a rotation of 3 * Pi / 2
    // returns as -Pi / 2.
    SetCenterX(Stream.ReadDouble(QStringLiteral("CenterX"), 0));
    SetCenterY(Stream.ReadDouble(QStringLiteral("CenterY"), 0));
}

// ---------------------------------------------------------------------------------------------
// TAffineConvertor

TAffineConvertor::TAffineConvertor(double A, double B, double C, double D, double E, double F)
    : a_(A), b_(B), c_(C), d_(D), e_(E), f_(F)
{}

// The coefficients run by output coordinate, unlike TAffineMatrix: a_, b_, c_ stand for M11, M21,
// DX and d_, e_, f_ for M12, M22, DY. Source and Dest may be the same point.
void TAffineConvertor::Convert(const TDoublePoint& Source, TDoublePoint& Dest)
{
    const TDoublePoint s = Source;
    Dest = {a_ * s.X + b_ * s.Y + c_, d_ * s.X + e_ * s.Y + f_};
}

// ---------------------------------------------------------------------------------------------
// Axes

bool IsMirroredAxes(TSystemAxes Axes)
{
    // These four reverse the sense of rotation, and SystemAxesAngleToStandard() subtracts the
    // angle for just these.
    return Axes == saXright_Ydown || Axes == saXleft_Yup || Axes == saXup_Yright || Axes == saXdown_Yleft;
}

double SystemAxesAngleToStandard(TSystemAxes Axes, double Angle)
{
    // Bit 7 is masked off before the choice. Angle 0 gives the direction of the system's X axis,
    // for example Pi / 2 for saXup_Yleft. The result is not reduced to one turn: Pi in
    // saXdown_Yright gives 5 * Pi / 2.
    switch (static_cast<TSystemAxes>(Axes & 0x7F)) {
    case saXright_Yup: return Angle;
    case saXright_Ydown: return -Angle;
    case saXleft_Yup: return Pi - Angle;
    case saXleft_Ydown: return Angle + Pi;
    case saXup_Yright: return Pi / 2 - Angle;
    case saXdown_Yright: return Angle + 3 * Pi / 2;
    case saXup_Yleft: return Angle + Pi / 2;
    case saXdown_Yleft: return 3 * Pi / 2 - Angle;
    }
    return Angle;
}

TDoublePoint SystemAxesToStandardPoint(TSystemAxes Axes, const TDoublePoint& P)
{
    // A null point is handed back as it is, since swapping or negating its coordinates could make
    // it unrecognisable.
    if (IsNullPoint(P))
        return P;
    const double x = P.X, y = P.Y;
    switch (Axes) {
    case saXright_Yup: return {x, y};
    case saXright_Ydown: return {x, -y};
    case saXleft_Yup: return {-x, y};
    case saXleft_Ydown: return {-x, -y};
    case saXup_Yright: return {y, x};
    // One down and two to the right, (1, 2), is (2, -1) in standard axes.
    case saXdown_Yright: return {y, -x};
    case saXup_Yleft: return {-y, x};
    case saXdown_Yleft: return {-y, -x};
    }
    return P;
}

TDoublePoint StandardToSystemAxesPoint(TSystemAxes Axes, const TDoublePoint& P)
{
    if (IsNullPoint(P))
        return P;
    switch (Axes) {
    // The two quarter turns are not their own inverse and need the opposite turn: (2, -1) goes
    // back to (1, 2) here.
    case saXdown_Yright: return {-P.Y, P.X};
    case saXup_Yleft: return {P.Y, -P.X};
    default: return SystemAxesToStandardPoint(Axes, P); // the other orientations are their own inverse
    }
}

namespace {

// Shared loop of both directions, with fn converting one point. It returns by value, so Source and
// Dest may be the same array. A count of zero or less returns before the size check.
template <class Fn>
void ConvertAxes(TSystemAxes Axes, int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest, Fn&& fn)
{
    if (N <= 0)
        return;
    CheckCount(N, Source.size(), Dest.size());
    // Standard axes need no conversion, so the points are copied as a block.
    if (Axes == saXright_Yup) {
        CopyPoints(N, Source, Dest);
        return;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(N); ++i)
        Dest[i] = fn(Axes, Source[i]);
}

} // namespace

// To standard axes; StandardToSystemAxes() with the same Axes leads back.
void SystemAxesToStandard(TSystemAxes Axes, int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest)
{
    ConvertAxes(Axes, N, Source, Dest, SystemAxesToStandardPoint);
}

void StandardToSystemAxes(TSystemAxes Axes, int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest)
{
    ConvertAxes(Axes, N, Source, Dest, StandardToSystemAxesPoint);
}

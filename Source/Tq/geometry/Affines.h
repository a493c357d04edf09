// Two-dimensional affine transformations: the matrix arithmetic, the persistent transformation a
// layer applies between its own and the composition's coordinates (described by scale, axis
// ratio, axis angle, rotation, offsets and a centre, turned into cached matrices on demand), an
// ICoordinateConvertor over a fixed matrix, and the eight axis orientations of coordinate systems.
//
// Matrices act on row vectors: x' = x M11 + y M21 + DX, y' = x M12 + y M22 + DY; the product
// "A then B" applies A first.
#pragma once

#include "GeomDefs.h"
#include "ObjBase.h"

#include <cstdint>
#include <span>

class TPropertyStream;

KELVO_DECLARE_EXCEPTION(EAffineError, Exception)

struct TAffineMatrix {
    double M11 = 0;
    double M12 = 0;
    double M21 = 0;
    double M22 = 0;
    double DX = 0;
    double DY = 0;
    friend constexpr bool operator==(const TAffineMatrix&, const TAffineMatrix&) = default;
};

TAffineMatrix AffineIdentity();
TAffineMatrix AffineRotation(double Angle);
// M11 = 1, M12 = 0, M21 = -sin, M22 = cos: the Y axis leans by Angle.
TAffineMatrix AffineAxesSkew(double Angle);
// A then B.
void MultiplyAffineMatrices(TAffineMatrix& R, const TAffineMatrix& A, const TAffineMatrix& B);
// Raises EAffineError for a singular matrix (zero or non-finite reciprocal of the determinant).
void InvertAffineMatrix(const TAffineMatrix& A, TAffineMatrix& R);

// The persistent transformation: a point is scaled (Scale, Scale x RatioXY), skewed (AxesAngle),
// rotated (Rotation) and shifted (OffsetX, OffsetY). The centre does not enter the matrix: setting
// it re-derives the other parameters from the unchanged matrix.
class TAffineTransformation : public TObject {
public:
    TAffineTransformation() = default;
    TAffineTransformation(const TAffineTransformation&) = default;
    TAffineTransformation& operator=(const TAffineTransformation&) = default;
    ~TAffineTransformation() override = default;

    double Scale() const { return scale_; }
    double RatioXY() const { return ratioXY_; }
    double AxesAngle() const { return axesAngle_; }
    double CenterX() const { return centerX_; }
    double CenterY() const { return centerY_; }
    double Rotation() const { return rotation_; }
    double OffsetX() const { return offsetX_; }
    double OffsetY() const { return offsetY_; }

    // Each setter ignores a value SameValue to the current one; otherwise it stores it, drops the
    // cached matrices and calls Changed. A non-finite offset or centre raises EAffineError (it
    // would pass silently into every point); a non-finite scale, ratio or angle is stored, and the
    // singular matrix it makes raises at the next transform.
    void SetScale(double Value);
    // Clamped into [1e-10, 1e10] first.
    void SetRatioXY(double Value);
    void SetAxesAngle(double Value);
    void SetCenterX(double Value);
    void SetCenterY(double Value);
    void SetRotation(double Value);
    void SetOffsetX(double Value);
    void SetOffsetY(double Value);

    // While positive, the point transforms copy the points unchanged.
    int SuspendCount() const { return suspendCount_; }
    void SetSuspendCount(int Value) { suspendCount_ = Value; }

    // Called after every change of a parameter; descendants notify their owner.
    virtual void Changed() {}

    // The parameters as double items; items equal to their defaults are left out.
    void SaveToPropertyStream(TPropertyStream& Stream) const;
    // Reads every parameter through its setter (the centre last).
    void LoadFromPropertyStream(TPropertyStream& Stream);

    TAffineMatrix GetMatrix() const;
    void SetFromMatrix(const TAffineMatrix& M);

    // Source and Dest may be the same array. Both raise EAffineError when the matrix is singular.
    void TransformPoints(int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest) const;
    void InverseTransformPoints(int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest) const;

    // True when the transformation changes nothing (the centre does not count).
    bool IsIdentity() const;

private:
    void Invalidate();
    void SetParameter(double& Field, double Value);
    void SetCenter(double X, double Y);
    void MakeMatrices() const;
    void Map(int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest, bool Inverse) const;

    std::int32_t suspendCount_ = 0;
    double centerX_ = 0;
    double centerY_ = 0;
    double scale_ = 1;
    double rotation_ = 0;
    double axesAngle_ = 0;
    double offsetX_ = 0;
    double offsetY_ = 0;
    double ratioXY_ = 1;
    double reciprocalRatioXY_ = 1;
    // Caches, rebuilt lazily after a change.
    mutable bool matrixValid_ = false;
    mutable TAffineMatrix matrix_;
    mutable bool inverseValid_ = false;
    mutable TAffineMatrix inverse_;
    mutable bool identity_ = false;
    mutable bool identityValid_ = false;
};

// Dest.X = A X + B Y + C, Dest.Y = D X + E Y + F.
class TAffineConvertor : public TInterfacedObject<ICoordinateConvertor> {
public:
    TAffineConvertor(double A, double B, double C, double D, double E, double F);
    void Convert(const TDoublePoint& Source, TDoublePoint& Dest) override;

private:
    double a_, b_, c_, d_, e_, f_;
};

// The directions of a system's X and Y axes on the standard plane (X right, Y up). Stored as a
// byte; values beyond the eight orientations may arrive from files.
enum TSystemAxes : std::uint8_t {
    saXright_Yup,
    saXright_Ydown,
    saXleft_Yup,
    saXleft_Ydown,
    saXup_Yright,
    saXdown_Yright,
    saXup_Yleft,
    saXdown_Yleft,
};

bool IsMirroredAxes(TSystemAxes Axes);
// Bit 7 of the axes byte is ignored here (and only here).
double SystemAxesAngleToStandard(TSystemAxes Axes, double Angle);
// A null point stays the null point; an unknown orientation leaves the point as it is.
TDoublePoint SystemAxesToStandardPoint(TSystemAxes Axes, const TDoublePoint& P);
TDoublePoint StandardToSystemAxesPoint(TSystemAxes Axes, const TDoublePoint& P);
// N points; Source and Dest may be the same array.
void SystemAxesToStandard(TSystemAxes Axes, int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest);
void StandardToSystemAxes(TSystemAxes Axes, int N, std::span<const TDoublePoint> Source, std::span<TDoublePoint> Dest);

// Coordinate transformators: the chained conversions through the scratch buffers, the
// flat/paint formulas, lengths, captions and convertors.
#include "Coords.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

const QString SLongitude = QStringLiteral("Долгота");
const QString SAltitude = QStringLiteral("Высота");
const QString SLongitudeShort = QStringLiteral("Дол");
const QString SLatitudeShort = QStringLiteral("Шир");
const QString SAltitudeShort = QStringLiteral("Выс");
const QString SCoordinateX = QStringLiteral("Координата X");
const QString SCoordinateZ = QStringLiteral("Координата Z");

// Clamping to this bound keeps rounded coordinates inside 32 bits and apart from DeviceNull, which
// is 2147483647, so a far point is never mistaken for a null one.
constexpr double DeviceLimit = 1073741824.0; // 2^30
constexpr std::int32_t DeviceNull = std::numeric_limits<std::int32_t>::max();
constexpr TMeasureUnit Degree = 1;

// The turn from A to B brought into (-pi, pi].
double WrapTurn(double T)
{
    // fmod keeps the sign of T and leaves a value strictly between -2 pi and 2 pi, so one
    // correction by a full turn is enough. For example, 3.5 becomes about -2.783, and exactly -pi
    // becomes pi.
    const double Pi2 = 2 * std::numbers::pi;
    T = std::fmod(T, Pi2);
    if (T > std::numbers::pi)
        T -= Pi2;
    else if (T <= -std::numbers::pi)
        T += Pi2;
    return T;
}

// The image of the direction Angle at P through one conversion of two points.
template <class F>
double ImageAngle(const TDoublePoint& P, double Angle, F&& Convert)
{
    // The probe is a tenth of the point's distance from the origin, so it scales with the
    // coordinates: P = (300, 400) gives d = 50. At the origin, or when the distance is not finite,
    // a length of 1 is used, since a zero probe would have no direction.
    double d = std::hypot(P.X, P.Y) / 10;
    if (IsZero(d) || !std::isfinite(d))
        d = 1;
    TDoublePoint Two[2] = {P, {P.X + d * std::cos(Angle), P.Y + d * std::sin(Angle)}};
    Convert(Two);
    const double Dir = DirectionAngle(Two[0], Two[1]);
    // When the two images give no usable direction, the angle passes through unchanged.
    if (Dir == NullValue || !std::isfinite(Dir))
        return Angle;
    // Adding the wrapped turn, instead of returning Dir, keeps the result within half a turn of
    // the input and preserves whole turns. With Angle = 7 and Dir = 0.8 the difference -6.2 wraps
    // to about 0.083, giving 7.083.
    return Angle + WrapTurn(Dir - Angle);
}

} // namespace

std::int32_t DeviceRoundFar(double V)
{
    // The null test must come before the clamp, which would otherwise turn a null value into an
    // ordinary far coordinate. A real value such as 5e9 ends as 1073741824.
    if (std::isnan(V) || IsNullValue(V))
        return DeviceNull;
    return static_cast<std::int32_t>(std::lrint(std::clamp(V, -DeviceLimit, DeviceLimit)));
}

// --- steps -------------------------------------------------------------------------------------

void TTransformationStep::Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    // The base step is the identity. Equal pointers mean the points are already in place, so
    // nothing is copied.
    if (Count > 0 && Source != Dest)
        std::copy(Source, Source + Count, Dest);
}

void TTransformationStep::Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    if (Count > 0 && Source != Dest)
        std::copy(Source, Source + Count, Dest);
}

double TTransformationStep::ForwardAngle(const TDoublePoint& P, double Angle)
{
    // Runs Forward with the same array as source and destination, so an override of Forward has to
    // work in place.
    return ImageAngle(P, Angle, [this](TDoublePoint* Two) { Forward(2, Two, Two); });
}

double TTransformationStep::BackwardAngle(const TDoublePoint& P, double Angle)
{
    return ImageAngle(P, Angle, [this](TDoublePoint* Two) { Backward(2, Two, Two); });
}

// --- transformator -----------------------------------------------------------------------------

TCoordinateTransformator::TCoordinateTransformator() = default;

TCoordinateTransformator::~TCoordinateTransformator() { FLink.Detach(); }

// With no steps added, model and flat coordinates are the same, and the conversions below reduce
// to a copy.
void TCoordinateTransformator::GetSteps(TTransformationSteps&) {}

const TTransformationSteps& TCoordinateTransformator::Steps()
{
    // The member list is refilled on every call, so a reference returned earlier shows the new
    // contents. Code that may trigger another call while it iterates must take a copy, as
    // ModelAngleToFlat does.
    FSteps.clear();
    GetSteps(FSteps);
    return FSteps;
}

void TCoordinateTransformator::EnsureBuffers(int N)
{
    // Both buffers only grow, and always together, so testing the first covers both. Sizes round
    // up to a multiple of 128: 128 points need 128 entries, 129 need 256. Growing may move the
    // storage, so buffer pointers must be taken after this call.
    const std::size_t Need = static_cast<std::size_t>(std::max(N, 0));
    if (FBuffer1.size() < Need) {
        const std::size_t Size = (Need + 127) / 128 * 128;
        FBuffer1.resize(Size);
        FBuffer2.resize(Size);
    }
}

// Runs the points through the steps in list order. With a null Dest the result stays in a scratch
// buffer, or in Source itself if there are no steps; the returned pointer must be used before
// another conversion overwrites the buffers.
const TDoublePoint* TCoordinateTransformator::RunForward(int N, const TDoublePoint* Source, TDoublePoint* Dest)
{
    const TTransformationSteps& S = Steps();
    if (S.empty()) {
        if (Dest != nullptr && Dest != Source)
            std::copy(Source, Source + N, Dest);
        return Dest != nullptr ? Dest : Source;
    }
    EnsureBuffers(N);
    const TDoublePoint* From = Source;
    TDoublePoint* Buffers[2] = {FBuffer1.data(), FBuffer2.data()};
    for (std::size_t i = 0; i < S.size(); ++i) {
        // Alternating buffers keeps a step from reading and writing the same scratch array. Three
        // steps go Source, buffer 1, buffer 2, Dest; with a null Dest the third writes to buffer 1
        // again, whose contents are no longer needed.
        TDoublePoint* To = (i + 1 == S.size() && Dest != nullptr) ? Dest : Buffers[i % 2];
        S[i]->Forward(N, From, To);
        From = To;
    }
    return From;
}

void TCoordinateTransformator::RunBackward(int N, const TDoublePoint* Source, TDoublePoint* Dest)
{
    // Undoes RunForward by applying each step's Backward from the last step to the first.
    const TTransformationSteps& S = Steps();
    if (S.empty()) {
        if (Dest != Source)
            std::copy(Source, Source + N, Dest);
        return;
    }
    // Source may be buffer 1 (paint to model): the first write goes to buffer 2 then.
    EnsureBuffers(N);
    const TDoublePoint* From = Source;
    // If Source is buffer 1, three steps write to buffer 2, then buffer 1, then Dest. This relies
    // on the caller having already called EnsureBuffers with the same N; otherwise the resize
    // could move the storage Source points to.
    const std::size_t Start = Source == FBuffer1.data() ? 1 : 0;
    TDoublePoint* Buffers[2] = {FBuffer1.data(), FBuffer2.data()};
    for (std::size_t k = 0; k < S.size(); ++k) {
        const std::size_t i = S.size() - 1 - k;
        TDoublePoint* To = i == 0 ? Dest : Buffers[(k + Start) % 2];
        S[i]->Backward(N, From, To);
        From = To;
    }
}

double TCoordinateTransformator::ModelAngleToFlat(const TModelPoint& Point, double Angle)
{
    // A copy: the steps' own conversions below ask for the step list again.
    const TTransformationSteps S = Steps();
    if (S.empty())
        return Angle;
    // A step's turn can depend on position unless it is linear. If any step is not, the point is
    // carried along so that each step is probed where the previous ones put it; an all-linear
    // chain skips that work.
    bool Linear = true;
    for (auto* Step : S)
        Linear = Linear && Step->IsLinear();
    TDoublePoint P = Point;
    for (std::size_t i = 0; i < S.size(); ++i) {
        Angle = S[i]->ForwardAngle(P, Angle);
        if (!Linear && i + 1 < S.size())
            S[i]->Forward(1, &P, &P);
    }
    return Angle;
}

TPoint TCoordinateTransformator::FlatToPaint(const TFlatPoint& P) const
{
    TPoint R;
    FlatToPaintPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::FlatToPaintPoints(int N, const TFlatPoint* Flat, TPoint* Paint) const
{
    const TFlatPoint O = GetOrigin();
    const double S = GetScale();
    for (int i = 0; i < N; ++i) {
        // Flat Y grows upwards and paint Y downwards, hence the sign change below. With origin
        // (100, 200) and scale 2, the flat point (105, 190) lands on (10, 20).
        Paint[i].X = DeviceRound((Flat[i].X - O.X) * S);
        const std::int32_t Y = DeviceRound((Flat[i].Y - O.Y) * S);
        // The null marker is passed on as it is, because negated it would no longer equal
        // DeviceNull.
        Paint[i].Y = Y == DeviceNull ? DeviceNull : -Y;
    }
}

TDoublePoint TCoordinateTransformator::FlatToPaintDouble(const TFlatPoint& P) const
{
    TDoublePoint R;
    FlatToPaintDoublePoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::FlatToPaintDoublePoints(int N, const TFlatPoint* Flat, TDoublePoint* Paint) const
{
    const TFlatPoint O = GetOrigin();
    const double S = GetScale();
    for (int i = 0; i < N; ++i)
        Paint[i] = {(Flat[i].X - O.X) * S, -((Flat[i].Y - O.Y) * S)};
}

void TCoordinateTransformator::FlatToPaintArray(const TFlatPoint* Flat, int High, TPointDynArray& Paint) const
{
    // High is the last index, not a count: High = 4 converts five points, and High = -1 leaves an
    // empty array.
    Paint.resize(static_cast<std::size_t>(std::max(High + 1, 0)));
    FlatToPaintPoints(High + 1, Flat, Paint.data());
}

TFlatPoint TCoordinateTransformator::PaintToFlat(const TPoint& P) const
{
    return PaintDoubleToFlat({static_cast<double>(P.X), static_cast<double>(P.Y)});
}

void TCoordinateTransformator::PaintToFlatPoints(int N, const TPoint* Paint, TFlatPoint* Flat) const
{
    for (int i = 0; i < N; ++i)
        Flat[i] = PaintToFlat(Paint[i]);
}

TFlatPoint TCoordinateTransformator::PaintDoubleToFlat(const TDoublePoint& P) const
{
    TFlatPoint R;
    PaintDoubleToFlatPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::PaintDoubleToFlatPoints(int N, const TDoublePoint* Paint, TFlatPoint* Flat) const
{
    const TFlatPoint O = GetOrigin();
    const double S = GetScale();
    const double K = 1 / S;
    // Testing K as well as S catches scales so small that the reciprocal overflows, such as
    // 1e-310. Every output point then becomes NullPoint, so callers can recognise that no
    // conversion was possible.
    if (S == 0 || !std::isfinite(K)) {
        std::fill(Flat, Flat + std::max(N, 0), NullPoint);
        return;
    }
    for (int i = 0; i < N; ++i)
        Flat[i] = {Paint[i].X * K + O.X, O.Y - Paint[i].Y * K};
}

TRect TCoordinateTransformator::FlatToPaintRect(const TFlatRect& R) const
{
    const TPoint A = FlatToPaint({R.Left, R.Top});
    const TPoint B = FlatToPaint({R.Right, R.Bottom});
    // The Y flip exchanges the order of top and bottom, so the edges are sorted before the
    // rectangle is returned.
    TRect Result{A.X, A.Y, B.X, B.Y};
    NormalizeRect(Result);
    return Result;
}

TFlatRect TCoordinateTransformator::PaintToFlatRect(const TRect& R) const
{
    const TFlatPoint A = PaintToFlat({R.Left, R.Top});
    const TFlatPoint B = PaintToFlat({R.Right, R.Bottom});
    TFlatRect Result{A.X, A.Y, B.X, B.Y};
    NormalizeFlatRect(Result);
    return Result;
}

double TCoordinateTransformator::PaintToFlatLength(double L) const
{
    const double S = GetScale();
    const double R = L / S;
    // Zero scale or an overflowing quotient yields NullValue instead of an infinity or NaN.
    return S == 0 || !std::isfinite(R) ? NullValue : R;
}

int TCoordinateTransformator::PaintWidth() const
{
    const TRect R = GetPaintRect();
    return R.Right - R.Left;
}

int TCoordinateTransformator::PaintHeight() const
{
    const TRect R = GetPaintRect();
    return R.Bottom - R.Top;
}

TFlatPoint TCoordinateTransformator::ModelToFlat(const TModelPoint& P)
{
    TFlatPoint R;
    ModelToFlatPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::ModelToFlatPoints(int N, const TModelPoint* Model, TFlatPoint* Flat)
{
    if (N >= 1)
        RunForward(N, Model, Flat);
}

TModelPoint TCoordinateTransformator::FlatToModel(const TFlatPoint& P)
{
    TModelPoint R;
    FlatToModelPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::FlatToModelPoints(int N, const TFlatPoint* Flat, TModelPoint* Model)
{
    if (N >= 1)
        RunBackward(N, Flat, Model);
}

TPoint TCoordinateTransformator::ModelToPaint(const TModelPoint& P)
{
    TPoint R;
    ModelToPaintPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::ModelToPaintPoints(int N, const TModelPoint* Model, TPoint* Paint)
{
    // The null Dest leaves the flat points in scratch storage, which is read at once by the paint
    // formula, so no temporary array is allocated per call.
    if (N >= 1)
        FlatToPaintPoints(N, RunForward(N, Model, nullptr), Paint);
}

TDoublePoint TCoordinateTransformator::ModelToPaintDouble(const TModelPoint& P)
{
    TDoublePoint R;
    ModelToPaintDoublePoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::ModelToPaintDoublePoints(int N, const TModelPoint* Model, TDoublePoint* Paint)
{
    if (N >= 1)
        FlatToPaintDoublePoints(N, RunForward(N, Model, nullptr), Paint);
}

void TCoordinateTransformator::ModelToPaintArray(const TModelPoint* Model, int High, TPointDynArray& Paint)
{
    Paint.resize(static_cast<std::size_t>(std::max(High + 1, 0)));
    ModelToPaintPoints(High + 1, Model, Paint.data());
}

TModelPoint TCoordinateTransformator::PaintToModel(const TPoint& P)
{
    TModelPoint R;
    PaintToModelPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::PaintToModelPoints(int N, const TPoint* Paint, TModelPoint* Model)
{
    if (N < 1)
        return;
    // Without steps flat points are already model points, so they go straight to the output and
    // the buffers stay untouched.
    if (!HasSteps()) {
        PaintToFlatPoints(N, Paint, Model);
        return;
    }
    // The buffer must be sized before its pointer is taken. RunBackward recognises buffer 1 as its
    // source and starts writing to the other one.
    EnsureBuffers(N);
    PaintToFlatPoints(N, Paint, FBuffer1.data());
    RunBackward(N, FBuffer1.data(), Model);
}

TModelPoint TCoordinateTransformator::PaintDoubleToModel(const TDoublePoint& P)
{
    TModelPoint R;
    PaintDoubleToModelPoints(1, &P, &R);
    return R;
}

void TCoordinateTransformator::PaintDoubleToModelPoints(int N, const TDoublePoint* Paint, TModelPoint* Model)
{
    if (N < 1)
        return;
    if (!HasSteps()) {
        PaintDoubleToFlatPoints(N, Paint, Model);
        return;
    }
    EnsureBuffers(N);
    PaintDoubleToFlatPoints(N, Paint, FBuffer1.data());
    RunBackward(N, FBuffer1.data(), Model);
}

TFlatRect TCoordinateTransformator::ModelRectToFlat(const TFlatRect& R)
{
    // All four corners are converted because a rotation can make any of them extreme: a unit
    // square turned by 45 degrees gets bounds about 1.414 wide. Two opposite corners would not be
    // enough.
    std::array<TDoublePoint, 4> C = FlatRectCorners(R);
    ModelToFlatPoints(4, C.data(), C.data());
    return FlatPointsBounds(C, 4);
}

bool TCoordinateTransformator::HasSteps() { return !Steps().empty(); }

bool TCoordinateTransformator::IsLinear()
{
    // An empty chain counts as linear.
    for (auto* S : Steps())
        if (!S->IsLinear())
            return false;
    return true;
}

double TCoordinateTransformator::PixelToModelLength(double Pixels) { return PixelToModelLengthAt({0, 0}, Pixels); }

double TCoordinateTransformator::PixelToModelLengthAt(const TPoint& Q, double Pixels)
{
    // Measures the model distance between Q and the pixel one row below, then multiplies. If those
    // two land 2.5 units apart, 4 pixels give 10. The answer is local to Q, since a nonlinear
    // chain can have another scale elsewhere.
    const TPoint Two[2] = {Q, {Q.X, Q.Y + 1}};
    TModelPoint M[2];
    PaintToModelPoints(2, Two, M);
    return DoublePointDistance(M[0], M[1]) * Pixels;
}

// Converts P and a point slightly above it to unrounded paint coordinates and divides their
// distance by the probe length. Zero means that no scale could be found.
double TCoordinateTransformator::PixelsPerModelUnit(const TModelPoint& P, double Factor)
{
    // The factor only sizes the probe; its sign must not turn the answer negative.
    Factor = std::fabs(Factor);
    if (IsZero(Factor) || !std::isfinite(Factor) || IsNullPoint(P))
        return 0;
    // The probe starts in proportion to the larger coordinate: 5000000 with factor 1 gives 0.0005.
    // The negated comparison also replaces a NaN by the floor of 1e-20.
    double M = std::max(std::fabs(P.X), std::fabs(P.Y)) * 1e-10;
    if (!(M > 1e-20))
        M = 1e-20;
    double H = M * Factor;
    // A probe lost in rounding makes both images coincide, so it is lengthened tenfold and tried
    // again. From the floor with factor 1, the twentieth and last try uses 0.1.
    for (int Round = 0; Round < 20; ++Round) {
        const TModelPoint Two[2] = {P, {P.X, P.Y + H}};
        TDoublePoint D[2];
        ModelToPaintDoublePoints(2, Two, D);
        const double R = DoublePointDistance(D[0], D[1]) / H;
        if (std::isfinite(R) && !IsZero(R))
            return R;
        H *= 10;
    }
    return 0;
}

double TCoordinateTransformator::PickRadiusAt(const TModelPoint& P)
{
    try {
        // A null point is measured at the model origin. If no scale is found, K is 0, the check
        // below fails and the flat radius is returned.
        const double K = PixelsPerModelUnit(IsNullPoint(P) ? TModelPoint{0, 0} : P, 1);
        const double R = PickRadius / K;
        if (K > 0 && std::isfinite(R))
            return R;
    } catch (...) {
        // A point the projection cannot take gets the radius of the flat plane.
    }
    return PickRadiusFlat();
}

// The source unit alone picks the wording: degrees give geographic names, every other unit gives
// plain axis names.
QString TCoordinateTransformator::GetXCaption() const { return GetSourceUnit() == Degree ? SLongitude : SCoordinateX; }
QString TCoordinateTransformator::GetZCaption() const { return GetSourceUnit() == Degree ? SAltitude : SCoordinateZ; }
QString TCoordinateTransformator::GetXShortCaption() const
{
    return GetSourceUnit() == Degree ? SLongitudeShort : QStringLiteral("X");
}
QString TCoordinateTransformator::GetYShortCaption() const
{
    return GetSourceUnit() == Degree ? SLatitudeShort : QStringLiteral("Y");
}
QString TCoordinateTransformator::GetZShortCaption() const
{
    return GetSourceUnit() == Degree ? SAltitudeShort : QStringLiteral("Z");
}

// --- paint transformators ----------------------------------------------------------------------

TPaintFlatTransformator::TPaintFlatTransformator(const TRect& R, const TFlatPoint& O, double S, double F,
                                                 TMeasureUnit U)
    : PaintRect(R), Origin(O), Scale(S), SizeFactor(F), FlatUnit(U)
{}

std::unique_ptr<TPaintFlatTransformator> TPaintFlatTransformator::CreateWithRect(const TRect& R, const TFlatPoint& O,
                                                                                 double S, double F, TMeasureUnit U)
{
    return std::make_unique<TPaintFlatTransformator>(R, O, S, F, U);
}

std::unique_ptr<TPaintFlatTransformator> TPaintFlatTransformator::CreateWithOrigin(const TFlatPoint& O, double S,
                                                                                   double F, TMeasureUnit U)
{
    // The paint rectangle is left empty; the point formulas need only origin and scale.
    return std::make_unique<TPaintFlatTransformator>(TRect{0, 0, 0, 0}, O, S, F, U);
}

void TPaintFlatTransformator::SetParams(const TRect& R, const TFlatPoint& O, double S, double F, TMeasureUnit U)
{
    PaintRect = R;
    Origin = O;
    Scale = S;
    SizeFactor = F;
    FlatUnit = U;
}

TCustomPaintTransformator::TCustomPaintTransformator(const TRect& R, const TFlatPoint& O, double S, double F)
    : PaintRect(R), Origin(O), Scale(S), SizeFactor(F)
{}

void TCustomPaintTransformator::SetParams(const TRect& R, const TFlatPoint& O, double S, double F)
{
    PaintRect = R;
    Origin = O;
    Scale = S;
    SizeFactor = F;
}

// --- convertors --------------------------------------------------------------------------------

TTransformerConvertor::TTransformerConvertor(ComPtr<ICoordinateTransformer> Transformer)
    : FTransformer(std::move(Transformer))
{}

void TTransformerConvertor::Convert(const TDoublePoint& Source, TDoublePoint& Dest)
{
    // Without a transformer the convertor acts as the identity.
    if (!FTransformer) {
        Dest = Source;
        return;
    }
    // The results go through locals, so Dest is assigned only after the call has been checked, and
    // Source and Dest may be the same variable.
    double X = 0, Y = 0;
    OleCheck(FTransformer->Transform(Source.X, Source.Y, X, Y));
    Dest = {X, Y};
}

void TModelToFlatConvertor::Convert(const TDoublePoint& Source, TDoublePoint& Dest)
{
    // The local copy keeps the input intact even if Source and Dest refer to the same point.
    const TDoublePoint S = Source;
    FTransformator->ModelToFlatPoints(1, &S, &Dest);
}

void TFlatToModelConvertor::Convert(const TDoublePoint& Source, TDoublePoint& Dest)
{
    const TDoublePoint S = Source;
    FTransformator->FlatToModelPoints(1, &S, &Dest);
}

TCoordinateTransformator* TransformatorOfInterface(IUnknown* Intf)
{
    void* Out = nullptr;
    // Null is reported as an error here, before the pointer is dereferenced.
    if (Intf == nullptr)
        OleCheck(E_POINTER);
    OleCheck(Intf->QueryInterface(ITransformatorAccess::IID, &Out));
    // Attach takes over the reference QueryInterface added, and it is released on return. The
    // result is a plain pointer, so the caller must keep the object behind Intf alive while using
    // it.
    const auto Access = ComPtr<ITransformatorAccess>::Attach(static_cast<ITransformatorAccess*>(Out));
    TCoordinateTransformator* T = nullptr;
    OleCheck(Access->NativeTransformator(T));
    if (T == nullptr)
        OleError(E_UNEXPECTED);
    return T;
}

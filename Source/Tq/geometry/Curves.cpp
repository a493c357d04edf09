// Smoothed curves and dashed lines: Hermite and spline conversion of shape parts into Bezier
// chains, Bezier paths and dashed polylines on a canvas.
#include "Curves.h"

#include "Canvas.h"

#include <QPoint>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace {

const QString TextUnsupportedShape = QStringLiteral("Фигура имеет неподдерживаемый формат");
const QString TextBadCount = QStringLiteral("Недопустимое число точек");
const QString TextBadPattern = QStringLiteral("Недопустимая длина шаблона штриха");

constexpr double SolidPieceLimit = 1.99; // pixels: pattern elements this short draw solid lines
// Must stay even. Emit flushes only when the buffer is full, so with an odd size a flush could
// fall between the two ends of one piece and shift the pairing of all later points.
constexpr int DashBufferPoints = 128;    // 64 pieces per multi-polyline call

// The chords and tangents below are differences and derivatives rather than places, so they get
// their own type with arithmetic; Vec and Point convert at the borders of the Hermite code.
struct TVec {
    double X = 0;
    double Y = 0;
};

inline TVec operator+(TVec A, TVec B) { return {A.X + B.X, A.Y + B.Y}; }
inline TVec operator-(TVec A, TVec B) { return {A.X - B.X, A.Y - B.Y}; }
inline TVec operator*(TVec A, double K) { return {A.X * K, A.Y * K}; }
inline TVec operator/(TVec A, double K) { return {A.X / K, A.Y / K}; }
inline double Dot(TVec A, TVec B) { return A.X * B.X + A.Y * B.Y; }
inline double Length(TVec A) { return std::hypot(A.X, A.Y); }
inline TVec Vec(const TModelPoint& P) { return {P.X, P.Y}; }
inline TModelPoint Point(TVec V) { return {V.X, V.Y}; }
// Division by a zero chord length is not prevented in the tangent code. It yields NaN or infinity,
// which travels through the later arithmetic and is caught here at the end.
inline bool Finite(TVec V) { return std::isfinite(V.X) && std::isfinite(V.Y); }

// The tangent at a vertex from the incoming chord D1 and the outgoing chord D2.
TVec KindTangent(int Kind, TVec D1, TVec D2)
{
    const double L1 = Length(D1), L2 = Length(D2);
    switch (Kind) {
    case 1: return (D1 + D2) / 2;
    case 2:
    case 5: return (D1 + D2) / (L1 + L2);
    case 3:
    case 6: return (D1 / (L1 * L1) + D2 / (L2 * L2)) * (L1 * L2 / (L1 + L2));
    case 4:
    case 7: return (D1 / L1 + D2 / L2) / 2;
    // Kind 0 ends here: with zero tangents at both ends the control points fall on A and B, which
    // is a straight segment.
    default: return {};
    }
}

// The two control points of one Hermite segment A-B, or nothing when the arithmetic fails
// (the segment is then straight).
std::optional<std::array<TVec, 2>> HermiteControls(int Kind, bool ReflectEnds, double Scale, TVec A, TVec B,
                                                   const std::optional<TVec>& PrevChord,
                                                   const std::optional<TVec>& NextChord)
{
    const TVec D = B - A;
    const double H = Length(D);
    // Kind 1 tangents are as long as the chords, so the parameter runs over 0 to 1. The other
    // kinds give tangents per unit of length, so the parameter runs over the chord length H.
    const double ParamLength = Kind == 1 ? 1.0 : H;
    std::optional<TVec> TS, TE;
    if (PrevChord)
        TS = KindTangent(Kind, *PrevChord, D);
    if (NextChord)
        TE = KindTangent(Kind, D, *NextChord);
    // Supplies the tangent at the free end of an open part from the known one at the other end.
    // Reflection mirrors T about the chord; otherwise the result makes the second derivative zero
    // at the free end. For D = (4, 0), T = (0.5, 0.5) and ParamLength 4, the first gives (0.5,
    // -0.5) and the second (1.25, -0.25).
    auto Missing = [&](TVec T) {
        if (ReflectEnds)
            return D * (2 * Dot(T, D) / (H * H)) - T;
        return (D * 3 / ParamLength - T) / 2;
    };
    if (!TS && !TE)
        return std::nullopt; // a segment without neighbours is handled as a short part
    if (!TS)
        TS = Missing(*TE);
    if (!TE)
        TE = Missing(*TS);
    TVec S = *TS, E = *TE;
    // Only the directions of the tangents survive here; the lengths are set anew from the angles
    // to the chord. Tangents along the chord get length 1, both at right angles to it 1.5, and
    // both pointing backwards 3, so before Scale a control arm lies between H / 3 and H.
    if (Kind >= 5 && Kind <= 7) {
        const TVec US = S / Length(S), UE = E / Length(E);
        E = UE * (9 * H / (6 * H + Dot(US, D) + 2 * Dot(UE, D)));
        S = US * (9 * H / (6 * H + 2 * Dot(US, D) + Dot(UE, D)));
    }
    // Scale is applied after a missing tangent has been derived, so both ends shrink or grow
    // alike. Scale 0 moves the control points onto A and B and straightens the segment.
    S = S * Scale;
    E = E * Scale;
    // A cubic Bezier's end derivative is three times its control arm, so a third of the tangent
    // times the parameter length gives the arm.
    const TVec C1 = A + S * (ParamLength / 3);
    const TVec C2 = B - E * (ParamLength / 3);
    if (!Finite(C1) || !Finite(C2))
        return std::nullopt;
    return std::array<TVec, 2>{C1, C2};
}

// Turns a window of four spline points into one Bezier segment and appends it. Each coordinate is
// first written as A0 + A1 t + A2 t² + A3 t³, then converted to Bezier form. For the values 0, 6,
// 6, 0 the B-spline gives 5, 6, 6, 5, and Catmull-Rom gives 6, 7, 7, 6: only the latter passes
// through the two middle points.
void AddSegment(TModelPointDynArray& Out, double& Deviation, const TModelPoint& P0, const TModelPoint& P1,
                const TModelPoint& P2, const TModelPoint& P3, bool CatmullRom)
{
    TModelPoint B[4];
    const double Q[4][2] = {{P0.X, P0.Y}, {P1.X, P1.Y}, {P2.X, P2.Y}, {P3.X, P3.Y}};
    for (int c = 0; c < 2; ++c) {
        const double V0 = Q[0][c], V1 = Q[1][c], V2 = Q[2][c], V3 = Q[3][c];
        double A0, A1, A2, A3;
        if (CatmullRom) {
            A0 = V1;
            A1 = (V2 - V0) / 2;
            A2 = (2 * V0 - 5 * V1 + 4 * V2 - V3) / 2;
            A3 = (V3 - 3 * V2 + 3 * V1 - V0) / 2;
        } else {
            A0 = (V0 + 4 * V1 + V2) / 6;
            A1 = (V2 - V0) / 2;
            A2 = (V0 - 2 * V1 + V2) / 2;
            A3 = (V3 - 3 * V2 + 3 * V1 - V0) / 6;
        }
        const double Values[4] = {A0, A0 + A1 / 3, A0 + (2 * A1 + A2) / 3, A0 + A1 + A2 + A3};
        for (int k = 0; k < 4; ++k)
            (c == 0 ? B[k].X : B[k].Y) = Values[k];
    }
    // Neighbouring windows share three points and so meet at the same place. The start is
    // therefore stored only for the first segment, and later ones continue from the last point in
    // Out, which keeps the chain at 3 n + 1 points.
    if (Out.empty())
        Out.push_back(B[0]);
    const TModelPoint Start = Out.back();
    Out.push_back(B[1]);
    Out.push_back(B[2]);
    Out.push_back(B[3]);
    Deviation = std::max(Deviation, ControlPointOvershoot(Start, B[3], B[1], B[2]));
}

template <class T>
T* As(IShapeMultipart* Shape)
{
    return dynamic_cast<T*>(Shape);
}
// Null when the shape does not implement T; SmoothShape relies on this to leave out measures or
// heights that either shape cannot hold.
template <class T>
const T* As(const IShapeMultipart* Shape)
{
    return dynamic_cast<const T*>(Shape);
}

// A new, empty polyline or polygon shape through the map model's services.
std::unique_ptr<IShapeMultipart> NewMultipartShape(int TypeCode)
{
    switch (TypeCode) {
    case 3:
    case 5:
    case 13:
    case 15:
    case 23:
    case 25:
        // Without services, or when they return no shape, control leaves the switch and reaches
        // the same exception as an unknown type code.
        if (IShapeServices* Services = ShapeServices()) {
            if (auto Shape = Services->CreateMultipartShape(TypeCode))
                return Shape;
        }
        break;
    default: break;
    }
    throw Exception(TextUnsupportedShape);
}

inline QPoint ToQPoint(const TPoint& P) { return QPoint(P.X, P.Y); }

} // namespace

double ControlPointOvershoot(const TDoublePoint& A, const TDoublePoint& B, const TDoublePoint& C, const TDoublePoint& D)
{
    const double MinX = std::min(A.X, B.X), MaxX = std::max(A.X, B.X);
    const double MinY = std::min(A.Y, B.Y), MaxY = std::max(A.Y, B.Y);
    double Result = 0;
    // The differences are negative for a point inside the box, so starting from 0 makes the result
    // 0 there. For a box from (0, 0) to (10, 4), C = (3, 6) exceeds it by 2 and D = (13, 1) by 3,
    // so the result is 3.
    for (const TDoublePoint* P : {&C, &D}) {
        Result = std::max({Result, MinX - P->X, P->X - MaxX, MinY - P->Y, P->Y - MaxY});
    }
    return Result;
}

TModelPointDynArray SmoothPoints(std::span<const TModelPoint> P, int Kind, bool ReflectEnds, double Scale, bool Closed,
                                 double& Deviation)
{
    const int N = static_cast<int>(P.size());
    if (N == 0)
        return {};
    // A closed part has one more segment, from the last vertex back to the first. A single open
    // point has none, and the chain is then just that point.
    const int Segments = Closed ? N : N - 1;
    TModelPointDynArray Out(static_cast<std::size_t>(3 * Segments + 1));
    Out[0] = P[0];
    auto At = [&](int I) { return Vec(P[static_cast<std::size_t>(I)]); };
    for (int K = 1; K <= Segments; ++K) {
        const TVec A = At(K - 1);
        // K equals N only for the closing segment of a closed part, whose end is vertex 0.
        const TVec B = At(K == N ? 0 : K);
        std::optional<std::array<TVec, 2>> Controls;
        // A tangent needs two chords, so parts of one or two points skip the Hermite step and stay
        // straight, even when closed.
        if (N >= 3) {
            std::optional<TVec> Prev, Next;
            if (K >= 2)
                Prev = At(K - 1) - At(K - 2);
            else if (Closed)
                Prev = At(0) - At(N - 1);
            // The chord after the segment's end wraps around for closed parts: the closing segment
            // is followed by the first chord, and the one before it by the closing chord. In an
            // open part the last segment has no next chord, which makes HermiteControls derive the
            // end tangent.
            if (K == N)
                Next = At(1) - At(0);
            else if (K == N - 1)
                Next = Closed ? std::optional<TVec>(At(0) - At(N - 1)) : std::nullopt;
            else
                Next = At(K + 1) - At(K);
            Controls = HermiteControls(Kind, ReflectEnds, Scale, A, B, Prev, Next);
        }
        // Control points equal to the end points draw a straight line while keeping three output
        // points per segment, which HermiteSourceVertex counts on.
        const std::array<TVec, 2> C = Controls.value_or(std::array<TVec, 2>{A, B});
        const auto I = static_cast<std::size_t>(3 * K - 2);
        Out[I] = Point(C[0]);
        Out[I + 1] = Point(C[1]);
        Out[I + 2] = Point(B);
        Deviation = std::max(Deviation, ControlPointOvershoot(Point(A), Point(B), Out[I], Out[I + 1]));
    }
    return Out;
}

int HermiteSourceVertex(int OutputIndex, int VertexCount)
{
    if (OutputIndex <= 0 || VertexCount <= 0)
        return 0;
    // Segment K runs from vertex K - 1 to vertex K (0 for a closed part's last): its first control
    // point belongs to the start, the second and the end point to the end.
    const int K = (OutputIndex - 1) / 3 + 1;
    const int End = K == VertexCount ? 0 : K;
    return (OutputIndex - 1) % 3 == 0 ? K - 1 : End;
}

std::unique_ptr<IShapeMultipart> SmoothShape(const IShapeMultipart& Shape, int Kind, bool ReflectEnds, double Scale,
                                             int EndMode, double* Deviation, bool ForceClosed)
{
    // The spline kinds are the ones that use EndMode; ReflectEnds and Scale act only on the
    // Hermite path below.
    if (Kind == SmoothBSpline || Kind == SmoothCatmullRom)
        return SplineShapeToBezier(Shape, EndMode, Deviation, Kind == SmoothCatmullRom);
    const bool Closed = ForceClosed || Shape.IsPolygon();
    std::unique_ptr<IFigure> Figure = Shape.NewLike(nullptr);
    // For a moment both pointers hold the same object. If the cast fails, Result is empty and
    // Figure still frees the shape during the throw; if it succeeds, Figure must release it or the
    // shape would be deleted twice.
    std::unique_ptr<IShapeMultipart> Result(dynamic_cast<IShapeMultipart*>(Figure.get()));
    if (!Result)
        throw Exception(TextUnsupportedShape);
    Figure.release();
    const int PartCount = Shape.GetPartCount();
    Result->SetPartCount(PartCount);

    const auto* SourceM = Shape.HasM() ? As<IShapeMultipartM>(&Shape) : nullptr;
    const auto* SourceZ = Shape.HasZ() ? As<IShapeMultipartZ>(&Shape) : nullptr;
    // Looked up only when the source has the interface too, so a non-null ResultM or ResultZ
    // guarantees that SourceM or SourceZ can be dereferenced in the loop.
    auto* ResultM = SourceM != nullptr ? As<IShapeMultipartM>(Result.get()) : nullptr;
    auto* ResultZ = SourceZ != nullptr ? As<IShapeMultipartZ>(Result.get()) : nullptr;
    double Worst = 0;
    for (int Part = 0; Part < PartCount; ++Part) {
        const TModelPointDynArray P = Shape.GetPartPoints(Part);
        if (P.empty()) {
            Result->SetPartPointCount(Part, 0); // an empty part stays empty
            continue;
        }
        const TModelPointDynArray Out = SmoothPoints(P, Kind, ReflectEnds, Scale, Closed, Worst);
        Result->SetPartPoints(Part, Out);
        const int N = static_cast<int>(P.size());
        // Smoothing creates points without measures or heights of their own, so each copies those
        // of its source vertex; nothing is interpolated. The loop ends at once when neither is
        // carried.
        for (int I = 0; I < static_cast<int>(Out.size()) && (ResultM != nullptr || ResultZ != nullptr); ++I) {
            const int V = HermiteSourceVertex(I, N);
            if (ResultM != nullptr)
                ResultM->SetM(Part, I, SourceM->GetM(Part, V));
            if (ResultZ != nullptr)
                ResultZ->SetZ(Part, I, SourceZ->GetZ(Part, V));
        }
    }
    if (Deviation != nullptr)
        *Deviation = Worst;
    return Result;
}

std::unique_ptr<IShapeMultipart> SplineShapeToBezier(const IShapeMultipart& Shape, int EndMode, double* Deviation,
                                                     bool CatmullRom)
{
    std::unique_ptr<IShapeMultipart> Result = NewMultipartShape(Shape.GetShapeType());
    const int PartCount = Shape.GetPartCount();
    Result->SetPartCount(PartCount);
    // One maximum runs through all parts, so the caller gets the worst overshoot of the whole
    // shape.
    double Worst = 0;
    for (int Part = 0; Part < PartCount; ++Part) {
        const TModelPointDynArray Bezier =
            SplineToBezier(Shape.GetPartPoints(Part), EndMode, Worst, Shape.IsPolygon(), CatmullRom);
        Result->SetPartPointCount(Part, 0);
        Result->SetPartPoints(Part, Bezier);
    }
    if (Deviation != nullptr)
        *Deviation = Worst;
    return Result;
}

TModelPointDynArray SplineToBezier(std::span<const TModelPoint> Points, int EndMode, double& Deviation, bool Closed,
                                   bool CatmullRom)
{
    TModelPointDynArray Out;
    const std::size_t N = Points.size();
    auto Seg = [&](const TModelPoint& P0, const TModelPoint& P1, const TModelPoint& P2, const TModelPoint& P3) {
        AddSegment(Out, Deviation, P0, P1, P2, P3, CatmullRom);
    };
    if (N == 0)
        return Out;
    if (Closed) {
        Out.reserve(3 * N + 1);
        // Each vertex starts one window and the indices wrap around, giving N segments that end
        // where the first began. The modulo also lets parts with fewer than four points repeat
        // their vertices.
        for (std::size_t i = 0; i < N; ++i)
            Seg(Points[i], Points[(i + 1) % N], Points[(i + 2) % N], Points[(i + 3) % N]);
        return Out;
    }
    if (N == 1) {
        Out.push_back(Points[0]);
        return Out;
    }
    // Repeating end points pulls an open curve towards them. For a B-spline whose first
    // coordinates are 0 and 6, doubling starts the curve at (5 * 0 + 6) / 6 = 1 and tripling
    // exactly at 0. Catmull-Rom already starts at the first point when doubled.
    const bool Doubled = EndMode == SplineEndDoubled || EndMode == SplineEndTripled;
    const bool Tripled = EndMode == SplineEndTripled;
    // Two points are handled apart because the general windows below read a third point. Without
    // end extension the result is empty.
    if (N == 2) {
        const TModelPoint &A = Points[0], &B = Points[1];
        if (Tripled)
            Seg(A, A, A, B);
        if (Doubled)
            Seg(A, A, B, B);
        if (Tripled)
            Seg(A, B, B, B);
        return Out;
    }
    if (Tripled)
        Seg(Points[0], Points[0], Points[0], Points[1]);
    if (Doubled)
        Seg(Points[0], Points[0], Points[1], Points[2]);
    // Windows made of real points only: N - 3 of them, so three points give none. Doubling adds
    // two segments and tripling four, emitted from start to end because AddSegment joins each to
    // the last.
    for (std::size_t i = 0; i + 3 < N; ++i)
        Seg(Points[i], Points[i + 1], Points[i + 2], Points[i + 3]);
    if (Doubled)
        Seg(Points[N - 3], Points[N - 2], Points[N - 1], Points[N - 1]);
    if (Tripled)
        Seg(Points[N - 2], Points[N - 1], Points[N - 1], Points[N - 1]);
    return Out;
}

bool DrawPolyBezierPath(TCanvas& DC, std::span<const TPoint> Points, std::span<const int> Counts, int PartCount,
                        int Mode)
{
    // All counts are checked before BeginPath, so input that does not fit is refused without
    // touching the canvas path. Points beyond the sum of the counts are ignored.
    if (PartCount < 0 || static_cast<std::size_t>(PartCount) > Counts.size())
        return false;
    std::size_t Total = 0;
    for (int i = 0; i < PartCount; ++i) {
        if (Counts[static_cast<std::size_t>(i)] < 0)
            return false;
        Total += static_cast<std::size_t>(Counts[static_cast<std::size_t>(i)]);
    }
    if (Total > Points.size())
        return false;

    if (!DC.BeginPath())
        return false;
    std::size_t Next = 0;
    for (int i = 0; i < PartCount; ++i) {
        const auto Count = static_cast<std::size_t>(Counts[static_cast<std::size_t>(i)]);
        if (Count == 0)
            continue; // an empty part draws nothing
        const std::span<const TPoint> Figure = Points.subspan(Next, Count);
        Next += Count;
        if (!DC.MoveTo(ToQPoint(Figure[0])))
            return false;
        // The figure's points after the first, then the first again.
        auto At = [&](std::size_t k) { return ToQPoint(k < Count ? Figure[k] : Figure[0]); };
        // Closing adds the first point again, so Count points follow the starting one. Six points
        // give the Beziers (1, 2, 3) and (4, 5, first). Seven, as in a closed chain of two
        // segments, give (1, 2, 3) and (4, 5, 6) and then a line to the first point.
        const std::size_t Beziers = Count / 3 * 3;
        std::size_t k = 1;
        for (; k + 2 <= Beziers; k += 3) {
            if (!DC.BezierTo(At(k), At(k + 1), At(k + 2)))
                return false;
        }
        for (; k <= Count; ++k) {
            if (!DC.LineTo(At(k)))
                return false;
        }
        if (!DC.CloseFigure())
            return false;
    }
    if (!DC.EndPath())
        return false;
    switch (Mode) {
    case 0: return DC.StrokeAndFillPath();
    case 1: return DC.StrokePath();
    case 2: return DC.FillPath();
    default: return true; // the path stays in the canvas
    }
}

void DrawDashedPolyline(TCanvas& DC, std::span<const TPoint> Points, int Count, std::span<const double> Pattern,
                        int PatternHigh, bool GapDots, double Scale, bool Closed)
{
    if (Count < 2)
        return;
    if (static_cast<std::size_t>(Count) > Points.size())
        throw ECurveError(TextBadCount);
    if (PatternHigh >= 0 && static_cast<std::size_t>(PatternHigh) >= Pattern.size())
        throw ECurveError(TextBadPattern);

    // A solid copy of the current pen for the duration.
    const QPen Saved = DC.Pen();
    // The dashes are cut by the code below, so a dash style of the pen itself must not break them
    // up again.
    QPen Solid = Saved;
    Solid.setStyle(Qt::SolidLine);
    DC.SetPen(Solid);
    // Restores the pen on every way out, including an exception. It refers to Saved, which is
    // declared earlier and therefore outlives it.
    struct TRestore {
        TCanvas& DC;
        const QPen& Pen;
        ~TRestore() { DC.SetPen(Pen); }
    } Restore{DC, Saved};

    std::vector<QPoint> Vertices(static_cast<std::size_t>(Count));
    for (std::size_t i = 0; i < Vertices.size(); ++i)
        Vertices[i] = ToQPoint(Points[i]);

    bool SolidLine = PatternHigh < 0;
    for (int i = 0; i <= PatternHigh && !SolidLine; ++i) {
        const double L = Pattern[static_cast<std::size_t>(i)] * Scale;
        // Written as a negated comparison so that NaN also counts as solid. One short element
        // makes the whole line solid: 4 and 1.9 draw solid at Scale 1, but dashed as 8 and 3.8 at
        // Scale 2. Past this test every element is finite and longer than 1.99 pixels, so the dash
        // loop advances at every step.
        SolidLine = !(L > SolidPieceLimit) || !std::isfinite(L);
    }
    if (SolidLine) {
        if (Closed) {
            const QBrush Brush = DC.Brush();
            // Polygon would also fill the interior with the current brush, while only the outline
            // is wanted.
            DC.SetBrush(Qt::NoBrush);
            DC.Polygon(Vertices.data(), Count);
            DC.SetBrush(Brush);
        } else {
            DC.Polyline(Vertices.data(), Count);
        }
        return;
    }

    QPoint Buffer[DashBufferPoints];
    int Used = 0;
    // The point counts for PolyPolyline: every dash piece is its own polyline of two points.
    static constexpr std::array<int, DashBufferPoints / 2> Twos = [] {
        std::array<int, DashBufferPoints / 2> A{};
        A.fill(2);
        return A;
    }();
    auto Flush = [&] {
        if (Used > 0)
            DC.PolyPolyline(Buffer, Twos.data(), Used / 2);
        Used = 0;
    };
    auto Emit = [&](const QPoint& P) {
        if (Used == DashBufferPoints)
            Flush();
        Buffer[Used++] = P;
    };

    int Element = 0;
    // Remaining is what is left of the current element. It carries over from segment to segment,
    // so the pattern runs on around corners. With elements 4 and 3 along (0, 0), (10, 0), (10, 5),
    // the pieces are x 0 to 4 and 7 to 10, then y 0 to 1 and 4 to 5.
    double Remaining = Pattern[0] * Scale;
    bool Drawing = true; // consecutive boundary points pair up into drawn pieces
    Emit(Vertices[0]);
    const int Segments = Closed ? Count : Count - 1;
    for (int S = 0; S < Segments; ++S) {
        const QPoint& A = Vertices[static_cast<std::size_t>(S)];
        const QPoint& B = Vertices[static_cast<std::size_t>((S + 1) % Count)];
        const double DX = B.x() - A.x(), DY = B.y() - A.y();
        const double Len = std::hypot(DX, DY);
        const bool Last = S == Segments - 1;
        double Pos = 0;
        // A boundary exactly at an inner vertex is taken here; at the line's end it would only
        // start a piece of zero length.
        while (Last ? Len - Pos > Remaining : Len - Pos >= Remaining) {
            Pos += Remaining;
            const double T = Pos / Len;
            // Each boundary is computed from the segment's start in floating point and rounded
            // only for output, so rounding errors do not add up along the line.
            Emit(QPoint(static_cast<int>(std::nearbyint(A.x() + DX * T)),
                        static_cast<int>(std::nearbyint(A.y() + DY * T))));
            Element = (Element + 1) % (PatternHigh + 1);
            Remaining = Pattern[static_cast<std::size_t>(Element)] * Scale;
            // Drawing flips independently of Element, so a pattern with an odd number of elements
            // swaps its pieces and gaps on each pass; a single element of 5 draws 5 and skips 5.
            Drawing = !Drawing;
        }
        Remaining -= Len - Pos;
        if (Drawing) {
            Emit(B); // the piece ends at the vertex...
            if (!Last)
                Emit(B); // ...and goes on along the next segment
        } else if (GapDots && !Last) {
            Emit(B);
            Emit(B);
        }
    }
    if (Used % 2 == 1)
        Emit(Buffer[Used - 1]);
    Flush();
}

// Tests of the curve routines: Hermite smoothing kinds, spline conversion point counts, measures
// and heights, deviation, Bezier paths and dashed polylines (batches and pixels), over a small
// in-test implementation of the shape services.
#include "Curves.h"

#include "Canvas.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

namespace {

// The same texts are thrown for a bad part and a bad point, so a failure shows which index was
// wrong.
const QString TextBadPartIndex = QStringLiteral("Недопустимый номер контура");
const QString TextBadPointIndex = QStringLiteral("Недопустимый номер точки");

// A polyline or polygon shape of any type code, enough for the curve routines.
class TTestShape : public IShapeMultipartZ {
public:
    explicit TTestShape(int Code) : Code(Code) {}

    std::unique_ptr<IFigure> NewLike(IFigureEvents*) const override { return std::make_unique<TTestShape>(Code); }
    int GetShapeType() const override { return Code; }
    // The code's last digit gives the base kind: 5, 15 and 25 are polygons, while 3 and 13 are
    // polylines. Together with the next two methods, 13 has measures and heights, and 25 has
    // measures without heights.
    bool IsPolygon() const override { return Code % 10 == 5; }
    bool HasM() const override { return Code > 10; }
    bool HasZ() const override { return Code > 10 && Code < 20; }
    int GetPartCount() const override { return static_cast<int>(Parts.size()); }
    void SetPartCount(int Count) override
    {
        // A negative count is taken as 0. Parts, Ms and Zs are resized together, because the
        // getters use one part index for the three of them.
        const auto N = static_cast<std::size_t>(std::max(Count, 0));
        Parts.resize(N);
        Ms.resize(N);
        Zs.resize(N);
    }
    int GetPartPointCount(int Part) const override { return static_cast<int>(Row(Part).size()); }
    void SetPartPointCount(int Part, int Count) override
    {
        // Called just for its range check, so that a bad part throws before the arrays below are
        // indexed with it.
        Row(Part);
        const auto N = static_cast<std::size_t>(std::max(Count, 0));
        Parts[static_cast<std::size_t>(Part)].resize(N);
        Ms[static_cast<std::size_t>(Part)].resize(N);
        Zs[static_cast<std::size_t>(Part)].resize(N);
    }
    TModelPoint GetPoint(int Part, int Index) const override { return Row(Part)[Check(Part, Index)]; }
    void SetPoint(int Part, int Index, const TModelPoint& P) override { Parts[0][Check(Part, Index)] = P; }
    TModelPointDynArray GetPartPoints(int Part) const override { return Row(Part); }
    void SetPartPoints(int Part, std::span<const TModelPoint> Points) override
    {
        // An empty span leaves the part as it was instead of clearing it; SetPartPointCount with 0
        // is the way to empty a part.
        if (Points.empty())
            return;
        // Resizing first makes room for the copy and keeps measures and heights as long as the
        // points. Entries added this way start at 0.
        SetPartPointCount(Part, static_cast<int>(Points.size()));
        std::copy(Points.begin(), Points.end(), Parts[static_cast<std::size_t>(Part)].begin());
    }
    double GetM(int Part, int Index) const override { return Ms[static_cast<std::size_t>(Part)][Check(Part, Index)]; }
    void SetM(int Part, int Index, double V) override { Ms[static_cast<std::size_t>(Part)][Check(Part, Index)] = V; }
    double GetZ(int Part, int Index) const override { return Zs[static_cast<std::size_t>(Part)][Check(Part, Index)]; }
    void SetZ(int Part, int Index, double V) override { Zs[static_cast<std::size_t>(Part)][Check(Part, Index)] = V; }

    // Missing measures or heights are filled with zeros to match the points. Values that are given
    // must have one entry per point; the length is not checked.
    void AddPart(const TModelPointDynArray& P, const TDoubleDynArray& M = {}, const TDoubleDynArray& Z = {})
    {
        Parts.push_back(P);
        Ms.push_back(M.empty() ? TDoubleDynArray(P.size()) : M);
        Zs.push_back(Z.empty() ? TDoubleDynArray(P.size()) : Z);
    }

    int Code;
    TModelPointDynMatrix Parts;
    TDoubleDynMatrix Ms, Zs;

private:
    const TModelPointDynArray& Row(int Part) const
    {
        if (Part < 0 || Part >= GetPartCount())
            throw Exception(TextBadPartIndex);
        return Parts[static_cast<std::size_t>(Part)];
    }
    std::size_t Check(int Part, int Index) const
    {
        // Row checks the part first, so with both indices wrong the message is the one about the
        // part.
        if (Index < 0 || Index >= static_cast<int>(Row(Part).size()))
            throw Exception(TextBadPointIndex);
        return static_cast<std::size_t>(Index);
    }
};

// Creates test shapes of every code asked for: the curve routines must refuse the codes that
// have no polyline or polygon parts themselves.
class TTestShapeServices : public IShapeServices {
public:
    std::unique_ptr<IShapeMultipart> CreateMultipartShape(int Code) override
    {
        return std::make_unique<TTestShape>(Code);
    }
};

// The curve routines get new shapes from a global service, so the fixture puts its own in place
// for each test and restores the previous one afterwards, even if the test itself replaced it.
class Curves : public ::testing::Test {
protected:
    void SetUp() override
    {
        Previous = ShapeServices();
        SetShapeServices(&Services);
    }
    void TearDown() override { SetShapeServices(Previous); }
    TTestShapeServices Services;
    IShapeServices* Previous = nullptr;
};

// The cast is to a reference, so a shape of another class throws instead of giving null. The
// result is valid for as long as the pointer passed in keeps its shape.
TTestShape& AsTest(const std::unique_ptr<IShapeMultipart>& S) { return dynamic_cast<TTestShape&>(*S); }

void ExpectPoint(const TModelPoint& P, double X, double Y)
{
    EXPECT_NEAR(P.X, X, 1e-12);
    EXPECT_NEAR(P.Y, Y, 1e-12);
}

// The first vertex is not repeated at the end; closing is up to the polygon code or the closed
// flag.
const TModelPointDynArray Square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

} // namespace

TEST_F(Curves, UniformHermiteOnTheClosedSquare)
{
    TTestShape Shape(5);
    Shape.AddPart(Square);
    // Starts at a value no deviation can have, so a result that was not written would be noticed.
    double Deviation = -1;
    auto R = SmoothShape(Shape, 1, false, 1.0, 0, &Deviation, false);
    const TModelPointDynArray& B = AsTest(R).Parts[0];
    // A chain of n segments holds 3n + 1 points: a start, then two control points and an end per
    // segment. Four sides give 13, and vertex k sits at index 3k.
    ASSERT_EQ(B.size(), 13u);
    // The tangent at (1, 0) is (0.5, 0.5); the segment to (1, 1) starts with (1 + 1/6, 1/6).
    ExpectPoint(B[4], 1 + 1.0 / 6, 1.0 / 6);
    ExpectPoint(B[6], 1, 1);
    ExpectPoint(B[12], 0, 0);
    // The side from (1, 0) to (1, 1) has no width, and its control point lies 1/6 to the right of
    // it. The deviation is this reach outside the segment's bounds.
    EXPECT_NEAR(Deviation, 1.0 / 6, 1e-12);
    EXPECT_EQ(R->GetShapeType(), 5);
    // The same chain from the points alone.
    double PointsDeviation = 0;
    // Compared exactly, without a tolerance: both entry points must do the same arithmetic, not
    // merely agree closely.
    EXPECT_EQ(SmoothPoints(Square, 1, false, 1.0, true, PointsDeviation), B);
    EXPECT_EQ(PointsDeviation, Deviation);
}

TEST_F(Curves, KindFourOnAStraightLineSplitsSegmentsInThirds)
{
    for (bool Reflect : {false, true}) {
        TTestShape Shape(3);
        // The vertices are 3 apart, so control points at the thirds fall on whole numbers and
        // point i of the chain must be (i, 0). The end segments must fit this with and without
        // Reflect.
        Shape.AddPart({{0, 0}, {3, 0}, {6, 0}, {9, 0}});
        auto R = SmoothShape(Shape, 4, Reflect, 1.0, 0, nullptr, false);
        const TModelPointDynArray& B = AsTest(R).Parts[0];
        ASSERT_EQ(B.size(), 10u);
        for (std::size_t i = 0; i < B.size(); ++i)
            ExpectPoint(B[i], static_cast<double>(i), 0);
    }
}

TEST_F(Curves, ShortPartsAndZeroChordsGiveStraightSegments)
{
    for (int Kind = 0; Kind <= 7; ++Kind) {
        TTestShape Shape(3);
        Shape.AddPart({{0, 0}, {4, 2}});
        Shape.AddPart({{0, 0}, {1, 1}, {1, 1}, {2, 0}}); // a zero chord in the middle
        Shape.AddPart({});
        auto R = SmoothShape(Shape, Kind, false, 1.0, 0, nullptr, false);
        const TModelPointDynArray& B = AsTest(R).Parts[0];
        // Two vertices give one segment. Its control points lie on its ends, (0, 0) and (4, 2),
        // and not at the thirds, which still draws a straight line.
        ASSERT_EQ(B.size(), 4u);
        ExpectPoint(B[1], 0, 0);
        ExpectPoint(B[2], 4, 2);
        const TModelPointDynArray& C = AsTest(R).Parts[1];
        ASSERT_EQ(C.size(), 10u);
        // Checked for every kind, since one NaN or infinity from a division by the zero chord
        // would spoil the drawn curve.
        for (const TModelPoint& P : C)
            EXPECT_TRUE(std::isfinite(P.X) && std::isfinite(P.Y)) << "kind " << Kind;
        // Kind 1 does not divide by the chord. Its tangent at (1, 1) is half of (1, 1) - (0, 0),
        // so the control point moves to 1 + 1/6 and is rightly not on the vertex.
        if (Kind != 1) {
            // The zero chord divides by zero (or has zero parameter length): a straight segment.
            ExpectPoint(C[4], 1, 1);
            ExpectPoint(C[5], 1, 1);
        }
        EXPECT_TRUE(AsTest(R).Parts[2].empty()) << "an empty part stays empty";
    }
}

TEST_F(Curves, MeasuresAndHeightsFollowTheVertices)
{
    TTestShape Shape(13);
    Shape.AddPart({{0, 0}, {1, 0}, {2, 1}}, {10, 11, 12}, {20, 21, 22});
    auto R = SmoothShape(Shape, 2, false, 1.0, 0, nullptr, false);
    const TTestShape& T = AsTest(R);
    // Each control point takes the value of the vertex it belongs to. The end vertices have one
    // control point and appear twice; the middle one has two and appears three times.
    EXPECT_EQ(T.Ms[0], (TDoubleDynArray{10, 10, 11, 11, 11, 12, 12}));
    EXPECT_EQ(T.Zs[0], (TDoubleDynArray{20, 20, 21, 21, 21, 22, 22}));
    // The spline kinds carry neither.
    auto S = SmoothShape(Shape, 8, false, 1.0, 1, nullptr, false);
    // The expected length comes from the points, so this also proves that the measures are resized
    // along with the shape.
    EXPECT_EQ(AsTest(S).Ms[0], TDoubleDynArray(AsTest(S).Parts[0].size(), 0.0));
}

TEST_F(Curves, SplinePointCounts)
{
    struct Case {
        std::size_t N;
        int Mode;
        bool Closed;
        std::size_t Expected;
    };
    // Open chains of n points give 3(n - 3) + 1 points in mode 0, 3(n - 1) + 1 in mode 1 and 3(n +
    // 1) + 1 in mode 2: for n = 6 that is 10, 16 and 22. Closed chains give 3n + 1 in the modes
    // listed. Mode 0 needs four points for its first segment, so shorter open input yields
    // nothing.
    const Case Cases[] = {
        {0, 1, false, 0},  {1, 2, false, 1}, {2, 0, false, 0},  {2, 1, false, 4},  {2, 2, false, 10},
        {3, 0, false, 0},  {3, 1, false, 7}, {3, 2, false, 13}, {6, 0, false, 10}, {6, 1, false, 16},
        {6, 2, false, 22}, {3, 0, true, 10}, {5, 2, true, 16},  {0, 0, true, 0},
    };
    for (const Case& C : Cases) {
        TModelPointDynArray P;
        for (std::size_t i = 0; i < C.N; ++i)
            P.push_back({static_cast<double>(i), static_cast<double>(i * i)});
        // The count depends on the number of points, the mode and closing, and must be the same
        // for both spline types.
        for (bool CatmullRom : {false, true}) {
            double Deviation = 0;
            EXPECT_EQ(SplineToBezier(P, C.Mode, Deviation, C.Closed, CatmullRom).size(), C.Expected)
                << "n " << C.N << " mode " << C.Mode << " closed " << C.Closed;
        }
    }
}

TEST_F(Curves, SplineSegmentsStartWhereTheyShould)
{
    const TModelPointDynArray Four{{0, 0}, {1, 2}, {3, 2}, {4, 0}};
    double Deviation = 0;
    // Mode 0 adds no end segments, so four points give the one segment between the inner points P1
    // and P2. A Catmull-Rom curve passes through them.
    const TModelPointDynArray CR = SplineToBezier(Four, 0, Deviation, false, true);
    ASSERT_EQ(CR.size(), 4u);
    ExpectPoint(CR[0], 1, 2);
    ExpectPoint(CR[3], 3, 2);
    ExpectPoint(CR[1], 1 + 0.5, 2 + 1.0 / 3); // P1 + (P2 - P0) / 6

    TTestShape Triangle(5);
    Triangle.AddPart({{0, 0}, {6, 0}, {0, 6}});
    auto R = SmoothShape(Triangle, 8, false, 1.0, 0, &Deviation, false);
    const TModelPointDynArray& B = AsTest(R).Parts[0];
    // Closed, so 3 * 3 + 1 points. The curve starts near the vertex (6, 0) without touching it: (0
    // + 24 + 0) / 6 = 4 and (0 + 0 + 6) / 6 = 1. The last point must repeat the first to close the
    // ring.
    ASSERT_EQ(B.size(), 10u);
    ExpectPoint(B[0], 4, 1); // (P0 + 4 P1 + P2) / 6
    ExpectPoint(B[9], 4, 1);
}

TEST_F(Curves, OvershootAndUnsupportedShapes)
{
    struct Case {
        TDoublePoint C, D;
        double Expected;
    };
    // The result is the largest distance by which a control point leaves the box from (0, 0) to
    // (3, 3): X = -1 is 1 below it, and Y = 5.5 is 2.5 above it.
    for (const Case& C : {Case{{1, 1}, {2, 2}, 0}, Case{{-1, 1}, {2, 2}, 1}, Case{{1, 1}, {2, 5.5}, 2.5}})
        EXPECT_DOUBLE_EQ(ControlPointOvershoot({0, 0}, {3, 3}, C.C, C.D), C.Expected);
    // 33 ends in the same digit as the polyline code 3 and must be refused all the same, so a test
    // of the last digit is not enough. The services would create any of these, which leaves the
    // refusal to SmoothShape.
    for (int Code : {1, 8, 11, 0, 33}) {
        TTestShape Shape(Code);
        Shape.AddPart(Square);
        try {
            SmoothShape(Shape, SmoothBSpline, false, 1.0, 0, nullptr, false);
            // Reached when no exception came, and names the code that was wrongly accepted.
            FAIL() << Code;
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), QStringLiteral("Фигура имеет неподдерживаемый формат"));
        }
    }
    TTestShape Shape(25);
    Shape.AddPart(Square);
    // The result keeps the source's full code, not just its base kind 5.
    EXPECT_EQ(SmoothShape(Shape, SmoothCatmullRom, false, 1.0, 0, nullptr, false)->GetShapeType(), 25);
    SetShapeServices(nullptr); // no map model: no shape to create
    EXPECT_THROW(SmoothShape(Shape, SmoothCatmullRom, false, 1.0, 0, nullptr, false), Exception);
}

namespace {

// Records the canvas calls the drawing routines make.
class TRecordingCanvas : public TCanvas {
public:
    using TCanvas::TCanvas;
    // Notes how many pieces came in the call and the first and last point of each one. Every count
    // must be at least 1.
    void PolyPolyline(const QPoint* Points, const int* Counts, int PolyCount) override
    {
        Batches.push_back(PolyCount);
        for (int i = 0; i < PolyCount; ++i) {
            Pieces.emplace_back(Points[0], Points[Counts[i] - 1]);
            Points += Counts[i];
        }
        // Points has moved past the last piece by now, so the base is given a count of 0: the
        // batch is recorded but not drawn.
        TCanvas::PolyPolyline(Points, Counts, 0);
    }
    void Polyline(const QPoint* Points, int Count) override
    {
        ++SolidLines;
        TCanvas::Polyline(Points, Count);
    }
    bool MoveTo(const QPoint& P) override
    {
        Path += QStringLiteral("M%1,%2 ").arg(P.x()).arg(P.y());
        return TCanvas::MoveTo(P);
    }
    bool LineTo(const QPoint& P) override
    {
        Path += QStringLiteral("L%1,%2 ").arg(P.x()).arg(P.y());
        return TCanvas::LineTo(P);
    }
    bool BezierTo(const QPoint& C1, const QPoint& C2, const QPoint& E) override
    {
        // Records the end point alone. The control points are passed on but do not show in the
        // text.
        Path += QStringLiteral("C%1,%2 ").arg(E.x()).arg(E.y());
        return TCanvas::BezierTo(C1, C2, E);
    }
    bool CloseFigure() override
    {
        Path += QStringLiteral("Z ");
        return TCanvas::CloseFigure();
    }

    std::vector<int> Batches;
    // One pair of end points per dash piece, over all batches in drawing order.
    std::vector<std::pair<QPoint, QPoint>> Pieces;
    int SolidLines = 0;
    QString Path;
};

} // namespace

TEST_F(Curves, DashedLinesAreDrawnInBatchesOfSixtyFourPieces)
{
    TRecordingCanvas DC;
    const std::vector<TPoint> Line{{0, 0}, {800, 0}};
    const std::vector<double> Pattern{2, 2};
    DrawDashedPolyline(DC, Line, 2, Pattern, 1, false, 1.0, false);
    // The pattern repeats every 4 pixels, so 800 pixels hold 200 pieces: three full batches of 64
    // and the remaining 8.
    EXPECT_EQ(DC.Batches, (std::vector<int>{64, 64, 64, 8}));
    ASSERT_EQ(DC.Pieces.size(), 200u);
    EXPECT_EQ(DC.Pieces[0], std::make_pair(QPoint(0, 0), QPoint(2, 0)));
    // The last piece starts at 199 * 4 = 796; the gap after it ends the line.
    EXPECT_EQ(DC.Pieces[199], std::make_pair(QPoint(796, 0), QPoint(798, 0)));

    // Pieces follow corners; gap dots mark the vertices that gaps cover.
    TRecordingCanvas Corner;
    const std::vector<double> Long{6, 4};
    DrawDashedPolyline(Corner, std::vector<TPoint>{{0, 0}, {4, 0}, {4, 20}}, 3, Long, 1, true, 1.0, false);
    ASSERT_GE(Corner.Pieces.size(), 3u);
    // The first dash is 6 long and meets the corner after 4, so it is split into a piece of 4 and
    // a piece of 2 with the pattern running on. The gap covers Y from 2 to 6, and the next dash Y
    // from 6 to 12.
    EXPECT_EQ(Corner.Pieces[0], std::make_pair(QPoint(0, 0), QPoint(4, 0)));
    EXPECT_EQ(Corner.Pieces[1], std::make_pair(QPoint(4, 0), QPoint(4, 2)));
    EXPECT_EQ(Corner.Pieces[2], std::make_pair(QPoint(4, 6), QPoint(4, 12)));

    // Short elements, a negative pattern length or a zero scale draw the line solid.
    TRecordingCanvas Solid;
    const std::vector<double> Fine{1, 1};
    DrawDashedPolyline(Solid, Line, 2, Fine, 1, false, 1.0, false);
    DrawDashedPolyline(Solid, Line, 2, Pattern, -1, false, 1.0, false);
    DrawDashedPolyline(Solid, Line, 2, Pattern, 1, false, 0.0, false);
    // The solid line must go out as one Polyline call per drawing, with no batch at all.
    EXPECT_EQ(Solid.SolidLines, 3);
    EXPECT_TRUE(Solid.Batches.empty());

    // A count that reaches beyond the points, or a pattern argument of 2 with these two elements,
    // is an error of the caller and raises instead of reading past the data.
    EXPECT_THROW(DrawDashedPolyline(Solid, Line, 3, Pattern, 1, false, 1.0, false), ECurveError);
    EXPECT_THROW(DrawDashedPolyline(Solid, Line, 2, Pattern, 2, false, 1.0, false), ECurveError);
}

TEST_F(Curves, DashedLinePixelsAlternate)
{
    struct Case {
        std::vector<double> Pattern;
        const char* Expected;
    };
    const Case Cases[] = {
        {{2, 2}, "##..##..##..##..##.."},
        {{1, 1}, "####################"},
        {{3, 2}, "###..###..###..###.."},
    };
    for (const Case& C : Cases) {
        // The image is wider than the line, so the end of the line does not coincide with the
        // edge; the row below reads just the 20 columns of the line.
        QImage Image(24, 3, QImage::Format_ARGB32);
        Image.fill(Qt::white);
        {
            // The painter lives in an inner block so that it has finished before the pixels are
            // read.
            QPainter Painter(&Image);
            TCanvas DC(&Painter);
            // The pen has a dot style of its own, which must not break up the dashes. The routine
            // may change the pen while drawing but has to restore it.
            QPen Pen(Qt::black, 1, Qt::DotLine);
            DC.SetPen(Pen);
            DrawDashedPolyline(DC, std::vector<TPoint>{{0, 1}, {20, 1}}, 2, C.Pattern, 1, false, 1.0, false);
            EXPECT_EQ(DC.Pen().style(), Qt::DotLine) << "the caller's pen comes back";
        }
        std::string Row;
        for (int X = 0; X < 20; ++X)
            Row += Image.pixel(X, 1) == qRgb(0, 0, 0) ? '#' : '.';
        // The end pixel of a piece is left out: the piece from 0 to 2 paints columns 0 and 1. This
        // is why {2, 2} shows equal dashes and gaps.
        EXPECT_EQ(Row, C.Expected);
    }
}

// A gap that covers a corner leaves, with GapDots, the pen's dot at the corner: one pixel for a
// thin pen, a round dot for a wide round-capped one; without GapDots the corner stays empty.
TEST_F(Curves, GapDotsShowAsThePensDot)
{
    struct Case {
        int Width;
        bool GapDots;
        bool Dot;
    };
    const Case Cases[] = {{1, true, true}, {1, false, false}, {3, true, true}, {3, false, false}};
    for (const Case& C : Cases) {
        QImage Image(40, 40, QImage::Format_ARGB32);
        Image.fill(Qt::white);
        {
            QPainter Painter(&Image);
            TCanvas DC(&Painter);
            DC.SetPen(QPen(Qt::black, C.Width, Qt::SolidLine, Qt::RoundCap));
            // A piece of 3, then a gap of 12 over the corner at (20, 10).
            const std::vector<double> Pattern{3, 12};
            DrawDashedPolyline(DC, std::vector<TPoint>{{10, 10}, {20, 10}, {20, 35}}, 3, Pattern, 1, C.GapDots, 1.0,
                               false);
        }
        int dark = 0; // around the corner
        for (int Y = 7; Y <= 13; ++Y)
            for (int X = 17; X <= 23; ++X)
                dark += Image.pixel(X, Y) == qRgb(0, 0, 0);
        EXPECT_EQ(Image.pixel(20, 10) == qRgb(0, 0, 0), C.Dot) << C.Width << " " << C.GapDots;
        // A thin pen's dot is exactly one pixel, and with no dot the square must be empty, so the
        // round caps of the neighbouring pieces must not reach it either. The exact size of a wide
        // dot is left open, as it depends on the rasteriser.
        if (!C.Dot || C.Width == 1)
            EXPECT_EQ(dark, C.Dot ? 1 : 0) << C.Width << " " << C.GapDots;
        else
            EXPECT_GT(dark, 1) << "a wide pen's dot is more than a pixel";
    }
}

TEST_F(Curves, BezierPathFiguresAndModes)
{
    const std::vector<TPoint> P{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {9, 9}, {9, 8}, {8, 8}, {7, 7}, {6, 6}};
    TRecordingCanvas DC;
    // A count of 0 in the middle must be skipped without a trace in the path and without shifting
    // the points of the figure after it.
    const std::vector<int> Counts{4, 0, 5};
    EXPECT_TRUE(DrawPolyBezierPath(DC, P, Counts, 3, 3));
    // The first figure is one curve. The second has 5 points: a start, one curve to (7, 7) and a
    // leftover point that becomes a straight line. Each figure returns to its start by a line
    // before it is closed.
    EXPECT_EQ(DC.Path, QStringLiteral("M0,0 C3,0 L0,0 Z M9,9 C7,7 L6,6 L9,9 Z "));
    EXPECT_TRUE(DC.HasPath()); // mode 3 leaves the path for a region

    // Without a painter the stroke fails; counts that do not fit fail before any path call.
    EXPECT_FALSE(DrawPolyBezierPath(DC, P, Counts, 3, 1));
    TRecordingCanvas Fresh;
    // The first pair asks for 10 points where there are 9, the second has a negative count. The
    // call after the loop asks for 4 figures with just 3 counts.
    for (const std::vector<int>& Bad : {std::vector<int>{4, 6}, std::vector<int>{-1, 2}})
        EXPECT_FALSE(DrawPolyBezierPath(Fresh, P, Bad, 2, 3));
    EXPECT_FALSE(DrawPolyBezierPath(Fresh, P, Counts, 4, 3));
    // The counts are checked as a whole beforehand, so a bad set does not leave half a path
    // behind.
    EXPECT_TRUE(Fresh.Path.isEmpty());

    QImage Image(20, 20, QImage::Format_ARGB32);
    Image.fill(Qt::white);
    {
        QPainter Painter(&Image);
        TCanvas Canvas(&Painter);
        Canvas.SetBrush(Qt::black);
        Canvas.SetPen(Qt::NoPen);
        // As one curve these points run from (2, 2) to (2, 18) and bulge right to X = (2 + 54 + 54
        // + 2) / 8 = 14 at Y = 10. Pixel (10, 10) is therefore inside the filled area, although
        // the curve does not fill the square.
        const std::vector<TPoint> Box{{2, 2}, {18, 2}, {18, 18}, {2, 18}};
        const std::vector<int> One{4};
        EXPECT_TRUE(DrawPolyBezierPath(Canvas, Box, One, 1, 2));
    }
    EXPECT_EQ(Image.pixel(10, 10), qRgb(0, 0, 0));
    EXPECT_EQ(Image.pixel(1, 1), qRgb(255, 255, 255));
}

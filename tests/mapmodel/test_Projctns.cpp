// The projection framework: reference bodies, remembered values, registry, storage, extent
// sampling, the matrix projections and the helpers.
#include "ProjTestSupport.h"

#include "GeomDefs.h"

#include "PrjAzmth.h"
#include "PrjConic.h"
#include "PrjCylnd.h"
#include "PrpStrms.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace {

// A world projection that records the points it is asked to transform.
class RecordingProjection : public TWorldProjection {
public:
    mutable std::vector<TModelPoint> seen;

protected:
    void CheckBody() const override {}
    TModelPoint Project(double lambda, double phi) const override
    {
        seen.push_back({lambda, phi});
        return {lambda, phi};
    }
};

// Values away from every stored default, so that each used key is written.
void awayFromDefaults(TWorldProjection& w)
{
    w.CentralMeridian = 12.5;
    w.StandardParallel = 33;
    w.StandardParallel1 = 21;
    w.StandardParallel2 = 61;
    w.PolarRadius = 7000000;
    w.PoleLatitude = 41;
    w.PoleLongitude = 17;
    w.Rotation = 5;
    w.SphereRadius = 6371000;
    w.EllipsoidA = kKrasovskyA;
    w.EllipsoidB = kKrasovskyB;
    w.OffsetX = 1;
}

std::unique_ptr<TPropertyStream> storeParams(const TProjection& p)
{
    auto s = CreateMemoryPropertyStream();
    p.WriteParams(*s);
    s->Rewind();
    return s;
}

} // namespace

TEST_F(ProjectionTest, ReferenceBodiesAreFoundByTheirAxes)
{
    auto p = world("TGaussKrugerProjection");
    setKrasovsky(*p);
    EXPECT_EQ(p->FindEllipsoidIndex(), 3);
    EXPECT_EQ(QString::fromUtf16(ReferenceEllipsoids[p->FindEllipsoidIndex()].Name),
              QStringLiteral("Красовского (1940)"));
    p->EllipsoidB = 6356000;
    EXPECT_EQ(p->FindEllipsoidIndex(), -1);
    // Entry 0 differs from entry 3 only by its (deliberately odd) semi-minor axis.
    EXPECT_EQ(static_cast<double>(ReferenceEllipsoids[0].B), 634863.0188);
    p->EllipsoidA = ReferenceEllipsoids[0].A;
    p->EllipsoidB = ReferenceEllipsoids[0].B;
    EXPECT_EQ(p->FindEllipsoidIndex(), 0);

    auto s = world("TStereographicAzimuthalProjection");
    s->SphereRadius = 6378245; // entry 0 is never matched
    EXPECT_EQ(s->FindSphereIndex(), 0);
    s->SphereRadius = 6371000;
    EXPECT_EQ(s->FindSphereIndex(), 1);
}

TEST_F(ProjectionTest, NewProjectionsStartFromTheRememberedValues)
{
    RememberedProjectionValues().CentralMeridian = 39;
    RememberedProjectionValues().OffsetX = 500000;
    auto p = world("TGaussKrugerProjection");
    EXPECT_EQ(p->CentralMeridian, 39);
    EXPECT_EQ(p->OffsetX, 500000);
    // Stored as 39 and read back as 39 after the remembered value changed.
    auto s = storeParams(*p);
    RememberedProjectionValues() = TProjectionMemory{};
    auto q = world("TGaussKrugerProjection");
    ASSERT_EQ(q->CentralMeridian, 0);
    q->ReadParams(*s);
    EXPECT_EQ(q->CentralMeridian, 39);
    EXPECT_EQ(q->OffsetX, 500000);
}

TEST_F(ProjectionTest, RegistryOffersThe77ClassesInOrderAndMatchesNamesExactly)
{
    const auto classes = ProjectionClasses();
    ASSERT_EQ(classes.size(), 77u);
    EXPECT_STREQ(classes.front()->Name, "TAffineProjection");
    EXPECT_STREQ(classes[2]->Name, "TCassiniCylinderProjection");
    EXPECT_STREQ(classes[33]->Name, "TConformalConicProjection");
    EXPECT_STREQ(classes[61]->Name, "TAzimuthalProjection");
    EXPECT_STREQ(classes.back()->Name, "TAnamorphousProjection");
    std::set<std::string> names;
    for (auto c : classes) {
        names.insert(c->Name);
        EXPECT_STREQ(c->Create()->ClassName(), c->Name);
    }
    EXPECT_EQ(names.size(), 77u);
    EXPECT_TRUE(FindProjectionClass(QStringLiteral("TUTMProjection")));
    EXPECT_FALSE(FindProjectionClass(QStringLiteral("TutmProjection")));
    EXPECT_FALSE(FindProjectionClass(QStringLiteral("TWorldProjection")));
    // Registering again changes nothing.
    InitializeProjctns();
    EXPECT_EQ(ProjectionClasses().size(), 77u);
}

TEST_F(ProjectionTest, EveryClassStoresAndReloadsItsParameters)
{
    for (auto cls : ProjectionClasses()) {
        SCOPED_TRACE(cls->Name);
        auto p = cls->Create();
        if (auto* w = dynamic_cast<TWorldProjection*>(p.get()))
            awayFromDefaults(*w);
        p->OffsetX = 1234.5;
        p->OffsetY = -77;
        auto copy = CloneProjection(p.get());
        ASSERT_TRUE(copy);
        EXPECT_TRUE(SameProjection(p.get(), copy.get()));
        EXPECT_EQ(copy->OffsetX, 1234.5);
        EXPECT_EQ(copy->OffsetY, -77);
        if (dynamic_cast<TWorldProjection*>(p.get()) && !dynamic_cast<TAnamorphousProjection*>(p.get())) {
            // The copy transforms as the original does.
            const TModelPoint a = ProjectPoint(p.get(), {20, 40}), b = ProjectPoint(copy.get(), {20, 40});
            EXPECT_EQ(a, b);
        }
    }
}

TEST_F(ProjectionTest, SameProjectionComparesClassAndStoredParameters)
{
    auto a = world("TGaussKrugerProjection"), b = world("TGaussKrugerProjection"), c = world("TUTMProjection");
    EXPECT_TRUE(SameProjection(a.get(), a.get()));
    EXPECT_TRUE(SameProjection(a.get(), b.get()));
    EXPECT_FALSE(SameProjection(a.get(), c.get()));
    EXPECT_FALSE(SameProjection(a.get(), nullptr));
    // The offsets are stored, so projections that place the map differently differ.
    b->OffsetX = 500000;
    EXPECT_FALSE(SameProjection(a.get(), b.get()));
    b->OffsetX = 0;
    b->CentralMeridian = 1;
    EXPECT_FALSE(SameProjection(a.get(), b.get()));
    EXPECT_EQ(CloneProjection(nullptr), nullptr);
}

TEST_F(ProjectionTest, StreamKeysFollowTheParameterSet)
{
    struct Case {
        const char* cls;
        std::vector<const char*> present, absent;
    };
    const Case cases[] = {
        {"TGaussKrugerProjection",
         {"CentralMeridian", "EllipsoidA", "EllipsoidB", "OffsetX"},
         {"Sphere", "StandardParallel"}},
        {"TStereographicAzimuthalProjection", {"Sphere", "PoleLatitude", "PoleLongitude", "Rotation"}, {"EllipsoidA"}},
        // The azimuthal classes on the axes keep the sphere radius they draw with too.
        {"TAzimuthalProjection", {"Sphere", "EllipsoidA", "PoleLatitude"}, {"CentralMeridian"}},
        {"TPerspectiveConicProjection", {"Distance", "StandardParallel", "PolarRadius"}, {}},
        {"TTrapezoidPseudocylinderProjection", {"Meridian1", "Meridian2", "StandardParallel1"}, {}},
        {"TComboPerspectiveCylinderProjection", {"K1", "K2", "C", "D"}, {}},
        {"TAnamorphousProjection", {"Area", "CountX", "CountY", "LinearInterpolation", "Offset_0_0", "Offset_2_3"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto p = world(c.cls);
        ASSERT_TRUE(p);
        awayFromDefaults(*p);
        if (auto* t = dynamic_cast<TTrapezoidPseudocylinderProjection*>(p.get())) {
            t->Meridian1 = -30;
            t->Meridian2 = 30;
        }
        if (auto* pc = dynamic_cast<TPerspectiveConicProjection*>(p.get()))
            pc->Distance = 2e7;
        if (auto* a = dynamic_cast<TAnamorphousProjection*>(p.get())) {
            a->Area = {0, 10, 10, 0};
            a->SetCountX(5);
            a->SetCountY(3);
            a->LinearInterpolation = true;
        }
        auto s = storeParams(*p);
        for (const char* key : c.present) {
            double x = 0, y = 0;
            TModelRect rect{-999, -999, -999, -999};
            s->ReadModelRect(QLatin1String(key), rect);
            const bool found = rect.Left != -999 || s->ReadDouble(QLatin1String(key), -999.25) != -999.25
                               || s->ReadXY(QLatin1String(key), x, y)
                               || s->ReadInteger(QLatin1String(key), -999) != -999
                               || s->ReadBoolean(QLatin1String(key), false);
            EXPECT_TRUE(found) << key;
        }
        for (const char* key : c.absent)
            EXPECT_EQ(s->ReadDouble(QLatin1String(key), -999.25), -999.25) << key;
    }
    // The distance of the perspective conic is written only when it is not the default.
    auto pc = world("TPerspectiveConicProjection");
    EXPECT_EQ(storeParams(*pc)->ReadDouble(QStringLiteral("Distance"), -1), -1);
}

TEST_F(ProjectionTest, ExtentSamplingVisitsEdgesOrGrid)
{
    RecordingProjection p;
    const TModelRect r{-10, 50, 30, 20};
    struct Case {
        std::uint8_t mode;
        std::size_t count;
    };
    for (const Case c : {Case{0, 8}, Case{1, 12}, Case{2, 260}, Case{3, 256}}) {
        SCOPED_TRACE(int(c.mode));
        p.ExtentSampling = c.mode;
        p.seen.clear();
        const TModelRect e = p.TransformExtent(r);
        EXPECT_EQ(p.seen.size(), c.count);
        EXPECT_EQ(e, r); // the identity keeps the rectangle, so every corner was visited
        EXPECT_NE(std::find(p.seen.begin(), p.seen.end(), TModelPoint{30, 50}), p.seen.end());
    }
    // Grid mode covers the top row at every column.
    p.ExtentSampling = 3;
    p.seen.clear();
    p.TransformExtent(r);
    EXPECT_EQ(std::count_if(p.seen.begin(), p.seen.end(), [](const TModelPoint& q) { return q.Y == 50; }), 16);
    // An empty rectangle stands for the whole world.
    EXPECT_EQ(p.TransformExtent(EmptyFlatRect), (TModelRect{-180, 90, 180, -90}));
    EXPECT_DOUBLE_EQ(p.GetScale(), 1);
}

TEST_F(ProjectionTest, BaseProjectionShiftsByTheOffsets)
{
    TProjection p;
    p.OffsetX = 10;
    p.OffsetY = -5;
    EXPECT_EQ(ProjectPoint(&p, {1, 2}), (TModelPoint{11, -3}));
    EXPECT_EQ(UnprojectPoint(&p, {11, -3}), (TModelPoint{1, 2}));
    EXPECT_EQ(ProjectPoint(nullptr, {1, 2}), (TModelPoint{1, 2}));
    EXPECT_EQ(p.TransformExtent(EmptyFlatRect), EmptyFlatRect);
    EXPECT_EQ(p.TransformExtent({0, 1, 2, 0}), (TModelRect{10, -4, 12, -5}));
    EXPECT_EQ(p.GetInfo().Name, QStringLiteral("Проекция"));
}

TEST_F(ProjectionTest, MatrixProjectionsInvertAndKeepTheLastGoodInverse)
{
    TAffineProjection a;
    a.P11 = 2;
    a.P12 = 0.5;
    a.P21 = -1;
    a.P22 = 3;
    a.P31 = 0.001;
    a.P32 = 0.002;
    a.OffsetX = 7;
    a.OffsetY = -3;
    a.UpdateInverse();
    for (TModelPoint pt : {TModelPoint{0, 0}, TModelPoint{10, -20}, TModelPoint{-50, 33}}) {
        const TModelPoint back = UnprojectPoint(&a, ProjectPoint(&a, pt));
        EXPECT_NEAR(back.X, pt.X, 1e-9);
        EXPECT_NEAR(back.Y, pt.Y, 1e-9);
    }
    const auto before = a.InverseMatrix();
    a.P11 = 0;
    a.P12 = 0;
    a.OffsetX = 0; // first row zero: singular
    a.UpdateInverse();
    EXPECT_EQ(a.InverseMatrix(), before);
    // A zero w leaves the point undivided.
    TAffineProjection w;
    w.P33 = 0;
    w.UpdateInverse();
    EXPECT_EQ(UnprojectPoint(&w, {3, 4}), (TModelPoint{3, 4}));

    TAffineProjection id;
    EXPECT_EQ(id.TransformExtent(EmptyFlatRect), (TModelRect{-100, 100, 100, -100}));
    EXPECT_DOUBLE_EQ(id.GetScale(), 1);
}

TEST_F(ProjectionTest, RotationIsRememberedForTheNextMatrixProjection)
{
    TRotateProjection r;
    r.SetAngle(std::numbers::pi / 6);
    const TModelPoint p = UnprojectPoint(&r, {1, 0});
    EXPECT_NEAR(p.X, std::cos(std::numbers::pi / 6), 1e-12);
    EXPECT_NEAR(p.Y, 0.5, 1e-12);
    TAffineProjection next;
    EXPECT_NEAR(next.P21, 0.5, 1e-12);
    EXPECT_NEAR(next.P12, -0.5, 1e-12);
    // The rotation angle itself starts from its own remembered value.
    RememberedProjectionValues().RotateAngle = std::numbers::pi / 6;
    TRotateProjection r2;
    EXPECT_DOUBLE_EQ(r2.Angle(), std::numbers::pi / 6);
    auto clone = CloneProjection(&r2);
    EXPECT_DOUBLE_EQ(static_cast<TRotateProjection*>(clone.get())->Angle(), std::numbers::pi / 6);
}

TEST_F(ProjectionTest, GeodeticHelpersOnTheSphereAndTheEllipsoid)
{
    const double a = kKrasovskyA, b = kKrasovskyB;
    EXPECT_NEAR(EccentricitySquared(b, a), 0.0066934216, 1e-9);
    EXPECT_DOUBLE_EQ(MeridianArc(0, b, a), 0);
    // Quarter meridian of the Krasovsky ellipsoid.
    EXPECT_NEAR(MeridianArc(90, b, a), 10002137.5, 1.0);
    EXPECT_NEAR(ParallelRadius(60, 1000, 1000), 500, 1e-9);
    EXPECT_NEAR(IsometricFactor(45, 1000, 1000), std::tan(67.5 * std::numbers::pi / 180), 1e-12);
    // The zone area factor is the area between the equator and the parallel per radian of longitude.
    EXPECT_NEAR(ZoneAreaFactor(90, 1000, 1000), 1000.0 * 1000.0, 1e-6);
    const TObliquePolar op = ObliquePolar(0, 90, 0, 30, 45);
    EXPECT_NEAR(op.Z, 60 * std::numbers::pi / 180, 1e-12);
    EXPECT_DOUBLE_EQ(ObliquePolar(0, 30, 10, 30, 10).Azimuth, 0);
}

// Against the formula at 50 digits for the same inputs: beside a pole the factor's relative
// error becomes a cone's radius error at its apex (centimetres in the plane).
TEST_F(ProjectionTest, IsometricFactorKeepsItsDigitsBesideThePoles)
{
    const double a = 6378245.0, b = 6356863.018773047;
    const struct {
        double lat, factor;
    } cases[] = {
        {89.99999999, 11382547537.190601162},   {89.9999999, 1138254106.6961043438},
        {89.999999, 113825404.1993849196},      {89.9999, 1138254.0390819706553},
        {60.0, 3.7104438090476852332},          {1e-07, 1.0000000017336470289},
        {-30.0, 0.57928681295273600082},        {-89.9999, 8.7853850341398667612e-7},
        {-89.999999, 8.7853850116651175317e-9}, {-89.99999999, 8.7853795183605826615e-11},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(IsometricFactor(c.lat, b, a) / c.factor, 1, 1e-13) << c.lat;
}

// The inverses the catalogue's direct inverses are built on, a polar pole included.
TEST_F(ProjectionTest, GeodeticHelpersInvertEachOther)
{
    const double a = kKrasovskyA, b = kKrasovskyB;
    for (double lat : {-89.0, -45.0, 0.0, 30.0, 60.0, 89.9}) {
        EXPECT_NEAR(IsometricLatitude(IsometricFactor(lat, b, a), b, a), lat, 1e-9);
        EXPECT_NEAR(IsometricLatitude(IsometricFactor(lat, 1000, 1000), 1000, 1000), lat, 1e-9);
        // Within a tenth of a millimetre on the ground.
        EXPECT_NEAR(MeridianArcLatitude(MeridianArc(lat, b, a), b, a), lat, 1e-9);
        EXPECT_NEAR(ZoneAreaLatitude(ZoneAreaFactor(lat, b, a), b, a), lat, lat < -80 ? 1e-6 : 1e-9);
    }
    EXPECT_TRUE(std::isnan(IsometricLatitude(0, b, a)));
    struct Case {
        double poleLat, poleLon, lat, lon;
    };
    for (const Case c : {Case{90, 0, 60, 30}, Case{90, 0, 20, -100}, Case{-90, 20, -10, 170}, Case{60, 30, 50, 10},
                         Case{0, 0, 10, 80}, Case{20, 39, -40, -60}}) {
        const TObliquePolar op = ObliquePolar(0, c.poleLat, c.poleLon, c.lat, c.lon);
        const TModelPoint back = PointAtObliquePolar(c.poleLat, c.poleLon, op.Z, op.Azimuth);
        EXPECT_NEAR(back.Y, c.lat, 1e-9) << c.poleLat << " " << c.lat << " " << c.lon;
        EXPECT_NEAR(std::remainder(back.X - c.lon, 360.0), 0, 1e-9) << c.poleLat << " " << c.lat << " " << c.lon;
    }
}

TEST_F(ProjectionTest, StartUpStepFillsAndShutdownEmptiesTheRegistry)
{
    // The test program started the map model's units as the program does.
    EXPECT_EQ(ProjectionClasses().size(), 77u);
    FinalizeProjctns();
    EXPECT_TRUE(ProjectionClasses().empty());
    InitializeProjctns();
    EXPECT_EQ(ProjectionClasses().size(), 77u);
}

TEST_F(ProjectionTest, ClassesDescribeThemselves)
{
    struct Case {
        const char* cls;
        const char* name;
        int help;
        std::uint8_t sampling;
    };
    const Case cases[] = {
        {"TAffineProjection", "Проекция", -1, 0},
        {"TGaussKrugerProjection", "Гаусса-Крюгера", 1497, 2},
        {"TConformalCylinderProjection", "Равноугольная", 1492, 2},
        {"TPointSinusoidalIsometricPseudocylinderProjection", "С полюсами в виде точек", 1498, 2},
        {"TLambertConformalConicProjection", "Ламберта", 1500, 2},
        {"TBonnPseudoconicProjection", "Бонна", 1500, 3},
        {"TSimplePolyconicProjection", "Простая", 1500, 3},
        {"TGnomonicAzimuthalProjection", "Гномическая", 1500, 3},
        {"TVihelPseudoazimuthalProjection", "Вихеля", 1500, 3},
        {"TAnamorphousProjection", "Анаморфическая", 1500, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        auto p = FindProjectionClass(QLatin1String(c.cls))->Create();
        EXPECT_EQ(p->GetInfo().Name, QString::fromUtf8(c.name));
        EXPECT_EQ(p->GetInfo().HelpContext, c.help);
        EXPECT_EQ(p->ExtentSampling, c.sampling);
    }
    for (auto cls : ProjectionClasses()) {
        auto p = cls->Create();
        if (auto* w = dynamic_cast<TWorldProjection*>(p.get())) {
            EXPECT_FALSE(w->GetInfo().Description.isEmpty()) << cls->Name;
            EXPECT_EQ(w->GetKindText(), QStringLiteral("проекция карты мира"));
            EXPECT_EQ(w->GetSourceUnit(), muDegree);
            EXPECT_EQ(w->GetFlatUnit(0), muMetre);
            EXPECT_TRUE(w->CanDrawPreview());
        }
    }
    TAffineProjection a;
    EXPECT_EQ(a.GetKindText(), QStringLiteral("афинное преобразование"));
    EXPECT_EQ(a.GetFlatUnit(7), muUnit);
    // Degrees of longitude per metre over the default extent.
    auto merc = world("TIsoCylinderProjection");
    merc->SphereRadius = 1000;
    EXPECT_NEAR(merc->GetScale(), 360 / (2 * std::numbers::pi * 1000), 1e-12);
}

// A world projection that has no image west of 170 W (where the samples start).
class TPartialWorld : public TWorldProjection {
protected:
    TModelPoint Project(double lambda, double phi) const override
    {
        if (lambda < -170)
            return {std::nan(""), std::nan("")};
        return {lambda * 1000, phi * 1000};
    }
};

// Samples without an image stay out of the extent instead of poisoning it.
TEST_F(ProjectionTest, ExtentLeavesOutSamplesWithoutImage)
{
    TPartialWorld p;
    p.OffsetX = p.OffsetY = 0;
    for (std::uint8_t sampling : {std::uint8_t(2), std::uint8_t(3)}) {
        p.ExtentSampling = sampling;
        const TModelRect e = p.TransformExtent(TModelRect{-180, 90, 180, -90});
        EXPECT_DOUBLE_EQ(e.Right, 180000) << int(sampling);
        EXPECT_GE(e.Left, -170000) << int(sampling);
        EXPECT_LT(e.Left, -140000) << int(sampling);
        EXPECT_DOUBLE_EQ(e.Top, 90000) << int(sampling);
        EXPECT_DOUBLE_EQ(e.Bottom, -90000) << int(sampling);
    }
    // Not one sample with an image: no extent.
    EXPECT_TRUE(FlatRectIsEmpty(p.TransformExtent(TModelRect{-179, 10, -171, -10})));
}

// Parts of figures cut at a seam: each piece on one side, its longitudes within 180 degrees of
// the centre, a ring's pieces closed along the edge (or round the pole it encloses), a line's
// left open; parts that neither cross nor lie beyond are left alone.
TEST_F(ProjectionTest, PartsAreCutAtTheSeamAndClosedAlongTheEdge)
{
    const double seam = 150; // the centre at -30
    std::vector<std::vector<TModelPoint>> pieces;
    const std::vector<TModelPoint> inside{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_FALSE(CutAtSeam(inside, seam, true, pieces));
    EXPECT_TRUE(pieces.empty());
    // On the seam itself without crossing it: left alone but for its closing segment, which runs
    // along the edge and so follows it by points a degree apart.
    EXPECT_FALSE(CutAtSeam(std::vector<TModelPoint>{{150, 0}, {140, 5}, {150, 10}}, seam, false, pieces));
    ASSERT_TRUE(CutAtSeam(std::vector<TModelPoint>{{150, 0}, {140, 5}, {150, 10}}, seam, true, pieces));
    ASSERT_EQ(pieces.size(), 1u);
    ASSERT_EQ(pieces[0].size(), 3u + 9u);
    for (std::size_t i = 3; i < 12; ++i)
        EXPECT_EQ(pieces[0][i].X, 150) << i;
    EXPECT_DOUBLE_EQ(pieces[0][3].Y, 9);
    EXPECT_DOUBLE_EQ(pieces[0][11].Y, 1);
    // Wholly beyond the seam: moved to the other side.
    ASSERT_TRUE(CutAtSeam(std::vector<TModelPoint>{{160, 0}, {170, 0}, {170, 10}}, seam, true, pieces));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_DOUBLE_EQ(pieces[0][0].X, -200);

    const auto check = [&](std::size_t count, bool ring) {
        ASSERT_EQ(pieces.size(), count);
        for (const auto& piece : pieces) {
            ASSERT_GE(piece.size(), 2u);
            bool east = false, west = false;
            for (const TModelPoint& q : piece) {
                EXPECT_LE(std::fabs(q.X + 30), 180) << q.X;
                east = east || q.X > 100;
                west = west || q.X < -160;
            }
            // A piece of a ring that does not go round a pole lies on one side of the map.
            if (ring && std::fabs(piece.front().Y) < 90 && !(east && west)) {
                EXPECT_NEAR(std::fabs(piece.front().X + 30), 180, 1e-6);
                EXPECT_NEAR(std::fabs(piece.back().X + 30), 180, 1e-6);
            }
        }
    };
    // A square across the seam: two pieces, each ending on the edge where it began.
    ASSERT_TRUE(CutAtSeam(std::vector<TModelPoint>{{140, 0}, {160, 0}, {160, 20}, {140, 20}}, seam, true, pieces));
    check(2, true);
    for (const auto& piece : pieces) {
        EXPECT_EQ(piece.front().X, piece.back().X);
        // Closed along the edge by points a degree apart.
        EXPECT_GE(piece.size(), 4u + 18u);
    }
    // The same as a line: two open pieces that meet the edge at the crossing's latitude.
    ASSERT_TRUE(CutAtSeam(std::vector<TModelPoint>{{140, 0}, {160, 10}}, seam, false, pieces));
    check(2, false);
    EXPECT_EQ(pieces[0].size(), 2u);
    EXPECT_NEAR(pieces[0].back().Y, 5, 1e-9);
    EXPECT_NEAR(pieces[1].front().Y, 5, 1e-9);
    // Along the pole from one side of the seam to the other a ring runs the whole width (the
    // southern edge of Antarctica as the outline gives it): one piece following the pole.
    ASSERT_TRUE(
        CutAtSeam(std::vector<TModelPoint>{{150, -80}, {150, -90}, {-210, -90}, {-210, -80}}, seam, true, pieces));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_GT(pieces[0].size(), 360u);
    // A pole stretch that only jumps across the seam, as a wedge beside it gives it: cut there
    // like any other segment, into two pieces on their own sides.
    ASSERT_TRUE(
        CutAtSeam(std::vector<TModelPoint>{{140, -80}, {140, -90}, {160, -90}, {160, -80}}, seam, true, pieces));
    check(2, true);
    // A ring spanning the whole 360 degrees (the world's rectangle, its sides -180 and 180 on one
    // meridian) about this other centre: its pieces cover the whole map between the seam's two
    // sides, and a hole beside the old sides stays a hole.
    const TModelPointDynMatrix world{{{-180, -90}, {180, -90}, {180, 90}, {-180, 90}},
                                     {{170, -10}, {180, -10}, {180, 10}, {170, 10}}};
    TModelPointDynMatrix cut;
    for (const auto& ring : world) {
        ASSERT_TRUE(CutAtSeam(ring, seam, true, pieces));
        cut.insert(cut.end(), pieces.begin(), pieces.end());
    }
    for (const TModelPoint q : {TModelPoint{-209, 0}, TModelPoint{149, 0}, TModelPoint{-30, 89}, TModelPoint{-30, -89},
                                TModelPoint{-180, 50}, TModelPoint{-100, -50}})
        EXPECT_TRUE(PointInPolygon(q, cut)) << q.X << " " << q.Y;
    EXPECT_FALSE(PointInPolygon({-185, 0}, cut));
    // A ring round the south pole crosses once: one piece, closed through the pole.
    std::vector<TModelPoint> polar;
    for (int k = 0; k < 36; ++k)
        polar.push_back({-180.0 + 10 * k, -70});
    ASSERT_TRUE(CutAtSeam(polar, seam, true, pieces));
    ASSERT_EQ(pieces.size(), 1u);
    int atPole = 0;
    for (const TModelPoint& q : pieces[0])
        atPole += q.Y == -90;
    EXPECT_GT(atPole, 300);
}

// Lagrange's circles draw a point of the world at infinity where cos(theta) cos(v) = -1: none
// while they draw the world once inside a circle, one on the central meridian when the standard
// parallel's sine exceeds K2, and on every meridian where theta is an odd multiple of pi once K2
// reaches 1. A ring round such a point is told by its ground coordinates.
TEST_F(ProjectionTest, LagrangeNamesThePointsItDrawsAtInfinity)
{
    struct Case {
        double k2, sp, cm;
        std::vector<double> longitudes;
    };
    const Case cases[] = {{0.5, 0, 0, {}},       {0.5, 20, 10, {}},         {0.5, 45, 10, {10}},
                          {2, 45, 0, {90, -90}}, {1.5, 0, -30, {90, -150}}, {0.5, -45, 0, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "K2 " << c.k2 << " SP " << c.sp);
        auto p = world("TLagrangePolyconicProjection");
        p->K2 = c.k2;
        p->StandardParallel = c.sp;
        p->CentralMeridian = c.cm;
        const std::vector<TModelPoint> points = p->GetPointsAtInfinity();
        ASSERT_EQ(points.size(), c.longitudes.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(points[i].X, c.longitudes[i], 1e-9);
            // Beside it the image runs off beyond a thousand Earth radii.
            const TModelPoint f = ProjectPoint(p.get(), {points[i].X + 1e-4, points[i].Y + 1e-4});
            EXPECT_GT(std::hypot(f.X, f.Y), 6.4e9) << points[i].Y;
        }
    }
    // Rings round none, one or both of two points.
    const std::vector<TModelPoint> two{{90, 28}, {-90, 28}};
    EXPECT_FALSE(EnclosesOddly(std::vector<TModelPoint>{{0, 0}, {10, 0}, {10, 10}}, two, 0));
    EXPECT_TRUE(EnclosesOddly(std::vector<TModelPoint>{{80, 20}, {100, 20}, {100, 40}, {80, 40}}, two, 0));
    EXPECT_FALSE(EnclosesOddly(std::vector<TModelPoint>{{-100, 20}, {100, 20}, {100, 40}, {-100, 40}}, two, 0));
    // A point is taken within 180 degrees of the centre, as the ring is.
    EXPECT_TRUE(EnclosesOddly(std::vector<TModelPoint>{{260, 20}, {280, 20}, {280, 40}, {260, 40}}, two, 180));
}
// The modified polyconic tells where it folds over itself: along each parallel the drawing's
// orientation (the sign of the forward's Jacobian, by differences) is the central meridian's up to
// a hundredth of a degree short of the fold it names and turned a hundredth beyond it; where it
// names no fold (180 or more, or no table) the orientation holds out to the seam. Between whole
// degrees, read straight, the fold is within 0.05 degrees, also where it runs into the seam. Its halves overlap where
// it folds or where they reach across the central meridian's line (southern parallels).
TEST_F(ProjectionTest, ModifiedPolyconicTellsWhereItFolds)
{
    struct Row {
        double cm, sp1, sp2, sf;
        bool folds, overlaps;
    };
    const Row rows[] = {
        {0.29579524002272706, -40.499948265967177, 57.736360040896898, 1.3170384814620317, true, true},
        {-112.47797504173582, -47.236037612035581, 27.349354419808535, 1.3017701701623858, true, true},
        {30, -14.4, 56.7, 1, true, true}, // folds north of about 10.4 degrees only
        {20, -75, -30, 1.5, false, true},
        {NAN, NAN, NAN, NAN, false, false}, // the defaults
    };
    for (const Row& row : rows) {
        const auto p = world("TModifiedPolyconicProjection");
        ASSERT_TRUE(p);
        if (!std::isnan(row.cm)) {
            p->CentralMeridian = row.cm;
            p->StandardParallel1 = row.sp1;
            p->StandardParallel2 = row.sp2;
            p->ScaleFactor = row.sf;
        }
        SCOPED_TRACE(testing::Message() << "SP1 " << p->StandardParallel1 << " SP2 " << p->StandardParallel2);
        const double cm = p->CentralMeridian;
        const auto turn = [&](double offset, double lat) {
            constexpr double h = 1e-4;
            const TModelPoint o = ProjectPoint(p.get(), {cm + offset, lat});
            const TModelPoint e = ProjectPoint(p.get(), {cm + offset + h, lat});
            const TModelPoint n = ProjectPoint(p.get(), {cm + offset, lat + h});
            return (e.X - o.X) * (n.Y - o.Y) - (e.Y - o.Y) * (n.X - o.X) > 0;
        };
        const std::vector<double> fold = p->GetFold();
        EXPECT_EQ(!fold.empty(), row.folds);
        EXPECT_EQ(p->HasOverlappingSheets(), row.overlaps);
        if (!fold.empty())
            ASSERT_EQ(fold.size(), 181u);
        int folded = 0;
        for (int lat = -89; lat <= 89; lat += 2) {
            const double f = fold.empty() ? 180 : std::min(fold[std::size_t(lat + 90)], 180.0);
            const bool centre = turn(0.01, lat);
            for (double offset = 1; offset < f - 0.01; offset += 1)
                ASSERT_EQ(turn(offset, lat), centre) << lat << " " << offset;
            ASSERT_EQ(turn(f - 0.01, lat), centre) << lat;
            if (f < 180) {
                ++folded;
                EXPECT_NE(turn(f + 0.01, lat), centre) << lat;
                EXPECT_NE(turn(-f - 0.01, lat), centre) << lat;
            }
        }
        EXPECT_EQ(folded > 0, row.folds);
        // Read straight between whole degrees, also where a fold runs into the seam, within 0.05.
        for (int lat = -90; lat < 90 && !fold.empty(); ++lat) {
            const double f = (fold[std::size_t(lat + 90)] + fold[std::size_t(lat + 91)]) / 2;
            const bool centre = turn(0.01, lat + 0.5);
            EXPECT_EQ(turn(std::min(f, 180.0) - 0.05, lat + 0.5), centre) << lat + 0.5;
            if (f < 179.95)
                EXPECT_NE(turn(f + 0.05, lat + 0.5), centre) << lat + 0.5;
        }
    }
}

// The perspective cone's radius runs off where its denominator vanishes: beside the latitude it
// names the images of the two sides lie beyond a million Earth radii in opposite directions, the
// side it calls behind is drawn through the apex, and that side's meridian at its reach is drawn
// along the seam's edge (a narrow cone's gap shows all of it). Centres of projection far enough
// out name none. Lines are cut there, each piece ending a hair inside its side, the side behind
// kept within its reach.
TEST_F(ProjectionTest, PerspectiveConeNamesTheParallelItDrawsAtInfinity)
{
    struct Case {
        double sp, cm, distance;
        bool named;
    };
    const Case cases[] = {{56.138696995872294, -16.357819585563533, 7044293.4100121148, true},
                          {-79.794242478993894, 172.42081330298515, 301671.44695683225, true},
                          {45, 0, 5e6, true},
                          {-30, 100, 3e6, true},
                          {45, 0, 1e7, false},
                          {-20, 0, 2e7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "SP " << c.sp << " CM " << c.cm << " D " << c.distance);
        auto w = world("TPerspectiveConicProjection");
        auto& p = dynamic_cast<TPerspectiveConicProjection&>(*w);
        p.StandardParallel = c.sp;
        p.CentralMeridian = c.cm;
        p.Distance = c.distance;
        const std::vector<TParallelAtInfinity> parallels = p.GetParallelsAtInfinity();
        ASSERT_EQ(parallels.size(), c.named ? 1u : 0u);
        if (!c.named)
            continue;
        const TParallelAtInfinity& at = parallels.front();
        const TModelPoint apex{0, p.PolarRadius};
        const auto fromApex = [&](double lon, double lat) {
            const TModelPoint f = ProjectPoint(&p, {lon, lat});
            return TModelPoint{f.X - apex.X, f.Y - apex.Y};
        };
        const TModelPoint behind = fromApex(c.cm + 10, at.Latitude + at.Behind * kParallelHair);
        const TModelPoint front = fromApex(c.cm + 10, at.Latitude - at.Behind * kParallelHair);
        EXPECT_GT(std::hypot(behind.X, behind.Y), 6.4e12);
        EXPECT_GT(std::hypot(front.X, front.Y), 6.4e12);
        EXPECT_LT(behind.X * front.X + behind.Y * front.Y, 0);
        // The tangent parallel lies in front; a degree beyond the named one lies behind.
        const TModelPoint tangent = fromApex(c.cm, c.sp), beyond = fromApex(c.cm, at.Latitude + at.Behind);
        EXPECT_LT(tangent.Y * beyond.Y, 0);
        // A cone of half a turn or less draws the whole side behind in its gap.
        ASSERT_GT(at.Reach, 0);
        if (at.Reach == 180)
            continue;
        const TModelPoint reach = fromApex(c.cm + at.Reach, at.Latitude + at.Behind);
        const TModelPoint edge = fromApex(c.cm - 179.999999, c.sp);
        const double norms = std::hypot(reach.X, reach.Y) * std::hypot(edge.X, edge.Y);
        EXPECT_NEAR((reach.X * edge.Y - reach.Y * edge.X) / norms, 0, 1e-6);
        EXPECT_GT(reach.X * edge.X + reach.Y * edge.Y, 0);
        // A meridian from the pole behind across the parallel; one beyond the reach and one within
        // it, on the side behind only.
        const double pole = at.Behind < 0 ? -90 : 90, nearCut = at.Latitude + at.Behind;
        std::vector<std::vector<TModelPoint>> lines{{{c.cm, pole}, {c.cm, at.Latitude - at.Behind}},
                                                    {{c.cm + at.Reach + 1, pole}, {c.cm + at.Reach + 1, nearCut}},
                                                    {{c.cm + at.Reach - 1, pole}, {c.cm + at.Reach - 1, nearCut}}};
        CutAtParallels(lines, parallels, c.cm);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].front().Y, pole);
        EXPECT_EQ(lines[0].back().Y, at.Latitude + at.Behind * kParallelHair);
        EXPECT_EQ(lines[1].front().Y, at.Latitude - at.Behind * kParallelHair);
        EXPECT_EQ(lines[1].back().Y, at.Latitude - at.Behind);
        EXPECT_EQ(lines[2].back().X, c.cm + at.Reach - 1);
    }
}

// On overlapping sheets a polygon's rings are turned by how deep each lies among the others:
// outer rings counterclockwise, holes clockwise, an island in a hole counterclockwise again,
// whichever way they were given. A small polygon (every pair looked at) and one of hundreds of
// rings, whose corners lie level with vertices of the outer ring, where a crossing count has to
// take a vertex on one side only.
TEST_F(ProjectionTest, RingsOnOverlappingSheetsTurnByTheirNesting)
{
    const auto square = [](double left, double bottom, double side, bool clockwise) {
        std::vector<TModelPoint> r{
            {left, bottom}, {left + side, bottom}, {left + side, bottom + side}, {left, bottom + side}};
        if (clockwise)
            std::reverse(r.begin(), r.end());
        return r;
    };
    struct Case {
        const char* name;
        TModelPointDynMatrix rings;
        std::vector<int> depths;
    };
    std::vector<Case> cases;
    // An outer ring, a hole, an island in the hole and a hole in the island, with a second hole
    // beside the first and a ring of no area, which nothing holds.
    cases.push_back({"small",
                     {square(-40, -40, 80, true),
                      square(-30, -30, 40, false),
                      square(-25, -25, 30, false),
                      square(-20, -20, 20, true),
                      square(20, 20, 10, true),
                      {{-35, 0}, {-34, 0}, {-33, 0}}},
                     {0, 1, 2, 3, 1, -1}});
    // 420 holes in an outer ring with a vertex every degree, an island in every third hole and a
    // hole in every sixth island.
    Case many{"many", {{}}, {0}};
    for (int x = -150; x < 150; ++x)
        many.rings[0].push_back({double(x), -80});
    for (int y = -80; y < 80; ++y)
        many.rings[0].push_back({150, double(y)});
    for (int x = 150; x > -150; --x)
        many.rings[0].push_back({double(x), 80});
    for (int y = 80; y > -80; --y)
        many.rings[0].push_back({-150, double(y)});
    for (int i = 0; i < 28; ++i)
        for (int j = 0; j < 15; ++j) {
            const double x = -140 + 10 * i, y = -75 + 10 * j;
            const bool flip = (i * 7 + j) % 2 != 0;
            many.rings.push_back(square(x, y, 8, flip));
            many.depths.push_back(1);
            if ((i + j) % 3 == 0) {
                many.rings.push_back(square(x + 2, y + 2, 4, !flip));
                many.depths.push_back(2);
            }
            if ((i + j) % 6 == 0) {
                many.rings.push_back(square(x + 3, y + 3, 2, flip));
                many.depths.push_back(3);
            }
        }
    cases.push_back(std::move(many));
    auto lagrange = world("TLagrangePolyconicProjection");
    ASSERT_TRUE(lagrange->HasOverlappingSheets());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TSeamFill::TRing> given;
        for (const auto& r : c.rings)
            given.push_back({r, 0, {}});
        EXPECT_EQ(NestingDepths(given), c.depths);
        TSeamFill fill(*lagrange);
        const std::vector<TSeamFill::TRing>& rings = fill.Rings(c.rings);
        ASSERT_EQ(rings.size(), c.rings.size());
        for (std::size_t i = 0; i < rings.size(); ++i)
            if (c.depths[i] >= 0)
                EXPECT_EQ(IsClockwiseRing(rings[i].Points), c.depths[i] % 2 != 0) << i;
    }
}

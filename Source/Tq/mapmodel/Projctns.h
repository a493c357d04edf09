// Map projections: the base class, the base of the world projections with its reference
// ellipsoids and spheres, the geodetic helpers the catalogue computes with, the numerical
// inverse, the matrix projections, the remembered parameter values and the registry of classes
// by class name. The catalogue classes live in PrjCylnd, PrjConic and PrjAzmth.
//
// Floating-point failures: nothing here traps. Where a computation "fails" (a zero divisor, a
// root or logarithm of a bad value, an overflow) it is detected by checking the value. Each point
// of a batch stands alone: a point whose transform is not finite comes out as NaN coordinates,
// the others are transformed. Only a bad body or parameter set raises EProjectionError (forward).
// The inverse never raises; a point it cannot bring back within tolerance on the ground is NaN
// as well.
#pragma once

#include "GeomTypes.h"
#include "OleAuto.h"
#include "SysUtils.h"

#include <QPointF>
#include <QString>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class TPropertyStream;
class TCanvas;
class TProperties;
class TProperty;

KELVO_DECLARE_EXCEPTION(EProjectionError, Exception)

extern const QString SBadEllipsoid;
extern const QString SBadSphere;
extern const QString SBadStandardParallel;
extern const QString SBadVectorIndex;
extern const QString SProjectionFloatError;

struct TProjectionInfo {
    QString Name;
    QString Description;
    int HelpContext = -1;
};

// Measure-unit codes of the source and flat planes.
inline constexpr int muUnit = 0;
inline constexpr int muDegree = 1;
inline constexpr int muMetre = 4;

// A latitude inside the world that a map draws at infinity, the images of its two sides running
// off in opposite directions. The side beyond it (Behind: +1 north, -1 south) is drawn turned a
// half turn, where the other side's drawing may cover it: of that side only the longitudes within
// Reach degrees of the map's centre (the meridian opposite its seam) show.
struct TParallelAtInfinity {
    double Latitude = 0;
    int Behind = 1;
    double Reach = 180;
};

// The far side of a map that draws it on one rim round its drawing (an azimuthal map folding the
// far side of the world onto its edge, or drawing the antipode of its centre as its edge, or at
// infinity): that antipode, and ground points whose images run once round the rim. The image of
// a ring round the antipode is the rim with the ring's outline cut out of it.
struct TFarRim {
    TModelPoint Antipode;
    std::vector<TModelPoint> Rim;
    // Whether the rim is drawn at infinity: its points are pulled in round the drawing.
    bool AtInfinity = false;
};

class TProjection {
public:
    TProjection();
    virtual ~TProjection();
    TProjection(const TProjection&) = delete;
    TProjection& operator=(const TProjection&) = delete;

    // The class name under which the registry finds the class.
    virtual const char* ClassName() const { return "TProjection"; }

    // Source plane to flat plane; dest must hold source.size() points. The two may be the same array.
    virtual void Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const;
    // Flat plane to source plane.
    virtual void Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const;
    // The flat rectangle bounding the image of a source rectangle.
    virtual TModelRect TransformExtent(const TModelRect& rect) const;
    virtual int GetKind() const { return 1; }
    virtual TModelRect GetDefaultExtent() const { return EmptyFlatRect; }
    virtual double GetScale() const { return 1; }
    virtual double GetAngleAt(const TModelPoint&) const { return 0; }
    virtual double GetScaleXAt(const TModelPoint&) const { return 1; }
    virtual double GetScaleYAt(const TModelPoint&) const { return 1; }

    virtual TProjectionInfo GetInfo() const;
    virtual bool CanDrawPreview() const { return false; }
    virtual QString GetKindText() const { return {}; }
    virtual QString GetTypeText() const { return {}; }
    virtual QString GetDistortionText() const { return {}; }
    virtual int GetSourceUnit() const { return muUnit; }
    virtual int GetFlatUnit(int sourceUnit) const { return sourceUnit; }
    // The longitude where the map is cut, its two edges the two sides of that meridian; false
    // where the map has no such cut (a plane, or an azimuthal map, whose far side is its rim).
    virtual bool GetSeam(double& /*longitude*/) const { return false; }
    // Ground points (longitude, latitude) inside the world or on its seam that the map draws at
    // infinity: the image of a ring round one of them is the outside of the ring's drawn
    // outline, and a ring along the seam through one runs off to infinity and back.
    virtual std::vector<TModelPoint> GetPointsAtInfinity() const { return {}; }
    // The latitudes the map draws at infinity: rings and lines are cut there (TSeamFill,
    // CutAtParallels).
    virtual std::vector<TParallelAtInfinity> GetParallelsAtInfinity() const { return {}; }
    // Whether the map draws the world on sheets that overlap, so that a place of the drawing
    // may be the image of two ground points: a polygon is then filled where either covers it.
    virtual bool HasOverlappingSheets() const { return false; }
    // Where the map folds over itself: at each whole latitude from -90 to 90, the offset from the
    // central meridian in degrees beyond which that parallel is drawn mirrored, on both sides
    // alike (180 or more where it does not fold within the world); empty where the map never
    // folds. TSeamFill cuts rings there and turns the folded pieces, so that a winding fill fills
    // both sheets.
    virtual std::vector<double> GetFold() const { return {}; }
    // The far side drawn on the map's rim; nothing where the map has no such rim.
    virtual std::optional<TFarRim> GetFarRim() const { return std::nullopt; }

    // Parameters in the current directory of a property stream. The base keeps the origin
    // offsets ("OffsetX", "OffsetY", written unless 0): they are edited, so they are stored.
    virtual void WriteParams(TPropertyStream& stream) const;
    virtual void ReadParams(TPropertyStream& stream);
    // The rows of the property inspector and their edits, built by the projection property
    // services (ProjctnsServices.h); nothing happens without them.
    virtual void FillProperties(TProperties& properties);
    virtual void PropertyChanged(TProperty& row);
    // Draws the world outline through this projection into rect; the base draws nothing.
    virtual void DrawPreview(TCanvas& canvas, const TRect& rect) const;

    // The automation twin, made on first demand (ProjAuto); the projection does not own it.
    ComPtr<IDispatch> GetAutomationObject();
    TTwinAnchor AutoObject;

    double OffsetX = 0;
    double OffsetY = 0;
    // TransformExtent of a world projection: 0, 1, 2 = 1, 2, 64 points per side; 3 = 16 x 16 grid.
    std::uint8_t ExtentSampling = 0;
};

// A part of a figure in the source plane (degrees) cut where it crosses the meridian seam, so
// that no straight chord joins its two sides across the map: the pieces with every longitude
// within 180 degrees of the meridian opposite the seam, each piece of a ring closed along the
// map's edge (and along the pole's image where the ring goes round a pole). Segments along the
// edge or a pole get points a degree apart, since their images may be curves. False, with
// pieces empty, when the part neither crosses the seam, lies beyond it nor runs along the edge
// or a pole.
bool CutAtSeam(std::span<const TModelPoint> part, double seam, bool ring,
               std::vector<std::vector<TModelPoint>>& pieces);

// How far inside its side a piece cut at a parallel drawn at infinity ends, in degrees: its image
// there is still finite, yet far beyond any drawing.
inline constexpr double kParallelHair = 1e-6;

// Lines (longitudes within 180 degrees of centre, as CutAtSeam leaves them) cut where they cross
// one of the parallels, each piece ending a hair inside its side (a vertex within the hair of one
// is moved to the hair); of the side behind it only the longitudes that show are kept.
void CutAtParallels(std::vector<std::vector<TModelPoint>>& lines, std::span<const TParallelAtInfinity> parallels,
                    double centre);

// Whether a ring (its longitudes within 180 degrees of centre, as CutAtSeam leaves them) goes
// round an odd number of the points, each taken within 180 degrees of centre.
bool EnclosesOddly(std::span<const TModelPoint> ring, std::span<const TModelPoint> points, double centre);

// The rings of polygons made ready to fill through one projection: each cut at the seam, with the
// frames round the drawing that a ring round a point drawn at infinity needs to fill the outside
// of its outline. A ring along the seam through such a point goes round it a little inside the
// map, on points drawn far off (Far), which the drawing pulls in to just beyond its area along
// their direction: the loop they make runs round the drawing, not across it. A ring that crosses a
// parallel drawn at infinity is cut there, each side's part closed along the cut a hair inside
// that side, on points drawn far off (Far) as well; of the side behind it only the longitudes that
// show are kept. Where the map's sheets overlap the fill is nonzero winding: the rings are
// turned by their nesting on the ground (outer rings counterclockwise in longitude and latitude,
// holes clockwise), so that a conformal map's overlapping sheets add up while holes subtract.
// Where the map folds over itself, a ring is cut at the fold, each side's part closed along it,
// and the parts beyond the fold, which the map draws mirrored, are turned the other way, so that
// both sheets of the fold add up too. Elsewhere the fill is odd-even, as stored documents are
// drawn. Where the map draws its far side on a rim, a polygon round the antipode of its centre
// (an odd number of its rings round it, as the ground's longitudes and latitudes hold it) gets
// the rim as one ring more, so that the odd-even fill takes the side of its outline away from the
// rim.
class TSeamFill {
public:
    struct TRing {
        std::vector<TModelPoint> Points;
        // Frames round the drawing: each turns on the drawing as the ground's counterclockwise
        // does, against it when negative. An odd-even fill takes one where the count is odd.
        int Frames = 0;
        // Indexes of the points drawn far off.
        std::vector<std::size_t> Far{};
        // The map's rim, added to the rings of a polygon round its far side's antipode.
        bool Rim = false;
    };

    explicit TSeamFill(const TProjection& projection);
    bool Winding() const { return winding_; }
    bool HasSeam() const { return hasSeam_; }
    double Seam() const { return seam_; }
    // Three ground points turning counterclockwise near the map's centre: the turn of their
    // drawing tells which way a frame turns.
    std::array<TModelPoint, 3> TurnProbe() const;
    // The rings of one polygon (its parts), valid until the next call.
    const std::vector<TRing>& Rings(std::span<const std::vector<TModelPoint>> parts);

private:
    void goRoundOnSeam(TRing& ring) const;
    void cutAtParallel(const TParallelAtInfinity& parallel);
    void cutAtFold();
    void turnByNesting();
    void turnFolded();
    void followRoundFarPoint(TRing& ring) const;

    bool hasSeam_ = false;
    double seam_ = 0;
    bool winding_ = false;
    std::vector<TModelPoint> atInfinity_;
    std::vector<double> onSeam_; // latitudes of the points at infinity on the seam
    std::vector<TParallelAtInfinity> parallels_;
    std::vector<double> fold_;
    std::optional<TFarRim> rim_;
    TModelPoint farPoint_{};
    std::vector<TRing> rings_;
    std::vector<std::vector<TModelPoint>> pieces_;
};

// How deep each ring lies among the others on the ground: the number of larger rings (by area)
// whose box holds its box and whose inside holds its vertex deepest in that box; -1 for a ring
// of no area. Near-linear in the rings where few boxes hold one another.
std::vector<int> NestingDepths(std::span<const TSeamFill::TRing> rings);

// A point drawn far off, pulled in along its direction from the centre to the given distance
// when it lies farther.
QPointF PullIn(const QPointF& point, const QPointF& centre, double distance);

// One point through Forward / Inverse; without a projection the point is copied.
TModelPoint ProjectPoint(const TProjection* projection, const TModelPoint& source);
TModelPoint UnprojectPoint(const TProjection* projection, const TModelPoint& source);
double GetMeanScaleAt(const TProjection& projection, const TModelPoint& point);
// Samples along the four sides of a rectangle: for k = 0..n the points at k/n of each side.
std::vector<TModelPoint> RectangleSides(const TModelRect& rect, int n);

// ---------------------------------------------------------------------------------------------
// Reference bodies.
struct TReferenceEllipsoid {
    long double A; // semi-major axis, metres
    long double B; // semi-minor axis
    const char16_t* Name;
    const char16_t* Region;
};
struct TReferenceSphere {
    long double Radius;
    const char16_t* Name;
};
extern const std::array<TReferenceEllipsoid, 36> ReferenceEllipsoids;
extern const std::array<TReferenceSphere, 3> ReferenceSpheres;

// The process-wide remembered parameter values: a new projection starts with them, and every
// edit in the inspector updates them. Never stored.
struct TProjectionMemory {
    double EllipsoidA = 6370997, EllipsoidB = 6370997, SphereRadius = 6370997, PolarRadius = 6370997;
    double CentralMeridian = 0, LeftMeridian = -45, RightMeridian = 45;
    double ScaleFactor = 1, Rotation = 0;
    double StandardParallel = 45, StandardParallel1 = 10, StandardParallel2 = 80;
    double K1 = 1, K2 = 2;
    double FrontPoint = 19112991, BackPoint = 12741994;
    double OffsetX = 0, OffsetY = 0;
    std::array<double, 7> Matrix{1, 0, 0, 1, 0, 0, 1}; // P11, P12, P21, P22, P31, P32, P33
    double RotateAngle = 0;                            // radians
    double PoleLatitude = 0, PoleLongitude = 0;
    double Further1 = 0, Further2 = 0;
    double AreaXmin = -180, AreaXmax = 180, AreaYmin = -90, AreaYmax = 90;
    bool LinearInterpolation = false;
    std::int16_t CellsX = 64, CellsY = 32;
};
TProjectionMemory& RememberedProjectionValues();

// ---------------------------------------------------------------------------------------------
// Geodetic helpers; angles in degrees, B the semi-minor and A the semi-major axis.
double Eccentricity(double B, double A);
double EccentricitySquared(double B, double A);
double PrimeVerticalRadius(double Lat, double B, double A);
double ParallelRadius(double Lat, double B, double A);
double IsometricFactor(double Lat, double B, double A);
double ZoneAreaFactor(double Lat, double B, double A);
// ZoneAreaFactor(90) - ZoneAreaFactor(|Lat|): the zone between a latitude and its pole, exact
// to rounding metres from the pole, where the sine of the latitude no longer tells them apart.
double ZoneAreaFromPole(double Lat, double B, double A);
double MeridianArc(double Lat, double B, double A);
struct TObliquePolar {
    double Z;       // polar distance from the new pole, radians
    double Azimuth; // radians
};
TObliquePolar ObliquePolar(double E2, double PoleLat, double PoleLon, double Lat, double Lon);
// The same with the azimuth as its sine and cosine (0 and 1 where ObliquePolar gives 0), which
// spares the forward of the azimuthal classes an arc tangent and its sine and cosine.
struct TObliqueDirection {
    double Z; // radians
    double SinAzimuth = 0, CosAzimuth = 1;
};
TObliqueDirection ObliqueDirection(double E2, double PoleLat, double PoleLon, double Lat, double Lon);
// The inverse of ObliquePolar on the sphere: (longitude, latitude) of the point at polar
// distance Z and azimuth Azimuth (radians) from the pole; the longitude within 180 of PoleLon.
TModelPoint PointAtObliquePolar(double PoleLat, double PoleLon, double Z, double Azimuth);
// The latitude whose IsometricFactor is U (NaN for U <= 0).
double IsometricLatitude(double U, double B, double A);
// The latitude whose ZoneAreaFactor is Z (NaN beyond the poles' values).
double ZoneAreaLatitude(double Z, double B, double A);
// The latitude whose MeridianArc is S (the series in n to its fourth power: within 0.03 mm).
double MeridianArcLatitude(double S, double B, double A);

// The inverse of the conformal circles map x = l sin(theta) cos(v), y = l sin(v) with
// l = u / (cos(theta) cos(v) + 1), v = 2 atan(b IsometricFactor(phi)^k) - pi/2 and
// theta = k dLon (radians): (dLon, phi) in degrees, NaN where no latitude has the point.
TModelPoint ConformalCirclesInverse(double x, double y, double u, double b, double k, double B, double A);

// ---------------------------------------------------------------------------------------------
class TWorldProjection : public TProjection {
public:
    TWorldProjection();
    const char* ClassName() const override { return "TWorldProjection"; }

    void Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const override;
    void Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const override;
    // Samples within half the grid's latitude step of a point or parallel drawn at infinity are
    // taken at that distance from it, so the extent does not hang on how near one falls.
    TModelRect TransformExtent(const TModelRect& rect) const override;
    TModelRect GetDefaultExtent() const override { return TModelRect{-180, 90, 180, -90}; }
    double GetScale() const override;
    double GetScaleXAt(const TModelPoint&) const override { return GetScale(); }
    double GetScaleYAt(const TModelPoint&) const override { return GetScale(); }

    bool CanDrawPreview() const override { return true; }
    void DrawPreview(TCanvas& canvas, const TRect& rect) const override;
    QString GetKindText() const override;
    QString GetTypeText() const override;
    QString GetDistortionText() const override;
    int GetSourceUnit() const override { return muDegree; }
    int GetFlatUnit(int) const override { return muMetre; }
    // The meridian opposite the centre, where the inverse's longitudes end; none for a map
    // drawn about a pole of its own.
    bool GetSeam(double& longitude) const override;

    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;

    void CheckEllipsoid() const;
    void CheckSphere() const;
    int FindEllipsoidIndex() const;
    int FindSphereIndex() const;

    long double EllipsoidA = 6370997;
    long double EllipsoidB = 6370997;
    long double SphereRadius = 6370997;
    double PolarRadius = 6370997;
    double StandardParallel = 45;
    double StandardParallel1 = 10;
    double StandardParallel2 = 80;
    double CentralMeridian = 0;
    double ScaleFactor = 1;
    double Rotation = 0;
    double K1 = 1, K2 = 2;
    double PoleLatitude = 0, PoleLongitude = 0;

    bool UsesSphere = false;
    bool UsesPolarRadius = false;
    bool UsesStandardParallel = false;
    bool UsesStandardParallels = false;
    bool UsesCentralMeridian = false;
    bool UsesScaleFactor = false;
    bool UsesRotation = false;
    bool UsesCoefficients = false;
    bool HideCoefficients = false;
    bool UsesPole = false;
    bool HidePole = false;

protected:
    double A() const { return static_cast<double>(EllipsoidA); }
    double B() const { return static_cast<double>(EllipsoidB); }
    double R() const { return static_cast<double>(SphereRadius); }
    // The check of the body the forward works on; raises EProjectionError.
    virtual void CheckBody() const;
    // Constants computed once at the start of each transform call.
    virtual void Prepare() const {}
    // One point, (lambda, phi) in degrees, without the offsets. May return non-finite values
    // for the failures the catalogue lets through; Forward turns them into NaN coordinates.
    virtual TModelPoint Project(double lambda, double phi) const = 0;
    // The longitude at the centre of the map; the inverse answers within 180 degrees of it.
    virtual double CentreLongitude() const { return UsesCentralMeridian ? CentralMeridian : 0; }
    // Whether the sphere radius is stored although UsesSphere is false (azimuthal classes).
    virtual bool StoresSphereRadius() const { return UsesSphere; }

    // The direct inverse of one offset-free flat point, (lambda, phi) in degrees, or NaN where
    // the class has none. Every answer is checked by a forward transform and refined or
    // rejected, so it may also be a close estimate (a series, a spherical start).
    virtual TModelPoint Unproject(double x, double y) const;
    // What Unproject answers for a point it knows to lie beyond the image (beyond the rim of an
    // azimuthal disc, outside a cone's sector): the inverse then gives NaN without searching.
    static TModelPoint NoPreimage()
    {
        return {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    }
    // Whether Unproject's answer for (x, y) is the exact closed-form inverse and well
    // conditioned there, so that the forward need not check it: the forwards that solve an
    // auxiliary angle by iteration cost more than the whole closed-form inverse.
    virtual bool IsExactAnswer(double /*x*/, double /*y*/, const TModelPoint& /*answer*/) const { return false; }
    // Unproject for a class that may itself know its answer good: one it checked by its own
    // forward, or one whose error it can bound. Sets verified then; by default it never does.
    virtual TModelPoint UnprojectVerified(double x, double y, bool& verified) const
    {
        verified = false;
        return Unproject(x, y);
    }
    // Where the iterative inverse starts when the direct one gives nothing usable.
    virtual TModelPoint SearchStart() const { return {CentreLongitude(), 0}; }
    // The inverse of a class whose y depends on the latitude alone and whose x grows in
    // proportion to the longitude from CentreLongitude: the latitude solved on the central
    // meridian, then the longitude from the scale of its parallel. The default Unproject of a
    // class that sets separable_.
    TModelPoint UnprojectSeparable(double x, double y) const;
    // The largest distance between a point's image and the flat point an inverse may leave, and
    // (in the body's units) between its answer and the preimage on the ground.
    double InverseTolerance() const;
    // The forward of one offset-free point; NaN coordinates for a non-finite input or result.
    TModelPoint ProjectOrNaN(double lambda, double phi) const;
    bool separable_ = false;
    // Whether a separable class's y grows or falls with the latitude throughout: -1 not yet
    // known in this batch (Inverse resets it), else 0 or 1.
    bool separableMonotone() const;
    mutable signed char separableMonotone_ = -1;

private:
    struct SearchGrid;
    TModelPoint inverseOne(double x, double y, SearchGrid& grid) const;
    TModelPoint poleAnswer(double x, double y, SearchGrid& grid) const;
    double flatRounding(double tx, double ty) const;
    bool nearerThanAMillimetreToPointPole(double tx, double ty, double lat) const;
    bool coarseOnGround(const TModelPoint& flat, const TModelPoint& answer, double fineBelow) const;
    double fineCoordinatesBelow() const;
    bool collapsed() const;
    double bodySize() const;
    double polishNearPole(double tx, double ty, double& lambda, double& phi, double norm) const;
    // Newton steps on (lambda, phi) towards the target's preimage; whether the answer is
    // within the tolerance on the ground (false when the start itself has no image).
    bool refine(double tx, double ty, double& lambda, double& phi) const;
    // The part of the flat tolerance a start may miss by and stand without a Jacobian: 1 where
    // the map shrinks no direction much, less where the batch's coarse graticule shows it does.
    mutable double groundScale_ = 1;
};

// Finds x in [lo, hi] with f(x) = target for a continuous f whose values at the two ends
// enclose the target (regula falsi, Illinois variant); NaN when they do not. Stops when f is
// within fTolerance of the target or the bracket is narrower than xTolerance.
template <class F>
double SolveBracketed(F&& f, double target, double lo, double hi, double fTolerance, double xTolerance = 1e-12)
{
    double flo = f(lo) - target, fhi = f(hi) - target;
    if (!(std::fabs(flo) <= std::numeric_limits<double>::max())
        || !(std::fabs(fhi) <= std::numeric_limits<double>::max()))
        return std::numeric_limits<double>::quiet_NaN();
    if (std::fabs(flo) <= fTolerance)
        return lo;
    if (std::fabs(fhi) <= fTolerance)
        return hi;
    if ((flo > 0) == (fhi > 0))
        return std::numeric_limits<double>::quiet_NaN();
    int side = 0;
    double x = lo;
    for (int i = 0; i < 200 && hi - lo > xTolerance; ++i) {
        x = (lo * fhi - hi * flo) / (fhi - flo);
        if (!(x > lo && x < hi))
            x = (lo + hi) / 2;
        double fx = f(x) - target;
        if (!(std::fabs(fx) <= std::numeric_limits<double>::max())) {
            x = (lo + hi) / 2;
            fx = f(x) - target;
            if (!(std::fabs(fx) <= std::numeric_limits<double>::max()))
                return std::numeric_limits<double>::quiet_NaN();
        }
        if (std::fabs(fx) <= fTolerance)
            return x;
        if ((fx > 0) == (fhi > 0)) {
            hi = x;
            fhi = fx;
            if (side == 1)
                flo /= 2;
            side = 1;
        } else {
            lo = x;
            flo = fx;
            if (side == -1)
                fhi /= 2;
            side = -1;
        }
    }
    return x;
}

// ---------------------------------------------------------------------------------------------
// Matrix projections.
class TCustomAffineProjection : public TProjection {
public:
    TCustomAffineProjection();
    const char* ClassName() const override { return "TCustomAffineProjection"; }

    void Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const override;
    void Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const override;
    TModelRect TransformExtent(const TModelRect& rect) const override;
    double GetScale() const override;
    double GetScaleXAt(const TModelPoint&) const override { return GetScale(); }
    double GetScaleYAt(const TModelPoint&) const override { return GetScale(); }
    bool CanDrawPreview() const override { return true; }
    void DrawPreview(TCanvas& canvas, const TRect& rect) const override;
    QString GetKindText() const override;
    QString GetTypeText() const override;
    QString GetDistortionText() const override;
    int GetSourceUnit() const override { return muUnit; }
    int GetFlatUnit(int) const override { return muUnit; }
    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;

    double P11 = 1, P12 = 0, P21 = 0, P22 = 1, P31 = 0, P32 = 0, P33 = 1;
    // Recomputes the inverse of M after a parameter changed; a singular M keeps the previous one.
    void UpdateInverse();
    const std::array<double, 9>& InverseMatrix() const { return inverse_; }

private:
    std::array<double, 9> inverse_{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

class TAffineProjection : public TCustomAffineProjection {
public:
    TAffineProjection();
    const char* ClassName() const override { return "TAffineProjection"; }
};

class TRotateProjection : public TCustomAffineProjection {
public:
    TRotateProjection();
    const char* ClassName() const override { return "TRotateProjection"; }
    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;
    double Angle() const { return angle_; }
    // Rebuilds the rotation matrix and remembers it for the next matrix projection.
    void SetAngle(double angle);

private:
    void build();
    double angle_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Registry of classes by class name. A class reference creates instances of its class.
struct TProjectionClass {
    const char* Name;
    std::unique_ptr<TProjection> (*Create)();
};
using TProjectionClassRef = const TProjectionClass*;

template <class T>
TProjectionClassRef ProjectionClassOf()
{
    static const TProjectionClass cls{T().ClassName(), [] { return std::unique_ptr<TProjection>(new T()); }};
    return &cls;
}

void RegisterProjectionClass(TProjectionClassRef cls);
void RegisterProjectionClasses(std::span<const TProjectionClassRef> classes);
// Exact, case-sensitive match of the class name; none when no class matches.
TProjectionClassRef FindProjectionClass(const QString& name);
std::vector<TProjectionClassRef> ProjectionClasses();

// Equal when both write the same parameter bytes; CloneProjection copies through a stream.
bool SameProjection(const TProjection* a, const TProjection* b);
std::unique_ptr<TProjection> CloneProjection(const TProjection* p);

// The unit's start-up step registers the 77 classes in offering order; shutdown empties the list.
void InitializeProjctns();
void FinalizeProjctns();

// The members every catalogue class declares: constructor, class name and texts.
#define KELVO_PROJECTION_CLASS(Name)                                                                                   \
public:                                                                                                                \
    Name();                                                                                                            \
    const char* ClassName() const override { return #Name; }                                                           \
    TProjectionInfo GetInfo() const override;

// The conic, perspective conic, pseudoconic and polyconic world projections of the catalogue.
#pragma once

#include "Projctns.h"

// The parts the conic classes share: the cone constant and radius function computed once per
// transform call, and the placement x = rho sin theta, y = P - rho cos theta.
class TConicBaseProjection : public TWorldProjection {
public:
    TConicBaseProjection();
    const char* ClassName() const override { return "TConicBaseProjection"; }
    // A cone whose constant exceeds 1 turns the world more than once round its apex.
    bool HasOverlappingSheets() const override;
    // The cone constant n of the current parameters (the map's angle is n times the longitude
    // from the central meridian); 0 where the parameters are refused.
    double ConeConstant() const;

protected:
    TModelPoint Project(double lambda, double phi) const override;
    // The radius of a latitude, with the class's fallbacks applied.
    virtual double Radius(double phi) const = 0;
    // Near a pole, the radius as the pole's radius less a small part: the image is then the
    // pole's (fixed along a meridian) plus that part, rounded once. False where a class has no
    // such form.
    virtual bool RadiusFromPole(double /*phi*/, double& /*rhoPole*/, double& /*less*/) const { return false; }
    // The y of the apex, where the radii are measured from.
    virtual double ApexY() const { return PolarRadius; }
    // The latitude of a radius: the inverse of Radius (solved numerically unless overridden).
    virtual double LatitudeOfRadius(double rho) const;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
    mutable double n_ = 0, c_ = 0, limit_ = 0, ref_ = 0;
    // The radius below which LatitudeOfRadius is the closed-form inverse of Radius, unclamped, so
    // that Unproject's answers need no check by the forward (0: no such radius). Set by Prepare.
    mutable double exactRadius_ = 0;
    // The largest radius Radius draws, where it stops at a limit latitude: beyond it the map
    // has no point (0: no such limit). Set by Prepare.
    mutable double limitRadius_ = 0;
    mutable bool negate_ = false;
    // The equal-area cones' constant less the zone area factor of the north and the south pole.
    mutable double cz90_ = 0, cz_90_ = 0;
};

class TConformalConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TConformalConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    TModelPoint Project(double lambda, double phi) const override;
    double ApexY() const override { return PolarRadius * ScaleFactor; }
    double LatitudeOfRadius(double rho) const override;
};

class TLambertConformalConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TLambertConformalConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    TModelPoint Project(double lambda, double phi) const override;
    double ApexY() const override { return rho0_; }
    double LatitudeOfRadius(double rho) const override;
    TModelPoint Unproject(double x, double y) const override;
    mutable double rho0_ = 0;
};

class TConeConformalConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TConeConformalConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override;
};

class TEquidistortionConformalConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistortionConformalConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override;
};

class TEquidistortion1ConformalConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistortion1ConformalConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override;
};

class TEquidistortion2ConformalConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistortion2ConformalConicProjection)
    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;
    // The divisor of the principal parallels (key "K1").
    double K = 7;
    bool HideK = false;

protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override;
};

class TEquidistortion2RectConformalConicProjection : public TEquidistortion2ConformalConicProjection {
    KELVO_PROJECTION_CLASS(TEquidistortion2RectConformalConicProjection)
};

class TEquidistortion2OvalConformalConicProjection : public TEquidistortion2ConformalConicProjection {
    KELVO_PROJECTION_CLASS(TEquidistortion2OvalConformalConicProjection)
};

class TEquidistortion2RhombConformalConicProjection : public TEquidistortion2ConformalConicProjection {
    KELVO_PROJECTION_CLASS(TEquidistortion2RhombConformalConicProjection)
};

class TEquidistortion2MinConformalConicProjection : public TEquidistortion2ConformalConicProjection {
    KELVO_PROJECTION_CLASS(TEquidistortion2MinConformalConicProjection)
};

class TAuthalicConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TAuthalicConicProjection)
protected:
    void Prepare() const override;
    bool RadiusFromPole(double phi, double& rhoPole, double& less) const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override;
};

class TAuthalic1ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TAuthalic1ConicProjection)
protected:
    void Prepare() const override;
    bool RadiusFromPole(double phi, double& rhoPole, double& less) const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return ZoneAreaLatitude(c_ - n_ * rho * rho / 2, B(), A()); }
};

class TAuthalic2ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TAuthalic2ConicProjection)
protected:
    void Prepare() const override;
    bool RadiusFromPole(double phi, double& rhoPole, double& less) const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return ZoneAreaLatitude(c_ - n_ * rho * rho / 2, B(), A()); }
};

class TAuthalic3ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TAuthalic3ConicProjection)
protected:
    void Prepare() const override;
    bool RadiusFromPole(double phi, double& rhoPole, double& less) const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return ZoneAreaLatitude(c_ - n_ * rho * rho / 2, B(), A()); }
};

class TEquidistantConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistantConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override;
};

class TEquidistant1ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistant1ConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return MeridianArcLatitude(c_ - rho, B(), A()); }
};

class TEquidistant2ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistant2ConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return MeridianArcLatitude(c_ - rho, B(), A()); }
};

class TEquidistant3ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistant3ConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return MeridianArcLatitude(c_ - rho, B(), A()); }
};

class TEquidistant4ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistant4ConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return MeridianArcLatitude(c_ - rho, B(), A()); }
};

class TEquidistant5ConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TEquidistant5ConicProjection)
protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    double LatitudeOfRadius(double rho) const override { return MeridianArcLatitude(c_ - rho, B(), A()); }
};

class TPerspectiveConicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TPerspectiveConicProjection)
    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;
    std::vector<TParallelAtInfinity> GetParallelsAtInfinity() const override;
    double Distance = 10000000;

protected:
    void Prepare() const override;
    double Radius(double phi) const override;
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    TModelPoint UnprojectVerified(double x, double y, bool& verified) const override;
    TModelPoint withoutRootInFront(double x, double dy, double k) const;
    mutable double n0_ = 0, p0_ = 0, sinP0_ = 0, cosP0_ = 1;
};

class TBonnPseudoconicProjection : public TConicBaseProjection {
    KELVO_PROJECTION_CLASS(TBonnPseudoconicProjection)
protected:
    void CheckBody() const override { CheckSphere(); }
    void Prepare() const override;
    double Radius(double) const override { return 0; }
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
};

class THeartPseudoconicProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(THeartPseudoconicProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TLagrangePolyconicProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TLagrangePolyconicProjection)
public:
    std::vector<TModelPoint> GetPointsAtInfinity() const override;
    // The angle theta = K2 (lambda - CM) spans K2 turns: above 1 the sheets overlap.
    bool HasOverlappingSheets() const override { return K2 > 1; }

protected:
    void Prepare() const override;
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    mutable double k_ = 1, b_ = 1, u_ = 0;
};

class TSimplePolyconicProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TSimplePolyconicProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    // Half the sides of the box that holds the whole image, for the body (A, B) it was made for.
    mutable double reachA_ = 0, reachB_ = 0, reachX_ = 0, reachY_ = 0;
};

class TModifiedPolyconicProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TModifiedPolyconicProjection)
public:
    // Beyond about a right angle from the central meridian some parameter sets turn the
    // parallels back: the map folds over itself there, or its halves reach across the central
    // meridian's line onto each other.
    std::vector<double> GetFold() const override;
    bool HasOverlappingSheets() const override;

protected:
    void Prepare() const override;
    TModelPoint Project(double lambda, double phi) const override;
    // Newton's steps from the central meridian's side; where they end beyond a right angle from
    // it or across it, or fail, the search along the longitude (nearestPreimage).
    TModelPoint Unproject(double x, double y) const override;

private:
    // The image at the longitude t (radians from the central meridian) and q, a quarter of the
    // latitude's distance from the first standard parallel in radians, y divided by the scale
    // factor, with the partial derivatives.
    struct Terms {
        double x, y, xt, xq, yt, yq;
    };
    Terms terms(double t, double q) const;
    bool newton(double x, double ys, double& t, double& q) const;
    TModelPoint nearestPreimage(double x, double ys) const;
    TModelPoint answer(double t, double q) const;
    // The forward's constants (Prepare): x = (t dr - kq t^3 / 6) q + t r1 - k1 t^3 / 6 and
    // y / sf = cr1 t^2 / 2 + (ds (1 - 0.0006092 cos^2 phi) + dc t^2 / 2) q.
    mutable double r1_ = 0, dr_ = 0, k1_ = 0, kq_ = 0, cr1_ = 0, dc_ = 0, ds_ = 0, c1_ = 0, sf_ = 1;
    mutable double qSouth_ = 0, qNorth_ = 0;
    // The box that holds the whole image: |x| <= reachX_, reachBottom_ <= y <= reachTop_.
    mutable double reachX_ = 0, reachBottom_ = 0, reachTop_ = 0;
};

class TAuthalicPolyconicProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TAuthalicPolyconicProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TOrthogonalPolyconicProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TOrthogonalPolyconicProjection)
protected:
    void Prepare() const override { reachX_ = reachY_ = -1; }
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    // Whether (x, y) lies beyond the box that holds the whole image, worked out at the first
    // point of a transform call that lies far enough out to ask (Prepare forgets it).
    bool beyondReach(double x, double y) const;
    mutable double reachX_ = -1, reachY_ = -1;
};

void RegisterConicProjections();

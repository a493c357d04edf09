// The azimuthal, pseudoazimuthal and anamorphous world projections of the catalogue.
#pragma once

#include "Projctns.h"

#include <functional>

// The shared forward of the azimuthal classes: oblique polar coordinates about the pole, the far
// hemisphere folded onto the rim, a radius function of the polar distance and a rotation.
class TAzimuthalProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TAzimuthalProjection)
    // Distance from the centre of the map for a polar distance z (radians).
    virtual double GetPolarRadius(double z) const;
    std::optional<TFarRim> GetFarRim() const override;

protected:
    TModelPoint Project(double lambda, double phi) const override;
    double CentreLongitude() const override { return PoleLongitude; }
    bool StoresSphereRadius() const override { return true; }
    // The inverse on the sphere: exact there, the start of the refinement on the ellipsoid.
    TModelPoint Unproject(double x, double y) const override;
    // The polar distance of a radius: the inverse of GetPolarRadius on 0..pi/2; NaN beyond the
    // rim. Solved numerically where a subclass gives no closed form.
    virtual double PolarDistance(double rho) const;
    // Whether PolarDistance inverts GetPolarRadius to well within the inverse's tolerance, so
    // that on the sphere the whole inverse needs no check by the forward.
    virtual bool HasClosedPolarDistance() const { return true; }
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TAzimuthal1Projection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TAzimuthal1Projection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;

protected:
    void Prepare() const override;
    mutable double k_ = 1;
};

class TPoleConformalAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TPoleConformalAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;

protected:
    void Prepare() const override;
    mutable double c_ = 0, e_ = 0;
};

class TOvalConformalAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TOvalConformalAzimuthalProjection)
    std::optional<TFarRim> GetFarRim() const override;

protected:
    void Prepare() const override;
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    TModelPoint UnprojectVerified(double x, double y, bool& verified) const override;
    // Its inverse is not the polar one: the polar rule does not judge it.
    bool HasClosedPolarDistance() const override { return false; }
    double CentreLongitude() const override { return CentralMeridian; }
    mutable double t_ = 1, g_ = 0;
};

class TEllipsoidConformalAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TEllipsoidConformalAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;

protected:
    void Prepare() const override;
    mutable double c_ = 0;
};

class TSphereConformalAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TSphereConformalAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;
};

class TAuthalicAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TAuthalicAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;

protected:
    mutable double k_ = 1;
};

class TAuthalic1AzimuthalProjection : public TAuthalicAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TAuthalic1AzimuthalProjection)
protected:
    void Prepare() const override;
};

class TGnomonicAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TGnomonicAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;
};

class TStereographicAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TStereographicAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;
};

class TOrthographicAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TOrthographicAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;
    TModelPoint Unproject(double x, double y) const override;
};

class TLairAzimuthalProjection : public TAzimuthalProjection {
    KELVO_PROJECTION_CLASS(TLairAzimuthalProjection)
    double GetPolarRadius(double z) const override;
    double PolarDistance(double rho) const override;
};

class TVihelPseudoazimuthalProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TVihelPseudoazimuthalProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TGinzburgPseudoazimuthalProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TGinzburgPseudoazimuthalProjection)
    std::optional<TFarRim> GetFarRim() const override;

protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
    double CentreLongitude() const override { return PoleLongitude; }
    int convexity_ = 0;
};

class TGinzburg1PseudoazimuthalProjection : public TGinzburgPseudoazimuthalProjection {
    KELVO_PROJECTION_CLASS(TGinzburg1PseudoazimuthalProjection)
};

// A deformation of the plane by a grid of offset vectors over Area.
class TAnamorphousProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TAnamorphousProjection)
    void Forward(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const override;
    void Inverse(std::span<const TModelPoint> source, std::span<TModelPoint> dest) const override;
    TModelRect TransformExtent(const TModelRect& rect) const override;
    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;
    // A deformation of the plane has no cut.
    bool GetSeam(double&) const override { return false; }
    // Calls the calculation hook when one is installed.
    virtual void Calculate();

    int GetCountX() const { return countX_; }
    int GetCountY() const { return countY_; }
    // Kept within 1..1000; the vectors whose indexes survive are kept.
    void SetCountX(int count);
    void SetCountY(int count);
    // EListError for a column outside 0..CountX or a row outside 0..CountY.
    TModelPoint GetVector(int column, int row) const;
    void SetVector(int column, int row, const TModelPoint& vector);

    TModelRect Area{-180, 90, 180, -90};
    bool LinearInterpolation = false;
    bool ReadOnly = false;

    using TCalculationHook = std::function<void(TAnamorphousProjection&)>;
    static void SetCalculationHook(TCalculationHook hook);

protected:
    void CheckBody() const override {}
    TModelPoint Project(double lambda, double phi) const override;

private:
    void resize(int countX, int countY);
    int countX_ = 64, countY_ = 32;
    std::vector<TModelPoint> vectors_; // (countY_ + 1) rows of (countX_ + 1)
};

void RegisterAzimuthalProjections();

// The cylindrical and pseudocylindrical world projections of the catalogue.
#pragma once

#include "Projctns.h"

#include <complex>

// ---- cylindrical
class TCassiniCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TCassiniCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    // Takes the flat point as well as the answer, so a class can judge the two as a pair. Classes
    // that write an Unproject without this override, such as TConformalCylinderProjection, keep
    // the base's test.
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TTransverseCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TTransverseCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

// The series, the zone's limits and the scale are separate virtuals, so a descendant can change
// one and inherit the rest: TUTMProjection replaces only GetZoneScale, while
// TWideGaussKrugerProjection brings its own series and limits. Const does not mean unchanging
// here: the mutable members are working state of the transform, and const methods write them, so
// two threads transforming through one object would share and alter that state.
class TGaussKrugerProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TGaussKrugerProjection)
    virtual double GetZoneScale() const { return 1; }

protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    // Besides the point, the caller gets a flag and must read both. A caller of besidePole has to
    // test for NaN explicitly, since NaN fails ordinary comparisons: an error test written as
    // "greater than the limit" would let it through.
    TModelPoint UnprojectVerified(double x, double y, bool& verified) const override;
    // The inverse series matching the forward's (offset-free, degrees); close, not exact.
    virtual TModelPoint SeriesInverse(double x, double y) const;
    // Newton's steps about the pole on the side of start, in the plane where the map is regular
    // there; NaN where they do not settle.
    TModelPoint besidePole(double x, double y, TModelPoint start) const;
    // The half-width of the zone, in degrees of longitude, where the forward is one-to-one.
    virtual double ZoneHalfWidth() const { return 20; }
    // How far from the centre the forward holds the longitude.
    virtual double ClampDegrees() const { return 45; }
    // Has to run again after a change of the body or the zone scale: the constants below are
    // copies, and rim_ is rebuilt only once it has been emptied here. An old rim_ would make
    // beyondImage judge points by the previous map.
    void Prepare() const override;
    // Whether (x, y) lies beyond the image of the clamped zone: outside the meridian
    // ClampDegrees from the centre, whose images rim_ holds (made at the first point of a
    // transform call that asks: Prepare empties it).
    bool beyondImage(double x, double y) const;
    // An empty vector means "not built yet", not "no limit". It is mutable because beyondImage, a
    // const method, fills it when first asked.
    mutable std::vector<TModelPoint> rim_;
    // The body's constants of both series: the zone scale, e^2, e'^2, the meridian arc's
    // coefficients (the rectifying radius, then sin 2p, 4p, 6p) and the footpoint's (the
    // rectifying radius times the zone scale, then sin 2mu ... 8mu).
    mutable double k0_ = 1, e2_ = 0, ep2_ = 0;
    // The radius sits at index 0 and the sine terms follow, so arc_ has 1 + 3 entries and foot_ 1
    // + 4. The zone scale is inside foot_[0] but not inside arc_[0]: the forward has to apply k0_
    // to the arc separately, while the inverse gets mu from y / foot_[0] directly. With a
    // rectifying radius of 6367449.146 and a scale of 0.9996, foot_[0] is about 6364902.166. Both
    // arrays are zero until Prepare has run, so a division by foot_[0] before that gives no usable
    // number.
    mutable double arc_[4]{}, foot_[5]{};
};

// Keeps the base's Unproject, besidePole and beyondImage but swaps the series under them. Project
// and SeriesInverse are replaced as a pair, because the inverse has to match its own forward;
// changing one alone would leave the two describing different maps.
class TWideGaussKrugerProjection : public TGaussKrugerProjection {
    KELVO_PROJECTION_CLASS(TWideGaussKrugerProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint SeriesInverse(double x, double y) const override;
    TModelPoint UnprojectVerified(double x, double y, bool& verified) const override;
    // The derivative of a conformal map is one complex number, its modulus the local scale and its
    // argument the turn. Conformal starts at zero, unlike the two real factors, so a TSlope has to
    // be filled by seriesWithSlope before anything is divided by it.
    struct TSlope {
        std::complex<double> Conformal;
        double LatitudeScale = 1, CosChi = 1;
    };
    // Returns the point and writes the derivative at it into slope. The reference is not const, so
    // even a caller that wants only the point must supply a TSlope variable.
    TModelPoint seriesWithSlope(double x, double y, TSlope& slope) const;
    // Half a degree inside the clamp at 60, where the base leaves 25 degrees between its 20 and
    // 45. A point 30 degrees from the centre is therefore within the one-to-one zone here but
    // outside it in the base.
    double ZoneHalfWidth() const override { return 59.5; }
    // This also moves the meridian whose images rim_ holds, so the inherited beyondImage draws its
    // border at 60 degrees instead of 45. It should stay above ZoneHalfWidth, or the clamp would
    // cut into the zone.
    double ClampDegrees() const override { return 60; }
    // Replaces the base's Prepare, which C++ does not call by itself. The emptied rim_ and the
    // inherited constants are there only if this override calls the base or does the same work.
    void Prepare() const override;
    // The radius, the conformal latitude's series both ways and the transverse series both ways.
    mutable double ar_ = 0, toChi_[3]{}, fromChi_[3]{}, alpha_[3]{}, beta_[3]{};
};

// Differs from the base in the scale alone: a length of 10000 along the central meridian is drawn
// as 9996. The zone limits stay at the base's 20 and 45 degrees.
class TUTMProjection : public TGaussKrugerProjection {
    KELVO_PROJECTION_CLASS(TUTMProjection)
    double GetZoneScale() const override { return 0.9996; }
};

class TConformalCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TConformalCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
};

class TAuthalicCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TAuthalicCylinderProjection)
protected:
    void Prepare() const override;
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TIsoCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TIsoCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TEquidistantCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TEquidistantCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TSquareEquidistantCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TSquareEquidistantCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

// Only the forward is written here; the inverse is the base's. With both coefficients positive, y
// grows steadily with phi, so each y belongs to one latitude.
class TUrmaevCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TUrmaevCylinderProjection)
    // y = R (phi + C3 phi^3 + C5 phi^5): the meridian scale is 1, 1.5 and 2 at 0, 60 and 80 degrees.
    static double C3();
    // The meridian scale is the derivative 1 + 3 C3 phi^2 + 5 C5 phi^4, phi in radians. It is 1 at
    // the equator by itself, and the values at 60 and 80 degrees give two linear equations, solved
    // by C3 = 0.12756 and C5 = 0.01336. Check at 60 degrees, phi = 1.0472: 1 + 0.4196 + 0.0804 =
    // 1.5. The coefficients depend on each other, so a change to either condition changes both.
    static double C5();

protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TWetchCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TWetchCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TBrownCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TBrownCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class THollCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(THollCylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TComboPerspectiveCylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TComboPerspectiveCylinderProjection)
    void WriteParams(TPropertyStream& stream) const override;
    // Has to read the same keys that WriteParams writes. The stored names are "K1" and "K2",
    // without the Own of the fields, so renaming a field must not carry over to its key, or
    // parameters already stored would no longer be found.
    void ReadParams(TPropertyStream& stream) override;
    // The class's own coefficients and projection points (keys "K1", "K2", "C", "D").
    double OwnK1 = 1, OwnK2 = 2, C = 19112991, D = 12741994;

protected:
    TModelPoint Project(double lambda, double phi) const override;
};

// ---- pseudocylindrical
class TPointSinusoidalIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TPointSinusoidalIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TLineSinusoidalIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TLineSinusoidalIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TKavraiSinusoidalIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TKavraiSinusoidalIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TPointEllipticIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TPointEllipticIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TLineEllipticIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TLineEllipticIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TEkkertEllipticIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TEkkertEllipticIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class THoyovekIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(THoyovekIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TComboIsometricPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TComboIsometricPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

// Adds no override of its own in this body, and neither does
// TCombo2IsometricPseudocylinderProjection: both draw through the parent's Project, so a change
// there reaches all three classes.
class TCombo1IsometricPseudocylinderProjection : public TComboIsometricPseudocylinderProjection {
    KELVO_PROJECTION_CLASS(TCombo1IsometricPseudocylinderProjection)
};

class TCombo2IsometricPseudocylinderProjection : public TComboIsometricPseudocylinderProjection {
    KELVO_PROJECTION_CLASS(TCombo2IsometricPseudocylinderProjection)
};

class TKavraiEllipticPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TKavraiEllipticPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TGinzburgPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TGinzburgPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TUrmaevSinusoidalPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TUrmaevSinusoidalPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
    bool IsExactAnswer(double x, double y, const TModelPoint& answer) const override;
};

class TUrmaevPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TUrmaevPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
    TModelPoint Unproject(double x, double y) const override;
};

class TMichailovPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TMichailovPseudocylinderProjection)
protected:
    TModelPoint Project(double lambda, double phi) const override;
};

class TTrapezoidPseudocylinderProjection : public TWorldProjection {
    KELVO_PROJECTION_CLASS(TTrapezoidPseudocylinderProjection)
    void WriteParams(TPropertyStream& stream) const override;
    void ReadParams(TPropertyStream& stream) override;
    // Plain public fields: assigning one does not refresh the values worked out from them, so
    // Prepare has to run before the next point is transformed.
    double Meridian1 = -45, Meridian2 = 45;

protected:
    void Prepare() const override;
    TModelPoint Project(double lambda, double phi) const override;
    double CentreLongitude() const override;

private:
    // Mutable so that the const Prepare can fill them. The initial values are only placeholders
    // until it has run.
    mutable double lm_ = 0, o_ = 1, r_ = 0, m_ = 1;
};

void RegisterCylindricalProjections();

// Solves g + sin g = s for |s| <= pi (the Mollweide auxiliary angle), exactly at the poles.
double MollweideAngle(double s);

// Coordinate transformators: model coordinates (a document's own, Y up) reach flat coordinates
// (the sheet plane, Y up) through a chain of steps that descendants supply, and flat reach paint
// coordinates (device pixels, Y down) through an origin and a scale. Also convertors over a
// transformator or an outside transformer, axis captions, and the pick radius of hit tests.
//
// Paint rounding is to the nearest integer with halves to the even one (DeviceRound); null and
// non-finite values never become integers silently: they give the null device coordinate, and
// huge finite values are clamped to +-2^30 so that drawing stays within integer range.
#pragma once

#include "Affines.h"
#include "GeomDefs.h"
#include "MeasureUnits.h"
#include "OleAuto.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Pixels around a point that hit tests accept.
constexpr int PickRadius = 5;

// The device integer of a paint coordinate (see the header comment).
std::int32_t DeviceRoundFar(double V);
inline std::int32_t DeviceRound(double V)
{
    // lrint rounds halves to even in the default rounding mode; NaN fails the test.
    if (std::fabs(V) <= 1073741824.0)
        return static_cast<std::int32_t>(std::lrint(V));
    return DeviceRoundFar(V);
}
inline TPoint RoundDevicePoint(double X, double Y) { return {DeviceRound(X), DeviceRound(Y)}; }

// An outside transformer of the figure library: X and Y in, the new X and Y out.
class ICoordinateTransformer : public IUnknown {
public:
    static constexpr TGUID IID{0x60090008, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT Transform(double X, double Y, double& NewX, double& NewY) = 0;

protected:
    ~ICoordinateTransformer() = default;
};

class TCoordinateTransformator;

// What a transformator's automation object answers first: the native transformator behind it.
class ITransformatorAccess : public IUnknown {
public:
    static constexpr TGUID IID{0x3F0C2E61, 0x5B7A, 0x4C1D, {0x9E, 0x21, 0x7A, 0x44, 0x0B, 0x9C, 0x16, 0xD2}};
    virtual HRESULT NativeTransformator(TCoordinateTransformator*& Out) = 0;

protected:
    ~ITransformatorAccess() = default;
};

// One step from model towards flat. Source and Dest may be the same array.
class TTransformationStep : public TObject {
public:
    ~TTransformationStep() override = default;
    virtual void Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest);
    virtual void Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest);
    // The direction Angle at P after the step: the image of a short piece along Angle itself,
    // so that skewing and non-conformal steps turn each direction by its own amount.
    virtual double ForwardAngle(const TDoublePoint& P, double Angle);
    virtual double BackwardAngle(const TDoublePoint& P, double Angle);
    virtual bool IsLinear() const { return true; }
    virtual bool IsMirrored() const { return false; }
};

using TTransformationSteps = std::vector<TTransformationStep*>;

class TCoordinateTransformator : public TObject {
public:
    TCoordinateTransformator();
    ~TCoordinateTransformator() override;
    TCoordinateTransformator(const TCoordinateTransformator&) = delete;
    TCoordinateTransformator& operator=(const TCoordinateTransformator&) = delete;

    // Adds the steps from model to flat, in forward order; the steps are not the list's own.
    virtual void GetSteps(TTransformationSteps& List);
    virtual TFlatPoint GetOrigin() const { return {0, 0}; }
    virtual double GetScale() const { return 1; }
    virtual TRect GetPaintRect() const { return {0, 0, 100, 100}; }
    virtual double GetSizeFactor() const { return 1; }
    virtual TMeasureUnit GetSourceUnit() const { return 0; }
    virtual TMeasureUnit GetFlatUnit() const { return 0; }
    virtual TMeasureUnit GetDistanceUnit() const { return 0; }
    virtual TMeasureUnit GetSquareUnit() const { return 0; }
    virtual TSystemAxes GetSystemAxes() const { return saXright_Yup; }
    virtual double ModelAngleToFlat(const TModelPoint& P, double Angle);

    // The link to the automation object that represents this transformator: the object attaches
    // itself here, and is told (ModelDestroyed) when the transformator goes away first.
    TTwinAnchor& AutomationLink() { return FLink; }

    // Flat and paint.
    TPoint FlatToPaint(const TFlatPoint& P) const;
    void FlatToPaintPoints(int N, const TFlatPoint* Flat, TPoint* Paint) const;
    TDoublePoint FlatToPaintDouble(const TFlatPoint& P) const;
    void FlatToPaintDoublePoints(int N, const TFlatPoint* Flat, TDoublePoint* Paint) const;
    void FlatToPaintArray(const TFlatPoint* Flat, int High, TPointDynArray& Paint) const;
    // Paint to flat; a zero or non-finite scale gives null points (no value).
    TFlatPoint PaintToFlat(const TPoint& P) const;
    void PaintToFlatPoints(int N, const TPoint* Paint, TFlatPoint* Flat) const;
    TFlatPoint PaintDoubleToFlat(const TDoublePoint& P) const;
    void PaintDoubleToFlatPoints(int N, const TDoublePoint* Paint, TFlatPoint* Flat) const;
    TRect FlatToPaintRect(const TFlatRect& R) const;
    TFlatRect PaintToFlatRect(const TRect& R) const;
    double FlatToPaintLength(double L) const { return L * GetScale(); }
    // A null value when the scale is zero or not finite.
    double PaintToFlatLength(double L) const;
    int PaintWidth() const;
    int PaintHeight() const;

    // Model and flat, model and paint (N <= 0 does nothing).
    TFlatPoint ModelToFlat(const TModelPoint& P);
    void ModelToFlatPoints(int N, const TModelPoint* Model, TFlatPoint* Flat);
    TModelPoint FlatToModel(const TFlatPoint& P);
    void FlatToModelPoints(int N, const TFlatPoint* Flat, TModelPoint* Model);
    TPoint ModelToPaint(const TModelPoint& P);
    void ModelToPaintPoints(int N, const TModelPoint* Model, TPoint* Paint);
    TDoublePoint ModelToPaintDouble(const TModelPoint& P);
    void ModelToPaintDoublePoints(int N, const TModelPoint* Model, TDoublePoint* Paint);
    void ModelToPaintArray(const TModelPoint* Model, int High, TPointDynArray& Paint);
    TModelPoint PaintToModel(const TPoint& P);
    void PaintToModelPoints(int N, const TPoint* Paint, TModelPoint* Model);
    TModelPoint PaintDoubleToModel(const TDoublePoint& P);
    void PaintDoubleToModelPoints(int N, const TDoublePoint* Paint, TModelPoint* Model);
    TFlatRect ModelRectToFlat(const TFlatRect& R);
    bool HasSteps();
    bool IsLinear();

    // Lengths and captions.
    double PickRadiusFlat() const { return PaintToFlatLength(PickRadius); }
    double PixelToModelLength(double Pixels);
    double PixelToModelLengthAt(const TPoint& Q, double Pixels);
    // Paint pixels per model unit at P; 0 when the transformation collapses there.
    double PixelsPerModelUnit(const TModelPoint& P, double Factor);
    double PickRadiusAt(const TModelPoint& P);
    QString GetXCaption() const;
    QString GetZCaption() const;
    QString GetXShortCaption() const;
    QString GetYShortCaption() const;
    QString GetZShortCaption() const;

protected:
    // Both scratch buffers hold at least N points afterwards (multiples of 128, never shrunk).
    void EnsureBuffers(int N);
    const TTransformationSteps& Steps();

private:
    // Runs the steps forward from Source; the last writes into Dest unless Dest is null, in
    // which case the result is left in a buffer, which is returned.
    const TDoublePoint* RunForward(int N, const TDoublePoint* Source, TDoublePoint* Dest);
    void RunBackward(int N, const TDoublePoint* Source, TDoublePoint* Dest);

    TTransformationSteps FSteps;
    TTwinAnchor FLink;
    TDoublePointDynArray FBuffer1;
    TDoublePointDynArray FBuffer2;
};

class TPaintFlatTransformator : public TCoordinateTransformator {
public:
    TPaintFlatTransformator() = default;
    TPaintFlatTransformator(const TRect& PaintRect, const TFlatPoint& Origin, double Scale, double SizeFactor,
                            TMeasureUnit FlatUnit);
    static std::unique_ptr<TPaintFlatTransformator> CreateWithRect(const TRect& PaintRect, const TFlatPoint& Origin,
                                                                   double Scale, double SizeFactor,
                                                                   TMeasureUnit FlatUnit);
    static std::unique_ptr<TPaintFlatTransformator> CreateWithOrigin(const TFlatPoint& Origin, double Scale,
                                                                     double SizeFactor, TMeasureUnit FlatUnit);
    void SetParams(const TRect& PaintRect, const TFlatPoint& Origin, double Scale, double SizeFactor,
                   TMeasureUnit FlatUnit);

    TFlatPoint GetOrigin() const override { return Origin; }
    double GetScale() const override { return Scale; }
    TRect GetPaintRect() const override { return PaintRect; }
    double GetSizeFactor() const override { return SizeFactor; }
    TMeasureUnit GetFlatUnit() const override { return FlatUnit; }

    TRect PaintRect{};
    TFlatPoint Origin{};
    double Scale = 1;
    double SizeFactor = 1;
    TMeasureUnit FlatUnit = 0;
};

class TCustomPaintTransformator : public TCoordinateTransformator {
public:
    TCustomPaintTransformator() = default;
    TCustomPaintTransformator(const TRect& PaintRect, const TFlatPoint& Origin, double Scale, double SizeFactor);
    void SetParams(const TRect& PaintRect, const TFlatPoint& Origin, double Scale, double SizeFactor);
    void SetPaintRect(const TRect& R) { PaintRect = R; }

    TFlatPoint GetOrigin() const override { return Origin; }
    double GetScale() const override { return Scale; }
    TRect GetPaintRect() const override { return PaintRect; }
    double GetSizeFactor() const override { return SizeFactor; }

    TRect PaintRect{};
    TFlatPoint Origin{};
    double Scale = 1;
    double SizeFactor = 1;
};

// Over an outside transformer; the identity without one. A failing status raises through
// OleCheck (EOleSysError with the status, or the transformer's own error information).
class TTransformerConvertor : public TInterfacedObject<ICoordinateConvertor> {
public:
    explicit TTransformerConvertor(ComPtr<ICoordinateTransformer> Transformer);
    void Convert(const TDoublePoint& Source, TDoublePoint& Dest) override;

private:
    ComPtr<ICoordinateTransformer> FTransformer;
};

// Over a transformator it does not own, which must outlive it.
class TTransformatorConvertor : public TInterfacedObject<ICoordinateConvertor> {
public:
    explicit TTransformatorConvertor(TCoordinateTransformator* Transformator) : FTransformator(Transformator) {}

protected:
    TCoordinateTransformator* FTransformator;
};

class TModelToFlatConvertor : public TTransformatorConvertor {
public:
    using TTransformatorConvertor::TTransformatorConvertor;
    void Convert(const TDoublePoint& Source, TDoublePoint& Dest) override;
};

class TFlatToModelConvertor : public TTransformatorConvertor {
public:
    using TTransformatorConvertor::TTransformatorConvertor;
    void Convert(const TDoublePoint& Source, TDoublePoint& Dest) override;
};

// The native transformator behind a transformator's automation object; raises through OleCheck
// when the object does not hand one out (E_POINTER for nil, E_NOINTERFACE for another object,
// E_UNEXPECTED when its transformator is gone).
TCoordinateTransformator* TransformatorOfInterface(IUnknown* Intf);

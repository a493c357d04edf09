// The automation twin of a projection and the point converter over a projection.
#pragma once

#include "AutoObjs.h"
#include "Canvas.h"
#include "GeomAuto.h"
#include "GeomDefs.h"
#include "Projctns.h"

#include <cstdint>

class IProjection : public IDispatch {
public:
    static constexpr TGUID IID{0x60040028, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};

    virtual HRESULT get_Name(QString* Result) = 0;
    virtual HRESULT get_Description(QString* Result) = 0;
    virtual HRESULT get_HelpContext(int32_t* Result) = 0;
    virtual HRESULT get_CanDrawPreview(VARIANT_BOOL* Result) = 0;
    virtual HRESULT get_Valid(VARIANT_BOOL* Result) = 0;
    virtual HRESULT get_KindText(int32_t Index, QString* Result) = 0;
    virtual HRESULT get_TypeText(int32_t Index, QString* Result) = 0;
    virtual HRESULT get_DistortionText(int32_t Index, QString* Result) = 0;
    virtual HRESULT DrawPreview(HDC DC, IRect* Rect) = 0;
    virtual HRESULT Forward(IModelPoint* Point, IModelPoint** Result) = 0;
    virtual HRESULT Inverse(IModelPoint* Point, IModelPoint** Result) = 0;
    virtual HRESULT get_SourceUnit(int32_t* Result) = 0;
    virtual HRESULT get_FlatUnit(int32_t SourceUnit, int32_t* Result) = 0;
    virtual HRESULT get_Scale(double* Result) = 0;
    virtual HRESULT AngleAt(IModelPoint* Point, double* Result) = 0;
    virtual HRESULT ScaleXAt(IModelPoint* Point, double* Result) = 0;
    virtual HRESULT ScaleYAt(IModelPoint* Point, double* Result) = 0;
    virtual HRESULT MeanScaleAt(IModelPoint* Point, double* Result) = 0;
    virtual HRESULT get_OffsetX(double* Result) = 0;
    virtual HRESULT put_OffsetX(double Value) = 0;
    virtual HRESULT get_OffsetY(double* Result) = 0;
    virtual HRESULT put_OffsetY(double Value) = 0;
    // The projection's address, for callers in this process; 0 once it is gone.
    virtual HRESULT get_Projection(int64_t* Result) = 0;

protected:
    ~IProjection() = default;
};

// Over a projection it does not own; each clears the other's link when it dies first. Members
// called after the projection is gone answer with neutral values and succeed.
class TCProjection final : public TAutoImpl<TComAutoObject, IProjection> {
public:
    static constexpr const char* ClassName = "TCProjection";
    explicit TCProjection(TProjection* Projection) : FProjection(Projection) {}
    void Initialize() override;
    void ModelDestroyed() noexcept override { FProjection = nullptr; }
    TProjection* GetProjection() const { return FProjection; }

    HRESULT get_Name(QString* Result) override;
    HRESULT get_Description(QString* Result) override;
    HRESULT get_HelpContext(int32_t* Result) override;
    HRESULT get_CanDrawPreview(VARIANT_BOOL* Result) override;
    HRESULT get_Valid(VARIANT_BOOL* Result) override;
    HRESULT get_KindText(int32_t Index, QString* Result) override;
    HRESULT get_TypeText(int32_t Index, QString* Result) override;
    HRESULT get_DistortionText(int32_t Index, QString* Result) override;
    HRESULT DrawPreview(HDC DC, IRect* Rect) override;
    HRESULT Forward(IModelPoint* Point, IModelPoint** Result) override;
    HRESULT Inverse(IModelPoint* Point, IModelPoint** Result) override;
    HRESULT get_SourceUnit(int32_t* Result) override;
    HRESULT get_FlatUnit(int32_t SourceUnit, int32_t* Result) override;
    HRESULT get_Scale(double* Result) override;
    HRESULT AngleAt(IModelPoint* Point, double* Result) override;
    HRESULT ScaleXAt(IModelPoint* Point, double* Result) override;
    HRESULT ScaleYAt(IModelPoint* Point, double* Result) override;
    HRESULT MeanScaleAt(IModelPoint* Point, double* Result) override;
    HRESULT get_OffsetX(double* Result) override;
    HRESULT put_OffsetX(double Value) override;
    HRESULT get_OffsetY(double* Result) override;
    HRESULT put_OffsetY(double Value) override;
    HRESULT get_Projection(int64_t* Result) override;

private:
    TProjection* FProjection;
};

// Converts points through the projection's Forward; the projection must outlive it.
class TCProjectionProjectConvertor : public TInterfacedObject<ICoordinateConvertor> {
public:
    explicit TCProjectionProjectConvertor(const TProjection* Projection) : FProjection(Projection) {}
    void Convert(const TDoublePoint& Source, TDoublePoint& Dest) override;

private:
    const TProjection* FProjection;
};

// Registers the factory of TCProjection (members by name and by dispatch index 1..21: the
// offsets are one property each).
void InitializeProjAuto();

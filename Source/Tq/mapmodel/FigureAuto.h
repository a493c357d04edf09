// The script-side twins of figures, shapes and clip regions. A twin either serves a figure that
// lives elsewhere (attached) or owns the figure it made for itself; the figure keeps its one live
// twin in its anchor, and whichever dies first breaks the link. A detached twin answers neutral
// values and ignores writes. Members are reached by name or by dispatch index in the order of
// their dual interface; each interface repeats the members of the one it extends.
#pragma once
#include "AutoObjs.h"
#include "ClipRegions.h"
#include "Figures.h"
#include "Shapes.h"

#include <cstdint>
#include <memory>

namespace FigureAutoTexts {
inline const QString SListIndex = QStringLiteral("Индекс списка слишком велик (%1)");
} // namespace FigureAutoTexts

class TCFigureCore;
class TCClipRegion;

// The dual interfaces. The geometry layer's native shape interfaces already hold the plain names,
// so the automation ones live in this namespace.
namespace MapAuto {
class IFigure : public IDispatch {
public:
    static constexpr TGUID IID{0x60090002, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    // The figure's address as an integer, 0 without one (for display; never read back).
    virtual HRESULT get_Handle(int64_t* Result) = 0;
    // In-process only: the twin behind the interface (checked against the live twins by readers).
    virtual TCFigureCore* NativeTwin() = 0;

protected:
    ~IFigure() = default;
};
#define KELVO_FIGURE_INTF(Name, Base, Number)                                                                          \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        using Inherited = Base;                                                                                        \
        static constexpr TGUID IID{Number, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};          \
                                                                                                                       \
    protected:                                                                                                         \
        ~Name() = default;                                                                                             \
    };
KELVO_FIGURE_INTF(IShapeFigure, IFigure, 0x60100003)
KELVO_FIGURE_INTF(IShapePoint, IShapeFigure, 0x60100005)
KELVO_FIGURE_INTF(IShapeMultipoint, IShapeFigure, 0x60100009)
KELVO_FIGURE_INTF(IShapeMultipart, IShapeFigure, 0x6010000D)
KELVO_FIGURE_INTF(IShapePolyline, IShapeMultipart, 0x6010000F)
KELVO_FIGURE_INTF(IShapePolygon, IShapeMultipart, 0x60100013)
#undef KELVO_FIGURE_INTF

class IClipRegion : public IDispatch {
public:
    static constexpr TGUID IID{0x6004001E, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    // The region's address as an integer, 0 without one (for display; never read back).
    virtual HRESULT get_Region(int64_t* Result) = 0;
    virtual TCClipRegion* NativeTwin() = 0;

protected:
    ~IClipRegion() = default;
};
} // namespace MapAuto

// What every figure twin does. Made for an existing figure it is attached; made on its own (by
// class id) it creates its figure from GetFigureClass and owns it.
class TCFigureCore : public TComAutoObject {
public:
    explicit TCFigureCore(TFigure* Figure = nullptr);
    ~TCFigureCore() override;
    void Initialize() override;
    void ModelDestroyed() noexcept override { figure_ = nullptr; }

    TFigure* Figure() const { return figure_; }
    bool Attached() const { return attached_; }
    // A new figure of the class this twin serves; null for the abstract twins.
    virtual std::unique_ptr<TFigure> GetFigureClass() const { return nullptr; }
    // The twin's own interface, counted.
    virtual ComPtr<IDispatch> Dispatch() = 0;
    // Takes over the figure it serves (a clone, a figure made like another): the twin frees it.
    void Adopt(std::unique_ptr<TFigure> Figure);
    // The script's Delete: the figure's own Delete, then the figure is freed when the twin owns it.
    void DeleteFigure();

    // The live twin behind an interface, or null for anything else (an outside object).
    static TCFigureCore* FromInterface(IUnknown* Object);
    // The figure served by the twin behind Object; null for nil, outside objects, detached twins.
    static TFigure* FigureOf(IUnknown* Object);

    // States handed to scripts by SaveState, by handle; RestoreState accepts only these.
    static int64_t KeepState(std::unique_ptr<TMemoryStream> State);
    static std::unique_ptr<TMemoryStream> TakeState(int64_t Handle);

private:
    TFigure* figure_;
    std::unique_ptr<TFigure> owned_;
    bool attached_;
};

template <class Intf>
class TCFigureOf : public TAutoImpl<TCFigureCore, Intf> {
public:
    using TAutoImpl<TCFigureCore, Intf>::TAutoImpl;
    HRESULT get_Handle(int64_t* Result) override
    {
        return SafeCall(*this,
                        [&] { *Result = static_cast<int64_t>(reinterpret_cast<std::intptr_t>(this->Figure())); });
    }
    TCFigureCore* NativeTwin() override { return this; }
    ComPtr<IDispatch> Dispatch() override { return ComPtr<IDispatch>(static_cast<Intf*>(this)); }
};

class TCFigure : public TCFigureOf<MapAuto::IFigure> {
public:
    static constexpr const char* ClassName = "TCFigure";
    using TCFigureOf::TCFigureOf;
};
class TCShapeFigure : public TCFigureOf<MapAuto::IShapeFigure> {
public:
    static constexpr const char* ClassName = "TCShapeFigure";
    using TCFigureOf::TCFigureOf;
};
class TCShapeMultipart : public TCFigureOf<MapAuto::IShapeMultipart> {
public:
    static constexpr const char* ClassName = "TCShapeMultipart";
    using TCFigureOf::TCFigureOf;
};

// The twin class of each shape class; M and Z twins differ only in the shape they make.
template <class Shape, const char* Name, class Intf>
class TCShapeTwin : public TCFigureOf<Intf> {
public:
    static constexpr const char* ClassName = Name;
    using TCFigureOf<Intf>::TCFigureOf;
    std::unique_ptr<TFigure> GetFigureClass() const override { return std::make_unique<Shape>(nullptr); }
};

namespace figure_auto_detail {
inline constexpr char TCShapePoint[] = "TCShapePoint";
inline constexpr char TCShapePointM[] = "TCShapePointM";
inline constexpr char TCShapePointZ[] = "TCShapePointZ";
inline constexpr char TCShapeMultipoint[] = "TCShapeMultipoint";
inline constexpr char TCShapeMultipointM[] = "TCShapeMultipointM";
inline constexpr char TCShapeMultipointZ[] = "TCShapeMultipointZ";
inline constexpr char TCShapePolyline[] = "TCShapePolyline";
inline constexpr char TCShapePolylineM[] = "TCShapePolylineM";
inline constexpr char TCShapePolylineZ[] = "TCShapePolylineZ";
inline constexpr char TCShapePolygon[] = "TCShapePolygon";
inline constexpr char TCShapePolygonM[] = "TCShapePolygonM";
inline constexpr char TCShapePolygonZ[] = "TCShapePolygonZ";
} // namespace figure_auto_detail

using TCShapePoint = TCShapeTwin<TShapePoint, figure_auto_detail::TCShapePoint, MapAuto::IShapePoint>;
using TCShapePointM = TCShapeTwin<TShapePointM, figure_auto_detail::TCShapePointM, MapAuto::IShapePoint>;
using TCShapePointZ = TCShapeTwin<TShapePointZ, figure_auto_detail::TCShapePointZ, MapAuto::IShapePoint>;
using TCShapeMultipoint =
    TCShapeTwin<TShapeMultipoint, figure_auto_detail::TCShapeMultipoint, MapAuto::IShapeMultipoint>;
using TCShapeMultipointM =
    TCShapeTwin<TShapeMultipointM, figure_auto_detail::TCShapeMultipointM, MapAuto::IShapeMultipoint>;
using TCShapeMultipointZ =
    TCShapeTwin<TShapeMultipointZ, figure_auto_detail::TCShapeMultipointZ, MapAuto::IShapeMultipoint>;
using TCShapePolyline = TCShapeTwin<TShapePolyline, figure_auto_detail::TCShapePolyline, MapAuto::IShapePolyline>;
using TCShapePolylineM = TCShapeTwin<TShapePolylineM, figure_auto_detail::TCShapePolylineM, MapAuto::IShapePolyline>;
using TCShapePolylineZ = TCShapeTwin<TShapePolylineZ, figure_auto_detail::TCShapePolylineZ, MapAuto::IShapePolyline>;
using TCShapePolygon = TCShapeTwin<TShapePolygon, figure_auto_detail::TCShapePolygon, MapAuto::IShapePolygon>;
using TCShapePolygonM = TCShapeTwin<TShapePolygonM, figure_auto_detail::TCShapePolygonM, MapAuto::IShapePolygon>;
using TCShapePolygonZ = TCShapeTwin<TShapePolygonZ, figure_auto_detail::TCShapePolygonZ, MapAuto::IShapePolygon>;

// The twin of a clip region's outline, kept in the outline's anchor: its death clears the link.
class TCClipRegionShape final : public TCShapePolygon {
public:
    static constexpr const char* ClassName = "TCClipRegionShape";
    using TCShapePolygon::TCShapePolygon;
};

// The twin of a clip region: made by the region it serves the region; made on its own it owns a
// new region without owner.
class TCClipRegion final : public TAutoImpl<TComAutoObject, MapAuto::IClipRegion> {
public:
    static constexpr const char* ClassName = "TCClipRegion";
    explicit TCClipRegion(TClipRegion* Region = nullptr);
    ~TCClipRegion() override;
    void Initialize() override;
    void ModelDestroyed() noexcept override { region_ = nullptr; }

    TClipRegion* Region() const { return region_; }
    bool OwnsRegion() const { return owned_ != nullptr; }
    HRESULT get_Region(int64_t* Result) override;
    TCClipRegion* NativeTwin() override { return this; }

    // The region served by the live twin behind Object; null otherwise.
    static TClipRegion* RegionOf(IUnknown* Object);

private:
    TClipRegion* region_;
    std::unique_ptr<TClipRegion> owned_;
};

// Registers the factories of all figure, shape and clip-region twins.
void InitializeFigureAuto();

// Clip regions: a polygon outline, possibly smoothed, that limits where a layer or a composition
// draws. The region owns its outline, keeps the smoothing mode with undo, and stores itself in a
// property stream and as a compact binary block. Turning the outline into a device clip belongs
// to the drawing side, which takes the parts from GetDrawPolygon.
#pragma once
#include "Shapes.h"

#include <QRegion>
#include <QString>
#include <memory>
#include <optional>

class TPropertyStream;
namespace MapAuto {
class IClipRegion;
class IShapePolygon;
} // namespace MapAuto
class TCanvas;
class TCoordinateTransformator;

// A malformed clip-region block.
KELVO_DECLARE_EXCEPTION(EClipRegionError, Exception)

namespace ClipRegionsTexts {
inline const QString SSmoothModeCaption = QStringLiteral("Изменение типа границы области отсечения");
inline const QString SCorruptBlock = QStringLiteral("Данные области отсечения повреждены");
} // namespace ClipRegionsTexts

class TClipRegion : public TOwnedObject, public IFigureEvents {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD

    explicit TClipRegion(IObjectEvents* Owner);
    ~TClipRegion() override;
    TClipRegion(const TClipRegion&) = delete;
    TClipRegion& operator=(const TClipRegion&) = delete;
    static std::unique_ptr<TClipRegion> CreateCopy(const TClipRegion* Source);

    // IFigureEvents of the outline.
    TUndoList* GetUndoList() override { return TOwnedObject::GetUndoList(); }
    using TOwnedObject::Changed;
    void Changed(TFigure* Sender, uint16_t Flags) override;
    void* GetFigureSet() override { return nullptr; }

    TShapePolygon& Outline() { return *outline_; }
    const TShapePolygon& Outline() const { return *outline_; }
    void Clear();
    bool IsEmpty() const { return outline_->GetPartCount() == 0; }
    // Takes the points of a shape of any type; nil clears.
    void AssignShape(TFigure* Figure);
    // Copies the outline through the binary block; nil clears. Mode and caption stay.
    void Assign(const TClipRegion* Source);

    uint8_t SmoothMode() const { return smoothMode_; }
    void SetSmoothMode(uint8_t Mode);
    // The polygon to draw: the outline in modes 0 and 1 (1: its points are Bezier control
    // points), a smoothed copy built on demand in modes 2 and 3.
    const IShapeMultipart& GetDrawPolygon();

    QString Caption;
    virtual QString GetCaption() const { return Caption; }
    // The region's twin (not owning the region), made on first demand.
    virtual ComPtr<MapAuto::IClipRegion> GetAutomationObject();
    // The outline's twin, made on first demand.
    ComPtr<MapAuto::IShapePolygon> GetShapeAutomationObject();
    // The one live region twin (not counted).
    TTwinAnchor AutoObject;

    // Limits DC's drawing to the region (intersected with the clip DC had) and returns DC's
    // previous clip for RestoreClip: none when DC had no clip or the outline has no points (then
    // DC is left as it is). On failure the previous clip is put back and none returned.
    std::optional<QRegion> SelectClip(TCanvas& DC, TCoordinateTransformator& Transformator);
    // Puts the saved clip back; without one removes all clipping.
    static void RestoreClip(TCanvas& DC, const std::optional<QRegion>& Saved);

    // The property-stream form in the directory the caller has opened.
    void SaveToStream(TPropertyStream& Stream, bool WriteType = true, bool InDirectory = false) const;
    void LoadFromStream(TPropertyStream& Stream, bool CheckType = true, bool InDirectory = false);

    // The binary block; a nil region or one without points writes a single int32 0.
    static void WriteBlock(const TClipRegion* Region, TStream& Stream);
    void ReadBlock(TStream& Stream);

private:
    std::unique_ptr<TShapePolygon> outline_;
    std::unique_ptr<IShapeMultipart> smoothed_;
    uint8_t smoothMode_ = 0;
};

// Same outline by the bytes of the binary blocks (mode and caption are not compared).
bool SameClipRegion(const TClipRegion* A, const TClipRegion* B);

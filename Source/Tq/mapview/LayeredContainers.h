// The map view of layered compositions (current layer with its two notifications, legend
// refresh requests, selection marks, the interactive stretch, rotate and skew of a selection
// frame by its handles) and the image export of compositions: what a view shows, rendered into
// an enhanced metafile, a bitmap of a chosen pixel format or a raster. Large rasters are drawn
// in strips, so only the packed result is held whole.
#pragma once
#include "CompositionFiles.h"
#include "Contains.h"
#include "Figures.h"
#include "Graphics.h"
#include "LayeredCompositions.h"
#include "RasterPixels.h"

#include <QImage>
#include <QString>
#include <cstdint>
#include <memory>

KELVO_DECLARE_EXCEPTION(EImageExportError, Exception)

namespace LayeredContainersTexts {
inline const QString SBadExportFormat = QStringLiteral("Неверный формат для формирования изображения композиции");
inline const QString SExportTooLarge =
    QStringLiteral("Изображение композиции размером %1 x %2 точек слишком велико: требуется %3 МБ памяти");
inline const QString SBadExportSize = QStringLiteral("Неверный размер изображения композиции");
inline const QString SScreenshot = QStringLiteral("Screenshot");
inline const QString SProportionalHint =
    QStringLiteral("Используйте клавишу $i1Ctrl$iw для пропорционального растяжения");
} // namespace LayeredContainersTexts

// Format codes of the image export.
namespace ExportFormats {
constexpr uint8_t EnhancedMetafile = 0;
constexpr uint8_t WindowsMetafile = 1;
constexpr uint8_t FirstBitmap = 2;
constexpr uint8_t FirstRaster = 11;
constexpr uint8_t Last = 47;
} // namespace ExportFormats

// The pixel layout a bitmap or raster code gives: bits per pixel, a grey palette or none of its
// own, and the raster pixel type holding the same layout.
struct TExportPixelFormat {
    int Bits = 32;
    bool GreyPalette = false;
    TRasterPixelType RasterType = 10;
};
// Null for codes 0, 1 and codes out of range.
std::optional<TExportPixelFormat> ExportPixelFormat(uint8_t Format);

// What the export needs of a view.
struct TExportView {
    TComposition* Composition = nullptr;
    TColor BackColor = 0xFFFFFF;
    TMeasureUnit FlatUnit = 0;
    // Rasters are drawn in strips of 32-bit pixels of at most this many bytes.
    int64_t StripBytes = 32ll << 20;
};
TExportView ExportViewOf(TCustomContainer& View);

// The pixel size of FlatRect at DPI x Factor (1 .. 1e9 on each side); raises EImageExportError
// for a size that is not a number.
QSize ExportPixelSize(const TExportView& View, const TFlatRect& FlatRect, double DPI, double Factor);

// A new graphic owned by the caller: TMetafile (code 0), TBitmap (2-10) or TRaster (11-47).
// Reserved is not used.
std::unique_ptr<TGraphic> ExportCompositionImage(const TExportView& View, bool NoBackground, double Factor,
                                                 const TFlatRect& FlatRect, double DPI, bool AllLayers, bool OutputFlag,
                                                 uint8_t Format, int Reserved, bool Supersample,
                                                 uint8_t SupersampleFactor, const QString& Description);
std::unique_ptr<TGraphic> ExportCompositionImage(TCustomContainer* View, bool NoBackground, double Factor,
                                                 const TFlatRect& FlatRect, double DPI, bool AllLayers, bool OutputFlag,
                                                 uint8_t Format, int Reserved, bool Supersample,
                                                 uint8_t SupersampleFactor, const QString& Description);

// The view's screenshot as EMF bytes (the client area at the screen's resolution, no
// background); empty without a composition or when the export fails.
QByteArray ViewMetafile(TCustomContainer& View);

// --- Layered compositions and their views ---------------------------------------------------

class TGeoComposition : public TLayeredComposition {
public:
    using TLayeredComposition::TLayeredComposition;
    // Stored; no behaviour of its own.
    bool OtherPlanetableSystem = false;

    void WriteProperties(TPropertyStream& Stream) override;
    void ReadProperties(TPropertyStream& Stream) override;
};

// An affine change of model points: x' = M11 x + M12 y + DX, y' = M21 x + M22 y + DY.
struct TTransformMatrix {
    double M11 = 1, M12 = 0, DX = 0;
    double M21 = 0, M22 = 1, DY = 0;
    TModelPoint Apply(const TModelPoint& P) const { return {M11 * P.X + M12 * P.Y + DX, M21 * P.X + M22 * P.Y + DY}; }
    bool IsIdentity() const { return M11 == 1 && M12 == 0 && DX == 0 && M21 == 0 && M22 == 1 && DY == 0; }
};

// Kinds of a frame transformation.
namespace TransformKinds {
constexpr int None = 0;
constexpr int Stretch = 1;
constexpr int Rotate = 2;
constexpr int Skew = 3;
} // namespace TransformKinds

// The kind a handle of a selection frame gives (-1, no handle: a move, reported as a stretch).
int TransformKindOfHandle(int Handle);

// One step of a frame drag: the matrix that takes the model Frame (device rectangle R under
// Transformator) to where the mouse moved from Start to Current by Handle (-1 moves). NewRect
// receives the dragged device rectangle of a stretch or move.
TTransformMatrix TransformFrameByHandle(TCoordinateTransformator& Transformator, const TModelRect& Frame,
                                        const TRect& R, int Handle, const TPoint& Start, const TPoint& Current,
                                        bool Proportional, TRect& NewRect);

class TLayeredContainer : public TCustomContainer {
public:
    using TRefreshLegendEvent = std::function<void(TLayeredContainer*, TRefreshLegendsMode, TObject*, int32_t)>;
    using TLayerSelectEvent = std::function<void(QObject*, TCompositionLayer*, TCompositionLayer*)>;
    // Phase 0 before the rubber band is drawn (it may hand out an off-screen canvas), 1 after.
    using TTrackCallback = std::function<void(int Phase, const TTransformMatrix&, void* Data, TCanvas*& Canvas)>;
    // One poll of the input while a frame is dragged: the cursor in client pixels and the
    // modifiers; false once the left button is up. Escape set aborts.
    using TTrackInput = std::function<bool(TPoint& Cursor, Qt::KeyboardModifiers& Modifiers, bool& Escape)>;

    explicit TLayeredContainer(QWidget* Parent = nullptr);
    ~TLayeredContainer() override;

    TRefreshLegendEvent OnRefreshLegend;
    TLayerSelectEvent OnLayerSelecting, OnLayerSelected;
    // Returned instead of the content bitmap while set (borrowed).
    QImage* ContentBitmapOverride = nullptr;
    // Replaces the polling of the mouse and keyboard (tests script drags through it).
    TTrackInput TrackInput;

    virtual void BeginChange(const QString& /*Caption*/, int /*Flag*/) {}
    virtual void EndChange(int /*Flag*/) {}
    virtual void DoLayerSelected(TCompositionLayer* Old, TCompositionLayer* New);
    virtual void DoLayerSelecting(TCompositionLayer* Old, TCompositionLayer* New);
    virtual void ContentInvalidated() { InvalidateContent(true, true); }

    bool IsLayeredView() const override { return true; }
    TCompositionLayer* GetViewCurrentLayer() const override { return currentLayer(); }
    void SetViewCurrentLayer(TCompositionLayer* Layer) override { SetCurrentLayer(Layer); }
    TCompositionLayer* GetCurrentLayer() override { return currentLayer(); }
    void SetCurrentLayer(TCompositionLayer* Layer);
    bool IsCurrentLayerShown();
    void RefreshLegend(TRefreshLegendsMode Mode, TObject* Param, int32_t RendererTagEx);
    void RefreshLegends(TRefreshLegendsMode Mode, TCompositionLayer* Layer) override;
    QImage& GetContentBitmap() override;
    TUndoList* GetUndoList() override;

    void DrawMarks(TCanvas& Canvas, bool FrameOnly, const TModelRect& Frame, const TBooleanDynArray* Selected,
                   const TAdjustPointDynArray& Points);
    // Drags the frame's handle under (X, Y) until the left button is released; true when a
    // change was made (M holds it, Kind its kind).
    bool TrackTransformHandles(int X, int Y, const TModelRect& Frame, bool InvertCtrl, bool AllowMove,
                               TTransformMatrix& M, const TTrackCallback& Callback, void* CallbackData, int& Kind);

protected:
    // One poll of a drag loop (TrackInput when set); false once the left button is up.
    bool pollInput(TPoint& Cursor, Qt::KeyboardModifiers& Modifiers, bool& Escape);

private:
    TCompositionLayer* currentLayer() const;
};

// The view's layer transformator; null for a null view.
TCoordinateTransformator* GetLayerTransformatorOrNil(TLayeredContainer* View, TCompositionLayer* Layer);

class TFileClient;
// Each layered composition open in a layered view with a layer whose document of the client's type
// is Client's (once), or each view attached to one (once). The layers themselves:
// ListLayersUsingFileClient of the composition files.
std::vector<TLayeredComposition*> ListCompositionsUsingFileClient(const TFileClient& Client);
std::vector<TLayeredContainer*> ListViewsUsingFileClient(const TFileClient& Client);

// Start-up: the file manager learns which layers show its documents.
void InitializeLayeredContainers();
void FinalizeLayeredContainers();

// The vector map view: the selected figures of the current vector layer and the selected adjust
// points of a single figure; selection by rectangle, polygon or circle; moving, stretching,
// rotating and skewing figures or groups of points with rubber-band previews; dragging one adjust
// point; deletion, grid snapping and keeping the figures of linked layers attached to edited
// ones. The view edits only through TVectorLayer, the abstract vector layer below.
#pragma once
#include "ContModes.h"
#include "Figures.h"
#include "LayeredContainers.h"
#include "Packs.h"
#include "ShapePageServices.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TVectorContainer;
class TShapeFigure;
class TShapeMultipart;
class ICoordinateConvertor;

namespace VectorContainersTexts {
inline const QString SFigureProtected = QStringLiteral("Редактирование невозможно, т.к. фигура защищена от изменений");
inline const QString SDeleteFigures = QStringLiteral("Удалить фигуры?");
inline const QString SDeletePointsUndo = QStringLiteral("Удаление точек фигуры");
inline const QString SDeleteFigureUndo = QStringLiteral("Удаление фигуры");
inline const QString SDeleteFiguresUndo = QStringLiteral("Удаление фигур");
inline const QString SSnapFigureUndo = QStringLiteral("Подтяжка фигуры к сетке");
inline const QString SMovePointsUndo = QStringLiteral("Перемещение точек фигур");
inline const QString SMoveFiguresUndo = QStringLiteral("Перемещение фигур");
inline const QString SMoveAdjustPointUndo = QStringLiteral("Перемещение точки настройки");
inline const QString SSnapOffHint = QStringLiteral("Используйте клавишу $i1Shift$iw для отключения привязки к сетке");
inline const QString SSnapOnHint = QStringLiteral("Используйте клавишу $i1Shift$iw для включения привязки к сетке");
inline const QString SAdjustPointHint = QStringLiteral("Используйте клавиши: $i1Alt$iw - для привязки к узлам, "
                                                       "$i1Ctrl$iw - для выравнивания углов, $i1Shift$iw - для смены "
                                                       "привязки к сетке");
inline const QString SStretchPoints = QStringLiteral("Растяжение точек фигуры");
inline const QString SRotatePoints = QStringLiteral("Вращение точек фигуры");
inline const QString SSkewPoints = QStringLiteral("Наклон блока точек фигуры");
inline const QString SStretchFigure = QStringLiteral("Растяжение фигуры");
inline const QString SRotateFigure = QStringLiteral("Вращение фигуры");
inline const QString SSkewFigure = QStringLiteral("Наклон фигуры");
inline const QString SStretchFigures = QStringLiteral("Растяжение фигур");
inline const QString SRotateFigures = QStringLiteral("Вращение фигур");
inline const QString SSkewFigures = QStringLiteral("Наклон фигур");
inline const QString SConvertingCoords = QStringLiteral("Преобразование координат...");
inline const QString SAddFigureUndo = QStringLiteral("Добавление фигуры");
} // namespace VectorContainersTexts

enum TContainerSelectMode : uint8_t {
    smInsideRect,
    smByRect,
    smInsidePolygon,
    smByPolygon,
    smInsideCircle,
    smByCircle
};
enum TEditPhase : uint8_t { epSelect, epGroup };

// Layer attribute flags the view acts on.
namespace VectorLayerFlags {
constexpr uint8_t CommitFigures = 2;
constexpr uint8_t LinkedUpdate = 8;
} // namespace VectorLayerFlags

// A data set bound to a vector layer (tables showing the layer's figures).
class IVectorLayerDataset {
public:
    virtual ~IVectorLayerDataset() = default;
    virtual bool Enabled() const = 0;
    // Figures whose layer identifier differs are not shown; negative: no filter.
    virtual int Filter() const = 0;
    virtual void AddFiguresToShow(const std::vector<TFigure*>& Figures) = 0;
    virtual void Refresh() = 0;
    virtual void Resync() = 0;
};

// The drawing tool of a vector layer: its interface companion when of this class. Everything is
// inert here; concrete layers supply verbs, item lists, cursors and figure creation.
class TVectorLayerGui : public TCompositionLayerGui {
public:
    using TCompositionLayerGui::TCompositionLayerGui;
    virtual int GetFigureVerbCount(TFigure* /*Figure*/, const TModelPoint& /*Point*/) { return 0; }
    virtual TMenuVerb GetFigureVerb(int Index, TFigure* Figure, const TModelPoint& Point);
    virtual void ExecuteFigureVerb(int /*Index*/, TFigure* /*Figure*/, const TModelPoint& /*Point*/) {}
    virtual void FigureDoubleClick(TVectorContainer* /*View*/, TFigure* /*Figure*/) {}
    virtual int GetToolGroupCount() { return 0; }
    virtual void GetToolGroup(int /*Index*/, QString& /*Name*/, int& /*ItemCount*/, int& /*ImageIndex*/) {}
    virtual QString GetToolItemName(int /*Group*/, int /*Item*/) { return {}; }
    virtual void DrawToolItem(int /*Group*/, int /*Item*/, const QRect& /*Rect*/, TCanvas& /*Canvas*/) {}
    // 0: no cursor of the tool's own.
    virtual int GetToolCursor(const TModelPoint& /*Point*/, int /*Group*/, int /*Item*/) { return 0; }
    // A figure started at the device point (null or the value 1: none).
    virtual TFigure* StartFigure(TVectorContainer* /*View*/, int /*Group*/, int /*Item*/, const TPoint& /*P*/)
    {
        return nullptr;
    }
    virtual void TrackFigure(TVectorContainer* /*View*/, TFigure* /*Figure*/, const TPoint& /*P*/) {}
    // The interactive creation; the new figure or null.
    virtual TFigure* CreateFigure(TVectorContainer* /*View*/, int /*Group*/, int /*Item*/, TFigure* /*Pending*/)
    {
        return nullptr;
    }
    // Takes over a figure drawn but not yet handed back.
    virtual void FinishFigure(TVectorContainer* /*View*/, TFigure* /*Pending*/) {}
};

// The composition layer that holds vector figures. The vector view and its editing modes work on
// figures only through these operations.
class TVectorLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    using TCompositionLayer::TCompositionLayer;
    TLayerClass GetClass() const override { return &ClassInfo; }

    // A model distance used as snap tolerance.
    virtual double Tolerance() const = 0;
    // Redraws the views and the bound data.
    virtual void Refresh(bool Full) = 0;
    // Compared with a bound data set's filter.
    virtual int FigureIdentifier(TFigure* Figure) const = 0;
    // Adds the figures whose extents meet Rect (model coordinates).
    virtual void CollectFigures(const TModelRect& Rect, TFigurePack& Pack) = 0;
    // The figure nearest to Point within Distance (model units), optionally only visible ones or
    // only those of Among; null when none.
    virtual TFigure* FindFigureAt(const TModelPoint& Point, double Distance, bool VisibleOnly,
                                  const TFigurePack* Among) = 0;
    // The shape Figure is tested as in shape selection; null when the layer gives none.
    virtual TShapeFigure* FigureShape(TFigure* Figure) { return dynamic_cast<TShapeFigure*>(Figure); }

    // Adjust points: device positions for the whole list, model position and kind for one.
    virtual TAdjustPointDynArray GetAdjustPoints(TFigure* Figure, TCoordinateTransformator& Transformator) = 0;
    virtual int AdjustPointCount(TFigure* Figure) = 0;
    virtual int AdjustPointCursor(TFigure* Figure, int Index) = 0;
    virtual TAdjustPoint GetAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator) = 0;
    virtual bool CanMoveAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator) = 0;
    // Phase 1 start, 2 track (inverted rubber band from Old to New), 3 finish (applied with undo),
    // 4 cancel; without a canvas the move is applied at once.
    virtual void MoveAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator, TCanvas* Canvas,
                                 int Phase, const TModelPoint& New, const TModelPoint& Old) = 0;
    virtual void DeleteAdjustPoints(TFigure* Figure, const TIntegerPack& Indexes) = 0;
    // Every point of the pack's figures through Convertor.
    virtual void ConvertFigures(const TFigurePack& Pack, ICoordinateConvertor& Convertor) = 0;
    // Stores the selection (null: none); true when the content must be redrawn.
    virtual bool SetSelection(const TFigurePack* Pack) = 0;
    virtual void GetSelection(TFigurePack& Pack) = 0;
    // Removes the pack's figures (with undo); nothing when the layer keeps its figures.
    virtual void DeleteFigures(const TFigurePack& /*Pack*/) {}

    // Attribute flags 2 and 8 decide which of these run.
    virtual void CommitFigure(TFigure* /*Figure*/) {}
    virtual void CommitPoint(TFigure* /*Figure*/, int /*PointIndex*/) {}
    virtual void CommitLinked(const TFigurePack& /*Pack*/) {}
    virtual uint8_t AttributeFlags() const { return 0; }
    virtual bool IsLinked() const { return false; }
    // Identifiers of the layers this one is linked to.
    virtual std::vector<TGUID> LinkedLayers() const { return {}; }
    virtual std::vector<IVectorLayerDataset*> BoundDatasets() const { return {}; }
    // The interface companion when it is a drawing tool, else null.
    TVectorLayerGui* DrawingTool() { return dynamic_cast<TVectorLayerGui*>(&Gui()); }
};

// The composition of vector views: two stored snapping switches.
class TVectorComposition : public TGeoComposition {
public:
    using TGeoComposition::TGeoComposition;
    bool SnapToGrid = false;
    bool SnapToGridOnlyNear = true;
    // Nothing gives it a meaning in this system.
    virtual TObject* GetVectorExtension() { return nullptr; }
    void WriteProperties(TPropertyStream& Stream) override;
    void ReadProperties(TPropertyStream& Stream) override;
};

// The global switches the view reads: confirmation of deletions, segment snapping while
// re-attaching linked figures, automatic updates (off during a re-attachment scan).
struct TVectorEditOptions {
    bool ConfirmDeletes = true;
    bool SnapToSegments = true;
    bool AutoUpdate = true;
};
TVectorEditOptions& VectorEditOptions();

class TVectorContainer : public TLayeredContainer {
public:
    // The mode classes the editing modes install at start-up (null until then).
    static const TContainerModeHandlerClass* DrawModeClass;
    static const TContainerModeHandlerClass* EditModeClass;
    static const TContainerModeHandlerClass* EditPointsModeClass;

    explicit TVectorContainer(QWidget* Parent = nullptr);
    ~TVectorContainer() override;

    // --- Fields ----------------------------------------------------------------------------
    TContainerSelectMode ContainerSelectMode = smInsideRect;
    TEditPhase EditPhase() const { return editPhase_; }
    TEditPhase DefaultEditPhase = epSelect;
    TFigurePack SelectedFigures{false, false};
    TIntegerPack SelectedPoints;
    // Device coordinates; empty when there is nothing to frame.
    TFlatRect SelectionBounds = EmptyFlatRect;
    TNotifyEvent OnSelectionChanged, OnSwitchToDraw;
    TFigure* PendingFigure = nullptr;
    TVectorLayer* PopupLayer = nullptr;
    TFigure* PopupFigure = nullptr;
    TModelPoint PopupModelPoint{0, 0};
    int DrawToolGroup = 0;
    int DrawToolItem = 0;
    bool Creating = false;

    // --- Virtual operations -------------------------------------------------------------------
    virtual void CommitLayerChanges();
    virtual void SelectionChanged();
    // --- Dynamic operations -------------------------------------------------------------------
    virtual void DeleteSelectedFigures();
    virtual void DoFigureCreated(TFigure* /*Figure*/) {}
    // The visible figure of the current layer at Point (within the pick radius) becomes the
    // selection, or is added to it; false when there is none.
    virtual bool SelectFigureAt(const TModelPoint& Point, bool Add);
    // Tell the view after changing a figure in code (its inspector rows, say): the layer's
    // commits run and every view of the layer draws it again.
    virtual void FigureChanged(TVectorLayer* Layer, TFigure* Figure, int PointIndex);
    virtual void RefreshSelection();
    virtual void TransformSelection(int X, int Y, bool PointsOnly);
    virtual void DragAdjustPoint(int X, int Y);
    virtual void DragSelection(bool PointsOnly, bool FromMove);

    // --- Overrides ------------------------------------------------------------------------------
    void DoPopupMenu() override;
    void DoLayerViewChanged() override;
    void ContentInvalidated() override;
    void DoLayerSelecting(TCompositionLayer* Old, TCompositionLayer* New) override;
    // Grid snapping from the composition's switches: SnapToGrid turns it on (Shift inverts it
    // for one step of a drag); with SnapToGridOnlyNear a point snaps only within the pick
    // radius of a grid node. Without a vector composition nothing snaps.
    bool GetSnapEnabled() override;
    void SetSnapEnabled(bool Value) override;
    void SnapPoint(const TFlatPoint& Pos, TCompositionLayer* Layer, TFlatPoint& Result) override;

    // --- Operations -------------------------------------------------------------------------------
    TVectorLayer* CurrentVectorLayer();
    TFigure* SingleSelectedFigure() const;
    void SetEditPhase(TEditPhase Phase);
    bool IsDrawModeActive();
    bool IsEditPointsModeActive();
    void CheckNotProtected(TVectorLayer* Layer, TFigure* Figure);
    void CheckPackNotProtected(TVectorLayer* Layer, const TFigurePack& Pack);
    // Pack receives the figures inside the shape the user enters (by ContainerSelectMode).
    void SelectInShape(TFigurePack& Pack);
    // The selection part of SelectInShape for a shape already entered (model coordinates).
    void SelectFiguresInShape(TVectorLayer* Layer, const TShapeMultipart& Shape, bool Inside, TFigurePack& Pack);
    void SelectPointsInShape(TIntegerPack& Pack);
    void DeleteSelection(bool Confirm, bool PointsOnly);
    void MoveFigures(TVectorLayer* Layer, const TFigurePack& Pack, double M11, double M12, double DX, double M21,
                     double M22, double DY);
    void TransformFigures(TVectorLayer* Layer, const TFigurePack& Pack, TCoordinateTransformator& View,
                          const TTransformMatrix& Matrix);
    void SnapFigureToGrid(TVectorLayer* Layer, TFigure* Figure, bool Force, bool Near);
    // Moves the adjust points of the figures of linked layers that lie within the tolerance of
    // Figure's nodes, segments and snap points onto them.
    void ReattachLinkedFigures(TVectorLayer* Layer, TFigure* Figure);
    void FlashAdjustPoints(TVectorLayer* Layer, TFigure* Figure, const TIntegerDynArray& Indexes, int High, bool All);
    void FlashAdjustPoints(TFigure* Figure, const TIntegerDynArray& Indexes, int High, bool All);
    TFlatRect SelectionBoundsOf();
    void DrawSelectionMarks(TCanvas& Canvas, bool WithFrame);
    void DrawAdjustPointMarks(TCanvas& Canvas, bool OnlySelected, bool WithFrame);
    void HighlightFigure(int X, int Y, TVectorLayer* Layer, TFigure* Figure);
    void RefreshBoundDatasets(TVectorLayer* Layer, bool Full);
    void ShowFiguresInDatasets(TVectorLayer* Layer, const TFigurePack& Pack);
    void FinishPendingFigure();
    // The adjust point of the single selected figure under (X, Y), -1 when none.
    int AdjustPointAt(int X, int Y);
    // Which of the two drag paths a move of (DX, DY) pixels counts as: more than 2 pixels
    // (|dx| + |dy|) is a move.
    static bool IsDragMove(int DX, int DY) { return std::abs(DX) + std::abs(DY) > 2; }
    // What a figure's FillProperties and PropertyRowSelected take as their container to show
    // the figure of this view's current layer (the view itself is refused there); lives with
    // the view.
    IShapePageView* ShapePageView();

protected:
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) override;

private:
    QImage overlayOf(bool PointsOnly);
    TModelPoint snapModel(TVectorLayer* Layer, const TModelPoint& P, bool Snap);

    TEditPhase editPhase_ = epSelect;
    std::unique_ptr<IShapePageView> pageView_;
};

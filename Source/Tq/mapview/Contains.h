// The map view control: a widget that shows one composition (or content supplied by a handler)
// through an off-screen content image that is drawn in time-limited steps. A paint blits the
// content image itself; only when overlays draw (into an overlay image that takes a copy of the
// content), a master's frame is shown or the exclusive-or layer holds pixels is a frame composed
// first. What is drawn "on the screen" (cross-hair, rubber bands, drag frames) goes into that
// exclusive-or layer, so drawing the same figure there twice removes it.
#pragma once
#include "Application.h"
#include "Canvas.h"
#include "CompositionLayers.h"
#include "CompositionServices.h"
#include "Compositions.h"
#include "Coords.h"
#include "GeomTypes.h"
#include "StdCtrls.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QScrollBar;
class QTimer;
class TContainerModeHandler;
struct TContainerModeHandlerClass;
class TContainerOutputTransformator;
class TContainerLayerTransformator;
class TCompositionLayer;
class TTrackState;
class TTrackFilter;
class TShapeFigure;
class TShapeMultipart;
class QKeyEvent;
class QPainter;
class QEnterEvent;

namespace ContainsTexts {
inline const QString SContainerNotAvailable = QStringLiteral("Контейнер не доступен");
// A map view made before the map view library started (a programming fault of the program).
inline const QString SMapViewNotStarted =
    QStringLiteral("Библиотека окна карты не запущена: вызовите RegisterMapViewUnits до создания окна карты");
} // namespace ContainsTexts

enum class TContainerBorderStyle : uint8_t { bsNone, bsSingle };
// The marker drawn at each entered point of a multipoint input.
enum TMultipointTracker : uint8_t {
    mtNone,
    mtCircle1,
    mtCircle2,
    mtCircle3,
    mtSquare1,
    mtSquare2,
    mtSquare3,
    mtTriangle1,
    mtTriangle2,
    mtTriangle3
};
enum TTrackStopMode : uint8_t { tsNone, tsDblClick, tsRightClick };

// Mouse buttons and the shift flags handed to the modes (the bits travel to scripts as they are).
enum TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };
using TShiftState = uint16_t;
inline constexpr TShiftState ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32, ssDouble = 64;
TShiftState ShiftStateOf(Qt::KeyboardModifiers Modifiers, Qt::MouseButtons Buttons);
// The shift flags of the keyboard and mouse right now.
TShiftState CurrentShiftState();

// The virtual range of the scroll bars.
inline constexpr int ContainerScrollRange = 16000;

class TCustomContainer;
class TContainerSurface;
class TUndoList;

// One history entry.
struct TContainerView {
    double Scale = 1;
    TFlatPoint Origin;
};

// Milliseconds of the drawing clock (DrawClockMs); the deadlines of the refresher are 64-bit.
using TTickSource = std::function<int64_t()>;
int64_t SteadyTickCount();

// Redraws every view in time slices while the application has nothing else to do: on the event
// loop's about-to-block hook and on a short timer. A slice may last BudgetMs, but it draws in
// steps of InputCheckMs and ends as soon as the loop has events waiting, so input is never held
// up for longer than one step. The timer runs only while there is work, so that an idle window
// sleeps.
class TRefresher {
public:
    static constexpr int PeriodMs = 10;
    static constexpr int BudgetMs = 1000;
    static constexpr int InputCheckMs = 15;
    // Whether the event loop has something waiting (EventsPending unless replaced, e.g. by tests).
    std::function<bool()> InputPending;
    TRefresher();
    ~TRefresher();
    TRefresher(const TRefresher&) = delete;
    TRefresher& operator=(const TRefresher&) = delete;
    void Wake();
    void ClearWork();
    bool GetHasWork() const { return HasWork; }
    // Whether the timer is due to wake the loop.
    bool TimerRunning() const;
    // One slice over all views; Force skips the "input is waiting" check (tests, synchronous use).
    void Tick(bool Force = false);
    // Ticks until no view has work left.
    void RunUntilDone();

private:
    bool HasWork = false;
    bool Idle = true;
    // The last slice ended for waiting events: the next one first lets the loop deliver them.
    bool Yielded = false;
    std::unique_ptr<QTimer> Timer;
    QMetaObject::Connection AboutToBlock;
};

// The singleton, created on first request; WakeRefresher does not create it.
TRefresher& Refresher();
void WakeRefresher();

class TCustomContainer : public QWidget, public ICompositionView, public TActionClient {
public:
    using TNotifyEvent = std::function<void(TCustomContainer*)>;
    using TUpdateContentEvent = std::function<void(TCustomContainer*, TCanvas*, TCoordinateTransformator*, TDrawPhase,
                                                   uint32_t, std::unique_ptr<TObject>&, bool&)>;
    using TGetFullExtentEvent = std::function<void(TCustomContainer*, TFlatRect&)>;
    using TValidateScaleEvent = std::function<void(TCustomContainer*, double&)>;
    using TStatusMessageEvent = std::function<void(TCustomContainer*, const QString&)>;
    using TGetQuickInfoEvent = std::function<void(TCustomContainer*, const TFlatPoint&, QString&)>;
    using TMouseEvent = std::function<void(TCustomContainer*, TMouseButton, TShiftState, int, int)>;
    using TMouseMoveEvent = std::function<void(TCustomContainer*, TShiftState, int, int)>;
    using TKeyEvent = std::function<void(TCustomContainer*, int&, TShiftState)>;
    using TKeyPressEvent = std::function<void(TCustomContainer*, QChar&)>;
    using TMouseWheelEvent = std::function<void(TCustomContainer*, TShiftState, int, TPoint, bool&)>;

    explicit TCustomContainer(QWidget* Parent = nullptr);
    ~TCustomContainer() override;

    // --- Properties --------------------------------------------------------------------------
    TComposition* Composition() const { return composition_; }
    void SetComposition(TComposition* Value);
    TColor Color() const { return color_; }
    void SetColor(TColor Value);
    TCustomContainer* MasterContainer = nullptr;
    TScrollStyle ScrollBars() const { return scrollBars_; }
    void SetScrollBars(TScrollStyle Value);
    TContainerBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TContainerBorderStyle Value) { borderStyle_ = Value; }
    bool ScrollTracking = true;
    TMultipointTracker MultipointTracker = mtSquare1;
    TTrackStopMode TrackStopMode = tsRightClick;
    double ViewScale() const { return viewScale_; }
    void SetViewScale(double Value);
    TFlatPoint Origin() const { return origin_; }
    bool AllowScaleXY() const { return allowScaleXY_; }
    void SetAllowScaleXY(bool Value);
    double ScaleXY() const { return scaleXY_; }
    void SetScaleXY(double Value);
    double UsedScaleXY() const { return allowScaleXY_ ? scaleXY_ : 1.0; }
    double SizeFactor() const { return sizeFactor_; }
    double MinScale = 1e-33;
    double MaxScale = 1e+33;
    bool ShowGrid() const { return showGrid_; }
    void SetShowGrid(bool Value);
    double GridSizeX() const { return gridSizeX_; }
    void SetGridSizeX(double Value);
    double GridSizeY() const { return gridSizeY_; }
    void SetGridSizeY(double Value);
    TContainerGridType GridType() const { return gridType_; }
    void SetGridType(TContainerGridType Value);
    TColor GridColor() const { return gridColor_; }
    void SetGridColor(TColor Value);
    bool CrossCursorVisible = false;
    double CrossCursorAngle = 0;

    // --- Events ------------------------------------------------------------------------------
    TUpdateContentEvent OnUpdateContent;
    TNotifyEvent OnAfterContentDraw, OnBeforeContentDraw, OnAfterPaint, OnBeforePaint, OnScaleChange;
    TGetFullExtentEvent OnGetFullExtent;
    TValidateScaleEvent OnValidateScale;
    TStatusMessageEvent OnStatusMessage;
    // The short text shown as the tool tip at a point of the view (empty: none).
    TGetQuickInfoEvent OnGetQuickInfo;
    // The control's own mouse events: a press before the modes see it; a release and the click
    // (a left press and release inside the view) only when no mode took the release; the
    // double click before the press it makes.
    TMouseEvent OnMouseDown, OnMouseUp;
    TMouseMoveEvent OnMouseMove;
    TNotifyEvent OnClick, OnDblClick;
    // Keys reach these before the modes; a key set to 0 (a character set to null) goes no further.
    TKeyEvent OnKeyDown, OnKeyUp;
    TKeyPressEvent OnKeyPress;
    // The wheel (delta in 120ths of a notch, the client point) before the modes; Handled stops it.
    TMouseWheelEvent OnMouseWheel;
    TNotifyEvent OnResize, OnEnter, OnExit;

    // --- Updates and invalidation ------------------------------------------------------------
    void BeginUpdate() { ++updateLock_; }
    void EndUpdate();
    void InvalidateContent(bool ClearBackground, bool UpdateScrollBars);
    void InvalidateContentRect(const QRect& Rect, bool ClearBackground, bool UpdateScrollBars);
    void BeginInvalidate();
    void EndInvalidate();
    QRect InvalidRect() const { return invalidRect_; }
    bool ContentComplete() const { return contentComplete_; }
    bool BackgroundDone() const { return backgroundDone_; }

    // --- Buffers -----------------------------------------------------------------------------
    virtual QImage& GetContentBitmap() { return contentBitmap_; }
    // The overlay image of this paint: the content copied in at its first request per paint.
    QImage& GetOverlayBitmap();
    // The exclusive-or layer of what is drawn straight on the screen; drawing twice erases.
    QImage& ScreenLayer();
    // Draws on the exclusive-or layer with an exclusive-or pen and brush, then repaints.
    void DrawOnScreen(const std::function<void(TCanvas&)>& Body);
    // The client area as a new image (drawn completely first when Quality is not 0).
    QImage GetViewBitmap(uint8_t Quality);
    void DrawCompletely(uint8_t Quality);
    void DrawWithQuality(uint8_t Quality, uint32_t TickLimit, bool& Done, bool Final);
    // Renders the frame a paint would show without going through the window system.
    QImage RenderFrame();
    // What a paint shows now (a paint itself keeps no copy).
    QImage LastFrame() { return RenderFrame(); }
    // The paint event's body: the frame drawn onto Painter at its origin, straight from the
    // buffer when nothing lies on top.
    void PaintFrame(QPainter& Painter);

    // --- Drawing -----------------------------------------------------------------------------
    void ResizeContentBitmap();
    void DrawContentStep(TCanvas& Canvas, const QRect& Rect, uint32_t TickLimit, bool& Done, bool WithGrid,
                         bool NoScreenUpdate);
    // One step into the content image over the pending rectangle; NoScreenUpdate leaves the
    // repaint to the caller.
    void DrawPendingStep(uint32_t TickLimit, bool& Done, bool NoScreenUpdate = false);
    void DrawBackground(TCanvas& Canvas, TCoordinateTransformator& Transformator) override;
    // The mode handlers draw beneath (After false) or over a layer the composition draws here:
    // the current mode first, then every other handler of the list.
    void DrawLayerHooks(TCompositionLayer* Layer, TCanvas& Canvas, TCoordinateTransformator& Transformator, bool After,
                        bool& Handled) override;
    virtual void DrawContent(TCanvas& Canvas, TCoordinateTransformator& Transformator, TDrawPhase Phase,
                             uint32_t TickLimit, bool& Done);
    void DrawGrid(TCanvas& Canvas, const QRect& ClipRect, int OffsetY, int OffsetX, bool Beneath);
    void SetHatchOrigin(TCanvas& Canvas, const TFlatPoint& Origin, double Scale) const;
    virtual void PaintOverlays() {}
    virtual bool CanDraw() const { return true; }

    // --- Extents and coordinates ---------------------------------------------------------------
    virtual TFlatRect GetFullExtent();
    virtual TFlatRect GetContentExtent() { return EmptyFlatRect; }
    TFlatRect GetContentFlatRect() const;
    TFlatRect GetViewFlatRect() const;
    TFlatPoint GetViewFlatCenter() const override;
    TPaintFlatTransformator& Transformator() { return transformator_; }
    TPoint FlatToClient(const TFlatPoint& P) const;
    TFlatPoint ClientToFlat(const TPoint& P) const;
    QSize ClientSize() const;

    // --- View changes and history -------------------------------------------------------------
    double ValidateScale(double Scale);
    void ChangeView(const TFlatPoint& Origin, int AnimationStyle, double Scale);
    void SetViewOrigin(const TFlatPoint& Value);
    void CenterViewAt(const TFlatPoint& Point, int Style, double Scale);
    void CenterOnFlatPoint(const TFlatPoint& Point) { CenterViewAt(Point, 2, viewScale_); }
    void ShowFlatRect(const TFlatRect& Rect, int Style);
    void ZoomToFlatRect(const TFlatRect& Rect) { ShowFlatRect(Rect, 2); }
    void ShowFullExtent(int Style);
    void ZoomToScale(int Style, double Scale);
    void ZoomInAt(const TPoint* Point, int Style, bool Fine);
    void ZoomOutAt(const TPoint* Point, int Style, bool Fine);
    void ScrollByFlat(TPoint* PixelOffset, int Style, double DX, double DY);
    bool MakeRectVisible(const TFlatRect& Rect, int Style);
    bool MakePointVisible(const TFlatPoint& Point, int Style);
    // Scrolls when Point (client pixels) lies outside the client area; codes 0..7 run clockwise
    // from north.
    bool AutoScroll(const TPoint& Point, int Style);
    void AutoScrollStep(int Direction, bool Fast, int Style);
    // Paints Graphic shifted by Offset over a freshly drawn background and grid without changing
    // the view: into Target, or (null) as what the screen shows until the next change.
    virtual void ScrollPaint(const QImage& Graphic, const TPoint& Offset, QImage* Target);
    // Pans by dragging from MouseDownPoint until Button (0 left, 1 right, 2 middle) is released;
    // runs a local event loop that swallows other input. Esc ends it with a silent EAbort and
    // leaves the view unchanged.
    void DragPan(bool Force, int Button);
    TPoint MouseDownPoint() const { return mouseDownPoint_; }
    void AddViewToHistory();
    void HistoryBack();
    const TContainerView* GetHistoryTop() const { return history_.empty() ? nullptr : &history_.back(); }
    int HistoryCount() const { return static_cast<int>(history_.size()); }
    // The clock of the history interval (tests inject their own).
    void SetTickSource(TTickSource Source) { tickSource_ = std::move(Source); }

    // --- Scroll bars -------------------------------------------------------------------------
    void UpdateScrollBars();
    QScrollBar* HorzScrollBar() const { return hBar_; }
    QScrollBar* VertScrollBar() const { return vBar_; }
    // A scroll request of a bar (codes of the platform's scroll messages).
    void ScrollMessage(bool Vertical, int Code, int Position);

    // --- Units, clipboard, printing -----------------------------------------------------------
    virtual int GetSourceUnit() const { return composition_ ? composition_->SourceUnit() : 0; }
    virtual int GetDistanceUnit() const { return composition_ ? composition_->DistanceUnit() : 0; }
    virtual int GetSquareUnit() const { return composition_ ? composition_->SquareUnit() : 0; }
    // Puts the client area on the clipboard as PNG and BMP.
    void CopyToClipboard();
    void PrintView(const QString& Title);

    // --- Automation ------------------------------------------------------------------------------
    // The live twin (not counted); GetAutoObject makes it on first request (ContainerAuto.cpp).
    TTwinAnchor AutoObject;
    ComPtr<IDispatch> GetAutoObject();

    // --- Dynamic operations ------------------------------------------------------------------
    virtual void DoViewChanged();
    virtual void DoLayerViewChanged() {}
    virtual void DoScaleChange()
    {
        if (OnScaleChange)
            OnScaleChange(this);
    }
    virtual void DoValidateScale(double& Scale)
    {
        if (OnValidateScale)
            OnValidateScale(this, Scale);
    }
    virtual void DoCompositionChanged() {}
    virtual void DoBeforeContentDraw();
    virtual void DoAfterContentDraw();
    virtual void DoBeforePaint();
    virtual void DoAfterPaint();
    virtual void DoStatusMessage(const QString& Text)
    {
        if (OnStatusMessage)
            OnStatusMessage(this, Text);
    }
    void ClearStatusMessage() { DoStatusMessage(QString()); }
    virtual void DoGetQuickInfo(const TFlatPoint& FlatPos, QString& QuickInfo)
    {
        if (OnGetQuickInfo)
            OnGetQuickInfo(this, FlatPos, QuickInfo);
    }
    virtual TContainerGridType GetGridType() const { return gridType_; }
    virtual double GetGridSizeX() const { return gridSizeX_; }
    virtual double GetGridSizeY() const { return gridSizeY_; }
    virtual TColor GetGridColor() const { return gridColor_; }

    // --- ICompositionView --------------------------------------------------------------------
    void RefreshContent() override;
    void InvalidateContent() override { InvalidateContent(true, true); }
    void Repaint() override { update(); }
    TColor GetBackColor() const override { return color_; }
    void SetBackColor(TColor Value) override { SetColor(Value); }
    double GetViewScale() const override { return viewScale_; }
    void CenterViewAt(const TFlatPoint& Center, double Scale) override { CenterViewAt(Center, 0, Scale); }
    void ShowFullExtent() override { ShowFullExtent(0); }
    TFlatRect GetViewFlatExtent() const override { return GetViewFlatRect(); }
    void DrawGrid(TCanvas& Canvas, TCoordinateTransformator& Transformator, bool Above) override;
    bool ShowsGrid() const override { return showGrid_; }

    // --- Interaction modes ---------------------------------------------------------------------
    using TTrackingEvent = std::function<void(TCustomContainer*, const TFlatPoint&, TFlatPoint&)>;
    using TTrackedEvent = std::function<void(TCustomContainer*, TFlatPoint&, bool&)>;
    using TFlatPosEvent = std::function<void(TCustomContainer*, const TFlatPoint&)>;
    using TPopupMenuEvent = std::function<void(TCustomContainer*, QMenu*&, bool&)>;
    using TMeasureDistanceEvent = std::function<void(TCustomContainer*, double Length, double LastLength, double DeltaX,
                                                     double DeltaY, double Azimuth, double Angle)>;
    using TMeasureSquareEvent =
        std::function<void(TCustomContainer*, double Square, double Perimeter, double LastLength, double DeltaX,
                           double DeltaY, double Azimuth, double Angle)>;
    TNotifyEvent OnModeChange, OnBeforePopupMenu, OnAfterPopupMenu;
    TTrackingEvent OnTracking;
    TTrackedEvent OnTracked;
    TFlatPosEvent OnTrackedObject, OnCursorPosChange;
    TPopupMenuEvent OnPopupMenu;
    TMeasureDistanceEvent OnMeasureDistance;
    TMeasureSquareEvent OnMeasureSquare;
    // The context menu of the view (not owned).
    QMenu* PopupMenu = nullptr;

    TContainerModeHandler* AddModeHandler(const TContainerModeHandlerClass& HandlerClass, int Key);
    TContainerModeHandler* FindModeHandler(const TContainerModeHandlerClass& HandlerClass, int Key) const;
    TContainerModeHandler* FindModeHandlerByName(const QString& Name) const;
    bool SetModeByClassName(const QString& Name, int Group, int Item);
    // Nil class: no mode.
    virtual void SetMode(const TContainerModeHandlerClass* HandlerClass, int Key, int Group, int Item);
    bool ActivateMode(TContainerModeHandler* Handler, int Group, int Item);
    int ModeHandlerCount() const { return static_cast<int>(modeHandlers_.size()); }
    TContainerModeHandler* GetModeHandler(int Index) const;
    TContainerModeHandler* CurrentMode() const { return currentMode_; }
    virtual int GetModeCursor(TShiftState Shift, int X, int Y);
    // The action update of the view: the modes bring their state up to date. Runs whenever the
    // application goes idle while the view is shown, and when the tool bars refresh.
    void InitiateAction();
    void UpdateAction() override { InitiateAction(); }
    bool WantsActionUpdate() const override { return isVisible(); }
    virtual TCompositionLayer* GetCurrentLayer() { return nullptr; }
    // The shared layer transformator bound to Layer (nil: the current layer); use it at once.
    TContainerLayerTransformator* GetLayerTransformator(TCompositionLayer* Layer);
    TContainerOutputTransformator& OutputTransformator() { return *outputTransformator_; }
    virtual void DoModeChange()
    {
        if (OnModeChange)
            OnModeChange(this);
    }
    virtual void DoMeasureDistance(double Length, double LastLength, double DeltaX, double DeltaY, double Azimuth,
                                   double Angle);
    virtual void DoMeasureSquare(double Square, double Perimeter, double LastLength, double DeltaX, double DeltaY,
                                 double Azimuth, double Angle);
    bool Destroying() const { return destroying_; }

    // --- Input and point tracking ----------------------------------------------------------------
    // Ends every point input when the user cancels.
    bool Tracking() const { return tracking_; }
    bool InputFinished() const { return inputFinished_; }
    int TrackCommand() const { return trackCommand_; }
    void SetTrackCommand(int Value) { trackCommand_ = Value; }
    bool SnapAllowed = true;
    bool SnapCursorMoves = false;
    bool SnapToCellCentres = false;
    int GridCellsX = 0, GridCellsY = 0;
    TPoint PopupPoint() const { return popupPoint_; }
    bool PopupShown() const { return popupShown_; }
    TPoint CrossCursorPos() const { return crossCursorPos_; }

    void TrackLoop(uint8_t Kind, TCompositionLayer* Layer);
    TFlatPoint TrackPoint(TCompositionLayer* Layer);
    TFlatRect TrackGridCell(const TFlatPoint& CellStep, bool SnapToCellCentres, TCompositionLayer* Layer);
    TFlatRect TrackEllipseRect();
    TFlatRect TrackFilledEllipseRect();
    TFlatRect TrackDividedRect(int DivisionsX, int DivisionsY);
    using TFillColorHandler = std::function<void(TColor&, bool&)>;
    TFlatRect TrackSelectionRect(TFillColorHandler FillColorHandler, bool& RightToLeft);
    TFlatRect TrackFilledRect();
    TFlatRect TrackAspectRect(int Width, int Height);
    TFlatRect TrackZoomRect();
    // Circles: the centre and the radius.
    void TrackCircle(TFlatPoint& Center, double& Radius);
    void TrackSelectionCircle(TFillColorHandler FillColorHandler, TFlatPoint& Center, double& Radius,
                              bool& RightToLeft);
    void TrackFilledCircle(TFlatPoint& Center, double& Radius);
    std::unique_ptr<TShapeFigure> TrackMultipoint(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackPolyline(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackSegment(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackPolygon(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackFilledPolygon(int ShapeType, TCompositionLayer* Layer);
    // The same inputs in the model coordinates of Layer.
    TModelPoint TrackPointForLayer(TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackCircleForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackSelectionCircleForLayer(int ShapeType, TCompositionLayer* Layer,
                                                                  TFillColorHandler FillColorHandler,
                                                                  bool& RightToLeft);
    std::unique_ptr<TShapeMultipart> TrackFilledCircleForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackEllipseForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackFilledEllipseForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackDividedRectForLayer(int ShapeType, TCompositionLayer* Layer, int DivisionsX,
                                                              int DivisionsY);
    std::unique_ptr<TShapeMultipart> TrackSelectionRectForLayer(int ShapeType, TCompositionLayer* Layer,
                                                                TFillColorHandler FillColorHandler, bool& RightToLeft);
    std::unique_ptr<TShapeMultipart> TrackFilledRectForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeFigure> TrackMultipointForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackPolygonForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackFilledPolygonForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackPolylineForLayer(int ShapeType, TCompositionLayer* Layer);
    std::unique_ptr<TShapeMultipart> TrackSegmentForLayer(int ShapeType, TCompositionLayer* Layer);

    int GetTrackPointCount() const;
    TFlatPoint GetTrackPoint(int Index) const;
    TPoint GetTrackPointPixel(int Index);
    void ClearTrackPoints();
    uint8_t GetTrackKind() const;
    void SetTrackKind(uint8_t Kind);
    TFlatPoint GetCellStep() const;
    void SetCellStep(const TFlatPoint& Step);
    TFlatPoint GetTrackPosition() const;
    TTrackState& GetTrackState() { return *trackState_; }
    void AdjustTrackPosition(const TFlatPoint& Previous, TFlatPoint& Pos);
    virtual void AddTrackPoint(TFlatPoint& Pos, bool& Continue);
    void ConstrainTrackAngle(const TFlatPoint& Pos, TFlatPoint& Result);
    // The point-input menu, created on first use.
    QMenu* TrackMenu();

    virtual bool GetSnapEnabled() { return false; }
    virtual void SetSnapEnabled(bool) {}
    virtual void SnapPoint(const TFlatPoint& Pos, TCompositionLayer* Layer, TFlatPoint& Result);
    virtual void SnapCursorPoint(const TFlatPoint& Point, TCompositionLayer* Layer, TFlatPoint& Result);
    virtual void DoTracking(const TFlatPoint& PreviousPos, TFlatPoint& CurrentPos);
    virtual void DoTracked(TFlatPoint& FlatPos, bool& Continue);
    virtual void DoTrackedObject(const TFlatPoint& Pos);
    virtual void DoCursorPosChange(const TFlatPoint& FlatPos);
    virtual void DoTrackCommand(TFlatPoint&, TCompositionLayer*) {}
    virtual void DoTrackQuery(const TFlatPoint&, TFlatPoint&) {}
    virtual void DoTrackNotify() {}
    virtual void DoPopupMenu();
    virtual void DoBeforePopupMenu()
    {
        if (OnBeforePopupMenu)
            OnBeforePopupMenu(this);
    }
    virtual void DoAfterPopupMenu()
    {
        if (OnAfterPopupMenu)
            OnAfterPopupMenu(this);
    }

    // Highlighting: a shrinking circle and a flash at a point, a flash along points.
    void HighlightPoint(const TModelPoint& Point, TCompositionLayer* Layer);
    void HighlightFlatPoint(const TFlatPoint& Point);
    using THighlightCallback = std::function<void(TCanvas&)>;
    void HighlightPolyline(const TModelPoint* Points, int Count, int Kind, const THighlightCallback& Callback,
                           bool SkipDuplicates, TCompositionLayer* Layer);
    void HighlightFlatPolyline(const TFlatPoint* Points, int High, int Kind, const THighlightCallback& Callback,
                               bool SkipDuplicates);
    void FlashPixels(const TPoint* Points, int High, int Kind, const THighlightCallback& Callback, bool SkipDuplicates);

    void UpdateCursor();
    int CursorOverride() const { return cursorOverride_; }
    // The modifier keys and buttons as the last input event reported them.
    Qt::KeyboardModifiers InputModifiers() const { return modifiers_; }
    Qt::MouseButtons InputButtons() const { return buttonsDown_; }
    void SetCursorOverride(int Value);
    void HideCrossCursor();
    void ShowCrossCursor();
    void CrossCursorLines(TCanvas& Canvas);
    // Waits up to Milliseconds; False as soon as a key press, a wheel or a button press is pending.
    bool WaitNoInput(int Milliseconds);
    // The clock-free hook the waits use (tests shorten the flash waits with it).
    static void SetFlashWaitScale(double Scale);

protected:
    void paintEvent(QPaintEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void wheelEvent(QWheelEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void keyReleaseEvent(QKeyEvent* Event) override;
    void enterEvent(QEnterEvent* Event) override;
    void leaveEvent(QEvent* Event) override;
    void focusInEvent(QFocusEvent* Event) override;
    void focusOutEvent(QFocusEvent* Event) override;
    bool event(QEvent* Event) override;
    // The platform's side of the input, after the modes.
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseMove(TShiftState Shift, int X, int Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);

private:
    // The image a paint shows from its top-left corner: the buffer itself when nothing lies on
    // top, else frame_ with the master's frame and the exclusive-or layer.
    const QImage& composeFrame();
    void layoutScrollBars();
    void scrollTo(bool Vertical, int Position);
    void shiftContent(int DX, int DY);
    int64_t now() const { return tickSource_ ? tickSource_() : SteadyTickCount(); }

    QPointer<TComposition> composition_;
    QMetaObject::Connection compositionGone_;
    TColor color_;
    TScrollStyle scrollBars_ = ssBoth;
    TContainerBorderStyle borderStyle_ = TContainerBorderStyle::bsSingle;
    double viewScale_ = 1;
    TFlatPoint origin_{0, 0};
    bool allowScaleXY_ = false;
    double scaleXY_ = 0;
    double sizeFactor_ = 1;
    bool showGrid_ = false;
    double gridSizeX_ = 1, gridSizeY_ = 1;
    TContainerGridType gridType_ = cgtCrossesBeneath;
    TColor gridColor_ = 0x808080;

    int drawState_ = INT32_MAX;
    QRect invalidRect_;
    bool clearBackground_ = false;
    std::unique_ptr<TObject> updateData_;
    bool backgroundDone_ = false;
    bool contentComplete_ = false;
    int invalidateLock_ = 0;
    int updateLock_ = 0;
    bool destroying_ = false;
    std::deque<TContainerView> history_;
    int64_t lastHistoryTick_ = 0;
    bool restoringHistory_ = false;
    TTickSource tickSource_;

    QImage contentBitmap_;
    QImage overlayBitmap_;
    bool overlayReady_ = false;
    QImage screenLayer_;
    QImage frame_;
    bool screenLayerUsed_ = false;
    QImage scrollPreview_;
    TPoint mouseDownPoint_{0, 0};
    void drawTrackOverlay();
    void addTrackPointAt(const TPoint& Pixel);
    bool trackMessage(QEvent* Event);
    friend class TTrackFilter;
    TTrackFilter* trackFilter_ = nullptr;
    void detachTrackFilter();
    std::unique_ptr<TTrackState> trackState_;
    bool tracking_ = false;
    bool inputFinished_ = true;
    int trackCommand_ = -1;
    TPoint popupPoint_{0, 0};
    bool popupShown_ = false;
    TPoint crossCursorPos_{-1, -1};
    int cursorOverride_ = 0;
    QMenu* trackMenu_ = nullptr;
    bool crossDrawn_ = false;
    // A left press in the view that its release may turn into a click.
    bool clickArmed_ = false;
    // Point input waits while one of the scroll bars has a press.
    bool trackPaused_ = false;
    void pauseTrackingForScrollBar(QScrollBar& Bar, const QPoint& At);
    bool handleCreated_ = false;
    // The keys and buttons of the last input event (what the input handlers test).
    Qt::KeyboardModifiers modifiers_;
    Qt::MouseButtons buttonsDown_;
    TPaintFlatTransformator transformator_;
    std::vector<std::unique_ptr<TContainerModeHandler>> modeHandlers_;
    TContainerModeHandler* currentMode_ = nullptr;
    std::unique_ptr<TContainerOutputTransformator> outputTransformator_;
    std::unique_ptr<TContainerLayerTransformator> layerTransformator_;

    QScrollBar* hBar_ = nullptr;
    QScrollBar* vBar_ = nullptr;
    bool settingBars_ = false;

    // ==== Navigation, undo blocks and the view's drawing surfaces ==============================
    // Defined in ContainsNav.cpp and ContSurfaces.cpp; kept together at the end of the class.
public:
    // One candidate of FindNearestItem: a model point, its kind (kind 5 is never picked) and its
    // mark (0 = unmarked).
    struct TNearestItem {
        TModelPoint Point;
        uint8_t Kind = 0;
        uint8_t Mark = 0;
    };
    // The index of the item nearest to Point (first on ties) when it lies within the pick radius,
    // measured in the model units of Layer (the view's transformator set to the layer); else -1.
    int FindNearestItem(TCoordinateTransformator& Layer, const std::vector<TNearestItem>& Items,
                        const TModelPoint& Point, bool OnlyMarked);
    virtual TUndoList* GetUndoList() { return nullptr; }
    // A named block of GetUndoList's list; both do nothing without a list.
    void BeginUndo(const QString& Caption);
    void EndUndo();

    // The rectangle input of the interactive zooms and of SetMasterViewByRect: the flat rectangle
    // the user drew with the aspect AspectX : AspectY, or nothing when the input ended as a click
    // (a rectangle under 3 pixels); Esc raises EAbort. Without it the zooms track the rectangle
    // with the view's own point input and SetMasterViewByRect does nothing.
    using TRectInput = std::function<std::optional<TFlatRect>(TCustomContainer&, int AspectX, int AspectY)>;
    TRectInput RectInput;
    void ZoomInByRect();
    void ZoomOutByRect();
    // Waits for a click of the left button in the view (Esc: silent EAbort), then pans by dragging.
    void PanInteractive();
    // Drags the master's frame drawn in this view from MouseDownPoint until the left button is
    // released; the master then moves to where the frame was dropped. Runs only while the left
    // button is down (or with Force) and a master is set.
    void DragMasterFrame(bool Force = false);
    void SetMasterViewByRect();

    // The six surfaces, made on first request and re-attached to their buffer at every request.
    TContainerSurface* GetContentModelSurface();
    TContainerSurface* GetMemoryModelSurface();
    TContainerSurface* GetScreenModelSurface();
    TContainerSurface* GetContentDeviceSurface();
    TContainerSurface* GetMemoryDeviceSurface();
    TContainerSurface* GetScreenDeviceSurface();

private:
    friend class TContainerSurface;
    TContainerSurface* surfaceOfKind(int Kind);
    // The six surfaces and the canvases they draw on (ContSurfaces.cpp).
    struct TContainerSurfaces;
    struct TContainerSurfacesDeleter {
        void operator()(TContainerSurfaces* Surfaces) const;
    };
    std::unique_ptr<TContainerSurfaces, TContainerSurfacesDeleter> surfaces_;
};

// Every living view, in creation order.
const std::vector<TCustomContainer*>& ContainerList();

void InitializeContains();
void FinalizeContains();

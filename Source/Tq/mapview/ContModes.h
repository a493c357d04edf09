// Interaction modes of the map view: the base every mode derives from (input, paint and view
// hooks, the information a tool bar shows), the built-in navigation and measuring modes, the mode
// driven by a script's events object, and TContainer, the view with a Mode property.
#pragma once
#include "ContTrack.h"
#include "Contains.h"
#include "OleAuto.h"

#include <QString>

#include <memory>

class QPainter;
class TCContainerModeHandler;
class TCompositionLayer;
class TCanvas;
class TCoordinateTransformator;
class TCustomMenu;

// A handler class as a value: its name and how to make one (the class reference of the modes).
struct TContainerModeHandlerClass {
    QString ClassName;
    std::unique_ptr<TContainerModeHandler> (*Create)(TCustomContainer* Container, int Key);
};

// The class value of handler type T (T::StaticClassName names it).
template <class T>
const TContainerModeHandlerClass& ModeHandlerClass()
{
    static const TContainerModeHandlerClass cls{
        QString::fromLatin1(T::StaticClassName),
        [](TCustomContainer* Container, int Key) -> std::unique_ptr<TContainerModeHandler> {
            return std::make_unique<T>(Container, Key);
        }};
    return cls;
}

// What GetInfo reports for a mode.
struct TContainerModeInfo {
    QString Caption;
    QString Hint;
    QString ButtonCaption;
    int ImageIndex = 361;
    bool Enabled = true;
    int ShortCut = 0;
    int Category = 255;
    int Order = 255;
};

class TContainerModeHandler {
public:
    static constexpr const char* StaticClassName = "TContainerModeHandler";
    TContainerModeHandler(TCustomContainer* Container, int Key);
    virtual ~TContainerModeHandler();
    TContainerModeHandler(const TContainerModeHandler&) = delete;
    TContainerModeHandler& operator=(const TContainerModeHandler&) = delete;

    virtual const TContainerModeHandlerClass& ClassType() const = 0;
    QString ClassName() const { return ClassType().ClassName; }

    TCustomContainer* Container() const { return container_; }
    int Key() const { return key_; }
    int Group = -1;
    int Item = -1;
    bool AutoCreated = false;
    // The link to the automation adapter (TCContainerModeHandler); the adapter is created on first
    // request and forgets the handler when the handler goes first.
    TTwinAnchor AutoObject;
    ComPtr<IDispatch> GetAutoObject();

    // --- Virtual operations --------------------------------------------------------------------
    virtual void UpdateState() {}
    virtual int GetCursor(TShiftState Shift, int X, int Y);
    virtual void MouseMove(TShiftState Shift, int X, int Y);

    // --- Dynamic operations -------------------------------------------------------------------
    virtual void Activate() {}
    virtual void Deactivate() {}
    virtual void GetInfo(TContainerModeInfo& Info);
    virtual int GetGroupCount() { return 0; }
    virtual void GetGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex);
    virtual void GetItem(int Group, int Item, QString& Name, int& ImageIndex, bool& Enabled, int& ShortCut);
    virtual bool IsOwnerDraw() { return false; }
    virtual void DrawItem(int Group, int Item, const QRect& Rect, TCanvas& Canvas);
    virtual void GetName(QString& Name);
    // Every event the view receives, before the view's own handling; Handled keeps it from the view.
    virtual void WndProc(QEvent* Message, bool& Handled);
    virtual void HandleCreated() {}
    virtual bool WantsInput() { return false; }
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled);
    virtual void MouseWheel(TShiftState Shift, const TPoint& MousePos, bool Down, bool& Handled);
    virtual void MouseEnter() {}
    virtual void MouseLeave() {}
    virtual bool WantsKeys() { return false; }
    virtual void KeyDown(int& Key, TShiftState Shift);
    virtual void KeyUp(int& Key, TShiftState Shift);
    virtual void KeyPress(QChar& Key);
    virtual void PopupMenu(int X, int Y, QMenu* Menu, bool& Handled);
    virtual void AfterPopup() {}
    virtual void TrackingPosition(const TFlatPoint& Previous, TFlatPoint& Pos);
    virtual void PointTracked(TFlatPoint& Pos, bool& Continue);
    virtual void ViewChanged() {}
    virtual void BeforeContentDraw() {}
    virtual void AfterContentDraw() {}
    virtual void BeforeLayerDraw(TCompositionLayer* Layer, TCanvas& Canvas, TCoordinateTransformator& Transformator);
    virtual void AfterLayerDraw(TCompositionLayer* Layer, TCanvas& Canvas, TCoordinateTransformator& Transformator);
    virtual void BeforePaint() {}
    virtual void AfterPaint() {}

    // --- Mode information ---------------------------------------------------------------------
    QString GetName();
    int GetModeImageIndex();
    QString GetModeCaption();
    QString GetModeHint();
    QString GetModeButtonCaption();
    bool GetModeEnabled();
    int GetModeShortCut();
    void GetModeCategory(int& Category, int& Order);
    bool IsModeCurrent() const;
    bool ModeHasGroups() { return GetGroupCount() > 0; }

private:
    TCustomContainer* container_;
    int key_;
};

// Shortcut values: the key code with the modifier bits of the platform's shortcuts.
inline constexpr int scShift = 0x2000;
inline constexpr int scCtrl = 0x4000;
inline constexpr int scAlt = 0x8000;

// Handler types of the built-in modes implement their class value with this helper.
template <class T, class Base>
class TContainerModeOf : public Base {
public:
    using Base::Base;
    const TContainerModeHandlerClass& ClassType() const override { return ModeHandlerClass<T>(); }
};

// The script-driven mode and the adapter come with the built-in modes below.

// The common base of the three navigation modes; zooming is refused while nothing is shown.
class TContainerModeNavigate : public TContainerModeHandler {
public:
    using TContainerModeHandler::TContainerModeHandler;
};

class TContainerModeZoomIn : public TContainerModeOf<TContainerModeZoomIn, TContainerModeNavigate> {
public:
    static constexpr const char* StaticClassName = "TContainerModeZoomIn";
    using TContainerModeOf::TContainerModeOf;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    // The labelled cursor of the mode; Dragging while the left button is down.
    static int ModeCursor(bool Dragging);
};

class TContainerModeZoomOut : public TContainerModeOf<TContainerModeZoomOut, TContainerModeNavigate> {
public:
    static constexpr const char* StaticClassName = "TContainerModeZoomOut";
    using TContainerModeOf::TContainerModeOf;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    static int ModeCursor(bool Dragging);
};

class TContainerModePan : public TContainerModeOf<TContainerModePan, TContainerModeNavigate> {
public:
    static constexpr const char* StaticClassName = "TContainerModePan";
    using TContainerModeOf::TContainerModeOf;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    static int ModeCursor(bool Dragging);
};

// The measures shown while a distance or an area is entered (flat units, radians).
struct TTrackMeasures {
    double LastLength = 0;
    double DeltaX = 0;
    double DeltaY = 0;
    double Azimuth = 0;
    double Angle = 0;
};
// Points P[0..n-1] entered, C the cursor; n >= 1. North is azimuth 0, west pi/2.
TTrackMeasures ComputeTrackMeasures(const std::vector<TFlatPoint>& Points, const TFlatPoint& C);

class TContainerModeMeasure : public TContainerModeHandler {
public:
    using TContainerModeHandler::TContainerModeHandler;
    ~TContainerModeMeasure() override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    void MouseMove(TShiftState Shift, int X, int Y) override;

protected:
    virtual bool IsArea() const = 0;
};

class TContainerModeMeasureDistance : public TContainerModeOf<TContainerModeMeasureDistance, TContainerModeMeasure> {
public:
    static constexpr const char* StaticClassName = "TContainerModeMeasureDistance";
    using TContainerModeOf::TContainerModeOf;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetCursor(TShiftState, int, int) override { return 125; }

protected:
    bool IsArea() const override { return false; }
};

class TContainerModeMeasureSquare : public TContainerModeOf<TContainerModeMeasureSquare, TContainerModeMeasure> {
public:
    static constexpr const char* StaticClassName = "TContainerModeMeasureSquare";
    using TContainerModeOf::TContainerModeOf;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetCursor(TShiftState, int, int) override { return 126; }

protected:
    bool IsArea() const override { return true; }
};

// The interactive zooms of the zoom modes: the user draws a rectangle with the client area's
// aspect; a click zooms by one step at the cursor instead.
void ZoomInByRectOf(TCustomContainer& View);
void ZoomOutByRectOf(TCustomContainer& View);

enum TContainerMode : uint8_t { cmNone, cmZoomIn, cmZoomOut, cmPan, cmMeasureDistance, cmMeasureSquare, cmCustom };

// The map view with the built-in modes and a Mode property.
class TContainer : public TCustomContainer {
public:
    explicit TContainer(QWidget* Parent = nullptr);
    TContainerMode Mode() const;
    void SetMode(TContainerMode Value);
    using TCustomContainer::SetMode;
};

// --- Zoom animation ---------------------------------------------------------------------------

// Settings of the rectangle zoom animation: style 0 none, 1 outline, 2 filled; a fast divisor of
// 0 shows no fast animation.
struct TZoomAnimationSettings {
    int Style = 2;
    int DurationMs = 400;
    int FastDivisor = 0;
};
TZoomAnimationSettings& ZoomAnimationSettings();
// The clock the animation runs on, in milliseconds from any fixed origin; tests replace it. An
// empty function restores the real one.
void SetZoomAnimationClock(std::function<double()> nowMs);

// (sin((t - 0.5) pi) + 1) / 2: slow at both ends.
double EaseCos(double T);

// Stretches the Source rectangle of SourceImage from the rectangle From to To on Canvas over the
// animation's duration; uncovered bands are filled with FillColour and Flush shows each frame.
// Exceptions inside are swallowed. The process priority is left alone: raising it to real time
// needs privileges a user does not have.
// One frame: the picture stretched into Current, what Previous covered besides filled with Fill.
void DrawZoomAnimationFrame(QImage& Canvas, const QRect& Previous, const QRect& Current, const QImage& Picture,
                            const QColor& Fill);
void AnimateZoom(QImage& Canvas, QRect From, QRect To, bool Fast, TColor FillColour, QRect Source,
                 const QImage& SourceImage, const std::function<void()>& Flush);

/*
 * Decides how a map view reacts to the mouse: zooming by rectangle, panning, measuring a distance
 * or an area, and drawing the animation of a zoom. The handler base gives neutral answers to the
 * hooks, and the built-in modes override the few they need. TContainer registers those modes and
 * recognises the current one by the address of its class object. A left press goes from the
 * handler to a tracking call on the view; for the zooms, a click without a drag comes back as an
 * exception. The animation draws on an image passed in, using process-wide settings and a
 * replaceable clock.
 */
#include "ContModes.h"

#include "Cursors.h"
#include "ScopeCleanup.h"
#include "GeomDefsText.h"
#include "Shapes.h"
#include "SysUtils.h"

#include <QMenu>
#include <QPainter>
#include <QRegion>

#include <chrono>
#include <cmath>
#include <numbers>

namespace ContModesTexts {
// User-visible texts. Button captions are broken in two with \r\n, while the plain captions stay
// on one line. The Dragging and Idle pairs further down are cursor labels, and ModeCursor picks
// between them.
const QString SZoomInCaption = QStringLiteral("Увеличение");
const QString SZoomInButton = QStringLiteral("Увеличение\r\nизображения");
const QString SZoomInHint = QStringLiteral("Режим увеличения изображения");
const QString SZoomOutCaption = QStringLiteral("Уменьшение");
const QString SZoomOutButton = QStringLiteral("Уменьшение\r\nизображения");
const QString SZoomOutHint = QStringLiteral("Режим уменьшения изображения");
const QString SPanCaption = QStringLiteral("Панорамирование");
const QString SPanButton = QStringLiteral("Панорамирование\r\nизображения");
const QString SPanHint = QStringLiteral("Режим панорамирования изображения");
const QString SDistanceCaption = QStringLiteral("Измерение расстояний");
const QString SDistanceButton = QStringLiteral("Измерение\r\nрасстояний");
const QString SDistanceHint = QStringLiteral("Режим измерения расстояний");
const QString SSquareCaption = QStringLiteral("Измерение площадей");
const QString SSquareButton = QStringLiteral("Измерение\r\nплощадей");
const QString SSquareHint = QStringLiteral("Режим измерения площадей");
const QString SZoomInDragging = QStringLiteral("Указание новой видимой области\r\n$i1(Esc - отмена операции)");
// The 25% here and the 20% in the zoom-out label are only text; the real steps are taken by
// ZoomInAt and ZoomOutAt, so a change there has to be repeated here. The two figures undo each
// other: 1.25 * 0.8 = 1.
const QString SZoomInIdle = QStringLiteral("Нажмите и удерживайте левую кнопку для\r\nуказания новой видимой "
                                           "области.\r\nЩелчок - увеличение изображения на 25%");
const QString SZoomOutDragging =
    QStringLiteral("Указание области, куда уменьшится текущая\r\n$i1(Esc - отмена операции)");
const QString SZoomOutIdle = QStringLiteral("Нажмите и удерживайте левую кнопку для\r\nуказания области, куда "
                                            "уменьшится текущая.\r\nЩелчок - уменьшение изображения на 20%");
const QString SPanDragging = QStringLiteral("Перемещение видимой области изображения\r\n$i1(Esc - отмена операции)");
const QString SPanIdle =
    QStringLiteral("Нажмите и удерживайте левую кнопку для\r\nперемещения видимой области изображения");
} // namespace ContModesTexts

using namespace ContModesTexts;

namespace {

// Equal to the initial ImageIndex of TContainerModeInfo in the header; change both together, or a
// fresh structure and one filled by the base GetInfo will differ.
constexpr int DefaultModeImage = 361;

// The navigation modes use this as their Enabled state, so they are offered only while the view
// has a non-empty extent. View is dereferenced unchecked and must not be null.
bool HasFullExtent(TCustomContainer* View) { return !FlatRectIsEmpty(View->GetFullExtent()); }

} // namespace

// ---------------------------------------------------------------------------------------------
// TContainerModeHandler

TContainerModeHandler::TContainerModeHandler(TCustomContainer* Container, int Key) : container_(Container), key_(Key) {}

TContainerModeHandler::~TContainerModeHandler() = default;

int TContainerModeHandler::GetCursor(TShiftState, int, int) { return 0; }

void TContainerModeHandler::MouseMove(TShiftState, int, int) {}

// Overwrites every field, so a structure reused from another mode keeps nothing of it. Category
// and Order of 255 lie above the values used by the built-in modes, which are 20 and 30 for the
// category and 10 to 30 for the order.
void TContainerModeHandler::GetInfo(TContainerModeInfo& Info)
{
    Info.Caption.clear();
    Info.Hint.clear();
    Info.ButtonCaption.clear();
    Info.ImageIndex = DefaultModeImage;
    Info.Enabled = true;
    Info.ShortCut = 0;
    Info.Category = 255;
    Info.Order = 255;
}

// Goes with the base GetGroupCount of 0: a mode without groups reports an empty name, no items and
// no image.
void TContainerModeHandler::GetGroup(int, QString& Name, int& ItemCount, int& ImageIndex)
{
    Name.clear();
    ItemCount = 0;
    ImageIndex = -1;
}

void TContainerModeHandler::GetItem(int, int, QString& Name, int& ImageIndex, bool& Enabled, int& ShortCut)
{
    Name.clear();
    ImageIndex = DefaultModeImage;
    Enabled = true;
    ShortCut = 0;
}

void TContainerModeHandler::DrawItem(int, int, const QRect&, TCanvas&) {}

// Drops the first letter of the class name, so "TContainerModePan" becomes "ContainerModePan".
// Renaming a StaticClassName therefore changes the mode's name too.
void TContainerModeHandler::GetName(QString& Name) { Name = ClassName().mid(1); }

// The base event hooks that clear Handled leave the event to the view; an override has to set it
// to true to claim the event.
void TContainerModeHandler::WndProc(QEvent*, bool& Handled) { Handled = false; }

void TContainerModeHandler::MouseDown(TMouseButton, TShiftState, int, int, bool& Handled) { Handled = false; }

void TContainerModeHandler::MouseUp(TMouseButton, TShiftState, int, int, bool& Handled) { Handled = false; }

void TContainerModeHandler::MouseWheel(TShiftState, const TPoint&, bool, bool& Handled) { Handled = false; }

void TContainerModeHandler::KeyDown(int&, TShiftState) {}

void TContainerModeHandler::KeyUp(int&, TShiftState) {}

void TContainerModeHandler::KeyPress(QChar&) {}

// Unlike the mouse hooks, this leaves Handled as the caller set it. PointTracked below likewise
// leaves Continue alone.
void TContainerModeHandler::PopupMenu(int, int, QMenu*, bool&) {}

void TContainerModeHandler::TrackingPosition(const TFlatPoint&, TFlatPoint&) {}

void TContainerModeHandler::PointTracked(TFlatPoint&, bool&) {}

void TContainerModeHandler::BeforeLayerDraw(TCompositionLayer*, TCanvas&, TCoordinateTransformator&) {}

void TContainerModeHandler::AfterLayerDraw(TCompositionLayer*, TCanvas&, TCoordinateTransformator&) {}

// Convenience form of the virtual GetName(QString&); a mode changes its name by overriding that
// one, and this overload follows.
QString TContainerModeHandler::GetName()
{
    QString name;
    GetName(name);
    return name;
}

namespace {
// Runs the virtual GetInfo afresh for each call, so the getters below report the state of the
// moment, such as Enabled after the extent has changed. Each getter builds the whole structure for
// one field; call GetInfo directly when several are needed.
TContainerModeInfo InfoOf(TContainerModeHandler& H)
{
    TContainerModeInfo info;
    H.GetInfo(info);
    return info;
}
} // namespace

int TContainerModeHandler::GetModeImageIndex() { return InfoOf(*this).ImageIndex; }
QString TContainerModeHandler::GetModeCaption() { return InfoOf(*this).Caption; }
QString TContainerModeHandler::GetModeHint() { return InfoOf(*this).Hint; }
QString TContainerModeHandler::GetModeButtonCaption() { return InfoOf(*this).ButtonCaption; }
bool TContainerModeHandler::GetModeEnabled() { return InfoOf(*this).Enabled; }
int TContainerModeHandler::GetModeShortCut() { return InfoOf(*this).ShortCut; }

void TContainerModeHandler::GetModeCategory(int& Category, int& Order)
{
    const TContainerModeInfo info = InfoOf(*this);
    Category = info.Category;
    Order = info.Order;
}

// Compares handler identity, not class: a second handler of the same type is not current. A
// handler without a container answers false.
bool TContainerModeHandler::IsModeCurrent() const { return container_ && container_->CurrentMode() == this; }

// ---------------------------------------------------------------------------------------------
// Navigation modes

namespace {

// Button comes before Hint here, although the structure declares them the other way round. All
// three texts are QString, so swapped arguments would compile unnoticed.
void SetInfo(TContainerModeInfo& Info, const QString& Caption, const QString& Button, const QString& Hint, int Image,
             bool Enabled, int ShortCut, int Category, int Order)
{
    Info.Caption = Caption;
    Info.ButtonCaption = Button;
    Info.Hint = Hint;
    Info.ImageIndex = Image;
    Info.Enabled = Enabled;
    Info.ShortCut = ShortCut;
    Info.Category = Category;
    Info.Order = Order;
}

} // namespace

void TContainerModeZoomIn::GetInfo(TContainerModeInfo& Info)
{
    // The shortcut is a key code combined with a modifier bit: scAlt | 'I' is 0x8000 | 0x49 =
    // 0x8049. The three navigation modes share category 20 and are ordered 10, 20, 30.
    SetInfo(Info, SZoomInCaption, SZoomInButton, SZoomInHint, 348, HasFullExtent(Container()), scAlt | 'I', 20, 10);
}

// Static, so that ZoomInByRectOf can show the dragging cursor without having a handler at hand.
int TContainerModeZoomIn::ModeCursor(bool Dragging)
{
    return MakeLabeledCursor(Dragging ? SZoomInDragging : SZoomInIdle, 102, 0, nullptr, -1);
}

int TContainerModeZoomIn::GetCursor(TShiftState Shift, int, int) { return ModeCursor(Shift & ssLeft); }

void TContainerModeZoomIn::MouseDown(TMouseButton Button, TShiftState, int, int, bool& Handled)
{
    if (Button != mbLeft)
        return;
    // Set before the zoom starts, so the press counts as claimed even if the call below leaves by
    // an exception. Other buttons return earlier with Handled untouched.
    Handled = true;
    ZoomInByRectOf(*Container());
}

void TContainerModeZoomOut::GetInfo(TContainerModeInfo& Info)
{
    SetInfo(Info, SZoomOutCaption, SZoomOutButton, SZoomOutHint, 349, HasFullExtent(Container()), scAlt | 'O', 20, 20);
}

int TContainerModeZoomOut::ModeCursor(bool Dragging)
{
    return MakeLabeledCursor(Dragging ? SZoomOutDragging : SZoomOutIdle, 103, 0, nullptr, -1);
}

int TContainerModeZoomOut::GetCursor(TShiftState Shift, int, int) { return ModeCursor(Shift & ssLeft); }

void TContainerModeZoomOut::MouseDown(TMouseButton Button, TShiftState, int, int, bool& Handled)
{
    if (Button != mbLeft)
        return;
    Handled = true;
    ZoomOutByRectOf(*Container());
}

void TContainerModePan::GetInfo(TContainerModeInfo& Info)
{
    SetInfo(Info, SPanCaption, SPanButton, SPanHint, 351, HasFullExtent(Container()), scAlt | 'P', 20, 30);
}

// Panning changes both the label and the cursor number while dragging; the zoom modes change only
// the label.
int TContainerModePan::ModeCursor(bool Dragging)
{
    return Dragging ? MakeLabeledCursor(SPanDragging, 101, 0, nullptr, -1)
                    : MakeLabeledCursor(SPanIdle, 100, 0, nullptr, -1);
}

int TContainerModePan::GetCursor(TShiftState Shift, int, int) { return ModeCursor(Shift & ssLeft); }

void TContainerModePan::MouseDown(TMouseButton Button, TShiftState, int, int, bool& Handled)
{
    if (Button != mbLeft)
        return;
    Handled = true;
    Container()->DragPan(false, 0);
}

// ---------------------------------------------------------------------------------------------
// Interactive zooms of the zoom modes

namespace {

// The scale can move by Factor: validation would not cut it back.
bool ScaleCanChange(TCustomContainer& View, double Factor)
{
    // The tolerance grows with the scale to absorb rounding. With s = 2 and Factor = 1.001 the
    // trial value is 2.002; if the view limits it to 2, the difference of 0.002 exceeds 2e-10 and
    // the answer is false.
    const double s = View.ViewScale();
    return std::abs(View.ValidateScale(s * Factor) - s * Factor) <= s * 1e-10;
}

// Shows Cursor while Body runs and restores the previous cursor afterwards.
template <class F>
void WithCursorOverride(TCustomContainer& View, int Cursor, F&& Body)
{
    // The saved value is put back rather than a default, so overrides can nest. Restoring on scope
    // exit matters because tracking reports a click by throwing: the cursor is already back when
    // the caller's catch block runs.
    const int saved = View.CursorOverride();
    View.SetCursorOverride(Cursor);
    const auto restore = OnScopeExit([&] { View.SetCursorOverride(saved); });
    Body();
}

// QCursor::pos is in screen coordinates, while the zoom-at-point calls are given a position
// relative to the view's widget.
TPoint CursorClientPos(TCustomContainer& View)
{
    const QPoint p = View.mapFromGlobal(QCursor::pos());
    return {p.x(), p.y()};
}

} // namespace

// Tries a 0.1% enlargement first, so a view already at its scale limit does not start tracking at
// all. Exceptions other than EPointTracked pass to the caller, with the previous cursor restored.
void ZoomInByRectOf(TCustomContainer& View)
{
    if (!ScaleCanChange(View, 1.001))
        return;
    try {
        TFlatRect r;
        WithCursorOverride(View, TContainerModeZoomIn::ModeCursor(true), [&] { r = View.TrackZoomRect(); });
        View.ZoomToFlatRect(r);
    } catch (const EPointTracked&) {
        // A click without a drag: zoom in at the cursor.
        const auto repaint = OnScopeFailure([&] { View.update(); });
        // Reads the cursor where it is once tracking has ended, as the exception's own content is
        // not used.
        const TPoint p = CursorClientPos(View);
        View.ZoomInAt(&p, 2, false);
    }
}

// Reverse of ZoomInByRectOf: the drawn rectangle is where the present view should shrink to, so
// the new scale and origin are worked out here instead of by ZoomToFlatRect.
void ZoomOutByRectOf(TCustomContainer& View)
{
    if (!ScaleCanChange(View, 0.999))
        return;
    try {
        TFlatRect r;
        WithCursorOverride(View, TContainerModeZoomOut::ModeCursor(true), [&] { r = View.TrackZoomRect(); });
        View.HideCrossCursor();
        const TFlatRect view = View.GetViewFlatRect();
        const double vw = view.Right - view.Left;
        // Written as a negated comparison so that a NaN width is refused along with zero and
        // negative ones.
        if (!(vw > 0))
            return;
        // Share of the view's width taken by the rectangle. For a view from 0 to 100 and a
        // rectangle from 25 to 75, k = 0.5 and the scale is halved.
        const double k = (r.Right - r.Left) / vw;
        const double wanted = View.ViewScale() * k;
        const double s = View.ValidateScale(wanted);
        // The origin formula below divides by k, so zero, negative, infinite and NaN values have
        // to stop here.
        if (!(k > 0) || !std::isfinite(k))
            return;
        const TFlatPoint o = View.Origin();
        // If the view accepts the wanted scale, the origin moves so that the old view lands in the
        // rectangle. With origin 0, left edge 25 and k = 0.5 it becomes 0 - 25 / 0.5 = -50; the
        // view then spans -50 to 150, and the old 0 to 100 fills its middle half. If the scale was
        // limited, that fit is impossible and only the permitted scale is applied.
        if (std::abs(s - wanted) <= View.ViewScale() * 1e-10)
            View.ChangeView({o.X - (r.Left - o.X) / k, o.Y - (r.Top - o.Y) / k}, 2, s);
        else
            View.ZoomToScale(2, s);
    } catch (const EPointTracked&) {
        // A click without a drag: zoom out at the cursor.
        const auto repaint = OnScopeFailure([&] { View.update(); });
        const TPoint p = CursorClientPos(View);
        View.ZoomOutAt(&p, 2, false);
    }
}

// ---------------------------------------------------------------------------------------------
// Measuring modes

TTrackMeasures ComputeTrackMeasures(const std::vector<TFlatPoint>& Points, const TFlatPoint& C)
{
    // All measures start at zero, which is also the answer for an empty list.
    TTrackMeasures m;
    if (Points.empty())
        return m;
    const size_t n = Points.size();
    const TFlatPoint& last = Points[n - 1];
    m.LastLength = std::hypot(C.X - last.X, C.Y - last.Y);
    // Direction of the last entered segment, counted from the X axis. It stays 0 with a single
    // point or when the last two points coincide.
    double previous = 0;
    if (n >= 2) {
        const double dx = last.X - Points[n - 2].X, dy = last.Y - Points[n - 2].Y;
        if (dx != 0 || dy != 0) {
            previous = std::atan2(dy, dx);
            if (!std::isfinite(previous))
                previous = 0;
        }
    }
    m.DeltaX = C.X - last.X;
    m.DeltaY = C.Y - last.Y;
    if (m.DeltaX == 0 && m.DeltaY == 0)
        m.Azimuth = 0;
    else
        m.Azimuth = NormalizeAngle(std::atan2(m.DeltaY, m.DeltaX) - std::numbers::pi / 2);
    // Adding pi/2 turns the azimuth back into an X-axis direction, so the result is the turn from
    // the previous segment. For points (0,0), (10,0) and the cursor at (10,5), the azimuth is 0,
    // previous is 0 and the angle is pi/2, a left turn. With one point there is no segment to turn
    // from, so the azimuth is given.
    m.Angle = n == 1 ? m.Azimuth : NormalizeAngleSigned(m.Azimuth - previous + std::numbers::pi / 2);
    return m;
}

// Removes the measurements MouseMove left in the status message. A view that is itself being
// destroyed is not called.
TContainerModeMeasure::~TContainerModeMeasure()
{
    if (TCustomContainer* view = Container(); view && !view->Destroying())
        view->ClearStatusMessage();
}

void TContainerModeMeasure::MouseDown(TMouseButton Button, TShiftState, int, int, bool& Handled)
{
    if (Button != mbLeft)
        return;
    Handled = true;
    TCustomContainer* view = Container();
    // Requests a repaint on every way out, including an exception from the tracking call.
    const auto repaint = OnScopeExit([view] { view->update(); });
    if (IsArea())
        view->TrackFilledPolygon(ShapeType::Polygon, nullptr);
    else
        view->TrackPolyline(ShapeType::Polyline, nullptr);
}

void TContainerModeMeasure::MouseMove(TShiftState, int, int)
{
    TCustomContainer* view = Container();
    const int n = view->GetTrackPointCount();
    // Measures exist only during an entry with at least one point; this also meets the
    // precondition of ComputeTrackMeasures.
    if (!view->Tracking() || n < 1)
        return;
    std::vector<TFlatPoint> points;
    points.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        points.push_back(view->GetTrackPoint(i));
    const TFlatPoint c = view->GetTrackPosition();
    if (IsNullPoint(c))
        return;
    const TTrackMeasures m = ComputeTrackMeasures(points, c);
    // The cursor joins the list only after the measures are computed. Added earlier, it would be
    // the last point itself, and LastLength, DeltaX and DeltaY would all be 0. From here on the
    // length, area and perimeter include the segment still being drawn.
    points.push_back(c);
    std::unique_ptr<TShapeMultipart> shape =
        IsArea() ? CreatePolygonShape(ShapeType::Polygon) : CreatePolylineShape(ShapeType::Polyline);
    shape->SetPoints(points);
    if (IsArea())
        view->DoMeasureSquare(shape->GetArea(), shape->GetPerimeter(), m.LastLength, m.DeltaX, m.DeltaY, m.Azimuth,
                              m.Angle);
    else
        view->DoMeasureDistance(shape->GetLength(), m.LastLength, m.DeltaX, m.DeltaY, m.Azimuth, m.Angle);
}

void TContainerModeMeasureDistance::GetInfo(TContainerModeInfo& Info)
{
    // Measuring stays enabled without an extent, and its shortcut is a bare letter with no
    // modifier bit.
    SetInfo(Info, SDistanceCaption, SDistanceButton, SDistanceHint, 354, true, 'M', 30, 10);
}

void TContainerModeMeasureSquare::GetInfo(TContainerModeInfo& Info)
{
    SetInfo(Info, SSquareCaption, SSquareButton, SSquareHint, 355, true, 'S', 30, 20);
}

// ---------------------------------------------------------------------------------------------
// TContainer

TContainer::TContainer(QWidget* Parent) : TCustomContainer(Parent)
{
    // Each class is registered with 0, the same number SetMode passes when it asks for a mode. A
    // new built-in mode also needs an enum value, a case in ClassOfMode and an entry in the list
    // in Mode.
    AddModeHandler(ModeHandlerClass<TContainerModeZoomIn>(), 0);
    AddModeHandler(ModeHandlerClass<TContainerModeZoomOut>(), 0);
    AddModeHandler(ModeHandlerClass<TContainerModePan>(), 0);
    AddModeHandler(ModeHandlerClass<TContainerModeMeasureDistance>(), 0);
    AddModeHandler(ModeHandlerClass<TContainerModeMeasureSquare>(), 0);
}

namespace {
// ModeHandlerClass holds one static object per handler type, so the returned address identifies
// the type and can be compared directly. cmNone and cmCustom have no class and give null.
const TContainerModeHandlerClass* ClassOfMode(TContainerMode Mode)
{
    switch (Mode) {
    case cmZoomIn: return &ModeHandlerClass<TContainerModeZoomIn>();
    case cmZoomOut: return &ModeHandlerClass<TContainerModeZoomOut>();
    case cmPan: return &ModeHandlerClass<TContainerModePan>();
    case cmMeasureDistance: return &ModeHandlerClass<TContainerModeMeasureDistance>();
    case cmMeasureSquare: return &ModeHandlerClass<TContainerModeMeasureSquare>();
    default: return nullptr;
    }
}
} // namespace

TContainerMode TContainer::Mode() const
{
    const TContainerModeHandler* h = CurrentMode();
    if (!h)
        return cmNone;
    for (TContainerMode m : {cmZoomIn, cmZoomOut, cmPan, cmMeasureDistance, cmMeasureSquare})
        if (&h->ClassType() == ClassOfMode(m))
            return m;
    // A handler is active, but its class is none of the five built-in ones.
    return cmCustom;
}

void TContainer::SetMode(TContainerMode Value)
{
    // Setting the present mode again changes nothing; in particular, assigning cmCustom while a
    // custom mode is active keeps that mode.
    if (Value == Mode())
        return;
    // cmCustom does not say which handler is meant, so assigned over a built-in mode it switches
    // the mode off, just as cmNone does.
    if (Value == cmNone || Value == cmCustom)
        ActivateMode(nullptr, -1, -1);
    else
        TCustomContainer::SetMode(ClassOfMode(Value), 0, -1, -1);
}

// ---------------------------------------------------------------------------------------------
// Zoom animation

TZoomAnimationSettings& ZoomAnimationSettings()
{
    // One object for the whole process, returned by reference: a change made through it applies to
    // later animations of every view.
    static TZoomAnimationSettings settings;
    return settings;
}

namespace {

// The steady clock does not jump when the system time is set, so an animation cannot be cut short
// or stretched by it.
double steadyNowMs()
{
    using Ms = std::chrono::duration<double, std::milli>;
    return Ms(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::function<double()>& zoomAnimationClock()
{
    // Created on first use, so the clock can be replaced from another file's static initialisation
    // without depending on its order.
    static std::function<double()> clock = &steadyNowMs;
    return clock;
}

} // namespace

void SetZoomAnimationClock(std::function<double()> nowMs)
{
    zoomAnimationClock() = nowMs ? std::move(nowMs) : std::function<double()>(&steadyNowMs);
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1, so an animation starts and ends exactly on its rectangles.
// At 0.25 it gives about 0.146.
double EaseCos(double T) { return (std::sin((T - 0.5) * std::numbers::pi) + 1) / 2; }

namespace {

// Cuts one side of the source to the clip and the two pictures' same side by the same fraction.
void ClipAnimation(QRect& Source, QRect& From, QRect& To, const QRect& Clip)
{
    // QRect's right() and bottom() are inclusive, hence the + 1 here and in the cuts below. An
    // empty source returns before w and h are used as divisors.
    const double w = Source.right() + 1 - Source.left(), h = Source.bottom() + 1 - Source.top();
    if (w <= 0 || h <= 0)
        return;
    auto cutRight = [&](QRect& R, double t) {
        R.setRight(R.left() + int(std::lround((R.right() + 1 - R.left()) * t)) - 1);
    };
    auto cutBottom = [&](QRect& R, double t) {
        R.setBottom(R.top() + int(std::lround((R.bottom() + 1 - R.top()) * t)) - 1);
    };
    auto cutLeft = [&](QRect& R, double t) {
        R.setLeft(R.right() + 1 - int(std::lround((R.right() + 1 - R.left()) * t)));
    };
    auto cutTop = [&](QRect& R, double t) {
        R.setTop(R.bottom() + 1 - int(std::lround((R.bottom() + 1 - R.top()) * t)));
    };
    if (Source.right() > Clip.right()) {
        // Share of the source's width that remains. For a source from 0 to 99 and a clip ending at
        // 79, t = 80 / 100 = 0.8, and a picture 50 pixels wide becomes 40 with its left edge in
        // place.
        const double t = (Clip.right() + 1 - Source.left()) / w;
        cutRight(From, t);
        cutRight(To, t);
    }
    if (Source.bottom() > Clip.bottom()) {
        const double t = (Clip.bottom() + 1 - Source.top()) / h;
        cutBottom(From, t);
        cutBottom(To, t);
    }
    if (Source.left() < Clip.left()) {
        // Here the right edge stays and the left one moves. For a source from -20 to 79 and a clip
        // starting at 0, t = 80 / 100 = 0.8.
        const double t = (Source.right() + 1 - Clip.left()) / w;
        cutLeft(From, t);
        cutLeft(To, t);
    }
    if (Source.top() < Clip.top()) {
        const double t = (Source.bottom() + 1 - Clip.top()) / h;
        cutTop(From, t);
        cutTop(To, t);
    }
    // Comes last because the fractions above are measured on the uncut source. A source wholly
    // outside the clip becomes empty here, and AnimateZoom then draws nothing.
    Source = Source.intersected(Clip);
}

QRect Lerp(const QRect& A, const QRect& B, double E)
{
    // Edges are rounded one by one to whole pixels. Moving from 0..99 to 50..149 with E = 0.25
    // gives 12.5 and 111.5, rounded to 13 and 112. E = 0 gives A and E = 1 gives B exactly.
    auto mix = [E](int a, int b) { return int(std::lround(a + (b - a) * E)); };
    return QRect(QPoint(mix(A.left(), B.left()), mix(A.top(), B.top())),
                 QPoint(mix(A.right(), B.right()), mix(A.bottom(), B.bottom())));
}

} // namespace

void DrawZoomAnimationFrame(QImage& Canvas, const QRect& Previous, const QRect& Current, const QImage& Picture,
                            const QColor& Fill)
{
    // The painter ends with this function, so Canvas is no longer being painted on when
    // AnimateZoom calls Flush.
    QPainter p(&Canvas);
    // The bands the picture no longer covers take the background.
    if (Previous.isValid()) {
        // Empty when the picture has grown over its old place; when it shrinks, the rest is a
        // frame around it. The first frame passes a default, invalid rectangle and skips the fill.
        QRegion uncovered(Previous);
        uncovered -= QRegion(Current);
        for (const QRect& band : uncovered)
            p.fillRect(band, Fill);
    }
    p.drawImage(Current, Picture);
}

void AnimateZoom(QImage& Canvas, QRect From, QRect To, bool Fast, TColor FillColour, QRect Source,
                 const QImage& SourceImage, const std::function<void()>& Flush)
{
    const TZoomAnimationSettings& s = ZoomAnimationSettings();
    // The test of FastDivisor also keeps the division below from dividing by zero.
    if (s.Style == 0 || s.DurationMs <= 0 || (Fast && s.FastDivisor == 0))
        return;
    try {
        ClipAnimation(Source, From, To, SourceImage.rect());
        if (Source.isEmpty() || Canvas.isNull())
            return;
        // Cut out once before the loop, so each frame only stretches the same picture.
        const QImage picture = SourceImage.copy(Source);
        const QColor fill = ColorToQColor(FillColour);
        // Divided as double: 400 ms with a divisor of 3 lasts 133.3 ms, not 133.
        const double duration = Fast ? double(s.DurationMs) / s.FastDivisor : s.DurationMs;
        QRect previous;
        auto draw = [&](const QRect& r) {
            DrawZoomAnimationFrame(Canvas, previous, r, picture, fill);
            previous = r;
            if (Flush)
                Flush();
        };
        // A copy, so replacing the clock from inside Flush does not disturb the animation in
        // progress.
        const std::function<double()> now = zoomAnimationClock();
        const double start = now();
        // Runs without pausing and blocks the caller until the time is up. Positions follow the
        // clock, so slow drawing gives fewer frames rather than a longer run. A replacement clock
        // must advance between calls even when no frame is drawn, or the loop never ends.
        for (;;) {
            const double elapsed = now() - start;
            if (elapsed >= duration)
                break;
            const QRect r = Lerp(From, To, EaseCos(elapsed / duration));
            // Near both ends the rounded rectangle often stays the same between passes; redrawing
            // it would change nothing.
            if (r != previous)
                draw(r);
        }
        // The loop stops before its progress reaches 1, so the exact final rectangle is drawn
        // here, even if no earlier frame was.
        draw(To);
    } catch (...) {
        // The animation is decoration: the zoom itself happens whether or not it could be shown.
    }
}

/*
 * Fills the property page of a multipart shape, takes edited rows back into it and runs the
 * commands of the row menus. Rows carry four identifiers (row kind, part, point, shape index);
 * filling writes them, and applying an edit reads them to find what to change. Menu commands reach
 * the shape through a counted link that a GUI companion cuts when it dies, so rows and menus may
 * outlive the shape. Interactive commands show a live preview inside an update that is rolled
 * back, then apply the final result as a separate change. The row kinds must have been drawn at
 * start-up before a page is filled.
 */
#include "ShapesProps.h"

#include "ComObj.h"
#include "ContTrans.h"
#include "Coords.h"
#include "ScopeCleanup.h"
#include "ShapePageServices.h"
#include "Shapes.h"
#include "ShapesGui.h"
#include "SysUtils.h"

#include <QCursor>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

namespace {

const QString SGeometry = QStringLiteral("Геометрия");
const QString SInformation = QStringLiteral("Информация");
const QString SPerimeter = QStringLiteral("Периметр = %1 %2");
const QString STotalLength = QStringLiteral("Общая длина = %1 %2");
const QString SArea = QStringLiteral("Площадь = %1 %2");
const QString SParts = QStringLiteral("Контуры");
const QString SPartCount = QStringLiteral("Число контуров");
const QString SPartNumber = QStringLiteral("Контур №%1");
const QString SPointCount = QStringLiteral("Число точек");
// %1 is the one-based point number, %2 and %3 are the axis names and %4 is the coordinate unit.
// One arg call fills all four, so a percent sign inside an axis name is not taken for a
// placeholder.
const QString SPointNumber = QStringLiteral("Точка №%1: %2;%3, %4");
const QString SNewPart = QStringLiteral("Создать новый контур");
const QString SHighlightPart = QStringLiteral("Подсветить контур");
const QString SDeletePart = QStringLiteral("Удалить контур");
const QString SHighlightPoint = QStringLiteral("Подсветить точку");
const QString SPlacePoint = QStringLiteral("Указать на чертеже");
const QString SDeletePoint = QStringLiteral("Удалить узел");
const QString SSeparator = QStringLiteral("-");

// Images of the property tree's list.
constexpr int imgGeometry = 3087, imgInformation = 135, imgLength = 3190, imgArea = 3192, imgParts = 3243,
              imgPartCount = 3249, imgPart = 3246, imgPointCount = 3252, imgPoint = 3255;
constexpr int imgNewPolygonPart = 1399, imgNewPolylinePart = 1415, imgHighlightPart = 390, imgDeletePolygonPart = 1398,
              imgDeletePolylinePart = 1414, imgHighlightPoint = 389, imgPlacePoint = 1059, imgDeletePoint = 3587;

// What the count rows accept; a row set outside that (by a script, say) is held to it.
constexpr int maxPartCount = 1000;
constexpr int maxPartPointCount = 1000;

// Null means that nobody is told. The pointer is atomic, so the hook can be exchanged while
// another thread reads it.
std::atomic<TShapeTrackingHook> trackingHook{nullptr};

// A shape handed out by a support, freed on scope exit when the support said so.
class TSupportShape {
public:
    TSupportShape() = default;
    TSupportShape(TShapeMultipart* shape, bool owned) : shape_(shape), owned_(owned) {}
    // Two copies of an owned shape would both delete it. The functions below can still return the
    // wrapper by value because it is constructed directly in the caller's variable.
    TSupportShape(const TSupportShape&) = delete;
    TSupportShape& operator=(const TSupportShape&) = delete;
    ~TSupportShape()
    {
        if (owned_)
            delete shape_;
    }
    TShapeMultipart* operator->() const { return shape_; }
    TShapeMultipart& operator*() const { return *shape_; }
    // Must be tested before either dereference operator is used: a support may have no shape to
    // hand out.
    explicit operator bool() const { return shape_ != nullptr; }

private:
    TShapeMultipart* shape_ = nullptr;
    bool owned_ = false;
};

TSupportShape supportShape(IShapeMultipartPropertiesSupport& support, int index, bool forChange)
{
    // The announcement comes before the fetch, so a provider that exchanges its shape while
    // preparing hands out the one to be changed.
    if (forChange)
        support.PrepareShapeChange(index);
    bool owned = false;
    // Fetched in a statement of its own because owned is filled by the call; the wrapper below
    // must see the final value.
    TShapeMultipart* shape = support.GetShape(index, owned);
    return {shape, owned};
}

TSupportShape verbShape(TPropertyShapeVerb& verb, bool forChange)
{
    bool owned = false;
    TShapeMultipart* shape = GetVerbShape(verb, owned, forChange);
    return {shape, owned};
}

// Asks with a null layer, as the tracking and highlighting calls here do, so that entered points
// and converted points go by the same choice of layer.
TContainerLayerTransformator* viewTransformator(TCustomContainer& view) { return view.GetLayerTransformator(nullptr); }

// The verb procedures run with a copy of the verb: its row (and the original verb) may be rebuilt
// while an input runs, and the followers stay bound to the copy.
std::unique_ptr<TPropertyShapeVerb> copyOf(TPropertyVerb* verb)
{
    auto* shapeVerb = dynamic_cast<TPropertyShapeVerb*>(verb);
    // A non-null result guarantees a support, which is why the callers dereference copy->Support
    // without testing it.
    if (!shapeVerb || !shapeVerb->Support)
        return nullptr;
    auto copy = std::make_unique<TPropertyShapeVerb>();
    copy->Assign(*shapeVerb);
    return copy;
}

// Reads the coordinates the row shows now, not those of the shape. They are in display units, and
// only the owning page can convert them back, so a row without an owner gives nothing.
std::optional<TModelPoint> rowModelPoint(TProperty* row)
{
    auto* point = dynamic_cast<TPropertyPoint*>(row);
    if (!point || !point->Owner)
        return std::nullopt;
    return point->Owner->PointFromDisplay(point->Point());
}

// ---- the view as the rows' IContainer ---------------------------------------------------------------

// Reference-counted stand-in for the view in "Подсветить точку" verbs; a view that went away makes
// every call do nothing.
class TContainerLink final : public TInterfacedObject<IContainer> {
public:
    explicit TContainerLink(TCustomContainer* view) : view_(view) {}
    void HighlightPoint(const TModelPoint& point, TLayer*) override
    {
        if (view_)
            view_->HighlightPoint(point, nullptr);
    }
    void HighlightPolyline(const std::vector<TModelPoint>& points, const std::function<void()>& draw, bool flag,
                           TLayer*) override
    {
        if (!view_)
            return;
        TCustomContainer::THighlightCallback callback;
        // Only a non-empty draw is wrapped. A lambda around an empty function would itself count
        // as callable and would throw std::bad_function_call when run.
        if (draw)
            callback = [draw](TCanvas&) { draw(); };
        view_->HighlightPolyline(points.data(), int(points.size()), 0, callback, flag, nullptr);
    }
    TContainerLayerTransformator* GetLayerTransformator(TLayer*) override
    {
        return view_ ? view_->GetLayerTransformator(nullptr) : nullptr;
    }
    TComposition* GetComposition() override { return view_ ? view_->Composition() : nullptr; }
    bool TrackPointForLayer(TLayer*, TModelPoint& point) override
    {
        if (!view_)
            return false;
        try {
            // Assigned only when the input returns normally, so a cancelled input leaves the
            // caller's point as it was. Exceptions other than EAbort pass through.
            point = view_->TrackPointForLayer(nullptr);
            return true;
        } catch (const EAbort&) {
            // Cancelled by the user: no point.
            return false;
        }
    }
    void SetCursor(Qt::CursorShape cursor) override
    {
        if (view_)
            view_->setCursor(cursor);
    }

private:
    // Becomes null by itself when the widget is destroyed, so the counted link may outlive the
    // view.
    QPointer<TCustomContainer> view_;
};

// ---- interactive inputs ------------------------------------------------------------------------

// Puts the view's OnTracking handler back, also after an exception.
class TTrackingSwap {
public:
    TTrackingSwap(TCustomContainer& view, TPropertyShapeVerb& verb, TCustomContainer::TTrackingEvent follower)
        : view_(&view)
    {
        // Saved before the follower is installed, since the follower calls the old handler through
        // the verb. The second copy in saved_ keeps the restoration independent of later changes
        // to the verb.
        verb.SavedTracking = view.OnTracking;
        saved_ = verb.SavedTracking;
        view.OnTracking = std::move(follower);
    }
    ~TTrackingSwap()
    {
        // The view may have been destroyed while the input was running; there is then no handler
        // to put back.
        if (view_)
            view_->OnTracking = saved_;
    }
    TTrackingSwap(const TTrackingSwap&) = delete;
    TTrackingSwap& operator=(const TTrackingSwap&) = delete;

private:
    QPointer<TCustomContainer> view_;
    TCustomContainer::TTrackingEvent saved_;
};

// Runs an input inside a rolled-back update with the tracking notification on: whatever the
// follower did live is undone, whether the input ended, was aborted or failed.
template <class F>
void inRolledBackUpdate(IShapeMultipartPropertiesSupport& support, F&& input)
{
    // The guard follows directly, so tracking is switched off even if BeginUpdate throws. Guards
    // run in reverse order: the update is cancelled and closed first, and only then is the end of
    // tracking announced.
    support.SetTracking(true);
    const auto stopTracking = OnScopeExit([&] { support.SetTracking(false); });
    support.BeginUpdate(&ShapesTexts::SSetCoords);
    const auto rollBack = OnScopeExit([&] {
        // Must precede EndUpdate: cancelling only marks the update, and the closing call does the
        // rollback.
        support.CancelUpdate();
        support.EndUpdate();
    });
    input();
}

void callSaved(TPropertyShapeVerb& verb, TCustomContainer* sender, const TFlatPoint& previous, TFlatPoint& current)
{
    if (verb.SavedTracking)
        verb.SavedTracking(sender, previous, current);
}

// Moves the verb's point to the cursor while the input runs.
void followPoint(TPropertyShapeVerb& verb, TCustomContainer* sender, const TFlatPoint& previous, TFlatPoint& current)
{
    // The earlier handler goes first because it gets the cursor by reference: if it adjusts
    // current, the adjusted position is what the point moves to.
    callSaved(verb, sender, previous, current);
    TCustomContainer* view = verb.Support->GetContainer();
    if (!view)
        return;
    // Fetched anew on each cursor move, not kept from the last one, so a shape that has gone in
    // the meantime ends the preview quietly.
    TSupportShape shape = verbShape(verb, true);
    if (!shape)
        return;
    shape->SetPoint(verb.Part, verb.Point, viewTransformator(*view)->FlatToModel(current));
    view->Repaint();
}

// Grows a live last part from the entered points and the cursor while the input runs.
void followPart(TPropertyShapeVerb& verb, TCustomContainer* sender, const TFlatPoint& previous, TFlatPoint& current)
{
    callSaved(verb, sender, previous, current);
    TCustomContainer* view = verb.Support->GetContainer();
    // Before the first point is entered there is nothing to join to the cursor, so no live part is
    // created yet.
    if (!view || view->GetTrackPointCount() < 1)
        return;
    TSupportShape shape = verbShape(verb, true);
    if (!shape)
        return;
    // newPart sets Point to -1, so the first call that gets here adds the live part and later
    // calls only replace its points. Without the marker each cursor move would add another part.
    if (verb.Point < 0) {
        verb.Point = 0;
        shape->AddEmptyPart();
    }
    TCoordinateTransformator& t = *viewTransformator(*view);
    TModelPointDynArray points;
    // The live part holds one point more than was entered: after three clicks it has four, the
    // last being the cursor. The whole list is rebuilt each time, so points taken back during the
    // input vanish from the preview too.
    const int entered = view->GetTrackPointCount();
    points.reserve(std::size_t(entered) + 1);
    for (int i = 0; i < entered; ++i)
        points.push_back(t.FlatToModel(view->GetTrackPoint(i)));
    points.push_back(t.FlatToModel(current));
    shape->SetPartPoints(shape->GetPartCount() - 1, points);
    view->Repaint();
}

// ---- verb procedures ---------------------------------------------------------------------------

void highlightPoint(TProperty* row, TPropertyVerb* verb)
{
    auto* containerVerb = dynamic_cast<TPropertyVerbContainerProc*>(verb);
    if (!containerVerb || !containerVerb->Container)
        return;
    // Uses the row's own value, so this command needs neither the shape nor its support, only the
    // container link.
    if (const auto p = rowModelPoint(row))
        containerVerb->Container->HighlightPoint(*p, nullptr);
}

void highlightPart(TProperty*, TPropertyVerb* verb)
{
    auto copy = copyOf(verb);
    if (!copy)
        return;
    QPointer<TCustomContainer> view = copy->Support->GetContainer();
    if (!view)
        return;
    TModelPointDynArray points;
    bool polygon = false;
    {
        // The inner scope releases the shape before the highlight starts; from here on only the
        // points and the polygon flag are used.
        TSupportShape shape = verbShape(*copy, false);
        if (!shape)
            return;
        points = shape->GetPartPoints(copy->Part);
        polygon = shape->IsPolygon();
    }
    if (points.empty())
        return;
    // Captures by value, so the drawing does not depend on this function's locals and finds a null
    // view if the widget has gone.
    auto outline = [view, points, polygon](TCanvas& canvas) {
        if (!view)
            return;
        TPointDynArray paint;
        viewTransformator(*view)->ModelToPaintArray(points.data(), int(points.size()) - 1, paint);
        std::vector<QPoint> pixels;
        pixels.reserve(paint.size());
        for (const TPoint& p : paint)
            pixels.emplace_back(p.X, p.Y);
        if (polygon)
            canvas.Polygon(pixels.data(), int(pixels.size()));
        else
            canvas.Polyline(pixels.data(), int(pixels.size()));
    };
    view->HighlightPolyline(points.data(), int(points.size()), 0, outline, true, nullptr);
}

// Takes the part number recorded when the page was filled. The prepared fetch goes through the
// copy, which holds its own reference to the support should the row be rebuilt by the deletion.
void deletePart(TProperty*, TPropertyVerb* verb)
{
    auto copy = copyOf(verb);
    if (!copy)
        return;
    if (TSupportShape shape = verbShape(*copy, true))
        shape->DeletePart(copy->Part);
}

void deletePoint(TProperty*, TPropertyVerb* verb)
{
    auto copy = copyOf(verb);
    if (!copy)
        return;
    if (TSupportShape shape = verbShape(*copy, true))
        shape->DeletePoint(copy->Part, copy->Point);
}

// Runs in two stages: the point follows the cursor in an update that is rolled back, then the
// accepted position is set once on the restored shape. A cancelled input leaves by exception
// before the second stage, so the shape keeps its old point.
void placePoint(TProperty* row, TPropertyVerb* verb)
{
    auto copy = copyOf(verb);
    if (!copy)
        return;
    QPointer<TCustomContainer> view = copy->Support->GetContainer();
    if (!view)
        return;
    if (const auto start = rowModelPoint(row)) {
        view->HighlightPoint(*start, nullptr);
        // Tested again because the view may have gone during the highlight.
        if (!view)
            return;
        const TPoint pixel = viewTransformator(*view)->ModelToPaint(*start);
        // The mouse pointer is moved onto the point, so the input starts where the point lies and
        // the first preview does not make it jump.
        QCursor::setPos(view->mapToGlobal(QPoint(pixel.X, pixel.Y)));
    }
    TPropertyShapeVerb& bound = *copy;
    std::optional<TModelPoint> entered;
    {
        // This scope ends before the final change, so by then the view's own handler is back. The
        // follower refers to the copy, which is declared outside the scope and outlives it.
        TTrackingSwap swap(*view, bound,
                           [&bound](TCustomContainer* sender, const TFlatPoint& previous, TFlatPoint& current) {
                               followPoint(bound, sender, previous, current);
                           });
        inRolledBackUpdate(*copy->Support, [&] { entered = view->TrackPointForLayer(nullptr); });
    }
    if (entered) {
        // The shape is fetched again, since the preview and its rollback have run since the verb
        // was started.
        if (TSupportShape shape = verbShape(*copy, true))
            shape->SetPoint(copy->Part, copy->Point, *entered);
    }
    if (view)
        view->update();
}

// Same two stages as placePoint: the live part drawn by followPart is rolled back, and the
// finished outline is then added as a real part. Without the rollback the new part would be there
// twice.
void newPart(TProperty*, TPropertyVerb* verb)
{
    auto copy = copyOf(verb);
    if (!copy)
        return;
    QPointer<TCustomContainer> view = copy->Support->GetContainer();
    if (!view)
        return;
    TPropertyShapeVerb& bound = *copy;
    std::unique_ptr<TShapeMultipart> entered;
    {
        TTrackingSwap swap(*view, bound,
                           [&bound](TCustomContainer* sender, const TFlatPoint& previous, TFlatPoint& current) {
                               followPart(bound, sender, previous, current);
                           });
        inRolledBackUpdate(*copy->Support, [&] {
            // Marks that no live part exists yet. Only the copy is changed, so the menu's own verb
            // can be used again.
            copy->Point = -1;
            bool polygon = false;
            {
                TSupportShape shape = verbShape(*copy, false);
                // Leaves only the lambda; entered stays null, so nothing is added afterwards,
                // while the guards still close the update.
                if (!shape)
                    return;
                polygon = shape->IsPolygon();
            }
            entered = polygon ? view->TrackPolygonForLayer(ShapeType::Polygon, nullptr)
                              : view->TrackPolylineForLayer(ShapeType::Polyline, nullptr);
        });
    }
    if (entered) {
        // The input delivers a separate shape. Its points are taken out and appended to the edited
        // shape as one part, and the separate shape is freed on return.
        const TModelPointDynArray points = entered->GetAllPoints();
        if (TSupportShape shape = verbShape(*copy, true))
            shape->AddPartPoints(points);
    }
    if (view)
        view->update();
}

// ---- the page ------------------------------------------------------------------------------------

void addMenus(TProperty& row, const std::function<void(TPropertyMenu&)>& fill)
{
    // A row that already has actions keeps them, so filling it again does not double its menu.
    if (row.ActionCount() != 0)
        return;
    fill(*row.AddMenu(true));
}

// The length and area rows under the information row; filled again after every edit.
void fillMeasures(TShapeMultipart& shape, TProperties& infoRows, int index)
{
    // A polygon gets a perimeter and an area row, an open line only a total length row. The
    // identifiers are the same on each call, which lets a refill address the same rows.
    const bool polygon = shape.IsPolygon();
    const QString length = infoRows.LengthToText(shape.GetLength(false));
    TProperty* lengthRow = infoRows.AddLabel(
        (polygon ? SPerimeter : STotalLength).arg(length, infoRows.GetLengthUnit()), {IdShapeLength(), 0, 0, index});
    // The perimeter image directly follows the length image: 3190 for a line, 3191 for a polygon.
    lengthRow->SetImageIndex(imgLength + (polygon ? 1 : 0));
    if (polygon) {
        const QString area = infoRows.AreaToText(shape.GetArea(false));
        infoRows.AddLabel(SArea.arg(area, infoRows.GetAreaUnit()), {IdShapeArea(), 0, 0, index})
            ->SetImageIndex(imgArea);
    }
}

// The measures on the page of an edited row show the shape as the edit left it.
void refreshMeasures(TShapeMultipart& shape, const TProperty& edited)
{
    // A row outside a page has no measures to refresh.
    if (!edited.Owner)
        return;
    const TProperties* page = edited.Owner;
    // Climbs from the edited row to the outermost page. A point row's owner is the list under its
    // part; from there the way leads to the list under the parts row, the list under the geometry
    // row and then the page, three steps in all.
    while (page->OwnerRow && page->OwnerRow->Owner)
        page = page->OwnerRow->Owner;
    const int index = edited.Ids[3];
    TProperty* info = page->FindProperty(
        [index](TProperty* row, void*) {
            // All four identifiers are compared; the shape index from the edited row picks the
            // information row of the same shape.
            return row->Ids == TPropertyIds{IdShapeInformation(), 0, 0, index};
        },
        nullptr, true);
    if (info)
        fillMeasures(shape, *info->Properties(), index);
}

void fillPage(IShapeMultipartPropertiesSupport& support, TShapeMultipart& shape, TProperties& properties)
{
    const int index = 0;
    const bool polygon = shape.IsPolygon();
    // Added to an image number to pick the variant for closed shapes, which directly follows the
    // open one: the parts row shows 3243 for an open shape and 3244 for a closed one.
    const int closed = shape.Closed() ? 1 : 0;
    // May be null. The page is then filled all the same, but without the commands that need a
    // view: new part, highlight and place point. The delete commands remain.
    TCustomContainer* view = support.GetContainer();

    TProperty* geometry = properties.AddGroup(SGeometry, {IdShapeGeometry(), 0, 0, index});
    geometry->SetImageIndex(imgGeometry);
    TProperties& geometryRows = *geometry->Properties();

    TProperty* info = geometryRows.AddLabel(SInformation, {IdShapeInformation(), 0, 0, index});
    info->SetImageIndex(imgInformation);
    info->SetFontStyle(fsBold);
    fillMeasures(shape, *info->Properties(), index);

    TProperty* parts = geometryRows.AddLabel(SParts, {IdShapeParts(), 0, 0, index});
    parts->SetImageIndex(imgParts + closed);
    parts->SetFontStyle(fsBold);
    if (view)
        addMenus(*parts, [&](TPropertyMenu& menu) {
            AddShapeVerb(menu, SNewPart, polygon ? imgNewPolygonPart : imgNewPolylinePart, true, newPart, &support,
                         index, 0, 0);
        });
    TProperties& partRows = *parts->Properties();
    const int partCount = shape.GetPartCount();
    partRows
        .AddIntegerRange(SPartCount, partCount, PropertyIntegerRange(1, maxPartCount, 1),
                         {IdShapePartCount(), 0, 0, index})
        ->SetImageIndex(imgPartCount + closed);

    // Smallest number of points a part may keep. ApplyMultipartProperty holds edits to the same
    // limits, so the two places must change together.
    const int minPoints = polygon ? 3 : 2;
    // Counts points across all parts and does not restart with each part. If the first part has 4
    // points, the first point of the second part gets running 4 and so Tag 8.
    int running = 0;
    for (int i = 0; i < partCount; ++i) {
        TProperty* part = partRows.AddLabel(SPartNumber.arg(i + 1), {IdShapePart(), i, 0, index});
        part->SetImageIndex(imgPart + closed);
        part->SetFontStyle(fsBold);
        // Only the first part starts expanded.
        if (i > 0)
            part->SetCollapsed(true);
        addMenus(*part, [&](TPropertyMenu& menu) {
            if (view) {
                AddShapeVerb(menu, SHighlightPart, imgHighlightPart, true, highlightPart, &support, index, i, 0);
                menu.AddSeparator();
            }
            // Enabled only while there are at least two parts, as counted when the page was
            // filled, because the page's lower limit for parts is one.
            AddShapeVerb(menu, SDeletePart, polygon ? imgDeletePolygonPart : imgDeletePolylinePart, partCount > 1,
                         deletePart, &support, index, i, 0);
        });
        TProperties& pointRows = *part->Properties();
        const int pointCount = shape.GetPartPointCount(i);
        pointRows
            .AddIntegerRange(SPointCount, pointCount, PropertyIntegerRange(minPoints, maxPartPointCount, 1),
                             {IdShapePointCount(), i, 0, index})
            ->SetImageIndex(imgPointCount + closed);
        for (int j = 0; j < pointCount; ++j, ++running) {
            const QString caption = SPointNumber.arg(QString::number(j + 1), pointRows.GetXAxisName(),
                                                     pointRows.GetYAxisName(), pointRows.GetCoordinateUnit());
            TPropertyPoint* point = pointRows.AddPoint(caption, pointRows.PointToDisplay(shape.GetPoint(i, j)),
                                                       pointRows.LengthToDisplay(1), {IdShapePoint(), i, j, index});
            point->SetImageIndex(imgPoint + closed);
            point->SetColor(PropertyPointColor);
            point->SetCollapsed(true);
            point->Properties();
            point->Tag = running * 2;
            addMenus(*point, [&](TPropertyMenu& menu) {
                if (view) {
                    // The factory makes the menu create the container variety of the verb, so the
                    // cast back finds it and the view link can be attached.
                    auto* highlight = dynamic_cast<TPropertyVerbContainerProc*>(
                        menu.AddVerb(SHighlightPoint, imgHighlightPoint, highlightPoint, true, [] {
                            return std::unique_ptr<TPropertyVerbProc>(new TPropertyVerbContainerProc);
                        }));
                    highlight->Container = IContainerPtr(new TContainerLink(view));
                    menu.AddSeparator();
                    AddShapeVerb(menu, SPlacePoint, imgPlacePoint, true, placePoint, &support, index, i, j);
                    menu.AddSeparator();
                }
                // Enabled only above the minimum: a triangle's points cannot be deleted from the
                // menu, those of a four-point part can.
                AddShapeVerb(menu, SDeletePoint, imgDeletePoint, pointCount > minPoints, deletePoint, &support, index,
                             i, j);
            });
        }
    }
}

// A row's identifiers, checked against the shape: a stale row names nothing.
bool partOf(const TShapeMultipart& shape, const TProperty& row, int& part)
{
    // Written even when the check fails, so callers may use part only after a true result. Rows
    // can become stale when parts were removed after the page was filled.
    part = row.Ids[1];
    return part >= 0 && part < shape.GetPartCount();
}

} // namespace

// A counted stand-in for a companion whose references are not: forwards while the companion lives.
class TShapeSupportLink final : public TInterfacedObject<IShapeMultipartPropertiesSupport> {
public:
    explicit TShapeSupportLink(IShapeMultipartPropertiesSupport* target) : target_(target) {}
    // From here on GetShape and GetContainer return null and the other calls do nothing. Menus
    // that still hold the link stay valid objects without a target.
    void Cut() { target_ = nullptr; }

    TShapeMultipart* GetShape(int Index, bool& Owned) override
    {
        // Set here so that the caller gets a defined answer even from a cut link.
        Owned = false;
        return target_ ? target_->GetShape(Index, Owned) : nullptr;
    }
    TCustomContainer* GetContainer() override { return target_ ? target_->GetContainer() : nullptr; }
    void PrepareShapeChange(int Index) override
    {
        if (target_)
            target_->PrepareShapeChange(Index);
    }
    void BeginUpdate(TCaptionRes Caption) override
    {
        if (target_)
            target_->BeginUpdate(Caption);
    }
    void BeginUpdateText(const QString& Text) override
    {
        if (target_)
            target_->BeginUpdateText(Text);
    }
    void EndUpdate() override
    {
        // If the companion goes during an interactive input, the closing calls of the scope guards
        // still arrive here and are dropped.
        if (target_)
            target_->EndUpdate();
    }
    void CancelUpdate() override
    {
        if (target_)
            target_->CancelUpdate();
    }
    void SetTracking(bool Active) override
    {
        if (target_)
            target_->SetTracking(Active);
    }

private:
    // A plain pointer, since counting would not keep the companion alive; it is valid only because
    // the companion's destructor calls Cut.
    IShapeMultipartPropertiesSupport* target_;
};

// ---- TShapeMultipartGui ----------------------------------------------------------------------------

TShapeMultipartGui::TShapeMultipartGui(TFigure& Figure) : TFigureGui(Figure), link_(new TShapeSupportLink(this)) {}

// Dropping link_ alone would not be enough: verbs may hold further references to the link, which
// would then point to a dead companion.
TShapeMultipartGui::~TShapeMultipartGui() { link_->Cut(); }

// Passes the link, not the companion itself, because the verbs created during the fill keep the
// support they are given.
void TShapeMultipartGui::FillProperties(TProperties& Properties) { FillMultipartProperties(link_.Get(), &Properties); }

// The companion can be passed directly here: applying a row uses the support only during the call
// and stores it nowhere.
void TShapeMultipartGui::PropertyChanged(TProperty& Row) { ApplyMultipartProperty(this, Row); }

// There is one shape per companion, so the index is ignored. The figure is lent and must not be
// freed by the caller; the result is null if the figure is not a multipart shape.
TShapeMultipart* TShapeMultipartGui::GetShape(int, bool& Owned)
{
    Owned = false;
    return dynamic_cast<TShapeMultipart*>(&Figure);
}

void TShapeMultipartGui::BeginUpdate(TCaptionRes Caption) { Figure.BeginUpdate(Caption); }
void TShapeMultipartGui::BeginUpdateText(const QString& Text) { Figure.BeginUpdateText(Text); }
void TShapeMultipartGui::EndUpdate() { Figure.EndUpdate(); }
void TShapeMultipartGui::CancelUpdate() { Figure.CancelUpdate(); }

void TShapeMultipartGui::SetTracking(bool Active)
{
    // Loaded once, so the pointer tested is the pointer called even if the hook is exchanged in
    // between.
    if (TShapeTrackingHook hook = trackingHook.load())
        hook(Active);
}

void* TShapeMultipartGui::GetInterface(const TGUID& iid)
{
    // The cast matters because the result travels as void*: with several base classes, the
    // interface part need not lie at the address of the whole object.
    if (iid == IShapeMultipartPropertiesSupport::IID)
        return static_cast<IShapeMultipartPropertiesSupport*>(this);
    return TFigureGui::GetInterface(iid);
}

// ---- TPropertyShapeVerb ----------------------------------------------------------------------------

void TPropertyShapeVerb::Assign(const TPropertyVerb& Source)
{
    // The base fields are copied first; the rest only when the source is a shape verb too. Copying
    // Support takes a reference, which keeps the link alive for a copy whose original verb is
    // destroyed.
    TPropertyVerbProc::Assign(Source);
    if (const auto* v = dynamic_cast<const TPropertyShapeVerb*>(&Source)) {
        Support = v->Support;
        Index = v->Index;
        Part = v->Part;
        Point = v->Point;
        SavedTracking = v->SavedTracking;
    }
}

// ---- page functions --------------------------------------------------------------------------------

void FillMultipartProperties(IShapeMultipartPropertiesSupport* Support, TProperties* Properties)
{
    if (!Support || !Properties)
        return;
    // The page shows the shape with index 0, fetched for reading, so no change is announced.
    TSupportShape shape = supportShape(*Support, 0, false);
    if (shape)
        fillPage(*Support, *shape, *Properties);
}

// The result tells whether the row kind belongs to this page, not whether something changed: a
// stale point count row also gives true.
bool ApplyMultipartProperty(IShapeMultipartPropertiesSupport* Support, TProperty& Row)
{
    if (!Support)
        return false;
    const int index = Row.Ids[3];
    TSupportShape shape = supportShape(*Support, index, true);
    if (!shape)
        return false;
    const std::int32_t kind = Row.Ids[0];
    if (kind == IdShapePartCount()) {
        // Out-of-range input is pulled to the nearest limit, so 0 becomes 1 and 5000 becomes 1000.
        const int wanted = std::clamp<int>(Row.AsInteger(), 1, maxPartCount);
        const int count = shape->GetPartCount();
        if (wanted < count)
            shape->SetPartCount(wanted);
        // Growing adds the missing parts one by one: from 2 to 5 the loop runs for i = 2, 3 and 4.
        // When shrinking, or with an unchanged count, it does not run.
        for (int i = count; i < wanted; ++i)
            shape->AddPart(10.0);
    } else if (kind == IdShapePointCount()) {
        int part = 0;
        // The part no longer exists: the row is accepted as one of this page's, but shape and
        // measures stay as they are.
        if (!partOf(*shape, Row, part))
            return true;
        const int minPoints = shape->IsPolygon() ? 3 : 2;
        shape->SetPartPointCount(part, std::clamp<int>(Row.AsInteger(), minPoints, maxPartPointCount));
    } else if (kind == IdShapePoint()) {
        auto* point = dynamic_cast<TPropertyPoint*>(&Row);
        if (!point || !Row.Owner)
            return true;
        const int part = Row.Ids[1];
        const int number = Row.Ids[2];
        TProperties& rows = *Row.Owner;
        const TModelPoint current = shape->GetPoint(part, number);
        // The shape's current point is converted to display units, the row's edit is applied to it
        // there, and the result is converted back to model units. The row thus works in the units
        // the user sees.
        TModelPoint p = rows.PointFromDisplay(point->ApplyTo(rows.PointToDisplay(current)));
        // A coordinate that did not come out as a number keeps its value.
        if (!std::isfinite(p.X))
            p.X = current.X;
        if (!std::isfinite(p.Y))
            p.Y = current.Y;
        shape->SetPoint(part, number, p);
    } else {
        return false;
    }
    // Reached only after one of the three kinds was applied, so length and area are computed from
    // the changed shape.
    refreshMeasures(*shape, Row);
    return true;
}

TPropertyShapeVerb* AddShapeVerb(TPropertyMenu& Menu, const QString& Caption, int ImageIndex, bool Enabled,
                                 TPropertyVerbProcedure Procedure, IShapeMultipartPropertiesSupport* Support, int Index,
                                 int Part, int Point)
{
    // The static cast holds because the factory passed here creates exactly this type.
    auto* verb = static_cast<TPropertyShapeVerb*>(Menu.AddVerb(Caption, ImageIndex, Procedure, Enabled, [] {
        return std::unique_ptr<TPropertyVerbProc>(new TPropertyShapeVerb);
    }));
    // The verb keeps a counted reference for as long as it exists, so Support should be an object
    // whose counting works, such as the companion's link.
    verb->Support = IShapeMultipartPropertiesSupportPtr(Support);
    verb->Index = Index;
    verb->Part = Part;
    verb->Point = Point;
    return verb;
}

TShapeMultipart* GetVerbShape(TPropertyShapeVerb& Verb, bool& Owned, bool ForChange)
{
    // Cleared first so that the early return without a support also leaves a defined value.
    Owned = false;
    if (!Verb.Support)
        return nullptr;
    if (ForChange)
        Verb.Support->PrepareShapeChange(Verb.Index);
    return Verb.Support->GetShape(Verb.Index, Owned);
}

// Replaces the previous hook; null removes it.
void SetShapeTrackingHook(TShapeTrackingHook Hook) { trackingHook.store(Hook); }

void FillMultipartShapeProperties(TShapeMultipart& Shape, IShapePageView* View, TProperties& Properties)
{
    // A shape whose companion is of another type is left without rows from here.
    auto* gui = dynamic_cast<TShapeMultipartGui*>(&Shape.GetGui());
    if (!gui)
        return;
    TCustomContainer* view = View ? View->GetContainer() : nullptr;
    // The page view may name its container or be one itself; the cast across covers the second
    // case and gives null for a null view.
    if (!view)
        view = dynamic_cast<TCustomContainer*>(View);
    // Set before the fill, which asks for the container to decide which commands to offer. Null is
    // stored too, so a view from an earlier fill is not kept.
    gui->Container = view;
    gui->FillProperties(Properties);
}

// Needs no view: the companion keeps the container of the last fill, and applying a row does not
// use it.
void ApplyMultipartShapeProperty(TShapeMultipart& Shape, TProperty& Row)
{
    if (auto* gui = dynamic_cast<TShapeMultipartGui*>(&Shape.GetGui()))
        gui->PropertyChanged(Row);
}

// Ties the shape class to the companion type that the casts in the two functions above look for,
// so it has to run before pages are filled.
void InitializeShapesProps() { RegisterFigureGui<TShapeMultipart, TShapeMultipartGui>(); }

// The map view's automation twin driven by name through its dispatch interface: members reach the
// view and convert values, a twin outliving its view answers defaults, errors become error
// results, point inputs that end without a result are no error, the shape a script receives owns
// its figure, and the handles it hands out are accepted by a surface and die with the view.
#include "CompositionAuto.h"
#include "CompositionLayers.h"
#include "CompositionServices.h"
#include "ContModeAuto.h"
#include "ContModes.h"
#include "ContainerAuto.h"
#include "Contains.h"
#include "FigureAuto.h"
#include "GeomAuto.h"
#include "LayeredCompositions.h"
#include "Shapes.h"
#include "Surfaces.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

// The variant must hold its own reference: callers pass Get() of a temporary that is gone before
// the variant is used.
TVariant objectVariant(IUnknown* object) { return TVariant::FromDispatch(ComPtr<IUnknown>(object)); }

// Works in two steps, as a script engine does: the name becomes a DISPID, then the DISPID is
// invoked. A failed lookup is returned as it is and nothing is invoked, so a misspelt name shows
// up in the same HRESULT as a refused value.
HRESULT call(IDispatch* d, const char* name, uint16_t flags, std::vector<TVariant> args = {},
             TVariant* result = nullptr)
{
    DISPID id = DISPID_UNKNOWN;
    const HRESULT found = d->GetIDsOfNames(QString::fromLatin1(name), &id);
    if (found != S_OK)
        return found;
    // Invoke is given a place for its result even when the caller wants none, as with property
    // puts.
    TVariant ignored;
    return d->Invoke(id, flags, args, result ? result : &ignored);
}

// Uses EXPECT because ASSERT macros need a function returning void. After a failure the test goes
// on with whatever the variant holds, which is still empty when the name was not found.
TVariant get(IDispatch* d, const char* name)
{
    TVariant r;
    EXPECT_EQ(call(d, name, DISPATCH_PROPERTYGET, {}, &r), S_OK) << name;
    return r;
}

// The HRESULT goes back unchecked, since several tests expect a put to be refused.
HRESULT put(IDispatch* d, const char* name, TVariant value)
{
    return call(d, name, DISPATCH_PROPERTYPUT, {std::move(value)});
}

// Reads the coordinates through IFlatPoint, so tests compare points by value and not by object
// identity. The variant has to hold a point object.
TFlatPoint flatPointOf(const TVariant& v) { return FlatPointFromObject(v.ToUnknown().As<IFlatPoint>().Get()); }

// A layer whose interface companion offers two verbs in list 1.
class TVerbLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    using TCompositionLayer::TCompositionLayer;
    // Must return the same descriptor that the verb test registers its companion for; with the
    // inherited one the layer would be taken for a plain TCompositionLayer.
    TLayerClass GetClass() const override { return &ClassInfo; }
};
// Only the address of the parent descriptor is stored, so it does not matter which of the two
// static objects is initialised first.
const TLayerClassInfo TVerbLayer::ClassInfo{
    "TVerbLayer",
    {0x2C8D3FA1, 0x55B2, 0x4A2F, {0x8D, 0x66, 0x21, 0x3C, 0x4E, 0x5F, 0x60, 0x71}},
    &TCompositionLayer::ClassInfo,
    nullptr,
    nullptr,
    nullptr};

class TVerbLayerGui : public TCompositionLayerGui {
public:
    using TCompositionLayerGui::TCompositionLayerGui;
    // Lists other than 1 are empty. The test reads a VerbCount of 2, so the twin has to ask for
    // list 1.
    int GetVerbCount(int List) const override { return List == 1 ? 2 : 0; }
    TMenuVerb GetVerb(int List, int Index) const override
    {
        TMenuVerb verb;
        // Any other list gets a default verb without a caption, so a twin asking for the wrong
        // list fails the caption check. Index is not checked against the count.
        if (List == 1) {
            verb.Caption = QStringLiteral("Команда %1").arg(Index);
            verb.Checked = Index == 1;
        }
        return verb;
    }
};

// Holds one shown view, its twin and a watchdog timer. Tests queue their mouse and key events
// first and then make the interactive call, whose own event loop takes them from the queue.
class ContainerAutoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view_ = std::make_unique<TContainer>();
        view_->SetScrollBars(ssNone);
        view_->resize(200, 150);
        // The height is 150 and the origin is the top left corner, so at scale 1 pixel (x, y)
        // shows flat (x, 150 - y): a click at (10, 10) lands on flat (10, 140).
        view_->SetViewOrigin({0, 150});
        view_->show();
        // Finishes the first drawing here, so that no test starts with a redraw still due.
        Refresher().RunUntilDone();
        twin_ = view_->GetAutoObject();
        // A forgotten input must not hang the test.
        guard_ = std::make_unique<QTimer>();
        guard_->setSingleShot(true);
        // The timer can fire only while an event loop runs, which is just the case of an
        // interactive call waiting for input. The Escape it posts cancels that call.
        QObject::connect(guard_.get(), &QTimer::timeout, [this] { key(Qt::Key_Escape); });
        guard_->start(60000);
    }
    void TearDown() override
    {
        // The timer goes first because its callback uses the fixture. The twin is then released
        // while the view still lives, the reverse of what some tests do on purpose.
        guard_.reset();
        twin_ = {};
        view_.reset();
        // A null receiver means the queued events of every object, so input left unread by one
        // test cannot reach the next.
        QCoreApplication::removePostedEvents(nullptr);
    }
    // The event is posted and not sent: it has to wait in the queue until the call under test runs
    // its loop. The queue takes ownership, hence the plain new. Without a view nothing is posted.
    void mouse(QEvent::Type Type, QPoint At, Qt::MouseButton Button, Qt::MouseButtons Buttons)
    {
        if (view_)
            QCoreApplication::postEvent(view_.get(), new QMouseEvent(Type, QPointF(At), view_->mapToGlobal(QPointF(At)),
                                                                     Button, Buttons, Qt::NoModifier));
    }
    void click(QPoint At)
    {
        mouse(QEvent::MouseButtonPress, At, Qt::LeftButton, Qt::LeftButton);
        // Qt reports the buttons still held after the event, so the release names the left button
        // as its cause but carries an empty button state.
        mouse(QEvent::MouseButtonRelease, At, Qt::LeftButton, Qt::NoButton);
    }
    void key(int Key)
    {
        if (view_)
            QCoreApplication::postEvent(view_.get(), new QKeyEvent(QEvent::KeyPress, Key, Qt::NoModifier));
    }

    // Tests may reset this early to see what the twin and the handles do without a view, so the
    // helpers check it before use.
    std::unique_ptr<TCustomContainer> view_;
    ComPtr<IDispatch> twin_;
    std::unique_ptr<QTimer> guard_;
};

TEST_F(ContainerAutoTest, TheViewKeepsOneTwinAndEachSideClearsTheOthersLink)
{
    EXPECT_EQ(view_->GetAutoObject().Get(), twin_.Get());
    EXPECT_NE(twin_.As<IContainerAuto>().Get(), nullptr);
    EXPECT_EQ(ContainerOfAutoObject(twin_.Get()), view_.get());
    // Compositions reach the view's twin through their service.
    ASSERT_NE(CompositionViewAutomation(), nullptr);
    EXPECT_EQ(CompositionViewAutomation()->ViewTwin(view_.get()).Get(), twin_.Get());
    EXPECT_EQ(CompositionViewAutomation()->ViewOfTwin(twin_.Get()), view_.get());

    // Releasing the twin clears the view's link and revokes the handles it handed out.
    const int64_t window = get(twin_.Get(), "WindowHandle").ToInt64();
    ASSERT_EQ(ResolveScriptHandle(window, TScriptHandleKind::Window), view_.get());
    // This is the only lasting reference, as the checks above used temporaries, so the assignment
    // destroys the twin. It works only because the view's link does not own the twin.
    twin_ = {};
    EXPECT_EQ(view_->AutoObject.Twin(), nullptr);
    EXPECT_EQ(ResolveScriptHandle(window, TScriptHandleKind::Window), nullptr);
    // Twin() only looks at the link, while GetAutoObject() makes a new twin when there is none.
    twin_ = view_->GetAutoObject();
    EXPECT_NE(view_->AutoObject.Twin(), nullptr);
}

TEST_F(ContainerAutoTest, ATwinWithoutItsViewAnswersDefaultsAndDoesNothing)
{
    view_.reset();
    EXPECT_EQ(ContainerOfAutoObject(twin_.Get()), nullptr);
    struct Getter {
        const char* Name;
        TVariant Expected;
    };
    const Getter getters[] = {
        {"ViewScale", TVariant(1.0)},
        {"ContentWidth", TVariant(int32_t(0))},
        {"ContentBitmapHandle", TVariant(int64_t(0))},
        {"ShowGrid", TVariant(false)},
        {"ViewOrigin", TVariant()},
        {"Mode", TVariant()},
        {"HistoryScale", TVariant(0.0)},
    };
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.Name);
        const TVariant v = get(twin_.Get(), g.Name);
        // The type is compared as well as the text, since a 32-bit and a 64-bit zero, for example,
        // differ only in type.
        EXPECT_EQ(v.VarType(), g.Expected.VarType());
        EXPECT_EQ(v.ToString(), g.Expected.ToString());
    }
    EXPECT_EQ(put(twin_.Get(), "ViewScale", TVariant(5.0)), S_OK);
    // With a live view 99 is refused with E_INVALIDARG; without one the put succeeds and the value
    // is ignored.
    EXPECT_EQ(put(twin_.Get(), "MultipointTracker", TVariant(int32_t(99))), S_OK);
    // Starts with a value, so that the check for an empty result shows the call has cleared it.
    TVariant r(int32_t(7));
    EXPECT_EQ(call(twin_.Get(), "TrackPolygon", DISPATCH_METHOD, {TVariant(int32_t(ShapeType::Polygon))}, &r), S_OK);
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(call(twin_.Get(), "PanInteractive", DISPATCH_METHOD, {}, &r), S_OK);
    EXPECT_FALSE(r.ToBoolean());
}

TEST_F(ContainerAutoTest, PropertiesReachTheViewWithAutomationConversions)
{
    // Holds asks the view itself and not the twin's getter, so a setter and a getter with matching
    // errors cannot hide each other.
    struct Case {
        const char* Name;
        TVariant Value;
        std::function<bool(TCustomContainer&)> Holds;
    };
    // The cases run in order on one view. ScrollBars ends at ssNone, and the later checks read the
    // state that all the cases leave behind.
    const Case cases[] = {
        {"ViewScale", TVariant(4.0), [](TCustomContainer& v) { return v.ViewScale() == 4.0; }},
        {"ScrollBars", TVariant(int32_t(5)), [](TCustomContainer& v) { return v.ScrollBars() == ssBoth; }},
        {"ScrollBars", TVariant(int32_t(0)), [](TCustomContainer& v) { return v.ScrollBars() == ssNone; }},
        // Automation Booleans: any non-zero 16-bit value is true.
        {"ShowGrid", TVariant(int32_t(1)), [](TCustomContainer& v) { return v.ShowGrid(); }},
        {"ScrollTracking", TVariant(int32_t(0)), [](TCustomContainer& v) { return !v.ScrollTracking; }},
        {"GridSizeX", TVariant(2.5), [](TCustomContainer& v) { return v.GridSizeX() == 2.5; }},
        {"GridColor", TVariant(int32_t(0x00FF00)), [](TCustomContainer& v) { return v.GridColor() == 0x00FF00; }},
        {"TrackStopMode", TVariant(int32_t(tsDblClick)),
         [](TCustomContainer& v) { return v.TrackStopMode == tsDblClick; }},
        {"ViewOrigin", objectVariant(CreateFlatPointObject({10, 20}, 0).Get()),
         [](TCustomContainer& v) {
             return v.Origin() == TFlatPoint{10, 20};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(put(twin_.Get(), c.Name, c.Value), S_OK);
        EXPECT_TRUE(c.Holds(*view_));
    }
    // The case above wrote 1, but it reads back as -1, because an automation True has all 16 bits
    // set.
    EXPECT_EQ(get(twin_.Get(), "ShowGrid").ToInteger(), -1);
    EXPECT_EQ(get(twin_.Get(), "ClientWidth").ToInteger(), view_->ClientSize().width());
    EXPECT_EQ(flatPointOf(get(twin_.Get(), "ViewCenter")), view_->GetViewFlatCenter());

    // An invalid value is the member's error result and leaves the view as it was.
    EXPECT_EQ(put(twin_.Get(), "MultipointTracker", TVariant(int32_t(99))), E_INVALIDARG);
    EXPECT_EQ(view_->MultipointTracker, mtSquare1);
    view_->SetGridType(cgtLinesAbove);
    // The values lie just below the range, just above it, and 256 beyond a valid one. The last
    // would turn into cgtDotsAbove if cut to eight bits, so the range check must see the full
    // number before any narrowing.
    for (const int32_t bad : {-1, int32_t(cgtSquaresAbove) + 1, 256 + int32_t(cgtDotsAbove)})
        EXPECT_EQ(put(twin_.Get(), "GridType", TVariant(bad)), E_INVALIDARG) << bad;
    EXPECT_EQ(view_->GridType(), cgtLinesAbove);
    // The upper bound itself is still accepted, which fixes the edge of the range from both sides.
    EXPECT_EQ(put(twin_.Get(), "GridType", TVariant(int32_t(cgtSquaresAbove))), S_OK);
    EXPECT_EQ(view_->GridType(), cgtSquaresAbove);
}

TEST(LayerAuto, VerbsAreTheLayersMenuVerbsAsTwins)
{
    // A static local registers the companion once per process, even when the test is repeated in
    // the same run.
    static const bool registered = [] {
        RegisterLayerGui(&TVerbLayer::ClassInfo, [](TCompositionLayer* l) -> std::unique_ptr<TCompositionLayerGui> {
            return std::make_unique<TVerbLayerGui>(l);
        });
        return true;
    }();
    (void)registered;
    TLayeredComposition composition;
    TCompositionPage& page = *composition.GetActivePage();
    auto* layer = new TVerbLayer(&page, &page.RootFolder());
    // Declared after the composition, so the twin is released before the layer's composition is
    // destroyed.
    const ComPtr<IDispatch> twin = LayerAutoObject(layer);
    EXPECT_EQ(get(twin.Get(), "VerbCount").ToInteger(), 2);
    for (const int32_t i : {0, 1}) {
        TVariant verb;
        // Verbs is a property with a parameter: the index travels as an argument of the property
        // get. Index 0 must come back unchecked and index 1 checked, each with its number in the
        // caption.
        ASSERT_EQ(call(twin.Get(), "Verbs", DISPATCH_PROPERTYGET, {TVariant(i)}, &verb), S_OK);
        const ComPtr<IDispatch> verbTwin = verb.ToUnknown().As<IDispatch>();
        ASSERT_NE(verbTwin.Get(), nullptr) << i;
        EXPECT_EQ(get(verbTwin.Get(), "Caption").ToString(), QStringLiteral("Команда %1").arg(i));
        EXPECT_EQ(get(verbTwin.Get(), "Checked").ToBoolean(), i == 1);
    }
}

TEST_F(ContainerAutoTest, ModesAreChosenByObjectOrClassName)
{
    // An empty name changes nothing.
    ASSERT_EQ(call(twin_.Get(), "SetModeByClassName", DISPATCH_METHOD,
                   {TVariant(QString()), TVariant(int32_t(-1)), TVariant(int32_t(-1))}),
              S_OK);
    EXPECT_EQ(view_->CurrentMode(), nullptr);
    EXPECT_TRUE(get(twin_.Get(), "Mode").IsEmpty());

    // Index 2 is used below, so at least three handlers are needed.
    ASSERT_GT(view_->ModeHandlerCount(), 2);
    TVariant pan;
    ASSERT_EQ(call(twin_.Get(), "ModeHandler", DISPATCH_METHOD, {TVariant(int32_t(2))}, &pan), S_OK);
    ASSERT_EQ(put(twin_.Get(), "Mode", pan), S_OK);
    EXPECT_EQ(view_->CurrentMode(), view_->GetModeHandler(2));
    // Compares object identity: reading the mode must give the very object that ModeHandler handed
    // out.
    EXPECT_EQ(get(twin_.Get(), "Mode").ToUnknown().Get(), pan.ToUnknown().Get());
    // Nil, or an object that is not a mode, keeps the mode.
    EXPECT_EQ(put(twin_.Get(), "Mode", TVariant()), S_OK);
    EXPECT_EQ(put(twin_.Get(), "Mode", objectVariant(CreateFlatPointObject({1, 1}, 0).Get())), S_OK);
    EXPECT_EQ(view_->CurrentMode(), view_->GetModeHandler(2));
    // An outside handler object is required.
    TVariant added(int32_t(1));
    EXPECT_EQ(call(twin_.Get(), "AddModeHandler", DISPATCH_METHOD, {TVariant()}, &added), S_OK);
    EXPECT_TRUE(added.IsEmpty());
}

TEST_F(ContainerAutoTest, ATrackedPolygonOwnsItsFigureAndCancelledInputsAreNoError)
{
    // Nothing is handled yet; these events only fill the queue. TrackPolygon then reads them in
    // order, three corners and the Return that ends the input, and returns with the finished
    // shape.
    click({10, 10});
    click({60, 10});
    click({60, 80});
    key(Qt::Key_Return);
    TVariant shape;
    ASSERT_EQ(call(twin_.Get(), "TrackPolygon", DISPATCH_METHOD, {TVariant(int32_t(ShapeType::Polygon))}, &shape),
              S_OK);
    const ComPtr<MapAuto::IShapePolygon> polygon = shape.ToUnknown().As<MapAuto::IShapePolygon>();
    ASSERT_TRUE(polygon);
    TCFigureCore* core = TCFigureCore::FromInterface(polygon.Get());
    ASSERT_NE(core, nullptr);
    ASSERT_NE(core->Figure(), nullptr);
    EXPECT_FALSE(core->Attached());
    // The cast is unchecked and relies on the polygon type asked for above. Three clicks give
    // three points, so a closing point is not counted.
    EXPECT_EQ(static_cast<TShapeMultipart*>(core->Figure())->GetPointCount(), 3);

    key(Qt::Key_Escape);
    TVariant none(int32_t(1));
    ASSERT_EQ(call(twin_.Get(), "TrackPolygon", DISPATCH_METHOD, {TVariant(int32_t(ShapeType::Polygon))}, &none), S_OK);
    EXPECT_TRUE(none.IsEmpty());

    key(Qt::Key_Escape);
    // Starts as true, so that the false below must come from the cancelled call.
    TVariant panned(true);
    ASSERT_EQ(call(twin_.Get(), "PanInteractive", DISPATCH_METHOD, {}, &panned), S_OK);
    EXPECT_FALSE(panned.ToBoolean());
}

TEST_F(ContainerAutoTest, HandlesAreAcceptedBySurfacesAndDieWithTheView)
{
    const TVariant dc = get(twin_.Get(), "ContentDC");
    const TVariant window = get(twin_.Get(), "WindowHandle");
    EXPECT_NE(dc.ToInt64(), 0);
    EXPECT_NE(window.ToInt64(), 0);
    // A second read gives the same number, so a script may keep a handle or ask for it again.
    EXPECT_EQ(get(twin_.Get(), "ContentDC").ToInt64(), dc.ToInt64());

    const ComPtr<TCModelSurface> surface = CreateAutoObject<TCModelSurface>(nullptr);
    // A borrowed pointer, valid only while the surface variable holds its reference.
    IDispatch* s = static_cast<IModelSurface*>(surface.Get());
    struct Case {
        const char* Member;
        TVariant Handle;
        HRESULT Expected;
    };
    const Case cases[] = {
        {"AttachDC", dc, S_OK},
        {"AttachWindow", window, S_OK},
        // A handle of another kind, or a number that was never handed out, is refused.
        {"AttachDC", window, DISP_E_TYPEMISMATCH},
        {"AttachWindow", TVariant(int64_t(0x12345679)), DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Member);
        const HRESULT hr = call(s, c.Member, DISPATCH_METHOD, {c.Handle, TVariant(false)});
        // Fetched straight after the call, before another one can replace it, and used only to
        // explain a failed expectation.
        const auto info = GetErrorInfo();
        EXPECT_EQ(hr, c.Expected) << (info ? info->Description.toStdString() : "");
    }
    // The window handle names the view while it lives, and nothing after.
    EXPECT_EQ(ResolveScriptHandle(window.ToInt64(), TScriptHandleKind::Window), view_.get());
    view_.reset();
    EXPECT_EQ(ResolveScriptHandle(window.ToInt64(), TScriptHandleKind::Window), nullptr);
    // The same number was accepted above. With its view gone it is refused just like one that was
    // never handed out.
    EXPECT_EQ(call(s, "AttachDC", DISPATCH_METHOD, {dc, TVariant(false)}), DISP_E_TYPEMISMATCH);
}

TEST_F(ContainerAutoTest, MasterContainerIsExchangedAsTheOtherViewsTwin)
{
    TCustomContainer master;
    const ComPtr<IDispatch> masterTwin = master.GetAutoObject();
    ASSERT_EQ(put(twin_.Get(), "MasterContainer", objectVariant(masterTwin.Get())), S_OK);
    EXPECT_EQ(view_->MasterContainer, &master);
    EXPECT_EQ(get(twin_.Get(), "MasterContainer").ToUnknown().Get(), masterTwin.Get());
    // An empty variant clears this link, unlike Mode, where it keeps the current value. It also
    // has to be cleared before the local master view goes out of scope, as the view holds a plain
    // pointer to it.
    ASSERT_EQ(put(twin_.Get(), "MasterContainer", TVariant()), S_OK);
    EXPECT_EQ(view_->MasterContainer, nullptr);
}

} // namespace

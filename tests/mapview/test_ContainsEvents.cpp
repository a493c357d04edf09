// The view's own mouse, key and wheel events (they come before the modes; a mode that takes
// the release suppresses the release and the click) and the mode handlers' hooks around each
// layer a layered composition draws for the view.
#include "ContModes.h"
#include "Contains.h"
#include "LayeredCompositions.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QStringList>
#include <QToolTip>

#include <memory>

namespace {

// Takes the release of the left button when Take is set.
class TTakingMode : public TContainerModeOf<TTakingMode, TContainerModeHandler> {
public:
    static constexpr const char* StaticClassName = "TTakingMode";
    using TContainerModeOf::TContainerModeOf;
    // SetMode receives only the class, so the test holds no handler object to configure; a static
    // flag reaches the handler whichever way it is created.
    static inline bool Take = false;
    void MouseUp(TMouseButton Button, TShiftState, int, int, bool& Handled) override
    {
        // Written on every call, so a right or middle release stays unhandled even while Take is
        // set.
        Handled = Take && Button == mbLeft;
    }
};

// Each test sends events straight to a visible view and compares the lines its callbacks appended
// to log_. The order of the lines counts as much as their text.
class ContainsEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The flag is static and outlives a test, so it is put back before each one.
        TTakingMode::Take = false;
        view_ = std::make_unique<TCustomContainer>();
        view_->SetScrollBars(ssNone);
        view_->resize(200, 150);
        view_->show();
        // Reports the popup request as handled without supplying a menu, so that the right button
        // case does not depend on one.
        view_->OnPopupMenu = [](TCustomContainer*, QMenu*&, bool& handled) { handled = true; };
        // Builds "down", the button number, a "d" for the second press of a double click, then the
        // position. A left press at (10, 20) gives "down0 10,20", and the second press of a double
        // click gives "down0d 10,20".
        view_->OnMouseDown = [this](TCustomContainer*, TMouseButton b, TShiftState s, int x, int y) {
            log_ << QStringLiteral("down%1%2 %3,%4").arg(int(b)).arg((s & ssDouble) ? "d" : "").arg(x).arg(y);
        };
        view_->OnMouseUp = [this](TCustomContainer*, TMouseButton b, TShiftState, int x, int y) {
            log_ << QStringLiteral("up%1 %2,%3").arg(int(b)).arg(x).arg(y);
        };
        view_->OnClick = [this](TCustomContainer*) { log_ << QStringLiteral("click"); };
        view_->OnDblClick = [this](TCustomContainer*) { log_ << QStringLiteral("dbl"); };
    }
    void TearDown() override
    {
        // The callbacks capture the fixture and write to log_, so the view goes while both still
        // exist.
        view_.reset();
        // A null receiver clears the queue for all objects, so nothing posted here is delivered
        // during a later test.
        QCoreApplication::removePostedEvents(nullptr);
    }
    // Delivery is synchronous: every callback has run and log_ is complete when this returns.
    void send(QEvent::Type Type, QPoint At, Qt::MouseButton Button)
    {
        // Qt reports the buttons held after the event, so a release of the sole button carries
        // none, while a press or double click includes its own button.
        const Qt::MouseButtons held = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Button);
        QMouseEvent e(Type, QPointF(At), view_->mapToGlobal(QPointF(At)), Button, held, Qt::NoModifier);
        QApplication::sendEvent(view_.get(), &e);
    }
    std::unique_ptr<TCustomContainer> view_;
    QStringList log_;
};

// A click needs a left press and a release inside the view. The release at x = 250 lies beyond the
// width of 200, so "up0 250,20" is logged with no "click" after it. In the double click, "dbl"
// comes before the second "down", and the second release gives no further click.
TEST_F(ContainsEventsTest, PressReleaseAndClickFollowThePlatformsRules)
{
    struct Step {
        QEvent::Type type;
        QPoint at;
        Qt::MouseButton button;
    };
    const auto P = QEvent::MouseButtonPress, R = QEvent::MouseButtonRelease, D = QEvent::MouseButtonDblClick;
    struct Case {
        const char* name;
        // Copied to TTakingMode::Take before the steps run. When set, the view's release event and
        // the click are both missing from the expected lines.
        bool modeTakesRelease;
        std::vector<Step> steps;
        QStringList expected;
    } cases[] = {
        {"left click",
         false,
         {{P, {10, 20}, Qt::LeftButton}, {R, {12, 21}, Qt::LeftButton}},
         {"down0 10,20", "up0 12,21", "click"}},
        {"released outside",
         false,
         {{P, {10, 20}, Qt::LeftButton}, {R, {250, 20}, Qt::LeftButton}},
         {"down0 10,20", "up0 250,20"}},
        {"right button: no release event",
         false,
         {{P, {10, 20}, Qt::RightButton}, {R, {10, 20}, Qt::RightButton}},
         {"down1 10,20"}},
        {"middle button: no click", false, {{R, {5, 5}, Qt::MiddleButton}}, {"up2 5,5"}},
        {"release without a press", false, {{R, {5, 5}, Qt::LeftButton}}, {"up0 5,5"}},
        {"a mode takes the release",
         true,
         {{P, {10, 20}, Qt::LeftButton}, {R, {10, 20}, Qt::LeftButton}},
         {"down0 10,20"}},
        {"double click",
         false,
         {{P, {10, 20}, Qt::LeftButton},
          {R, {10, 20}, Qt::LeftButton},
          {D, {10, 20}, Qt::LeftButton},
          {R, {10, 20}, Qt::LeftButton}},
         {"down0 10,20", "up0 10,20", "click", "dbl", "down0d 10,20", "up0 10,20"}},
    };
    // One mode and one view serve all cases, so a press remembered from an earlier case would show
    // up as a stray click in "release without a press".
    view_->SetMode(&ModeHandlerClass<TTakingMode>(), 0, -1, -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTakingMode::Take = c.modeTakesRelease;
        log_.clear();
        for (const auto& s : c.steps)
            send(s.type, s.at, s.button);
        // Comparing whole lists also catches extra events and a wrong order.
        EXPECT_EQ(log_, c.expected);
    }
}

// Logs the keys and the wheel it is given.
class TKeyLogMode : public TContainerModeOf<TKeyLogMode, TContainerModeHandler> {
public:
    static constexpr const char* StaticClassName = "TKeyLogMode";
    using TContainerModeOf::TContainerModeOf;
    // The handlers write through this pointer unchecked, so it must be set before the mode
    // receives its first event.
    static inline QStringList* Log = nullptr;
    void KeyDown(int& Key, TShiftState) override { *Log << QStringLiteral("mode down %1").arg(Key); }
    void KeyUp(int& Key, TShiftState) override { *Log << QStringLiteral("mode up %1").arg(Key); }
    void KeyPress(QChar& Key) override { *Log << QStringLiteral("mode press ") + Key; }
    void MouseWheel(TShiftState, const TPoint&, bool Down, bool& Handled) override
    {
        *Log << QStringLiteral("mode wheel %1").arg(Down ? "down" : "up");
        // Reports the wheel as used, whatever its direction.
        Handled = true;
    }
};

// One key press makes two rounds, first the key and then its character, and in each round the
// view's event precedes the mode's. Both key and character are passed by reference, so the view
// can clear them and keep the mode from seeing them.
TEST_F(ContainsEventsTest, KeysAndWheelReachTheViewsEventsBeforeTheModes)
{
    TKeyLogMode::Log = &log_;
    view_->SetMode(&ModeHandlerClass<TKeyLogMode>(), 0, -1, -1);
    // Captured by reference, so setting it later changes the installed callback without assigning
    // a new one.
    bool swallow = false;
    view_->OnKeyDown = [&](TCustomContainer*, int& key, TShiftState) {
        log_ << QStringLiteral("view down %1").arg(key);
        if (swallow)
            key = 0;
    };
    view_->OnKeyUp = [&](TCustomContainer*, int& key, TShiftState) { log_ << QStringLiteral("view up %1").arg(key); };
    view_->OnKeyPress = [&](TCustomContainer*, QChar& c) {
        log_ << QStringLiteral("view press ") + c;
        // Clears only the character. The mode has already had its key down by then, so just its
        // key press is missing.
        if (c == u'x')
            c = QChar();
    };
    bool wheelHandled = false;
    // Always writes the handled flag, from wheelHandled, and that decides whether the mode sees
    // the wheel afterwards.
    view_->OnMouseWheel = [&](TCustomContainer*, TShiftState, int delta, TPoint at, bool& handled) {
        log_ << QStringLiteral("view wheel %1 at %2,%3").arg(delta).arg(at.X).arg(at.Y);
        handled = wheelHandled;
    };
    // The text matters for a press: it supplies the character for the key press round that follows
    // the key down.
    const auto key = [&](QEvent::Type type, int k, const QString& text) {
        QKeyEvent e(type, k, Qt::NoModifier, text);
        QApplication::sendEvent(view_.get(), &e);
    };
    // Only the angle delta is filled and the pixel delta stays empty. 120 is one notch of an
    // ordinary wheel, and a negative value turns it down.
    const auto wheel = [&](int delta) {
        QWheelEvent e(QPointF(30, 40), view_->mapToGlobal(QPointF(30, 40)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view_.get(), &e);
    };

    key(QEvent::KeyPress, Qt::Key_A, QStringLiteral("a"));
    key(QEvent::KeyRelease, Qt::Key_A, QStringLiteral("a"));
    EXPECT_EQ(log_,
              (QStringList{QStringLiteral("view down %1").arg(Qt::Key_A), QStringLiteral("mode down %1").arg(Qt::Key_A),
                           QStringLiteral("view press a"), QStringLiteral("mode press a"),
                           QStringLiteral("view up %1").arg(Qt::Key_A), QStringLiteral("mode up %1").arg(Qt::Key_A)}));
    log_.clear();
    key(QEvent::KeyPress, Qt::Key_X, QStringLiteral("x")); // the character is cleared: the mode sees the key only
    EXPECT_EQ(log_, (QStringList{QStringLiteral("view down %1").arg(Qt::Key_X),
                                 QStringLiteral("mode down %1").arg(Qt::Key_X), QStringLiteral("view press x")}));
    log_.clear();
    swallow = true; // the key is cleared: nothing further
    key(QEvent::KeyPress, Qt::Key_B, QStringLiteral("b"));
    EXPECT_EQ(log_, QStringList{QStringLiteral("view down %1").arg(Qt::Key_B)});

    log_.clear();
    wheel(-120);
    // The view left the event unhandled, so the mode gets it too, with -120 turned into "down".
    EXPECT_EQ(log_, (QStringList{QStringLiteral("view wheel -120 at 30,40"), QStringLiteral("mode wheel down")}));
    log_.clear();
    wheelHandled = true;
    wheel(120);
    EXPECT_EQ(log_, QStringList{QStringLiteral("view wheel 120 at 30,40")});
    // log_ belongs to the fixture and goes with it, so the static pointer must not keep its
    // address.
    TKeyLogMode::Log = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Layer hooks

// Fills a flat rectangle in one colour.
class TBoxLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;
    TBoxLayer(TCompositionPage* Page, TFolderLayer* Parent) : TCompositionLayer(Page, Parent) {}
    TLayerClass GetClass() const override { return &ClassInfo; }
    void DrawStep(TCanvas* Canvas, TCoordinateTransformator* T, uint32_t, int, int, int32_t&, int32_t&, int32_t&,
                  bool& Done) override
    {
        // Set before the early return, so the layer is finished in one step even when there is no
        // canvas to paint on.
        Done = true;
        if (!Canvas || !Canvas->Painter())
            return;
        // Flat Y grows upwards and paint Y downwards, so the box's Top, its larger Y, becomes the
        // smaller paint coordinate.
        const TPoint a = T->ModelToPaint({Box.Left, Box.Top});
        const TPoint b = T->ModelToPaint({Box.Right, Box.Bottom});
        Canvas->FillRect(QRectF(QPointF(a.X, a.Y), QPointF(b.X, b.Y)), QBrush(ColorToQColor(Color)));
    }
    QString Tag;
    TFlatRect Box;
    // Red sits in the low byte: 0x0000FF is painted red and 0x00FFFF yellow.
    TColor Color = 0;
};

const TLayerClassInfo TBoxLayer::ClassInfo{
    "TBoxLayerOfHooks",
    {0x3F0A6B52, 0x91C4, 0x4E07, {0xA2, 0x5D, 0x17, 0x6E, 0xC3, 0x08, 0x9B, 0x44}},
    &TCompositionLayer::ClassInfo,
    [](TCompositionPage* Page, TFolderLayer* Parent) -> TCompositionLayer* { return new TBoxLayer(Page, Parent); },
    nullptr,
    nullptr};

// Logs the hooks; beneath layer "R" (drawn first) it paints the whole area green, over each layer a blue dot at
// the centre of the layer's box.
class THookMode : public TContainerModeOf<THookMode, TContainerModeHandler> {
public:
    static constexpr const char* StaticClassName = "THookMode";
    using TContainerModeOf::TContainerModeOf;
    static inline QStringList* Log = nullptr;
    void BeforeLayerDraw(TCompositionLayer* Layer, TCanvas& Canvas, TCoordinateTransformator& T) override
    {
        // The cast is unchecked and holds only because the composition contains nothing but
        // TBoxLayer layers.
        const auto& layer = static_cast<TBoxLayer&>(*Layer);
        Log->append(QStringLiteral("%1 before %2").arg(Key()).arg(layer.Tag));
        // Both handlers log, but only key 0 paints, and only before "R". Filling the area again
        // before "L" would cover the finished "R".
        if (Key() != 0 || layer.Tag != QLatin1String("R"))
            return;
        const TRect r = T.GetPaintRect();
        Canvas.FillRect(QRectF(QPointF(r.Left, r.Top), QPointF(r.Right, r.Bottom)), QBrush(Qt::green));
    }
    void AfterLayerDraw(TCompositionLayer* Layer, TCanvas& Canvas, TCoordinateTransformator& T) override
    {
        const auto& layer = static_cast<TBoxLayer&>(*Layer);
        Log->append(QStringLiteral("%1 after %2").arg(Key()).arg(layer.Tag));
        if (Key() != 0)
            return;
        // For the left box this is ((0 + 40) / 2, (100 + 0) / 2), flat (20, 50), which the view's
        // origin of (0, 100) maps to pixel (20, 50).
        const TPoint c =
            T.ModelToPaint({(layer.Box.Left + layer.Box.Right) / 2, (layer.Box.Top + layer.Box.Bottom) / 2});
        Canvas.FillRect(QRectF(c.X - 2, c.Y - 2, 4, 4), QBrush(Qt::blue));
    }
};

TEST_F(ContainsEventsTest, ToolTipAsksForTheQuickInfoAtItsFlatPoint)
{
    std::vector<TFlatPoint> asked;
    view_->OnGetQuickInfo = [&](TCustomContainer*, const TFlatPoint& p, QString& info) {
        asked.push_back(p);
        // The limit is the flat X of pixel 100, so the point at 150 gets a text and the one at 10
        // gets none.
        if (p.X > view_->ClientToFlat({100, 0}).X)
            info = QStringLiteral("Дорога");
    };
    for (const QPoint at : {QPoint(150, 30), QPoint(10, 30)}) {
        asked.clear();
        QHelpEvent help(QEvent::ToolTip, at, view_->mapToGlobal(at));
        QApplication::sendEvent(view_.get(), &help);
        // Exactly one request per event, and it must hold before back() is used below.
        ASSERT_EQ(asked.size(), 1u) << at.x();
        const TFlatPoint expected = view_->ClientToFlat({at.x(), at.y()});
        EXPECT_EQ(asked.back().X, expected.X);
        EXPECT_EQ(asked.back().Y, expected.Y);
        // Quick info shows as the tool tip; without it the event goes on as usual (ignored).
        EXPECT_EQ(help.isAccepted(), at.x() == 150) << at.x();
        if (at.x() == 150)
            EXPECT_EQ(QToolTip::text(), QStringLiteral("Дорога"));
    }
    // The tool tip belongs to the whole application and would otherwise stay up after this test.
    QToolTip::hideText();
}

TEST(ContainsLayerHooks, ModesDrawBeneathAndOverEveryLayerOfTheView)
{
    // Declared before the view, so it is destroyed after the view that shows it.
    TLayeredComposition comp;
    TCompositionPage& page = *comp.GetActivePage();
    auto* left = new TBoxLayer(&page, &page.RootFolder());
    left->Tag = QStringLiteral("L");
    // Left, top, right, bottom, in flat units. It covers pixel columns 0 to 39 and the other box
    // 60 to 99, which leaves the columns between them free for the green.
    left->Box = {0, 100, 40, 0};
    left->Color = 0x0000FF;
    auto* right = new TBoxLayer(&page, &page.RootFolder());
    right->Tag = QStringLiteral("R");
    right->Box = {60, 100, 100, 0};
    right->Color = 0x00FFFF;

    QStringList log;
    THookMode::Log = &log;
    TCustomContainer view;
    view.SetScrollBars(ssNone);
    view.resize(100, 100);
    view.SetComposition(&comp);
    view.SetViewOrigin({0, 100});
    view.show();
    // The current mode (key 0) and a second handler of the list (key 1) that is not current.
    view.SetMode(&ModeHandlerClass<THookMode>(), 0, -1, -1);
    ASSERT_TRUE(view.AddModeHandler(ModeHandlerClass<THookMode>(), 1));
    view.InvalidateContent(true, true);
    // Finishes the drawing here, so that the log is complete before it is compared.
    Refresher().RunUntilDone();
    // The hooks use the pointer unchecked, so the layers must have been drawn by now.
    THookMode::Log = nullptr;

    // The layer added last lies beneath and is drawn first.
    const QStringList expected{"0 before R", "1 before R", "0 after R", "1 after R",
                               "0 before L", "1 before L", "0 after L", "1 after L"};
    EXPECT_EQ(log, expected);
    const QImage frame = view.RenderFrame();
    // The green painted beneath the first layer drawn shows between the layers, each layer covers it,
    // and the dots drawn over them sit on top.
    EXPECT_EQ(frame.pixel(50, 50), qRgb(0, 255, 0));
    EXPECT_EQ(frame.pixel(10, 10), qRgb(255, 0, 0));
    EXPECT_EQ(frame.pixel(90, 90), qRgb(255, 255, 0));
    // The centre of the left box, inside the 4 x 4 dot that reaches from (18, 48) to (21, 51).
    EXPECT_EQ(frame.pixel(20, 50), qRgb(0, 0, 255));
    EXPECT_EQ(frame.pixel(80, 50), qRgb(0, 0, 255));
}

} // namespace

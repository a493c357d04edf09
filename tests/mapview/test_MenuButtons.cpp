// The menu button on the offscreen platform: what a press does, the menu it builds, the
// selection rules, the glyph; the hint with a shortcut and the tool button painting hook.
#include "MenuButtons.h"

#include "ComCtrls2.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWidget>
#include <memory>
#include <vector>

namespace {

// A button inside a toolbar-like parent whose groups are given as lists of item names.
class MenuButtonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent_ = std::make_unique<QWidget>();
        parent_->resize(200, 40);
        button_ = make();
    }
    // Menus are top-level windows, so one left open by a test would stay visible and could take
    // the mouse input of the next. They are found through the application instead of through the
    // button.
    void TearDown() override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(w))
                menu->hide();
    }
    // The events answer from groups_ at the time of the call, so a test changes what is offered by
    // replacing the lists. Groups without a list count as empty, while a request for an item that
    // does not exist throws from at() and fails the test. The item's index doubles as its image
    // number.
    TMenuButton* make()
    {
        auto* b = new TMenuButton(parent_.get());
        b->OnGetGroup = [this](TMenuButton*, int g, QString& name, int& count, int& image) {
            name = QStringLiteral("G%1").arg(g);
            count = g < int(groups_.size()) ? int(groups_[size_t(g)].size()) : 0;
            image = g;
        };
        b->OnGetItem = [this](TMenuButton*, int g, int i, QString& name, bool& enabled, TShortCut& shortCut,
                              int& image) {
            name = groups_.at(size_t(g)).at(size_t(i));
            // The name \"off\" is this fixture's sign for a disabled item. The name \"-\" gets no
            // treatment here: turning it into a separator is left to the button.
            enabled = name != QStringLiteral("off");
            shortCut = 0;
            image = i;
        };
        b->OnPushDown = [this](TMenuButton*) { ++pushes_; };
        return b;
    }
    void setGroups(std::vector<std::vector<QString>> groups)
    {
        // The lists are replaced before the number of groups is set, so that events raised by the
        // setter already find the new names.
        groups_ = std::move(groups);
        button_->SetGroupNumber(int(groups_.size()));
    }
    void press() { QTest::mousePress(button_, Qt::LeftButton, {}, QPoint(5, 5)); }
    void click()
    {
        press();
        QTest::mouseRelease(button_, Qt::LeftButton, {}, QPoint(5, 5));
    }
    // BuiltMenu is null until a menu has been built, so it is tested before visibility is asked
    // for.
    bool menuShown() const { return button_->BuiltMenu() && button_->BuiltMenu()->isVisible(); }
    // Separators are dropped, so positions in the result count commands only. They can differ from
    // item numbers, which the actions carry in their data.
    static std::vector<QAction*> commands(QMenu* menu)
    {
        std::vector<QAction*> result;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                result.push_back(a);
        return result;
    }

    std::unique_ptr<QWidget> parent_;
    // The button is a child of parent_, which deletes it, so this pointer is never deleted here.
    TMenuButton* button_ = nullptr;
    std::vector<std::vector<QString>> groups_;
    int pushes_ = 0;
};

TEST_F(MenuButtonTest, DefaultsAndNormalisedProperties)
{
    EXPECT_EQ(button_->size(), QSize(23, 22));
    EXPECT_EQ(button_->GroupNumber(), 0);
    EXPECT_EQ(button_->DropDownTimeout(), 300);
    EXPECT_FALSE(button_->OwnerDraw());
    EXPECT_EQ(button_->OwnerDrawWidth(), 32);
    EXPECT_EQ(button_->OwnerDrawHeight(), 32);
    EXPECT_TRUE(button_->AllowAllUp());
    button_->SetGroupNumber(-3);
    EXPECT_EQ(button_->GroupNumber(), 0);
    button_->SetDropDownTimeout(-5);
    EXPECT_EQ(button_->DropDownTimeout(), 0);
    {
        auto* images = new TCustomImageList;
        auto* menu = new QMenu;
        button_->SetImages(images);
        button_->SetDropdownMenu(menu);
        // The button still refers to both objects at this point. It must notice their deletion by
        // itself, as nothing tells it through a setter.
        delete images;
        delete menu;
    }
    EXPECT_EQ(button_->Images(), nullptr) << "a freed image list is forgotten";
    EXPECT_EQ(button_->DropdownMenu(), nullptr) << "a freed menu is forgotten";
}

TEST_F(MenuButtonTest, OneItemPushesDownAndTwoItemsDropAMenu)
{
    button_->SetGroupIndex(1);
    // With a timeout of 0 the menu does not wait for the button to be held, so a simple click is
    // enough to decide between pushing down and dropping.
    button_->SetDropDownTimeout(0);
    setGroups({{QStringLiteral("only")}});
    click();
    // The mouse has already been released. With a group index set, the button stays down after the
    // click.
    EXPECT_TRUE(button_->Down());
    EXPECT_FALSE(menuShown());

    // The button is let up first, so the second click starts from the same state as the first.
    button_->Release();
    setGroups({{QStringLiteral("a"), QStringLiteral("b")}});
    button_->SetItem(1);
    click();
    EXPECT_TRUE(button_->Down());
    ASSERT_TRUE(menuShown());
    const auto items = commands(button_->BuiltMenu());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->text(), QStringLiteral("a"));
    EXPECT_FALSE(items[0]->isChecked());
    EXPECT_TRUE(items[1]->isChecked());
    EXPECT_TRUE(items[1]->font().bold());
    EXPECT_FALSE(items[0]->font().bold());
    // An action's data is the tag (group << 8) | item. In group 0 the tag equals the item number.
    EXPECT_EQ(items[1]->data().toInt(), 1);
}

TEST_F(MenuButtonTest, GroupsShowAsDisabledEntriesCommandsOrSubmenus)
{
    // One group of each sort: an empty one becomes a disabled entry with the group's name, one
    // item becomes a direct command, and several become a submenu.
    setGroups({{}, {QStringLiteral("single")}, {QStringLiteral("x"), QStringLiteral("-"), QStringLiteral("off")}});
    button_->SetGroupItem(2, 2);
    button_->DropDown();
    ASSERT_TRUE(menuShown());
    const auto entries = commands(button_->BuiltMenu());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("G0"));
    EXPECT_FALSE(entries[0]->isEnabled());
    EXPECT_EQ(entries[1]->text(), QStringLiteral("single"));
    // Group 1, item 0 gives the tag 256.
    EXPECT_EQ(entries[1]->data().toInt(), 1 << 8);
    ASSERT_NE(entries[2]->menu(), nullptr);
    EXPECT_TRUE(entries[2]->isChecked()) << "the group of the current item";
    const auto sub = commands(entries[2]->menu());
    ASSERT_EQ(sub.size(), 2u) << "the separator is no command";
    EXPECT_EQ(sub[0]->data().toInt(), (2 << 8) | 0);
    // The separator keeps its number: \"off\" is the second command of the submenu but item 2 of
    // the group, so its tag is 2 x 256 + 2 = 514.
    EXPECT_EQ(sub[1]->data().toInt(), (2 << 8) | 2);
    EXPECT_FALSE(sub[1]->isEnabled());
    EXPECT_TRUE(sub[1]->isChecked());
}

TEST_F(MenuButtonTest, ChoosingACommandSelectsItsGroupAndItem)
{
    std::vector<QString> many;
    for (int i = 0; i < 8; ++i)
        many.push_back(QStringLiteral("i%1").arg(i));
    setGroups({many, many, many});
    button_->DropDown();
    QMenu* group2 = commands(button_->BuiltMenu())[2]->menu();
    ASSERT_NE(group2, nullptr);
    QAction* item5 = commands(group2)[5];
    // 2 x 256 + 5 = 517. A wrong tag is caught here, before the selection made from it is checked.
    ASSERT_EQ(item5->data().toInt(), (2 << 8) | 5);
    // The button is released first, so that being down at the end can only come from choosing the
    // command.
    button_->Release();
    item5->trigger();
    EXPECT_EQ(button_->Group(), 2);
    EXPECT_EQ(button_->Item(), 5);
    EXPECT_TRUE(button_->Down());
}

TEST_F(MenuButtonTest, SelectionIsClampedAndStepsBackOffSeparators)
{
    struct Case {
        const char* what;
        std::vector<QString> items;
        int group, item;
        int wantGroup, wantItem;
    };
    const QString s = QStringLiteral("-");
    // In the third row item 9 is first clamped to 2, the last one, which is a separator, and then
    // steps back to 1. In the second row the search stops at 0 although that is a separator too.
    // Group 7 becomes 1, the last of the two groups.
    const Case cases[] = {
        {"separator steps back", {QStringLiteral("a"), s, s, QStringLiteral("b")}, 0, 2, 0, 0},
        {"to 0 when only separators precede", {s, s, QStringLiteral("x")}, 0, 1, 0, 0},
        {"past the end clamps, then steps back", {QStringLiteral("a"), QStringLiteral("b"), s}, 0, 9, 0, 1},
        {"negative item", {QStringLiteral("a"), QStringLiteral("b")}, 0, -4, 0, 0},
        {"group past the end", {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, 7, 2, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setGroups({c.items, c.items});
        // These two selections bring the button to a known place, group 1 and item 0, before the
        // one under test. Otherwise a row could pass on what the previous row left.
        button_->SetGroupItem(0, 1);
        button_->SetGroupItem(1, 0);
        button_->SetGroupItem(c.group, c.item);
        EXPECT_EQ(button_->Group(), c.wantGroup);
        EXPECT_EQ(button_->Item(), c.wantItem);
    }
    // This button has no events connected. It lives on the stack and goes before its parent, which
    // then no longer lists it as a child.
    TMenuButton bare(parent_.get());
    bare.SetGroupNumber(2);
    bare.SetGroupItem(1, 3);
    EXPECT_EQ(bare.Group(), 1);
    EXPECT_EQ(bare.Item(), 0) << "without both events no item can be told";
}

TEST_F(MenuButtonTest, HoldingTheButtonDropsTheMenuAfterTheTimeout)
{
    setGroups({{QStringLiteral("a"), QStringLiteral("b")}});
    button_->SetGroupIndex(1);
    button_->SetDropDownTimeout(40);
    press();
    // The button goes down with the press itself. The timer only decides whether the menu follows
    // while it is held.
    EXPECT_TRUE(button_->Down());
    EXPECT_TRUE(button_->DropDownTimerActive());
    EXPECT_FALSE(menuShown());
    // The event loop has to run for the timer to fire, so the condition is polled. The 2000 ms
    // limit leaves slow machines time and does not slow down a passing run.
    QTRY_VERIFY_WITH_TIMEOUT(menuShown(), 2000);

    // Released early: no menu.
    button_->BuiltMenu()->hide();
    button_->Release();
    press();
    QTest::mouseRelease(button_, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(button_->DropDownTimerActive());
    // 80 ms is twice the timeout, so a timer that survived the release would have dropped the menu
    // by now.
    QTest::qWait(80);
    EXPECT_FALSE(menuShown());

    // A click on a button already down drops the menu at once.
    click();
    // The earlier short click left the button down because it has a group index, which is what
    // makes this click skip the wait.
    EXPECT_TRUE(menuShown());
}

TEST_F(MenuButtonTest, ButtonsOfOneGroupIndexReleaseEachOther)
{
    TMenuButton* other = make();
    button_->SetGroupIndex(3);
    other->SetGroupIndex(3);
    button_->PushDown();
    // The first button is already down when this is switched off, so the push has to do two things
    // to it: release it and pass the setting on.
    other->SetAllowAllUp(false);
    other->PushDown();
    EXPECT_TRUE(other->Down());
    EXPECT_FALSE(button_->Down());
    EXPECT_TRUE(button_->AllowAllUp()) << "takes the other's state while it pushes";
    other->SetDown(false);
    EXPECT_TRUE(other->Down()) << "a group that does not allow all up keeps one down";
    // Disabling is stronger than the rule that one button stays down, which refused SetDown(false)
    // just before.
    other->setEnabled(false);
    EXPECT_FALSE(other->Down()) << "disabling releases";
    // Both the event count and the state are checked, so a push that raises its event but does not
    // stay down is noticed too.
    const int before = pushes_;
    other->PushDown();
    EXPECT_EQ(pushes_, before) << "a disabled button does not push";
    EXPECT_FALSE(other->Down());
}

// Items past 255 would share their tags with other items: they are not offered.
TEST_F(MenuButtonTest, ItemsBeyondTheTagRangeAreRefused)
{
    std::vector<QString> many;
    for (int i = 0; i < 300; ++i)
        many.push_back(QStringLiteral("i%1").arg(i));
    setGroups({many});
    button_->DropDown();
    const auto items = commands(button_->BuiltMenu());
    // The tag leaves 8 bits for the item. Item 256 of group 0 would have the same tag, 256, as
    // item 0 of group 1, so the menu ends after item 255.
    ASSERT_EQ(items.size(), 256u);
    EXPECT_EQ(items.back()->data().toInt(), 255);
}

TEST_F(MenuButtonTest, GlyphShowsTheImageAndTheMarkForSeveralChoices)
{
    TCustomImageList images;
    images.SetSize(4, 4);
    // The strip holds two 4 x 4 images side by side. The first is all white and vanishes behind
    // the mask colour, the second is blue, so a blue centre shows that image 1 was taken.
    QImage strip(8, 4, QImage::Format_RGB32);
    strip.fill(Qt::white);
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x)
            strip.setPixel(x, y, qRgb(0, 0, 255));
    images.AddMasked(strip, Qt::white);
    button_->SetImages(&images);
    setGroups({{QStringLiteral("a"), QStringLiteral("b")}});
    button_->SetItem(1);
    QImage glyph = button_->Glyph();
    // The glyph is 4 pixels smaller than the button both ways: 23 x 22 gives 19 x 18, and 30 x 30
    // below gives 26 x 26.
    ASSERT_EQ(glyph.size(), QSize(19, 18));
    const int w = glyph.width(), h = glyph.height();
    EXPECT_EQ(glyph.pixelColor(w / 2, h / 2), QColor(0, 0, 255)) << "image of item 1, centred";
    EXPECT_EQ(glyph.pixelColor(w - 2, h - 2), QColor(Qt::black)) << "drop-down mark";
    EXPECT_EQ(glyph.pixelColor(w - 4, h - 4), QColor(Qt::black));
    EXPECT_EQ(glyph.pixelColor(w - 5, h - 5).alpha(), 0) << "above the mark's hypotenuse";
    EXPECT_EQ(glyph.pixelColor(0, 0).alpha(), 0);

    setGroups({{QStringLiteral("a")}});
    glyph = button_->Glyph();
    EXPECT_EQ(glyph.pixelColor(w - 2, h - 2).alpha(), 0) << "one choice: no mark";

    button_->resize(30, 30);
    EXPECT_EQ(button_->Glyph().size(), QSize(26, 26));
    button_->SetOwnerDraw(true);
    QRect drawn;
    button_->OnDrawItem = [&](TMenuButton*, int, int, QPainter& canvas, const QRect& rect) {
        drawn = rect;
        canvas.fillRect(rect, Qt::red);
    };
    EXPECT_EQ(button_->Glyph().pixelColor(13, 13), QColor(Qt::red));
    // The event gets the glyph's area less one pixel on each side. QRect includes both corners, so
    // (1, 1) to (24, 24) is 24 x 24 within 26 x 26.
    EXPECT_EQ(drawn, QRect(QPoint(1, 1), QPoint(24, 24)));
}

TEST_F(MenuButtonTest, OwnerDrawnMenuItemsAreMeasuredAndDrawnThroughTheEvent)
{
    setGroups({{QStringLiteral("a"), QStringLiteral("-"), QStringLiteral("off")}});
    button_->SetOwnerDraw(true);
    button_->SetOwnerDrawWidth(20);
    button_->SetOwnerDrawHeight(16);
    std::vector<std::pair<int, int>> drawn;
    button_->OnDrawItem = [&](TMenuButton*, int g, int i, QPainter& canvas, const QRect& rect) {
        drawn.emplace_back(g, i);
        canvas.fillRect(rect, Qt::green);
    };
    button_->DropDown();
    QMenu* menu = button_->BuiltMenu();
    ASSERT_TRUE(menu && menu->isVisible());
    const auto items = commands(menu);
    ASSERT_EQ(items.size(), 2u);
    // The row is the owner-drawn height of 16 plus 4. The width below must hold the text, the 20
    // pixel image and 6 more.
    EXPECT_EQ(menu->actionGeometry(items[0]).height(), 16 + 4);
    const QFontMetrics metrics(items[0]->font());
    EXPECT_GE(menu->actionGeometry(items[0]).width(), metrics.horizontalAdvance(QStringLiteral("a")) + 20 + 6);
    QAction* separator = menu->actions().at(1);
    ASSERT_TRUE(separator->isSeparator());
    EXPECT_EQ(menu->actionGeometry(separator).height(), 5);
    // Showing the menu may already have painted it, so the list is emptied to record the grab
    // alone.
    drawn.clear();
    const QImage shot = menu->grab().toImage();
    // The separator raises no event, and the item after it is still reported by its own number, 2.
    EXPECT_EQ(drawn, (std::vector<std::pair<int, int>>{{0, 0}, {0, 2}}));
    const QRect first = menu->actionGeometry(items[0]);
    // The probe sits 2 pixels in from the left edge plus half of the 20 pixel image, so in the
    // middle of what the event filled.
    EXPECT_EQ(shot.pixelColor(first.left() + 2 + 10, first.center().y()), QColor(Qt::green))
        << "image of the current item";
    button_->SetOwnerDraw(false);
    button_->DropDown();
    // The pointer from the first drop is used again here, which relies on the button refilling its
    // menu instead of replacing it.
    EXPECT_NE(menu->actionGeometry(commands(menu)[0]).height(), 5) << "plain items again";
}

TEST_F(MenuButtonTest, PaintsWithoutFailingInEveryState)
{
    setGroups({{QStringLiteral("a"), QStringLiteral("b")}});
    // Painting asks for the current item, and Qt does not support exceptions leaving an event
    // handler. The test has no expectations of its own: it passes when nothing gets out of the
    // grabs.
    button_->OnGetItem = [](TMenuButton*, int, int, QString&, bool&, TShortCut&, int&) {
        throw Exception(QStringLiteral("broken"));
    };
    parent_->show();
    for (bool down : {false, true}) {
        button_->SetDown(down);
        button_->grab();
    }
    button_->setEnabled(false);
    button_->grab();
}

TEST(HintWithShortCut, AddsTheShortCutTextOnlyWhenThereIsOne)
{
    struct Case {
        const char* hint;
        TShortCut shortCut;
        bool hintShortCuts;
        const char* want;
    };
    // The shortcut holds the key in its low byte with 0x4000 for Ctrl and 0x2000 for Shift added.
    // In the last row the key has no name, so the hint stays bare instead of ending in a lone
    // \"Ctrl+\". An empty hint stays empty even with a valid shortcut.
    const Case cases[] = {
        {"Open", 0x4000 | 'O', true, "Open (Ctrl+O)"},
        {"Save", 0x2000 | 0x4000 | 0x71, true, "Save (Ctrl+Shift+F2)"},
        {"Open", 0x4000 | 'O', false, "Open"},
        {"", 0x4000 | 'O', true, ""},
        {"Open", 0, true, "Open"},
        {"Open", 0x4000 | 0x07, true, "Open"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HintWithShortCut(QString::fromLatin1(c.hint), c.shortCut, c.hintShortCuts),
                  QString::fromLatin1(c.want))
            << c.hint << " " << c.shortCut;
}

TEST(ToolButtonPaintHook, StartUpInstallsTheRibbonElements)
{
    InitializeMenuButtons();
    ASSERT_TRUE(HotTrackPaintHook());
    QImage hot(20, 20, QImage::Format_RGB32), down(hot), pressed(hot), other(hot);
    for (QImage* image : {&hot, &down, &pressed, &other})
        image->fill(Qt::white);
    const struct {
        int element;
        QImage* image;
    } elements[] = {{2, &hot}, {4, &down}, {5, &pressed}, {3, &other}};
    // Each painter ends with its pass of the loop, so all four images are finished before their
    // pixels are compared.
    for (const auto& e : elements) {
        QPainter canvas(e.image);
        PaintHotTrack(e.element, canvas, QRect(0, 0, 20, 20));
    }
    EXPECT_NE(hot.pixel(10, 10), qRgb(255, 255, 255));
    EXPECT_NE(hot, down);
    EXPECT_NE(down, pressed);
    // Element 3 stands for the elements the hook does not paint, and its image must keep the white
    // fill.
    EXPECT_EQ(other.pixel(10, 10), qRgb(255, 255, 255)) << "no other elements";
    // The hook is global to the program, so it is taken out again and its absence checked.
    FinalizeMenuButtons();
    EXPECT_FALSE(HotTrackPaintHook());
}

} // namespace

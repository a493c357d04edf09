// Customisation hooks: idle wait, form positions, shortcut and hot-track hooks, pixel formats.
#include "ActnLst2.h"
#include "ComCtrls2.h"
#include "Forms2.h"
#include "Graphcs2.h"
#include "Printer2.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QTest>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

TEST(Hooks, IdleWaitCallsTheHookOrWaitsForAnEvent)
{
    int calls = 0;
    // Setting a hook returns the one it replaces, which is put back before the second half so that
    // the counter is no longer called.
    const TIdleWaitHook previous = SetIdleWaitHook([&] { ++calls; });
    IdleWait();
    EXPECT_EQ(calls, 1);
    SetIdleWaitHook(previous);
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    // The loop is needed because a wait may end on some event other than the timer's.
    while (!fired)
        IdleWait(); // returns once the timer's event has been handled
    EXPECT_TRUE(fired);
}

TEST(Hooks, CentredFormsTakeTheOwnerCentre)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget owner;
    owner.setGeometry(screen.x() + 100, screen.y() + 100, 400, 300);
    owner.show();
    QWidget form;
    form.setGeometry(7, 9, 200, 100);
    int x = 0, y = 0;
    GetFormPosition(&form, x, y);
    EXPECT_EQ(QPoint(x, y), QPoint(7, 9)); // designed position kept
    // With an owner window set, poScreenCenter centres the form over that owner and not over the
    // screen.
    SetFormPositionKind(&form, poScreenCenter);
    SetOwnerWindow(&owner);
    GetFormPosition(&form, x, y);
    SetOwnerWindow(nullptr);
    // The frame geometry includes the window decorations, so the expected centre is that of the
    // whole owner window. With no decorations the offset would be (400 - 200) / 2 = 100 from its
    // left edge.
    const QRect frame = owner.frameGeometry();
    EXPECT_EQ(x, frame.left() + (frame.width() - 200) / 2);
    EXPECT_EQ(y, frame.top() + (frame.height() - 100) / 2);
    // A form wider than the screen is kept at the left edge.
    CenterOverOwner(screen.width() + 60, 10, x, y);
    EXPECT_EQ(x, 0);
}

TEST(Hooks, ShortCutAndHotTrackHooks)
{
    QKeyEvent key(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(CheckShortCutHook(nullptr, key), 0);
    // The hook's return value is passed through unchanged, and clearing the hook afterwards keeps
    // it from affecting later tests.
    SetShortCutHook([](QObject*, const QKeyEvent& k) -> uint8_t { return k.key() == Qt::Key_S ? 1 : 2; });
    EXPECT_EQ(CheckShortCutHook(nullptr, key), 1);
    SetShortCutHook({});

    QImage image(10, 10, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    PaintHotTrack(2, p, QRect(0, 0, 10, 10)); // no hook: nothing drawn
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));
    std::vector<int> parts;
    SetHotTrackPaintHook([&](int part, QPainter& c, const QRect& r) {
        parts.push_back(part);
        c.fillRect(r, Qt::blue);
    });
    PaintHotTrack(5, p, QRect(0, 0, 10, 10));
    p.end();
    SetHotTrackPaintHook({});
    EXPECT_EQ(parts, std::vector<int>{5});
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::blue));

    SetPrintToFileName(QStringLiteral("/tmp/out.prn"));
    FinalizePrinter2();
    EXPECT_TRUE(PrintToFileName().isEmpty());
}

TEST(Hooks, ExtendedPixelFormats)
{
    // The first expected format applies with extended formats off, the second with them on. For 16
    // bits the green mask decides: 0x3E0 has five bits and gives pf15bit, 0xF0 has four and gives
    // pf12bit, while 0x7E0 has six and is pf16bit either way. A mask that matches none of these
    // stays pfCustom in both modes.
    struct Case {
        int bits;
        bool fields;
        uint32_t green;
        TPixelFormat off, on;
    };
    const Case cases[] = {
        {16, true, 0x3E0, pfCustom, pf15bit},   {16, true, 0xF0, pfCustom, pf12bit},
        {16, true, 0x7E0, pf16bit, pf16bit},    {32, true, 0xFF0000, pfCustom, pf32bitEx},
        {32, false, 0, pf32bit, pf32bit},       {24, false, 0, pf24bit, pf24bit},
        {16, true, 0x1234, pfCustom, pfCustom},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PixelFormatOf(c.bits, c.fields, c.green), c.off) << c.bits << " " << c.green;
        // The scope object lives until the end of the iteration, so the next case again starts
        // with the extended formats off.
        TExtendedPixelFormatsScope on;
        EXPECT_EQ(PixelFormatOf(c.bits, c.fields, c.green), c.on) << c.bits << " " << c.green;
    }
    EXPECT_FALSE(ExtendedPixelFormats());
    // The size is asserted first because index 9 is read right after it.
    ASSERT_EQ(PixelFormatNames().size(), 11);
    EXPECT_EQ(PixelFormatNames()[9], QStringLiteral("12 бит/пиксел"));
}

TEST(Hooks, PopupsAvoidTheRectangle)
{
    const QRect screen(0, 0, 1000, 800);
    // The first free row below is 150 and the first free column to the right is 300. A popup 700
    // high would end at 150 + 700 = 850 below, past the 800 rows, and there are just 100 rows
    // above, so it goes to the right. Starting at row 120 it would end at 820, hence it is pulled
    // up to 100.
    const QRect avoid(100, 100, 200, 50); // rows 100..149
    struct Case {
        QRect popup;
        QPoint expected;
    };
    const Case cases[] = {
        {QRect(500, 500, 80, 60), QPoint(500, 500)},  // clear of it: stays
        {QRect(120, 120, 80, 60), QPoint(120, 150)},  // below it
        {QRect(-30, 120, 200, 60), QPoint(0, 150)},   // below, pulled onto the screen
        {QRect(120, 20, 80, 700), QPoint(300, 20)},   // fits neither below nor above: right of it
        {QRect(120, 120, 80, 700), QPoint(300, 100)}, // right of it, pulled onto the screen
    };
    for (const auto& c : cases)
        EXPECT_EQ(AvoidPopupRect(c.popup, avoid, screen).topLeft(), c.expected) << c.popup.y();
    // The rectangle covers columns 200..949 over the full height. On the right 950 + 80 exceeds
    // 1000, so the popup goes to the left, at 200 - 80 = 120.
    EXPECT_EQ(AvoidPopupRect(QRect(900, 20, 80, 700), QRect(200, 0, 750, 800), screen).topLeft(), QPoint(120, 20));
    // No room anywhere: it stays.
    EXPECT_EQ(AvoidPopupRect(QRect(120, 700, 80, 60), QRect(0, 0, 1000, 800), screen).topLeft(), QPoint(120, 700));

    // A menu shown while the switch is on is moved clear of the rectangle.
    QMenu menu;
    menu.addAction(QStringLiteral("one"));
    const QRect scr = QGuiApplication::primaryScreen()->geometry();
    SetPopupAvoidRect(QRect(scr.x() + 50, scr.y() + 50, 300, 100));
    SetPopupAvoidActive(true);
    // The requested point lies inside the rectangle, so the menu can pass the check only by being
    // moved.
    menu.popup(QPoint(scr.x() + 60, scr.y() + 60));
    EXPECT_FALSE(menu.geometry().intersects(PopupAvoidRect()));
    menu.hide();
    SetPopupAvoidActive(false);
}

TEST(Hooks, ShownCentredFormsFollowThePositionRule)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QWidget owner;
    owner.setGeometry(screen.x() + 100, screen.y() + 100, 400, 300);
    owner.show();
    QWidget form;
    form.setGeometry(screen.x() + 5, screen.y() + 5, 200, 100);
    SetFormPositionKind(&form, poScreenCenter);
    SetOwnerWindow(&owner);
    form.show();
    // The owner is cleared as soon as show returns, so the position must have been applied during
    // the show. It is set again below just to ask GetFormPosition for the same answer.
    SetOwnerWindow(nullptr);
    int x = 0, y = 0;
    SetOwnerWindow(&owner);
    GetFormPosition(&form, x, y);
    SetOwnerWindow(nullptr);
    EXPECT_EQ(form.pos(), QPoint(x, y));
    EXPECT_NE(form.pos(), QPoint(screen.x() + 5, screen.y() + 5));
}

TEST(Hooks, ShortCutHookDecidesBeforeTheShortcutTest)
{
    QWidget window;
    auto* edit = new QLineEdit(&window);
    int fired = 0;
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_A), &window);
    QObject::connect(shortcut, &QShortcut::activated, [&] { ++fired; });
    window.show();
    QApplication::setActiveWindow(&window);
    // A shortcut with window context fires only in the active window, so the test cannot go on
    // without activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A); // the edit takes a plain letter
    EXPECT_EQ(fired, 0);
    SetShortCutHook([](QObject*, const QKeyEvent& k) -> uint8_t { return k.key() == Qt::Key_A ? 1 : 0; });
    // With the hook returning 1 the shortcut takes the key before the edit does, so the text
    // remains the single letter typed earlier.
    QTest::keyClick(edit, Qt::Key_A);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(edit->text(), QStringLiteral("a"));
    SetShortCutHook({});
}

TEST(Hooks, GradientToolButtonsPaintTheirStatesThroughTheHook)
{
    struct Call {
        int part;
        QRect rect;
        // The defaulted comparison lets whole lists of calls be checked, which also catches an
        // extra or repeated paint request.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    auto previous = SetHotTrackPaintHook([&](int part, QPainter& c, const QRect& r) {
        calls.push_back({part, r});
        c.fillRect(r, Qt::blue);
    });
    QWidget bar;
    auto* button = new TGradientToolButton(&bar);
    button->setText(QStringLiteral("Слой"));
    button->setCheckable(true);
    button->resize(40, 24);
    bar.resize(100, 30);
    bar.show();

    bar.grab();
    EXPECT_TRUE(calls.empty()) << "a plain button draws no hot background";
    button->setChecked(true);
    const QImage checked = bar.grab().toImage();
    // A checked button that is not hot asks for part 4 once, over its full rectangle.
    EXPECT_EQ(calls, (std::vector<Call>{{4, button->rect()}}));
    EXPECT_EQ(checked.pixelColor(1, 1), QColor(Qt::blue));

    // A menu button: the arrow part is asked for separately with part 2.
    calls.clear();
    QMenu menu;
    menu.addAction(QStringLiteral("x"));
    button->setMenu(&menu);
    button->setPopupMode(QToolButton::MenuButtonPopup);
    bar.grab();
    const QRect arrow = button->ArrowRect();
    ASSERT_FALSE(arrow.isEmpty());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].part, 4);
    // QRect's right edge is inclusive, so the body ends one pixel before the arrow. If the arrow
    // were 12 wide on this 40 pixel button, the body would cover columns 0..27 and the arrow would
    // start at 28.
    EXPECT_EQ(calls[0].rect.right(), button->width() - arrow.width() - 1);
    EXPECT_EQ(calls[1], (Call{2, arrow}));

    // Hot alone gives 2, down or checked alone gives 4, and either of those together with hot
    // gives 5. Part 0 stands for a button in none of these states.
    struct Case {
        bool hot, down, checked;
        int part;
    } cases[] = {{false, false, false, 0}, {true, false, false, 2}, {false, true, false, 4},
                 {false, false, true, 4},  {true, true, false, 5},  {true, false, true, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(HotTrackPart(c.hot, c.down, c.checked), c.part) << c.hot << c.down << c.checked;

    // Without a hook nothing is drawn behind the button.
    SetHotTrackPaintHook({});
    EXPECT_NE(bar.grab().toImage().pixelColor(1, 1), QColor(Qt::blue));
    // The hook found at the start is put back, since it is shared by the whole program.
    SetHotTrackPaintHook(previous);
}

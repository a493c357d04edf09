// Selectors: the colour grid's cell geometry with its separator rows, the colours of its cells,
// None / Undefined, the custom colours moved to the front and kept in the user's settings, where
// the drop-down opens, and opening, closing and choosing with keys and the mouse.
#include "ColorDlg.h"
#include "Registry.h"
#include "Selects.h"
#include "Storages.h"
#include "TestSupport.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

const QString kKey = QStringLiteral("Software\\Company\\Product\\Forms\\Custom colors");

class Selects : public ::testing::Test {
protected:
    void SetUp() override
    {
        FinalizeStorages();
        TColorSelector::ResetCustomColors();
    }
    void TearDown() override
    {
        TColorSelector::ResetCustomColors();
        FinalizeStorages();
    }
    static int stored(int i)
    {
        TRegistry reg(HKEY_CURRENT_USER);
        if (!reg.OpenKeyReadOnly(kKey))
            return -1;
        return reg.ReadString(QStringLiteral("Color #%1").arg(i + 1)).toInt(); // decimal text
    }
    // Presses a button of the colour dialog once it runs.
    static void AnswerDialog(TColor choose, bool ok)
    {
        QTimer::singleShot(0, [=] {
            auto* form = dynamic_cast<TColorSelectDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(form, nullptr);
            form->SetNewColor(choose);
            (ok ? form->OKButton : form->CancelButton)->click();
        });
    }

    testsupport::TempRegistry registry_;
};

} // namespace

TEST_F(Selects, CellGeometryRoundTripsAndSeparatorsCountAsTheRowAbove)
{
    TColorSelector s;
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 15; ++c) {
            if (r == 2 || r == 15)
                continue;
            const QRect cell = s.CellRect(c, r);
            EXPECT_EQ(cell.size(), QSize(9, 9));
            EXPECT_EQ(s.CellAt(cell.center().x(), cell.center().y()), QPoint(c, r)) << c << "," << r;
        }
    // Rows 3.. move up by 10, rows 16.. by a further 10.
    EXPECT_EQ(s.CellRect(0, 1).top(), 17);
    EXPECT_EQ(s.CellRect(0, 3).top(), 3 * 13 + 4 - 10);
    EXPECT_EQ(s.CellRect(0, 16).top(), 16 * 13 + 4 - 20);
    // Points between row 1 and row 3 and between rows 14 and 16.
    EXPECT_EQ(s.CellAt(10, s.CellRect(0, 3).top() - 3).y(), 1);
    EXPECT_EQ(s.CellAt(10, s.CellRect(0, 16).top() - 3).y(), 14);
    EXPECT_EQ(s.ContentSize(), QSize(15 * 13 + 4, s.CellRect(0, 17).bottom() + 1 + 4));
}

TEST_F(Selects, CellColoursFollowTheTable)
{
    TColorSelector s;
    TColorSelector::SetCustomColor(9, RGB(1, 2, 3));
    struct Case {
        int col, row;
        std::optional<TColor> expected;
    } cases[] = {
        {0, 0, clBlack},
        {14, 0, RGB(0x80, 0x80, 0x80)},
        {7, 1, RGB(0x80, 0x80, 0x80)},
        {0, 2, std::nullopt},           // separator
        {7, 3, RGB(0xFF, 0, 0)},        // table row 2
        {0, 14, RGB(0x20, 0x00, 0x10)}, // table row 13
        {1, 12, RGB(0x20, 0x00, 0x40)}, // table row 11 as given
        {0, 16, clWhite},               // custom colour 0, not yet chosen
        {1, 17, RGB(1, 2, 3)},          // custom colour 9
        {8, 16, std::nullopt},          // the button
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.CellColor(c.col, c.row), c.expected) << c.col << "," << c.row;
    s.SetAllowNone(true);
    EXPECT_EQ(s.CellColor(14, 0), std::nullopt);
    s.SelectCell(14, 0);
    EXPECT_TRUE(s.None());
    s.SelectCell(7, 3);
    EXPECT_EQ(s.Color(), clRed);
}

TEST_F(Selects, NoneAndUndefined)
{
    TColorSelector s;
    s.SetColor(clRed);
    int changes = 0;
    s.OnChange = [&](QObject*) { ++changes; };
    s.SetNone(true); // not allowed
    EXPECT_EQ(s.Color(), clRed);
    s.SetAllowNone(true);
    s.SetNone(true);
    EXPECT_EQ(s.Color(), clNone);
    s.SetNone(false);
    EXPECT_EQ(s.Color(), clBlack);
    s.SetUndefined(true);
    EXPECT_TRUE(s.Undefined());
    s.SetUndefined(false);
    EXPECT_EQ(s.Color(), clBlack);
    s.SetNone(true);
    s.SetAllowNone(false);
    EXPECT_EQ(s.Color(), clBlack);
    EXPECT_EQ(changes, 6);
}

TEST_F(Selects, OtherColourMovesToTheFrontAndIsSaved)
{
    for (int i = 0; i < 16; ++i)
        TColorSelector::SetCustomColor(i, RGB(i, 0, 0));
    AnswerDialog(RGB(5, 0, 0), true);
    TColor result = 0;
    EXPECT_TRUE(TColorSelector::ChooseOtherColor(clWhite, result));
    EXPECT_EQ(result, RGB(5, 0, 0));
    const int expected[16] = {5, 0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(TColorSelector::GetCustomColor(i), RGB(expected[i], 0, 0)) << i;
        EXPECT_EQ(stored(i), int(RGB(expected[i], 0, 0))) << i;
    }
    // A new colour pushes the last one out; a cancel still records the colour it started from.
    AnswerDialog(RGB(0, 99, 0), false);
    EXPECT_FALSE(TColorSelector::ChooseOtherColor(RGB(0, 0, 77), result));
    EXPECT_EQ(result, RGB(0, 0, 77));
    EXPECT_EQ(TColorSelector::GetCustomColor(0), RGB(0, 0, 77));
    EXPECT_EQ(TColorSelector::GetCustomColor(1), RGB(5, 0, 0));
    EXPECT_EQ(TColorSelector::GetCustomColor(15), RGB(14, 0, 0));
    // A new process reads them back.
    TColorSelector::ResetCustomColors();
    EXPECT_EQ(TColorSelector::GetCustomColor(1), RGB(5, 0, 0));
    EXPECT_EQ(TColorSelector::GetCustomColor(16), 0u);
}

TEST_F(Selects, DropDownPlacement)
{
    const QRect desktop(0, 0, 800, 600);
    const QSize size(200, 250);
    struct Case {
        QRect control;
        QPoint expected;
    } cases[] = {
        {QRect(10, 100, 64, 21), QPoint(10, 121)},   // below
        {QRect(10, 500, 64, 21), QPoint(10, 250)},   // upward near the bottom
        {QRect(700, 100, 64, 21), QPoint(600, 121)}, // kept inside horizontally
        {QRect(10, 200, 64, 400), QPoint(10, 0)},    // fits neither way: more room above
    };
    for (const auto& c : cases)
        EXPECT_EQ(TCustomSelector::PlaceDropDown(c.control, size, desktop), c.expected);
    EXPECT_EQ(TCustomSelector::PlaceDropDown(QRect(10, 10, 64, 400), size, desktop), QPoint(10, 350));
}

TEST_F(Selects, SelectorNearTheBottomOpensUpward)
{
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    window.setGeometry(work.left() + 20, work.bottom() - 60, 200, 40);
    auto* s = new TColorSelector(&window);
    s->move(10, 10);
    window.show();
    s->DropDown();
    ASSERT_TRUE(s->IsDroppedDown());
    EXPECT_LT(s->Popup()->geometry().bottom(), s->mapToGlobal(QPoint(0, 0)).y());
    const QRect opened = s->Popup()->geometry();
    s->CloseUp(false);

    // With the menu animation on it slides up from the control to the same place.
    const bool general = QApplication::isEffectEnabled(Qt::UI_General);
    const bool animate = QApplication::isEffectEnabled(Qt::UI_AnimateCombo);
    QApplication::setEffectEnabled(Qt::UI_General, true);
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, true);
    ASSERT_TRUE(QApplication::isEffectEnabled(Qt::UI_AnimateCombo));
    s->DropDown();
    EXPECT_LT(s->Popup()->height(), opened.height()); // the slide starts from nothing
    EXPECT_EQ(s->Popup()->geometry().bottom(), opened.bottom());
    EXPECT_EQ(s->PopupContent()->pos(), QPoint(0, 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->Popup()->geometry() == opened; }, 120000));
    s->CloseUp(false);
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, animate);
    QApplication::setEffectEnabled(Qt::UI_General, general);
}

TEST_F(Selects, OpeningClosingAndChoosing)
{
    QWidget window;
    auto* a = new TColorSelector(&window);
    auto* b = new TColorSelector(&window);
    b->move(0, 40);
    window.resize(200, 100);
    window.show();
    std::vector<bool> closes;
    a->OnCloseUp = [&](QObject*, bool accept) { closes.push_back(accept); };
    a->DropDown();
    EXPECT_EQ(TCustomSelector::OpenSelector(), a);
    b->DropDown(); // only one grid is open
    EXPECT_EQ(TCustomSelector::OpenSelector(), b);
    EXPECT_FALSE(a->IsDroppedDown());
    b->CloseUp(false);

    a->setFocus();
    QTest::keyClick(a, Qt::Key_F4);
    EXPECT_TRUE(a->IsDroppedDown());
    QTest::keyClick(a, Qt::Key_Escape);
    EXPECT_FALSE(a->IsDroppedDown());
    QTest::keyClick(a, Qt::Key_Down, Qt::AltModifier);
    EXPECT_TRUE(a->IsDroppedDown());

    // A click on a cell of the open grid chooses it.
    const QPoint at = a->CellRect(7, 3).center();
    QTest::mouseMove(a->Popup()->windowHandle(), at);
    EXPECT_EQ(QPoint(a->HotCol(), a->HotRow()), QPoint(7, 3));
    QTest::mouseClick(a->Popup()->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(a->IsDroppedDown());
    EXPECT_EQ(a->Color(), clRed);
    EXPECT_EQ(closes, (std::vector<bool>{false, false, true}));

    bool cancel = true;
    a->OnDropDown = [&](QObject*, bool& c) { c = cancel; };
    a->DropDown();
    EXPECT_FALSE(a->IsDroppedDown());
    a->setEnabled(false);
    cancel = false;
    a->DropDown();
    EXPECT_FALSE(a->IsDroppedDown());
}

TEST_F(Selects, BaseSelectionReportsOnlyChanges)
{
    TCustomSelector s;
    int changes = 0;
    s.OnChange = [&](QObject*) { ++changes; };
    s.SelectCell(2, 3);
    s.SelectCell(2, 3);
    s.SelectCell(99, -5);
    EXPECT_EQ(QPoint(s.SelectedCol(), s.SelectedRow()), QPoint(3, 0));
    EXPECT_EQ(changes, 2);
    s.SetNone(true);
    s.SelectCell(3, 0);
    EXPECT_FALSE(s.None());
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(s.size(), QSize(64, 21));
}

// Renders a closed selector and its open grid for a person to look at.
TEST_F(Selects, Screenshot)
{
    const QString dir = qEnvironmentVariable("KELVO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "KELVO_SCREENSHOT_DIR not set";
    QWidget window;
    auto* s = new TColorSelector(&window);
    s->SetAllowNone(true);
    s->SetColor(RGB(0xFF, 0x80, 0));
    window.resize(100, 40);
    window.show();
    s->DropDown();
    QTest::mouseMove(s->Popup()->windowHandle(), s->CellRect(3, 5).center());
    EXPECT_TRUE(window.grab().save(dir + QStringLiteral("/ColorSelector.png")));
    EXPECT_TRUE(s->Popup()->grab().save(dir + QStringLiteral("/ColorSelectorGrid.png")));
    s->CloseUp(false);
}

TEST_F(Selects, PressInTheValueAreaAndReleaseOverTheGridChooses)
{
    QWidget window;
    auto* s = new TColorSelector(&window);
    s->move(5, 5);
    window.resize(120, 40);
    window.show();
    QWindow* handle = window.windowHandle();
    const QPoint press = s->mapTo(&window, s->ValueRect().center());
    QTest::mousePress(handle, Qt::LeftButton, {}, press);
    ASSERT_TRUE(s->IsDroppedDown());
    // The pointer stays with the selector while the button is held.
    const QPoint cell = s->PopupContent()->mapToGlobal(s->CellRect(0, 1).center()) - window.mapToGlobal(QPoint(0, 0));
    QTest::mouseMove(handle, cell);
    EXPECT_EQ(QPoint(s->HotCol(), s->HotRow()), QPoint(0, 1));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, cell);
    EXPECT_FALSE(s->IsDroppedDown());
    EXPECT_EQ(s->Color(), RGB(0x10, 0x10, 0x10));

    // A release back in the value area leaves the grid open for a click.
    QTest::mousePress(handle, Qt::LeftButton, {}, press);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, press);
    EXPECT_TRUE(s->IsDroppedDown());
    // A click elsewhere closes it without a choice.
    QTest::mouseClick(handle, Qt::LeftButton, {}, QPoint(2, 35)); // left of the grid
    EXPECT_FALSE(s->IsDroppedDown());
    EXPECT_EQ(s->Color(), RGB(0x10, 0x10, 0x10));
}

TEST_F(Selects, DropDownStyleValueAreaIsAButton)
{
    QWidget window;
    auto* s = new TCustomSelector(&window);
    window.resize(100, 40);
    window.show();
    s->SetStyle(ssDropDown);
    int changes = 0;
    s->OnChange = [&](QObject*) { ++changes; };
    QTest::mouseClick(s, Qt::LeftButton, {}, s->ValueRect().center());
    EXPECT_FALSE(s->IsDroppedDown());
    EXPECT_EQ(changes, 1);
    // Only the arrow opens the grid.
    QTest::mousePress(s->Button(), Qt::LeftButton);
    EXPECT_TRUE(s->IsDroppedDown());
    QTest::mouseRelease(s->Button(), Qt::LeftButton);
    QTest::mousePress(s->Button(), Qt::LeftButton);
    EXPECT_FALSE(s->IsDroppedDown());
    QTest::mouseRelease(s->Button(), Qt::LeftButton);
}

namespace {
// Sets the application's style for one test: the classic style turns the themed look off.
class StyleScope {
public:
    explicit StyleScope(const QString& name) : old_(QApplication::style()->name()) { QApplication::setStyle(name); }
    ~StyleScope() { QApplication::setStyle(old_); }

private:
    QString old_;
};
} // namespace

TEST_F(Selects, ThemedLookWidensTheValueAreaAndVeilsADisabledValue)
{
    struct Case {
        const char* style;
        bool themed;
    } cases[] = {{"Windows", false}, {"Fusion", true}};
    QRect values[2];
    for (int k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        StyleScope scope(QString::fromLatin1(c.style));
        ASSERT_EQ(SelectorsThemed(), c.themed) << c.style;
        TColorSelector s;
        s.resize(120, 24);
        s.SetColor(clRed);
        values[k] = s.ValueRect();
        const QPoint inside = values[k].center();

        const QImage enabled = s.grab().toImage();
        EXPECT_EQ(enabled.pixelColor(inside), QColor(255, 0, 0)) << c.style;
        s.setEnabled(false);
        const QImage disabled = s.grab().toImage();
        const QColor seen = disabled.pixelColor(inside);
        if (c.themed) {
            // Three quarters of the background over the colour.
            const QColor back = s.palette().window().color();
            EXPECT_NEAR(seen.red(), (255 * 63 + back.red() * 192) / 255, 2) << c.style;
            EXPECT_NEAR(seen.green(), (back.green() * 192) / 255, 2) << c.style;
        } else {
            EXPECT_NE(seen, QColor(255, 0, 0)) << "the classic look blends with the face colour";
        }
    }
    // t = 1: one pixel more on the left, the top and the right.
    EXPECT_EQ(values[1].left(), values[0].left() - 1);
    EXPECT_EQ(values[1].top(), values[0].top() - 1);
}

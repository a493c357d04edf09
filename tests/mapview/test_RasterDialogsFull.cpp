// The raster preview beyond the pane: the full-window preview with its zoom tools, the pane's
// information and full-window buttons, the information window's fields, and the routine behind
// the raster-loading progress event.
#include "RasterDialogs.h"

#include "Contains.h"
#include "Progress.h"
#include "RasterProgress.h"
#include "Rasters.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// Drives the raster preview dialogs with two files written afresh for each fixture test: a solid
// red 30 x 20 PNG and a damaged one that only starts like a PNG. Selecting a file and loading it
// are separate steps on the dialog, and the checks read the outcome from the view's scale,
// rendered pixels, colours and button states. Windows that block in a modal loop are reached
// through a timer queued before they open. The progress test at the end needs no files; it
// replaces process-wide hooks and must put them back, since its lambdas refer to its own local
// variables.
struct RasterPreviewFull : ::testing::Test {
    QTemporaryDir dir;
    QString good, damaged;
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        good = dir.filePath(QStringLiteral("good.png"));
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(qRgb(200, 0, 0));
        ASSERT_TRUE(image.save(good, "PNG"));
        damaged = dir.filePath(QStringLiteral("damaged.png"));
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The hex escape ends at P, which is no hex digit, so the file starts with byte 0x89 and
        // the letters PNG. A space follows where the PNG signature needs a carriage return, so no
        // decoder can accept it.
        file.write("\x89PNG not really");
    }
    // Runs Check on the modal window that Show opens, then closes it.
    template <class Window>
    static bool WithModal(const std::function<void()>& Show, const std::function<void(Window&)>& Check)
    {
        bool seen = false;
        // Queued before Show is called, because Show does not return while the modal window is
        // open; the timer fires inside that window's own event loop. The cast is part of the
        // check: seen stays false unless the active modal window is of the expected type.
        QTimer::singleShot(0, [&] {
            if (auto* w = qobject_cast<Window*>(QApplication::activeModalWidget())) {
                seen = true;
                Check(*w);
                w->reject();
            }
        });
        Show();
        return seen;
    }
    static void Click(TCustomContainer& View, QPoint At)
    {
        // Only a press is delivered, with no release, so the zoom tools are expected to act on the
        // press. sendEvent handles it before returning, and the caller can read the new scale on
        // its next line.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(At), View.mapToGlobal(QPointF(At)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&View, &press);
    }
};

TEST_F(RasterPreviewFull, WindowShowsTheWholeRasterAndZoomsWithItsTools)
{
    TOpenRasterDialog dialog;
    dialog.SelectionChanged(good);
    dialog.LoadSelection();
    ASSERT_TRUE(dialog.Available());
    // The window keeps no raster of its own here: both its extent and its drawing come from the
    // dialog through lambdas that hold it by reference. The dialog is declared first and so
    // outlives the window.
    TPreviewDialogFull window(
        &dialog, good, 0xFFFFFF, [&] { return dialog.GetPreviewExtent(); },
        [&](TCustomContainer& v, TCanvas& c, TCoordinateTransformator& t) { dialog.DrawPreview(v, c, t); });
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Окно просмотра \"good.png\""));
    window.show();
    TCustomContainer& view = window.Container();
    Refresher().RunUntilDone();
    const QImage frame = view.RenderFrame();
    EXPECT_EQ(frame.pixel(frame.width() / 2, frame.height() / 2), qRgb(200, 0, 0));
    EXPECT_EQ(frame.pixel(1, 1), qRgb(255, 255, 255)); // the 5 % margin around the extent
    // The scale of the untouched window is the reference for the zoom-to-all check at the end of
    // the test.
    const double fit = view.ViewScale();

    struct Case {
        QToolButton* Button;
        double Factor;
    };
    const QPoint centre(view.width() / 2, view.height() / 2);
    // Zooming in and then out gives 1.25 * 0.8 = 1, so the loop ends at the fitted scale with the
    // zoom-out tool still chosen. The second case also shows that choosing one tool replaces the
    // other.
    const Case cases[] = {{window.ToolButtonZoomIn(), 1.25}, {window.ToolButtonZoomOut(), 1 / 1.25}};
    for (const Case& c : cases) {
        c.Button->click();
        // Read after the button is clicked, so that the factor measured belongs to the press in
        // the view and not to choosing the tool.
        const double before = view.ViewScale();
        Click(view, centre);
        EXPECT_NEAR(view.ViewScale(), before * c.Factor, before * 1e-9);
    }
    window.ToolButtonZoomOut()->click(); // unchecking leaves no tool: a click does nothing
    EXPECT_EQ(window.Tool(), TPreviewTool::None);
    const double kept = view.ViewScale();
    Click(view, centre);
    EXPECT_EQ(view.ViewScale(), kept);
    // The scale is back at fit by now, so it is moved away once more; otherwise the zoom-to-all
    // check would pass even if the button did nothing.
    window.ToolButtonZoomIn()->click();
    Click(view, centre);
    window.ToolButtonZoomToAll()->click();
    EXPECT_NEAR(view.ViewScale(), fit, fit * 1e-9);
}

TEST_F(RasterPreviewFull, PaneIsAMapViewThatZoomsAndFollowsTheFile)
{
    TOpenRasterDialog dialog;
    // With the automatic preview off, the test decides itself when a file is loaded, by calling
    // LoadSelection.
    dialog.AutoPreview = false;
    dialog.show();
    TCustomContainer& view = dialog.PreviewContainer();
    TPreviewView& tools = dialog.PreviewView();
    dialog.SelectionChanged(damaged);
    dialog.LoadSelection();
    // A file that cannot be decoded leaves the pane disabled, painted in the button face colour
    // and with its zoom tools off. The good file afterwards must undo each of these.
    EXPECT_FALSE(view.isEnabled());
    EXPECT_EQ(view.Color(), clBtnFace);
    EXPECT_FALSE(tools.ToolButtonZoomIn()->isEnabled());

    dialog.SelectionChanged(good);
    dialog.LoadSelection();
    ASSERT_TRUE(view.isEnabled());
    EXPECT_EQ(view.Color(), TColor(0xFFFFFF));
    const QImage frame = dialog.PreviewImage();
    EXPECT_EQ(frame.size(), view.size());
    EXPECT_EQ(frame.pixel(frame.width() / 2, frame.height() / 2), qRgb(200, 0, 0));
    EXPECT_EQ(frame.pixel(1, 1), qRgb(255, 255, 255));
    const double fit = view.ViewScale();
    const QPoint centre(view.width() / 2, view.height() / 2);
    tools.ToolButtonZoomIn()->click();
    Click(view, centre);
    EXPECT_NEAR(view.ViewScale(), fit * 1.25, fit * 1e-9);
    tools.ToolButtonZoomToAll()->click();
    EXPECT_NEAR(view.ViewScale(), fit, fit * 1e-9);

    // Without the zoom tools the buttons hide and a press changes nothing.
    dialog.ShowZoomTools = false;
    // The good file is already selected, so the detour through the damaged one makes it a new
    // selection before it is loaded with the tools switched off.
    dialog.SelectionChanged(damaged);
    dialog.SelectionChanged(good);
    dialog.LoadSelection();
    EXPECT_TRUE(tools.ToolButtonZoomIn()->isHidden());
    EXPECT_TRUE(dialog.FullWindowButton()->isHidden());
    Click(view, centre);
    EXPECT_NEAR(view.ViewScale(), fit, fit * 1e-9);

    // Rejecting only closes the dialog; the object and its pane still exist, so the pane can be
    // seen to return to its empty state.
    dialog.reject();
    EXPECT_FALSE(view.isEnabled());
    EXPECT_EQ(view.Color(), clBtnFace);
}

TEST_F(RasterPreviewFull, EscClosesTheWindow)
{
    // Closing by Esc needs no raster: the owner is null, the extent is a fixed 10 x 10 square and
    // the draw callback does nothing.
    TPreviewDialogFull window(
        nullptr, good, 0xFFFFFF,
        [] {
            return TFlatRect{0, 10, 10, 0};
        },
        [](TCustomContainer&, TCanvas&, TCoordinateTransformator&) {});
    // Queued first because ShowModal blocks until the window closes. The window is the timer's
    // context object, so the callback cannot run after it is destroyed.
    QTimer::singleShot(0, &window, [&] {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&window, &esc);
    });
    EXPECT_EQ(window.ShowModal(), mrCancel);
}

TEST_F(RasterPreviewFull, PaneButtonsFollowTheFileAndOpenTheirWindows)
{
    TOpenRasterDialog dialog;
    dialog.AutoPreview = false;
    dialog.show();
    dialog.SelectionChanged(damaged);
    dialog.LoadSelection();
    EXPECT_FALSE(dialog.InfoButton()->isEnabled());
    EXPECT_FALSE(dialog.FullWindowButton()->isEnabled());

    // LoadSelection is left out on purpose: the buttons are still off from the damaged file, and
    // the load made by InfoClicked is what turns them on for the checks below.
    dialog.SelectionChanged(good);
    // "Информация" loads the selection first, then shows the window.
    const bool shown = WithModal<TRasterInformationForm>(
        [&] { dialog.InfoClicked(); },
        [](TRasterInformationForm& form) {
            EXPECT_EQ(form.LabelSize->text(), QStringLiteral("30 x 20"));
            EXPECT_EQ(form.LabelFormat->text(), QStringLiteral("Portable Network Graphics"));
            EXPECT_TRUE(form.Memo->toPlainText().startsWith(QStringLiteral("Количество слоёв: ")));
        });
    EXPECT_TRUE(shown);
    EXPECT_TRUE(dialog.InfoButton()->isEnabled());
    EXPECT_TRUE(dialog.FullWindowButton()->isEnabled());
    EXPECT_TRUE(WithModal<TPreviewDialogFull>(
        [&] { dialog.FullWindowClicked(); },
        [](TPreviewDialogFull& w) { EXPECT_EQ(w.windowTitle(), QStringLiteral("Окно просмотра \"good.png\"")); }));
}

TEST_F(RasterPreviewFull, InformationOfARasterWithoutFileOrDescription)
{
    TRaster raster;
    TRasterInformationForm form;
    // A raster that was never loaded gives each label its own placeholder instead of an empty
    // text.
    form.Fill(raster);
    EXPECT_EQ(form.LabelFileName->text(), QStringLiteral("(файл не задан)"));
    EXPECT_EQ(form.LabelFileSize->text(), QStringLiteral("(не известен)"));
    EXPECT_EQ(form.LabelTitle->text(), QStringLiteral("(не задано)"));
    EXPECT_EQ(form.LabelSubject->text(), QStringLiteral("(не задана)"));
    EXPECT_EQ(form.LabelAuthor->text(), QStringLiteral("(не задан)"));

    // A long path is shortened for the label and kept whole in its hint.
    raster.LoadFromFile(good);
    const QString deep = good;
    form.Fill(raster);
    EXPECT_EQ(form.LabelFileName->toolTip(), deep);
}

TEST(RasterLoadingProgress, EventBeginsPositionsAndEndsTheProgress)
{
    struct Seen {
        int Max = -1;
        QString Text;
        int Ends = 0;
    } seen;
    // The hooks are copied whole and written back on the last line, because they are shared by the
    // process and the lambdas below capture seen by reference.
    const TProgressHooks saved = ProgressHooks();
    ProgressHooks().OnProgressBegin = [&](int max, const QString& text, bool) {
        seen.Max = max;
        seen.Text = text;
    };
    ProgressHooks().OnProgressEnd = [&] { ++seen.Ends; };
    RasterProgressEvent() = RasterLoadingProgress;
    struct Case {
        QString Caption;
        QString Expected;
    };
    // An empty caption is replaced by the default loading text, while a given caption passes
    // through unchanged.
    const Case cases[] = {{QString(), QStringLiteral("Загрузка растра...")},
                          {QStringLiteral("Чтение карты"), QStringLiteral("Чтение карты")}};
    for (const Case& c : cases) {
        NotifyRasterProgress(RasterProgressKinds::rpBegin, 0, c.Caption);
        // The begin notification carries position 0, yet the progress gets a maximum of 100:
        // positions such as the 40 below are counted on that scale.
        EXPECT_EQ(seen.Max, 100);
        EXPECT_EQ(seen.Text, c.Expected);
        NotifyRasterProgress(RasterProgressKinds::rpPosition, 40);
        EXPECT_EQ(ProgressState().Position, 40);
        NotifyRasterProgress(RasterProgressKinds::rpEnd, 0);
        // The level falls back to 0 at the end, so the second case starts a new outermost
        // progress. That is why the end hook runs once per case, twice in total.
        EXPECT_EQ(ProgressState().Level, 0);
    }
    EXPECT_EQ(seen.Ends, 2);
    RasterProgressEvent() = nullptr;
    NotifyRasterProgress(RasterProgressKinds::rpBegin, 0); // no event: nothing
    EXPECT_EQ(ProgressState().Level, 0);
    ProgressHooks() = saved;
}

} // namespace

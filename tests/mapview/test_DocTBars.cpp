// The toolbar set of a document form: user toolbars and items, the layout through streams and the
// registry (a damaged layout leaves the set alone), the controls built from the model and read
// back, mode buttons, and the toolbar menu.
#include "DocTBars.h"

#include "ComCtrls2.h"
#include "ContModes.h"
#include "DocTBarsAuto.h"
#include "DocTBarsTestSupport.h"
#include "TestSupport.h"
#include "VectorContainers.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QGuiApplication>
#include <QBoxLayout>
#include <QToolButton>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <limits>

using namespace tbarstest;

namespace {

// The set holds IDs 1 and 4, so the next one is 5 and the gap at 2 and 3 stays unused. With no
// user toolbar in the set the numbering starts at 1.
TEST(DocTBars, NewUserToolbarTakesOneAboveTheGreatestId)
{
    TDocToolbars set;
    // AddUserToolbar has already given an ID; it is overwritten here, so the third call has to
    // work from the IDs in the set and not from a counter of calls.
    set.AddUserToolbar()->ID = 1;
    set.AddUserToolbar()->ID = 4;
    EXPECT_EQ(set.AddUserToolbar()->ID, 5);
    TDocToolbars empty;
    EXPECT_EQ(empty.AddUserToolbar()->ID, 1);
}

// The greatest ID there is, followed by another user toolbar: loading keeps both IDs, and a new
// toolbar takes the lowest free one instead of running past the end.
TEST(DocTBars, UserToolbarAfterTheGreatestIdTakesTheLowestFreeOne)
{
    TToolbarLayout layout;
    // The greatest ID comes first, so the two entries after it are loaded when one above the
    // greatest can no longer be formed without overflowing int.
    for (int id : {std::numeric_limits<int>::max(), 1, 3}) {
        TToolbarLayoutEntry entry;
        entry.User = true;
        entry.ID = id;
        layout.Toolbars.push_back(entry);
    }
    TMemoryStream stream;
    WriteToolbarLayout(stream, layout);
    // Writing leaves the position behind the last byte, so reading would find nothing without
    // going back to the start.
    stream.SetPosition(0);
    TDocToolbars set;
    set.LoadFromStream(stream);
    ASSERT_EQ(set.Count(), 3);
    EXPECT_EQ(static_cast<TUserToolbar*>(set.Items(0))->ID, std::numeric_limits<int>::max());
    EXPECT_EQ(static_cast<TUserToolbar*>(set.Items(2))->ID, 3);
    // Taken are 1, 3 and the greatest int, so 2 is the lowest free ID. After that 1, 2 and 3 are
    // taken and the next call gives 4.
    EXPECT_EQ(set.AddUserToolbar()->ID, 2);
    EXPECT_EQ(set.AddUserToolbar()->ID, 4);
}

// An empty caption or hint and an image of -1 are filled in from the action of that name, which is
// found whatever its letter case. A given value wins over the action's, field by field. A given
// caption loses its "&", while one taken from the action keeps it. A name without an action, or a
// macro, leaves the missing fields empty.
TEST(DocTBars, AddItemTakesWhatIsGivenOrTheAction)
{
    DocumentForm form;
    TUserToolbar* toolbar = form.set->AddUserToolbar();
    struct Case {
        uint8_t kind;
        const char* name;
        const char* caption;
        const char* hint;
        int image;
        const char* wantCaption;
        const char* wantHint;
        int wantImage;
    } cases[] = {
        {uikAction, "fileopen", "", "", -1, "&Открыть", "Открыть файл", 3},
        {uikAction, "FileOpen", "Своя", "", 9, "Своя", "Открыть файл", 9},
        {uikAction, "Missing", "", "", -1, "", "", -1},
        {uikDocumentMacro, "Module.Run", "&Пуск", "", -1, "Пуск", "", -1},
        {uikAction, "FileSave", "&Всё", "Всё", 2, "Всё", "Всё", 2},
    };
    for (const Case& c : cases) {
        // Index -1 appends, so the five cases end up as items 0 to 4 in the order of the table.
        const TUserItem* item = toolbar->AddItem(-1, c.kind, QString::fromUtf8(c.name), QString::fromUtf8(c.caption),
                                                 QString::fromUtf8(c.hint), c.image);
        EXPECT_EQ(item->Caption, QString::fromUtf8(c.wantCaption)) << c.name;
        EXPECT_EQ(item->Hint, QString::fromUtf8(c.wantHint)) << c.name;
        EXPECT_EQ(item->ImageIndex, c.wantImage) << c.name;
    }
    // Index 1 lies within the five items, so the separator goes in front of the second one instead
    // of to the end.
    toolbar->AddItem(1, uikSeparator, {}, {}, {}, -1);
    EXPECT_EQ(toolbar->Items(1)->Kind, uikSeparator) << "inserted at a valid index";
}

TEST(DocTBars, MoveAndDeleteItems)
{
    TDocToolbars set;
    TUserToolbar* toolbar = set.AddUserToolbar();
    for (const char* name : {"A", "B", "C"})
        toolbar->AddItem(-1, uikDocumentMacro, QString::fromLatin1(name), {}, {}, -1);
    // A, B, C becomes B, C, A. Deleting index 0 afterwards removes B and leaves C and A.
    toolbar->MoveItem(0, 99);
    EXPECT_EQ(toolbar->Items(2)->Name, QStringLiteral("A")) << "beyond the end moves to the last place";
    toolbar->DeleteItem(0);
    EXPECT_EQ(toolbar->ItemCount(), 2);
    EXPECT_EQ(toolbar->Items(0)->Name, QStringLiteral("C"));
    // Two items are left, so 2 is the first index past the end. Items and DeleteItem throw on a
    // bad index, whereas MoveItem brings a target that is too large back to the last place.
    EXPECT_THROW(toolbar->Items(2), EListError);
    EXPECT_THROW(toolbar->DeleteItem(-1), EListError);
    EXPECT_THROW(set.Items(1), EListError);
}

// ExecuteMacro takes a button's tag, which counts from 1: tag 1 is the separator and tag 2 the
// macro item. Both are refused at first, the separator for its kind and the macro because the set
// has no macro host yet.
TEST(DocTBars, MacroButtonOfTheWrongKindIsRefused)
{
    TDocToolbars set;
    TUserToolbar* toolbar = set.AddUserToolbar();
    toolbar->AddItem(-1, uikSeparator, {}, {}, {}, -1);
    toolbar->AddItem(-1, uikDocumentMacro, QStringLiteral("M.Run"), {}, {}, -1);
    TMacroProjectHolder project;
    for (int tag : {1, 2}) {
        try {
            toolbar->ExecuteMacro(tag);
            // Reached only when the call returned without throwing. The failure is recorded and
            // the loop goes on to the other tag.
            ADD_FAILURE() << tag;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), DocTBarsTexts::SWrongAction);
        }
    }
    // The same tag 2 that was refused in the loop is accepted once a host is attached.
    set.Macros = &project;
    EXPECT_NO_THROW(toolbar->ExecuteMacro(2)) << "the inactive host runs nothing";
}

// Two fixed toolbars and one user toolbar of three items.
void fillSample(DocumentForm& form)
{
    // The fixed toolbars are read from the form's own controls before the user toolbar is added,
    // so they take indexes 0 and 1 and the user toolbar index 2.
    form.set->ReadFromForm();
    TUserToolbar* user = form.set->AddUserToolbar();
    // Replaces the ID given by AddUserToolbar, so that a test can look the toolbar up as 7.
    user->ID = 7;
    user->SetCaption(QStringLiteral("Мои"));
    user->CaptionsMode = 2;
    user->PluginName = QStringLiteral("Plug");
    user->AddItem(-1, uikAction, QStringLiteral("FileOpen"), {}, {}, -1);
    user->AddItem(-1, uikSeparator, {}, {}, {}, -1);
    user->AddItem(-1, uikMode, QStringLiteral("Zoom"), QStringLiteral("Масштаб"), QStringLiteral("z"), 8)->Grouped =
        true;
    user->Left = 30;
    user->Top = 2;
}

// What one set writes another must read back to an equal layout. The reader has no form behind it,
// so all it knows comes from the stream.
TEST(DocTBars, LayoutRoundTripsThroughAStream)
{
    DocumentForm form;
    fillSample(form);
    TMemoryStream stream;
    form.set->SaveToStream(stream, false);
    // The stream opens with its version, 10, as a four-byte little-endian number. The length is
    // passed because the literal contains zero bytes, and without it the array would end after the
    // first byte.
    EXPECT_EQ(stream.Bytes().left(4), QByteArray("\x0a\0\0\0", 4));
    stream.SetPosition(0);
    TDocToolbars copy;
    copy.LoadFromStream(stream);
    EXPECT_EQ(copy.ToLayout(), form.set->ToLayout());
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(userToolbar(copy, 7)->GetCaption(), QStringLiteral("Мои"));
    EXPECT_EQ(static_cast<TFixedToolbar*>(copy.Items(0))->Name, QStringLiteral("StandardToolbar"));
    EXPECT_EQ(copy.Items(0)->Width, 120) << "the first control's width";

    TMemoryStream fixedOnly;
    // The third argument leaves the user toolbars out, so two of the three toolbars come back.
    form.set->SaveToStream(fixedOnly, false, true);
    fixedOnly.SetPosition(0);
    TDocToolbars fixed;
    fixed.LoadFromStream(fixedOnly);
    EXPECT_EQ(fixed.Count(), 2);
}

// The stream is cut at each length from nothing to one byte short of the whole. Every load must
// throw, and the set may not keep any part of what was read before the end was reached.
TEST(DocTBars, EveryTruncationLeavesTheSetAsItWas)
{
    DocumentForm form;
    fillSample(form);
    TMemoryStream stream;
    form.set->SaveToStream(stream, false);
    const QByteArray bytes = stream.Bytes();
    const TToolbarLayout before = form.set->ToLayout();
    // A version 1 stream may end without its DockHeight; a version 10 one may not.
    for (int cut = 0; cut < bytes.size(); ++cut) {
        TMemoryStream part(bytes.left(cut));
        EXPECT_THROW(form.set->LoadFromStream(part), EReadError) << cut;
        // An assertion that stops the test, since every later cut is compared with the same layout
        // and would fail too once the set had changed.
        ASSERT_EQ(form.set->ToLayout(), before) << cut;
    }
}

TEST(DocTBars, ApplyBuildsUserToolbarControls)
{
    DocumentForm form;
    // Set before ApplyToForm because the mode buttons are built from it: "select" takes the mode's
    // own spelling, and "Gone" finds no mode.
    form.set->Container = &form.modes;
    TUserToolbar* user = form.set->AddUserToolbar();
    user->AddItem(-1, uikAction, QStringLiteral("FileSave"), {}, {}, -1);
    user->AddItem(-1, uikSeparator, {}, {}, {}, -1);
    user->AddItem(-1, uikMode, QStringLiteral("select"), {}, {}, -1);
    user->AddItem(-1, uikMode, QStringLiteral("Zoom"), {}, {}, -1);
    user->AddItem(-1, uikMode, QStringLiteral("Gone"), {}, {}, -1);
    user->AddItem(-1, uikSharedMacro, QStringLiteral("M.Run"), QStringLiteral("Пуск"), {}, 4);
    TUserToolbar* empty = form.set->AddUserToolbar();
    auto* orphan = new TAcceptToolbar(form.site);
    // No user toolbar has the ID 99, so ApplyToForm finds nothing in the model for this control.
    orphan->Tag = 99;
    // Turns null when the control is destroyed, so the test can ask about it without touching
    // freed memory. The question comes directly after ApplyToForm, so a deletion left for a later
    // event loop pass would not be enough.
    const QPointer<TAcceptToolbar> orphanAlive(orphan);

    form.set->ApplyToForm();
    EXPECT_FALSE(orphanAlive) << "a control without a user toolbar is freed";
    TAcceptToolbar* control = form.userControl(user->ID);
    ASSERT_NE(control, nullptr);
    const QList<QWidget*> buttons = control->Controls();
    // The buttons are reached by index below, so a wrong count has to end the test here.
    ASSERT_EQ(buttons.size(), 6);
    auto* action = qobject_cast<TToolButton*>(buttons[0]);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->Action, form.actions->findChild<TAction*>(QStringLiteral("FileSave")));
    EXPECT_EQ(action->text(), QStringLiteral("Сохранить"));
    // Tags are the item's index plus one, the same number that ExecuteMacro takes.
    EXPECT_EQ(action->Tag, 1);
    EXPECT_TRUE(qobject_cast<TToolButton*>(buttons[1])->Separator);
    EXPECT_EQ(buttons[1]->width(), 11);
    auto* select = qobject_cast<TModeToolButton*>(buttons[2]);
    ASSERT_NE(select, nullptr);
    // The item was added as "select"; the button carries the name as the mode itself spells it.
    EXPECT_EQ(select->ModeName, QStringLiteral("Select"));
    EXPECT_TRUE(select->isEnabled());
    auto* zoom = qobject_cast<TModeMenuButton*>(buttons[3]);
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->GroupIndex(), 4);
    auto* gone = qobject_cast<TModeToolButton*>(buttons[4]);
    ASSERT_NE(gone, nullptr);
    // An item whose mode does not exist still gets a button, disabled and with an image of its
    // own. The buttons after it therefore keep the same positions as their items.
    EXPECT_FALSE(gone->isEnabled());
    EXPECT_EQ(gone->ImageIndex, DocTBarsImages::MissingMode);
    EXPECT_EQ(qobject_cast<TToolButton*>(buttons[5])->text(), QStringLiteral("Пуск"));

    TAcceptToolbar* emptyControl = form.userControl(empty->ID);
    ASSERT_NE(emptyControl, nullptr);
    ASSERT_EQ(emptyControl->Controls().size(), 1);
    EXPECT_FALSE(emptyControl->Controls()[0]->isEnabled()) << "an empty toolbar keeps its size";

    // A second apply refills the same control instead of adding one.
    form.set->ApplyToForm();
    // One control for each of the two user toolbars: the orphan is gone and the second apply has
    // added none.
    EXPECT_EQ(form.findChildren<TAcceptToolbar*>().size(), 2);
    EXPECT_EQ(form.userControl(user->ID)->Controls().size(), 6);
}

// The control is still built when the plugin named by the toolbar is not there, but it is disabled
// as a whole.
TEST(DocTBars, UserToolbarOfAMissingPluginIsDisabled)
{
    DocumentForm form;
    TUserToolbar* user = form.set->AddUserToolbar();
    user->PluginName = QStringLiteral("NoSuchPlugin");
    form.set->ApplyToForm();
    EXPECT_FALSE(form.userControl(user->ID)->isEnabled());
}

// The state goes from the model to the controls, is read back into the model, and then a changed
// model is applied to the same controls again.
TEST(DocTBars, FloatingAndHiddenStateRoundTripsThroughTheForm)
{
    DocumentForm form;
    form.set->ReadFromForm();
    TUserToolbar* user = form.set->AddUserToolbar();
    user->AddItem(-1, uikAction, QStringLiteral("Refresh"), {}, {}, -1);
    // While the toolbar floats, Left and Top are the position of the floating control, which is
    // checked below as (300, 200).
    user->Floating = true;
    user->Left = 300;
    user->Top = 200;
    TDocToolbar* standard = form.set->Items(0);
    standard->Visible = false;
    form.set->ApplyToForm();

    TAcceptToolbar* control = form.userControl(user->ID);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control->Floating());
    EXPECT_EQ(control->Position(), QPoint(300, 200));
    EXPECT_TRUE(form.standard->isHidden());
    EXPECT_FALSE(form.standard->DesignInfo);

    // The user toolbar is kept and the fixed ones are read anew behind it. Its index changes from
    // 2 to 0 and the standard toolbar's from 0 to 1.
    form.set->ReadFromForm();
    const TToolbarLayout read = form.set->ToLayout();
    ASSERT_EQ(read.Toolbars.size(), 3u);
    EXPECT_TRUE(read.Toolbars[0].User) << "user toolbars stay in front of the re-read fixed ones";
    EXPECT_TRUE(read.Toolbars[0].Floating);
    EXPECT_EQ(read.Toolbars[0].Left, 300);
    EXPECT_FALSE(read.Toolbars[1].Visible);

    // Found by ID, as its index changed when the form was read.
    userToolbar(*form.set, user->ID)->Floating = false;
    userToolbar(*form.set, user->ID)->Left = 0;
    form.set->ApplyToForm();
    // The pointer was taken before docking, so the same control must return to the site instead of
    // being replaced by a new one.
    EXPECT_FALSE(control->Floating());
    EXPECT_EQ(control->parentWidget(), form.site);
}

// A button works in both directions: a click sets the mode of the container, and InitiateAction
// brings the button's own state in line with the container. Here the test calls InitiateAction
// itself in place of the idle update.
TEST(DocTBars, ModeButtonsFollowAndSetTheMode)
{
    DocumentForm form;
    form.set->Container = &form.modes;
    TUserToolbar* user = form.set->AddUserToolbar();
    user->AddItem(-1, uikMode, QStringLiteral("Select"), {}, {}, -1);
    user->AddItem(-1, uikMode, QStringLiteral("Zoom"), {}, {}, -1);
    form.set->ApplyToForm();
    TAcceptToolbar* control = form.userControl(user->ID);
    auto* select = qobject_cast<TModeToolButton*>(control->Controls()[0]);
    auto* zoom = qobject_cast<TModeMenuButton*>(control->Controls()[1]);
    ASSERT_TRUE(select && zoom);

    select->click();
    EXPECT_EQ(form.modes.current, QStringLiteral("Select"));
    select->InitiateAction();
    EXPECT_TRUE(select->isChecked());

    form.modes.zoomGroup = 1;
    form.modes.zoomItem = 1;
    // Copies the group and item from the mode into the button. Down stays false because Select is
    // still the current mode.
    zoom->InitiateAction();
    EXPECT_EQ(zoom->GroupNumber(), 2);
    EXPECT_EQ(zoom->Group(), 1);
    EXPECT_EQ(zoom->Item(), 1);
    EXPECT_FALSE(zoom->Down());
    zoom->PushDown();
    EXPECT_EQ(form.modes.current, QStringLiteral("Zoom")) << "pushing the button selects its mode";
    control->Invalidate();
    EXPECT_TRUE(zoom->Down());
    // Zoom is the current mode by now, so the update has to take the check mark off Select.
    select->InitiateAction();
    EXPECT_FALSE(select->isChecked());
}

// Nobody calls the buttons' update: the application going idle does, so a button follows a mode
// chosen elsewhere, a mode that becomes available, and a command whose update enables it.
TEST(DocTBars, ButtonsFollowTheirModesAndCommandsWhenIdle)
{
    // The updates on idle come from TApplication. Under a plain QApplication the buttons would
    // stay as they are and the test would fail for no fault of theirs.
    if (!qobject_cast<TApplication*>(QCoreApplication::instance()))
        GTEST_SKIP() << "the test program does not run on TApplication";
    DocumentForm form;
    form.set->Container = &form.modes;
    bool canSave = false;
    TAction* save = form.actions->Actions()[1];
    // The flag is captured by reference, so changing it later changes what the next update makes
    // of the action. The button follows the action.
    save->OnUpdate = [&canSave](TAction& a) { a.setEnabled(canSave); };
    TUserToolbar* user = form.set->AddUserToolbar();
    user->AddItem(-1, uikMode, QStringLiteral("Select"), {}, {}, -1);
    user->AddItem(-1, uikMode, QStringLiteral("Locked"), {}, {}, -1);
    user->AddItem(-1, uikAction, QStringLiteral("FileSave"), {}, {}, -1);
    form.set->ApplyToForm();
    form.resize(600, 100);
    form.show();
    TAcceptToolbar* control = form.userControl(user->ID);
    auto* select = qobject_cast<TModeToolButton*>(control->Controls()[0]);
    auto* locked = qobject_cast<TModeToolButton*>(control->Controls()[1]);
    auto* saveButton = qobject_cast<TToolButton*>(control->Controls()[2]);
    ASSERT_TRUE(select && locked && saveButton);
    // Runs a real event loop for 20 ms, long enough for the application to run out of events and
    // do its idle update inside it.
    const auto idle = [] {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    };

    select->click();
    idle();
    EXPECT_TRUE(select->isChecked());
    EXPECT_FALSE(locked->isEnabled());
    EXPECT_FALSE(saveButton->isEnabled());

    // The three values are changed without touching a button or calling an update, so only the
    // idle pass can carry them over.
    form.modes.current = QStringLiteral("Zoom");
    form.modes.lockedEnabled = true;
    canSave = true;
    idle();
    EXPECT_FALSE(select->isChecked()) << "another mode was chosen";
    EXPECT_TRUE(locked->isEnabled());
    EXPECT_TRUE(saveButton->isEnabled());
}

// A shown window with mode buttons sleeps: once it has settled, the update the application runs
// each time it goes idle changes no widget, so it schedules no repaint and leaves the loop
// nothing to do (the loop then blocks until the user acts). A change of mode still shows.
TEST(DocTBars, IdlePassesOfASettledWindowScheduleNothing)
{
    // Counts what makes the loop run again: a repaint or a new layout of any widget.
    struct TRepaintCounter : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            const QEvent::Type type = event->type();
            if (type == QEvent::UpdateRequest || type == QEvent::UpdateLater || type == QEvent::Paint
                || type == QEvent::LayoutRequest)
                ++count;
            // False lets the event go on to its receiver. The filter sits on the application and
            // sees the events of all widgets, so true would stop the painting it is meant to
            // count.
            return false;
        }
    };
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // What the application does before the loop waits, then whatever that left for the loop.
    const auto idlePass = [dispatcher] {
        Application::UpdateActions();
        // True when some event was handled, so false means that the update left the loop nothing
        // to do.
        return dispatcher->processEvents(QEventLoop::AllEvents);
    };
    // The modes of a map view in the window (panning, and editing with groups: a menu button),
    // and the form's own modes.
    for (const bool ofView : {true, false}) {
        SCOPED_TRACE(ofView ? "the view's modes" : "modes with groups");
        DocumentForm form;
        auto* view = new TVectorContainer(&form);
        view->setGeometry(0, 60, 300, 200);
        // Pan is added before editing, so the first button is a plain one and the second a menu
        // button, as the checks after show() expect.
        view->AddModeHandler(ModeHandlerClass<TContainerModePan>(), 0);
        view->AddModeHandler(*TVectorContainer::EditModeClass, 0);
        TContainerInteractionModes viewModes(view);
        // The same steps run over either source of modes: the adapter over the view in the first
        // round, the form's own modes in the second.
        IInteractionModes& modes = ofView ? static_cast<IInteractionModes&>(viewModes) : form.modes;
        form.set->Container = &modes;
        TUserToolbar* user = form.set->AddUserToolbar();
        // One button for each mode in the order of the list, so the control at an index belongs to
        // the mode at that index.
        for (const IInteractionModes::TModeInfo& mode : modes.Modes())
            user->AddItem(-1, uikMode, mode.Name, {}, {}, -1);
        form.set->ApplyToForm();
        form.resize(600, 300);
        form.show();
        TAcceptToolbar* control = form.userControl(user->ID);
        ASSERT_TRUE(control && control->Controls().size() >= 2);
        auto* first = qobject_cast<TModeToolButton*>(control->Controls()[0]);
        ASSERT_TRUE(first);
        ASSERT_TRUE(qobject_cast<TModeMenuButton*>(control->Controls()[1]));

        // Settled means no work left for the loop, none waiting on a timer: a view's drawing that
        // ran out of its slice on a loaded machine goes on when the refresher's timer falls due,
        // and a repaint waits on its window's update timer.
        const auto workWaiting = [dispatcher] {
            if (Refresher().TimerRunning())
                return true;
            for (QWindow* window : QGuiApplication::topLevelWindows())
                if (!dispatcher->registeredTimers(window).isEmpty())
                    return true;
            return false;
        };
        // The limit turns a window that never comes to rest into a failed assertion instead of a
        // hang.
        for (int pass = 0; pass < 2000; ++pass) {
            // Handling events can cause new ones, so the next pass follows at once.
            if (idlePass())
                continue;
            if (!workWaiting())
                break;
            // Nothing can be handled now but a timer is still running. The short sleep gives it
            // time to fall due; without it the passes could be used up before that.
            QThread::msleep(1);
        }
        ASSERT_FALSE(workWaiting()) << "the window never settled";
        TRepaintCounter repaints;
        // Installed only after the window has settled, so the first layout and painting do not
        // count.
        qApp->installEventFilter(&repaints);
        for (int pass = 0; pass < 3; ++pass)
            EXPECT_FALSE(idlePass()) << "idle pass " << pass << " left work for the loop";
        EXPECT_EQ(repaints.count, 0) << "an idle pass repainted an unchanged widget";

        // The mode is set on the container and not by a click, so the button can learn of it only
        // in the idle pass that follows.
        modes.SetMode(first->ModeName, -1, -1);
        idlePass();
        EXPECT_TRUE(first->isChecked()) << "the button still follows its mode";
        // The same counter that stayed at 0 now sees a repaint, which shows that the zero was not
        // due to a filter that misses events.
        EXPECT_GT(repaints.count, 0);
        qApp->removeEventFilter(&repaints);
    }
}

// Inside a Qt layout the dock site is as high as its rows, and a toolbar that no longer fits
// beside the one before it wraps into a row of its own.
TEST(DocTBars, DockSiteInALayoutTakesTheHeightOfItsRowsAndWraps)
{
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* site = new TToolDockSite;
    column->addWidget(site);
    // The stretch gives this widget all the height that is left, so the site gets only what its
    // rows ask for.
    column->addWidget(new QWidget, 1);
    const auto toolbar = [site] {
        auto* t = new TDockableToolbar(site);
        for (int i = 0; i < 4; ++i) {
            auto* b = new QToolButton;
            // Four buttons of 30 pixels make a toolbar at least 120 wide. In 400 pixels the second
            // one fits at x = 200, while a width of 200 cannot hold two of them side by side.
            b->setFixedSize(30, 22);
            t->AddControl(b);
        }
        return t;
    };
    TDockableToolbar* first = toolbar();
    TDockableToolbar* second = toolbar();
    second->move(200, 0);
    window.resize(400, 300);
    window.show();
    site->ReArrange();
    // Runs the layout at once. Otherwise it would wait for a posted event and the sizes read below
    // would be old ones.
    column->activate();
    const int row = first->height();
    ASSERT_GT(row, 0);
    EXPECT_EQ(site->height(), row) << "one row";
    EXPECT_EQ(second->geometry().topLeft(), QPoint(200, 0));

    window.resize(200, 300);
    column->activate();
    EXPECT_EQ(site->width(), 200);
    EXPECT_EQ(second->geometry().topLeft(), QPoint(0, row)) << "wrapped into a second row";
    EXPECT_EQ(site->height(), 2 * row);
    // Narrower than a toolbar, the window still fits: that toolbar overflows into its menu.
    EXPECT_LT(site->minimumSizeHint().width(), first->width());
}

// A single toolbar wider than its site: the controls past the edge are hidden and offered by the
// overflow button's menu, in order, each doing what its button does; a wider site shows them all.
TEST(DocTBars, ToolbarWiderThanItsSiteOverflowsIntoAMenu)
{
    QWidget window;
    auto* site = new TToolDockSite(&window);
    auto* toolbar = new TDockableToolbar(site);
    std::vector<QToolButton*> buttons;
    int clicked = -1;
    for (int i = 0; i < 10; ++i) {
        auto* b = new QToolButton;
        b->setFixedSize(30, 22);
        b->setText(QStringLiteral("B%1").arg(i));
        // The index is captured by value, since each button needs its own, and the result by
        // reference, so that the test sees it.
        QObject::connect(b, &QToolButton::clicked, [&clicked, i] { clicked = i; });
        toolbar->AddControl(b);
        buttons.push_back(b);
    }
    window.resize(600, 100);
    window.show();
    // Ten buttons of 30 pixels need at least 300, so 150 and 95 overflow and 400 does not. The
    // wide case comes last and so also checks that hidden buttons return.
    for (const int width : {150, 95, 400}) {
        SCOPED_TRACE(width);
        site->resize(width, 30);
        site->ReArrange();
        // Buttons overflow from the end, so this many from the front stay visible and the rest are
        // in the menu.
        const int fit = 10 - int(toolbar->OverflowControls().size());
        EXPECT_LE(toolbar->geometry().right(), site->width() - 1) << "within the site";
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(buttons[size_t(i)]->isVisible(), i < fit) << i;
        if (width >= 302) {
            EXPECT_EQ(fit, 10);
            EXPECT_TRUE(!toolbar->OverflowButton() || toolbar->OverflowButton()->isHidden());
            continue;
        }
        EXPECT_GT(fit, 0);
        EXPECT_LT(fit, 10);
        QToolButton* more = toolbar->OverflowButton();
        ASSERT_NE(more, nullptr);
        EXPECT_TRUE(more->isVisible());
        EXPECT_TRUE(toolbar->rect().contains(more->geometry())) << "the button is inside the toolbar";
        EXPECT_GE(more->geometry().left(), buttons[size_t(fit - 1)]->geometry().right()) << "after the last shown one";
        // Lets the menu fill itself as it would before opening, without putting a popup on the
        // screen.
        emit more->menu()->aboutToShow();
        const QList<QAction*> offered = more->menu()->actions();
        ASSERT_EQ(offered.size(), 10 - fit);
        // With three buttons shown, for example, the menu would start at B3 and hold seven
        // entries, the last of them B9.
        EXPECT_EQ(offered.front()->text(), QStringLiteral("B%1").arg(fit));
        // The last entry stands for a hidden button, yet it must reach that button's own clicked
        // handler.
        offered.back()->trigger();
        EXPECT_EQ(clicked, 9);
    }
}

TEST(DocTBars, RegistryStoresTheLayoutWhole)
{
    // Declared first and therefore destroyed last, after the form and both sets.
    testsupport::TempRegistry registry;
    DocumentForm form;
    fillSample(form);
    // KeyName selects the place in the registry. While it is empty, saving and loading both return
    // false.
    EXPECT_FALSE(form.set->SaveToRegistry()) << "no key name, nothing stored";
    EXPECT_FALSE(form.set->LoadFromRegistry());
    form.set->KeyName = QStringLiteral("TMapForm");
    form.set->ApplyToForm();
    ASSERT_TRUE(form.set->SaveToRegistry());
    // Taken after the save, so the other set is compared with this one as it stands once applied
    // and stored.
    const TToolbarLayout saved = form.set->ToLayout();

    TDocToolbars other;
    other.KeyName = QStringLiteral("TMapForm");
    ASSERT_TRUE(other.LoadFromRegistry());
    EXPECT_EQ(other.ToLayout(), saved);
    other.KeyName = QStringLiteral("TOtherForm");
    EXPECT_FALSE(other.LoadFromRegistry());
    EXPECT_EQ(other.ToLayout(), saved) << "a missing value leaves the set alone";
    // With an empty name the set neither stores nor loads, as the first two checks show.
    other.KeyName.clear();
}

TEST(DocTBars, RestoreDefaultAndShowAll)
{
    DocumentForm form;
    form.set->ReadFromForm();
    TMemoryStream defaults;
    form.set->SaveToStream(defaults, false);
    // The default is registered under the class name of the form, and its bytes are the layout as
    // it was before the changes made below.
    DefaultLayouts().push_back({QString::fromLatin1(form.metaObject()->className()), defaults.Bytes()});
    // The list of defaults is shared by the whole program. The guard empties it even when an
    // assertion leaves the test early.
    const auto cleanup = qScopeGuard([] { DefaultLayouts().clear(); });

    form.set->AddUserToolbar();
    form.set->Items(0)->Visible = false;
    form.set->ApplyToForm();
    ASSERT_TRUE(form.standard->isHidden());
    form.set->RestoreDefault();
    EXPECT_EQ(form.set->Count(), 2);
    // isHidden tells a toolbar's own state. The form is not shown in this test, so isVisible would
    // be false for every toolbar.
    EXPECT_FALSE(form.standard->isHidden());

    form.standard->setEnabled(false);
    // The standard toolbar was visible until now; being disabled, it is hidden by this call while
    // the menu toolbar stays.
    form.set->ShowAll(true);
    EXPECT_TRUE(form.standard->isHidden()) << "showing all shows the enabled ones";
    EXPECT_FALSE(form.menu->isHidden());
    form.set->ShowAll(false);
    EXPECT_TRUE(form.site->isHidden());
}

TEST(DocTBars, ToolbarMenuOffersButtonsAndToolbars)
{
    DocumentForm form;
    TUserToolbar* user = form.set->AddUserToolbar();
    user->AddItem(-1, uikAction, QStringLiteral("FileOpen"), {}, {}, -1);
    user->AddItem(-1, uikAction, QStringLiteral("Refresh"), {}, {}, -1);
    user->SetCaption(QStringLiteral("Мои"));
    form.set->ApplyToForm();
    // The second button, Refresh. The menu is built as for a click on it, so its delete entry
    // concerns this item.
    QWidget* button = form.userControl(user->ID)->Controls()[1];

    QMenu menu;
    ASSERT_TRUE(BuildToolbarMenu(menu, button));
    QStringList texts;
    for (QAction* action : menu.actions())
        texts << action->text();
    // The empty texts are separators. The order fixes the indexes used below: 1 deletes the
    // button, 4 is the menu toolbar and 5 the user toolbar.
    EXPECT_EQ(texts, QStringList({DocTBarsTexts::SButtonProperties, DocTBarsTexts::SDeleteButton, QString(),
                                  QStringLiteral("Стандартная"), QStringLiteral("Меню"), QStringLiteral("Мои"),
                                  QString(), DocTBarsTexts::SLayoutMenu}));
    EXPECT_FALSE(menu.actions()[4]->isEnabled()) << "the menu toolbar cannot be hidden";
    EXPECT_EQ(menu.defaultAction(), menu.actions()[5]) << "the toolbar under the cursor";

    // Deleting through the menu changes the model as well as the control: Refresh goes and
    // FileOpen is left.
    menu.actions()[1]->trigger();
    ASSERT_EQ(user->ItemCount(), 1);
    EXPECT_EQ(user->Items(0)->Name, QStringLiteral("FileOpen"));

    // The menu object is used a second time, so the entries of the first build have to be gone for
    // index 0 to be the standard toolbar.
    ASSERT_TRUE(BuildToolbarMenu(menu, form.standard));
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("Стандартная")) << "no button items on a fixed toolbar";
    menu.actions()[0]->trigger();
    EXPECT_TRUE(form.standard->isHidden());

    QWidget lone;
    EXPECT_FALSE(BuildToolbarMenu(menu, &lone)) << "no dock site, no menu";
}

} // namespace

// --- Script twins ---

namespace {

// Calls a member the way a script does: the name is turned into an ID, and the flags tell whether
// that ID is invoked as a method, a property read or a property write.
TVariant callByName(IDispatch* object, const char* name, uint16_t flags, std::vector<TVariant> args = {})
{
    DISPID id = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the call goes on, and the name in the message
    // tells which member it was.
    EXPECT_EQ(object->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
    TVariant result;
    EXPECT_EQ(object->Invoke(id, flags, args, &result), S_OK) << name;
    return result;
}

TEST(DocTBarsAuto, ScriptsBuildAndReadUserToolbars)
{
    DocumentForm form;
    ComPtr<IDispatch> set = form.set->GetAutomationObject();
    // Asking twice must give the same object, so state and identity seen by a script do not depend
    // on how often it asks.
    EXPECT_EQ(set.Get(), form.set->GetAutomationObject().Get()) << "one twin per model";
    ComPtr<IDispatch> toolbar = callByName(set.Get(), "AddUserToolbar", DISPATCH_METHOD).ToUnknown().As<IDispatch>();
    ASSERT_TRUE(toolbar);
    callByName(toolbar.Get(), "Caption", DISPATCH_PROPERTYPUT, {TVariant(QStringLiteral("Скрипт"))});
    // The arguments follow the model's AddItem: index, kind, name, caption, hint and image. The
    // empty texts and the -1 leave the rest to the FileOpen action, hence the image 3 below.
    ComPtr<IDispatch> item =
        callByName(toolbar.Get(), "AddItem", DISPATCH_METHOD,
                   {TVariant(int32_t(-1)), TVariant(int32_t(0)), TVariant(QStringLiteral("FileOpen")),
                    TVariant(QString()), TVariant(QString()), TVariant(int32_t(-1))})
            .ToUnknown()
            .As<IDispatch>();
    ASSERT_TRUE(item);
    EXPECT_EQ(callByName(item.Get(), "ImageIndex", DISPATCH_PROPERTYGET).ToInteger(), 3);
    callByName(item.Get(), "Check", DISPATCH_PROPERTYPUT, {TVariant(true)});
    EXPECT_EQ(callByName(set.Get(), "Count", DISPATCH_PROPERTYGET).ToInteger(), 1);
    EXPECT_TRUE(callByName(toolbar.Get(), "IsUserToolbar", DISPATCH_PROPERTYGET).ToBoolean());
    EXPECT_EQ(callByName(toolbar.Get(), "ID", DISPATCH_PROPERTYGET).ToInteger(), 1);

    TUserToolbar* model = userToolbar(*form.set, 1);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->Caption, QStringLiteral("Скрипт"));
    EXPECT_TRUE(model->Items(0)->Check);

    // The same twin through its typed interface, so these calls need no lookup by name.
    ComPtr<IUserToolbar> typed = toolbar.As<IUserToolbar>();
    ComPtr<IPoint> position;
    ASSERT_EQ(typed->get_Position(&position), S_OK);
    ASSERT_EQ(position->put_X(40), S_OK);
    EXPECT_EQ(model->Left, 40) << "the point writes back";

    // The toolbar leaves the set while the test still holds its twin, its item and its point. From
    // here on model must not be used, and the three objects have to answer S_OK with nothing
    // behind them.
    callByName(toolbar.Get(), "Delete", DISPATCH_METHOD);
    EXPECT_EQ(form.set->Count(), 0);
    // Starts at a value other than the expected one, so a call that leaves it alone would be
    // noticed.
    int32_t count = 7;
    EXPECT_EQ(typed->get_ItemCount(&count), S_OK);
    EXPECT_EQ(count, 0) << "a twin whose toolbar is gone answers empty";
    ComPtr<IUserItem> typedItem = item.As<IUserItem>();
    int32_t image = 0;
    EXPECT_EQ(typedItem->get_ImageIndex(&image), S_OK);
    EXPECT_EQ(image, -1);
    EXPECT_EQ(position->put_X(50), S_OK) << "writing through a point of a gone toolbar is ignored";
}

} // namespace

// --- Mode buttons over a real map view ---

namespace {

TEST(DocTBars, ModeButtonsDriveTheMapViewsModes)
{
    DocumentForm form;
    TContainer view(&form);
    // Gives the set a Container made from the view, which the next line reads; no form modes are
    // involved here.
    form.set->SetMapView(&view);
    const auto modes = form.set->Container->Modes();
    // Navigation refuses an empty view; the measuring modes are enabled.
    const auto enabled = std::find_if(modes.begin(), modes.end(), [](const auto& m) { return m.Enabled; });
    ASSERT_NE(enabled, modes.end());
    const IInteractionModes::TModeInfo& chosen = *enabled;
    // Holds the name of the first enabled mode, whichever that is, and not necessarily a panning
    // one.
    const QString pan = chosen.Name;
    // The second button uses the first mode of the list, so the two must differ for one to be
    // checked and the other not.
    ASSERT_NE(pan, modes[0].Name);
    TUserToolbar* user = form.set->AddUserToolbar();
    user->AddItem(-1, uikMode, pan, {}, {}, -1);
    user->AddItem(-1, uikMode, modes[0].Name.toUpper(), {}, {}, -1);
    form.set->ApplyToForm();
    const QList<QWidget*> buttons = form.userControl(user->ID)->Controls();
    ASSERT_EQ(buttons.size(), 2);
    auto* panButton = qobject_cast<TModeToolButton*>(buttons[0]);
    ASSERT_NE(panButton, nullptr);
    EXPECT_EQ(panButton->text(), chosen.Caption);
    EXPECT_EQ(panButton->ImageIndex, chosen.ImageIndex);
    panButton->click();
    ASSERT_NE(view.CurrentMode(), nullptr);
    EXPECT_EQ(view.CurrentMode()->GetName(), pan);
    panButton->InitiateAction();
    EXPECT_TRUE(panButton->isChecked());
    auto* other = qobject_cast<TModeToolButton*>(buttons[1]);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->ModeName, modes[0].Name) << "mode names ignore case";
    other->InitiateAction();
    EXPECT_FALSE(other->isChecked());
    // The view is declared after the form and destroyed before it, so the set has to let go of it
    // first.
    form.set->SetMapView(nullptr);
}

} // namespace

namespace {

// Takes a screen position and works out the local one at the moment of sending. A toolbar that
// moves during the drag thus gets coordinates that fit its new place, as with a real mouse.
void sendMouse(QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(target->mapFromGlobal(global)), QPointF(global), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

TEST(DocTBars, DraggingAToolbarMovesFloatsAndDocksIt)
{
    DocumentForm form;
    form.setGeometry(100, 100, 600, 400);
    form.show();
    // Puts the toolbars in their final places now, so the starting point and x are not changed by
    // a later arrangement.
    form.site->ReArrange();
    TDockableToolbar* toolbar = form.menu;
    const QPoint start = toolbar->mapToGlobal(QPoint(3, 3));
    const int x = toolbar->x();

    sendMouse(toolbar, QEvent::MouseButtonPress, start, Qt::LeftButton);
    sendMouse(toolbar, QEvent::MouseMove, start + QPoint(40, 0), Qt::LeftButton);
    sendMouse(toolbar, QEvent::MouseButtonRelease, start + QPoint(40, 0), Qt::NoButton);
    EXPECT_FALSE(toolbar->Floating());
    EXPECT_EQ(toolbar->x(), x + 40) << "moved along its row";

    // The toolbar has moved 40 pixels, so the point to grab is worked out again.
    const QPoint inside = toolbar->mapToGlobal(QPoint(3, 3));
    sendMouse(toolbar, QEvent::MouseButtonPress, inside, Qt::LeftButton);
    sendMouse(toolbar, QEvent::MouseMove, inside + QPoint(0, 150), Qt::LeftButton);
    sendMouse(toolbar, QEvent::MouseButtonRelease, inside + QPoint(0, 150), Qt::NoButton);
    // The double click below means docking only for a floating toolbar, so the test cannot go on
    // if the drag left it docked.
    ASSERT_TRUE(toolbar->Floating()) << "dragged off the dock site";

    // A double click brings the floating toolbar back into its site.
    sendMouse(toolbar, QEvent::MouseButtonDblClick, toolbar->mapToGlobal(QPoint(3, 3)), Qt::LeftButton);
    EXPECT_FALSE(toolbar->Floating());
    EXPECT_EQ(toolbar->parentWidget(), form.site);
}

} // namespace

namespace {

TEST(DocTBars, GroupedCheckButtonsReleaseEachOtherAndPaintThroughTheHook)
{
    DocumentForm form;
    TUserToolbar* user = form.set->AddUserToolbar();
    for (const char* name : {"FileOpen", "FileSave", "Refresh"}) {
        TUserItem* item = user->AddItem(-1, uikAction, QString::fromLatin1(name), {}, {}, -1);
        item->Check = true;
        // Compared as std::string because == on two character pointers would compare addresses.
        // FileOpen and FileSave form the group; Refresh can be checked but stands alone.
        item->Grouped = std::string(name) != "Refresh";
    }
    form.set->ApplyToForm();
    const QList<QWidget*> buttons = form.userControl(user->ID)->Controls();
    auto* open = qobject_cast<TToolButton*>(buttons[0]);
    auto* save = qobject_cast<TToolButton*>(buttons[1]);
    auto* refresh = qobject_cast<TToolButton*>(buttons[2]);
    // Refresh is clicked between the two grouped buttons, so the click on save must release open
    // and leave Refresh as it is.
    open->click();
    refresh->click();
    save->click();
    EXPECT_FALSE(open->isChecked()) << "released by the next of its group";
    EXPECT_TRUE(save->isChecked());
    EXPECT_TRUE(refresh->isChecked()) << "not grouped";

    std::vector<int> elements;
    const THotTrackPaintHook saved =
        SetHotTrackPaintHook([&](int element, QPainter&, const QRect&) { elements.push_back(element); });
    // Puts the previous hook back on every way out. Declared after the vector, the guard runs
    // before the vector is destroyed, so the hook cannot write into it afterwards.
    const auto restore = qScopeGuard([&] { SetHotTrackPaintHook(saved); });
    // Paints at once into a pixmap, without waiting for a paint event. The checked save button
    // calls the hook once and the released open button not at all, which gives the single entry.
    save->grab();
    open->grab();
    EXPECT_EQ(elements, std::vector<int>({4})) << "checked buttons only, when the mouse is elsewhere";
}

} // namespace

// Complex edits: the modify report (timer, exit, Return), steps, the None state, the password
// face, the combo list and the pop-up toggling.
#include "CmplxEdt.h"
#include "ComCtrls2.h"
#include "Dialogs.h"
#include "FakeTimerClock.h"

#include <QDialog>
#include <QLabel>
#include <QAbstractTextDocumentLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <map>

namespace {

// One OnModify call with the text the edit had at that moment. The defaulted comparison lets a
// test compare the whole list of reports, order included.
struct Report {
    TModifyReason reason;
    QString text;
    bool operator==(const Report&) const = default;
};

// A shown form with the edit under test and a second edit to move the focus to.
struct Form {
    // Declared first because the widgets below take its address as their parent; the dialog owns
    // them, so nothing here deletes them.
    QDialog dialog;
    TTextEdit* edit = new TTextEdit(&dialog);
    TTextEdit* other = new TTextEdit(&dialog);
    QPushButton* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    std::vector<Report> reports;
    int changes = 0;
    int okClicks = 0;

    Form()
    {
        dialog.resize(300, 100);
        edit->setGeometry(10, 10, 120, 21);
        other->setGeometry(10, 40, 120, 21);
        ok->setGeometry(150, 10, 80, 25);
        // A Return that the edit lets through to the dialog clicks this button, so okClicks shows
        // whether the key got past the edit.
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, [this] { ++okClicks; });
        edit->OnModify = [this](QObject*, TModifyReason r) { reports.push_back({r, edit->Text()}); };
        edit->OnChange = [this](QObject*) { ++changes; };
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        // Keyboard focus takes effect only in an active window, so the wait has to come before
        // setFocus.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog));
        edit->setFocus();
    }
};

} // namespace

TEST(ComplexEdit, TimeoutReportsEachChangeAtTheNextKeystroke)
{
    Form f;
    FakeTimerClock clock(&SetModifyTimerStart);
    f.edit->SetModifyTimeout(500);
    QTest::keyClicks(f.edit, QStringLiteral("123"));
    // Three keys give two reports: the first key alone gives none, and the second and third each
    // report a text that already holds the new character.
    EXPECT_EQ(f.reports, (std::vector<Report>{{mrTimeout, QStringLiteral("12")}, {mrTimeout, QStringLiteral("123")}}));
    // 700 ms is past the timeout, yet no report is added: "123" has already been reported.
    clock.Advance(700);
    EXPECT_EQ(f.reports.size(), 2u);
    EXPECT_EQ(f.changes, 3);
    // A lone change is reported once the timeout has passed, not before.
    QTest::keyClick(f.edit, Qt::Key_4);
    // The fake time stands at 700, so a timer started now with 500 ms is due at 1200. This step
    // reaches 1199 and must not fire it; the next one reaches 1200 and must.
    clock.Advance(499);
    EXPECT_EQ(f.reports.size(), 2u);
    clock.Advance(1);
    ASSERT_EQ(f.reports.size(), 3u);
    EXPECT_EQ(f.reports.back(), (Report{mrTimeout, QStringLiteral("1234")}));
}

TEST(ComplexEdit, SettingTextIsSilentAndExitReportsTheDifference)
{
    Form f;
    f.edit->SetText(QStringLiteral("abc"));
    EXPECT_EQ(f.changes, 0);
    EXPECT_TRUE(f.reports.empty());
    // The silent SetText left "abc" unreported, and losing the focus makes up for it. From then on
    // "abc" counts as reported, which is why the second exit below adds nothing.
    f.other->setFocus();
    EXPECT_EQ(f.reports, (std::vector<Report>{{mrExit, QStringLiteral("abc")}}));
    // Entering and leaving again without a change reports nothing.
    f.edit->setFocus();
    f.other->setFocus();
    EXPECT_EQ(f.reports.size(), 1u);
}

TEST(ComplexEdit, ReturnByModifyByReturn)
{
    struct Case {
        TModifyByReturn mode;
        bool reported;
        bool pressed;
    };
    // The two answers are independent: mbrDisableDialogEnter reports but keeps the key from the
    // default button, mbrNone passes it on without a report.
    const Case cases[] = {
        {mbrNone, false, true},
        {mbrDisableDialogEnter, true, false},
        {mbrEnableDialogEnter, true, true},
    };
    for (const auto& c : cases) {
        Form f;
        f.edit->SetModifyByReturn(c.mode);
        // Leaves a change for Return to report. Whatever the insertion itself reported is cleared
        // on the next line, so reports[0] can only come from the key.
        f.edit->insert(QStringLiteral("x"));
        f.reports.clear();
        QTest::keyClick(f.edit, Qt::Key_Return);
        EXPECT_EQ(!f.reports.empty() && f.reports[0].reason == mrEnter, c.reported) << c.mode;
        EXPECT_EQ(f.okClicks, c.pressed ? 1 : 0) << c.mode;
    }
}

// An edit that cannot be typed into still lets Return press the dialog's default button.
TEST(ComplexEdit, ReturnInAnEditThatCannotBeTypedInto)
{
    struct Case {
        bool readOnly;
        bool editorEnabled;
        TModifyByReturn mode;
        int pressed;
    };
    // The last row turns the result of ReturnByModifyByReturn round: there mbrEnableDialogEnter
    // pressed the button from an edit that takes typing.
    const Case cases[] = {
        {true, true, mbrNone, 1},
        {false, false, mbrNone, 1},
        {true, true, mbrEnableDialogEnter, 0}, // the edit wants Return and has no use for it
    };
    for (const auto& c : cases) {
        Form f;
        f.edit->SetReadOnly(c.readOnly);
        f.edit->SetEditorEnabled(c.editorEnabled);
        f.edit->SetModifyByReturn(c.mode);
        QTest::keyClick(f.edit, Qt::Key_Return);
        EXPECT_EQ(f.okClicks, c.pressed) << c.readOnly << c.editorEnabled << c.mode;
        // The text was never changed, so there is nothing to report in any of the modes.
        EXPECT_TRUE(f.reports.empty());
    }
}

TEST(ComplexEdit, StepsReportOnlyWhenAsked)
{
    Form f;
    auto* e = new TComplexEdit(&f.dialog);
    e->setGeometry(10, 70, 120, 21);
    e->show();
    std::vector<TUpDownDirection> steps;
    std::vector<TModifyReason> reasons;
    e->OnUpDown = [&](QObject*, TUpDownDirection d) {
        steps.push_back(d);
        // Each step writes a new number, so the text does change every time. The empty reasons
        // list below is therefore due to the ModifyByUpDown setting and not to a lack of changes.
        e->TCustomMaskEdit::SetText(QString::number(steps.size()));
    };
    e->OnModify = [&](QObject*, TModifyReason r) { reasons.push_back(r); };
    e->setFocus();
    QTest::keyClick(e, Qt::Key_Up);
    QTest::keyClick(e, Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(e, Qt::Key_Up, Qt::ShiftModifier);
    QTest::keyClick(e, Qt::Key_PageDown);
    QTest::keyClick(e, Qt::Key_PageUp, Qt::ShiftModifier);
    // Ctrl makes an arrow step large and Shift makes it small. A page key is large by itself, and
    // Shift brings it back to a plain step.
    EXPECT_EQ(steps, (std::vector<TUpDownDirection>{uddUp, uddLargeDown, uddSmallUp, uddLargeDown, uddUp}));
    EXPECT_TRUE(reasons.empty());
    e->SetModifyByUpDown(true);
    QTest::keyClick(e, Qt::Key_Down);
    EXPECT_EQ(reasons, std::vector<TModifyReason>{mrUpDown});
    // The wheel steps near the edit, not far from it.
    const auto wheel = [&](QPoint at) {
        // An angle delta of 120 is one notch of a usual wheel, turned up. The event goes straight
        // to the edit, whatever position it carries.
        QWheelEvent ev(at, e->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(e, &ev);
    };
    // Six steps so far, five from the first keys and one from Down. The near wheel makes it 7; the
    // far wheel and the read-only key must leave it there.
    const size_t before = steps.size();
    wheel(QPoint(5, 5));
    EXPECT_EQ(steps.size(), before + 1);
    // The edit is 120 wide, so this point is at x = 160, 40 pixels beyond its right edge.
    wheel(QPoint(e->width() + 40, 5));
    EXPECT_EQ(steps.size(), before + 1);
    // Read-only edits do not step.
    e->SetReadOnly(true);
    QTest::keyClick(e, Qt::Key_Up);
    EXPECT_EQ(steps.size(), before + 1);
}

TEST(ComplexEdit, NoneStateShowsNoneTextUntilTyping)
{
    Form f;
    f.edit->SetText(QStringLiteral("abc"));
    f.edit->SetNone(true);
    EXPECT_TRUE(f.edit->GetNone());
    // In the None state Text() is empty while GetDisplayText() gives the replacement text, so code
    // that reads the value does not see that text.
    EXPECT_EQ(f.edit->Text(), QString());
    EXPECT_EQ(f.edit->GetDisplayText(), QStringLiteral("(нет)"));
    f.other->setFocus();
    EXPECT_TRUE(f.reports.empty()); // entering None set the last report text
    f.edit->setFocus();
    QTest::keyClicks(f.edit, QStringLiteral("q"));
    EXPECT_FALSE(f.edit->GetNone());
    // Typing starts from an empty text: the "abc" from before the None state does not come back.
    EXPECT_EQ(f.edit->GetDisplayText(), QStringLiteral("q"));
}

TEST(ComplexEdit, PasswordFaceShowsThePasswordCharacter)
{
    QWidget w;
    TTextEdit secret(&w);
    TTextEdit shown(&w);
    // The images can be equal only if both edits have the same size.
    for (TTextEdit* e : {&secret, &shown})
        e->resize(100, 21);
    secret.SetPasswordChar(u'*');
    secret.SetText(QStringLiteral("abc"));
    shown.SetText(QStringLiteral("***"));
    // Compares pixels: three hidden characters must look just like three typed asterisks.
    EXPECT_EQ(secret.grab().toImage(), shown.grab().toImage());
    shown.SetText(QStringLiteral("abc"));
    // The counter-check: without it two blank pictures would pass the comparison above.
    EXPECT_NE(secret.grab().toImage(), shown.grab().toImage());
}

TEST(ComplexEdit, ComboListRowsAndSelection)
{
    struct Case {
        int items;
        int count;
        int rows;
        bool scroll;
    };
    // A count of 0 leaves the number of rows to the edit: 10 items are shown in full, 12 are cut
    // to 8 rows with a scroll bar. A count of 5 limits the list to 5 rows.
    const Case cases[] = {{12, 0, 8, true}, {10, 0, 10, false}, {12, 5, 5, true}, {4, 0, 4, false}};
    for (const auto& c : cases) {
        Form f;
        f.edit->SetComboMode(true);
        f.edit->SetButtonShow(true);
        for (int i = 0; i < c.items; ++i)
            f.edit->ComboItems().append(QStringLiteral("Item %1").arg(i));
        f.edit->SetComboDropDownCount(c.count);
        f.edit->SetText(QStringLiteral("Item 2"));
        f.edit->DropDown();
        TPopupListBox* list = f.edit->ComboList();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->height(), c.rows * list->ItemHeight() + 2) << c.items;
        EXPECT_EQ(list->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn, c.scroll) << c.items;
        // Opening the list selects the row whose text equals the edit's; the items are numbered
        // from 0, so "Item 2" is row 2.
        EXPECT_EQ(list->currentRow(), 2);
        EXPECT_GE(list->width(), f.edit->width());
        // Down moves the selection in the list; Return takes it and closes.
        QTest::keyClick(f.edit, Qt::Key_Down);
        // Both keys are sent to the edit, which has to hand them to the open list. Down goes from
        // row 2 to row 3, which exists even in the case with 4 items.
        QTest::keyClick(f.edit, Qt::Key_Return);
        EXPECT_FALSE(f.edit->IsDroppedDown());
        EXPECT_EQ(f.edit->Text(), QStringLiteral("Item 3"));
        // Return was used up by the list and must not press the default button as well.
        EXPECT_EQ(f.okClicks, 0);
    }
}

TEST(ComplexEdit, ButtonTogglesThePopupAndEscapeClosesIt)
{
    Form f;
    f.edit->SetComboMode(true);
    f.edit->SetButtonShow(true);
    f.edit->SetComboItems({QStringLiteral("a"), QStringLiteral("b")});
    std::vector<bool> closes;
    f.edit->OnCloseUp = [&](QObject*, bool selected) { closes.push_back(selected); };
    QTest::mouseClick(f.edit->Button(), Qt::LeftButton);
    EXPECT_TRUE(f.edit->IsDroppedDown());
    // The click on the button must close the list and not open it a second time.
    QTest::mouseClick(f.edit->Button(), Qt::LeftButton);
    EXPECT_FALSE(f.edit->IsDroppedDown());
    QTest::keyClick(f.edit, Qt::Key_F4);
    EXPECT_TRUE(f.edit->IsDroppedDown());
    QTest::keyClick(f.edit, Qt::Key_Escape);
    EXPECT_FALSE(f.edit->IsDroppedDown());
    EXPECT_TRUE(f.dialog.isVisible()); // Escape went to the pop-up, not the dialog
    // One entry for the second button click and one for Escape, both without a selection.
    EXPECT_EQ(closes, (std::vector<bool>{false, false}));
    // A click on a list item takes it and reports mrEnter.
    f.edit->DropDown();
    TPopupListBox* list = f.edit->ComboList();
    ASSERT_NE(list, nullptr);
    const QRect second = list->visualItemRect(list->item(1));
    // A list view takes mouse clicks on its viewport, and visualItemRect answers in viewport
    // coordinates, so the centre can be used as it is.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(f.edit->Text(), QStringLiteral("b"));
    ASSERT_FALSE(f.reports.empty());
    EXPECT_EQ(f.reports.back(), (Report{mrEnter, QStringLiteral("b")}));
}

TEST(ComplexEdit, RefusedCharactersAndDisabledEditor)
{
    Form f;
    f.edit->OnCharValidate = [](QObject*, QChar k, bool& valid) { valid = k.isDigit(); };
    QTest::keyClicks(f.edit, QStringLiteral("1a2"));
    EXPECT_EQ(f.edit->Text(), QStringLiteral("12"));
    // The digit typed next would pass OnCharValidate, so only the disabled editor can refuse it.
    // Backspace shows that deleting is blocked too.
    f.edit->SetEditorEnabled(false);
    QTest::keyClicks(f.edit, QStringLiteral("3"));
    QTest::keyClick(f.edit, Qt::Key_Backspace);
    EXPECT_EQ(f.edit->Text(), QStringLiteral("12"));
}

TEST(ComplexEdit, MaskedTextEdit)
{
    Form f;
    f.edit->SetEditMask(QStringLiteral("00.00;1;_"));
    f.edit->setCursorPosition(0);
    QTest::keyClicks(f.edit, QStringLiteral("1234"));
    // Typing passes over the fixed point of the mask, and the point is part of Text().
    EXPECT_EQ(f.edit->Text(), QStringLiteral("12.34"));
    f.other->setFocus();
    EXPECT_EQ(f.reports, (std::vector<Report>{{mrExit, QStringLiteral("12.34")}}));
}

// Leaving a masked edit with a required position empty shows the mask error and brings the
// focus back to the edit.
TEST(ComplexEdit, InvalidMaskedTextTakesTheFocusBack)
{
    Form f;
    QStringList shown;
    // Stands in for the message box and answers at once, so the test does not hang on a modal
    // window. It refers to the local list shown, so the previous handler has to be put back before
    // the test ends.
    const TMessageBoxHandler previous = SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
        shown << r.Text;
        return TModalResult(mrOk);
    });
    f.edit->SetEditMask(QStringLiteral("00.00;1;_"));
    f.edit->setCursorPosition(0);
    QTest::keyClicks(f.edit, QStringLiteral("12"));
    f.other->setFocus();
    // Runs the work the focus change has queued. This must come before the handler is restored, or
    // a message shown from the queue would miss the list.
    QApplication::processEvents();
    SetMessageBoxHandler(previous);
    EXPECT_EQ(shown.size(), 1);
    EXPECT_TRUE(f.edit->hasFocus());
    // The incomplete text is still reported on exit; the two unfilled positions read as spaces.
    EXPECT_EQ(f.reports, (std::vector<Report>{{mrExit, QStringLiteral("12.  ")}}));
}

TEST(ComplexEdit, MultilineReturnBreaksTheLineAndUpDownMoveBetweenLines)
{
    for (TModifyByReturn byReturn : {mbrNone, mbrDisableDialogEnter, mbrEnableDialogEnter}) {
        SCOPED_TRACE(static_cast<int>(byReturn));
        Form f;
        // Set before the switch to multiline, so that the check below shows the text is carried
        // over into the new editor.
        f.edit->SetText(QStringLiteral("start"));
        f.edit->SetMultiline(true);
        f.edit->SetModifyByReturn(byReturn);
        f.edit->resize(120, 60);
        ASSERT_NE(f.edit->MultilineEditor(), nullptr);
        EXPECT_EQ(f.edit->Text(), QStringLiteral("start"));
        QWidget* area = f.edit->MultilineEditor();
        area->setFocus();
        QTest::keyClicks(area, QStringLiteral("ab")); // replaces the selected text
        QTest::keyClick(area, Qt::Key_Return);
        QTest::keyClicks(area, QStringLiteral("cd"));
        EXPECT_EQ(f.edit->Text(), QStringLiteral("ab\ncd"));
        // Return is the text's own key: no report, no default button.
        EXPECT_TRUE(f.reports.empty());
        EXPECT_EQ(f.okClicks, 0);
        // The cursor stands after "cd", so Up lands after "ab" and X makes "abX". Down then goes
        // from column 3 to the end of the shorter line "cd", where Y is added.
        QTest::keyClick(area, Qt::Key_Up);
        QTest::keyClicks(area, QStringLiteral("X"));
        QTest::keyClick(area, Qt::Key_Down);
        QTest::keyClicks(area, QStringLiteral("Y"));
        EXPECT_EQ(f.edit->Text(), QStringLiteral("abX\ncdY"));
        // One change for each of a, b, the line break, c, d, X and Y; replacing the selected text
        // with the a counts once.
        EXPECT_EQ(f.changes, 7);
        f.other->setFocus();
        EXPECT_EQ(f.reports, (std::vector<Report>{{mrExit, QStringLiteral("abX\ncdY")}}));
    }
}

TEST(ComplexEdit, MultilineKeepsTheEditRules)
{
    Form f;
    f.edit->SetMultiline(true);
    // No fake clock is installed here, so these 500 ms are real time. The report expected below
    // comes from typing b after a, as in the single-line edit, and not from waiting.
    f.edit->SetModifyTimeout(500);
    f.edit->OnCharValidate = [](QObject*, QChar key, bool& valid) { valid = key != u'x'; };
    QWidget* area = f.edit->MultilineEditor();
    area->setFocus();
    QTest::keyClicks(area, QStringLiteral("axb"));
    EXPECT_EQ(f.edit->Text(), QStringLiteral("ab"));
    EXPECT_EQ(f.reports, (std::vector<Report>{{mrTimeout, QStringLiteral("ab")}}));
    TCustomComplexEdit::FlushModifyTimer();
    // Setting the text is silent; a read-only edit takes no typing.
    f.edit->SetText(QStringLiteral("one\ntwo"));
    // The two changes are the a and the b; neither the refused x nor SetText is counted.
    EXPECT_EQ(f.changes, 2);
    f.edit->SetReadOnly(true);
    // The validator would let z through, so it is the read-only state that keeps the text
    // unchanged.
    QTest::keyClicks(area, QStringLiteral("zz"));
    QTest::keyClick(area, Qt::Key_Return);
    EXPECT_EQ(f.edit->Text(), QStringLiteral("one\ntwo"));
    // Back to a single line keeps the text.
    f.edit->SetReadOnly(false);
    f.edit->SetMultiline(false);
    // area is not used from here on, as the edit no longer has a multiline editor.
    EXPECT_EQ(f.edit->MultilineEditor(), nullptr);
    EXPECT_EQ(f.edit->Text(), QStringLiteral("one\ntwo"));
}

TEST(ComplexEdit, MultilineWordWrapAndScrollBars)
{
    Form f;
    f.edit->resize(120, 80);
    f.edit->SetMultiline(true);
    f.edit->SetText(QStringLiteral("a long line of words that cannot fit into the narrow edit at all"));
    auto* area = f.edit->MultilineEditor();
    // The layout of a QPlainTextEdit gives its height in lines, not pixels, so 1.0 means one
    // unwrapped line. Pending events are run first to bring the layout up to date.
    const auto lines = [&] {
        QApplication::processEvents();
        return area->document()->documentLayout()->documentSize().height();
    };
    EXPECT_EQ(lines(), 1.0);
    f.edit->SetWordWrap(true);
    EXPECT_GT(lines(), 1.0);
    const struct {
        TScrollStyle style;
        bool horizontal, vertical;
    } cases[] = {{ssNone, false, false}, {ssHorizontal, true, false}, {ssVertical, false, true}, {ssBoth, true, true}};
    // The styles are set one after another on the same edit, so each row also checks that the bars
    // of the row before are gone. Word wrap is still on, and the horizontal bar is expected all
    // the same.
    for (const auto& c : cases) {
        f.edit->SetScrollBars(c.style);
        QApplication::processEvents();
        EXPECT_EQ(area->horizontalScrollBar()->isVisible(), c.horizontal) << c.style;
        EXPECT_EQ(area->verticalScrollBar()->isVisible(), c.vertical) << c.style;
    }
}

TEST(ComplexEdit, WheelInTheZoneAroundTheFocusedEditSteps)
{
    Form f;
    auto* e = new TComplexEdit(&f.dialog);
    e->setGeometry(10, 70, 120, 21);
    auto* near = new QLabel(QStringLiteral("near"), &f.dialog);
    near->setGeometry(140, 70, 40, 21); // 10 pixels right of the edit
    auto* far = new QLabel(QStringLiteral("far"), &f.dialog);
    far->setGeometry(200, 70, 40, 21); // 70 pixels right of it
    e->show();
    near->show();
    far->show();
    std::vector<TUpDownDirection> steps;
    e->OnUpDown = [&](QObject*, TUpDownDirection d) { steps.push_back(d); };
    e->setFocus();
    // Sends the event to the given label and not to the edit, which has to pick it up from its
    // neighbour.
    const auto wheel = [](QWidget* w, Qt::KeyboardModifiers mods, int delta) {
        // In the dialog this is x = 145 for near and x = 205 for far, while the edit ends at 130.
        const QPoint at(5, 5);
        QWheelEvent ev(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, mods, Qt::NoScrollPhase,
                       false);
        QApplication::sendEvent(w, &ev);
    };
    wheel(near, Qt::NoModifier, 120);
    wheel(near, Qt::ShiftModifier, -120);
    wheel(near, Qt::ControlModifier, 120);
    wheel(far, Qt::NoModifier, 120);
    // Shift and Ctrl choose small and large steps as they do for the arrow keys; the wheel over
    // far adds nothing.
    EXPECT_EQ(steps, (std::vector<TUpDownDirection>{uddUp, uddSmallDown, uddLargeUp}));
    // Without the focus the edit takes no wheel from its neighbours.
    f.other->setFocus();
    wheel(near, Qt::NoModifier, 120);
    EXPECT_EQ(steps.size(), 3u);
}

TEST(ComplexEdit, NoTooltipsWhileTheListIsOpen)
{
    Form f;
    struct Counter : QObject {
        int tips = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Adds 1 for a tooltip event and 0 for others. Returning false lets the event go on to
            // the button.
            tips += e->type() == QEvent::ToolTip;
            return false;
        }
    } counter;
    f.ok->installEventFilter(&counter);
    const auto ask = [&] {
        QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), f.ok->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(f.ok, &help);
    };
    f.edit->SetComboMode(true);
    f.edit->ComboItems() << QStringLiteral("a") << QStringLiteral("b");
    f.edit->DropDown();
    ASSERT_TRUE(f.edit->IsDroppedDown());
    ask();
    // Zero means the event was stopped before the button's own event filter saw it.
    EXPECT_EQ(counter.tips, 0);
    f.edit->CloseUp(false);
    // The same event gets through once the list is closed, which shows that the open list was what
    // held it back.
    ask();
    EXPECT_EQ(counter.tips, 1);
}

TEST(ComplexEdit, ComboDrawReceivesTheRowState)
{
    Form f;
    f.edit->SetComboMode(true);
    f.edit->SetComboItemHeight(16);
    f.edit->ComboItems() << QStringLiteral("a") << QStringLiteral("b") << QStringLiteral("c");
    f.edit->SetText(QStringLiteral("b"));
    std::map<int, TOwnerDrawState> states;
    f.edit->OnComboDraw = [&](QObject*, QPainter&, int index, const QRect&, TOwnerDrawState state) {
        states[index] = state;
    };
    f.edit->DropDown();
    TPopupListBox* list = f.edit->ComboList();
    ASSERT_NE(list, nullptr);
    // Paints the list at once, so the draw handler has run for each visible row before the states
    // are checked.
    list->viewport()->grab();
    ASSERT_EQ(states.size(), 3u);
    // The masks pick out the two bits of interest, so other flags in the state do not matter. Row
    // 1 is "b", the text of the edit.
    EXPECT_EQ(states[1] & (odSelected | odFocused), odSelected | odFocused);
    EXPECT_FALSE(states[0] & odSelected);
    EXPECT_FALSE(states[2] & (odSelected | odFocused));
}

TEST(ComplexEdit, BufferMessageCutsToTheBuffer)
{
    Form f;
    f.edit->SetMultiline(true);
    f.edit->SetText(QStringLiteral("first\nsecond line"));
    QPlainTextEdit* area = f.edit->MultilineEditor();
    QTextCursor cursor = area->textCursor();
    cursor.setPosition(3);
    // Position 5 is the line break, so 3 to 9 covers "st", the break and "sec". The selection
    // spans two lines on purpose: the break must come out as a newline.
    cursor.setPosition(9, QTextCursor::KeepAnchor);
    area->setTextCursor(cursor);
    struct Case {
        TBufferMessage message;
        int wParam;
        int capacity;
        QString expected;
    };
    const Case cases[] = {
        {bmGetText, 0, 100, QStringLiteral("first\nsecond line")},
        {bmGetText, 0, 4, QStringLiteral("firs")},
        {bmGetSelText, 0, 100, QStringLiteral("st\nsec")},
        {bmGetSelText, 0, 0, QString()},
        {bmGetLine, 1, 100, QStringLiteral("second line")},
        {bmGetLine, 2, 100, QString()},
        {bmGetLine, -1, 100, QString()},
    };
    for (const auto& c : cases) {
        // The length of the string on entry is the capacity of the buffer. The call must also
        // shorten it: 100 blanks become the 11 characters of "second line".
        QString text(c.capacity, u' ');
        // The answer is the number of characters copied, not the full length: with room for 4 it
        // is 4.
        EXPECT_EQ(SendBufferMessage(area, c.message, c.wParam, text), c.expected.size()) << c.message;
        EXPECT_EQ(text, c.expected) << c.message;
    }
}

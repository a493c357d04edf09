// The visual calculator dialog: typing and evaluating, modes, the history, inserting from the
// catalogue and the keypad, and the two entry points driven as a modal dialog.
#include "VisCalcs.h"

#include "CalcHistoryServices.h"
#include "CalcTestDataset.h"
#include "TestSupport.h"

#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Drives the calculator form with key clicks and button clicks, as a user would, and checks what
// its edits, status line, buttons and history show afterwards. Dialog holds a shown and focused
// form for tests that type into it directly, while WhenModal queues a callback for entry points
// that block until their dialog closes. MemoryHistory takes the place of the real storage, so a
// test can seed the history and read back what was saved. That storage is set globally by address,
// so the test that sets it also takes it out at its end.
const QLocale Russian{QLocale::Russian, QLocale::Russia};

struct Dialog {
    TVisualCalcForm form;
    Dialog()
    {
        // Qt gives the keyboard focus to a widget in the active window, so the form is shown and
        // activated before the edit asks for it.
        form.show();
        QApplication::setActiveWindow(&form);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
        form.EditExpression()->setFocus();
    }
    void Type(const QString& text)
    {
        // Selecting all first makes the typed keys replace the old expression instead of extending
        // it.
        form.EditExpression()->selectAll();
        QTest::keyClicks(form.EditExpression(), text);
    }
    QString Status() const { return form.StatusBar()->SimpleText(); }
};

// Answers the next modal dialog with the given actions once it is shown.
void WhenModal(std::function<void(TVisualCalcForm&)> actions)
{
    // A zero timer fires once an event loop runs, here the one the modal dialog starts, so this
    // must be queued before the entry point is called. A failed ASSERT_NE returns from the lambda
    // alone, and the actions are then skipped.
    QTimer::singleShot(0, [actions] {
        auto* form = qobject_cast<TVisualCalcForm*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        actions(*form);
    });
}

// A save replaces items whole and a later load returns them, so dialogs run one after another see
// each other's history. The key is recorded on loading and ignored on saving.
class MemoryHistory final : public ICalculatorHistoryStorage {
public:
    QStringList LoadHistory(const QString& key) override
    {
        loads << key;
        return items;
    }
    void SaveHistory(const QString&, const QStringList& list) override { items = list; }
    QStringList items;
    QStringList loads;
};

} // namespace

TEST(VisualCalc, EnterEvaluatesThenAccepts)
{
    testsupport::LocaleGuard guard(Russian);
    Dialog d;
    EXPECT_EQ(d.Status(), QStringLiteral("Выражение не вычислено"));
    EXPECT_FALSE(d.form.ButtonOk()->isEnabled());
    d.Type(QStringLiteral("2+3"));
    QTest::keyClick(d.form.EditExpression(), Qt::Key_Return);
    EXPECT_EQ(d.form.EditResult()->text(), QStringLiteral("5"));
    EXPECT_TRUE(d.form.ButtonOk()->isEnabled());
    EXPECT_TRUE(d.form.ButtonOk()->isDefault());
    EXPECT_EQ(d.form.History(), QStringList{QStringLiteral("2+3")});
    // The first Return evaluated and made OK the default button; the same key now closes the form
    // with mrOk.
    QTest::keyClick(d.form.EditExpression(), Qt::Key_Return);
    EXPECT_EQ(d.form.ModalResult(), mrOk);
}

TEST(VisualCalc, ErrorsShowInTheStatusBarWithTheCaretAtTheError)
{
    Dialog d;
    d.Type(QStringLiteral("1 + $ + 2"));
    d.form.ButtonCalcClick();
    EXPECT_EQ(d.form.EditResult()->text(), QStringLiteral("Ошибка"));
    EXPECT_EQ(d.Status(), QStringLiteral("Ошибка в выражении"));
    // Counting from 0 the '$' is character 4, so position 5 is just behind it.
    EXPECT_EQ(d.form.EditExpression()->cursorPosition(), 5);
    EXPECT_FALSE(d.form.ButtonOk()->isEnabled());
    EXPECT_TRUE(d.form.History().isEmpty());
    // The integer mode refuses a real, yet the expression enters the history.
    d.form.Mode = TVisualCalcForm::cmInteger;
    // 7/2 computes to 3.5, so what fails is the check on the result, not the parsing.
    d.Type(QStringLiteral("7/2"));
    d.form.ButtonCalcClick();
    EXPECT_EQ(d.form.EditResult()->text(), QStringLiteral("Ошибка"));
    EXPECT_EQ(d.Status(), QStringLiteral("Результат выражения должен быть целочисленным"));
    EXPECT_EQ(d.form.History(), QStringList{QStringLiteral("7/2")});
    d.form.Mode = TVisualCalcForm::cmNumeric;
    // A quoted literal evaluates to text, which the numeric mode refuses.
    d.Type(QStringLiteral("'a'"));
    d.form.ButtonCalcClick();
    EXPECT_EQ(d.Status(), QStringLiteral("Результат выражения должен быть числовым"));
    // Any edit takes the computed value back.
    d.Type(QStringLiteral("1"));
    d.form.ButtonCalcClick();
    EXPECT_TRUE(d.form.ButtonOk()->isEnabled());
    QTest::keyClick(d.form.EditExpression(), Qt::Key_2);
    EXPECT_FALSE(d.form.ButtonOk()->isEnabled());
    // With ButtonCalc the default again, the next Return evaluates and does not accept a stale
    // result.
    EXPECT_TRUE(d.form.ButtonCalc()->isDefault());
    EXPECT_EQ(d.Status(), QString());
}

TEST(VisualCalc, HistoryIsNewestFirstWithoutDuplicatesAndAtMostThirty)
{
    Dialog d;
    // With the limit of thirty, entries 0 to 34 push out the five oldest and leave 5 to 34.
    // Evaluating 20 again has to move it, giving 20, 34, 33 and so on with the size unchanged.
    for (int i = 0; i < 35; ++i) {
        d.Type(QString::number(i));
        d.form.ButtonCalcClick();
    }
    d.Type(QStringLiteral("20"));
    d.form.ButtonCalcClick();
    const QStringList& h = d.form.History();
    ASSERT_EQ(h.size(), TVisualCalcForm::MaxHistory);
    EXPECT_EQ(h.front(), QStringLiteral("20"));
    EXPECT_EQ(h.count(QStringLiteral("20")), 1);
    EXPECT_EQ(h[1], QStringLiteral("34"));
    d.Type(QString());
    d.form.ButtonCalcClick();
    EXPECT_FALSE(d.form.History().contains(QString()));
}

TEST(VisualCalc, InsertingWrapsTheSelection)
{
    Dialog d;
    d.Type(QStringLiteral("abc"));
    d.form.EditExpression()->selectAll();
    QTreeWidgetItem* left = d.form.ListView()->findItems(QStringLiteral("Left(S,N)"), Qt::MatchExactly).value(0);
    ASSERT_NE(left, nullptr);
    emit d.form.ListView()->itemDoubleClicked(left, 0);
    EXPECT_EQ(d.form.EditExpression()->text(), QStringLiteral("Left(abc, 1)"));
    // "Left(" is five characters and the wrapped abc three, so the caret stands right after the
    // first argument.
    EXPECT_EQ(d.form.EditExpression()->cursorPosition(), 8);
    // Keys insert at the caret; the comparison keys insert their operators.
    d.form.EditExpression()->setCursorPosition(12);
    QTest::mouseClick(d.form.KeypadButton(QStringLiteral("\u2264")), Qt::LeftButton);
    QTest::mouseClick(d.form.KeypadButton(QStringLiteral("div")), Qt::LeftButton);
    EXPECT_EQ(d.form.EditExpression()->text(), QStringLiteral("Left(abc, 1)<=div"));
    d.form.EditExpression()->selectAll();
    d.form.InsertText(QStringLiteral("Pi"));
    EXPECT_EQ(d.form.EditExpression()->text(), QStringLiteral("Pi"));
    EXPECT_EQ(d.form.EditExpression()->cursorPosition(), 2);
}

TEST(VisualCalc, TheCatalogueOffersAggregatesAndFieldsOnlyWithADataset)
{
    // Declared before the form, so that it outlives the calculator that is given its address.
    testsupport::CalcTestDataset ds;
    ds.AddField(QStringLiteral("Price"), TCalcFieldType::Float);
    ds.AddRow({1.5});
    TVisualCalcForm form;
    form.FillList();
    EXPECT_EQ(form.ListView()->topLevelItemCount(), 41);
    EXPECT_EQ(form.ListView()->topLevelItem(0)->text(0), QStringLiteral("Pi"));
    form.Calculator().SetDataset(&ds);
    form.FillList();
    // The second filling replaces the rows; appended to the first 41 they would make 87. Of the
    // five new rows one is the field Price, which leaves four for the aggregates.
    EXPECT_EQ(form.ListView()->topLevelItemCount(), 46);
    EXPECT_EQ(form.ListView()->topLevelItem(0)->text(1), QStringLiteral("Поле \"Price\""));
    EXPECT_EQ(TVisualCalcForm::RowTemplate(form.ListView()->topLevelItem(1)), QStringLiteral("#Avg($)"));
}

TEST(VisualCalc, EntryPointsAnswerTheValueOrAbortAndKeepTheHistory)
{
    testsupport::LocaleGuard guard(Russian);
    MemoryHistory history;
    history.items = {QStringLiteral("1+1")};
    SetCalculatorHistoryStorage(&history);
    WhenModal([](TVisualCalcForm& f) {
        EXPECT_EQ(f.EditExpression()->text(), QStringLiteral("7"));
        EXPECT_EQ(f.History(), QStringList{QStringLiteral("1+1")});
        f.EditExpression()->selectAll();
        QTest::keyClicks(f.EditExpression(), QStringLiteral("6*7"));
        QTest::keyClick(f.EditExpression(), Qt::Key_Return);
        QTest::keyClick(f.EditExpression(), Qt::Key_Return);
    });
    EXPECT_EQ(ExecuteCalculatorInteger(7, QString()), 42);
    EXPECT_EQ(history.items, (QStringList{QStringLiteral("6*7"), QStringLiteral("1+1")}));
    EXPECT_EQ(history.loads, QStringList{QString()});

    WhenModal([](TVisualCalcForm& f) {
        EXPECT_EQ(f.EditExpression()->text(), QStringLiteral("1.5"));
        f.EditExpression()->selectAll();
        // The comma is read as the decimal separator although the initial value was shown with a
        // point: 1.5 / 4 is 0.375.
        QTest::keyClicks(f.EditExpression(), QStringLiteral("1,5 / 4"));
        QTest::keyClick(f.EditExpression(), Qt::Key_Return);
        f.ButtonOk()->click();
    });
    EXPECT_DOUBLE_EQ(ExecuteCalculatorFloat(QString(), 1.5), 0.375);

    WhenModal([](TVisualCalcForm& f) {
        // Nothing is selected here first, yet the saved entry below is 2 alone, so the dialog has
        // to open with its initial text selected.
        QTest::keyClicks(f.EditExpression(), QStringLiteral("2"));
        QTest::keyClick(f.EditExpression(), Qt::Key_Return);
        QTest::keyClick(f.EditExpression(), Qt::Key_Escape);
    });
    EXPECT_THROW(ExecuteCalculatorFloat(QString(), 1), EAbort);
    // Cancelling throws away the value but not the history: the expression evaluated before Escape
    // is still saved.
    EXPECT_EQ(history.items.front(), QStringLiteral("2"));
    SetCalculatorHistoryStorage(nullptr);
}

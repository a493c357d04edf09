// Combo controls: the none state, drop-down widths, the automatic hint, colours by the enabled
// state, refilling of the self-filling list, owner-drawn and simple styles, completion.
#include "Combos.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QListView>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

// The none state and a picked item exclude each other. SetNone(true) moves the index to -1 and
// blanks the text without calling OnChange; the next setCurrentIndex leaves the state and does
// call it. The two list styles must behave alike here, though only csDropDown has an edit that
// could keep old text.
TEST(ComboEdit, NoneStateEndsWhenAnItemIsPicked)
{
    for (const TComboBoxStyle style : {csDropDownList, csDropDown}) {
        SCOPED_TRACE(int(style));
        TComboEdit c;
        c.SetStyle(style);
        c.addItems({"один", "два", "три"});
        c.setCurrentIndex(1);
        int changes = 0;
        // Attached after setCurrentIndex(1), so that first selection is not counted. The expected
        // total of 1 comes from the pick of index 2 alone.
        c.OnChange = [&](QObject*) { ++changes; };
        c.SetNone(true);
        EXPECT_TRUE(c.None());
        EXPECT_EQ(c.currentIndex(), -1);
        EXPECT_TRUE(c.currentText().isEmpty());
        EXPECT_EQ(changes, 0) << "entering the none state is not a user change";
        EXPECT_EQ(c.NoneText(), QStringLiteral("(нет)"));
        // A none text still at its default is reported as not stored.
        EXPECT_FALSE(c.IsNoneTextStored());
        c.setCurrentIndex(2);
        EXPECT_FALSE(c.None());
        EXPECT_EQ(c.currentText(), QStringLiteral("три"));
        EXPECT_EQ(changes, 1);
    }
}

// A fixed width and the automatic one switch each other off: SetDroppedWidth clears
// AutoDroppedWidth, and SetAutoDroppedWidth(true) puts DroppedWidth back to 0. In either mode the
// list is at least as wide as the control, so 120 against a control of 150 gives 150, while 400 is
// taken as it is.
TEST(ComboEdit, DroppedWidthRules)
{
    TComboEdit c;
    c.resize(150, 24);
    // A negative width is clamped to 0, the value for "no width of its own".
    c.SetDroppedWidth(-5);
    EXPECT_EQ(c.DroppedWidth(), 0);
    EXPECT_EQ(c.CalcDroppedWidth(), 150) << "0 drops down as wide as the control";
    c.SetAutoDroppedWidth(true);
    c.SetDroppedWidth(120);
    EXPECT_FALSE(c.AutoDroppedWidth());
    EXPECT_EQ(c.CalcDroppedWidth(), 150);
    c.SetDroppedWidth(400);
    EXPECT_EQ(c.CalcDroppedWidth(), 400);
    c.SetAutoDroppedWidth(true);
    EXPECT_EQ(c.DroppedWidth(), 0);

    // Short items still drop down as wide as the control.
    c.addItem("a");
    EXPECT_EQ(c.CalcDroppedWidth(), 150);
    c.clear();
    EXPECT_EQ(c.CalcDroppedWidth(), 150);
    const QString longText(60, u'W');
    c.addItem(longText);
    // The automatic width is the text advance of the widest item plus 7 pixels. It is measured
    // with the control's own font, so the expected value holds whatever font the test machine has.
    const int longW = c.fontMetrics().horizontalAdvance(longText) + 7;
    EXPECT_EQ(c.CalcDroppedWidth(), longW);
    // The list now holds four items and shows three, so it needs a scroll bar, whose extent is
    // added to the width. With the single long item before, nothing was added.
    c.SetDropDownCount(3);
    c.addItems({"b", "c", "d"});
    EXPECT_EQ(c.CalcDroppedWidth(), longW + c.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &c));
}

// The hint is built from the fixed part, the format and the current text. Text that fits gives the
// fixed part alone. Text that does not fit goes into the format if there is one, else in brackets
// on a new line after the fixed part, and stands alone when both are empty.
TEST(ComboEdit, AutoHintShowsTheTextThatDoesNotFit)
{
    struct Case {
        QString simple;
        QString format;
        bool wide;
        QString expect; // %T stands for the text
    };
    // Eighty wide letters cannot fit the 120 pixel control, while the short word used for the
    // other cases does.
    const QString wideText(80, u'Ш');
    const Case cases[] = {
        {"Слой", "", false, "Слой"},
        {"Слой", "", true, "Слой\r(%T)"},
        {"Слой", "Весь текст: %s", true, "Весь текст: %T"},
        {"", "", true, "%T"},
        {"", "", false, ""},
    };
    for (const auto& k : cases) {
        TComboEdit c;
        c.SetStyle(csDropDown);
        c.resize(120, 24);
        c.SetAutoHintSimple(k.simple);
        c.SetAutoHintFormat(k.format);
        c.SetAutoHint(true);
        const QString text = k.wide ? wideText : QStringLiteral("коротко");
        c.setEditText(text);
        QString expect = k.expect;
        expect.replace("%T", text);
        EXPECT_EQ(c.Hint(), expect) << k.simple.toStdString() << " wide=" << k.wide;
        // A hint worked out by the control is not a property value to be saved.
        EXPECT_FALSE(c.IsHintStored());
        // A disabled control only shows the fixed part.
        c.setEnabled(false);
        EXPECT_EQ(c.Hint(), k.simple);
    }
    TComboEdit off;
    off.SetAutoHint(true);
    off.SetHint("x");
    // Switching the automatic hint off leaves the hint empty, even after SetHint("x") was called
    // while it was on.
    off.SetAutoHint(false);
    EXPECT_TRUE(off.Hint().isEmpty());
}

// Only the first %s is replaced, %% becomes one percent sign, and any other percent sequence is
// copied as it stands. So "%s %s" gives "T %s", and "%d %s" gives "%d T" where a printf-style call
// would look for a number.
TEST(ComboEdit, HintFormatIsOurOwn)
{
    const std::pair<QString, QString> cases[] = {
        {"a %s b", "a T b"}, {"100%% %s", "100% T"}, {"%s %s", "T %s"},
        {"%d %s", "%d T"},   {"tail %", "tail %"},   {"", ""},
    };
    for (const auto& [format, expect] : cases)
        EXPECT_EQ(FormatComboHint(format, "T"), expect) << format.toStdString();
}

// SetColor(clRed) has no visible effect: the colour read back depends on the enabled state alone.
// The palette is checked as well because Qt paints from it, and it must change back when the
// control is enabled again.
TEST(ComboEdit, ColoursFollowEnabledNotColor)
{
    TComboEdit c;
    c.SetColor(clRed);
    EXPECT_EQ(c.Color(), clWindow);
    c.setEnabled(false);
    EXPECT_EQ(c.Color(), clBtnFace);
    EXPECT_EQ(c.FontColor(), clGrayText);
    EXPECT_EQ(c.palette().color(QPalette::Base), ColorToQColor(clBtnFace));
    EXPECT_EQ(c.palette().color(QPalette::Text), ColorToQColor(clGrayText));
    c.setEnabled(true);
    EXPECT_EQ(c.palette().color(QPalette::Base), ColorToQColor(clWindow));
}

namespace {

// A self-filling combo whose items come from a list the test can change between refreshes.
class LayerCombo : public TAutoSizeComboBox {
public:
    using TAutoSizeComboBox::TAutoSizeComboBox;
    QStringList source{"слой 1", "слой 2"};
    int fills = 0;
    // While the flag is set, RefreshItems leaves the present items alone.
    void Suppress(bool v) { SuppressRefill = v; }

protected:
    // Only appends. Clearing the old items and putting the none text first is left to the base
    // class; without the clearing, the refill after SetNoneText would give 5 items instead of 3.
    void FillItems() override
    {
        ++fills;
        addItems(source);
    }
};

} // namespace

TEST(AutoSizeComboBox, RefillPutsNoneTextFirst)
{
    LayerCombo c;
    EXPECT_EQ(c.Style(), csDropDownList);
    EXPECT_TRUE(c.AutoDroppedWidth());
    EXPECT_TRUE(c.NoneText().isEmpty());
    c.RefreshItems();
    EXPECT_EQ(c.count(), 2);
    // Setting the none text refills the list by itself, with no RefreshItems call: the none text
    // plus two layers make 3.
    c.SetNoneText("(все)");
    ASSERT_EQ(c.count(), 3);
    EXPECT_EQ(c.itemText(0), QStringLiteral("(все)"));
    c.source.append("слой 3");
    c.RefreshItems();
    EXPECT_EQ(c.count(), 4);
    EXPECT_EQ(c.itemText(0), QStringLiteral("(все)"));
    c.Suppress(true);
    // With the source empty, a refill would leave just the none text. The count staying at 4
    // proves that none took place.
    c.source.clear();
    c.RefreshItems();
    EXPECT_EQ(c.count(), 4);

    TAutoSizeComboBox plain;
    plain.addItem("x");
    plain.SetNoneText("(нет)");
    plain.RefreshItems();
    EXPECT_EQ(plain.count(), 1) << "the plain class never refills";
}

// The fixed style gives each row ItemHeight, while the variable style asks OnMeasureItem for each
// index. Painting goes through OnDrawItem, for the closed box too.
TEST(ComboEdit, OwnerDrawnStylesPaintAndMeasureItemsThemselves)
{
    TComboEdit c;
    c.resize(160, 24);
    c.addItems({"a", "b", "c"});
    c.SetItemHeight(18);
    const int heights[] = {10, 30, 20};
    c.OnMeasureItem = [&](TCustomComboEdit*, int index, int& h) { h = heights[index]; };
    std::vector<std::pair<int, TOwnerDrawState>> drawn;
    c.OnDrawItem = [&](TCustomComboEdit*, int index, QPainter&, const QRect&, TOwnerDrawState s) {
        drawn.emplace_back(index, s);
    };

    struct Case {
        TComboBoxStyle style;
        int dropDownCount;
        int row1;       // height of item 1 in the list
        int listHeight; // of the variable-height list
    };
    // The measured heights add up to 10 + 30 + 20 = 60, and the limit is DropDownCount * 18. Eight
    // items allow 144, so 60 stands; two allow 36, which cuts it. CalcDropDownHeight uses the
    // measured heights whatever the style, hence 60 in the fixed case too, although its row is 18
    // high.
    const Case cases[] = {
        {csOwnerDrawFixed, 8, 18, 60},
        {csOwnerDrawVariable, 8, 30, 60},
        {csOwnerDrawVariable, 2, 30, 36}, // at most DropDownCount items of ItemHeight
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.style));
        c.SetStyle(k.style);
        c.SetDropDownCount(k.dropDownCount);
        EXPECT_TRUE(c.IsOwnerDrawn());
        EXPECT_FALSE(c.isEditable());
        EXPECT_EQ(c.view()->sizeHintForRow(1), k.row1);
        EXPECT_EQ(c.CalcDropDownHeight(), k.listHeight);
    }

    // The closed box draws the selected item as the combo's edit part.
    c.setCurrentIndex(2);
    // Drops anything recorded by earlier painting, so the single entry expected below comes from
    // this grab, which paints at once.
    drawn.clear();
    c.grab();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].first, 2);
    EXPECT_TRUE(drawn[0].second.testFlag(odComboBoxEdit));
    EXPECT_TRUE(drawn[0].second.testFlag(odSelected));
    c.setEnabled(false);
    drawn.clear();
    c.grab();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_TRUE(drawn[0].second.testFlag(odDisabled));

    // Without a handler the control paints the item text itself.
    c.setEnabled(true);
    c.OnDrawItem = nullptr;
    const QImage img = c.grab().toImage();
    EXPECT_FALSE(img.isNull());
}

TEST(ComboEdit, ListOnlyRulesSkipOtherStyles)
{
    // Automatic widths, hints and the none text belong to the two list styles only.
    TComboEdit c;
    c.resize(60, 24);
    c.addItems({"очень длинный текст элемента списка"});
    c.SetAutoDroppedWidth(true);
    c.SetAutoHintSimple("S");
    c.SetAutoHint(true);
    c.setCurrentIndex(0);
    EXPECT_GT(c.CalcDroppedWidth(), 100);
    EXPECT_NE(c.Hint(), "S");
    for (const TComboBoxStyle style : {csSimple, csOwnerDrawFixed}) {
        SCOPED_TRACE(int(style));
        c.SetStyle(style);
        c.setCurrentIndex(0);
        // Works the hint out again under the new style. The long text still does not fit, yet the
        // hint is the fixed part only.
        c.UpdateAutoHint();
        EXPECT_EQ(c.Hint(), "S");
        EXPECT_EQ(c.CalcDroppedWidth(), c.width());
    }
    c.SetStyle(csSimple);
    c.SetNone(true);
    EXPECT_TRUE(c.lineEdit()->placeholderText().isEmpty());
    // The none state outlives the change of style, and its text appears as the edit's placeholder
    // once the style is one that shows it.
    c.SetStyle(csDropDown);
    EXPECT_EQ(c.lineEdit()->placeholderText(), QStringLiteral("(нет)"));
}

TEST(ComboEdit, AutoCompleteAndAutoDropDown)
{
    TComboEdit c;
    c.SetStyle(csDropDown);
    c.addItems({"alpha", "beta"});
    // Leaves the edit empty, so the typed letters are the whole text to complete.
    c.SetNone(true);
    c.show();
    c.activateWindow();
    // A widget gets the keyboard focus only in an active window, so the test stops here if
    // activation fails.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&c));
    c.lineEdit()->setFocus();
    QTest::keyClicks(c.lineEdit(), "be");
    EXPECT_EQ(c.currentText(), "beta") << "typing completes from the items";
    c.SetAutoComplete(false);
    c.lineEdit()->clear();
    QTest::keyClicks(c.lineEdit(), "be");
    EXPECT_EQ(c.currentText(), "be");

    TComboEdit list;
    list.addItems({"alpha", "beta"});
    list.show();
    list.setFocus();
    // A letter key opens the list only while AutoDropDown is set: B leaves it closed, and A,
    // pressed after the flag is on, opens it.
    QTest::keyClick(&list, Qt::Key_B);
    EXPECT_FALSE(list.view()->isVisible());
    list.AutoDropDown = true;
    QTest::keyClick(&list, Qt::Key_A);
    EXPECT_TRUE(list.view()->isVisible());
    list.hidePopup();

    // With AutoCloseUp, moving down in the dropped list picks the item and closes the list.
    list.setCurrentIndex(0);
    list.AutoCloseUp = true;
    list.showPopup();
    ASSERT_TRUE(list.view()->isVisible());
    QTest::keyClick(list.view(), Qt::Key_Down);
    QCoreApplication::processEvents();
    EXPECT_EQ(list.currentIndex(), 1);
    EXPECT_FALSE(list.view()->isVisible());
}

// The simple style is an edit with its list always shown below it: a click in the list or the
// arrow keys pick an item, typing is free, and nothing drops down.
TEST(ComboEdit, SimpleStyleShowsItsListBelowTheEdit)
{
    TComboEdit c;
    c.SetStyle(csSimple);
    c.addItems({"alpha", "beta", "gamma"});
    c.resize(160, 120);
    c.show();
    c.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&c));
    QListView* list = c.SimpleList();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_GE(list->geometry().top(), c.lineEdit()->geometry().bottom()) << "the list is below the edit";
    EXPECT_EQ(list->geometry().bottom(), c.rect().bottom());
    EXPECT_GT(c.sizeHint().height(), c.lineEdit()->height());

    // visualRect answers in viewport coordinates, so the click has to go to the viewport and not
    // to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
    EXPECT_EQ(c.currentText(), QStringLiteral("beta"));
    EXPECT_EQ(list->currentIndex().row(), 1);
    c.lineEdit()->setFocus();
    // Down in the edit moves on from "beta" to "gamma", and the list's current row must follow the
    // edit.
    QTest::keyClick(c.lineEdit(), Qt::Key_Down);
    EXPECT_EQ(c.currentText(), QStringLiteral("gamma"));
    EXPECT_EQ(list->currentIndex().row(), 2);

    c.showPopup();
    EXPECT_FALSE(c.view()->isVisible()) << "nothing drops down";
    // The selection makes the typed word replace "gamma" instead of being added to it. "delta" is
    // not an item, yet it is kept.
    c.lineEdit()->selectAll();
    QTest::keyClicks(c.lineEdit(), "delta");
    EXPECT_EQ(c.currentText(), QStringLiteral("delta"));

    c.resize(160, 200); // the layout follows a new size
    QCoreApplication::processEvents();
    EXPECT_EQ(list->geometry().bottom(), c.rect().bottom());
    EXPECT_EQ(c.lineEdit()->width(), c.width());

    // The list exists in the simple style only; leaving the style takes it away, so a pointer from
    // SimpleList must not be used after this.
    c.SetStyle(csDropDown);
    EXPECT_EQ(c.SimpleList(), nullptr);
}

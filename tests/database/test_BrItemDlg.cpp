// The browser item dialog on a working copy: what Cancel and OK leave in the item, the kinds that
// are turned into others, mirrored switches, value lists, the link frame and lookup parameters.
#include "BrItemDlg.h"
#include "DbBrowser.h"
#include "DB.h"
#include "DbSelects.h"
#include "DialogTesting.h"
#include "PrpTrees.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>

using namespace dialogtesting;

namespace {

// Drives the browser item dialog through its real widgets and checks what reaches the stored item.
// The dialog is modal, so a test first queues an action with WhenShown and then calls Edit,
// EditBrowserItem or EditLookupParams. The action runs inside that call and presses OK or Cancel,
// and the checks on the item follow once the call returns. FakeBrowser supplies the data source,
// linked dataset and interface list that an item finds through its owner, and counts after-edit
// events; EditBrowserItem receives that context as arguments instead. The value list functions and
// the link frame are called directly, without a modal window.
TEST(ValueLists, SplitDropsEmptyPartsAndJoinSkipsEmptyLines)
{
    struct Case {
        QString text;
        QStringList parts;
        QString joined;
    };
    // The round trip is not exact: an empty part is lost, so "Yes;;Da" comes back as "Yes;Da".
    const Case cases[] = {
        {QStringLiteral("Yes;;Da"), {QStringLiteral("Yes"), QStringLiteral("Da")}, QStringLiteral("Yes;Da")},
        {QString(), {}, QString()},
        {QStringLiteral(";a;"), {QStringLiteral("a")}, QStringLiteral("a")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitValueList(c.text), c.parts);
        EXPECT_EQ(JoinValueList(c.parts), c.joined);
    }
    // An empty line is skipped together with its separator, which gives "x;y" and not "x;;y".
    EXPECT_EQ(JoinValueList({QStringLiteral("x"), QString(), QStringLiteral("y")}), u"x;y");
}

// A browser that counts its after-edit events and hands out the dialog's context.
class FakeBrowser : public IBrowserItemsOwner {
public:
    TDataSource* source = nullptr;
    TLinkedDataset* dataset = nullptr;
    TDatabaseInterfaceList* interfaces = nullptr;
    int edited = 0;
    // A browser without a data source simply has no dataset.
    TDataSet* BrowserDataSet() const override { return source ? source->DataSet() : nullptr; }
    TDataSource* BrowserDataSource() const override { return source; }
    TLinkedDataset* BrowserLinkedDataset() const override { return dataset; }
    TDatabaseInterfaceList* BrowserInterfaces() const override { return interfaces; }
    void BrowserItemEdited(TBrowserItem*) override { ++edited; }
};

class BrowserItemDialogTest : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        // The caller owns the returned dataset. As a member of the derived fixture it is destroyed
        // before the base fixture's document and tables.
        instance.reset(people->OpenLinkedDataSet(nullptr, false));
        ASSERT_NE(instance, nullptr);
        source.SetDataSet(instance.get());
        browser.source = &source;
        browser.dataset = people;
        browser.interfaces = &list;
    }
    // Unlinks the two while both are still alive, so neither is destroyed with a link to the
    // other.
    void TearDown() override { source.SetDataSet(nullptr); }

    std::unique_ptr<TDataSet> instance;
    TDataSource source;
    FakeBrowser browser;
    // Declared last because it is built on the browser's address; it is therefore also destroyed
    // first.
    TBrowserItems items{&browser};
};

TEST_F(BrowserItemDialogTest, CancelLeavesTheItemAsItWas)
{
    TBrowserItem* item = items.Add();
    item->FieldName = QStringLiteral("name");
    item->DisplayName = QStringLiteral("Имя");
    item->Visible = false;
    WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) {
        EXPECT_TRUE(f.WorkingCopy().Visible); // the example always shows the copy
        // The check box shows the item's own flag, false here, while the copy's flag is forced on
        // for the example. The two must not be confused when the item is stored.
        EXPECT_FALSE(f.CheckVisible->isChecked());
        f.EditDescription->setText(QStringLiteral("Changed"));
        f.CheckVisible->setChecked(true);
        f.RadioInteger->click();
        f.ButtonCancel->click();
    });
    EXPECT_FALSE(item->Edit());
    EXPECT_EQ(item->DisplayName, u"Имя");
    EXPECT_FALSE(item->Visible);
    // The click on RadioInteger changed nothing in the item: it keeps the kind it had when it was
    // added.
    EXPECT_EQ(item->FieldView, fvString);
    EXPECT_EQ(browser.edited, 0);
}

TEST_F(BrowserItemDialogTest, OkStoresTheEditsAndFiresTheAfterEditEvent)
{
    TBrowserItem* item = items.Add();
    item->FieldName = QStringLiteral("name");
    item->Visible = false;
    WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) {
        EXPECT_EQ(f.ComboBoxFieldName->count(), 4); // the dataset's fields, sorted
        EXPECT_EQ(f.ComboBoxFieldName->itemText(0), u"age");
        f.ComboBoxFieldName->setEditText(QStringLiteral("age"));
        f.EditDescription->setText(QStringLiteral("Возраст"));
        f.EditColumnName->setText(QStringLiteral("Лет"));
        f.CheckVisible->setChecked(true);
        f.CheckRequired->setChecked(true);
        f.ComboAlignment->setCurrentIndex(1);
        f.RadioInteger->click();
        // Choosing the integer kind swaps the pages: the integer page appears and the string page
        // is hidden.
        EXPECT_TRUE(f.Pages->isTabVisible(f.Pages->indexOf(f.KindPage(fvInteger))));
        EXPECT_FALSE(f.Pages->isTabVisible(f.Pages->indexOf(f.KindPage(fvString))));
        // The range switch exists on the integer and the float page, and a click on one must show
        // on the other.
        f.CheckIntCheckRange->click();
        EXPECT_TRUE(f.CheckFloatCheckRange->isChecked());
        f.IntegerEditMinValue->setValue(1);
        f.IntegerEditMaxValue->setValue(120);
        f.EditDisplayIntFmt->setText(QStringLiteral("#,##0"));
        // In Qt, setText does not emit textEdited, which is reserved for user input. The signal is
        // sent by hand to imitate typing, after which the float page must show the same format.
        emit f.EditDisplayIntFmt->textEdited(f.EditDisplayIntFmt->text());
        EXPECT_EQ(f.EditDisplayFloatFmt->text(), u"#,##0");
        f.ButtonOk->click();
    });
    EXPECT_TRUE(item->Edit());
    EXPECT_EQ(item->FieldName, u"age");
    EXPECT_EQ(item->DisplayName, u"Возраст");
    EXPECT_EQ(item->ColumnName, u"Лет");
    EXPECT_TRUE(item->Visible);
    EXPECT_TRUE(item->Required);
    EXPECT_EQ(item->Alignment, 1);
    EXPECT_EQ(item->FieldView, fvInteger);
    EXPECT_TRUE(item->RangeCheck);
    EXPECT_EQ(item->MinIntValue, 1);
    EXPECT_EQ(item->MaxIntValue, 120);
    EXPECT_EQ(item->DisplayFormat, u"#,##0");
    // An accepted dialog counts as one edit, however many settings were changed in it.
    EXPECT_EQ(browser.edited, 1);
}

// Searches the rows and their children depth first for an exact caption. A null list skips the
// loop and gives false, so a row without children ends the recursion.
bool hasRow(const TProperties* rows, const QString& caption)
{
    for (int i = 0; rows && i < rows->Count(); ++i)
        if (rows->Items(i)->Caption() == caption || hasRow(rows->Items(i)->ExistingProperties(), caption))
            return true;
    return false;
}

TEST_F(BrowserItemDialogTest, ExampleShowsTheWorkingCopyAsItIsEdited)
{
    TBrowserItem* item = items.Add();
    item->FieldName = QStringLiteral("name");
    item->DisplayName = QStringLiteral("Имя");
    WhenShown<TBrowserItemForm>([this](TBrowserItemForm& f) {
        ASSERT_NE(f.Example->Tree(), nullptr);
        EXPECT_EQ(f.Example->Style, bsList);
        EXPECT_EQ(f.ExampleNavigator->DataSource(), &source);
        TTreeProperties& rows = f.Example->Tree()->Properties();
        EXPECT_TRUE(hasRow(&rows, QStringLiteral("Имя")));
        f.EditDescription->setText(QStringLiteral("Фамилия"));
        // The rows are fetched anew rather than read through the reference above, so the check
        // does not depend on the old tree surviving the edit.
        EXPECT_TRUE(hasRow(&f.Example->Tree()->Properties(), QStringLiteral("Фамилия")));
        // The old caption must be gone too: the edit renames the row and does not add a second
        // one.
        EXPECT_FALSE(hasRow(&f.Example->Tree()->Properties(), QStringLiteral("Имя")));
        f.ButtonCancel->click();
    });
    EXPECT_FALSE(item->Edit());
    EXPECT_EQ(item->DisplayName, u"Имя");
}

TEST_F(BrowserItemDialogTest, FontButtonsKeepColourAndCharset)
{
    TBrowserItem* item = items.Add();
    item->FieldName = QStringLiteral("name");
    item->FieldView = fvMemo;
    item->FontColor = 0x0000FF;
    item->FontCharset = 204;
    WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) {
        // The font dialog opens on top of the item dialog, and the click that opens it returns
        // only when it closes. Its action must therefore be queued before that click.
        WhenShown<TItemFontDialog>([](TItemFontDialog& d) {
            EXPECT_EQ(d.FontColor, 0x0000FF);
            EXPECT_EQ(d.ComboCharset->currentData().toInt(), 204);
            d.ButtonNoColor->click();
            d.ComboCharset->setCurrentIndex(d.ComboCharset->findData(238));
            // Starting from the current font changes the underline alone and leaves family, size
            // and the rest as they were.
            QFont font = d.FontPanel->currentFont();
            font.setUnderline(true);
            d.FontPanel->setCurrentFont(font);
            d.ButtonOk->click();
        });
        f.ButtonFontMemo->click();
        f.ButtonOk->click();
    });
    EXPECT_TRUE(item->Edit());
    // The button for no colour is stored as -1.
    EXPECT_EQ(item->FontColor, -1);
    EXPECT_EQ(item->FontCharset, 238);
    // Bit 4 of the style stands for underline; the mask leaves the other style bits out of the
    // check.
    EXPECT_EQ(item->FontStyle & 4, 4);

    // A character set the list does not name is kept as it was stored.
    TBrowserItem odd(nullptr);
    odd.FontCharset = 99;
    odd.FontColor = 0x123456;
    // This dialog is never shown: loading and storing a font work on its widgets alone.
    TItemFontDialog d;
    d.LoadFont(odd);
    TBrowserItem back(nullptr);
    d.StoreFont(back);
    EXPECT_EQ(back.FontCharset, 99);
    EXPECT_EQ(back.FontColor, 0x123456);
}

TEST_F(BrowserItemDialogTest, KindsAreTurnedIntoTheirDialogForms)
{
    struct Case {
        TBrowserFieldView stored, returned;
    };
    // Pressing OK with no edit already converts three kinds: a combo box becomes a string, a
    // lookup list a lookup combo, and a radio group a drop-down list. The last two rows are kinds
    // that must come back unchanged.
    const Case cases[] = {{fvComboBox, fvString},
                          {fvLookupList, fvLookupCombo},
                          {fvRadioGroup, fvDropDownList},
                          {fvMemo, fvMemo},
                          {fvLink, fvLink}};
    for (const Case& c : cases) {
        TBrowserItem* item = items.Add();
        item->FieldView = c.stored;
        WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) { f.ButtonOk->click(); });
        EXPECT_TRUE(EditBrowserItem(*item, &source, people, &list));
        EXPECT_EQ(item->FieldView, c.returned) << int(c.stored);
    }
}

TEST_F(BrowserItemDialogTest, ScrollBarsAndWordWrapMirrorAndKeepTheirValue)
{
    TBrowserItem* item = items.Add();
    item->FieldView = fvMemo;
    // The value is a set of bits: 1 is the horizontal bar and 2 the vertical one, so 1 checks only
    // the horizontal box and 3 means both.
    item->MemoScrollBars = 1;
    item->MemoWordWrap = false;
    WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) {
        EXPECT_TRUE(f.CheckHScroller->isChecked());
        EXPECT_FALSE(f.CheckVScroller->isChecked());
        EXPECT_TRUE(f.CheckRtfHScroller->isChecked());
        // Word wrap cannot be chosen while the horizontal bar is on.
        EXPECT_FALSE(f.CheckWordWrap->isEnabled());
        f.ButtonOk->click();
    });
    EXPECT_TRUE(EditBrowserItem(*item, &source, people, &list));
    EXPECT_EQ(item->MemoScrollBars, 1);

    // The second round starts from what the first one stored: horizontal bar on, vertical bar off,
    // no wrap.
    WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) {
        f.CheckRtfHScroller->click(); // off: word wrap comes back
        EXPECT_FALSE(f.CheckHScroller->isChecked());
        EXPECT_TRUE(f.CheckWordWrap->isEnabled());
        f.CheckWordWrap->click();
        EXPECT_TRUE(f.CheckRtfWordWrap->isChecked());
        f.CheckVScroller->click();
        f.CheckHScroller->click(); // on again: word wrap is cleared
        EXPECT_FALSE(f.CheckWordWrap->isChecked());
        f.ButtonOk->click();
    });
    EXPECT_TRUE(EditBrowserItem(*item, &source, people, &list));
    // The vertical bar gives 2 and the horizontal one, switched off and on again, gives 1:
    // together 3. Wrap, turned on in between, was cleared by the last click and is stored as
    // false.
    EXPECT_EQ(item->MemoScrollBars, 3);
    EXPECT_FALSE(item->MemoWordWrap);
}

TEST_F(BrowserItemDialogTest, CheckValuesShowOneALineAndStoreJoined)
{
    TBrowserItem* item = items.Add();
    item->FieldView = fvCheck;
    item->ValueChecked = QStringLiteral("Yes;;Da");
    WhenShown<TBrowserItemForm>([](TBrowserItemForm& f) {
        // The stored text is split at the semicolons and its empty part dropped, which leaves two
        // lines.
        EXPECT_EQ(f.MemoValueChecked->toPlainText(), u"Yes\nDa");
        f.MemoValueChecked->appendPlainText(QString());
        f.MemoValueChecked->appendPlainText(QStringLiteral("Ok"));
        f.CheckBoxDefaultValuesBtn->click();
        EXPECT_EQ(f.MemoValueUnchecked->toPlainText(), u"False\nF\nNo\nN\nNone");
        // Replaces whatever the memo holds by now. The blank line in the middle is skipped on
        // saving, so the item gets "Yes;Da".
        f.MemoValueChecked->setPlainText(QStringLiteral("Yes\n\nDa"));
        f.ButtonOk->click();
    });
    EXPECT_TRUE(EditBrowserItem(*item, &source, people, &list));
    EXPECT_EQ(item->ValueChecked, u"Yes;Da");
    EXPECT_EQ(item->ValueUnchecked, u"False;F;No;N;None");
}

TEST_F(BrowserItemDialogTest, ComboSourceSelectorsStoreIdsAndSwitchTheListMemo)
{
    TBrowserItem* item = items.Add();
    item->ComboItems = {QStringLiteral("a"), QStringLiteral("b")};
    WhenShown<TBrowserItemForm>([this](TBrowserItemForm& f) {
        EXPECT_EQ(f.MemoListItems->toPlainText(), u"a\nb");
        EXPECT_TRUE(f.MemoListItems->isEnabled());
        EXPECT_EQ(f.ComboListDataset->currentText(), SDirectList);
        // No interface or database chosen: the current database's datasets are offered.
        EXPECT_EQ(f.ComboListDataset->SourceDatabase(), db);
        // With a dataset chosen the values come from its rows, so the typed list is disabled and
        // the field selector enabled.
        f.ComboListDataset->setCurrentIndex(f.ComboListDataset->findText(QStringLiteral("towns")));
        EXPECT_FALSE(f.MemoListItems->isEnabled());
        EXPECT_TRUE(f.ComboListField->isEnabled());
        // This has to follow the choice of the dataset, because title is a field of towns and is
        // found only once that table is selected.
        f.ComboListField->setCurrentIndex(f.ComboListField->findText(QStringLiteral("title")));
        f.ButtonOk->click();
    });
    EXPECT_TRUE(EditBrowserItem(*item, &source, people, &list));
    EXPECT_EQ(item->ComboDatasetID, towns->ID);
    EXPECT_EQ(item->ComboField, u"title");
    // The dataset belongs to the current database, so no interface id is stored with it.
    EXPECT_TRUE(item->ComboInterfaceID.IsNull());
}

TEST_F(BrowserItemDialogTest, LookupParametersAreOfferedOnlyForQueries)
{
    // This item is built without the engine's table class, the one that sets HasSQL. The table
    // towns has that class and so counts as a query, even though no SQL text has been set on it.
    auto* plain = new TLinkedDataset(db, db->Items());
    plain->Name = QStringLiteral("plain");
    TBrowserItem* item = items.Add();
    item->FieldView = fvLookupCombo;
    struct Case {
        int32_t lookupId;
        bool enabled;
    };
    const Case cases[] = {{plain->ID, false}, {towns->ID, true}};
    for (const Case& c : cases) {
        item->LookupDatasetID = c.lookupId;
        // The action holds c by reference; this works because it runs inside the EditBrowserItem
        // call below, within the same iteration.
        WhenShown<TBrowserItemForm>([&c](TBrowserItemForm& f) {
            EXPECT_TRUE(f.Pages->isTabVisible(f.Pages->indexOf(f.KindPage(fvLookupCombo))));
            // A lookup keeps the string page beside its own, unlike the integer kind, which hides
            // it.
            EXPECT_TRUE(f.Pages->isTabVisible(f.Pages->indexOf(f.KindPage(fvString))));
            EXPECT_EQ(f.ButtonLookupParams->isEnabled(), c.enabled);
            f.ButtonCancel->click();
        });
        EditBrowserItem(*item, &source, people, &list);
    }
}

TEST_F(BrowserItemDialogTest, LookupParamsKeepLeadingEmptyValues)
{
    // The name low occurs twice but makes a single parameter, so the dialog shows two rows: low,
    // then skip.
    towns->SetSQL(QStringLiteral("SELECT * FROM towns WHERE id > :low AND title <> :skip AND id > :low"));
    TBrowserItem* item = items.Add();
    item->LookupDatasetID = towns->ID;
    // Values belong to parameters by position: the empty part goes to low and "name" to skip.
    // Dropping empty parts, as SplitValueList does, would move "name" to low.
    item->LookupParams = QStringLiteral(";name");
    WhenShown<TBrDictParams>([](TBrDictParams& f) {
        EXPECT_EQ(f.windowTitle(), u"Параметры справочника \"people\"");
        TProperties& root = f.PropList->Properties();
        ASSERT_EQ(root.Count(), 2);
        EXPECT_EQ(root.Items(0)->Caption(), u"Параметр low");
        auto* first = dynamic_cast<TPropertyTextCombo*>(root.Items(0)->Properties()->Items(0));
        auto* second = dynamic_cast<TPropertyTextCombo*>(root.Items(1)->Properties()->Items(0));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->Text(), QString());
        EXPECT_EQ(second->Text(), u"name");
        // The choices offered are fields of people, the browsed dataset, not of the lookup table.
        EXPECT_TRUE(first->Items.contains(QStringLiteral("age")));
        second->SetText(QStringLiteral("age"));
        f.ButtonOk->click();
    });
    ASSERT_TRUE(EditLookupParams(*item));
    EXPECT_EQ(item->LookupParams, u";age");
    // No browser with a linked dataset: nothing shown.
    TBrowserItems bare;
    EXPECT_FALSE(EditLookupParams(*bare.Add()));
}

TEST_F(BrowserItemDialogTest, LinkFrameLoadsSavesAndEnablesTheIntermediateDatasetForMode5)
{
    TBrowserLinkFrame frame;
    TDatasetLinkVariant link;
    link.LinkDatasetID = towns->ID;
    link.LinkField = QStringLiteral("title");
    link.LinkFilter = QStringLiteral("id > 1");
    link.InterDatasetID = people->ID;
    link.InterMasterField = QStringLiteral("id");
    link.InterDetailField = QStringLiteral("age");
    link.Condition = QStringLiteral("kept");
    int modified = 0;
    // The handler is set before LoadLink so that the zero below proves that filling the controls
    // does not count as an edit.
    frame.OnModified = [&] { ++modified; };
    frame.LoadLink(link, &doc, &list, db);
    EXPECT_EQ(modified, 0);
    EXPECT_EQ(frame.ComboLinkDataset->GetSelected(), towns);
    EXPECT_TRUE(frame.ComboLinkField->isEnabled());
    // Mode 5 stands between two other modes, so the controls are seen both switching on and
    // switching off again.
    for (int mode : {0, 5, 3}) {
        frame.SetSubMode(mode);
        EXPECT_EQ(frame.ComboInterDataset->isEnabled(), mode == 5);
        EXPECT_EQ(frame.ComboInterDetailField->isEnabled(), mode == 5);
    }
    frame.EditFilter->setText(QStringLiteral("id > 2"));
    // Only the fact of a notification matters, not how many of them one edit sends.
    EXPECT_GT(modified, 0);
    TDatasetLinkVariant saved;
    // The frame has no say over Condition: the "kept" it was loaded with must not replace the
    // target's "own".
    saved.Condition = QStringLiteral("own");
    frame.SaveLink(saved);
    EXPECT_EQ(saved.Condition, u"own");
    EXPECT_EQ(saved.LinkDatasetID, towns->ID);
    EXPECT_EQ(saved.LinkField, u"title");
    EXPECT_EQ(saved.LinkFilter, u"id > 2");
    // The last mode was 3, which disables these selectors; disabling them must not clear what they
    // hold.
    EXPECT_EQ(saved.InterDatasetID, people->ID);
    EXPECT_EQ(saved.InterMasterField, u"id");
    EXPECT_EQ(saved.InterDetailField, u"age");
    // Without a linked dataset the link field and filter are off.
    frame.ComboLinkDataset->setCurrentIndex(0);
    EXPECT_EQ(frame.ComboLinkDataset->currentText(), SLinkNotSet);
    EXPECT_FALSE(frame.ComboLinkField->isEnabled());
    EXPECT_FALSE(frame.EditFilter->isEnabled());
}

} // namespace

// The items dialog on a copy of a browser's items and calculated fields, the calculated-field,
// link-variant, separator and field-choice dialogs.
#include "BrItemDlg.h"
#include "BrListDlg.h"
#include "DB.h"
#include "DbSelects.h"
#include "DialogTesting.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTreeWidget>

using namespace dialogtesting;

namespace {

// Separators have no field name in these tests and show up as empty strings, so a comparison
// checks their positions too.
QStringList fieldNames(const TBrowserItems& items)
{
    QStringList names;
    for (int i = 0; i < items.GetCount(); ++i)
        names << items.GetItem(i)->FieldName;
    return names;
}

// Google Test builds a new fixture object for each test, so each one starts with an empty item
// list and its own temporary registry.
class BrowserListTest : public DatabaseFixture {
protected:
    void SetUp() override
    {
        // Has to run first, because the next line already uses people from the base fixture.
        DatabaseFixture::SetUp();
        instance.reset(people->OpenLinkedDataSet(nullptr, false));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use instance
        // without checking it again.
        ASSERT_NE(instance, nullptr);
    }
    testsupport::TempRegistry registry;
    std::unique_ptr<TDataSet> instance;
    TBrowserItems items;
};

TEST_F(BrowserListTest, CancelLeavesItemsAndCalcFieldsUntouched)
{
    items.Add()->FieldName = QStringLiteral("name");
    items.CalcFields().Add()->FieldName = QStringLiteral("sum");
    // The handler is set up before the call that opens the dialog, since EditBrowserItems returns
    // only after the dialog has closed. For the same reason the handler finishes by clicking a
    // button.
    WhenShown<TBrowserItemsForm>([](TBrowserItemsForm& f) {
        // Replaces the list and does not add to it: the item "name" is already there, yet the
        // result is one separator plus the dataset's four fields, 5 rows. The calculated field
        // gets no row.
        f.BrowserMakeDefault->trigger();
        EXPECT_EQ(f.ListViewBrowserItems->topLevelItemCount(), 5); // a separator and four fields
        EXPECT_EQ(f.ListViewBrowserItems->topLevelItem(0)->text(0), u"Основные атрибуты");
        // Row 0 is the separator, so row 1 is the first real field.
        f.ListViewBrowserItems->setCurrentItem(f.ListViewBrowserItems->topLevelItem(1));
        f.BrowserItemDelete->trigger();
        f.ListViewCalcFields->setCurrentItem(f.ListViewCalcFields->topLevelItem(0));
        f.CalcFieldRemove->trigger();
        EXPECT_EQ(f.ListViewCalcFields->topLevelItemCount(), 0);
        f.ButtonCancel->click();
    });
    // Inside the dialog the items were replaced and the calculated field removed. After Cancel the
    // caller's list must still hold both, because the dialog works on a copy.
    EXPECT_FALSE(EditBrowserItems(QStringLiteral("people"), items, instance.get(), &list, people));
    EXPECT_EQ(fieldNames(items), QStringList{QStringLiteral("name")});
    EXPECT_EQ(items.CalcFields().GetCount(), 1);
}

TEST_F(BrowserListTest, DefaultItemsCheckBoxesAndOk)
{
    // Hiding one field on the dataset makes the default list put it in a second group, which adds
    // a second separator: 2 separators and 4 fields make 6 rows.
    instance->FieldByName(QStringLiteral("photo"))->Visible = false;
    WhenShown<TBrowserItemsForm>([](TBrowserItemsForm& f) {
        EXPECT_EQ(f.windowTitle(), u"Элементы просмотра \"people\"");
        f.BrowserMakeDefault->trigger();
        ASSERT_EQ(f.ListViewBrowserItems->topLevelItemCount(), 6);
        EXPECT_EQ(f.ListViewBrowserItems->topLevelItem(4)->text(0).trimmed(), u"Дополнительные атрибуты");
        // Row 2 is "name", after the separator and "id". Its check box is stored as the item's
        // Visible flag, checked below at the same index.
        f.ListViewBrowserItems->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
        f.ButtonOk->click();
    });
    ASSERT_TRUE(EditBrowserItems(QStringLiteral("people"), items, instance.get(), &list, people));
    // The empty names at positions 0 and 4 are the two separators.
    EXPECT_EQ(fieldNames(items), (QStringList{QString(), QStringLiteral("id"), QStringLiteral("name"),
                                              QStringLiteral("age"), QString(), QStringLiteral("photo")}));
    EXPECT_FALSE(items.GetItem(2)->Visible);
    EXPECT_TRUE(items.GetItem(5)->Visible); // hidden fields come in visible
    // The view is chosen from the type of the field: the integer id and the binary photo get
    // different ones without any input from the user.
    EXPECT_EQ(items.GetItem(1)->FieldView, fvInteger);
    EXPECT_EQ(items.GetItem(5)->FieldView, fvBinary);
    EXPECT_EQ(items.GetItem(2)->DisplayName, u"Name");
}

TEST_F(BrowserListTest, AddingACalcFieldAddsItsItemAndSelectsBoth)
{
    items.Add()->FieldName = QStringLiteral("name");
    WhenShown<TBrowserItemsForm>([](TBrowserItemsForm& f) {
        // Set up inside the outer handler, just before the action that opens this second dialog on
        // top of the first.
        WhenShown<TCalcFieldPropertiesForm>([](TCalcFieldPropertiesForm& c) {
            EXPECT_TRUE(c.EditSize->isEnabled()); // "Строка" first
            c.EditFieldName->setText(QStringLiteral("total"));
            // The size box goes with the chosen type: enabled for the string type shown at first,
            // disabled once an integer is picked.
            c.ComboDataType->setCurrentIndex(1);
            EXPECT_EQ(c.ComboDataType->currentText(), u"Целое");
            EXPECT_FALSE(c.EditSize->isEnabled());
            c.EditExpression->setText(QStringLiteral("age * 2"));
            c.ButtonOk->click();
        });
        f.CalcFieldAdd->trigger();
        // The new item goes after the existing one, to row 1, and becomes the current row in the
        // items list while its field is current in the other list.
        EXPECT_EQ(f.ListViewBrowserItems->currentItem(), f.ListViewBrowserItems->topLevelItem(1));
        EXPECT_EQ(f.ListViewCalcFields->currentItem()->text(1), u"age * 2");
        f.ButtonOk->click();
    });
    ASSERT_TRUE(EditBrowserItems(QString(), items, instance.get(), &list, people));
    ASSERT_EQ(items.GetCount(), 2);
    EXPECT_EQ(items.GetItem(1)->FieldName, u"total");
    EXPECT_EQ(items.GetItem(1)->DisplayName, u"Total");
    // The item's view follows from the data type of the calculated field, and its display name
    // from the field name.
    EXPECT_EQ(items.GetItem(1)->FieldView, fvInteger);
    ASSERT_EQ(items.CalcFields().GetCount(), 1);
    // The position in the combo box is not the stored type: position 1 is stored as 3.
    EXPECT_EQ(items.CalcFields().GetItem(0)->DataType, 3);
}

// Renaming reaches every item whose name matches exactly, duplicates included. "Total" differs in
// case and keeps its name, although FindByFieldName would treat the two as equal.
TEST_F(BrowserListTest, RenamingACalcFieldRenamesItsItemsAndDeletingKeepsThem)
{
    for (const QString& n : {QStringLiteral("total"), QStringLiteral("Total"), QStringLiteral("total")})
        items.Add()->FieldName = n;
    TCalcField* calc = items.CalcFields().Add();
    calc->FieldName = QStringLiteral("total");
    WhenShown<TBrowserItemsForm>([](TBrowserItemsForm& f) {
        f.ListViewCalcFields->setCurrentItem(f.ListViewCalcFields->topLevelItem(0));
        WhenShown<TCalcFieldPropertiesForm>([](TCalcFieldPropertiesForm& c) {
            c.EditFieldName->setText(QStringLiteral("sum"));
            c.ButtonOk->click();
        });
        f.CalcFieldEdit->trigger();
        // The items list shows the new name at once, before the items dialog is confirmed.
        EXPECT_EQ(f.ListViewBrowserItems->topLevelItem(0)->text(1), u"sum");
        // Removes the field only. Its items stay behind under the new name, as the three names
        // checked below show.
        f.CalcFieldRemove->trigger();
        f.ButtonOk->click();
    });
    ASSERT_TRUE(EditBrowserItems(QString(), items, instance.get(), &list, people));
    EXPECT_EQ(fieldNames(items), (QStringList{QStringLiteral("sum"), QStringLiteral("Total"), QStringLiteral("sum")}));
    EXPECT_EQ(items.CalcFields().GetCount(), 0);
}

TEST_F(BrowserListTest, AddedFieldAndSeparatorGoAwayWhenTheirDialogIsCancelled)
{
    WhenShown<TBrowserItemsForm>([](TBrowserItemsForm& f) {
        WhenShown<TBrowserItemForm>([](TBrowserItemForm& d) { d.ButtonCancel->click(); });
        f.BrowserItemAdd->trigger();
        WhenShown<TBrowserSeparatorForm>([](TBrowserSeparatorForm& s) {
            EXPECT_EQ(s.EditDescription->text(), SSeparatorCaption);
            s.ButtonCancel->click();
        });
        f.BrowserItemSeparator->trigger();
        // Working is the dialog's own copy. Checking it while the dialog is still open shows that
        // both cancelled additions were taken back right away and not just left out on OK.
        EXPECT_EQ(f.Working().GetCount(), 0);
        WhenShown<TBrowserSeparatorForm>([](TBrowserSeparatorForm& s) {
            s.EditDescription->setText(QStringLiteral("Адрес"));
            s.ButtonOk->click();
        });
        f.BrowserItemSeparator->trigger();
        WhenShown<TBrowserItemForm>([](TBrowserItemForm& d) {
            d.ComboBoxFieldName->setEditText(QStringLiteral("age"));
            d.ButtonOk->click();
        });
        f.BrowserItemAdd->trigger();
        // The field lands after the separator added before it, so the current row is 1.
        EXPECT_EQ(f.ListViewBrowserItems->currentItem(), f.ListViewBrowserItems->topLevelItem(1));
        f.ButtonOk->click();
    });
    ASSERT_TRUE(EditBrowserItems(QString(), items, instance.get(), &list, people));
    ASSERT_EQ(items.GetCount(), 2);
    EXPECT_EQ(items.GetItem(0)->FieldView, fvSeparator);
    EXPECT_EQ(items.GetItem(0)->DisplayName, u"Адрес");
    EXPECT_EQ(items.GetItem(1)->FieldName, u"age");
}

TEST_F(BrowserListTest, LinkVariantsGridAndEditing)
{
    TBrowserItem* item = items.Add();
    TDatasetLinkVariant a;
    a.Condition = QStringLiteral("age > 30");
    a.LinkDatasetID = towns->ID;
    a.LinkField = QStringLiteral("id");
    TDatasetLinkVariant b;
    // No dataset has this number. The variant must still be listed, with an empty dataset cell,
    // and must not disappear from the grid.
    b.LinkDatasetID = 999;
    item->MultiLinks = {a, b};
    WhenShown<TBrowserItemLinksForm>([this](TBrowserItemLinksForm& f) {
        EXPECT_EQ(f.DrawGrid->rowCount(), 2);
        // Filled cells begin with a space that is part of the text, so the expected values have it
        // too.
        EXPECT_EQ(f.DrawGrid->item(0, 1)->text(), u" age > 30");
        EXPECT_EQ(f.DrawGrid->item(0, 2)->text(), u" towns");
        EXPECT_EQ(f.DrawGrid->item(1, 2)->text().trimmed(), QString()); // no such dataset
        // The second row is deleted first, which leaves the variant with the condition at row 0
        // for the edit that follows.
        f.DrawGrid->setCurrentCell(1, 0);
        f.LinkDelete->trigger();
        f.DrawGrid->setCurrentCell(0, 0);
        WhenShown<TBrowserItemConditionalLinkForm>([this](TBrowserItemConditionalLinkForm& c) {
            EXPECT_EQ(c.ComboBoxCondition->currentText(), u"age > 30");
            // The dialog has turned the stored dataset number back into the dataset object.
            EXPECT_EQ(c.Frame->ComboLinkDataset->GetSelected(), towns);
            c.ComboBoxCondition->setEditText(QStringLiteral("age > 40"));
            c.ButtonOk->click();
        });
        f.LinkEdit->trigger();
        f.LinkDelete->trigger();
        // The only variant gone: one empty row stays and nothing can be edited.
        EXPECT_EQ(f.DrawGrid->rowCount(), 1);
        EXPECT_EQ(f.DrawGrid->item(0, 1)->text(), QString());
        EXPECT_FALSE(f.LinkEdit->isEnabled());
        // The new variant starts without a dataset, and takes over the empty row instead of being
        // placed below it.
        WhenShown<TBrowserItemConditionalLinkForm>([](TBrowserItemConditionalLinkForm& c) {
            EXPECT_EQ(c.Frame->ComboLinkDataset->GetSelected(), nullptr);
            c.ComboBoxCondition->setEditText(QStringLiteral("name = 'x'"));
            c.ButtonOk->click();
        });
        f.LinkAdd->trigger();
        EXPECT_EQ(f.DrawGrid->item(0, 1)->text(), u" name = 'x'");
        f.ButtonOk->click();
    });
    ASSERT_TRUE(EditLinkVariants(*item, 0, {QStringLiteral("age")}, &list, db, &doc));
    // Only the added variant is left. The one changed to "age > 40" was deleted afterwards, so its
    // edit must leave no trace.
    ASSERT_EQ(item->MultiLinks.size(), 1u);
    EXPECT_EQ(item->MultiLinks[0].Condition, u"name = 'x'");
    // No dataset was picked in the dialog, and that is stored as 0.
    EXPECT_EQ(item->MultiLinks[0].LinkDatasetID, 0);

    WhenShown<TBrowserItemLinksForm>([](TBrowserItemLinksForm& f) {
        f.LinkDelete->trigger();
        f.ButtonCancel->click();
    });
    EXPECT_FALSE(EditLinkVariants(*item, 0, {}, &list, db, &doc));
    // The deletion was made before Cancel, so the variant has to be still there.
    EXPECT_EQ(item->MultiLinks.size(), 1u);
}

TEST_F(BrowserListTest, ColumnWidthsAreKeptFromOneRunToTheNext)
{
    {
        TBrowserItemsForm form(items, instance.get(), &list, people);
        form.show();
        // The two lists get different widths, 123 and 77, so that mixing up their saved settings
        // would be noticed.
        form.ListViewBrowserItems->setColumnWidth(0, 123);
        form.ListViewCalcFields->setColumnWidth(0, 77);
        // Destroyed while shown: the widths are still saved.
    }
    // A second form on the same data, created only after the first is destroyed, has nothing but
    // the saved settings to take the widths from.
    TBrowserItemsForm again(items, instance.get(), &list, people);
    again.show();
    EXPECT_EQ(again.ListViewBrowserItems->columnWidth(0), 123);
    EXPECT_EQ(again.ListViewCalcFields->columnWidth(0), 77);
}

TEST(BrowserFieldChoice, AnswersTheSelectedNamesInListOrder)
{
    WhenShown<TBrowserFieldForm>([](TBrowserFieldForm& f) {
        // Selected last to first on purpose of the check: the answer must come as "a", "c", in the
        // order of the list and not of the clicks.
        f.ListBox->item(2)->setSelected(true);
        f.ListBox->item(0)->setSelected(true);
        f.ButtonOk->click();
    });
    QStringList chosen;
    ASSERT_TRUE(SelectBrowserFields({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, chosen));
    EXPECT_EQ(chosen, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
}

TEST(CalcFieldDialog, ShowsTheStoredTypeAndStoresTheChosenOne)
{
    struct Case {
        uint8_t stored;
        QString shown;
    };
    // The type 99 is not among the known ones, and the dialog then shows the string entry.
    const Case cases[] = {
        {32, QStringLiteral("Вариант")}, {2, QStringLiteral("Целое (короткое)")}, {99, QStringLiteral("Строка")}};
    for (const Case& c : cases) {
        TCalcField field;
        field.DataType = c.stored;
        WhenShown<TCalcFieldPropertiesForm>([&c](TCalcFieldPropertiesForm& f) {
            EXPECT_EQ(f.ComboDataType->currentText(), c.shown);
            // Position 10 is stored as 11 whatever type the field had before, including the
            // unknown one.
            f.ComboDataType->setCurrentIndex(10);
            f.ButtonOk->click();
        });
        ASSERT_TRUE(field.Edit());
        EXPECT_EQ(field.DataType, 11);
    }
}

} // namespace

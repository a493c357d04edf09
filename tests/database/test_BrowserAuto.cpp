// Script twins of browser items and calculated fields: value conventions, lookups by name,
// bad input turned into error results, and twins that outlive their objects.
#include "BrItems.h"
#include "BrListDlg.h"
#include "DialogTesting.h"
#include "BrowserAuto.h"
#include "DispHelpers.h"
#include "DbInt.h"
#include "TestEngine.h"

#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// Looks the name up and then invokes it, the way a script does. With hr given, the caller judges
// the result code; without it, anything but S_OK fails the test.
TVariant call(IDispatch* d, const char* name, uint16_t flags, std::vector<TVariant> args = {}, HRESULT* hr = nullptr)
{
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
    TVariant result;
    const HRESULT h = d->Invoke(id, flags, args, &result);
    if (hr)
        *hr = h;
    else
        EXPECT_EQ(h, S_OK) << name;
    return result;
}
TVariant get(IDispatch* d, const char* name, std::vector<TVariant> args = {})
{
    return call(d, name, DISPATCH_PROPERTYGET, std::move(args));
}
// Hands the result code back instead of checking it, so that a test can also expect a refusal.
HRESULT put(IDispatch* d, const char* name, const TVariant& v)
{
    HRESULT hr = S_OK;
    call(d, name, DISPATCH_PROPERTYPUT, {v}, &hr);
    return hr;
}
TVariant run(IDispatch* d, const char* name, std::vector<TVariant> args = {})
{
    return call(d, name, DISPATCH_METHOD, std::move(args));
}
// Gives an empty pointer when the value holds no object, which lets tests check for "nothing
// found".
ComPtr<IDispatch> asDispatch(const TVariant& v)
{
    if (auto u = v.ToUnknown())
        return u.As<IDispatch>();
    return ComPtr<IDispatch>();
}

TEST(BrowserAuto, ItemMembersFollowTheValueConventions)
{
    TBrowserItems items;
    ComPtr<IDispatch> list = GetBrowserItemsTwin(&items);
    EXPECT_EQ(GetBrowserItemsTwin(&items).Get(), list.Get()); // one twin per object
    ComPtr<IDispatch> item = asDispatch(run(list.Get(), "Add"));
    ASSERT_TRUE(item);
    EXPECT_EQ(get(list.Get(), "Count").ToInteger(), 1);

    EXPECT_EQ(get(item.Get(), "ComboInterfaceID").ToString(), u"{00000000-0000-0000-0000-000000000000}");
    const QString id = QStringLiteral("{6007000A-170B-11D7-A13A-0050BF5A903A}");
    EXPECT_EQ(put(item.Get(), "ComboInterfaceID", TVariant(id)), S_OK);
    EXPECT_NE(put(item.Get(), "ComboInterfaceID", TVariant(QStringLiteral("{bad}"))), S_OK);
    // The rejected text must not have touched the value set before it.
    EXPECT_EQ(get(item.Get(), "ComboInterfaceID").ToString(), id);

    put(item.Get(), "ComboItems", TVariant(QStringLiteral("one\r\ntwo\r\nthree")));
    EXPECT_EQ(items.GetItem(0)->ComboItems.size(), 3);
    // Reading ends every line with a line break, the last one included, so the text comes back
    // longer than it was set.
    EXPECT_EQ(get(item.Get(), "ComboItems").ToString(), u"one\r\ntwo\r\nthree\r\n");

    // The switch is one bit of BinaryOptions, with the value 2: off gives 5, on gives 7, and the
    // other bits stay as they are.
    put(item.Get(), "BinaryShowText", TVariant(false));
    EXPECT_EQ(items.GetItem(0)->BinaryOptions, 5);
    put(item.Get(), "BinaryShowText", TVariant(true));
    EXPECT_EQ(items.GetItem(0)->BinaryOptions, 7);
    EXPECT_TRUE(get(item.Get(), "BinaryCtrlAsDot").ToBoolean());

    put(item.Get(), "FieldName", TVariant(QStringLiteral("NAME")));
    put(item.Get(), "DisplayName", TVariant(QStringLiteral("Имя")));
    // A number is accepted for a boolean property; 5 becomes true.
    put(item.Get(), "Required", TVariant(int32_t(5)));
    put(item.Get(), "MaxFloatValue", TVariant(2.5));
    put(item.Get(), "FieldView", TVariant(int32_t(fvCheck)));
    const TBrowserItem& model = *items.GetItem(0);
    EXPECT_TRUE(model.Required);
    EXPECT_EQ(model.MaxFloatValue, 2.5);
    EXPECT_EQ(model.FieldView, fvCheck);

    // The lookup hands out the very twin that Add returned, so comparing pointers is enough.
    EXPECT_EQ(asDispatch(get(list.Get(), "ByFieldName", {TVariant(QStringLiteral("NAME"))})).Get(), item.Get());
    EXPECT_EQ(asDispatch(get(list.Get(), "ByDisplayName", {TVariant(QStringLiteral("Имя"))})).Get(), item.Get());
    // An unknown name is no error: the call succeeds and answers no object. An index out of range,
    // tried next, gives an error code.
    EXPECT_FALSE(asDispatch(get(list.Get(), "ByFieldName", {TVariant(QStringLiteral("none"))})));
    HRESULT hr = S_OK;
    call(list.Get(), "Item", DISPATCH_PROPERTYGET, {TVariant(int32_t(7))}, &hr);
    EXPECT_NE(hr, S_OK);
    // Edit opens the items dialog; cancelling it answers false.
    bool shown = false;
    dialogtesting::WhenShown<TBrowserItemsForm>([&](TBrowserItemsForm& f) {
        shown = true;
        f.ButtonCancel->click();
    });
    EXPECT_FALSE(run(list.Get(), "Edit").ToBoolean());
    // Edit would also answer false if the dialog had never opened, so its appearance is checked
    // separately.
    EXPECT_TRUE(shown);
}

TEST(BrowserAuto, CalcFieldsThroughTheirTwins)
{
    TBrowserItems items;
    ComPtr<IDispatch> list = GetBrowserItemsTwin(&items);
    ComPtr<IDispatch> calcs = asDispatch(get(list.Get(), "CalcFields"));
    ASSERT_TRUE(calcs);
    ComPtr<IDispatch> calc = asDispatch(run(calcs.Get(), "Add"));
    put(calc.Get(), "Expression", TVariant(QStringLiteral("A + 1")));
    put(calc.Get(), "DataType", TVariant(int32_t(3)));
    EXPECT_EQ(items.CalcFields().GetItem(0)->Expression, u"A + 1");
    EXPECT_EQ(items.CalcFields().GetItem(0)->DataType, 3);
    EXPECT_EQ(get(calcs.Get(), "Count").ToInteger(), 1);
    // The script still holds calc here, so the twin has to remain callable after its field is
    // gone.
    run(calcs.Get(), "Delete", {TVariant(int32_t(0))});
    // The deleted field's twin answers defaults.
    EXPECT_EQ(get(calc.Get(), "Expression").ToString(), u"");
    // Writing to such a twin reports success and not an error.
    EXPECT_EQ(put(calc.Get(), "Expression", TVariant(QStringLiteral("x"))), S_OK);
}

TEST(BrowserAuto, TwinsOutliveTheirObjects)
{
    // Declared outside the inner block, so the references are still held when the items are
    // destroyed at its end.
    ComPtr<IDispatch> list, item;
    {
        TBrowserItems items;
        items.Add()->FieldName = QStringLiteral("A");
        list = GetBrowserItemsTwin(&items);
        item = GetBrowserItemTwin(items.GetItem(0));
        EXPECT_NE(get(list.Get(), "Object").ToDouble(), 0);
    }
    EXPECT_EQ(get(list.Get(), "Count").ToInteger(), 0);
    // Object was not zero while the list lived. Zero now shows that the twin no longer refers to
    // it.
    EXPECT_EQ(get(list.Get(), "Object").ToDouble(), 0);
    // The call itself succeeds, as run checks, but there is no list to add to and so no item to
    // return.
    EXPECT_FALSE(asDispatch(run(list.Get(), "Add")));
    EXPECT_EQ(get(item.Get(), "FieldName").ToString(), u"");
    EXPECT_FALSE(get(item.Get(), "Visible").ToBoolean());
}

TEST(BrowserAuto, LinkedDatasetHandsOutItsItems)
{
    testengine::Register();
    TDatabaseInterface doc;
    TLinkedDatabase* db = testengine::DbClass().Create(&doc);
    auto* table = static_cast<TLinkedDataset*>(testengine::TableClass().Create(db, db->Items()));
    ComPtr<IDispatch> dataset = GetItemTwin(table);
    ComPtr<IDispatch> items = asDispatch(get(dataset.Get(), "BrowserItems"));
    ASSERT_TRUE(items);
    run(items.Get(), "Add");
    // The twin works on the dataset's own list and not on a copy, so the added item is visible
    // from C++.
    EXPECT_EQ(table->BrowserItems().GetCount(), 1);

    TBrowserItems other;
    other.Add()->FieldName = QStringLiteral("X");
    other.Add();
    // Assignment replaces the content: the item added above is gone and the two from other are
    // there instead.
    put(dataset.Get(), "BrowserItems", disphelpers::dispatchOf(GetBrowserItemsTwin(&other).Get()));
    ASSERT_EQ(table->BrowserItems().GetCount(), 2);
    EXPECT_EQ(table->BrowserItems().GetItem(0)->FieldName, u"X");
    // An empty value is accepted and clears the list, like Assign with null.
    put(dataset.Get(), "BrowserItems", TVariant());
    EXPECT_EQ(table->BrowserItems().GetCount(), 0);
}

} // namespace

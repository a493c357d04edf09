// The menu verb twin: a fixed copy of the record, read through its interface and by name.
#include "MenuVerbs.h"

#include <gtest/gtest.h>

namespace {

// Fills a menu verb record, has an automation object made from it and then alters the record, so
// every later answer shows whether the object kept its own values. It reads them first through the
// typed getters, then through IDispatch by lower-cased name and by number.
TEST(MenuVerbs, TwinAnswersItsOwnCopyInInterfaceOrder)
{
    InitializeMenuVerbs();
    TMenuVerb verb;
    verb.Caption = QStringLiteral("Свойства слоя");
    verb.Checked = true;
    verb.Default = false;
    verb.Disabled = true;
    verb.RadioItem = true;
    verb.ShortCut = 0xC000 | 'P';
    verb.Visible = true;
    verb.ImageIndex = 104;
    ComPtr<IMenuVerb> twin = CreateMenuVerbAutoObject(verb);
    // If the object read the live record, the caption would now come back as "changed" and Checked
    // as false.
    verb.Caption = QStringLiteral("changed");
    verb.Checked = false;

    QString caption;
    // These start at the opposite of the expected answers, so a getter that returns without
    // writing its result fails the checks.
    VARIANT_BOOL checked = 0, isDefault = 1, disabled = 0;
    uint16_t shortCut = 0;
    ASSERT_EQ(twin->get_Caption(&caption), S_OK);
    EXPECT_EQ(caption, QStringLiteral("Свойства слоя"));
    twin->get_Checked(&checked);
    twin->get_Default(&isDefault);
    twin->get_Disabled(&disabled);
    twin->get_ShortCut(&shortCut);
    EXPECT_EQ(checked, VARIANT_TRUE);
    EXPECT_EQ(isDefault, VARIANT_FALSE);
    EXPECT_EQ(disabled, VARIANT_TRUE);
    EXPECT_EQ(shortCut, 0xC000 | 'P');
    EXPECT_EQ(twin->get_Visible(nullptr), E_POINTER);

    const char* names[] = {"Caption",   "Checked",  "Default", "Disabled",
                           "RadioItem", "ShortCut", "Visible", "ImageIndex"};
    for (int i = 0; i < 8; ++i) {
        DISPID id = DISPID_UNKNOWN;
        ASSERT_EQ(twin->GetIDsOfNames(QString::fromLatin1(names[i]).toLower(), &id), S_OK) << names[i];
        // Identifiers count from 1 in the order of the names: Caption is 1, ShortCut 6 and
        // ImageIndex 8. The Invoke calls below use those numbers.
        EXPECT_EQ(id, i + 1) << names[i];
    }
    TVariant value;
    ASSERT_EQ(twin->Invoke(8, DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.ToInteger(), 104);
    ASSERT_EQ(twin->Invoke(5, DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_TRUE(value.ToBoolean());
    // 0xC000 | 'P' is 0xC050, or 49232, which is above the signed 16-bit maximum of 32767. The
    // variant must hold it without turning it negative.
    ASSERT_EQ(twin->Invoke(6, DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.ToInteger(), 0xC000 | 'P');
    EXPECT_NE(twin->Invoke(1, DISPATCH_PROPERTYPUT, std::vector<TVariant>{TVariant(QStringLiteral("x"))}, nullptr),
              S_OK)
        << "read-only";
    // Reading the caption again shows that the refused write left it as it was.
    ASSERT_EQ(twin->Invoke(1, DISPATCH_PROPERTYGET, {}, &value), S_OK);
    EXPECT_EQ(value.ToString(), QStringLiteral("Свойства слоя"));

    ComPtr<IDispatch> asDispatch = twin.As<IDispatch>();
    EXPECT_TRUE(asDispatch);
}

} // namespace

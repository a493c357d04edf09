// Browser items: defaults left out of streams, the older key names, gaps in stored lists, the
// older binary block with its fix-ups, captions and display names.
#include "BrItems.h"
#include "PrpStrms.h"
#include "StrmUtls.h"

#include <gtest/gtest.h>

namespace {

// Reads only the directory the stream stands in: it asks for index 0, 1, 2 and so on until GetItem
// returns false. Callers use OpenDirectory first to look at a nested level.
QStringList itemNames(TPropertyStream& s)
{
    QStringList names;
    TPropertyItemType type;
    QString name;
    for (int i = 0; s.GetItem(i, type, name); ++i)
        names << name;
    names.sort(); // the formats differ in the order they list items
    return names;
}

TEST(BrowserItems, NewItemWritesOnlyWhatDiffersFromTheDefaults)
{
    TBrowserItems items;
    items.Add();
    auto s = CreateMemoryPropertyStream();
    items.WriteProperties(*s);
    s->Rewind();
    // Joining the names into one string makes an unexpected extra key fail the test just as a
    // missing one does. An item with nothing set still counts and still gets its own directory.
    EXPECT_EQ(itemNames(*s).join(u','), u"CalcFields,Count,Item_0");
    ASSERT_TRUE(s->OpenDirectory(QStringLiteral("Item_0")));
    EXPECT_EQ(itemNames(*s).join(u','), u"ComboItems,DefaultLink,RadioItems,RadioValues");
    // Opened from inside Item_0, which has not been closed, so the names checked next belong to
    // the link nested in that item.
    ASSERT_TRUE(s->OpenDirectory(QStringLiteral("DefaultLink")));
    EXPECT_EQ(itemNames(*s).join(u','), u"LinkDatabaseID,LinkDatasetID");
}

// Sends the same data down two routes, through a property stream and through Assign, because they
// differ: the stream drops UserTag and Assign copies it.
TEST(BrowserItems, RoundTripAndAssignKeepEveryValue)
{
    TBrowserItems items;
    TBrowserItem* a = items.Add();
    a->FieldName = QStringLiteral("CODE");
    a->FieldView = fvLink;
    a->SubMode = 8;
    a->MaxFloatValue = 2.5;
    a->FontStyle = 5;
    a->LookupInterfaceID = CreateGUID();
    a->RadioValues = QStringList{QStringLiteral("1"), QStringLiteral("2")};
    // Only the last of the three variants gets a value. The two empty ones before it must still be
    // written and read, or the text set at index 2 would come back at another index.
    a->MultiLinks.resize(3);
    a->MultiLinks[2].InterDetailField = QStringLiteral("x");
    // Must not be zero: the stream copy is expected to show 0 and the assigned copy 9, and a zero
    // here would hide the difference.
    a->UserTag = 9;
    items.CalcFields().Add()->Expression = QStringLiteral("1+1");
    auto s = CreateMemoryPropertyStream();
    items.WriteProperties(*s);
    s->Rewind();
    TBrowserItems back;
    back.ReadProperties(*s, TGUID(), 0);
    ASSERT_EQ(back.GetCount(), 1);
    const TBrowserItem* b = back.GetItem(0);
    EXPECT_EQ(b->FieldView, fvLink);
    EXPECT_EQ(b->SubMode, 8);
    EXPECT_EQ(b->MaxFloatValue, 2.5);
    EXPECT_EQ(b->FontStyle, 5);
    EXPECT_EQ(b->LookupInterfaceID, a->LookupInterfaceID);
    EXPECT_EQ(b->RadioValues, a->RadioValues);
    ASSERT_EQ(b->MultiLinks.size(), 3u);
    EXPECT_EQ(b->MultiLinks[2].InterDetailField, u"x");
    EXPECT_EQ(b->UserTag, 0); // never stored
    EXPECT_EQ(back.CalcFields().GetItem(0)->Expression, u"1+1");
    TBrowserItems copy;
    // Copies from items and not from back, since back has already lost its UserTag on the way
    // through the stream.
    copy.Assign(&items);
    EXPECT_EQ(copy.GetItem(0)->UserTag, 9);
    // Nothing in this test sets a link variant, and the copy starts at -2. That is distinct from
    // -1, which SelectLinkVariant answers when there is no browser.
    EXPECT_EQ(copy.GetItem(0)->CurrentLinkVariant, -2);
    // The stored name is CODE and the search is for code, so the lookup ignores letter case.
    EXPECT_EQ(copy.FindByFieldName(QStringLiteral("code")), copy.GetItem(0));
    // Assigning null is a way to clear: both the items and the calculated fields must be gone
    // afterwards, not left as they were.
    copy.Assign(nullptr);
    EXPECT_EQ(copy.GetCount(), 0);
    EXPECT_EQ(copy.CalcFields().GetCount(), 0);
}

// Count says 3 but only Item_0 and Item_2 exist. The missing directory is skipped and does not
// become an empty item, so two items result and Item_2 ends up at index 1.
TEST(BrowserItems, OlderKeysAndGapsInLists)
{
    auto s = CreateMemoryPropertyStream();
    s->WriteInteger(QStringLiteral("Count"), 3, 0);
    for (int i : {0, 2}) {
        s->CreateDirectory(QStringLiteral("Item_%1").arg(i));
        s->WriteInteger(QStringLiteral("ListDatabaseID"), 4, 0);
        s->WriteString(QStringLiteral("ListField"), QStringLiteral("old"), QString());
        const QStringList list{QStringLiteral("x")};
        s->WriteStrings(QStringLiteral("ListItems"), &list);
        // The last item carries the field and the list under both the old and the new keys. The
        // newer ones must win, giving "new" and "y", while the first item falls back to "old" and
        // "x".
        if (i == 2) {
            const QStringList combo{QStringLiteral("y")};
            s->WriteStrings(QStringLiteral("ComboItems"), &combo);
            s->WriteString(QStringLiteral("ComboField"), QStringLiteral("new"), QString());
        }
        // Back to the parent level, so that the next item directory is created beside this one and
        // not inside it.
        s->CloseDirectory();
    }
    s->Rewind();
    TBrowserItems items;
    items.ReadProperties(*s, TGUID(), 0);
    ASSERT_EQ(items.GetCount(), 2);
    EXPECT_EQ(items.GetItem(0)->ComboDatabaseID, 4);
    EXPECT_EQ(items.GetItem(0)->ComboField, u"old");
    EXPECT_EQ(items.GetItem(0)->ComboItems, QStringList{QStringLiteral("x")});
    EXPECT_EQ(items.GetItem(1)->ComboField, u"new");
    EXPECT_EQ(items.GetItem(1)->ComboItems, QStringList{QStringLiteral("y")});
}

// One item block of the older binary form, written field by field.
void writeLink(TStream& s, int version)
{
    WriteStreamVersion(s, version);
    WriteStreamString(s, QStringLiteral("cond"));
    // A version 1 link has no interface and no database number at all, so the loader has to supply
    // both from the owning database.
    if (version > 1) {
        s.WriteBuffer(TGUID().ToBytes().data(), 16);
        WriteStreamInteger(s, 0);
    }
    WriteStreamInteger(s, 11);
    WriteStreamString(s, QStringLiteral("lf"));
    if (version > 2)
        WriteStreamString(s, QStringLiteral("filter"));
    WriteStreamInteger(s, 0);
    WriteStreamString(s, QString());
    WriteStreamString(s, QString());
}

// The item's version decides only about the button text (from 2) and the button data (from 3). The
// links inside carry version numbers of their own, so a version 1 item can hold a version 3 link.
void writeItem(TStream& s, int version, uint8_t view)
{
    WriteStreamVersion(s, version);
    WriteStreamString(s, QStringLiteral("F"));
    WriteStreamByte(s, view);
    for (int i = 0; i < 3; ++i)
        WriteStreamString(s, QStringLiteral("t%1").arg(i));
    for (int i = 0; i < 3; ++i)
        WriteStreamBoolean(s, true);
    if (version > 1)
        WriteStreamString(s, QStringLiteral("button"));
    if (version > 2)
        WriteStreamInteger(s, 77);
    for (int v : {10, 20, 30})
        WriteStreamInteger(s, v);
    // The default link is written as version 1, without an owner, which is what the checks for doc
    // and 12 on DefaultLink rely on.
    writeLink(s, 1);
    // The number of link variants that follow. The single one is version 3 and so brings a filter
    // text with it.
    WriteStreamInteger(s, 1);
    writeLink(s, 3);
    WriteStreamString(s, QStringLiteral("Arial"));
    WriteStreamInteger(s, 9);
    WriteStreamInteger(s, 255);
    for (int i = 0; i < 3; ++i)
        WriteStreamByte(s, 1);
    for (int i = 0; i < 3; ++i)
        WriteStreamString(s, QString());
    for (int i = 0; i < 3; ++i)
        WriteStreamBoolean(s, false);
    WriteStreamInteger(s, 5);
    WriteStreamInteger(s, -5);
    WriteStreamBoolean(s, false);
    const double d[2] = {1.5, -1.5};
    s.WriteBuffer(d, 16);
    WriteStreamInteger(s, 6);
    WriteStreamString(s, QString());
    WriteStreamByte(s, 2);
    WriteStreamString(s, QStringLiteral("yes"));
    WriteStreamString(s, QStringLiteral("no"));
    // Null interface, database 0, dataset 3, field "cf", then a list written as its length 2
    // followed by "c1" and "c2".
    s.WriteBuffer(TGUID().ToBytes().data(), 16); // combo
    WriteStreamInteger(s, 0);
    WriteStreamInteger(s, 3);
    WriteStreamString(s, QStringLiteral("cf"));
    WriteStreamInteger(s, 2);
    WriteStreamString(s, QStringLiteral("c1"));
    WriteStreamString(s, QStringLiteral("c2"));
    // The radio settings are left empty on purpose of the test: whatever the radio members hold
    // after loading must have come from the combo block above.
    s.WriteBuffer(TGUID().ToBytes().data(), 16); // radio
    WriteStreamInteger(s, 0);
    WriteStreamInteger(s, 0);
    WriteStreamString(s, QString());
    WriteStreamString(s, QString());
    WriteStreamInteger(s, 0);
    WriteStreamInteger(s, 0);
    WriteStreamInteger(s, 0);
    s.WriteBuffer(TGUID().ToBytes().data(), 16); // lookup
    WriteStreamInteger(s, 8);
    WriteStreamInteger(s, 0);
    for (int i = 0; i < 3; ++i)
        WriteStreamString(s, QString());
    WriteStreamByte(s, 0);
    WriteStreamInteger(s, 0);
    for (int i = 0; i < 3; ++i)
        WriteStreamBoolean(s, true);
    WriteStreamByte(s, 3);
    for (int i = 0; i < 3; ++i)
        WriteStreamBoolean(s, false);
    WriteStreamInteger(s, 16);
    for (int i = 0; i < 3; ++i)
        WriteStreamByte(s, 0);
}

TEST(BrowserItems, OlderBinaryBlocksWithFixUps)
{
    const TGUID doc = CreateGUID();
    for (int version : {1, 3}) {
        // The same checks run once for each version, so this adds the version number to failure
        // messages.
        SCOPED_TRACE(version);
        TMemoryStream s;
        // The list starts with its own version and item count. The calculated fields follow the
        // items with a second version and count.
        WriteStreamVersion(s, 1);
        WriteStreamInteger(s, 1);
        writeItem(s, version, fvRadioGroup);
        WriteStreamVersion(s, 1); // calculated fields
        WriteStreamInteger(s, 1);
        WriteStreamVersion(s, 1);
        WriteStreamString(s, QStringLiteral("calc"));
        WriteStreamByte(s, 6);
        WriteStreamString(s, QStringLiteral("A*2"));
        // Writing left the position at the end, and loading has to begin at the first byte.
        s.Seek(0, TSeekOrigin::soBeginning);
        TBrowserItems items;
        items.LoadFromStream(s, doc, 12);
        ASSERT_EQ(items.GetCount(), 1);
        const TBrowserItem* i = items.GetItem(0);
        EXPECT_EQ(i->ButtonData, version > 2 ? 77 : 0);
        EXPECT_EQ(i->ButtonText, version > 1 ? u"button" : u"");
        // Null interfaces and databases up to 0 meant the owning database.
        EXPECT_EQ(i->DefaultLink.LinkInterfaceID, doc);
        EXPECT_EQ(i->DefaultLink.LinkDatabaseID, 12);
        EXPECT_EQ(i->MultiLinks.at(0).LinkFilter, u"filter");
        // A stored database above 0 is kept, so 8 stays 8, while the 0 stored for the combo
        // becomes the owner's 12.
        EXPECT_EQ(i->LookupDatabaseID, 8);
        EXPECT_EQ(i->ComboDatabaseID, 12);
        EXPECT_EQ(i->TimeView, 1);
        // A radio group takes its lists from the combo settings.
        EXPECT_EQ(i->RadioItems, (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));
        EXPECT_EQ(i->RadioValues, i->RadioItems);
        EXPECT_EQ(i->RadioItemsField, u"cf");
        EXPECT_EQ(i->RadioDatasetID, 3);
        // These fields come after the item in the same stream. Reading them correctly also shows
        // that the loader consumed exactly the item's bytes, for the short version 1 layout as
        // well as for version 3.
        ASSERT_EQ(items.CalcFields().GetCount(), 1);
        EXPECT_EQ(items.CalcFields().GetItem(0)->DataType, 6);
    }
    // A newer block and a count past the data are refused.
    TMemoryStream newer;
    WriteStreamVersion(newer, 2);
    newer.Seek(0, TSeekOrigin::soBeginning);
    TBrowserItems items;
    EXPECT_THROW(items.LoadFromStream(newer, doc, 1), EVersionMismatch);
    TMemoryStream huge;
    WriteStreamVersion(huge, 1);
    // The largest signed 32-bit count, with no item data behind it. The loader has to end with an
    // exception and not try to make that many items.
    WriteStreamInteger(huge, 0x7FFFFFFF);
    huge.Seek(0, TSeekOrigin::soBeginning);
    EXPECT_THROW(items.LoadFromStream(huge, doc, 1), Exception);
}

TEST(BrowserItems, CaptionsAndDisplayNames)
{
    // "NAME" and "name" both become "Name", "ID_2" becomes "Id_2", and "name1" stays unchanged.
    // The last pair asks the same of Cyrillic letters, hence the conversion from UTF-8.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"NAME", "Name"},   {"name", "Name"}, {"Name", "Name"},
                 {"ID_2", "Id_2"}, {"name1", "name1"}, {"_", "_"},       {"ИМЯ", "Имя"}};
    for (const Case& c : cases)
        EXPECT_EQ(MakeFieldDisplayName(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    TBrowserItems items;
    TBrowserItem* i = items.Add();
    i->FieldName = QStringLiteral("CODE");
    // There is no display name yet, so the logical caption is made from the field name: CODE gives
    // Code.
    EXPECT_EQ(i->GetColumnCaption(lsLogical), u"Code");
    i->DisplayName = QStringLiteral("Код");
    EXPECT_EQ(i->GetColumnCaption(lsLogicalPhysical), u"Код (CODE)");
    EXPECT_EQ(i->GetColumnCaption(lsPhysicalLogical), u"CODE (Код)");
    EXPECT_EQ(i->GetColumnCaption(lsPhysical), u"CODE");
    i->FieldView = fvLink;
    i->SubMode = 4;
    EXPECT_EQ(i->GetControlSizeKind(), 0);
    EXPECT_EQ(i->GetImageIndex(), 1542);
    EXPECT_EQ(i->SelectLinkVariant(), -1); // no browser
}

} // namespace

/*
 * Holds the settings of a data browser's fields as an ordered list of owned items plus a list of
 * calculated fields, and saves and loads both. Saving goes through a property stream of named
 * values; loading starts in LoadFromStream, which probes the stream and takes either that named
 * form or a positional binary form with block versions. Copying an item reuses the named form, so
 * WriteProperties and ReadProperties must stay in step for files and for Assign alike. Items find
 * their position and their dataset through a back pointer to the list that owns them, and callers
 * get raw pointers that die with the list entry.
 */
#include "BrItems.h"

#include "Calcs.h"
#include "DataCalc.h"
#include "DB.h"
#include "PrpStrms.h"
#include "StrmUtls.h"

#include <algorithm>

namespace {
const QString SBrowserItemsBlock = QStringLiteral("элементы просмотра");
const QString SBrowserItemBlock = QStringLiteral("элемент просмотра");
const QString SLinkVariantBlock = QStringLiteral("вариант связи");
const QString SCalcFieldsBlock = QStringLiteral("вычисляемые поля");
const QString SCalcFieldBlock = QStringLiteral("TCalcField");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");
// Upper bound for the variant count taken from a property stream, where readCount's check against
// the remaining bytes is not applied.
constexpr int32_t MaxLinkVariants = 65536;

// The GUID is stored as 16 raw bytes, so this moves the stream by a fixed amount even for a null
// GUID.
TGUID readGuid(TStream& stream)
{
    uint8_t bytes[16];
    ReadStreamGUID(stream, static_cast<void*>(bytes));
    return TGUID::FromBytes(bytes);
}

// A null GUID is left out of the stream altogether. readGuidItem turns the missing entry back into
// a default TGUID, so the two functions must be changed together.
void writeGuid(TPropertyStream& s, const QString& name, const TGUID& g)
{
    if (!g.IsNull())
        s.WriteGUID(name, g);
}

TGUID readGuidItem(TPropertyStream& s, const QString& name)
{
    TGUID g;
    // A failed read resets g, so the caller gets a default TGUID whatever ReadGUID may have left
    // in it.
    if (!s.ReadGUID(name, g))
        g = TGUID();
    return g;
}

// The last argument of these calls is the default of the setting. It has to equal the default
// readLink uses for the same name, otherwise an entry missing from the stream would come back as a
// different value. Note that the defaults differ: -1 for the link database and dataset, 0 for the
// intermediate dataset.
void writeLink(TPropertyStream& s, const TDatasetLinkVariant& v)
{
    s.WriteString(QStringLiteral("Condition"), v.Condition, QString());
    writeGuid(s, QStringLiteral("LinkInterfaceID"), v.LinkInterfaceID);
    s.WriteInteger(QStringLiteral("LinkDatabaseID"), v.LinkDatabaseID, -1);
    s.WriteInteger(QStringLiteral("LinkDatasetID"), v.LinkDatasetID, -1);
    s.WriteString(QStringLiteral("LinkField"), v.LinkField, QString());
    s.WriteString(QStringLiteral("LinkFilter"), v.LinkFilter, QString());
    s.WriteInteger(QStringLiteral("InterDatasetID"), v.InterDatasetID, 0);
    s.WriteString(QStringLiteral("InterMasterField"), v.InterMasterField, QString());
    s.WriteString(QStringLiteral("InterDetailField"), v.InterDetailField, QString());
}

// Assigns all nine fields of v, falling back to the default for a missing entry, so nothing of v's
// earlier contents survives and a reused variant needs no reset.
void readLink(TPropertyStream& s, TDatasetLinkVariant& v)
{
    v.Condition = s.ReadString(QStringLiteral("Condition"), QString());
    v.LinkInterfaceID = readGuidItem(s, QStringLiteral("LinkInterfaceID"));
    v.LinkDatabaseID = s.ReadInteger(QStringLiteral("LinkDatabaseID"), -1);
    v.LinkDatasetID = s.ReadInteger(QStringLiteral("LinkDatasetID"), -1);
    v.LinkField = s.ReadString(QStringLiteral("LinkField"), QString());
    v.LinkFilter = s.ReadString(QStringLiteral("LinkFilter"), QString());
    v.InterDatasetID = s.ReadInteger(QStringLiteral("InterDatasetID"), 0);
    v.InterMasterField = s.ReadString(QStringLiteral("InterMasterField"), QString());
    v.InterDetailField = s.ReadString(QStringLiteral("InterDetailField"), QString());
}

// Reads one link variant by position, so the order of the reads is the file format. Fields that a
// block of an older version lacks are not touched and keep what v held; TBrowserItem::ReadBinary
// later replaces a null interface or a non-positive database ID with those of the owning database.
void readLinkBinary(TStream& stream, TDatasetLinkVariant& v)
{
    const int32_t version = CheckStreamVersion(stream, 3, SLinkVariantBlock);
    v.Condition = ReadStreamString(stream);
    // The interface and database IDs exist from block version 2 on. Reading them from a version 1
    // block would consume the dataset ID and shift all that follows.
    if (version > 1) {
        v.LinkInterfaceID = readGuid(stream);
        v.LinkDatabaseID = ReadStreamInteger(stream);
    }
    v.LinkDatasetID = ReadStreamInteger(stream);
    v.LinkField = ReadStreamString(stream);
    // The filter came with block version 3 and sits between the link field and the intermediate
    // dataset.
    if (version > 2)
        v.LinkFilter = ReadStreamString(stream);
    v.InterDatasetID = ReadStreamInteger(stream);
    v.InterMasterField = ReadStreamString(stream);
    v.InterDetailField = ReadStreamString(stream);
}

// A count read from a file that cannot fit in the rest of the stream is damage, not a reason
// to allocate.
int32_t readCount(TStream& stream, int32_t minBytesEach)
{
    const int32_t n = ReadStreamInteger(stream);
    const int64_t left = stream.Size() - stream.Position();
    // The product is taken in 64 bits because it can overflow 32: a count of 1073741824 at 4 bytes
    // each is 4294967296, which would wrap to 0 and pass. With 4 bytes each and 40 bytes left, a
    // count of 10 is accepted and 11 raises the read error. Zero is valid.
    if (n < 0 || int64_t(n) * minBytesEach > left)
        RaiseStreamReadError(&stream, QStringLiteral("Неверное число элементов (%1)").arg(n));
    return n;
}
} // namespace

// Makes a readable caption from a field name written in one case and leaves mixed names alone.
// "CITY" and "city" both become "City", while "OrderDate" is returned unchanged. An empty name
// gives an empty caption.
QString MakeFieldDisplayName(const QString& name)
{
    if (name.isEmpty())
        return QString();
    bool someDiffer = false, someSame = false;
    for (const QChar c : name) {
        // A character without an upper-case form, such as a digit or underscore, counts as
        // unchanged. So "order_id" is taken for a mixed name and stays as it is, whereas
        // "ORDER_ID" has no character that differs and becomes "Order_id".
        if (c.toUpper() != c)
            someDiffer = true;
        else
            someSame = true;
    }
    if (someDiffer && someSame)
        return name;
    return name.left(1).toUpper() + name.mid(1).toLower();
}

// ---------------------------------------------------------------------------------------------

TBrowserItem::TBrowserItem(TBrowserItems* owner) : owner_(owner) {}

TBrowserItem::~TBrowserItem() = default;

// The position is not stored but searched for in the owner's list, so it stays right after moves
// and deletions at the cost of a linear scan. Returns -1 for an item without an owner or one not
// in its owner's list.
int TBrowserItem::GetIndex() const
{
    if (!owner_)
        return -1;
    for (size_t i = 0; i < owner_->items_.size(); ++i)
        if (owner_->items_[i].get() == this)
            return int(i);
    return -1;
}

// Moves the item within its owner's list; newIndex is the position it has afterwards. Moving A
// from 0 to 2 in A, B, C, D gives B, C, A, D. An item that is in no list stays where it is.
void TBrowserItem::SetIndex(int newIndex)
{
    const int cur = GetIndex();
    if (cur < 0 || newIndex == cur)
        return;
    auto& list = owner_->items_;
    // Clamping to the last index keeps the insertion valid: once the item is taken out, the list
    // is one shorter and the old last index is its end. With four items, 99 becomes 3 and the item
    // goes last.
    newIndex = std::clamp(newIndex, 0, int(list.size()) - 1);
    // Ownership is moved out before the erase, which would otherwise destroy the item. The object
    // itself does not move in memory, so pointers to it stay valid.
    auto holder = std::move(list[size_t(cur)]);
    list.erase(list.begin() + cur);
    list.insert(list.begin() + newIndex, std::move(holder));
}

// Removes the item from its owner's list and thereby destroys it, so neither the caller nor code
// added after the erase may touch the object again. An item outside a list is left alone.
void TBrowserItem::Delete()
{
    const int i = GetIndex();
    if (i >= 0)
        owner_->items_.erase(owner_->items_.begin() + i); // frees this
}

// Copies by writing the source to a memory stream and reading it back. A new setting is therefore
// copied only when both WriteProperties and ReadProperties handle it. The owner is not part of the
// copy, so the item stays in its own list.
void TBrowserItem::Assign(const TBrowserItem& source)
{
    auto stream = CreateMemoryPropertyStream();
    source.WriteProperties(*stream);
    // Writing leaves the stream at its end; without the rewind there would be nothing to read.
    stream->Rewind();
    ReadProperties(*stream);
    // The user tag and data are not written to property streams, so they are copied by hand.
    UserTag = source.UserTag;
    UserData = source.UserData;
    // The selected variant belongs to the source's current record and is not copied. The value -2
    // differs from the -1 that SelectLinkVariant stores when no condition holds, so a variant not
    // yet looked for can be told from one not found.
    CurrentLinkVariant = -2;
}

// Writes the settings under fixed names, which are the file format: renaming one loses the value
// in existing files unless ReadProperties also tries the old name, as it does for the combo
// settings. The defaults given here must agree with those in ReadProperties.
void TBrowserItem::WriteProperties(TPropertyStream& s) const
{
    s.WriteString(QStringLiteral("FieldName"), FieldName, QString());
    s.WriteInteger(QStringLiteral("FieldView"), FieldView, 1);
    s.WriteString(QStringLiteral("DisplayName"), DisplayName, QString());
    s.WriteString(QStringLiteral("ColumnName"), ColumnName, QString());
    s.WriteString(QStringLiteral("DefaultValue"), DefaultValue, QString());
    s.WriteBoolean(QStringLiteral("Required"), Required, false);
    s.WriteBoolean(QStringLiteral("ReadOnly"), ReadOnly, false);
    s.WriteBoolean(QStringLiteral("Visible"), Visible, true);
    s.WriteString(QStringLiteral("ButtonText"), ButtonText, QString());
    s.WriteInteger(QStringLiteral("ButtonData"), ButtonData, 0);
    s.WriteInteger(QStringLiteral("ControlWidth"), ControlWidth, 150);
    s.WriteInteger(QStringLiteral("ControlHeight"), ControlHeight, 150);
    s.WriteInteger(QStringLiteral("ColumnWidth"), ColumnWidth, 80);
    // Links go into directories of their own, because DefaultLink and the variants all use the
    // same entry names from writeLink.
    InPropertyDirectory(s, QStringLiteral("DefaultLink"), true, [&] { writeLink(s, DefaultLink); });
    if (!MultiLinks.empty()) {
        InPropertyDirectory(s, QStringLiteral("MultiLinks"), true, [&] {
            // The count is stored beside the numbered directories, MultiLink_0, MultiLink_1 and so
            // on, and tells the reader how many of them to open. The order matters, since
            // SelectLinkVariant takes the first match.
            s.WriteInteger(QStringLiteral("Count"), int32_t(MultiLinks.size()), 0);
            for (size_t i = 0; i < MultiLinks.size(); ++i)
                InPropertyDirectory(s, QStringLiteral("MultiLink_%1").arg(i), true,
                                    [&] { writeLink(s, MultiLinks[i]); });
        });
    }
    s.WriteString(QStringLiteral("FontName"), FontName, QString());
    s.WriteInteger(QStringLiteral("FontSize"), FontSize, 0);
    s.WriteInteger(QStringLiteral("FontColor"), FontColor, -1);
    s.WriteInteger(QStringLiteral("FontStyle"), FontStyle, 0);
    s.WriteInteger(QStringLiteral("FontCharset"), FontCharset, 1);
    s.WriteInteger(QStringLiteral("Alignment"), Alignment, 0);
    s.WriteString(QStringLiteral("EditMask"), EditMask, QString());
    s.WriteString(QStringLiteral("DisplayFormat"), DisplayFormat, QString());
    s.WriteString(QStringLiteral("EditFormat"), EditFormat, QString());
    s.WriteBoolean(QStringLiteral("RangeCheck"), RangeCheck, false);
    s.WriteInteger(QStringLiteral("MaxIntValue"), MaxIntValue, 0);
    s.WriteInteger(QStringLiteral("MinIntValue"), MinIntValue, 0);
    s.WriteDoubleDef(QStringLiteral("MaxFloatValue"), MaxFloatValue, 0);
    s.WriteDoubleDef(QStringLiteral("MinFloatValue"), MinFloatValue, 0);
    s.WriteInteger(QStringLiteral("Precision"), Precision, 15);
    s.WriteInteger(QStringLiteral("DateTimeStyle"), DateTimeStyle, 0);
    s.WriteInteger(QStringLiteral("TimeView"), TimeView, 1);
    s.WriteString(QStringLiteral("ValueChecked"), ValueChecked, QString());
    s.WriteString(QStringLiteral("ValueUnchecked"), ValueUnchecked, QString());
    writeGuid(s, QStringLiteral("ComboInterfaceID"), ComboInterfaceID);
    s.WriteInteger(QStringLiteral("ComboDatabaseID"), ComboDatabaseID, 0);
    s.WriteInteger(QStringLiteral("ComboDatasetID"), ComboDatasetID, 0);
    s.WriteString(QStringLiteral("ComboField"), ComboField, QString());
    s.WriteStrings(QStringLiteral("ComboItems"), &ComboItems);
    writeGuid(s, QStringLiteral("RadioInterfaceID"), RadioInterfaceID);
    s.WriteInteger(QStringLiteral("RadioDatabaseID"), RadioDatabaseID, 0);
    s.WriteInteger(QStringLiteral("RadioDatasetID"), RadioDatasetID, 0);
    s.WriteString(QStringLiteral("RadioItemsField"), RadioItemsField, QString());
    s.WriteString(QStringLiteral("RadioValuesField"), RadioValuesField, QString());
    s.WriteStrings(QStringLiteral("RadioItems"), &RadioItems);
    s.WriteStrings(QStringLiteral("RadioValues"), &RadioValues);
    writeGuid(s, QStringLiteral("LookupInterfaceID"), LookupInterfaceID);
    s.WriteInteger(QStringLiteral("LookupDatabaseID"), LookupDatabaseID, 0);
    s.WriteInteger(QStringLiteral("LookupDatasetID"), LookupDatasetID, 0);
    s.WriteString(QStringLiteral("LookupKeyField"), LookupKeyField, QString());
    s.WriteString(QStringLiteral("LookupListField"), LookupListField, QString());
    s.WriteString(QStringLiteral("LookupParams"), LookupParams, QString());
    s.WriteInteger(QStringLiteral("DropDownAlign"), DropDownAlign, 0);
    s.WriteInteger(QStringLiteral("DropDownWidth"), DropDownWidth, 0);
    s.WriteBoolean(QStringLiteral("ImageCenter"), ImageCenter, true);
    s.WriteBoolean(QStringLiteral("ImageStretch"), ImageStretch, false);
    s.WriteBoolean(QStringLiteral("AutoDisplay"), AutoDisplay, true);
    s.WriteInteger(QStringLiteral("MemoScrollBars"), MemoScrollBars, 3);
    s.WriteBoolean(QStringLiteral("MemoWordWrap"), MemoWordWrap, false);
    s.WriteBoolean(QStringLiteral("RtfPlainText"), RtfPlainText, false);
    s.WriteBoolean(QStringLiteral("RtfHideScrollers"), RtfHideScrollers, true);
    s.WriteInteger(QStringLiteral("BinaryBytePerRow"), BinaryBytePerRow, 16);
    s.WriteInteger(QStringLiteral("BinaryOptions"), BinaryOptions, 7);
    s.WriteInteger(QStringLiteral("SubStyle"), SubStyle, 0);
    s.WriteInteger(QStringLiteral("SubMode"), SubMode, 0);
}

// Reads entries by name, so their order in the stream does not matter and a missing entry takes
// the default passed with it. The IDs are taken as stored; the replacement of zero IDs done by
// ReadBinary does not happen here.
void TBrowserItem::ReadProperties(TPropertyStream& s)
{
    // Narrows a stored integer to its low 8 bits, so 256 would come back as 0.
    auto byteOf = [&](const char* name, int def) { return uint8_t(s.ReadInteger(QString::fromLatin1(name), def)); };
    FieldName = s.ReadString(QStringLiteral("FieldName"), QString());
    // A kind beyond the last known one is read as fvLink, which keeps FieldView within the table
    // of GetControlSizeKind.
    FieldView = TBrowserFieldView(std::min<int>(byteOf("FieldView", 1), fvLink));
    DisplayName = s.ReadString(QStringLiteral("DisplayName"), QString());
    ColumnName = s.ReadString(QStringLiteral("ColumnName"), QString());
    DefaultValue = s.ReadString(QStringLiteral("DefaultValue"), QString());
    Required = s.ReadBoolean(QStringLiteral("Required"), false);
    ReadOnly = s.ReadBoolean(QStringLiteral("ReadOnly"), false);
    Visible = s.ReadBoolean(QStringLiteral("Visible"), true);
    ButtonText = s.ReadString(QStringLiteral("ButtonText"), QString());
    ButtonData = s.ReadInteger(QStringLiteral("ButtonData"), 0);
    ControlWidth = s.ReadInteger(QStringLiteral("ControlWidth"), 150);
    ControlHeight = s.ReadInteger(QStringLiteral("ControlHeight"), 150);
    ColumnWidth = s.ReadInteger(QStringLiteral("ColumnWidth"), 80);
    InPropertyDirectory(s, QStringLiteral("DefaultLink"), false, [&] { readLink(s, DefaultLink); });
    InPropertyDirectory(s, QStringLiteral("MultiLinks"), false, [&] {
        // A damaged count must not allocate without bound.
        const int32_t count = std::clamp(s.ReadInteger(QStringLiteral("Count"), 0), 0, MaxLinkVariants);
        // Sized before the loop so that the variants can be filled in place. Entries that were
        // already there need no clearing, as readLink assigns all their fields.
        MultiLinks.resize(size_t(count));
        for (int32_t i = 0; i < count; ++i)
            InPropertyDirectory(s, QStringLiteral("MultiLink_%1").arg(i), false,
                                [&] { readLink(s, MultiLinks[size_t(i)]); });
    });
    FontName = s.ReadString(QStringLiteral("FontName"), QString());
    FontSize = s.ReadInteger(QStringLiteral("FontSize"), 0);
    FontColor = s.ReadInteger(QStringLiteral("FontColor"), -1);
    FontStyle = byteOf("FontStyle", FontStyle);
    FontCharset = byteOf("FontCharset", 1);
    Alignment = byteOf("Alignment", 0);
    EditMask = s.ReadString(QStringLiteral("EditMask"), QString());
    DisplayFormat = s.ReadString(QStringLiteral("DisplayFormat"), QString());
    EditFormat = s.ReadString(QStringLiteral("EditFormat"), QString());
    RangeCheck = s.ReadBoolean(QStringLiteral("RangeCheck"), false);
    MaxIntValue = s.ReadInteger(QStringLiteral("MaxIntValue"), 0);
    MinIntValue = s.ReadInteger(QStringLiteral("MinIntValue"), 0);
    MaxFloatValue = s.ReadDouble(QStringLiteral("MaxFloatValue"), 0);
    MinFloatValue = s.ReadDouble(QStringLiteral("MinFloatValue"), 0);
    Precision = s.ReadInteger(QStringLiteral("Precision"), 15);
    DateTimeStyle = byteOf("DateTimeStyle", 0);
    TimeView = byteOf("TimeView", 1);
    ValueChecked = s.ReadString(QStringLiteral("ValueChecked"), QString());
    ValueUnchecked = s.ReadString(QStringLiteral("ValueUnchecked"), QString());
    // Older files named the combo settings "List...".
    if (!s.ReadGUID(QStringLiteral("ComboInterfaceID"), ComboInterfaceID))
        ComboInterfaceID = readGuidItem(s, QStringLiteral("ListInterfaceID"));
    // The old name is read first and serves as the default of the new one, so the new entry wins
    // when both are present and 0 remains when neither is. The dataset and the field below follow
    // the same pattern.
    ComboDatabaseID =
        s.ReadInteger(QStringLiteral("ComboDatabaseID"), s.ReadInteger(QStringLiteral("ListDatabaseID"), 0));
    ComboDatasetID = s.ReadInteger(QStringLiteral("ComboDatasetID"), s.ReadInteger(QStringLiteral("ListDatasetID"), 0));
    ComboField = s.ReadString(QStringLiteral("ComboField"), s.ReadString(QStringLiteral("ListField"), QString()));
    s.ReadStrings(QStringLiteral("ComboItems"), &ComboItems);
    // ReadStrings takes no default, so an empty list is the sign to try the old name.
    if (ComboItems.isEmpty())
        s.ReadStrings(QStringLiteral("ListItems"), &ComboItems);
    RadioInterfaceID = readGuidItem(s, QStringLiteral("RadioInterfaceID"));
    RadioDatabaseID = s.ReadInteger(QStringLiteral("RadioDatabaseID"), 0);
    RadioDatasetID = s.ReadInteger(QStringLiteral("RadioDatasetID"), 0);
    RadioItemsField = s.ReadString(QStringLiteral("RadioItemsField"), QString());
    RadioValuesField = s.ReadString(QStringLiteral("RadioValuesField"), QString());
    s.ReadStrings(QStringLiteral("RadioItems"), &RadioItems);
    s.ReadStrings(QStringLiteral("RadioValues"), &RadioValues);
    LookupInterfaceID = readGuidItem(s, QStringLiteral("LookupInterfaceID"));
    LookupDatabaseID = s.ReadInteger(QStringLiteral("LookupDatabaseID"), 0);
    LookupDatasetID = s.ReadInteger(QStringLiteral("LookupDatasetID"), 0);
    LookupKeyField = s.ReadString(QStringLiteral("LookupKeyField"), QString());
    LookupListField = s.ReadString(QStringLiteral("LookupListField"), QString());
    LookupParams = s.ReadString(QStringLiteral("LookupParams"), QString());
    DropDownAlign = byteOf("DropDownAlign", 0);
    DropDownWidth = s.ReadInteger(QStringLiteral("DropDownWidth"), 0);
    ImageCenter = s.ReadBoolean(QStringLiteral("ImageCenter"), true);
    ImageStretch = s.ReadBoolean(QStringLiteral("ImageStretch"), false);
    AutoDisplay = s.ReadBoolean(QStringLiteral("AutoDisplay"), true);
    MemoScrollBars = byteOf("MemoScrollBars", 3);
    MemoWordWrap = s.ReadBoolean(QStringLiteral("MemoWordWrap"), false);
    RtfPlainText = s.ReadBoolean(QStringLiteral("RtfPlainText"), false);
    RtfHideScrollers = s.ReadBoolean(QStringLiteral("RtfHideScrollers"), true);
    BinaryBytePerRow = s.ReadInteger(QStringLiteral("BinaryBytePerRow"), 16);
    BinaryOptions = byteOf("BinaryOptions", 7);
    SubStyle = byteOf("SubStyle", 0);
    SubMode = byteOf("SubMode", 0);
}

// Reads an item from the positional binary form. The sequence of reads is the format, so none may
// be moved or dropped, including those whose result is not kept. The two IDs name the database
// that owns the dataset and fill in references the file left open.
void TBrowserItem::ReadBinary(TStream& stream, const TGUID& interfaceId, int32_t databaseId)
{
    const int32_t version = CheckStreamVersion(stream, 3, SBrowserItemBlock);
    FieldName = ReadStreamString(stream);
    FieldView = TBrowserFieldView(std::min<int>(ReadStreamByte(stream), fvLink));
    DisplayName = ReadStreamString(stream);
    ColumnName = ReadStreamString(stream);
    DefaultValue = ReadStreamString(stream);
    Required = ReadStreamBoolean(stream);
    ReadOnly = ReadStreamBoolean(stream);
    Visible = ReadStreamBoolean(stream);
    // ButtonText exists from block version 2 and ButtonData from version 3. For older blocks both
    // keep the value the item already had.
    if (version > 1)
        ButtonText = ReadStreamString(stream);
    if (version > 2)
        ButtonData = ReadStreamInteger(stream);
    ControlWidth = ReadStreamInteger(stream);
    ControlHeight = ReadStreamInteger(stream);
    ColumnWidth = ReadStreamInteger(stream);
    readLinkBinary(stream, DefaultLink);
    // Four bytes is a lower bound for one variant, enough to refuse an absurd count before the
    // allocation below.
    const int32_t variants = readCount(stream, 4);
    // Starts from fresh variants rather than resizing, because readLinkBinary leaves the fields
    // missing from older blocks untouched and old contents would show through.
    MultiLinks.assign(size_t(variants), TDatasetLinkVariant());
    for (auto& v : MultiLinks)
        readLinkBinary(stream, v);
    FontName = ReadStreamString(stream);
    FontSize = ReadStreamInteger(stream);
    FontColor = ReadStreamInteger(stream);
    FontStyle = ReadStreamByte(stream);
    FontCharset = ReadStreamByte(stream);
    Alignment = ReadStreamByte(stream);
    EditMask = ReadStreamString(stream);
    DisplayFormat = ReadStreamString(stream);
    EditFormat = ReadStreamString(stream);
    // These two flags, the one before the real limits and the string and integer further down have
    // no field in the item. They are still read to keep the stream position right for the values
    // after them.
    ReadStreamBoolean(stream);
    ReadStreamBoolean(stream);
    RangeCheck = ReadStreamBoolean(stream);
    MaxIntValue = ReadStreamInteger(stream);
    MinIntValue = ReadStreamInteger(stream);
    ReadStreamBoolean(stream);
    MaxFloatValue = ReadStreamDouble(stream);
    MinFloatValue = ReadStreamDouble(stream);
    Precision = ReadStreamInteger(stream);
    ReadStreamString(stream);
    // The binary form has no TimeView next to the style, so the item keeps the one it had.
    DateTimeStyle = ReadStreamByte(stream);
    ValueChecked = ReadStreamString(stream);
    ValueUnchecked = ReadStreamString(stream);
    ComboInterfaceID = readGuid(stream);
    ComboDatabaseID = ReadStreamInteger(stream);
    ComboDatasetID = ReadStreamInteger(stream);
    ComboField = ReadStreamString(stream);
    ReadStreamStrings(stream, &ComboItems);
    RadioInterfaceID = readGuid(stream);
    RadioDatabaseID = ReadStreamInteger(stream);
    RadioDatasetID = ReadStreamInteger(stream);
    RadioItemsField = ReadStreamString(stream);
    RadioValuesField = ReadStreamString(stream);
    ReadStreamInteger(stream);
    ReadStreamStrings(stream, &RadioItems);
    ReadStreamStrings(stream, &RadioValues);
    LookupInterfaceID = readGuid(stream);
    LookupDatabaseID = ReadStreamInteger(stream);
    LookupDatasetID = ReadStreamInteger(stream);
    LookupKeyField = ReadStreamString(stream);
    LookupListField = ReadStreamString(stream);
    LookupParams = ReadStreamString(stream);
    DropDownAlign = ReadStreamByte(stream);
    DropDownWidth = ReadStreamInteger(stream);
    ImageCenter = ReadStreamBoolean(stream);
    ImageStretch = ReadStreamBoolean(stream);
    AutoDisplay = ReadStreamBoolean(stream);
    MemoScrollBars = ReadStreamByte(stream);
    MemoWordWrap = ReadStreamBoolean(stream);
    RtfPlainText = ReadStreamBoolean(stream);
    RtfHideScrollers = ReadStreamBoolean(stream);
    BinaryBytePerRow = ReadStreamInteger(stream);
    BinaryOptions = ReadStreamByte(stream);
    SubStyle = ReadStreamByte(stream);
    SubMode = ReadStreamByte(stream);
    // Zero meant "the database that owns this dataset".
    auto fixGuid = [&](TGUID& g) {
        if (g.IsNull())
            g = interfaceId;
    };
    // Negative IDs count as unset too, which covers the -1 used as the link default. With
    // databaseId 7, a stored 0 or -1 becomes 7 and a stored 3 stays 3.
    auto fixDb = [&](int32_t& id) {
        if (id <= 0)
            id = databaseId;
    };
    fixGuid(DefaultLink.LinkInterfaceID);
    fixDb(DefaultLink.LinkDatabaseID);
    for (auto& v : MultiLinks) {
        fixGuid(v.LinkInterfaceID);
        fixDb(v.LinkDatabaseID);
    }
    fixGuid(ComboInterfaceID);
    fixGuid(RadioInterfaceID);
    fixGuid(LookupInterfaceID);
    fixDb(ComboDatabaseID);
    fixDb(RadioDatabaseID);
    fixDb(LookupDatabaseID);
    // For a radio group in the binary form the combo settings are the ones that count, and they
    // replace the radio settings read above. One field and one list serve as both captions and
    // values. This comes after the ID fixes so that the copied interface and database are already
    // resolved.
    if (FieldView == fvRadioGroup) {
        RadioInterfaceID = ComboInterfaceID;
        RadioDatabaseID = ComboDatabaseID;
        RadioDatasetID = ComboDatasetID;
        RadioItemsField = ComboField;
        RadioValuesField = ComboField;
        RadioItems = ComboItems;
        RadioValues = ComboItems;
    }
}

// Classes the item's control by size, looked up by field kind. The table is indexed by the numeric
// value of FieldView, so its entries must follow the order of the enumeration, and a new kind
// needs an entry here.
int TBrowserItem::GetControlSizeKind() const
{
    static const int kinds[16] = {0, 1, 1, 1, 1, 1, 2, 2, 0, 1, 2, 2, 2, 2, 2, 2};
    // Links in sub-modes 3, 4 and 5 depart from the table entry for links and get class 0.
    if (FieldView == fvLink && (SubMode == 3 || SubMode == 4 || SubMode == 5))
        return 0;
    return FieldView <= fvLink ? kinds[FieldView] : 0;
}

// The image numbers of the kinds run on from 1527 in enumeration order, so kind 3 gives 1530.
// Separators and values beyond fvLink share image 195.
int TBrowserItem::GetImageIndex() const
{
    if (FieldView == fvSeparator)
        return 195;
    return FieldView <= fvLink ? 1527 + int(FieldView) : 195;
}

// Builds the column heading from the best name available: column name, then display name, then one
// derived from the field name. For a field "CITY" with no other names, lsLogicalPhysical gives
// "City (CITY)" and lsPhysicalLogical gives "CITY (City)". Without a field name the style makes no
// difference and the plain name is returned.
QString TBrowserItem::GetColumnCaption(TDisplayLabelStyle style) const
{
    if (style == lsPhysical && !FieldName.isEmpty())
        return FieldName;
    const QString base = !ColumnName.isEmpty()    ? ColumnName
                         : !DisplayName.isEmpty() ? DisplayName
                                                  : MakeFieldDisplayName(FieldName);
    // Both names are passed to one arg call, which substitutes them in a single pass, so a "%2"
    // inside a name is not taken for a marker.
    if (!FieldName.isEmpty() && style == lsLogicalPhysical)
        return QStringLiteral("%1 (%2)").arg(base, FieldName);
    if (!FieldName.isEmpty() && style == lsPhysicalLogical)
        return QStringLiteral("%1 (%2)").arg(FieldName, base);
    return base;
}

// Evaluates the variants' conditions against the browser's dataset and returns the index of the
// first that is true, so earlier variants take precedence. Returns -1 when there is no owner,
// browser, dataset or variant, or when no condition holds. The result is also kept in
// CurrentLinkVariant and is not refreshed until the next call.
int TBrowserItem::SelectLinkVariant()
{
    int result = -1;
    TDataSet* ds = owner_ && owner_->browser_ ? owner_->browser_->BrowserDataSet() : nullptr;
    if (ds && !MultiLinks.empty()) {
        // Declared before the calculator that points to it, so it is destroyed after it.
        TDataSetCalcAdapter adapter(ds);
        TDatasetCalculator calc;
        calc.SetDataset(&adapter);
        for (size_t i = 0; i < MultiLinks.size(); ++i) {
            calc.Expression = MultiLinks[i].Condition;
            calc.Calculate();
            // A condition whose result is not a boolean, for instance a number, counts as not met
            // and the search goes on.
            if (calc.Result().Kind == ekBoolean && calc.Result().AsBoolean) {
                result = int(i);
                break;
            }
        }
    }
    CurrentLinkVariant = result;
    return result;
}

// ---------------------------------------------------------------------------------------------

void TCalcField::Assign(const TCalcField& source)
{
    FieldName = source.FieldName;
    DataType = source.DataType;
    Expression = source.Expression;
    FieldSize = source.FieldSize;
}

void TCalcField::WriteProperties(TPropertyStream& s) const
{
    s.WriteString(QStringLiteral("FieldName"), FieldName, QString());
    s.WriteInteger(QStringLiteral("DataType"), DataType, 1);
    s.WriteString(QStringLiteral("Expression"), Expression, QString());
    s.WriteInteger(QStringLiteral("FieldSize"), FieldSize, 0);
}

// The defaults match those in WriteProperties: type 1 and size 0 when the entries are missing.
void TCalcField::ReadProperties(TPropertyStream& s)
{
    FieldName = s.ReadString(QStringLiteral("FieldName"), QString());
    DataType = uint8_t(s.ReadInteger(QStringLiteral("DataType"), 1));
    Expression = s.ReadString(QStringLiteral("Expression"), QString());
    FieldSize = s.ReadInteger(QStringLiteral("FieldSize"), 0);
}

void TCalcField::ReadBinary(TStream& stream)
{
    const int32_t version = CheckStreamVersion(stream, 2, SCalcFieldBlock);
    FieldName = ReadStreamString(stream);
    DataType = ReadStreamByte(stream);
    Expression = ReadStreamString(stream);
    // The size came with block version 2; for a version 1 block the field keeps the size it had
    // before the call.
    if (version > 1)
        FieldSize = ReadStreamInteger(stream);
}

// An index outside the list throws EListError instead of returning null, so callers need no null
// check. The list keeps ownership, and adding further fields does not invalidate the pointer.
TCalcField* TCalcFields::GetItem(int index) const
{
    if (index < 0 || index >= GetCount())
        throw EListError(SListIndex.arg(index));
    return items_[size_t(index)].get();
}

TCalcField* TCalcFields::Add()
{
    items_.push_back(std::make_unique<TCalcField>());
    return items_.back().get();
}

void TCalcFields::Delete(int index)
{
    // Called for its range check alone: it throws before erase could be given an invalid position.
    GetItem(index);
    items_.erase(items_.begin() + index);
}

// Stores the count and then one numbered directory per field, CalcField_0 upwards. ReadProperties
// builds the same names, so numbering must start at 0 without gaps.
void TCalcFields::WriteProperties(TPropertyStream& s) const
{
    s.WriteInteger(QStringLiteral("Count"), GetCount(), 0);
    for (int i = 0; i < GetCount(); ++i)
        InPropertyDirectory(s, QStringLiteral("CalcField_%1").arg(i), true,
                            [&] { items_[size_t(i)]->WriteProperties(s); });
}

void TCalcFields::ReadProperties(TPropertyStream& s)
{
    // Add appends, so the old fields have to go first or the loaded ones would end up behind them.
    Clear();
    const int32_t count = s.ReadInteger(QStringLiteral("Count"), 0);
    for (int32_t i = 0; i < count; ++i)
        InPropertyDirectory(s, QStringLiteral("CalcField_%1").arg(i), false, [&] { Add()->ReadProperties(s); });
}

void TCalcFields::ReadBinary(TStream& stream)
{
    // The version precedes the count in the stream, so this check has to run first. It also comes
    // before Clear, so an error raised here leaves the present fields in place.
    CheckStreamVersion(stream, 1, SCalcFieldsBlock);
    Clear();
    const int32_t count = readCount(stream, 4);
    for (int32_t i = 0; i < count; ++i)
        Add()->ReadBinary(stream);
}

// ---------------------------------------------------------------------------------------------

TBrowserItems::TBrowserItems(IBrowserItemsOwner* browser) : browser_(browser) {}

TBrowserItems::~TBrowserItems() = default;

// Throws EListError for an index outside the list. The list owns the item, and the pointer
// survives additions and moves but not the deletion of the item.
TBrowserItem* TBrowserItems::GetItem(int index) const
{
    if (index < 0 || index >= GetCount())
        throw EListError(SListIndex.arg(index));
    return items_[size_t(index)].get();
}

// The new item gets this list as its owner, which is what lets it find its index, move, delete
// itself and reach the browser's dataset.
TBrowserItem* TBrowserItems::Add()
{
    items_.push_back(std::make_unique<TBrowserItem>(this));
    return items_.back().get();
}

void TBrowserItems::Clear() { items_.clear(); }

// Replaces the contents with copies of the source's items and calculated fields in the same order.
// A null source just empties the list. The browser of this list is kept, so the copies work with
// its dataset and not with the source's.
void TBrowserItems::Assign(const TBrowserItems* source)
{
    // Without this check, assigning a list to itself would clear the very items it is about to
    // copy.
    if (source == this)
        return;
    Clear();
    calcFields_.Clear();
    if (!source)
        return;
    for (const auto& item : source->items_)
        Add()->Assign(*item);
    for (int i = 0; i < source->calcFields_.GetCount(); ++i)
        calcFields_.Add()->Assign(*source->calcFields_.GetItem(i));
}

// Ignores case and returns the first match, or null. An empty name finds the first item that has
// no field name.
TBrowserItem* TBrowserItems::FindByFieldName(const QString& name) const
{
    for (const auto& i : items_)
        if (i->FieldName.compare(name, Qt::CaseInsensitive) == 0)
            return i.get();
    return nullptr;
}

// Compares the stored display name alone, not the caption GetColumnCaption would derive, so an
// item without a display name is found just by an empty string.
TBrowserItem* TBrowserItems::FindByDisplayName(const QString& name) const
{
    for (const auto& i : items_)
        if (i->DisplayName.compare(name, Qt::CaseInsensitive) == 0)
            return i.get();
    return nullptr;
}

void TBrowserItems::WriteProperties(TPropertyStream& s) const
{
    s.WriteInteger(QStringLiteral("Count"), GetCount(), 0);
    for (int i = 0; i < GetCount(); ++i)
        InPropertyDirectory(s, QStringLiteral("Item_%1").arg(i), true, [&] { items_[size_t(i)]->WriteProperties(s); });
    // The calculated fields have their own directory, because they store a "Count" entry too and
    // it would clash with the one for the items.
    InPropertyDirectory(s, QStringLiteral("CalcFields"), true, [&] { calcFields_.WriteProperties(s); });
}

// The two IDs are not applied in this form: interface and database references stay as they were
// stored, unlike in ReadBinary.
void TBrowserItems::ReadProperties(TPropertyStream& s, const TGUID&, int32_t)
{
    Clear();
    const int32_t count = s.ReadInteger(QStringLiteral("Count"), 0);
    for (int32_t i = 0; i < count; ++i)
        InPropertyDirectory(s, QStringLiteral("Item_%1").arg(i), false, [&] { Add()->ReadProperties(s); });
    // Emptied outside the directory call, so that old calculated fields are gone whether or not
    // the read below runs.
    calcFields_.Clear();
    InPropertyDirectory(s, QStringLiteral("CalcFields"), false, [&] { calcFields_.ReadProperties(s); });
}

// Appends the items without clearing first; LoadFromStream does that before calling it. The
// calculated fields follow the items in the stream, and their reader clears its own list.
void TBrowserItems::ReadBinary(TStream& stream, const TGUID& interfaceId, int32_t databaseId)
{
    CheckStreamVersion(stream, 1, SBrowserItemsBlock);
    const int32_t count = readCount(stream, 4);
    for (int32_t i = 0; i < count; ++i)
        Add()->ReadBinary(stream, interfaceId, databaseId);
    calcFields_.ReadBinary(stream);
}

// Entry point for loading, which replaces the contents by whichever form the stream holds. The
// list is emptied before anything is read, so an error on the way leaves it empty or partly
// filled, not with its former contents.
void TBrowserItems::LoadFromStream(TStream& stream, const TGUID& interfaceId, int32_t databaseId)
{
    Clear();
    // The probe decides between the forms. Nothing rewinds the stream after it, so the binary
    // reader starts at the position the probe leaves.
    if (FindPropertyStreamClassForStream(stream, QString())) {
        auto ps = OpenPropertyStreamOnStream(stream, QString());
        ReadProperties(*ps, interfaceId, databaseId);
        return;
    }
    ReadBinary(stream, interfaceId, databaseId);
}

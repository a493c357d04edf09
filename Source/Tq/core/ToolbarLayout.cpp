// The toolbar layout stream and its registry value.
#include "ToolbarLayout.h"

#include "Registry.h"

#include <algorithm>

using namespace ToolbarLayoutTexts;

namespace {

// The fewest bytes a stored toolbar or item can take in any version, so that a count can be
// checked against what the stream still holds before anything is reserved for it. A fixed
// toolbar of version 1 or 2 ending the stream: kind, empty name, Visible (its Left/Top may be
// missing). An item of version 7 or 8 without Check and Grouped: Kind, three empty strings,
// ImageIndex.
constexpr int64_t kMinToolbarBytes = 4 + 4 + 1;
// The sum is 17 bytes. Up to version 6 an item stores Name, Hint and a string that is dropped;
// version 8 stores Name, Caption and Hint. Version 7 has all four strings and takes at least 21,
// version 9 and later at least 19.
constexpr int64_t kMinItemBytes = 1 + 4 + 4 + 4 + 4;

// Bounds a stored count by the bytes left after it, so the reserve calls that follow cannot be
// driven by a damaged number. With 170 bytes left, 10 items of 17 bytes pass and 11 are refused; a
// count of 0 passes even at the very end.
int32_t readCount(TStream& stream, int64_t minBytesEach)
{
    const int32_t count = ReadStreamInteger(stream);
    const int64_t remaining = stream.Size() - stream.Position();
    // The product is taken in 64 bits because a large int32 count times 17 would overflow 32 bits
    // and could slip under the limit.
    if (count < 0 || int64_t(count) * minBytesEach > remaining)
        throw EToolbarLayoutError(SLayoutDamaged.arg(SBadCount.arg(count).arg(std::max<int64_t>(remaining, 0))));
    return count;
}

// Left and Top are read as one 8-byte block that may find the stream's end (the toolbar then
// keeps its position); a block cut in the middle is damage, not a position.
void readPosition(TStream& stream, TToolbarLayoutEntry& toolbar)
{
    int32_t block[2];
    // Read is used instead of the ReadStream functions because it returns the number of bytes it
    // got, which tells a missing position from a cut one.
    const int64_t got = stream.Read(block, sizeof block);
    if (got == 0)
        return;
    if (got != int64_t(sizeof block))
        throw EToolbarLayoutError(SLayoutDamaged.arg(SPartialPosition));
    toolbar.Left = block[0];
    toolbar.Top = block[1];
}

// The tail that both kinds of toolbar share from version 5 on. Width follows the position here, so
// a stream that ends before Left still fails, at the read of Width.
void readPlacement(TStream& stream, TToolbarLayoutEntry& toolbar)
{
    toolbar.Visible = ReadStreamBoolean(stream);
    readPosition(stream, toolbar);
    toolbar.Width = ReadStreamInteger(stream);
    toolbar.Floating = ReadStreamBoolean(stream);
}

TToolbarLayoutItem readItem(TStream& stream, int32_t version)
{
    TToolbarLayoutItem item;
    item.Kind = ReadStreamByte(stream);
    item.Name = ReadStreamString(stream);
    if (version >= 7)
        item.Caption = ReadStreamString(stream);
    item.Hint = ReadStreamString(stream);
    // Up to version 7 one more string follows Hint. Its text is not kept, but it must be read or
    // ImageIndex would be taken from its count.
    if (version <= 7)
        (void)ReadStreamString(stream);
    item.ImageIndex = ReadStreamInteger(stream);
    if (version >= 9) {
        item.Check = ReadStreamBoolean(stream);
        item.Grouped = ReadStreamBoolean(stream);
    }
    return item;
}

// Reads one toolbar in the field order of the given version. Fields that a version lacks keep the
// defaults of TToolbarLayoutEntry; a user toolbar of version 4 or earlier, for example, has no
// placement at all.
TToolbarLayoutEntry readToolbar(TStream& stream, int32_t version)
{
    TToolbarLayoutEntry toolbar;
    toolbar.User = ReadStreamInteger(stream) != 0;
    if (!toolbar.User) {
        toolbar.Name = ReadStreamString(stream);
        if (version <= 4) {
            toolbar.Visible = ReadStreamBoolean(stream);
            readPosition(stream, toolbar);
            // Width came with version 3 and Floating with version 4; later versions read both in
            // readPlacement.
            if (version == 3 || version == 4)
                toolbar.Width = ReadStreamInteger(stream);
            if (version == 4)
                toolbar.Floating = ReadStreamBoolean(stream);
        }
    } else {
        toolbar.ID = ReadStreamInteger(stream);
        if (version >= 10)
            toolbar.PluginName = ReadStreamString(stream);
        if (version >= 6)
            toolbar.Caption = ReadStreamString(stream);
        if (version >= 7)
            toolbar.CaptionsMode = ReadStreamByte(stream);
        const int32_t count = readCount(stream, kMinItemBytes);
        toolbar.Items.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i)
            toolbar.Items.push_back(readItem(stream, version));
    }
    if (version >= 5)
        readPlacement(stream, toolbar);
    return toolbar;
}

// The order must match what readItem expects from version 9 on: Caption is present, and no dropped
// string follows Hint. A new field needs a higher ToolbarLayoutVersion and a version test in
// readItem, or layouts already stored would be misread.
void writeItem(TStream& stream, const TToolbarLayoutItem& item)
{
    WriteStreamByte(stream, item.Kind);
    WriteStreamString(stream, item.Name);
    WriteStreamString(stream, item.Caption);
    WriteStreamString(stream, item.Hint);
    WriteStreamInteger(stream, item.ImageIndex);
    WriteStreamBoolean(stream, item.Check);
    WriteStreamBoolean(stream, item.Grouped);
}

// Writes the placement after both kinds of toolbar, and PluginName for each user toolbar, which is
// the form readToolbar takes from version 10 on.
void writeToolbar(TStream& stream, const TToolbarLayoutEntry& toolbar)
{
    WriteStreamInteger(stream, toolbar.User ? 1 : 0);
    if (!toolbar.User) {
        WriteStreamString(stream, toolbar.Name);
    } else {
        WriteStreamInteger(stream, toolbar.ID);
        WriteStreamString(stream, toolbar.PluginName);
        WriteStreamString(stream, toolbar.Caption);
        WriteStreamByte(stream, toolbar.CaptionsMode);
        WriteStreamInteger(stream, static_cast<int32_t>(toolbar.Items.size()));
        for (const TToolbarLayoutItem& item : toolbar.Items)
            writeItem(stream, item);
    }
    WriteStreamBoolean(stream, toolbar.Visible);
    WriteStreamInteger(stream, toolbar.Left);
    WriteStreamInteger(stream, toolbar.Top);
    WriteStreamInteger(stream, toolbar.Width);
    WriteStreamBoolean(stream, toolbar.Floating);
}

QString withBackslash(const QString& path)
{
    return path.endsWith(QLatin1Char('\\')) ? path : path + QLatin1Char('\\');
}

} // namespace

void WriteToolbarLayout(TStream& stream, const TToolbarLayout& layout, bool fixedOnly)
{
    // The count precedes the toolbars in the stream, so they are counted first. Both loops must
    // use the same condition, or the reader would take the wrong number of entries.
    int32_t count = 0;
    for (const TToolbarLayoutEntry& toolbar : layout.Toolbars)
        if (!fixedOnly || !toolbar.User)
            ++count;
    WriteStreamInteger(stream, ToolbarLayoutVersion);
    WriteStreamInteger(stream, count);
    for (const TToolbarLayoutEntry& toolbar : layout.Toolbars)
        if (!fixedOnly || !toolbar.User)
            writeToolbar(stream, toolbar);
    // An unset DockHeight is stored as 0 and therefore comes back as a set value of 0.
    WriteStreamInteger(stream, layout.DockHeight.value_or(0));
}

// Reads the version, then the toolbars, then the dock height, and turns stream errors into
// EToolbarLayoutError. EVersionMismatch is not a stream error and reaches the caller unchanged.
TToolbarLayout ReadToolbarLayout(TStream& stream)
{
    try {
        const int32_t version = CheckStreamVersion(stream, ToolbarLayoutVersion, SLayoutObject);
        TToolbarLayout layout;
        const int32_t count = readCount(stream, kMinToolbarBytes);
        layout.Toolbars.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i)
            layout.Toolbars.push_back(readToolbar(stream, version));
        // Version 1 ends after its toolbars, so DockHeight stays unset there.
        if (version >= 2)
            layout.DockHeight = ReadStreamInteger(stream);
        return layout;
    } catch (const EToolbarLayoutError&) {
        // Errors from readCount and readPosition already carry the damage text and must not be
        // wrapped in it again.
        throw;
    } catch (const EStreamError& e) {
        throw EToolbarLayoutError(SLayoutDamaged.arg(e.Message()));
    }
}

int32_t PeekToolbarLayoutVersion(TStream& stream)
{
    const int64_t position = stream.Position();
    int32_t version = 0;
    const int64_t got = stream.Read(&version, sizeof version);
    // The position is restored before the length test, so the stream is back in place even when
    // too few bytes were there.
    stream.SetPosition(position);
    if (got != int64_t(sizeof version))
        throw EToolbarLayoutError(SLayoutDamaged.arg(StreamTexts::SReadError));
    return version;
}

QString ToolbarRegistryPath(const std::optional<QString>& storageManagerPath)
{
    if (!storageManagerPath || storageManagerPath->isEmpty())
        return DefaultToolbarRegistryPath;
    // Both "A" and "A\" give "A\Forms\".
    return withBackslash(*storageManagerPath) + QStringLiteral("Forms\\");
}

bool SaveToolbarLayoutToRegistry(const QString& registryPath, const QString& keyName, const TToolbarLayout& layout)
{
    // With an empty name the path would be that of the parent key, and the value would be written
    // there.
    if (keyName.isEmpty())
        return false;
    try {
        TMemoryStream bytes;
        // The layout is built in memory before the key is opened, so a layout that fails to
        // serialize leaves the registry untouched.
        WriteToolbarLayout(bytes, layout);
        TRegistry registry(HKEY_CURRENT_USER);
        if (!registry.OpenKey(withBackslash(registryPath) + keyName, true))
            return false;
        registry.WriteBinaryData(ToolbarLayoutValueName, bytes.Bytes());
        return true;
    } catch (...) {
        // A layout that cannot be stored is reported as not saved; the toolbars stay as they are.
        return false;
    }
}

// Returns nothing for a missing key, a missing or empty value, damaged data and a layout of a
// newer version alike; the caller cannot tell these cases apart.
std::optional<TToolbarLayout> LoadToolbarLayoutFromRegistry(const QString& registryPath, const QString& keyName)
{
    if (keyName.isEmpty())
        return std::nullopt;
    try {
        TRegistry registry(HKEY_CURRENT_USER);
        if (!registry.OpenKeyReadOnly(withBackslash(registryPath) + keyName))
            return std::nullopt;
        if (!registry.ValueExists(ToolbarLayoutValueName) || registry.GetDataSize(ToolbarLayoutValueName) <= 0)
            return std::nullopt;
        TMemoryStream bytes(registry.ReadBinaryData(ToolbarLayoutValueName));
        return ReadToolbarLayout(bytes);
    } catch (...) {
        // An unreadable stored layout counts as none: the default layout is used.
        return std::nullopt;
    }
}

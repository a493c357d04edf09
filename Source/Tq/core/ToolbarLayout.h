// The toolbar layout of a document window as plain data: fixed and user toolbars with their
// docking state, positions and visibility, the user toolbars' items and the dock site's height;
// its versioned binary stream (version 10 written, 1 to 10 read) and its registry value. The
// toolbar set of a form maps its toolbars to and from this model; the reader never touches a
// set, so a damaged layout cannot leave one half replaced.
#pragma once
#include "Classes.h"
#include "StrmUtls.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace ToolbarLayoutTexts {
inline const QString SLayoutObject = QStringLiteral("панель инструментов");
inline const QString SLayoutDamaged = QStringLiteral("Раскладка панелей инструментов повреждена: %1");
inline const QString SBadCount = QStringLiteral("число записей (%1) не умещается в оставшихся %2 байтах");
inline const QString SPartialPosition = QStringLiteral("положение панели обрезано");
} // namespace ToolbarLayoutTexts

// A layout stream that cannot be read: truncated, or with counts the bytes cannot hold. A
// stream read error, so callers that catch those catch it too. A newer version raises
// EVersionMismatch instead.
KELVO_DECLARE_EXCEPTION(EToolbarLayoutError, EReadError)

constexpr int32_t ToolbarLayoutVersion = 10;
// The registry value holding a set's layout, and the key path used when no storage manager exists.
inline const QString ToolbarLayoutValueName = QStringLiteral("Toolbar_Configuration");
inline const QString DefaultToolbarRegistryPath = QStringLiteral("\\Software\\KelvoSoft\\KelvoGIS\\7\\Forms\\");

// Item kinds of user toolbars.
enum TUserItemKind : uint8_t {
    uikAction = 0,
    uikGlobalAction = 1,
    uikDocumentMacro = 2,
    uikSharedMacro = 3,
    uikSeparator = 4,
    uikMode = 5,
};

// One button of a user toolbar; defaults are those of a new item.
struct TToolbarLayoutItem {
    uint8_t Kind = 0;
    QString Name;
    QString Caption;
    QString Hint;
    int32_t ImageIndex = -1;
    bool Check = false;
    bool Grouped = false;
    friend bool operator==(const TToolbarLayoutItem&, const TToolbarLayoutItem&) = default;
};

// One toolbar; defaults are those of a new toolbar (visible, at 0,0, width unknown, docked).
struct TToolbarLayoutEntry {
    bool User = false;
    // Fixed toolbar: the component name of its control.
    QString Name;
    // User toolbar.
    int32_t ID = 0;
    QString PluginName;
    QString Caption;
    uint8_t CaptionsMode = 0;
    std::vector<TToolbarLayoutItem> Items;
    // Both kinds.
    bool Visible = true;
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    bool Floating = false;
    friend bool operator==(const TToolbarLayoutEntry&, const TToolbarLayoutEntry&) = default;
};

struct TToolbarLayout {
    std::vector<TToolbarLayoutEntry> Toolbars;
    // Absent in version 1 streams: the set keeps its own height then. Written as 0 when absent.
    std::optional<int32_t> DockHeight;
    friend bool operator==(const TToolbarLayout&, const TToolbarLayout&) = default;
};

// Writes the version 10 stream at the stream's position. With fixedOnly the user toolbars are
// left out entirely (the count counts only the fixed ones).
void WriteToolbarLayout(TStream& stream, const TToolbarLayout& layout, bool fixedOnly = false);
// Reads a stream of any version up to 10 from the stream's position. A newer version raises
// EVersionMismatch; anything else that cannot be read raises EToolbarLayoutError.
TToolbarLayout ReadToolbarLayout(TStream& stream);
// The version a stream at its position declares, without reading further; the position is kept.
int32_t PeekToolbarLayoutVersion(TStream& stream);

// The key path of toolbar layouts: the storage manager's registry path followed by "Forms\", or
// DefaultToolbarRegistryPath when there is none (an empty path). Without the set's key name.
QString ToolbarRegistryPath(const std::optional<QString>& storageManagerPath = std::nullopt);

// Stores the layout as the binary value under HKEY_CURRENT_USER\registryPath\keyName. Nothing is
// stored for an empty key name. Every failure is swallowed (false); a failed write leaves the
// value that was there before, since each registry write is atomic.
bool SaveToolbarLayoutToRegistry(const QString& registryPath, const QString& keyName, const TToolbarLayout& layout);
// The layout stored there, read whole; nullopt for an empty key name, a missing key or value, a
// value of size 0 and any failure (a damaged or newer layout included).
std::optional<TToolbarLayout> LoadToolbarLayoutFromRegistry(const QString& registryPath, const QString& keyName);

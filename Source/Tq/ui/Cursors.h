// Cursors: the system's mouse cursors as a table from id to QCursor. Ids at or below zero are the
// standard cursors (Qt's shapes; their pictures ship with the library, since Qt cannot render a
// shape cursor into an image), 100 ... 308 the custom ones, 999 the composite cursor that carries a
// caption box and a small image beside the pointer.
#pragma once
#include <QCursor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

class TCustomImageList;

inline constexpr int LabeledCursorId = 999;
inline constexpr int crSelect = 110;
inline constexpr int crSelectPlus = 111;
inline constexpr int crSelectMinus = 112;
inline constexpr int crSelectXor = 113;
inline constexpr int crPickColor = 139;

// Off: captions of MakeLabeledCursor are dropped.
extern bool ShowCursorCaptions;

// The cursor installed under id; the default cursor for an id that has none.
QCursor CursorById(int id);
// Installs a cursor under id, replacing the previous one.
void SetCursorById(int id, const QCursor& cursor);
bool HasCursor(int id);

// Registered names with their ids, in registration order (empty until RegisterCursors).
const std::vector<std::pair<QString, int>>& CursorNameList();
std::optional<int> CursorIdByName(const QString& name);
// "ZOOM_IN" -> "CursorZoomIn".
QString CursorNameOfSuffix(const QString& suffix);
// The custom cursors: id and resource suffix, in registration order.
const std::vector<std::pair<int, const char*>>& CustomCursors();

// Installs the hand cursor and lists the names; custom cursors are installed from the pictures
// the program supplies through SetCursorById (none are built in).
void RegisterCursors();

// Shift -> SELECT_PLUS; else Ctrl -> SELECT_XOR; else Alt -> SELECT_MINUS; else SELECT.
int SelectionCursorForShift(Qt::KeyboardModifiers shift);

struct TCursorPicture {
    QImage Picture; // ARGB32 premultiplied
    int HotX = 0;
    int HotY = 0;
    int Width = 0; // extent of the visible pixels, at least 16 wide
    int Height = 0;
};
// The picture of a cursor (cached per id); nothing when the cursor has no picture.
std::optional<TCursorPicture> GetCursorPicture(int id);

// The id of a cursor showing cursor id with a caption box and/or an image; id itself when
// nothing can be built. Style picks the caption box colour (0 ... 6).
int MakeLabeledCursor(const QString& caption, int id, int style, const TCustomImageList* imageList, int imageIndex);
// How many composites were built (the cache is reused for equal arguments).
int LabeledCursorBuildCount();

void FinalizeCursors();

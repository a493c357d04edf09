/*
 * Maps integer ids to cursors and composes a labelled cursor from a base cursor, a caption box and
 * an image. A lookup tries the cursors set at run time first, then the built-in table of Qt
 * shapes, and falls back to the arrow. MakeLabeledCursor takes the base cursor's pixels from
 * GetCursorPicture, paints the composite and stores it under the single id LabeledCursorId, where
 * CursorById finds it like any other. All functions share one state object that also caches
 * extracted pictures and the last composite. RegisterCursors must run before lookups by name, and
 * FinalizeCursors empties the tables and caches again.
 */
#include "Cursors.h"

#include "FrmtText.h"
#include "StdImgs.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>

#include <map>

// Read on each MakeLabeledCursor call, so a change takes effect with the next call. While it is
// false the caption is dropped but the image is still drawn.
bool ShowCursorCaptions = false;

namespace {

// One built-in cursor: the id and name it is looked up by, and the Qt shape that stands for it
// when nothing was set for that id.
struct TStandardCursor {
    int Id;
    const char* Name;
    Qt::CursorShape Shape;
};

// Several ids may share a shape, as 0 and -2 share the arrow. Id -22 has two rows so that both
// CursorSize and CursorSizeAll resolve to it; the rows must keep the same shape, because
// StandardShape stops at the first one.
const TStandardCursor StandardCursors[] = {
    {0, "CursorDefault", Qt::ArrowCursor},        {-1, "CursorNone", Qt::BlankCursor},
    {-2, "CursorArrow", Qt::ArrowCursor},         {-3, "CursorCross", Qt::CrossCursor},
    {-4, "CursorIBeam", Qt::IBeamCursor},         {-22, "CursorSize", Qt::SizeAllCursor},
    {-6, "CursorSizeNESW", Qt::SizeBDiagCursor},  {-7, "CursorSizeNS", Qt::SizeVerCursor},
    {-8, "CursorSizeNWSE", Qt::SizeFDiagCursor},  {-9, "CursorSizeWE", Qt::SizeHorCursor},
    {-10, "CursorUpArrow", Qt::UpArrowCursor},    {-11, "CursorHourGlass", Qt::WaitCursor},
    {-12, "CursorDrag", Qt::DragMoveCursor},      {-13, "CursorNoDrop", Qt::ForbiddenCursor},
    {-14, "CursorHSplit", Qt::SplitHCursor},      {-15, "CursorVSplit", Qt::SplitVCursor},
    {-16, "CursorMultiDrag", Qt::DragCopyCursor}, {-17, "CursorSQLWait", Qt::BusyCursor},
    {-18, "CursorNo", Qt::ForbiddenCursor},       {-19, "CursorAppStart", Qt::BusyCursor},
    {-20, "CursorHelp", Qt::WhatsThisCursor},     {-21, "CursorHandPoint", Qt::PointingHandCursor},
    {-22, "CursorSizeAll", Qt::SizeAllCursor},
};

// The bundled picture of a shape and its hot spot (Qt renders shape cursors only on screen).
struct TShapePicture {
    Qt::CursorShape Shape;
    // Base name of the PNG in the resources, without path or extension; ShapePicture builds the
    // full path around it.
    const char* Resource;
    // The hot spot is in pixels of the bundled picture, so replacing a PNG means checking these
    // two values as well.
    int HotX;
    int HotY;
};

// A shape without a row has no picture and therefore cannot be labelled. Qt::BlankCursor is such a
// shape, so MakeLabeledCursor(caption, -1, ...) hands back -1 unless another cursor was set for
// that id.
const TShapePicture ShapePictures[] = {
    {Qt::ArrowCursor, "arrow", 0, 0},
    {Qt::UpArrowCursor, "up_arrow", 8, 0},
    {Qt::CrossCursor, "cross", 15, 15},
    {Qt::WaitCursor, "wait", 7, 9},
    {Qt::IBeamCursor, "ibeam", 8, 10},
    {Qt::SizeVerCursor, "size_ver", 4, 10},
    {Qt::SizeHorCursor, "size_hor", 10, 4},
    {Qt::SizeBDiagCursor, "size_bdiag", 8, 8},
    {Qt::SizeFDiagCursor, "size_fdiag", 8, 8},
    {Qt::SizeAllCursor, "size_all", 10, 10},
    {Qt::SplitVCursor, "split_v", 10, 10},
    {Qt::SplitHCursor, "split_h", 10, 10},
    {Qt::PointingHandCursor, "pointing_hand", 6, 0},
    {Qt::ForbiddenCursor, "forbidden", 10, 10},
    {Qt::WhatsThisCursor, "whats_this", 0, 0},
    {Qt::BusyCursor, "busy", 0, 0},
    {Qt::DragMoveCursor, "drag_move", 0, 0},
    {Qt::DragCopyCursor, "drag_copy", 0, 0},
};

// Caption backgrounds indexed by style 0 to 6, written as 0xAARRGGBB. The first byte is the
// opacity: style 1 is 0xE0FF9999, a light red with alpha 224 of 255. Adding a colour also means
// changing the limit of 7 in BuildLabeledCursor.
const QRgb CaptionFills[] = {0xF0FFFFFF, 0xE0FF9999, 0xE0FF8000, 0xE0FFFF66, 0xE099FF99, 0xE099CCFF, 0xE0CC99FF};
// Used for each style outside 0 to 6, negative ones included.
constexpr QRgb CaptionFillOther = 0xE0BBBBBB;
constexpr QRgb CaptionFrame = 0xC0000000;

// The last labelled cursor together with the request that produced it. Caption, Id, Style and
// ImageIndex serve as the cache key; Picture, HotX and HotY are the result.
struct TComposite {
    // Tells a remembered request from the initial empty state, whose default fields could
    // otherwise match a real request for id 0 without a caption.
    bool Valid = false;
    QString Caption;
    int Id = 0;
    int Style = 0;
    int ImageIndex = -1;
    // Stays null when the build failed, which is how a repeated request learns of the failure
    // without a new attempt.
    QImage Picture;
    int HotX = 0;
    int HotY = 0;
};

struct TCursorsState {
    // Cursors set through SetCursorById; an entry here hides the standard shape of the same id.
    std::map<int, QCursor> Table;
    // Kept as a list and not a map because its order matters: the standard names come first and
    // win over equal custom names.
    std::vector<std::pair<QString, int>> Names;
    // An empty optional is a cached answer too: the cursor of that id was examined and has no
    // usable picture.
    std::map<int, std::optional<TCursorPicture>> Pictures;
    TComposite Composite;
    // Counts the builds started, failed ones included; requests answered from Composite do not
    // raise it.
    int BuildCount = 0;
};

TCursorsState& State()
{
    // Being local to the function, the object is constructed on first use, so cursors can be set
    // even while other static objects are still being initialised.
    static TCursorsState state;
    return state;
}

std::optional<Qt::CursorShape> StandardShape(int id)
{
    // A linear scan is enough for this short table. An empty result means the id is not a standard
    // one, which CursorById and HasCursor treat differently.
    for (const TStandardCursor& c : StandardCursors)
        if (c.Id == id)
            return c.Shape;
    return std::nullopt;
}

// ARGB picture of a pixmap-less cursor: the bundled picture of its shape.
std::optional<TCursorPicture> ShapePicture(Qt::CursorShape shape)
{
    for (const TShapePicture& p : ShapePictures) {
        if (p.Shape != shape)
            continue;
        TCursorPicture picture;
        // The 32-bit format is required by MeasureContent, which reads the scan lines as QRgb.
        // Converting a null image gives a null image, so a resource that fails to load is caught
        // by the check after the conversion.
        picture.Picture = QImage(QStringLiteral(":/kelvo/cursors/%1.png").arg(QLatin1String(p.Resource)))
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (picture.Picture.isNull())
            return std::nullopt;
        picture.HotX = p.HotX;
        picture.HotY = p.HotY;
        return picture;
    }
    return std::nullopt;
}

// One more than the last column and row holding a visible pixel; the width at least 16.
void MeasureContent(TCursorPicture& picture)
{
    int right = 0;
    int bottom = 0;
    // The image must have 32 bits per pixel, as both callers' sources guarantee by converting it.
    // With visible pixels only in columns 3 to 11 and rows 2 to 18, right becomes 12 and bottom
    // 19, giving Width 16 and Height 19.
    const QImage& image = picture.Picture;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(line[x]) != 0) {
                // Rows can end at different columns, so the right edge needs a maximum; y only
                // grows, so the latest row with a visible pixel is the bottom.
                right = std::max(right, x + 1);
                bottom = y + 1;
            }
    }
    picture.Width = std::max(16, right);
    // There is no minimum here: a fully transparent picture yields 0, which GetCursorPicture takes
    // as having nothing to show.
    picture.Height = bottom;
}

// Fills State().Composite and returns whether it holds a picture. The base cursor goes to the top
// left corner, the caption box below and to the right of it, and the image below it.
bool BuildLabeledCursor(const QString& caption, int id, int style, const TCustomImageList* imageList, int imageIndex)
{
    TComposite& composite = State().Composite;
    // Without a list the index has no meaning, so it is normalised before the comparison;
    // otherwise calls differing only in an unused index would rebuild the same picture.
    if (!imageList)
        imageIndex = -1;
    // Hovering tends to repeat one request many times, so the last result is reused. A null
    // picture repeats the earlier failure.
    if (composite.Valid && composite.Caption == caption && composite.Id == id && composite.Style == style
        && composite.ImageIndex == imageIndex)
        return !composite.Picture.isNull();
    // The request is recorded before the work begins, with a null picture. If the base cursor has
    // no picture or something throws further down, the same request then returns false at once.
    composite = TComposite{true, caption, id, style, imageIndex, {}, 0, 0};
    ++State().BuildCount;
    // Asks for the base id, never for the composite itself, since MakeLabeledCursor has already
    // turned LabeledCursorId away.
    const std::optional<TCursorPicture> cursor = GetCursorPicture(id);
    if (!cursor)
        return false;

    // Remains null for an empty caption; the layout below uses that as the sign that there is no
    // box.
    QImage box;
    if (!caption.isEmpty()) {
        // A painter needs a device even just to measure text, and the size of the real box is not
        // known yet, hence the one-pixel image.
        QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
        QPainter measure(&scratch);
        QFont font = QGuiApplication::font();
        // A size in pixels keeps the caption independent of the screen's resolution setting. The
        // same font must be used for measuring and for drawing, or the text would not match the
        // box.
        font.setPixelSize(10);
        measure.setFont(font);
        const QSize text =
            MeasureLabelText(caption, tlsFormatted, measure, 2, 2, false, Qt::AlignLeft, QRect(0, 0, 1000, 100));
        measure.end();
        // The additions leave room for the frame and some space around the text: a text of 38 by
        // 12 gives a box of 40 by 16.
        box = QImage(text.width() + 2, text.height() + 4, QImage::Format_ARGB32_Premultiplied);
        box.fill(Qt::transparent);
        QPainter p(&box);
        p.setFont(font);
        p.setPen(QColor::fromRgba(CaptionFrame));
        // A one-pixel pen makes drawRect cover one pixel more than the given width and height, so
        // the subtraction keeps the right and bottom edges inside the image.
        p.drawRect(0, 0, box.width() - 1, box.height() - 1);
        const QRgb fill = style >= 0 && style < 7 ? CaptionFills[style] : CaptionFillOther;
        // Fills only the inside of the frame. QColor::fromRgba is needed because constructing a
        // QColor directly from a QRgb ignores its alpha.
        p.fillRect(1, 1, box.width() - 2, box.height() - 2, QColor::fromRgba(fill));
        p.setPen(Qt::black);
        DrawLabelText(caption, tlsFormatted, p, true, nullptr, 2, 2, false, true, Qt::AlignLeft,
                      QRect(1, 0, box.width() - 1, box.height()), nullptr);
    }
    // An index outside the list is treated as no image, so the cursor is still built with its
    // caption.
    const bool withImage = imageList && imageIndex >= 0 && imageIndex < imageList->Count();
    int width = cursor->Width;
    int height = cursor->Height;
    if (!box.isNull()) {
        // The box starts 4 pixels right of the cursor's content and directly below it. A cursor of
        // 16 by 19 with a box of 40 by 16 needs 40 + 16 + 4 = 60 by 16 + 19 = 35 pixels, with the
        // box at (20, 19).
        width = box.width() + cursor->Width + 4;
        height = box.height() + cursor->Height;
    }
    if (withImage) {
        // The image is drawn 2 pixels from the left edge, so an image 16 wide needs at least 18
        // columns.
        width = std::max(width, imageList->Width() + 2);
        height = std::max(cursor->Height + imageList->Height() + 2, width);
    }
    QImage picture(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    // The whole source picture is drawn although the canvas is sized by the measured content. What
    // falls outside Width and Height is transparent, so clipping it loses nothing visible.
    p.drawImage(0, 0, cursor->Picture);
    if (!box.isNull())
        p.drawImage(cursor->Width + 4, cursor->Height, box);
    if (withImage)
        p.drawPixmap(2, cursor->Height + 2, imageList->Image(imageIndex));
    // Painting has to end before the image is assigned to the composite; copying a QImage that is
    // still being painted on makes a deep copy instead of sharing the pixels.
    p.end();
    composite.Picture = picture;
    // The base cursor sits at (0, 0) of the composite, so its hot spot carries over without an
    // offset.
    composite.HotX = cursor->HotX;
    composite.HotY = cursor->HotY;
    return true;
}

} // namespace

// Never fails: an unknown id gives the arrow. Use HasCursor to tell an unknown id from one that
// really is an arrow.
QCursor CursorById(int id)
{
    const auto& table = State().Table;
    if (const auto it = table.find(id); it != table.end())
        return it->second;
    if (const auto shape = StandardShape(id))
        return QCursor(*shape);
    return QCursor(Qt::ArrowCursor);
}

// Adds a cursor or replaces the one under this id, standard ids included.
void SetCursorById(int id, const QCursor& cursor)
{
    State().Table[id] = cursor;
    // The cached picture belongs to the previous cursor; without this GetCursorPicture would keep
    // returning the old pixels. It matters most for LabeledCursorId, whose cursor is replaced
    // again and again.
    State().Pictures.erase(id);
}

bool HasCursor(int id) { return State().Table.count(id) != 0 || StandardShape(id).has_value(); }

// The reference is to the live list, which RegisterCursors and FinalizeCursors clear, so do not
// hold iterators across those calls.
const std::vector<std::pair<QString, int>>& CursorNameList() { return State().Names; }

// Ignores case and returns the first match. Names may repeat: CursorNone is both the standard -1
// and the custom 163, and gives -1 because standard names are listed first. Before RegisterCursors
// the list is empty and nothing is found.
std::optional<int> CursorIdByName(const QString& name)
{
    for (const auto& [n, id] : State().Names)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return id;
    return std::nullopt;
}

// Joins the words of an upper-case suffix in capitalised form: ZOOM_IN becomes CursorZoomIn and
// NUMBER1 becomes CursorNumber1. Mixed case is evened out, so AIM_Solid gives CursorAimSolid, and
// doubled or outer underscores add nothing.
QString CursorNameOfSuffix(const QString& suffix)
{
    QString name = QStringLiteral("Cursor");
    for (const QString& word : suffix.split(u'_', Qt::SkipEmptyParts))
        name += word.left(1).toUpper() + word.mid(1).toLower();
    return name;
}

// Ids and name suffixes of the custom cursors, built once on the first call. The order is not
// numeric, so search by id instead of indexing. An entry alone does not make a cursor available;
// that takes SetCursorById.
const std::vector<std::pair<int, const char*>>& CustomCursors()
{
    static const std::vector<std::pair<int, const char*>> cursors = [] {
        std::vector<std::pair<int, const char*>> list{{100, "PAN"},
                                                      {101, "PANNING"},
                                                      {102, "ZOOM_IN"},
                                                      {103, "ZOOM_OUT"},
                                                      {104, "ADJUST"},
                                                      {105, "MOVING"},
                                                      {106, "HOT_LINK"},
                                                      {107, "MASTER_PAN"},
                                                      {108, "MASTER_PANNING"},
                                                      {109, "MASTER_SELECT"},
                                                      {110, "SELECT"},
                                                      {111, "SELECT_PLUS"},
                                                      {112, "SELECT_MINUS"},
                                                      {113, "SELECT_XOR"},
                                                      {114, "ROTATE"},
                                                      {115, "ROTATING"},
                                                      {116, "MOVE"},
                                                      {117, "COPY"},
                                                      {118, "SELECTING"},
                                                      {119, "FORMAT"},
                                                      {120, "SERVICE"},
                                                      {121, "SWITCH"},
                                                      {122, "SHORT_CIRCUIT"},
                                                      {123, "DATA"},
                                                      {124, "FORMAT_MULTI"},
                                                      {125, "MEASURE_DISTANCE"},
                                                      {126, "MEASURE_SQUARE"},
                                                      {149, "MEASURE_ANGLE"},
                                                      {150, "MEASURE_PICKET"},
                                                      {128, "HINT"},
                                                      {127, "INFO"},
                                                      {129, "DELETE"},
                                                      {130, "SELECT_NEXT"},
                                                      {131, "SELECT_NEXT_LAYER"},
                                                      {132, "NETWORK"},
                                                      {133, "TURN"},
                                                      {134, "GOAL"},
                                                      {135, "CUT"},
                                                      {136, "CUT_RECT"},
                                                      {137, "CUT_LINE"},
                                                      {146, "CUT_NODE"},
                                                      {147, "CUT_SEGMENT"},
                                                      {198, "DROPPER"},
                                                      {140, "LINEAR_LINK"},
                                                      {141, "LINEAR_LINK_PLAY"},
                                                      {142, "ARROW_UP"},
                                                      {143, "ARROW_DOWN"},
                                                      {144, "ARROW_LEFT"},
                                                      {145, "ARROW_RIGHT"},
                                                      {148, "SIGHT"},
                                                      {170, "POINT"},
                                                      {171, "MULTIPOINT"},
                                                      {172, "LINE"},
                                                      {173, "POLYLINE"},
                                                      {174, "CIRCLE"},
                                                      {175, "FILL_CIRCLE"},
                                                      {176, "ELLIPSE"},
                                                      {177, "FILL_ELLIPSE"},
                                                      {178, "POLYGON"},
                                                      {179, "FILL_POLYGON"},
                                                      {180, "RECTANGLE"},
                                                      {181, "FILL_RECTANGLE"},
                                                      {182, "RESIZE_VERTICAL"},
                                                      {183, "RESIZE_HORIZONTAL"},
                                                      {184, "RESIZE_DIAGONAL_RIGHT_UP"},
                                                      {185, "RESIZE_DIAGONAL_RIGHT_DOWN"},
                                                      {186, "ROTATE_SIMPLE"},
                                                      {187, "ROTATE_BOTTOM"},
                                                      {188, "ROTATE_TOP"},
                                                      {189, "ROTATE_LEFT"},
                                                      {190, "ROTATE_LEFT_TOP"},
                                                      {191, "ROTATE_LEFT_BOTTOM"},
                                                      {192, "ROTATE_RIGHT"},
                                                      {193, "ROTATE_RIGHT_TOP"},
                                                      {194, "ROTATE_RIGHT_BOTTOM"},
                                                      {199, "BRUSH"},
                                                      {200, "ERASER"},
                                                      {201, "MAGIC"},
                                                      {202, "FINGER_TIPS"},
                                                      {203, "SCISSORS"},
                                                      {204, "SMUDGE"},
                                                      {205, "STAMP"},
                                                      {230, "RESIZE"},
                                                      {231, "SHEAR"},
                                                      {232, "SHEAR_TOP_LEFT"},
                                                      {233, "SHEAR_TOP_RIGHT"},
                                                      {234, "SHEAR_BOTTOM_LEFT"},
                                                      {235, "SHEAR_BOTTOM_RIGHT"},
                                                      {236, "SHEAR_LEFT_UP"},
                                                      {237, "SHEAR_LEFT_DOWN"},
                                                      {238, "SHEAR_RIGHT_UP"},
                                                      {239, "SHEAR_RIGHT_DOWN"},
                                                      {208, "CLIP_AREA"},
                                                      {209, "CLIP_NODES"},
                                                      {210, "CLIP_NODES_MOVE"},
                                                      {211, "CLIP_NODES_MOVING"},
                                                      {212, "CLIP_CIRCLE"},
                                                      {213, "CLIP_CIRCLE_MINUS"},
                                                      {214, "CLIP_CIRCLE_PLUS"},
                                                      {215, "CLIP_CIRCLE_XOR"},
                                                      {216, "CLIP_ELLIPSE"},
                                                      {217, "CLIP_ELLIPSE_MINUS"},
                                                      {218, "CLIP_ELLIPSE_PLUS"},
                                                      {219, "CLIP_ELLIPSE_XOR"},
                                                      {220, "CLIP_RECT"},
                                                      {221, "CLIP_RECT_MINUS"},
                                                      {222, "CLIP_RECT_PLUS"},
                                                      {223, "CLIP_RECT_XOR"},
                                                      {224, "CLIP_POLYGON"},
                                                      {225, "CLIP_POLYGON_MINUS"},
                                                      {226, "CLIP_POLYGON_PLUS"},
                                                      {227, "CLIP_POLYGON_XOR"},
                                                      {260, "AFFINE_MAP_ROTATION"},
                                                      {261, "AFFINE_MAP_AXES_ANGLE"},
                                                      {262, "AFFINE_MAP_OFFSET"},
                                                      {263, "AFFINE_MAP_RATIO"},
                                                      {264, "AFFINE_MAP_SCALE"},
                                                      {265, "AFFINE_LAYER_ROTATION"},
                                                      {266, "AFFINE_LAYER_AXES_ANGLE"},
                                                      {267, "AFFINE_LAYER_OFFSET"},
                                                      {268, "AFFINE_LAYER_RATIO"},
                                                      {269, "AFFINE_LAYER_SCALE"},
                                                      {240, "AIM"},
                                                      {241, "AIM_MINUS"},
                                                      {242, "AIM_PLUS"},
                                                      {243, "AIM_XOR"},
                                                      {244, "AIM_CHECK"},
                                                      {245, "AIM_ACCEPT"},
                                                      {246, "AIM_DELETE"},
                                                      {250, "CROSSING"},
                                                      {251, "AIM_Solid"},
                                                      {252, "AIM_MINUS_SOLID"},
                                                      {253, "AIM_PLUS_SOLID"},
                                                      {254, "AIM_XOR_SOLID"},
                                                      {255, "AIM_CHECK_SOLID"},
                                                      {256, "AIM_ACCEPT_SOLID"},
                                                      {257, "AIM_DELETE_SOLID"},
                                                      {151, "FLIP_TRIANGLES"},
                                                      {152, "ADD_POINT_XYZ"},
                                                      {153, "DERRICK"},
                                                      {154, "SHEET"},
                                                      {155, "TREE"},
                                                      {156, "TRIANGLES_PAINT"},
                                                      {157, "DRAG_PLUS"},
                                                      {158, "DRAG_INSERT_BEFORE"},
                                                      {159, "DRAG_INSERT_AFTER"},
                                                      {195, "PAINT"},
                                                      {196, "PEN"},
                                                      {197, "AIR_PEN"},
                                                      {160, "EYE"},
                                                      {161, "LOCK"},
                                                      {162, "UNLOCK"},
                                                      {163, "NONE"},
                                                      {164, "NONE_SMALL"},
                                                      {165, "ACCEPT"},
                                                      {166, "SELECT_CHECK"},
                                                      {167, "TEXT"},
                                                      {300, "SELECTING_INSIDE"},
                                                      {301, "SELECTING_INSIDE_PLUS"},
                                                      {302, "SELECTING_INSIDE_MINUS"},
                                                      {303, "SELECTING_TOUCH"},
                                                      {304, "SELECTING_TOUCH_PLUS"},
                                                      {305, "SELECTING_TOUCH_MINUS"},
                                                      {306, "SELECTING_ADJUST_POINTS"},
                                                      {307, "SELECTING_ADJUST_POINTS_PLUS"},
                                                      {308, "SELECTING_ADJUST_POINTS_MINUS"}};
        static const char* const numbers[] = {"NUMBER1", "NUMBER2", "NUMBER3", "NUMBER4", "NUMBER5",
                                              "NUMBER6", "NUMBER7", "NUMBER8", "NUMBER9"};
        // Appends ids 291 to 299 for NUMBER1 to NUMBER9, so the digit is the id minus 290.
        for (int i = 0; i < 9; ++i)
            list.emplace_back(291 + i, numbers[i]);
        return list;
    }();
    return cursors;
}

// Rebuilds the name list. It may be called again: the list is cleared first, so names do not pile
// up, and cursors set for other ids than -21 are kept.
void RegisterCursors()
{
    TCursorsState& state = State();
    // Overrides whatever was set for -21 with the Qt hand and drops its cached picture.
    SetCursorById(-21, QCursor(Qt::PointingHandCursor));
    state.Names.clear();
    for (const TStandardCursor& c : StandardCursors)
        state.Names.emplace_back(QString::fromLatin1(c.Name), c.Id);
    // Only names are added here. Until SetCursorById supplies a cursor, CursorById answers these
    // ids with the arrow and HasCursor returns false.
    for (const auto& [id, suffix] : CustomCursors())
        state.Names.emplace_back(CursorNameOfSuffix(QString::fromLatin1(suffix)), id);
}

// The modifiers are tested in order of priority, so with several keys held the first one decides:
// Shift wins over Ctrl and Ctrl over Alt, and Ctrl with Alt gives crSelectXor.
int SelectionCursorForShift(Qt::KeyboardModifiers shift)
{
    if (shift & Qt::ShiftModifier)
        return crSelectPlus;
    if (shift & Qt::ControlModifier)
        return crSelectXor;
    if (shift & Qt::AltModifier)
        return crSelectMinus;
    return crSelect;
}

// Returns the pixels, hot spot and content size of a cursor, or nothing when it has no visible
// picture. An unknown id gets the arrow's picture, as it goes through CursorById.
std::optional<TCursorPicture> GetCursorPicture(int id)
{
    auto& pictures = State().Pictures;
    if (const auto it = pictures.find(id); it != pictures.end())
        return it->second;
    const QCursor cursor = CursorById(id);
    std::optional<TCursorPicture> picture;
    // Only bitmap cursors carry their own pixels; for the others the bundled picture of the shape
    // is used.
    if (cursor.shape() == Qt::BitmapCursor) {
        const QPixmap pixmap = cursor.pixmap();
        if (!pixmap.isNull()) {
            // The two zeros are the content size, which MeasureContent fills in below for both
            // kinds of source.
            picture = TCursorPicture{pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                                     cursor.hotSpot().x(), cursor.hotSpot().y(), 0, 0};
        }
    } else {
        picture = ShapePicture(cursor.shape());
    }
    if (picture) {
        MeasureContent(*picture);
        // A fully transparent cursor counts as having no picture, so callers can rely on a height
        // of at least 1.
        if (picture->Height == 0)
            picture.reset();
    }
    // Failures are stored as well, which spares loading and measuring again until SetCursorById or
    // FinalizeCursors drops the entry.
    pictures[id] = picture;
    return picture;
}

// Returns LabeledCursorId on success and the given id otherwise, so the result can be passed to
// CursorById either way. There is one slot for composites: a later call with another request
// replaces the cursor under the same id, so fetch it again after each call.
int MakeLabeledCursor(const QString& caption, int id, int style, const TCustomImageList* imageList, int imageIndex)
{
    // The caption actually shown is what gets compared with the cached request, so switching
    // ShowCursorCaptions leads to a rebuild for a non-empty caption.
    const QString shown = ShowCursorCaptions ? caption : QString();
    // Labelling the composite again would use it as its own base and add another box with each
    // call.
    if (id == LabeledCursorId)
        return id;
    try {
        if (!BuildLabeledCursor(shown, id, style, imageList, imageIndex))
            return id;
        const TComposite& composite = State().Composite;
        // Runs for a reused composite too, so the slot holds the requested cursor even if someone
        // set another one under this id meanwhile.
        SetCursorById(LabeledCursorId, QCursor(QPixmap::fromImage(composite.Picture), composite.HotX, composite.HotY));
        return LabeledCursorId;
    } catch (...) {
        return id; // never fails: the plain cursor
    }
}

// A caller can compare the value before and after a request to see whether the cached composite
// was reused.
int LabeledCursorBuildCount() { return State().BuildCount; }

// Releases the stored cursors and images. Standard ids still resolve afterwards because their
// table is constant, while names need RegisterCursors again. BuildCount is not reset and goes on
// counting.
void FinalizeCursors()
{
    TCursorsState& state = State();
    state.Table.clear();
    state.Names.clear();
    state.Pictures.clear();
    state.Composite = TComposite{};
}

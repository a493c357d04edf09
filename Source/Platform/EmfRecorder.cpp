// Enhanced Metafile recording: every QPainter call becomes EMF records in device pixels times
// Sub. Objects are re-created only when the painter's pen, brush or font changed since the
// last drawing record.
#include "EmfRecorder.h"

#include "AnsiCodePage.h"
#include "Canvas.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace {

// Logical units per device pixel.
constexpr int Sub = 16;
// Pixel sizes whose logical coordinates still fit 32 bits with room for strokes outside.
constexpr int MaxSide = std::numeric_limits<int32_t>::max() / Sub / 4;

// Record type numbers of the Enhanced Metafile format. The paint engine writes them and WmfFromEmf
// switches on the same names, so the values are fixed by the format and serve both directions.
enum : uint32_t {
    EmrHeader = 1,
    EmrPolygon = 3,
    EmrPolyline = 4,
    EmrPolyPolyline = 7,
    EmrPolyBezierTo = 5,
    EmrPolylineTo = 6,
    EmrEof = 14,
    EmrSetBkMode = 18,
    EmrIntersectClipRect = 30,
    EmrSetPolyFillMode = 19,
    EmrSetTextAlign = 22,
    EmrSetStretchBltMode = 21,
    EmrSetTextColor = 24,
    EmrSetBkColor = 25,
    EmrMoveToEx = 27,
    EmrSetWindowExtEx = 9,
    EmrSetViewportExtEx = 11,
    EmrSetMapMode = 17,
    EmrSelectObject = 37,
    EmrCreateBrushIndirect = 39,
    EmrDeleteObject = 40,
    EmrBeginPath = 59,
    EmrEndPath = 60,
    EmrCloseFigure = 61,
    EmrFillPath = 62,
    EmrStrokeAndFillPath = 63,
    EmrStrokePath = 64,
    EmrSelectClipPath = 67,
    EmrExtSelectClipRgn = 75,
    EmrStretchDIBits = 81,
    EmrExtCreateFontIndirectW = 82,
    EmrExtTextOutW = 84,
    EmrExtCreatePen = 95,
    EmrAlphaBlend = 114,
};

// Stretch modes: the first drops the pixels a shrunk image has no room for, the second averages
// them.
constexpr uint32_t StretchColorOnColor = 3;
constexpr uint32_t StretchHalftone = 4;
// Extended pen styles.
constexpr uint32_t PsSolid = 0;
// A pen that carries its own dash lengths. selectPen writes none of this style, but WmfFromEmf
// reads it.
constexpr uint32_t PsUserStyle = 7;
// Cap and join flags are combined with the style by OR. Round caps and round joins are the zero
// values, which is why they have no constants here.
constexpr uint32_t PsEndCapSquare = 0x100;
constexpr uint32_t PsEndCapFlat = 0x200;
constexpr uint32_t PsJoinBevel = 0x1000;
constexpr uint32_t PsJoinMiter = 0x2000;
constexpr uint32_t PsGeometric = 0x10000;
// Dashes written for one line at most; a finer pattern is drawn solid.
constexpr double MaxDashes = 100000;
// Points of one poly-polyline record at most.
constexpr std::size_t MaxRecordPoints = 16384;

// The high bit marks a stock object, which needs neither a create nor a delete record; the low
// bits are its index, 5 for the null brush and 8 for the null pen. WmfFromEmf takes the two parts
// apart again.
constexpr uint32_t StockNullBrush = 0x80000005u;
constexpr uint32_t StockNullPen = 0x80000008u;
// Reads as " EMF" in the file's byte order; WmfFromEmf refuses input without it at offset 40 of
// the header.
constexpr uint32_t EmfSignature = 0x464D4520u;

// Handles: two per object kind, used in turn so the new object exists before the old goes.
constexpr uint32_t PenHandles[2] = {1, 2};
constexpr uint32_t BrushHandles[2] = {3, 4};
constexpr uint32_t FontHandles[2] = {5, 6};
// The six handles above plus index 0, which the format reserves. It must grow when a handle is
// added.
constexpr uint16_t HandleCount = 7;

// The font charset of the code page ANSI text is written in (RUSSIAN_CHARSET, ANSI_CHARSET):
// readers pick the glyphs of a byte by it.
uint8_t ansiCharset() { return AnsiCodePage() == 1251 ? 204 : 0; }

// Packs red into the lowest byte, the reverse of QRgb: red 255, green 128, blue 0 becomes
// 0x000080FF. Alpha is dropped.
uint32_t colorRef(const QColor& C)
{
    const QRgb rgb = C.rgb();
    return uint32_t(qRed(rgb)) | (uint32_t(qGreen(rgb)) << 8) | (uint32_t(qBlue(rgb)) << 16);
}

// Device pixels to logical units: 10.5 pixels become 168. A value that is not finite becomes 0 and
// a huge one is clamped, since converting either to int32_t directly would be undefined.
int32_t logical(double DevicePixels)
{
    const double v = std::round(DevicePixels * Sub);
    if (!std::isfinite(v))
        return 0;
    return static_cast<int32_t>(std::clamp(v, -2147483000.0, 2147483000.0));
}

// One record under construction.
class TRecord {
public:
    // Each record opens with its type and its length; the length is written as 0 here and filled
    // in by finish.
    explicit TRecord(uint32_t Type) { u32(Type).u32(0); }
    // The writers return the record so that fields can be chained in file order, and they store
    // little-endian whatever the host's byte order is.
    TRecord& u32(uint32_t V)
    {
        char b[4];
        qToLittleEndian(V, b);
        bytes_.append(b, 4);
        return *this;
    }
    TRecord& i32(int32_t V) { return u32(static_cast<uint32_t>(V)); }
    TRecord& f32(float V)
    {
        uint32_t u;
        std::memcpy(&u, &V, 4);
        return u32(u);
    }
    TRecord& u16(uint16_t V)
    {
        char b[2];
        qToLittleEndian(V, b);
        bytes_.append(b, 2);
        return *this;
    }
    TRecord& u8(uint8_t V)
    {
        bytes_.append(char(V));
        return *this;
    }
    TRecord& raw(const QByteArray& B)
    {
        bytes_.append(B);
        return *this;
    }
    // QRect's right and bottom are the last pixels inside, so QRect(0, 0, 100, 50) is written as
    // 0, 0, 99, 49: the inclusive bounds the format expects.
    TRecord& rect(const QRect& R) { return i32(R.left()).i32(R.top()).i32(R.right()).i32(R.bottom()); }
    // Record lengths must be multiples of four; an odd number of 16-bit characters is what makes
    // this necessary.
    TRecord& pad()
    {
        while (bytes_.size() % 4)
            bytes_.append('\0');
        return *this;
    }
    qsizetype size() const { return bytes_.size(); }
    // Comes last: the length written at offset 4 covers just the bytes present now, padding
    // included.
    QByteArray finish()
    {
        pad();
        qToLittleEndian(static_cast<uint32_t>(bytes_.size()), bytes_.data() + 4);
        return bytes_;
    }

private:
    QByteArray bytes_;
};

// A bitmap-info header and bottom-up 32-bit rows of Image.
std::pair<QByteArray, QByteArray> dib(const QImage& Image)
{
    QByteArray info;
    TRecord h(0); // only for its writers; the first 8 bytes are dropped
    // The 40 bytes of a BITMAPINFOHEADER: one plane, 32 bits, no compression. The positive height
    // is what declares the rows bottom-up, so it belongs together with the reversed loop below.
    h.u32(40)
        .i32(Image.width())
        .i32(Image.height())
        .u16(1)
        .u16(32)
        .u32(0)
        .u32(uint32_t(Image.width() * Image.height() * 4))
        .i32(0)
        .i32(0)
        .u32(0)
        .u32(0);
    info = h.finish().mid(8);
    QByteArray bits(qsizetype(Image.width()) * Image.height() * 4, '\0');
    for (int y = 0; y < Image.height(); ++y) {
        // The cast reads four bytes per pixel, so Image must already be in a 32-bit format;
        // drawImage converts before calling.
        const auto* row = reinterpret_cast<const QRgb*>(Image.constScanLine(Image.height() - 1 - y));
        char* out = bits.data() + qsizetype(y) * Image.width() * 4;
        for (int x = 0; x < Image.width(); ++x) {
            qToLittleEndian(static_cast<uint32_t>(row[x]), out + x * 4);
        }
    }
    return {info, bits};
}

// The built-in style (PS_DASH to PS_DASHDOTDOT, numbered as the pen styles) whose pattern in pen
// widths is Pattern, or PsSolid when there is none.
uint32_t builtInDashStyle(const QList<qreal>& Pattern)
{
    // The patterns are compared exactly; one that differs at all gives PsSolid, and selectPen then
    // has its dashes drawn one by one.
    for (const TPenStyle s : {psDash, psDot, psDashDot, psDashDotDot})
        if (MakeGdipPen(0, s, 1).dashPattern() == Pattern)
            return s;
    return PsSolid;
}

bool touches(const std::vector<QPointF>& Line, const QRectF& Box)
{
    QRectF bounds(Line.front(), QSizeF(0, 0));
    for (const QPointF& p : Line)
        bounds |= QRectF(p, QSizeF(0, 0));
    return bounds.left() <= Box.right() && bounds.right() >= Box.left() && bounds.top() <= Box.bottom()
           && bounds.bottom() >= Box.top();
}

// The dashes of the polyline Points under Pattern (lengths on and off in the points' units, begun
// Offset into the pattern) that touch Keep, each a polyline of its own. A line the pattern would
// cut into more than MaxDashes pieces, or a pattern of no length, stays whole.
std::vector<std::vector<QPointF>> dashesOf(const std::vector<QPointF>& Points, std::vector<double> Pattern,
                                           double Offset, const QRectF& Keep)
{
    // Dashes and gaps alternate, so an odd pattern is doubled: 3, 1, 2 becomes 3, 1, 2, 3, 1, 2.
    // From here on an even index is a dash and an odd one a gap.
    if (Pattern.size() % 2)
        Pattern.insert(Pattern.end(), Pattern.begin(), Pattern.end());
    double period = 0, length = 0;
    for (double& e : Pattern) {
        // Negative or non-finite lengths count as zero, so the period cannot shrink or turn into a
        // NaN.
        e = std::isfinite(e) ? std::max(e, 0.0) : 0.0;
        period += e;
    }
    for (std::size_t i = 1; i < Points.size(); ++i)
        length += QLineF(Points[i - 1], Points[i]).length();
    if (Points.size() < 2 || Pattern.empty() || !(period > 0) || !std::isfinite(length)
        || length / period * double(Pattern.size()) > MaxDashes)
        return {Points};
    // Brings the offset into one period; a negative one wraps round, so -1 in a period of 4 starts
    // at 3.
    double phase = std::isfinite(Offset) ? std::fmod(Offset, period) : 0;
    if (phase < 0)
        phase += period;
    std::size_t k = 0;
    // Finds the entry the line starts in. With pattern 3, 1 and phase 3.5 the dash is skipped, k
    // becomes 1, and 0.5 of the gap is left.
    while (phase >= Pattern[k] && phase > 0) {
        phase -= Pattern[k];
        k = (k + 1) % Pattern.size();
    }
    double left = Pattern[k] - phase;
    std::vector<std::vector<QPointF>> dashes;
    std::vector<QPointF> dash;
    // The line begins inside a dash, so its first point opens one.
    if (k % 2 == 0)
        dash.push_back(Points.front());
    for (std::size_t i = 1; i < Points.size(); ++i) {
        const QPointF a = Points[i - 1], b = Points[i];
        const double segment = QLineF(a, b).length();
        double done = 0;
        // Each turn ends one pattern entry inside this segment. A line of 10 with pattern 3, 1
        // gives the dashes 0 to 3, 4 to 7 and 8 to 10, the last cut short by the end of the line.
        while (segment - done > left) {
            done += left;
            const QPointF at = a + (b - a) * (done / segment);
            if (k % 2 == 0) {
                dash.push_back(at);
                if (touches(dash, Keep))
                    dashes.push_back(std::move(dash));
                dash.clear();
            } else {
                // A gap ends here, so the next dash starts at this point.
                dash.assign(1, at);
            }
            k = (k + 1) % Pattern.size();
            left = Pattern[k];
        }
        // What remains of the entry carries over to the next segment. A dash that runs round a
        // corner takes the corner as one of its points, so it stays one polyline.
        left -= segment - done;
        if (k % 2 == 0)
            dash.push_back(b);
    }
    // The dash still open at the end of the line; a lone point is no dash.
    if (k % 2 == 0 && dash.size() > 1 && touches(dash, Keep))
        dashes.push_back(std::move(dash));
    return dashes;
}

// The axis-aligned rectangle Path is, if it is one.
std::optional<QRectF> asRectangle(const QPainterPath& Path)
{
    // Curves arrive flattened here, so an ellipse fails the corner count below.
    const QList<QPolygonF> polygons = Path.toSubpathPolygons();
    if (polygons.size() != 1)
        return std::nullopt;
    QPolygonF corners = polygons.front();
    // A closed subpath repeats its first point at the end; without that point a rectangle has four
    // corners.
    if (corners.size() == 5 && corners.front() == corners.back())
        corners.removeLast();
    if (corners.size() != 4)
        return std::nullopt;
    for (qsizetype i = 0; i < 4; ++i) {
        const QPointF a = corners[i], b = corners[(i + 1) % 4];
        // A side must share exactly one coordinate between its ends. This rejects slanting sides
        // and also sides of no length, where both agree.
        if ((a.x() == b.x()) == (a.y() == b.y()))
            return std::nullopt;
    }
    return corners.boundingRect();
}

} // namespace

// Turns painter calls into records appended to out_. updateState mostly just marks what changed;
// the drawing methods create and select the objects when they need them, map the points to device
// pixels themselves and write them through logical. begin writes the header and the mapping, end
// fills in the header's totals, and the bytes are complete only after that.
class TEmfPaintEngine : public QPaintEngine {
public:
    // AllFeatures tells QPainter to pass calls on as they are instead of emulating what an engine
    // lacks, so transforms, gradients and clips are dealt with here.
    explicit TEmfPaintEngine(TEmfRecorder* Device) : QPaintEngine(AllFeatures), device_(Device) {}

    // Handles and modes go back to -1, meaning not yet written, so that the first use of each
    // writes its record.
    bool begin(QPaintDevice*) override
    {
        out_.clear();
        records_ = 0;
        penHandle_ = brushHandle_ = fontHandle_ = -1;
        penDirty_ = brushDirty_ = fontDirty_ = true;
        textColor_ = bkColor_ = -1;
        bkMode_ = fillMode_ = stretchMode_ = -1;
        // The header has to be the first record, since its totals are later filled in at fixed
        // offsets from the start of out_.
        writeHeader();
        // Sub logical units to the pixel.
        TRecord m(EmrSetMapMode);
        // Map mode 8 is anisotropic, the one in which the window and viewport extents below take
        // effect freely: 16 logical units to 1 device pixel.
        m.u32(8);
        put(m);
        TRecord w(EmrSetWindowExtEx);
        w.i32(Sub).i32(Sub);
        put(w);
        TRecord v(EmrSetViewportExtEx);
        v.i32(1).i32(1);
        put(v);
        TRecord a(EmrSetTextAlign);
        a.u32(24); // baseline, left
        put(a);
        // Written explicitly because a reader's default background mode is opaque. bkMode_ was
        // reset above, so the record is not skipped as a repeat.
        setBkMode(Qt::TransparentMode);
        finished_ = false;
        return true;
    }

    bool end() override
    {
        TRecord e(EmrEof);
        // No palette entries, the offset where they would be, and the length of this record, 20,
        // which the format repeats in its last four bytes.
        e.u32(0).u32(16).u32(20);
        put(e);
        // Size and record count in the header.
        qToLittleEndian(static_cast<uint32_t>(out_.size()), out_.data() + 48);
        qToLittleEndian(static_cast<uint32_t>(records_), out_.data() + 52);
        // Data refuses to answer until this is set.
        finished_ = true;
        return true;
    }

    Type type() const override { return QPaintEngine::User; }

    // Pen widths, font heights and font angles are written in device units, so a new transform
    // makes those objects out of date even when the painter's pen and font are the same.
    void updateState(const QPaintEngineState& State) override
    {
        const auto flags = State.state();
        if (flags & DirtyPen)
            penDirty_ = true;
        if (flags & (DirtyBrush | DirtyTransform))
            brushDirty_ = true;
        if (flags & (DirtyFont | DirtyTransform))
            fontDirty_ = true;
        if (flags & DirtyTransform)
            penDirty_ = true;
        if (flags & DirtyBackgroundMode)
            setBkMode(State.backgroundMode());
        // Only remembered here; selectObjects writes the colour when the background mode is
        // opaque.
        if (flags & DirtyBackground)
            background_ = State.backgroundBrush().color();
        if (flags & (DirtyClipPath | DirtyClipRegion | DirtyClipEnabled))
            updateClip();
    }

    // Solid and built-in pens give one polyline or polygon record. When the pen's dashes are drawn
    // here, the fill goes out without an outline and the outline follows as separate dashes.
    void drawPolygon(const QPointF* Points, int Count, PolygonDrawMode Mode) override
    {
        if (Count <= 0 || invisible())
            return;
        const QTransform& t = painter()->combinedTransform();
        const bool line = Mode == PolylineMode;
        // Has to come before dashes_ is read, because selectPen, which it may call, is what fills
        // dashes_.
        selectObjects(!line);
        // Fill mode 2 is winding, 1 is alternate.
        if (!line)
            setFillMode(Mode == WindingMode ? 2 : 1);
        std::vector<QPointF> points;
        points.reserve(std::size_t(Count));
        for (int i = 0; i < Count; ++i)
            points.push_back(t.map(Points[i]));
        if (dashes_.empty()) {
            put(pointsRecord(line ? EmrPolyline : EmrPolygon, points));
            return;
        }
        if (!line && painter()->brush().style() != Qt::NoBrush)
            withoutPen([&] { put(pointsRecord(EmrPolygon, points)); });
        // A polygon's closing side is implied in its record, but the dashes follow an open line,
        // so the first point is repeated to dash that side too.
        if (!line)
            points.push_back(points.front());
        strokeDashed({points});
    }

    // A negative Count becomes an empty vector here, and the other overload returns on it.
    void drawPolygon(const QPoint* Points, int Count, PolygonDrawMode Mode) override
    {
        std::vector<QPointF> f(Points, Points + std::max(Count, 0));
        drawPolygon(f.data(), Count, Mode);
    }

    // The path is written between BeginPath and EndPath and then consumed by one fill or stroke
    // record. An outline whose dashes are drawn here bypasses that and goes out as lines.
    void drawPath(const QPainterPath& Path) override
    {
        if (Path.isEmpty() || invisible())
            return;
        const bool fill = painter()->brush().style() != Qt::NoBrush;
        const bool stroke = painter()->pen().style() != Qt::NoPen;
        if (!fill && !stroke)
            return;
        // Refreshes dashes_ as well, so the dashed test below must come after it.
        selectObjects(fill);
        setFillMode(Path.fillRule() == Qt::WindingFill ? 2 : 1);
        const bool dashed = stroke && !dashes_.empty();
        // A dashed outline without a fill needs no path at all; its dashes say everything.
        if (fill || !dashed) {
            put(TRecord(EmrBeginPath));
            writePath(Path, painter()->combinedTransform());
            put(TRecord(EmrEndPath));
            // StrokeAndFillPath only when the current pen can draw the outline itself; a dashed
            // outline leaves FillPath here and is added below.
            TRecord r(fill && stroke && !dashed ? EmrStrokeAndFillPath : fill ? EmrFillPath : EmrStrokePath);
            r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height()));
            put(r);
        }
        if (dashed) {
            std::vector<std::vector<QPointF>> lines;
            // Mapped to device pixels while flattening, because dashes_ is measured in device
            // pixels too.
            for (const QPolygonF& polygon : Path.toSubpathPolygons(painter()->combinedTransform()))
                lines.emplace_back(polygon.begin(), polygon.end());
            strokeDashed(lines);
        }
    }

    void drawPixmap(const QRectF& R, const QPixmap& Pixmap, const QRectF& Source) override
    {
        drawImage(R, Pixmap.toImage(), Source, Qt::AutoColor);
    }

    // Cuts out the source part, turns it when the transform does more than move and scale, and
    // writes it as an opaque bitmap or, if a pixel is translucent, as an alpha blend.
    void drawImage(const QRectF& R, const QImage& Image, const QRectF& Source, Qt::ImageConversionFlags) override
    {
        if (Image.isNull() || R.isEmpty() || invisible())
            return;
        const QTransform& t = painter()->combinedTransform();
        // ARGB32 gives the alpha test below and dib four bytes per pixel with the colours not
        // premultiplied.
        QImage part = Image.copy(Source.toAlignedRect()).convertToFormat(QImage::Format_ARGB32);
        QRectF dest = t.mapRect(R);
        if (t.type() > QTransform::TxScale) {
            // Rotated or sheared: the image is turned here and placed by its bounding box.
            const QTransform scale = QTransform::fromScale(R.width() / part.width(), R.height() / part.height());
            const QTransform turned = scale * QTransform(t.m11(), t.m12(), t.m21(), t.m22(), 0, 0);
            part = part.transformed(turned, Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
        }
        // Stops at the first pixel that is not fully opaque. An image turned above gets
        // transparent corners, so it normally takes the alpha branch.
        bool opaque = true;
        for (int y = 0; y < part.height() && opaque; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(part.constScanLine(y));
            for (int x = 0; x < part.width(); ++x)
                if (qAlpha(row[x]) != 255) {
                    opaque = false;
                    break;
                }
        }
        // An alpha blend expects colours already multiplied by their alpha; an opaque image is the
        // same either way and skips the conversion.
        if (!opaque)
            part = part.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const auto [info, bits] = dib(part);
        const int32_t x = logical(dest.left()), y = logical(dest.top());
        const int32_t cx = logical(dest.width()), cy = logical(dest.height());
        const QRect bounds = dest.toAlignedRect();
        // Resized as the painter resizes it: averaged with smooth transforms, else picked; a
        // reader's default would keep black when shrinking.
        setStretchMode(painter()->renderHints() & QPainter::SmoothPixmapTransform ? StretchHalftone
                                                                                  : StretchColorOnColor);
        if (opaque) {
            TRecord r(EmrStretchDIBits);
            // Destination corner, source corner and source size; the destination size comes later,
            // after the raster operation, as the format orders them.
            r.rect(bounds).i32(x).i32(y).i32(0).i32(0).i32(part.width()).i32(part.height());
            // The fixed part of this record is 80 bytes, so the bitmap header starts at 80 and the
            // pixels follow it. Adding a field means changing both offsets.
            r.u32(80).u32(uint32_t(info.size())).u32(uint32_t(80 + info.size())).u32(uint32_t(bits.size()));
            // 0x00CC0020 is SRCCOPY, a plain copy of the source pixels.
            r.u32(0).u32(0x00CC0020).i32(cx).i32(cy);
            r.raw(info).raw(bits);
            put(r);
        } else {
            // Source pixels carry premultiplied alpha (AC_SRC_ALPHA).
            TRecord r(EmrAlphaBlend);
            r.rect(bounds).i32(x).i32(y).i32(cx).i32(cy);
            // Blend operation "over", no flags, constant alpha 255, and per-pixel alpha switched
            // on by the final 1.
            r.u8(0).u8(0).u8(255).u8(1);
            r.i32(0).i32(0);
            // The identity transform for the source: the pixels were already turned above.
            r.f32(1).f32(0).f32(0).f32(1).f32(0).f32(0);
            r.u32(0).u32(0);
            // Here the fixed part is 108 bytes. WmfFromEmf relies on the source size standing at
            // offsets 100 and 104.
            r.u32(108).u32(uint32_t(info.size())).u32(uint32_t(108 + info.size())).u32(uint32_t(bits.size()));
            r.i32(part.width()).i32(part.height());
            r.raw(info).raw(bits);
            put(r);
        }
    }

    // Writes the text as UTF-16 with explicit advances. The origin is mapped here, while the size
    // and angle travel in the font record.
    void drawTextItem(const QPointF& P, const QTextItem& Item) override
    {
        const QString text = Item.text();
        if (text.isEmpty() || invisible())
            return;
        const QTransform& t = painter()->combinedTransform();
        const QFont font = Item.font();
        selectFont(font, t);
        const uint32_t color = colorRef(painter()->pen().color());
        // textColor_ is 64 bits wide so that its initial -1 differs from every 32-bit colour.
        if (int64_t(color) != textColor_) {
            TRecord c(EmrSetTextColor);
            c.u32(color);
            put(c);
            textColor_ = color;
        }
        const QPointF at = t.map(P);
        // Advances along the baseline in logical units, so readers place glyphs as Qt did.
        const QFontMetricsF metrics(font, device_);
        // The square root of the determinant is the mean scale of the transform: 2 across and 8
        // down count as 4.
        const double scale = std::sqrt(std::abs(t.determinant()));
        std::vector<int32_t> dx;
        dx.reserve(size_t(text.size()));
        double pos = 0;
        int32_t placed = 0;
        // Positions are rounded rather than single advances, so the error does not add up: three
        // advances of 7.3 pixels give 117, 117 and 116 units, together the 350 that 21.9 pixels
        // round to.
        for (qsizetype i = 0; i < text.size(); ++i) {
            pos += metrics.horizontalAdvance(text.at(i)) * scale;
            const int32_t next = logical(pos);
            dx.push_back(next - placed);
            placed = next;
        }
        const uint32_t n = uint32_t(text.size());
        const uint32_t offString = 76;
        // UTF-16 bytes rounded up to a multiple of four: three characters take 6 bytes and fill 8,
        // and the advances start right after them.
        const uint32_t stringBytes = (n * 2 + 3) / 4 * 4;
        const uint32_t offDx = offString + stringBytes;
        TRecord r(EmrExtTextOutW);
        r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height()));
        r.u32(1).f32(1).f32(1);
        // Reference point, character count, the string's offset and no options. offString, 76, is
        // the length of the fixed part of this record.
        r.i32(logical(at.x())).i32(logical(at.y())).u32(n).u32(offString).u32(0);
        r.i32(0).i32(0).i32(-1).i32(-1).u32(offDx);
        for (const QChar c : text)
            r.u16(c.unicode());
        // Fills the space stringBytes counted, so that the advances really begin at offDx.
        r.pad();
        for (const int32_t d : dx)
            r.i32(d);
        put(r);
    }

    QByteArray data() const { return out_; }
    bool finished() const { return finished_; }

private:
    bool invisible() const { return painter()->opacity() <= 0; }

    // Every record goes through here, so records_ matches the content of out_ when end writes it
    // into the header. finish pads and sizes the record on its way out.
    void put(TRecord R)
    {
        out_.append(R.finish());
        ++records_;
    }

    // The fixed header is 108 bytes long and the description follows it. Size and record count are
    // zero here and filled in by end.
    void writeHeader()
    {
        const QSize size = device_->Size();
        const double dpi = device_->Dpi();
        const QString desc = QString(QChar(0)) + device_->Description() + QChar(0) + QChar(0);
        // The reference device: about a million pixels at Dpi, so that its pixels per
        // millimetre keep Dpi to six digits whatever the resolution.
        const int32_t refMm = static_cast<int32_t>(std::clamp(std::round(1e6 * 25.4 / dpi), 1.0, 1e9));
        // At 96 dpi this gives 264583 millimetres and 999999 pixels, and dividing them leads back
        // to 96. WmfFromEmf recovers the resolution in just that way.
        const int32_t refPixels = static_cast<int32_t>(std::clamp(std::round(refMm * dpi / 25.4), 1.0, 2e9));
        // The frame is stored in hundredths of a millimetre: 96 pixels at 96 dpi are one inch,
        // 2540.
        const auto hundredthsMm = [dpi](int Pixels) {
            return static_cast<int32_t>(std::clamp(std::round(Pixels * 2540.0 / dpi), 1.0, 2e9));
        };
        TRecord h(EmrHeader);
        h.rect(QRect(0, 0, size.width(), size.height()));
        h.i32(0).i32(0).i32(hundredthsMm(size.width())).i32(hundredthsMm(size.height()));
        h.u32(EmfSignature).u32(0x10000).u32(0).u32(0).u16(HandleCount).u16(0);
        // The description's length in characters, its zeros included, and its offset, the 108
        // bytes of the fixed header.
        h.u32(uint32_t(desc.size())).u32(108).u32(0);
        h.i32(refPixels).i32(refPixels).i32(refMm).i32(refMm);
        h.u32(0).u32(0).u32(0);
        // At very low resolutions the millimetres times 1000 exceed 32 bits, so the product is
        // formed in 64 and capped.
        const int32_t micrometres = static_cast<int32_t>(std::min<int64_t>(int64_t(refMm) * 1000, INT32_MAX));
        h.i32(micrometres).i32(micrometres);
        for (const QChar c : desc)
            h.u16(c.unicode());
        put(h);
    }

    // Writes a record only when the mode differs from the last one written, as the two setters
    // below do.
    void setStretchMode(uint32_t Mode)
    {
        if (int(Mode) == stretchMode_)
            return;
        TRecord r(EmrSetStretchBltMode);
        r.u32(Mode);
        put(r);
        stretchMode_ = int(Mode);
    }

    void setBkMode(Qt::BGMode Mode)
    {
        // The format's numbers: 2 for opaque, 1 for transparent.
        const int m = Mode == Qt::OpaqueMode ? 2 : 1;
        if (m == bkMode_)
            return;
        TRecord r(EmrSetBkMode);
        r.u32(uint32_t(m));
        put(r);
        bkMode_ = m;
    }

    void setFillMode(int Mode)
    {
        if (Mode == fillMode_)
            return;
        TRecord r(EmrSetPolyFillMode);
        r.u32(uint32_t(Mode));
        put(r);
        fillMode_ = Mode;
    }

    // The order matters: the new object is created and selected first, and only then is the old
    // one deleted, so a selected object is not deleted. Current then holds the index into Handles,
    // not the handle itself.
    void replace(int& Current, const uint32_t (&Handles)[2], TRecord Create, uint32_t NewHandleSlot)
    {
        put(std::move(Create));
        TRecord s(EmrSelectObject);
        s.u32(Handles[NewHandleSlot]);
        put(s);
        if (Current >= 0) {
            TRecord d(EmrDeleteObject);
            d.u32(Handles[Current]);
            put(d);
        }
        Current = int(NewHandleSlot);
    }

    // Called before drawing shapes. Fill tells whether the shape has an interior; open lines are
    // recorded with the null brush.
    void selectObjects(bool Fill)
    {
        if (penDirty_)
            selectPen();
        if (Fill && brushDirty_)
            selectBrush();
        // The real brush is marked dirty because it is no longer the selected one; the next filled
        // shape selects it again.
        if (!Fill && !nullBrush_) {
            TRecord s(EmrSelectObject);
            s.u32(StockNullBrush);
            put(s);
            nullBrush_ = true;
            brushDirty_ = true;
        }
        // The background colour matters only in opaque mode, where it shows between hatch lines,
        // so it is written only then.
        if (bkMode_ == 2) {
            const uint32_t c = colorRef(background_);
            if (int64_t(c) != bkColor_) {
                TRecord r(EmrSetBkColor);
                r.u32(c);
                put(r);
                bkColor_ = c;
            }
        }
    }

    // Makes the painter's pen the selected one and decides how dashes are drawn: dashes_ stays
    // empty for a solid, absent or built-in style, and otherwise tells the drawing methods to cut
    // the line themselves.
    void selectPen()
    {
        penDirty_ = false;
        const QPen pen = painter()->pen();
        dashes_.clear();
        if (pen.style() == Qt::NoPen || pen.brush().style() == Qt::NoBrush) {
            TRecord s(EmrSelectObject);
            s.u32(StockNullPen);
            put(s);
            // The null pen is already selected at this point, so the old pen can be deleted. With
            // -1 the next pen starts again at the first handle.
            if (penHandle_ >= 0) {
                TRecord d(EmrDeleteObject);
                d.u32(PenHandles[penHandle_]);
                put(d);
                penHandle_ = -1;
            }
            return;
        }
        // A cosmetic pen keeps its width whatever the transform is; a width of zero counts as one
        // too.
        const bool cosmetic = pen.isCosmetic() || pen.widthF() == 0;
        const double scale = std::sqrt(std::abs(painter()->combinedTransform().determinant()));
        // The pen's width in device pixels: the unit of its dash pattern.
        const double pixels = cosmetic ? std::max(pen.widthF(), 1.0) : pen.widthF() * scale;
        // The antialiased surface's patterns (in pen widths) are a geometric pen's built-in
        // styles, which other readers draw as we do. Every other pattern is drawn here as its
        // dashes with a solid pen: other readers scale a cosmetic pen's stock styles and style
        // entries by the mapping to logical units (drawing them solid), and a stock style's own
        // pattern is not Qt's.
        const QList<qreal> pattern = pen.style() == Qt::SolidLine ? QList<qreal>() : pen.dashPattern();
        uint32_t style = PsSolid;
        if (!pattern.isEmpty()) {
            style = builtInDashStyle(pattern);
            if (style == PsSolid) {
                // Qt gives dash lengths in pen widths; times the width in pixels they match the
                // mapped points. A pattern of 4, 2 with a pen 3 pixels wide becomes 12 and 6.
                for (const qreal length : pattern)
                    dashes_.push_back(length * pixels);
                dashOffset_ = pen.dashOffset() * pixels;
            }
        }
        // Geometric, a cosmetic pen too: other readers take a cosmetic pen's width of one in
        // logical units, a sixteenth of a pixel, and may leave such lines out.
        style |= PsGeometric;
        style |= pen.capStyle() == Qt::FlatCap ? PsEndCapFlat : pen.capStyle() == Qt::SquareCap ? PsEndCapSquare : 0u;
        style |= pen.joinStyle() == Qt::BevelJoin                                          ? PsJoinBevel
                 : pen.joinStyle() == Qt::MiterJoin || pen.joinStyle() == Qt::SvgMiterJoin ? PsJoinMiter
                                                                                           : 0u;
        // At least one logical unit, as a very thin pen would otherwise round to zero.
        const auto width = uint32_t(std::max(1, logical(pixels)));
        TRecord r(EmrExtCreatePen);
        // Takes the handle not in use; with no pen yet, index -1, that is the first.
        const uint32_t slot = penHandle_ == 0 ? 1 : 0;
        // No brush bitmap, so both of its lengths are zero and its offsets point at the record's
        // end, 52 bytes.
        r.u32(PenHandles[slot]).u32(52).u32(0).u32(52).u32(0);
        r.u32(style).u32(width).u32(0).u32(colorRef(pen.color())).u32(0).u32(0);
        replace(penHandle_, PenHandles, std::move(r), slot);
    }

    // The outlines (device pixels) as the current pen's dashes, in poly-polyline records.
    void strokeDashed(const std::vector<std::vector<QPointF>>& Lines)
    {
        // Dashes off the picture are left out, a pen's width around it kept.
        const double margin = std::max(1.0, painter()->pen().widthF()
                                                * std::sqrt(std::abs(painter()->combinedTransform().determinant())));
        const QRectF keep = QRectF(QPointF(0, 0), QSizeF(device_->Size())).adjusted(-margin, -margin, margin, margin);
        std::vector<std::vector<QPointF>> dashes;
        for (const std::vector<QPointF>& line : Lines)
            for (std::vector<QPointF>& dash : dashesOf(line, dashes_, dashOffset_, keep))
                dashes.push_back(std::move(dash));
        for (std::size_t first = 0; first < dashes.size();) {
            std::size_t last = first, points = 0;
            // Fills a record up to MaxRecordPoints. The test on the first line lets a single line
            // longer than the limit through in a record of its own; without it the loop would not
            // advance.
            while (last < dashes.size() && (last == first || points + dashes[last].size() <= MaxRecordPoints))
                points += dashes[last++].size();
            TRecord r(EmrPolyPolyline);
            r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height()));
            // Number of lines and total points, followed by the length of each line and then by
            // the points, which is why the dashes are walked twice.
            r.u32(uint32_t(last - first)).u32(uint32_t(points));
            for (std::size_t i = first; i < last; ++i)
                r.u32(uint32_t(dashes[i].size()));
            for (std::size_t i = first; i < last; ++i)
                for (const QPointF& p : dashes[i])
                    r.i32(logical(p.x())).i32(logical(p.y()));
            put(r);
            first = last;
        }
    }

    // Fills drawn under a dashed pen leave their outline to strokeDashed.
    void withoutPen(const std::function<void()>& Fill)
    {
        TRecord none(EmrSelectObject);
        none.u32(StockNullPen);
        put(none);
        Fill();
        TRecord back(EmrSelectObject);
        // penHandle_ is valid here: the callers come only with dashes to draw, and selectPen
        // leaves dashes only after creating a pen.
        back.u32(PenHandles[penHandle_]);
        put(back);
    }

    // Maps the painter's brush to a solid, hatched or null brush. Qt styles without a case of
    // their own become solid in the brush's colour.
    void selectBrush()
    {
        brushDirty_ = false;
        nullBrush_ = false;
        const QBrush brush = painter()->brush();
        // Style 0 is solid, 1 null and 2 hatched; hatch counts only with style 2.
        uint32_t style = 0, hatch = 0;
        QColor color = brush.color();
        switch (brush.style()) {
        case Qt::NoBrush: style = 1; break;
        case Qt::HorPattern:
            style = 2;
            hatch = 0;
            break;
        case Qt::VerPattern:
            style = 2;
            hatch = 1;
            break;
        case Qt::FDiagPattern:
            style = 2;
            hatch = 2;
            break;
        case Qt::BDiagPattern:
            style = 2;
            hatch = 3;
            break;
        case Qt::CrossPattern:
            style = 2;
            hatch = 4;
            break;
        case Qt::DiagCrossPattern:
            style = 2;
            hatch = 5;
            break;
        case Qt::LinearGradientPattern:
        case Qt::RadialGradientPattern:
        case Qt::ConicalGradientPattern:
            // These brushes have no gradients, so the colour of the first stop stands for the
            // whole gradient.
            if (const QGradient* g = brush.gradient(); g && !g->stops().isEmpty())
                color = g->stops().front().second;
            break;
        default: break;
        }
        // The records carry no alpha, so a fully transparent colour would come out as a solid
        // fill; it becomes the null brush instead.
        if (style == 0 && color.alpha() == 0)
            style = 1;
        // brushHandle_ keeps its object for now; replace deletes it when the next real brush
        // arrives.
        if (style == 1) {
            nullBrush_ = true;
            TRecord s(EmrSelectObject);
            s.u32(StockNullBrush);
            put(s);
            brushDirty_ = false;
            return;
        }
        TRecord r(EmrCreateBrushIndirect);
        const uint32_t slot = brushHandle_ == 0 ? 1 : 0;
        r.u32(BrushHandles[slot]).u32(style).u32(colorRef(color)).u32(hatch);
        replace(brushHandle_, BrushHandles, std::move(r), slot);
    }

    // Selects a font whose height and angle already include the transform, because only the text's
    // origin is mapped, not its shape.
    void selectFont(const QFont& Font, const QTransform& T)
    {
        const double scale = std::sqrt(std::abs(T.determinant()));
        // A font sized in points is converted through the resolution: 10 points at 96 dpi are
        // 13.33 pixels.
        const double pixels = Font.pixelSize() > 0 ? Font.pixelSize() : Font.pointSizeF() * device_->Dpi() / 72.0;
        // A negative height asks for the character height without internal leading, which is what
        // a Qt pixel size means. 13.33 pixels become -213.
        const int32_t height = -std::max(1, logical(pixels * scale));
        const double angle = std::atan2(T.m12(), T.m11()) * 180.0 / M_PI;
        // Tenths of a degree, counter-clockwise, whereas a Qt angle grows clockwise on a downward
        // y axis; a painter turned by 90 degrees gives -900.
        const int32_t escapement = static_cast<int32_t>(std::lround(-angle * 10));
        // Height and angle are part of the key because the same QFont needs another record under
        // another scale or turn.
        const QString key = Font.key() + QString::number(height) + QLatin1Char('/') + QString::number(escapement);
        if (!fontDirty_ && key == fontKey_)
            return;
        fontDirty_ = false;
        if (key == fontKey_)
            return;
        fontKey_ = key;
        TRecord r(EmrExtCreateFontIndirectW);
        const uint32_t slot = fontHandle_ == 0 ? 1 : 0;
        r.u32(FontHandles[slot]);
        r.i32(height).i32(0).i32(escapement).i32(escapement).i32(Font.weight());
        r.u8(Font.italic() ? 1 : 0).u8(Font.underline() ? 1 : 0).u8(Font.strikeOut() ? 1 : 0).u8(ansiCharset());
        // Output and clipping precision stay at their defaults; quality 3 turns smoothing off and
        // 4 asks for it.
        r.u8(0).u8(0).u8(Font.styleStrategy() & QFont::NoAntialias ? 3 : 4).u8(0);
        // The face name field holds 32 characters, the last of which must be zero, so a longer
        // name is cut.
        const QString face = Font.family().left(31);
        for (int i = 0; i < 32; ++i)
            r.u16(i < face.size() ? face.at(i).unicode() : 0);
        replace(fontHandle_, FontHandles, std::move(r), slot);
    }

    // Translates path elements to move, line and curve records, joining runs of the same kind into
    // one record. The caller puts it between BeginPath and EndPath.
    void writePath(const QPainterPath& Path, const QTransform& T)
    {
        const int n = Path.elementCount();
        QPointF start;
        bool open = false;
        for (int i = 0; i < n;) {
            const QPainterPath::Element e = Path.elementAt(i);
            if (e.isMoveTo()) {
                // Qt has no close element: a subpath that returns to its start is taken as closed.
                // CloseFigure then joins the two ends instead of leaving two caps. The test has to
                // come before start is overwritten.
                if (open && T.map(start) == T.map(QPointF(Path.elementAt(i - 1))))
                    put(TRecord(EmrCloseFigure));
                start = e;
                const QPointF p = T.map(QPointF(e));
                TRecord m(EmrMoveToEx);
                m.i32(logical(p.x())).i32(logical(p.y()));
                put(m);
                open = true;
                ++i;
            } else if (e.isLineTo()) {
                std::vector<QPointF> pts;
                for (; i < n && Path.elementAt(i).isLineTo(); ++i)
                    pts.push_back(T.map(QPointF(Path.elementAt(i))));
                put(pointsRecord(EmrPolylineTo, pts));
            } else if (e.isCurveTo()) {
                std::vector<QPointF> pts;
                // A curve is three elements, two control points and the end, while only the first
                // reports isCurveTo; hence the steps of three.
                for (; i + 2 < n && Path.elementAt(i).isCurveTo(); i += 3)
                    for (int k = 0; k < 3; ++k)
                        pts.push_back(T.map(QPointF(Path.elementAt(i + k))));
                if (pts.empty()) {
                    ++i; // a truncated curve
                    continue;
                }
                put(pointsRecord(EmrPolyBezierTo, pts));
            } else {
                ++i;
            }
        }
        // The last subpath has no move after it to close it, so it is checked here.
        if (open && n > 1 && T.map(start) == T.map(QPointF(Path.elementAt(n - 1))))
            put(TRecord(EmrCloseFigure));
    }

    // The layout shared by the polygon, polyline, line-to and curve-to records: bounds, count,
    // points. The bounds are the whole picture rather than those of the shape. Points must already
    // be in device pixels.
    TRecord pointsRecord(uint32_t Type, const std::vector<QPointF>& Points)
    {
        TRecord r(Type);
        r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height())).u32(uint32_t(Points.size()));
        for (const QPointF& p : Points)
            r.i32(logical(p.x())).i32(logical(p.y()));
        return r;
    }

    // The clip goes out after a reset to no clip: a rectangle as a clip rectangle, which every
    // reader honours, any other shape as a path selected with SelectClipPath: exact in logical
    // units, and understood by readers that ignore clip regions.
    void updateClip()
    {
        TRecord reset(EmrExtSelectClipRgn);
        // No region data with mode 5, copy, which takes the clip away. WmfFromEmf treats this
        // record as the start of a new clip.
        reset.u32(0).u32(5);
        put(reset);
        if (!painter()->hasClipping())
            return;
        // clipPath is in the painter's coordinates and is mapped like the points of any shape.
        const QPainterPath path = painter()->combinedTransform().map(painter()->clipPath());
        if (const std::optional<QRectF> box = asRectangle(path)) {
            TRecord clip(EmrIntersectClipRect);
            clip.i32(logical(box->left())).i32(logical(box->top())).i32(logical(box->right()));
            clip.i32(logical(box->bottom()));
            put(clip);
            return;
        }
        std::vector<TRecord> figures;
        for (const QPolygonF& polygon : path.toSubpathPolygons()) {
            std::vector<QPointF> points(polygon.begin(), polygon.end());
            // The polygon record closes itself, so the repeated first point is dropped before the
            // corners are counted; fewer than three enclose no area.
            if (points.size() > 1 && points.front() == points.back())
                points.pop_back();
            if (points.size() >= 3)
                figures.push_back(pointsRecord(EmrPolygon, points));
        }
        if (figures.empty()) {
            // An empty path would leave no clip at all; an empty rectangle lets nothing through.
            TRecord none(EmrIntersectClipRect);
            none.i32(0).i32(0).i32(0).i32(0);
            put(none);
            return;
        }
        put(TRecord(EmrBeginPath));
        for (TRecord& figure : figures)
            put(std::move(figure));
        put(TRecord(EmrEndPath));
        // SelectClipPath fills the path by the current fill mode, so the mode must be written
        // before it. setFillMode remembers the value, and the next shape changes it back if it
        // needs to.
        setFillMode(path.fillRule() == Qt::WindingFill ? 2 : 1);
        // With no clip left, AND and COPY agree; AND is what every reader supports.
        TRecord select(EmrSelectClipPath);
        select.u32(1);
        put(select);
    }

    // Not owned: the recorder owns this engine and outlives it.
    TEmfRecorder* device_;
    QByteArray out_;
    uint32_t records_ = 0;
    bool finished_ = false;
    // Index, 0 or 1, into the handle pair of each kind, or -1 when no such object exists.
    int penHandle_ = -1, brushHandle_ = -1, fontHandle_ = -1;
    // nullBrush_ tells that the stock null brush is the selected one, which saves selecting it
    // again for each open line.
    bool penDirty_ = true, brushDirty_ = true, fontDirty_ = true, nullBrush_ = false;
    // The pen's dash pattern in device pixels when its dashes are drawn here, else empty.
    std::vector<double> dashes_;
    // In device pixels like dashes_, and meaningful only while dashes_ is not empty.
    double dashOffset_ = 0;
    QString fontKey_;
    int64_t textColor_ = -1, bkColor_ = -1;
    int bkMode_ = -1, fillMode_ = -1, stretchMode_ = -1;
    QColor background_ = Qt::white;
};

TEmfRecorder::TEmfRecorder(const QSize& Size, double Dpi, const QString& Description)
    : size_(Size), dpi_(Dpi), description_(Description)
{
    // The size limit leaves room for coordinates outside the picture, and a resolution that is
    // zero, negative or not finite would spoil the divisions in the header.
    if (Size.width() < 1 || Size.height() < 1 || Size.width() > MaxSide || Size.height() > MaxSide
        || !std::isfinite(Dpi) || Dpi <= 0 || Dpi > 1e6)
        throw EEmfRecorderError(EmfRecorderTexts::SBadSize.arg(Size.width()).arg(Size.height()));
    // Created only after the checks; the engine keeps a plain pointer to this recorder.
    engine_ = std::make_unique<TEmfPaintEngine>(this);
}

TEmfRecorder::~TEmfRecorder() = default;

QPaintEngine* TEmfRecorder::paintEngine() const { return engine_.get(); }

// The QPainter must have ended first: before that the header's totals are zero and the end record
// is absent. A recorder never painted on throws as well.
QByteArray TEmfRecorder::Data() const
{
    if (engine_->isActive() || !engine_->finished())
        throw EEmfRecorderError(EmfRecorderTexts::SNotFinished);
    return engine_->data();
}

int TEmfRecorder::metric(PaintDeviceMetric Metric) const
{
    switch (Metric) {
    case PdmWidth: return size_.width();
    case PdmHeight: return size_.height();
    // Millimetres follow from the size and the resolution: 960 pixels at 96 dpi are 254.
    case PdmWidthMM: return static_cast<int>(std::lround(size_.width() * 25.4 / dpi_));
    case PdmHeightMM: return static_cast<int>(std::lround(size_.height() * 25.4 / dpi_));
    // QPaintDevice reports colours as an int, so a 32-bit device answers the largest one.
    case PdmNumColors: return std::numeric_limits<int>::max();
    case PdmDepth: return 32;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY: return static_cast<int>(std::lround(dpi_));
    case PdmDevicePixelRatio: return 1;
    case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
    default: return 0;
    }
}

// --- Windows metafiles ---------------------------------------------------------------------------
// The recorder's enhanced metafile rewritten as a placeable Windows metafile, the simpler record
// set: coordinates become 16-bit, paths become polygons and polylines (curves flattened), a path
// clip clip rectangles of whole pixels, extended pens solid plain pens (a dashed line its
// dashes), wide text ANSI text, and translucent bitmaps opaque ones over white.

namespace {

const QString SWmfBadInput = QStringLiteral("Метафайл не может быть преобразован в формат WMF");
const QString SWmfTooLarge = QStringLiteral("Рисунок слишком велик для формата WMF");
// Rectangles a clip is written with at most (pixel rows of a clip 4,096 pixels high, two each).
constexpr qsizetype MaxClipRects = 8192;

// Collects WMF records in body_ while tracking what the file header needs: the longest record and
// the largest size the object table reached. finish puts the two headers in front. Positions
// handed to poly, polyPolygon and select must already be in WMF units or slots.
class TWmfWriter {
public:
    TWmfWriter(double Scale) : scale_(Scale) {}

    // Logical units of the recorder to a 16-bit WMF coordinate; what does not fit is clamped, as
    // wrapping would throw the point to the other side.
    int16_t c(int32_t Logical) const
    {
        return int16_t(std::clamp<double>(std::round(Logical * scale_), -32767, 32767));
    }
    // The same conversion without rounding, for lines that are still to be flattened or cut into
    // dashes.
    QPointF p(int32_t X, int32_t Y) const { return {X * scale_, Y * scale_}; }

    // A record of function Func with 16-bit parameters and raw bytes after them.
    void rec(uint16_t Func, std::initializer_list<int16_t> Params, const QByteArray& Tail = {})
    {
        QByteArray r;
        // Length in 16-bit words: two for the length itself, one for the function, then the
        // parameters and the tail. Three parameters with a tail of 5 bytes give 3 + 3 + 3 = 9.
        const auto words = uint32_t(3 + Params.size() + (Tail.size() + 1) / 2);
        put32(r, words);
        put16(r, Func);
        for (const int16_t v : Params)
            put16(r, uint16_t(v));
        r.append(Tail);
        // Makes good the half word that the rounding above already counted.
        if (r.size() % 2)
            r.append('\0');
        body_.append(r);
        maxRecord_ = std::max(maxRecord_, words);
    }
    static void put16(QByteArray& B, uint16_t V)
    {
        char b[2];
        qToLittleEndian(V, b);
        B.append(b, 2);
    }
    static void put32(QByteArray& B, uint32_t V)
    {
        char b[4];
        qToLittleEndian(V, b);
        B.append(b, 4);
    }
    static int16_t lo(uint32_t V) { return int16_t(V & 0xFFFF); }
    static int16_t hi(uint32_t V) { return int16_t(V >> 16); }

    // The lowest free slot of the object table, as players assign it.
    int create(uint16_t Func, std::initializer_list<int16_t> Params, const QByteArray& Tail = {})
    {
        int slot = 0;
        while (slot < int(used_.size()) && used_[std::size_t(slot)])
            ++slot;
        if (slot == int(used_.size()))
            used_.push_back(true);
        used_[std::size_t(slot)] = true;
        // The table never shrinks, so its size is the largest number of slots needed at once,
        // which the header has to announce.
        objects_ = std::max(objects_, int(used_.size()));
        rec(Func, Params, Tail);
        return slot;
    }
    // Ignores slots that are unknown or already free; a second delete could otherwise hit an
    // object that has since taken the slot.
    void remove(int Slot)
    {
        if (Slot < 0 || Slot >= int(used_.size()) || !used_[std::size_t(Slot)])
            return;
        rec(0x01F0, {int16_t(Slot)});
        used_[std::size_t(Slot)] = false;
    }
    // A slot of -1 means there is nothing to select, so callers can pass their not-yet-set slots.
    void select(int Slot)
    {
        if (Slot >= 0)
            rec(0x012D, {int16_t(Slot)});
    }

    void poly(uint16_t Func, const std::vector<QPointF>& Points)
    {
        QByteArray tail;
        // The count is a signed 16-bit number and the record's points follow it, so a longer line
        // is cut after 32000 points.
        const std::size_t n = std::min<std::size_t>(Points.size(), 32000);
        for (std::size_t i = 0; i < n; ++i) {
            put16(tail, uint16_t(clampPixel(Points[i].x())));
            put16(tail, uint16_t(clampPixel(Points[i].y())));
        }
        rec(Func, {int16_t(n)}, tail);
    }
    void polyPolygon(const std::vector<std::vector<QPointF>>& Figures)
    {
        QByteArray counts, points;
        int polys = 0;
        std::size_t total = 0;
        for (const auto& f : Figures) {
            // Figures of fewer than two points, and those that would take the total past 32000,
            // are left out; the ones that fit still go in.
            if (f.size() < 2 || total + f.size() > 32000)
                continue;
            put16(counts, uint16_t(f.size()));
            for (const QPointF& q : f) {
                put16(points, uint16_t(clampPixel(q.x())));
                put16(points, uint16_t(clampPixel(q.y())));
            }
            total += f.size();
            ++polys;
        }
        // All counts come first and then all points, hence the two buffers. Without a usable
        // figure no record is written.
        if (polys > 0)
            rec(0x0538, {int16_t(polys)}, counts + points);
    }
    static int16_t clampPixel(double V) { return int16_t(std::clamp<double>(std::round(V), -32767, 32767)); }

    // The region (in pixels, PerPixel units each) as the clip: its bounding box intersected, then
    // every rectangle of the box the region leaves out excluded. Readers honour these records where
    // they ignore selected region objects.
    void clipTo(const QRegion& Pixels, double PerPixel)
    {
        const auto rect = [&](uint16_t Func, const QRect& R) {
            // WMF stores parameters last to first: bottom, right, top, left. QRect's bottom and
            // right are inclusive while the record's are not, hence the added 1.
            rec(Func, {clampPixel((R.bottom() + 1.0) * PerPixel), clampPixel((R.right() + 1.0) * PerPixel),
                       clampPixel(R.top() * PerPixel), clampPixel(R.left() * PerPixel)});
        };
        const QRect box = Pixels.boundingRect();
        if (box.isEmpty()) {
            // An empty region must hide everything, so the clip is intersected with a rectangle of
            // no size.
            rec(0x0416, {0, 0, 0, 0});
            return;
        }
        rect(0x0416, box);
        const QRegion outside = QRegion(box).subtracted(Pixels);
        qsizetype count = 0;
        for (const QRect& r : outside) {
            // Pieces past the limit stay inside the clip, which bounds the record count for a
            // ragged shape.
            if (++count > MaxClipRects)
                break;
            rect(0x0415, r);
        }
    }

    // Closes the body with the end record, then builds the 22-byte placeable header and the
    // 18-byte standard header. Called once, after the last record.
    QByteArray finish(int16_t Width, int16_t Height, uint16_t Inch)
    {
        rec(0x0000, {});
        QByteArray out;
        put32(out, 0x9AC6CDD7u);
        put16(out, 0);
        for (const int16_t v : {int16_t(0), int16_t(0), Width, Height})
            put16(out, uint16_t(v));
        put16(out, Inch);
        put32(out, 0);
        // The checksum is the XOR of the ten words before it, so it must be taken after they are
        // all written.
        uint16_t sum = 0;
        for (int i = 0; i < 10; ++i)
            sum ^= qFromLittleEndian<uint16_t>(out.constData() + 2 * i);
        put16(out, sum);
        QByteArray header;
        // A metafile in memory order, a header of 9 words, and format version 0x300.
        for (const uint16_t v : {uint16_t(1), uint16_t(9), uint16_t(0x300)})
            put16(header, v);
        // The length in words of the standard header and the body; the placeable header in front
        // is not counted.
        put32(header, uint32_t((18 + body_.size()) / 2));
        put16(header, uint16_t(std::max(objects_, 1)));
        put32(header, maxRecord_);
        put16(header, 0);
        return out + header + body_;
    }

private:
    double scale_;
    QByteArray body_;
    // Three words is the length of the shortest record, one without parameters.
    uint32_t maxRecord_ = 3;
    // True for each object slot in use; the index is the slot number.
    std::vector<bool> used_;
    int objects_ = 0;
};

// The points of a cubic curve, flattened into Out (the start left out).
void flattenCubic(const QPointF& A, const QPointF& B, const QPointF& C, const QPointF& D, std::vector<QPointF>& Out)
{
    // Qt does the flattening. Its first point is the curve's start, which the caller already has,
    // so the loop begins at 1.
    QPainterPath path(A);
    path.cubicTo(B, C, D);
    const QPolygonF poly = path.toSubpathPolygons().value(0);
    for (qsizetype i = 1; i < poly.size(); ++i)
        Out.push_back(poly[i]);
}

} // namespace

// Reads the records once in order and writes their WMF counterparts. Objects are followed through
// slot maps and the current path is collected in figures until a fill, stroke or clip uses it. It
// is tuned to what TEmfRecorder writes; record types without a case are passed over, and malformed
// lengths throw EEmfRecorderError.
QByteArray WmfFromEmf(const QByteArray& Emf)
{
    const auto* d = reinterpret_cast<const uchar*>(Emf.constData());
    const qint64 total = Emf.size();
    // Each read through here is checked against the end of the data; r-relative offsets can
    // therefore be read before the record's own length is tested.
    const auto u32 = [&](qint64 At) -> uint32_t {
        if (At < 0 || At + 4 > total)
            throw EEmfRecorderError(SWmfBadInput);
        return qFromLittleEndian<uint32_t>(d + At);
    };
    const auto i32 = [&](qint64 At) { return int32_t(u32(At)); };
    // 88 bytes is the length of the basic header; type 1 must come first and the signature stands
    // at offset 40.
    if (total < 88 || u32(0) != 1 || u32(40) != EmfSignature)
        throw EEmfRecorderError(SWmfBadInput);
    // The picture's pixels: the device size of the bounds; logical units are Sub per pixel.
    const int32_t width = std::max(1, i32(16) - i32(8) + 1), height = std::max(1, i32(20) - i32(12) + 1);
    // The reference device's millimetres and pixels, held to at least 1 because they are divided
    // by each other.
    const double mmW = std::max(1, i32(80)), pxW = std::max(1, i32(72));
    const double dpi = pxW / mmW * 25.4;
    // As many WMF units per pixel (up to Sub) as keep the picture within 16-bit coordinates and
    // its units per inch within the header's 16 bits; fewer than one for a picture over 32,000
    // pixels a side, then a whole number of units per inch so that the size stays exact.
    double perPixel = std::min({double(Sub), 32000.0 / std::max(width, height), 65535.0 / dpi});
    if (perPixel >= 1) {
        perPixel = std::floor(perPixel);
    } else {
        // With 40000 pixels at 96 dpi the limit is 0.8; 96 * 0.8 = 76.8 is cut to 76 units per
        // inch, so a pixel is 76 / 96 of a unit.
        const double inch = std::floor(dpi * perPixel);
        if (inch < 1)
            throw EEmfRecorderError(SWmfTooLarge);
        perPixel = inch / dpi;
    }
    // The writer converts from logical units, of which there are Sub in a pixel.
    TWmfWriter w(perPixel / Sub);
    const auto wmfSide = [&](int32_t Pixels) { return int16_t(std::min(32767L, std::lround(Pixels * perPixel))); };
    w.rec(0x0103, {8}); // anisotropic
    w.rec(0x020B, {0, 0});
    // Window origin and extent, again with y before x. A viewport is left to the player, which
    // scales the window to the size it wants.
    w.rec(0x020C, {wmfSide(height), wmfSide(width)});

    std::map<uint32_t, int> wmfSlots; // recorder handles to WMF wmfSlots
    // The WMF slots selected at the moment, and those of the two stock objects, which are created
    // on first use; -1 for none.
    int pen = -1, brush = -1, font = -1, nullPen = -1, nullBrush = -1;
    // The state records of the moment, played again after a restore that drops a clip.
    std::map<uint16_t, std::pair<int16_t, int16_t>> state;
    // Writes a state record and remembers it by its function number, so that resetClip can repeat
    // it. Two tells whether B belongs to the record, as with the two halves of a colour.
    const auto setState = [&](uint16_t Func, int16_t A, int16_t B, bool Two) {
        state[Func] = {A, B};
        if (Two)
            w.rec(Func, {A, B});
        else
            w.rec(Func, {A});
    };
    bool clipSaved = false;
    // A clip replaces the one before: the level saved before it is restored, then saved again.
    const auto resetClip = [&] {
        // Restoring is the way to get rid of a clip here, but it also undoes modes, colours and
        // selected objects set since the save. That is why they are all written again below.
        if (clipSaved)
            w.rec(0x0127, {-1});
        w.rec(0x001E, {});
        clipSaved = true;
        // The colour records take two parameters, the mode records one.
        for (const auto& [func, v] : state) {
            if (func == 0x0209 || func == 0x0201)
                w.rec(func, {v.first, v.second});
            else
                w.rec(func, {v.first});
        }
        for (const int slot : {pen, brush, font})
            w.select(slot);
    };
    const auto stock = [&](uint32_t Index) -> int {
        // WMF has no stock objects, so a null pen (style 5) or null brush (style 1) is created
        // once and kept. Other stock indices give -1, which select ignores.
        if (Index == 8) {
            if (nullPen < 0)
                nullPen = w.create(0x02FA, {5, 0, 0, 0, 0});
            return nullPen;
        }
        if (Index == 5) {
            if (nullBrush < 0)
                nullBrush = w.create(0x02FC, {1, 0, 0, 0});
            return nullBrush;
        }
        return -1;
    };
    // Binds a recorder handle to its new slot, deleting the object a reused handle stood for
    // before.
    const auto adopt = [&](uint32_t Handle, int Slot) {
        const auto old = wmfSlots.find(Handle);
        if (old != wmfSlots.end())
            w.remove(old->second);
        wmfSlots[Handle] = Slot;
    };

    // Dash patterns of the recorder's pens in WMF units, and the selected pen's: such lines go
    // out as their dashes, as readers draw a dashed pen wider than a pixel solid and a pixel-wide
    // one with their own pattern.
    // With each, the pen's width: dashes farther off the picture are left out.
    std::map<uint32_t, std::pair<std::vector<double>, double>> penDashes;
    std::vector<double> dashes;
    QRectF keep;
    // Without a pattern the line goes out whole as a polyline; otherwise each dash is a polyline
    // of its own.
    const auto stroke = [&](const std::vector<QPointF>& Line) {
        if (dashes.empty())
            w.poly(0x0325, Line);
        else
            for (const std::vector<QPointF>& dash : dashesOf(Line, dashes, 0, keep))
                w.poly(0x0325, dash);
    };
    // Repeats the first point, since a polyline record does not close itself.
    const auto closedLine = [](std::vector<QPointF> Line) {
        if (Line.size() > 1)
            Line.push_back(Line.front());
        return Line;
    };

    // The path being built. figures and closed run in parallel and must grow together; an empty
    // last figure means the next line starts a new one.
    std::vector<std::vector<QPointF>> figures;
    std::vector<bool> closed;
    bool inPath = false;
    QPointF current;
    const auto figure = [&]() -> std::vector<QPointF>& {
        // A figure begun without a move starts at the current point, for instance after
        // CloseFigure.
        if (figures.empty() || figures.back().empty()) {
            if (figures.empty()) {
                figures.emplace_back();
                closed.push_back(false);
            }
            figures.back().push_back(current);
        }
        return figures.back();
    };

    qint64 pos = 0;
    while (pos + 8 <= total) {
        const uint32_t type = u32(pos), size = u32(pos + 4);
        // A length below 8 would keep the loop from advancing, and one past the end would read
        // foreign bytes; both are refused before the record is touched.
        if (size < 8 || size % 4 || size > total - pos)
            throw EEmfRecorderError(SWmfBadInput);
        const qint64 r = pos;
        pos += size;
        // Reads a count and that many 32-bit points in WMF units. The count is tested against the
        // record's length first, so a wrong one cannot cause a huge allocation.
        const auto points = [&](qint64 CountAt) {
            const uint32_t n = u32(r + CountAt);
            if (n > (size - CountAt - 4) / 8)
                throw EEmfRecorderError(SWmfBadInput);
            std::vector<QPointF> pts;
            for (uint32_t i = 0; i < n; ++i)
                pts.push_back(w.p(i32(r + CountAt + 4 + 8 * i), i32(r + CountAt + 8 + 8 * i)));
            return pts;
        };
        switch (type) {
        // Stops the loop, so bytes after the end record are not read.
        case EmrEof: pos = total; break;
        case EmrPolygon:
        case EmrPolyline: {
            const std::vector<QPointF> pts = points(24);
            if (inPath) {
                figures.push_back(pts);
                closed.push_back(type == EmrPolygon);
                // The empty figure keeps a following line from being joined to this polygon or
                // polyline.
                figures.emplace_back();
                closed.push_back(false);
            } else if (dashes.empty()) {
                w.poly(type == EmrPolygon ? 0x0324 : 0x0325, pts);
            } else if (type == EmrPolygon) {
                // Fill first without an outline, then the outline as dashes on top, with the pen
                // selected again in between.
                w.select(stock(8));
                w.poly(0x0324, pts);
                w.select(pen);
                stroke(closedLine(pts));
            } else {
                stroke(pts);
            }
            if (!pts.empty())
                current = pts.back();
            break;
        }
        case EmrPolyPolyline: {
            const uint32_t lines = u32(r + 24), count = u32(r + 28);
            // The counts are held against the record's length in an order that rules out a
            // negative remainder: 32 fixed bytes, 4 per line, then 8 per point.
            if (size < 32 || lines > (size - 32) / 4 || count > (size - 32 - 4 * qint64(lines)) / 8)
                throw EEmfRecorderError(SWmfBadInput);
            qint64 at = r + 32 + 4 * qint64(lines);
            uint32_t used = 0;
            for (uint32_t k = 0; k < lines; ++k) {
                const uint32_t n = u32(r + 32 + 4 * qint64(k));
                // The lines together may not use more points than the record announced.
                if (n > count - used)
                    throw EEmfRecorderError(SWmfBadInput);
                std::vector<QPointF> line;
                for (uint32_t i = 0; i < n; ++i, at += 8)
                    line.push_back(w.p(i32(at), i32(at + 4)));
                used += n;
                if (inPath) {
                    figures.push_back(line);
                    closed.push_back(false);
                } else {
                    stroke(line);
                }
                if (!line.empty())
                    current = line.back();
            }
            if (inPath) {
                figures.emplace_back();
                closed.push_back(false);
            }
            break;
        }
        case EmrMoveToEx:
            current = w.p(i32(r + 8), i32(r + 12));
            if (inPath) {
                // Inside a path a move opens a new figure with the current point as its first.
                figures.emplace_back(1, current);
                closed.push_back(false);
            } else {
                w.rec(0x0214, {TWmfWriter::clampPixel(current.y()), TWmfWriter::clampPixel(current.x())});
            }
            break;
        case EmrPolylineTo:
        case EmrPolyBezierTo: {
            const std::vector<QPointF> pts = points(24);
            std::vector<QPointF> line;
            if (type == EmrPolylineTo) {
                line = pts;
            } else {
                QPointF from = current;
                for (std::size_t i = 0; i + 2 < pts.size(); i += 3) {
                    // Each curve starts where the one before it ended; three points make one
                    // curve.
                    flattenCubic(from, pts[i], pts[i + 1], pts[i + 2], line);
                    from = pts[i + 2];
                }
            }
            if (inPath) {
                std::vector<QPointF>& f = figure();
                f.insert(f.end(), line.begin(), line.end());
            } else {
                // These records leave out their starting point, which is the current position, so
                // it is put in front.
                line.insert(line.begin(), current);
                stroke(line);
            }
            if (!line.empty())
                current = line.back();
            break;
        }
        case EmrBeginPath:
            inPath = true;
            figures.clear();
            closed.clear();
            break;
        case EmrEndPath: inPath = false; break;
        case EmrCloseFigure:
            if (!figures.empty()) {
                // Marks the figure closed, takes the current point back to its start as the format
                // says, and opens an empty figure for what follows.
                closed.back() = true;
                if (!figures.back().empty())
                    current = figures.back().front();
                figures.emplace_back();
                closed.push_back(false);
            }
            break;
        case EmrFillPath:
        case EmrStrokeAndFillPath:
        case EmrStrokePath: {
            const bool fill = type != EmrStrokePath, outline = type != EmrFillPath;
            if (fill) {
                // The polygon record draws its outline with the selected pen, so the null pen is
                // used when no outline is wanted or when the outline follows as dashes.
                const bool penless = type == EmrFillPath || !dashes.empty();
                if (penless)
                    w.select(stock(8));
                w.polyPolygon(figures);
                if (penless)
                    w.select(pen);
            }
            // Strokes the figures one by one when the polygon record above has not drawn the
            // outline. Only figures marked closed get their closing side.
            if (outline && (!fill || !dashes.empty()))
                for (std::size_t i = 0; i < figures.size(); ++i)
                    if (figures[i].size() > 1)
                        stroke(closed[i] ? closedLine(figures[i]) : figures[i]);
            figures.clear();
            closed.clear();
            break;
        }
        case EmrSelectClipPath: {
            // Within the level the reset before it saved (the recorder resets every clip first);
            // the path is flattened to whole pixels.
            const bool winding = state.count(0x0106) && state[0x0106].first == 2;
            QPainterPath path;
            path.setFillRule(winding ? Qt::WindingFill : Qt::OddEvenFill);
            // Regions are made of whole numbers, so the points go back from WMF units to pixels;
            // clipTo multiplies by perPixel again.
            const QTransform toPixels = QTransform::fromScale(1 / perPixel, 1 / perPixel);
            for (const auto& f : figures)
                if (f.size() > 2)
                    path.addPolygon(toPixels.map(QPolygonF(QList<QPointF>(f.begin(), f.end()))));
            figures.clear();
            closed.clear();
            QRegion region;
            // Combining by XOR keeps the odd-even rule: a polygon inside another cuts a hole. The
            // winding rule takes the whole path as one polygon instead.
            for (const QPolygonF& polygon : path.toFillPolygons())
                region = region.xored(QRegion(polygon.toPolygon(), path.fillRule()));
            w.clipTo(winding ? QRegion(path.toFillPolygon().toPolygon(), Qt::WindingFill) : region, perPixel);
            break;
        }
        case EmrIntersectClipRect:
            // Left, top, right and bottom stand at offsets 8 to 20 and go out in reverse order.
            w.rec(0x0416, {w.c(i32(r + 20)), w.c(i32(r + 16)), w.c(i32(r + 12)), w.c(i32(r + 8))});
            break;
        case EmrExtSelectClipRgn: {
            // Only replacing clips are recorded: the region, or none.
            resetClip();
            // Less than the 32 bytes of a region header means no region, so the reset above was
            // all that was asked.
            if (u32(r + 8) < 32)
                break;
            // The rectangles are device pixels.
            const uint32_t count = u32(r + 16 + 8);
            if (count > (size - 48) / 16)
                throw EEmfRecorderError(SWmfBadInput);
            QRegion region;
            for (uint32_t k = 0; k < std::min<uint32_t>(count, 4096); ++k) {
                const qint64 at = r + 48 + 16 * qint64(k);
                // Right and bottom of the stored rectangles lie outside the region, while QRect's
                // corner points lie inside, hence the -1. At most 4096 rectangles are read.
                region += QRect(QPoint(i32(at), i32(at + 4)), QPoint(i32(at + 8) - 1, i32(at + 12) - 1));
            }
            w.clipTo(region, perPixel);
            break;
        }
        case EmrSetBkMode: setState(0x0102, int16_t(u32(r + 8)), 0, false); break;
        case EmrSetPolyFillMode: setState(0x0106, int16_t(u32(r + 8)), 0, false); break;
        case EmrSetStretchBltMode: setState(0x0107, int16_t(u32(r + 8)), 0, false); break;
        case EmrSetTextAlign: setState(0x012E, int16_t(u32(r + 8)), 0, false); break;
        case EmrSetTextColor:
        case EmrSetBkColor: {
            const uint32_t color = u32(r + 8);
            setState(type == EmrSetTextColor ? 0x0209 : 0x0201, TWmfWriter::lo(color), TWmfWriter::hi(color), true);
            break;
        }
        case EmrSelectObject: {
            const uint32_t h = u32(r + 8);
            int slot = -1;
            if (h & 0x80000000u)
                slot = stock(h & 0x7FFFFFFFu);
            else if (wmfSlots.count(h))
                slot = wmfSlots[h];
            w.select(slot);
            // The handle tells what kind of object was selected. The slot is remembered so that
            // resetClip and the path cases can select it again, and a pen also brings its dash
            // pattern and the area in which dashes are kept.
            if (h == 0x80000008u || h == PenHandles[0] || h == PenHandles[1]) {
                pen = slot;
                const auto [pattern, reach] = penDashes.count(h) ? penDashes[h] : std::pair(std::vector<double>(), 0.0);
                dashes = pattern;
                keep = QRectF(0, 0, width * perPixel, height * perPixel).adjusted(-reach, -reach, reach, reach);
            } else if (h == 0x80000005u || h == BrushHandles[0] || h == BrushHandles[1])
                brush = slot;
            else if (h == FontHandles[0] || h == FontHandles[1])
                font = slot;
            break;
        }
        case EmrDeleteObject: {
            // A handle without a slot is ignored. The recorder deletes an object only after
            // selecting its successor, so the slot is no longer in use here.
            const auto it = wmfSlots.find(u32(r + 8));
            if (it != wmfSlots.end()) {
                w.remove(it->second);
                wmfSlots.erase(it);
            }
            break;
        }
        case EmrCreateBrushIndirect: {
            const uint32_t color = u32(r + 16);
            // Style and hatch have the same numbers in both formats; the colour is split into its
            // low and high word.
            adopt(u32(r + 8), w.create(0x02FC, {int16_t(u32(r + 12)), TWmfWriter::lo(color), TWmfWriter::hi(color),
                                                int16_t(u32(r + 20))}));
            break;
        }
        case EmrExtCreatePen: {
            const uint32_t style = u32(r + 28), color = u32(r + 40);
            const bool geometric = style & PsGeometric;
            // The dash pattern in WMF units: a geometric pen's in its width or logical units, a
            // cosmetic one's in device pixels; the pen itself then solid.
            const uint32_t kind = style & 0x0F;
            const double logicalUnit = perPixel / Sub;
            const double penWidth = std::max(1u, u32(r + 32)) * logicalUnit;
            std::vector<double> pattern;
            if (kind >= uint32_t(psDash) && kind <= uint32_t(psDashDotDot)) {
                const QPen stock = geometric ? MakeGdipPen(0, TPenStyle(kind), 1) : MakeGdiPen(0, TPenStyle(kind), 1);
                // Pattern lengths are in pen widths for a geometric pen and in device pixels for a
                // cosmetic one, so each kind has its own factor.
                for (const qreal e : stock.dashPattern())
                    pattern.push_back(e * (geometric ? penWidth : perPixel));
            } else if (kind == PsUserStyle) {
                // The pen's own dash lengths: the count at 48 and the entries from 52 on, checked
                // against the record's length first.
                const uint32_t n = u32(r + 48);
                if (size < 52 || n > (size - 52) / 4)
                    throw EEmfRecorderError(SWmfBadInput);
                for (uint32_t i = 0; i < n; ++i)
                    pattern.push_back(u32(r + 52 + 4 * qint64(i)) * (geometric ? logicalUnit : perPixel));
            }
            // Once dashes are drawn by stroke the pen itself must be solid, or each dash would be
            // dashed again.
            const uint16_t dash = pattern.empty() && kind != PsUserStyle ? uint16_t(kind) : 0;
            const int16_t width = geometric ? w.c(int32_t(u32(r + 32))) : 1;
            adopt(u32(r + 8), w.create(0x02FA, {int16_t(dash | (style & 0xFF00)), width, 0, TWmfWriter::lo(color),
                                                TWmfWriter::hi(color)}));
            // Written for solid pens as well, with an empty pattern, so that a reused handle does
            // not keep the dashes of the pen before.
            penDashes[u32(r + 8)] = {pattern, std::max(penWidth, perPixel)};
            break;
        }
        case EmrExtCreateFontIndirectW: {
            QByteArray face = ToAnsi(QString::fromUtf16(reinterpret_cast<const char16_t*>(Emf.constData() + r + 40),
                                                        qsizetype(std::min<uint32_t>(32, (size - 40) / 2))));
            // Cuts the name at its first zero and at 31 bytes, then fills up to 32, so the field
            // always ends with a zero.
            face = face.left(face.indexOf('\0') < 0 ? 31 : face.indexOf('\0')).left(31);
            face.append(QByteArray(32 - face.size(), '\0'));
            QByteArray tail;
            // The eight one-byte fields from italic to pitch have the same order in both formats
            // and are copied as they are.
            for (qint64 at = r + 32; at < r + 40; ++at)
                tail.append(char(d[at]));
            // The text records' bytes are in the process's code page, whatever the EMF said.
            tail[3] = char(ansiCharset());
            tail.append(face);
            adopt(u32(r + 8), w.create(0x02FB,
                                       {w.c(i32(r + 12)), w.c(i32(r + 16)), int16_t(i32(r + 20)), int16_t(i32(r + 24)),
                                        int16_t(i32(r + 28))},
                                       tail));
            break;
        }
        case EmrExtTextOutW: {
            const int32_t x = i32(r + 36), y = i32(r + 40);
            const uint32_t n = u32(r + 44), offString = u32(r + 48), options = u32(r + 52), offDx = u32(r + 72);
            // String and advances must both lie inside the record; an offset of zero for the
            // advances means there are none.
            if (n > 8192 || offString + qint64(n) * 2 > size || (offDx != 0 && offDx + qint64(n) * 4 > size))
                throw EEmfRecorderError(SWmfBadInput);
            const QString text =
                QString::fromUtf16(reinterpret_cast<const char16_t*>(Emf.constData() + r + offString), qsizetype(n));
            QByteArray tail;
            // Options 2 and 4, opaque background and clipping, are the ones that use the
            // rectangle; WMF stores it only with one of them.
            const bool box = options & 6;
            if (box)
                for (const qint64 at : {56, 60, 64, 68})
                    TWmfWriter::put16(tail, uint16_t(w.c(i32(r + at))));
            QByteArray ansi = ToAnsi(text);
            const qsizetype count = std::min<qsizetype>(ansi.size(), n);
            ansi.truncate(count);
            tail.append(ansi);
            // WMF data is counted in words, so an odd string gets a filling byte before the
            // advances.
            if (tail.size() % 2)
                tail.append('\0');
            // There is one advance per character, so they are written only when the code page took
            // one byte for each; otherwise the player spaces the text itself.
            if (offDx != 0 && count == qsizetype(n)) {
                // Advances summed in logical units, so that rounding does not drift along the line.
                int64_t sum = 0;
                int16_t placed = 0;
                for (uint32_t i = 0; i < n; ++i) {
                    sum += i32(r + offDx + 4 * i);
                    // At half a WMF unit per logical unit, three advances of 3 give the positions
                    // 2, 3 and 5, so 2, 1 and 2 are written; rounding each alone would give 6 in
                    // all.
                    const int16_t at = w.c(int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)));
                    TWmfWriter::put16(tail, uint16_t(at - placed));
                    placed = at;
                }
            }
            w.rec(0x0A32, {w.c(y), w.c(x), int16_t(count), int16_t(options & 0xFFFF)}, tail);
            break;
        }
        case EmrStretchDIBits:
        case EmrAlphaBlend: {
            const bool alpha = type == EmrAlphaBlend;
            const int32_t xd = i32(r + 24), yd = i32(r + 28);
            // The two records hold the same values at different offsets, as drawImage wrote them;
            // from here on they are handled alike.
            const int32_t cxd = alpha ? i32(r + 32) : i32(r + 72), cyd = alpha ? i32(r + 36) : i32(r + 76);
            const int32_t xs = alpha ? i32(r + 44) : i32(r + 32), ys = alpha ? i32(r + 48) : i32(r + 36);
            const int32_t cxs = alpha ? i32(r + 100) : i32(r + 40), cys = alpha ? i32(r + 104) : i32(r + 44);
            const uint32_t offBmi = u32(r + (alpha ? 84 : 48)), cbBmi = u32(r + (alpha ? 88 : 52));
            const uint32_t offBits = u32(r + (alpha ? 92 : 56)), cbBits = u32(r + (alpha ? 96 : 60));
            // Added in 64 bits, so large offsets cannot wrap round and pass the test.
            if (qint64(offBmi) + cbBmi > size || qint64(offBits) + cbBits > size)
                throw EEmfRecorderError(SWmfBadInput);
            QByteArray dib = Emf.mid(r + offBmi, cbBmi);
            QByteArray bits = Emf.mid(r + offBits, cbBits);
            if (alpha) // premultiplied pixels over white
                for (qsizetype i = 0; i + 3 < bits.size(); i += 4) {
                    const int a = uchar(bits[i + 3]);
                    // The colours are already multiplied by alpha, so white only has to fill the
                    // rest: black at alpha 128 becomes 0 + 255 - 128 = 127. The bound of 255
                    // covers colours larger than their alpha.
                    for (int k = 0; k < 3; ++k)
                        bits[i + k] = char(std::min(255, uchar(bits[i + k]) + 255 - a));
                    bits[i + 3] = '\0';
                }
            // A blended bitmap is opaque by now and is simply copied; the other keeps the raster
            // operation it came with.
            const uint32_t rop = alpha ? 0x00CC0020u : u32(r + 68);
            // Parameters again run last to first, ending with the destination corner. Source sizes
            // stay in bitmap pixels, while the destination is converted to WMF units.
            w.rec(0x0F43,
                  {TWmfWriter::lo(rop), TWmfWriter::hi(rop), int16_t(alpha ? 0 : u32(r + 64)), int16_t(cys),
                   int16_t(cxs), int16_t(ys), int16_t(xs), w.c(cyd), w.c(cxd), w.c(yd), w.c(xd)},
                  dib + bits);
            break;
        }
        default: break;
        }
    }
    // The units per inch fix the printed size: at 96 dpi and 16 units per pixel they are 1536.
    return w.finish(wmfSide(width), wmfSide(height), uint16_t(std::clamp(std::lround(dpi * perPixel), 1L, 65535L)));
}

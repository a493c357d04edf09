// Enhanced Metafile recording: every QPainter call becomes EMF records in device pixels times
// Sub. Objects are re-created only when the painter's pen, brush or font changed since the
// last drawing record.
#include "EmfRecorder.h"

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
#include <limits>
#include <vector>

namespace {

// Logical units per device pixel.
constexpr int Sub = 16;
// Pixel sizes whose logical coordinates still fit 32 bits with room for strokes outside.
constexpr int MaxSide = std::numeric_limits<int32_t>::max() / Sub / 4;

enum : uint32_t {
    EmrHeader = 1,
    EmrPolygon = 3,
    EmrPolyline = 4,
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

constexpr uint32_t StretchColorOnColor = 3;
constexpr uint32_t StretchHalftone = 4;
// Extended pen styles.
constexpr uint32_t PsSolid = 0;
constexpr uint32_t PsUserStyle = 7;
constexpr uint32_t PsEndCapSquare = 0x100;
constexpr uint32_t PsEndCapFlat = 0x200;
constexpr uint32_t PsJoinBevel = 0x1000;
constexpr uint32_t PsJoinMiter = 0x2000;
constexpr uint32_t PsGeometric = 0x10000;
// Readers take at most this many style entries.
constexpr qsizetype MaxStyleEntries = 16;

constexpr uint32_t StockNullBrush = 0x80000005u;
constexpr uint32_t StockNullPen = 0x80000008u;
constexpr uint32_t EmfSignature = 0x464D4520u;

// Handles: two per object kind, used in turn so the new object exists before the old goes.
constexpr uint32_t PenHandles[2] = {1, 2};
constexpr uint32_t BrushHandles[2] = {3, 4};
constexpr uint32_t FontHandles[2] = {5, 6};
constexpr uint16_t HandleCount = 7;

uint32_t colorRef(const QColor& C)
{
    const QRgb rgb = C.rgb();
    return uint32_t(qRed(rgb)) | (uint32_t(qGreen(rgb)) << 8) | (uint32_t(qBlue(rgb)) << 16);
}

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
    explicit TRecord(uint32_t Type) { u32(Type).u32(0); }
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
    TRecord& rect(const QRect& R) { return i32(R.left()).i32(R.top()).i32(R.right()).i32(R.bottom()); }
    TRecord& pad()
    {
        while (bytes_.size() % 4)
            bytes_.append('\0');
        return *this;
    }
    qsizetype size() const { return bytes_.size(); }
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
    for (const TPenStyle s : {psDash, psDot, psDashDot, psDashDotDot})
        if (MakeGdipPen(0, s, 1).dashPattern() == Pattern)
            return s;
    return PsSolid;
}

// The stock style of the one-pixel device pen whose pixel pattern is Pattern, or PsSolid.
uint32_t devicePenStyle(const QList<qreal>& Pattern)
{
    for (const TPenStyle s : {psDash, psDot, psDashDot, psDashDotDot})
        if (MakeGdiPen(0, s, 1).dashPattern() == Pattern)
            return s;
    return PsSolid;
}

// The stock style of Qt's own dash styles, or PsSolid for the others.
uint32_t qtDashStyle(Qt::PenStyle Style)
{
    switch (Style) {
    case Qt::DashLine: return psDash;
    case Qt::DotLine: return psDot;
    case Qt::DashDotLine: return psDashDot;
    case Qt::DashDotDotLine: return psDashDotDot;
    default: return PsSolid;
    }
}

} // namespace

class TEmfPaintEngine : public QPaintEngine {
public:
    explicit TEmfPaintEngine(TEmfRecorder* Device) : QPaintEngine(AllFeatures), device_(Device) {}

    bool begin(QPaintDevice*) override
    {
        out_.clear();
        records_ = 0;
        penHandle_ = brushHandle_ = fontHandle_ = -1;
        penDirty_ = brushDirty_ = fontDirty_ = true;
        textColor_ = bkColor_ = -1;
        bkMode_ = fillMode_ = stretchMode_ = -1;
        writeHeader();
        // Sub logical units to the pixel.
        TRecord m(EmrSetMapMode);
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
        setBkMode(Qt::TransparentMode);
        finished_ = false;
        return true;
    }

    bool end() override
    {
        TRecord e(EmrEof);
        e.u32(0).u32(16).u32(20);
        put(e);
        // Size and record count in the header.
        qToLittleEndian(static_cast<uint32_t>(out_.size()), out_.data() + 48);
        qToLittleEndian(static_cast<uint32_t>(records_), out_.data() + 52);
        finished_ = true;
        return true;
    }

    Type type() const override { return QPaintEngine::User; }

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
        if (flags & DirtyBackground)
            background_ = State.backgroundBrush().color();
        if (flags & (DirtyClipPath | DirtyClipRegion | DirtyClipEnabled))
            updateClip();
    }

    void drawPolygon(const QPointF* Points, int Count, PolygonDrawMode Mode) override
    {
        if (Count <= 0 || invisible())
            return;
        const QTransform& t = painter()->combinedTransform();
        const bool line = Mode == PolylineMode;
        selectObjects(!line);
        if (!line)
            setFillMode(Mode == WindingMode ? 2 : 1);
        TRecord r(line ? EmrPolyline : EmrPolygon);
        r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height())).u32(uint32_t(Count));
        for (int i = 0; i < Count; ++i) {
            const QPointF p = t.map(Points[i]);
            r.i32(logical(p.x())).i32(logical(p.y()));
        }
        put(r);
    }

    void drawPolygon(const QPoint* Points, int Count, PolygonDrawMode Mode) override
    {
        std::vector<QPointF> f(Points, Points + std::max(Count, 0));
        drawPolygon(f.data(), Count, Mode);
    }

    void drawPath(const QPainterPath& Path) override
    {
        if (Path.isEmpty() || invisible())
            return;
        const bool fill = painter()->brush().style() != Qt::NoBrush;
        const bool stroke = painter()->pen().style() != Qt::NoPen;
        if (!fill && !stroke)
            return;
        selectObjects(fill);
        setFillMode(Path.fillRule() == Qt::WindingFill ? 2 : 1);
        put(TRecord(EmrBeginPath));
        writePath(Path, painter()->combinedTransform());
        put(TRecord(EmrEndPath));
        TRecord r(fill && stroke ? EmrStrokeAndFillPath : fill ? EmrFillPath : EmrStrokePath);
        r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height()));
        put(r);
    }

    void drawPixmap(const QRectF& R, const QPixmap& Pixmap, const QRectF& Source) override
    {
        drawImage(R, Pixmap.toImage(), Source, Qt::AutoColor);
    }

    void drawImage(const QRectF& R, const QImage& Image, const QRectF& Source, Qt::ImageConversionFlags) override
    {
        if (Image.isNull() || R.isEmpty() || invisible())
            return;
        const QTransform& t = painter()->combinedTransform();
        QImage part = Image.copy(Source.toAlignedRect()).convertToFormat(QImage::Format_ARGB32);
        QRectF dest = t.mapRect(R);
        if (t.type() > QTransform::TxScale) {
            // Rotated or sheared: the image is turned here and placed by its bounding box.
            const QTransform scale = QTransform::fromScale(R.width() / part.width(), R.height() / part.height());
            const QTransform turned = scale * QTransform(t.m11(), t.m12(), t.m21(), t.m22(), 0, 0);
            part = part.transformed(turned, Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
        }
        bool opaque = true;
        for (int y = 0; y < part.height() && opaque; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(part.constScanLine(y));
            for (int x = 0; x < part.width(); ++x)
                if (qAlpha(row[x]) != 255) {
                    opaque = false;
                    break;
                }
        }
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
            r.rect(bounds).i32(x).i32(y).i32(0).i32(0).i32(part.width()).i32(part.height());
            r.u32(80).u32(uint32_t(info.size())).u32(uint32_t(80 + info.size())).u32(uint32_t(bits.size()));
            r.u32(0).u32(0x00CC0020).i32(cx).i32(cy);
            r.raw(info).raw(bits);
            put(r);
        } else {
            // Source pixels carry premultiplied alpha (AC_SRC_ALPHA).
            TRecord r(EmrAlphaBlend);
            r.rect(bounds).i32(x).i32(y).i32(cx).i32(cy);
            r.u8(0).u8(0).u8(255).u8(1);
            r.i32(0).i32(0);
            r.f32(1).f32(0).f32(0).f32(1).f32(0).f32(0);
            r.u32(0).u32(0);
            r.u32(108).u32(uint32_t(info.size())).u32(uint32_t(108 + info.size())).u32(uint32_t(bits.size()));
            r.i32(part.width()).i32(part.height());
            r.raw(info).raw(bits);
            put(r);
        }
    }

    void drawTextItem(const QPointF& P, const QTextItem& Item) override
    {
        const QString text = Item.text();
        if (text.isEmpty() || invisible())
            return;
        const QTransform& t = painter()->combinedTransform();
        const QFont font = Item.font();
        selectFont(font, t);
        const uint32_t color = colorRef(painter()->pen().color());
        if (int64_t(color) != textColor_) {
            TRecord c(EmrSetTextColor);
            c.u32(color);
            put(c);
            textColor_ = color;
        }
        const QPointF at = t.map(P);
        // Advances along the baseline in logical units, so readers place glyphs as Qt did.
        const QFontMetricsF metrics(font, device_);
        const double scale = std::sqrt(std::abs(t.determinant()));
        std::vector<int32_t> dx;
        dx.reserve(size_t(text.size()));
        double pos = 0;
        int32_t placed = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            pos += metrics.horizontalAdvance(text.at(i)) * scale;
            const int32_t next = logical(pos);
            dx.push_back(next - placed);
            placed = next;
        }
        const uint32_t n = uint32_t(text.size());
        const uint32_t offString = 76;
        const uint32_t stringBytes = (n * 2 + 3) / 4 * 4;
        const uint32_t offDx = offString + stringBytes;
        TRecord r(EmrExtTextOutW);
        r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height()));
        r.u32(1).f32(1).f32(1);
        r.i32(logical(at.x())).i32(logical(at.y())).u32(n).u32(offString).u32(0);
        r.i32(0).i32(0).i32(-1).i32(-1).u32(offDx);
        for (const QChar c : text)
            r.u16(c.unicode());
        r.pad();
        for (const int32_t d : dx)
            r.i32(d);
        put(r);
    }

    QByteArray data() const { return out_; }
    bool finished() const { return finished_; }

private:
    bool invisible() const { return painter()->opacity() <= 0; }

    void put(TRecord R)
    {
        out_.append(R.finish());
        ++records_;
    }

    void writeHeader()
    {
        const QSize size = device_->Size();
        const double dpi = device_->Dpi();
        const QString desc = QString(QChar(0)) + device_->Description() + QChar(0) + QChar(0);
        // The reference device: about a million pixels at Dpi, so that its pixels per
        // millimetre keep Dpi to six digits whatever the resolution.
        const int32_t refMm = static_cast<int32_t>(std::clamp(std::round(1e6 * 25.4 / dpi), 1.0, 1e9));
        const int32_t refPixels = static_cast<int32_t>(std::clamp(std::round(refMm * dpi / 25.4), 1.0, 2e9));
        const auto hundredthsMm = [dpi](int Pixels) {
            return static_cast<int32_t>(std::clamp(std::round(Pixels * 2540.0 / dpi), 1.0, 2e9));
        };
        TRecord h(EmrHeader);
        h.rect(QRect(0, 0, size.width(), size.height()));
        h.i32(0).i32(0).i32(hundredthsMm(size.width())).i32(hundredthsMm(size.height()));
        h.u32(EmfSignature).u32(0x10000).u32(0).u32(0).u16(HandleCount).u16(0);
        h.u32(uint32_t(desc.size())).u32(108).u32(0);
        h.i32(refPixels).i32(refPixels).i32(refMm).i32(refMm);
        h.u32(0).u32(0).u32(0);
        const int32_t micrometres = static_cast<int32_t>(std::min<int64_t>(int64_t(refMm) * 1000, INT32_MAX));
        h.i32(micrometres).i32(micrometres);
        for (const QChar c : desc)
            h.u16(c.unicode());
        put(h);
    }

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

    void selectObjects(bool Fill)
    {
        if (penDirty_)
            selectPen();
        if (Fill && brushDirty_)
            selectBrush();
        if (!Fill && !nullBrush_) {
            TRecord s(EmrSelectObject);
            s.u32(StockNullBrush);
            put(s);
            nullBrush_ = true;
            brushDirty_ = true;
        }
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

    void selectPen()
    {
        penDirty_ = false;
        const QPen pen = painter()->pen();
        if (pen.style() == Qt::NoPen || pen.brush().style() == Qt::NoBrush) {
            TRecord s(EmrSelectObject);
            s.u32(StockNullPen);
            put(s);
            if (penHandle_ >= 0) {
                TRecord d(EmrDeleteObject);
                d.u32(PenHandles[penHandle_]);
                put(d);
                penHandle_ = -1;
            }
            return;
        }
        const bool cosmetic = pen.isCosmetic() || pen.widthF() == 0;
        const double scale = std::sqrt(std::abs(painter()->combinedTransform().determinant()));
        // The pen's width in device pixels: the unit of its dash pattern.
        const double pixels = cosmetic ? std::max(pen.widthF(), 1.0) : pen.widthF() * scale;
        // Stock styles wherever one matches, as other readers draw those dashed and style entries
        // often solid: the one-pixel device pen's patterns and Qt's own dash styles one pixel wide
        // as the cosmetic styles of those kinds; the antialiased surface's patterns (in pen
        // widths) as a geometric pen's built-in styles. Other patterns, Qt's own on wider pens
        // included (a built-in style's gaps of one width vanish under square caps), become style
        // entries in logical units as drawn here.
        const QList<qreal> pattern = pen.style() == Qt::SolidLine ? QList<qreal>() : pen.dashPattern();
        uint32_t style = PsSolid;
        std::vector<uint32_t> entries;
        const bool onePixel = pixels <= 1.5;
        const uint32_t qtStyle = qtDashStyle(pen.style());
        const uint32_t deviceStyle = onePixel ? qtStyle != PsSolid ? qtStyle : devicePenStyle(pattern) : PsSolid;
        if (deviceStyle != PsSolid) {
            TRecord r(EmrExtCreatePen);
            const uint32_t slot = penHandle_ == 0 ? 1 : 0;
            r.u32(PenHandles[slot]).u32(52).u32(0).u32(52).u32(0);
            r.u32(deviceStyle).u32(1).u32(0).u32(colorRef(pen.color())).u32(0).u32(0);
            replace(penHandle_, PenHandles, std::move(r), slot);
            return;
        }
        if (!pattern.isEmpty()) {
            style = builtInDashStyle(pattern);
            if (style == PsSolid) {
                for (qsizetype i = 0; i + 1 < pattern.size() && i + 1 < MaxStyleEntries; i += 2)
                    for (const qreal length : {pattern[i], pattern[i + 1]})
                        entries.push_back(uint32_t(std::max(1, logical(std::max(0.0, length) * pixels))));
                style = entries.empty() ? PsSolid : PsUserStyle;
            }
        }
        const bool geometric = !cosmetic || style != PsSolid;
        uint32_t width = 1;
        if (geometric) {
            style |= PsGeometric;
            style |= pen.capStyle() == Qt::FlatCap     ? PsEndCapFlat
                     : pen.capStyle() == Qt::SquareCap ? PsEndCapSquare
                                                       : 0u;
            style |= pen.joinStyle() == Qt::BevelJoin                                          ? PsJoinBevel
                     : pen.joinStyle() == Qt::MiterJoin || pen.joinStyle() == Qt::SvgMiterJoin ? PsJoinMiter
                                                                                               : 0u;
            width = uint32_t(std::max(1, logical(pixels)));
        }
        TRecord r(EmrExtCreatePen);
        const uint32_t slot = penHandle_ == 0 ? 1 : 0;
        const auto size = uint32_t(52 + 4 * entries.size());
        r.u32(PenHandles[slot]).u32(size).u32(0).u32(size).u32(0);
        r.u32(style).u32(width).u32(0).u32(colorRef(pen.color())).u32(0).u32(uint32_t(entries.size()));
        for (const uint32_t e : entries)
            r.u32(e);
        replace(penHandle_, PenHandles, std::move(r), slot);
    }

    void selectBrush()
    {
        brushDirty_ = false;
        nullBrush_ = false;
        const QBrush brush = painter()->brush();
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
            if (const QGradient* g = brush.gradient(); g && !g->stops().isEmpty())
                color = g->stops().front().second;
            break;
        default: break;
        }
        if (style == 0 && color.alpha() == 0)
            style = 1;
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

    void selectFont(const QFont& Font, const QTransform& T)
    {
        const double scale = std::sqrt(std::abs(T.determinant()));
        const double pixels = Font.pixelSize() > 0 ? Font.pixelSize() : Font.pointSizeF() * device_->Dpi() / 72.0;
        const int32_t height = -std::max(1, logical(pixels * scale));
        const double angle = std::atan2(T.m12(), T.m11()) * 180.0 / M_PI;
        const int32_t escapement = static_cast<int32_t>(std::lround(-angle * 10));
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
        r.u8(Font.italic() ? 1 : 0).u8(Font.underline() ? 1 : 0).u8(Font.strikeOut() ? 1 : 0).u8(1);
        r.u8(0).u8(0).u8(Font.styleStrategy() & QFont::NoAntialias ? 3 : 4).u8(0);
        const QString face = Font.family().left(31);
        for (int i = 0; i < 32; ++i)
            r.u16(i < face.size() ? face.at(i).unicode() : 0);
        replace(fontHandle_, FontHandles, std::move(r), slot);
    }

    void writePath(const QPainterPath& Path, const QTransform& T)
    {
        const int n = Path.elementCount();
        QPointF start;
        bool open = false;
        for (int i = 0; i < n;) {
            const QPainterPath::Element e = Path.elementAt(i);
            if (e.isMoveTo()) {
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
        if (open && n > 1 && T.map(start) == T.map(QPointF(Path.elementAt(n - 1))))
            put(TRecord(EmrCloseFigure));
    }

    TRecord pointsRecord(uint32_t Type, const std::vector<QPointF>& Points)
    {
        TRecord r(Type);
        r.rect(QRect(0, 0, device_->Size().width(), device_->Size().height())).u32(uint32_t(Points.size()));
        for (const QPointF& p : Points)
            r.i32(logical(p.x())).i32(logical(p.y()));
        return r;
    }

    // The clip goes out as a path selected with SelectClipPath after a reset to no clip: exact in
    // logical units, and understood by readers that ignore clip regions.
    void updateClip()
    {
        TRecord reset(EmrExtSelectClipRgn);
        reset.u32(0).u32(5);
        put(reset);
        if (!painter()->hasClipping())
            return;
        const QPainterPath path = painter()->combinedTransform().map(painter()->clipPath());
        std::vector<TRecord> figures;
        for (const QPolygonF& polygon : path.toSubpathPolygons()) {
            std::vector<QPointF> points(polygon.begin(), polygon.end());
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
        setFillMode(path.fillRule() == Qt::WindingFill ? 2 : 1);
        // With no clip left, AND and COPY agree; AND is what every reader supports.
        TRecord select(EmrSelectClipPath);
        select.u32(1);
        put(select);
    }

    TEmfRecorder* device_;
    QByteArray out_;
    uint32_t records_ = 0;
    bool finished_ = false;
    int penHandle_ = -1, brushHandle_ = -1, fontHandle_ = -1;
    bool penDirty_ = true, brushDirty_ = true, fontDirty_ = true, nullBrush_ = false;
    QString fontKey_;
    int64_t textColor_ = -1, bkColor_ = -1;
    int bkMode_ = -1, fillMode_ = -1, stretchMode_ = -1;
    QColor background_ = Qt::white;
};

TEmfRecorder::TEmfRecorder(const QSize& Size, double Dpi, const QString& Description)
    : size_(Size), dpi_(Dpi), description_(Description)
{
    if (Size.width() < 1 || Size.height() < 1 || Size.width() > MaxSide || Size.height() > MaxSide
        || !std::isfinite(Dpi) || Dpi <= 0 || Dpi > 1e6)
        throw EEmfRecorderError(EmfRecorderTexts::SBadSize.arg(Size.width()).arg(Size.height()));
    engine_ = std::make_unique<TEmfPaintEngine>(this);
}

TEmfRecorder::~TEmfRecorder() = default;

QPaintEngine* TEmfRecorder::paintEngine() const { return engine_.get(); }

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
    case PdmWidthMM: return static_cast<int>(std::lround(size_.width() * 25.4 / dpi_));
    case PdmHeightMM: return static_cast<int>(std::lround(size_.height() * 25.4 / dpi_));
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

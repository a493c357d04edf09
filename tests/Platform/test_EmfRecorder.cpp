// The EMF recorder: pictures played back by the metafile player match the same drawing made on
// an image; the header describes size, resolution and comment; bad sizes are refused.
#include "AnsiCodePage.h"
#include "Canvas.h"
#include "EmfRecorder.h"
#include "MetaPlay.h"

#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using Scene = std::function<void(QPainter&)>;

// The reference picture: Qt paints the scene directly on white, in the same size and pixel format
// that played() uses, so the two can be compared pixel by pixel.
QImage onImage(const QSize& Size, const Scene& Draw)
{
    QImage img(Size, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    Draw(p);
    return img;
}

// Records the scene and returns the finished file. Coordinates in the scene are pixels of Size,
// whatever the Dpi.
QByteArray onEmf(const QSize& Size, const Scene& Draw, double Dpi = 96, const QString& Description = {})
{
    TEmfRecorder emf(Size, Dpi, Description);
    {
        // The inner block ends the painter before Data() is called, since Data() throws while a
        // painter is still active on the recorder.
        QPainter p(&emf);
        Draw(p);
    }
    return emf.Data();
}

// Takes EMF and WMF bytes alike and stretches the picture over the whole image, so the same
// comparisons serve both formats.
QImage played(const QByteArray& Emf, const QSize& Size)
{
    QImage img(Size, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    PlayMetafile(p, Emf, QRectF(QPointF(0, 0), QSizeF(Size)));
    return img;
}

// The share of pixels whose colours differ clearly (edges may fall on either side).
double differing(const QImage& A, const QImage& B)
{
    int bad = 0;
    for (int y = 0; y < A.height(); ++y)
        for (int x = 0; x < A.width(); ++x) {
            const QRgb a = A.pixel(x, y), b = B.pixel(x, y);
            // The three channel differences are added, and a sum up to 96 still counts as equal: a
            // shift of 32 in each channel passes, while black against white gives 765.
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 96)
                ++bad;
        }
    // The loops run over A's size, so B must be at least as large, and an empty A would divide by
    // zero.
    return double(bad) / (A.width() * A.height());
}

std::vector<uint32_t> recordTypes(const QByteArray& Emf)
{
    std::vector<uint32_t> types;
    qsizetype pos = 0;
    // A record starts with its type and its size in bytes, four bytes each, and the size includes
    // those eight.
    while (pos + 8 <= Emf.size()) {
        const uint32_t type = qFromLittleEndian<uint32_t>(Emf.constData() + pos);
        const uint32_t size = qFromLittleEndian<uint32_t>(Emf.constData() + pos + 4);
        EXPECT_TRUE(size >= 8 && size % 4 == 0 && size <= Emf.size() - pos) << "record at " << pos;
        // The expectation above reports a bad size but does not stop the walk. Going on with a
        // size of 0 would loop forever, and a size that is too large would step past the end.
        if (size < 8 || size > Emf.size() - pos)
            break;
        types.push_back(type);
        pos += size;
    }
    // The records must fill the file exactly; stray bytes at the end, or a walk broken off early,
    // show up here.
    EXPECT_EQ(pos, Emf.size());
    return types;
}

// The pen records: style, width and style entries of each extended pen.
struct ExtPen {
    uint32_t style, width;
    std::vector<uint32_t> entries;
};
std::vector<ExtPen> extPens(const QByteArray& Emf)
{
    std::vector<ExtPen> pens;
    for (qsizetype pos = 0; pos + 8 <= Emf.size();) {
        const uchar* r = reinterpret_cast<const uchar*>(Emf.constData() + pos);
        const uint32_t size = qFromLittleEndian<uint32_t>(r + 4);
        if (size < 8 || size > Emf.size() - pos)
            break;
        // Up to its style entries a pen record takes 52 bytes, the last four being their count, so
        // a shorter record is skipped rather than read beyond its end.
        if (qFromLittleEndian<uint32_t>(r) == 95 && size >= 52) {
            ExtPen pen{qFromLittleEndian<uint32_t>(r + 28), qFromLittleEndian<uint32_t>(r + 32), {}};
            const uint32_t n = qFromLittleEndian<uint32_t>(r + 48);
            // The count is not relied on alone: a record of 60 bytes yields two entries at most,
            // however many it claims.
            for (uint32_t i = 0; i < n && 52 + 4 * i + 4 <= size; ++i)
                pen.entries.push_back(qFromLittleEndian<uint32_t>(r + 52 + 4 * i));
            pens.push_back(pen);
        }
        pos += size;
    }
    return pens;
}

// Runs of white along row Y between the ends of a horizontal line.
int gapsAlong(const QImage& Image, int Y, int From, int To)
{
    int gaps = 0;
    bool inked = false;
    for (int x = From; x < To; ++x) {
        const bool dark = qGray(Image.pixel(x, Y)) < 128;
        // Counted at each change from dark to light. White before the first dash therefore does
        // not count, but white after the last one does: ink at 2-4 and 6-8 in a scan from 0 to 10
        // gives two gaps.
        if (!dark && inked)
            ++gaps;
        inked = dark;
    }
    return gaps;
}

// The records of a placeable Windows metafile: function and the bytes after it.
struct WmfRecord {
    uint16_t function;
    QByteArray params;
    int16_t param(int I) const { return qFromLittleEndian<int16_t>(params.constData() + 2 * I); }
};
std::vector<WmfRecord> wmfRecords(const QByteArray& Wmf)
{
    std::vector<WmfRecord> records;
    // Records begin after the 22-byte placeable header and the 18-byte metafile header.
    for (qsizetype pos = 22 + 18; pos + 6 <= Wmf.size();) {
        // Sizes here count 16-bit words, and the size and function fields make up three of them: a
        // record of 5 words is 10 bytes long and has 4 bytes of parameters.
        const uint32_t words = qFromLittleEndian<uint32_t>(Wmf.constData() + pos);
        EXPECT_TRUE(words >= 3 && pos + 2 * qsizetype(words) <= Wmf.size()) << "record at " << pos;
        if (words < 3 || pos + 2 * qsizetype(words) > Wmf.size())
            break;
        records.push_back({qFromLittleEndian<uint16_t>(Wmf.constData() + pos + 4), Wmf.mid(pos + 6, 2 * words - 6)});
        pos += 2 * qsizetype(words);
    }
    return records;
}
// Keeps the records of one function in file order, so front() and back() mean the first and the
// last one drawn.
std::vector<WmfRecord> wmfRecords(const QByteArray& Wmf, uint16_t Function)
{
    std::vector<WmfRecord> all = wmfRecords(Wmf), some;
    std::copy_if(all.begin(), all.end(), std::back_inserter(some),
                 [Function](const WmfRecord& R) { return R.function == Function; });
    return some;
}

// The bytes of each record of Type.
std::vector<QByteArray> emfRecords(const QByteArray& Emf, uint32_t Type)
{
    std::vector<QByteArray> found;
    for (qsizetype pos = 0; pos + 8 <= Emf.size();) {
        const uint32_t size = qFromLittleEndian<uint32_t>(Emf.constData() + pos + 4);
        // A malformed size just ends the search here without failing the test; recordTypes() is
        // the walk that reports it.
        if (size < 8 || size > Emf.size() - pos)
            break;
        if (qFromLittleEndian<uint32_t>(Emf.constData() + pos) == Type)
            found.push_back(Emf.mid(pos, size));
        pos += size;
    }
    return found;
}

// Switches the ANSI code page for one scope and puts the former one back, even when a failed
// assertion leaves the test early. Copying is forbidden because a copy would restore the page a
// second time.
class CodePageScope {
public:
    // The former page is read in the initialiser list, that is, before the body changes it.
    explicit CodePageScope(int CodePage) : previous_(AnsiCodePage()) { SetAnsiCodePage(CodePage); }
    ~CodePageScope() { SetAnsiCodePage(previous_); }
    CodePageScope(const CodePageScope&) = delete;
    CodePageScope& operator=(const CodePageScope&) = delete;

private:
    int previous_;
};

} // namespace

TEST(EmfRecorder, FontsNameTheCharsetOfTheTextBytes)
{
    // Readers pick a byte's glyph by the font's charset: the code page's, in both formats.
    struct Case {
        int codePage;
        uint8_t charset;
        QString text;
    } cases[] = {{1251, 204, QStringLiteral("Карта")}, {1252, 0, QStringLiteral("Café")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        // Has to cover the recording, the conversion and the ToAnsi() call at the end, which are
        // all meant to work with the same code page.
        const CodePageScope scope(c.codePage);
        const QByteArray emf = onEmf(QSize(200, 60), [&c](QPainter& p) {
            QFont f(QStringLiteral("DejaVu Sans"));
            f.setPixelSize(20);
            p.setFont(f);
            p.drawText(QPointF(10, 40), c.text);
        });
        const std::vector<QByteArray> fonts = emfRecords(emf, 82);
        ASSERT_EQ(fonts.size(), 1u);
        // The font description starts 12 bytes into the record, after type, size and handle, and
        // its charset is byte 23 there. In the WMF record it is byte 13, as the five numbers
        // before the style bytes take two bytes each instead of four.
        EXPECT_EQ(uint8_t(fonts[0][12 + 23]), c.charset);
        const QByteArray wmf = WmfFromEmf(emf);
        const auto wmfFonts = wmfRecords(wmf, 0x02FB);
        ASSERT_EQ(wmfFonts.size(), 1u);
        EXPECT_EQ(uint8_t(wmfFonts[0].params[13]), c.charset);
        const auto texts = wmfRecords(wmf, 0x0A32);
        ASSERT_EQ(texts.size(), 1u);
        // Position, length and options take the first 8 bytes, then the text follows. Both code
        // pages use one byte per character, so the text's length is also its byte count.
        EXPECT_EQ(texts[0].params.mid(8, c.text.size()), ToAnsi(c.text));
    }
}

TEST(EmfRecorder, ClipsAreClipRectanglesOtherReadersHonour)
{
    // A rectangle is a clip rectangle in both formats; another shape stays a clip path in EMF and
    // becomes its box less excluded rectangles in WMF, never a region object.
    const QSize size(160, 120);
    struct Case {
        const char* name;
        std::function<void(QPainter&)> clip;
        int emfRects, emfPaths, wmfExcluded; // wmfExcluded: -1 none, 1 some
    } cases[] = {
        {"rectangle", [](QPainter& p) { p.setClipRect(QRect(20, 30, 90, 30)); }, 1, 0, -1},
        {"scaled rectangle",
         [](QPainter& p) {
             // Doubled, (10, 15, 45, 15) becomes (20, 30, 90, 30), the rectangle of the first
             // case, so both cases share the coordinates checked below.
             p.scale(2, 2);
             p.setClipRect(QRectF(10, 15, 45, 15));
         },
         1, 0, -1},
        {"ring",
         [](QPainter& p) {
             // The path fills odd-even by default, so the square inside the ellipse is a hole.
             // Neither format can express this clip as one rectangle.
             QPainterPath ring;
             ring.addEllipse(QRectF(20, 10, 100, 100));
             ring.addRect(QRectF(55, 45, 30, 30));
             p.setClipPath(ring);
         },
         0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene draw = [&c](QPainter& p) {
            c.clip(p);
            // The clip was fixed in picture coordinates when it was set, so it survives the reset,
            // and the fill then covers the whole 160 by 120 picture in every case.
            p.resetTransform();
            p.fillRect(QRect(0, 0, 160, 120), Qt::darkBlue);
        };
        const QByteArray emf = onEmf(size, draw);
        EXPECT_EQ(int(emfRecords(emf, 30).size()), c.emfRects);
        EXPECT_EQ(int(emfRecords(emf, 67).size()), c.emfPaths);
        const QByteArray wmf = WmfFromEmf(emf);
        // These two records would create a region and select it as the clip; the converter has to
        // manage without them.
        EXPECT_TRUE(wmfRecords(wmf, 0x06FF).empty());
        EXPECT_TRUE(wmfRecords(wmf, 0x012C).empty());
        const auto intersected = wmfRecords(wmf, 0x0416);
        ASSERT_EQ(intersected.size(), 1u);
        // The rectangle at (20, 30), 90 wide and 30 high, ends at 110 and 60. Times 16 this gives
        // 960, 1760, 480 and 320 in the record's order. The ring is left out, as its box has other
        // values.
        if (c.emfRects == 1) // bottom, right, top, left in sixteenths of a pixel
            EXPECT_EQ(std::vector<int16_t>({intersected[0].param(0), intersected[0].param(1), intersected[0].param(2),
                                            intersected[0].param(3)}),
                      std::vector<int16_t>({60 * 16, 110 * 16, 30 * 16, 20 * 16}));
        EXPECT_EQ(wmfRecords(wmf, 0x0415).empty(), c.wmfExcluded < 0);
        const QImage expected = onImage(size, draw);
        EXPECT_LT(differing(expected, played(emf, size)), 0.01);
        // More tolerance than for the EMF, because excluded rectangles just approximate the ring's
        // curved edge.
        EXPECT_LT(differing(expected, played(wmf, size)), 0.02);
    }
}

TEST(EmfRecorder, WindowsMetafilesOfAnySizeKeepTheirWholeExtent)
{
    // Fewer units per pixel once a side passes 16-bit coordinates: the header's box and units per
    // inch keep the picture's size, and its far corner is drawn.
    struct Case {
        QSize size;
        double dpi;
    } cases[] = {{{39370, 39370}, 10000}, {{300, 200}, 96}, {{40000, 500}, 96}, {{500, 500}, 30000}};
    // At 10000 dpi a side of 39370 pixels is 3.937 inches. That is beyond 16-bit coordinates even
    // at one unit per pixel, so units have to be given up while the size in inches stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.width());
        const QSize size = c.size;
        const QByteArray emf = onEmf(
            size,
            [&size](QPainter& p) {
                p.setPen(Qt::NoPen);
                p.setBrush(Qt::black);
                // The square reaches from 75 to 95 percent of each side, so its right edge must
                // come out at 0.95 of the header's width further down.
                p.drawPolygon(QPolygonF(
                    QRectF(size.width() * 0.75, size.height() * 0.75, size.width() * 0.2, size.height() * 0.2)));
            },
            c.dpi);
        const QByteArray wmf = WmfFromEmf(emf);
        // The header's box starts at byte 6 as left, top, right and bottom, so head(2) is the
        // width and head(3) the height once the first two are zero. Units per inch follow at byte
        // 14.
        const auto head = [&wmf](int I) { return qFromLittleEndian<int16_t>(wmf.constData() + 6 + 2 * I); };
        const uint16_t inch = qFromLittleEndian<uint16_t>(wmf.constData() + 14);
        EXPECT_EQ(head(0), 0);
        EXPECT_EQ(head(1), 0);
        EXPECT_LE(head(2), 32767);
        EXPECT_NEAR(double(head(2)) / inch, size.width() / c.dpi, 0.002 * size.width() / c.dpi);
        EXPECT_NEAR(double(head(3)) / inch, size.height() / c.dpi, 0.002 * size.height() / c.dpi);
        const auto extents = wmfRecords(wmf, 0x020C);
        ASSERT_EQ(extents.size(), 1u);
        // The extent record stores the height before the width, hence the crossed indices.
        EXPECT_EQ(extents[0].param(0), head(3));
        EXPECT_EQ(extents[0].param(1), head(2));
        const auto rects = wmfRecords(wmf, 0x0324);
        ASSERT_FALSE(rects.empty());
        int16_t right = 0;
        // A polygon record holds its point count and then x, y pairs, so the x values are
        // parameters 1, 3, 5 and so on.
        for (int i = 0; i < rects.back().param(0); ++i)
            right = std::max(right, rects.back().param(1 + 2 * i));
        // Allows 0.2 percent for the coarser units, and one unit more for rounding.
        EXPECT_NEAR(right, head(2) * 0.95, head(2) * 0.002 + 1);
    }
    // Under one unit per inch the header cannot give the size: refused.
    const QByteArray huge = onEmf(
        QSize(1000000, 10), [](QPainter& p) { p.drawLine(0, 0, 10, 10); }, 10);
    // A million pixels at 10 dpi are 100000 inches, while a coordinate ends at 32767, which leaves
    // about a third of a unit per inch.
    EXPECT_THROW(WmfFromEmf(huge), EEmfRecorderError);
}

TEST(EmfRecorder, DashedPensKeepTheirPatternAndCaps)
{
    // The surface's dash styles are built-in styles of geometric pens (in pen widths), which
    // other readers draw as we do; every other pattern is recorded as its dashes under a solid
    // pen, as other readers scale a cosmetic pen's styles and style entries by the mapping, and a
    // stock style's pattern is not Qt's. In a Windows metafile every dashed line is its dashes:
    // readers draw wide dashed pens solid. Played back, both keep the gaps of the drawing.
    QPen custom(Qt::black, 6, Qt::CustomDashLine, Qt::FlatCap);
    // Qt counts dash lengths in pen widths: with a width of 6 the dashes are 30 pixels long and
    // the gaps 18.
    custom.setDashPattern({5, 3});
    QPen wideSquare(Qt::black, 4, Qt::DashDotLine, Qt::SquareCap);
    // 0x10000 marks a geometric pen, 0x2000 a miter and 0x1000 a bevel join, 0x200 a flat and
    // 0x100 a square cap. Round joins and caps have no bits, so Round is the geometric bit alone.
    // The surface pens add their dash style, 1 to 4, in the lowest bits.
    constexpr uint32_t FlatMiter = 0x12200, FlatBevel = 0x11200, Round = 0x10000;
    struct Case {
        const char* name;
        QPen pen;
        double scale;   // of the painter
        uint32_t style; // extended style: geometric, join, cap and dash style bits
        // A pixel is 16 units and the painter's scale is included: a pen of 10 gives 160, a pen of
        // 3 at scale 2 gives 96, and a cosmetic pen of 0 is recorded as one pixel, 16.
        uint32_t width; // logical units
        bool split;     // recorded as dashes
    } cases[] = {
        {"surface dash", MakeGdipPen(clBlack, psDash, 10, Qt::FlatCap), 1, FlatMiter | 1, 160, false},
        {"surface dot", MakeGdipPen(clBlack, psDot, 6, Qt::FlatCap), 1, FlatMiter | 2, 96, false},
        {"surface dash-dot", MakeGdipPen(clBlack, psDashDot, 6, Qt::FlatCap), 1, FlatMiter | 3, 96, false},
        {"surface dash-dot-dot, scaled", MakeGdipPen(clBlack, psDashDotDot, 3, Qt::FlatCap), 2, FlatMiter | 4, 96,
         false},
        {"thin surface dash", MakeGdipPen(clBlack, psDash, 1, Qt::FlatCap), 1, FlatMiter | 1, 16, false},
        {"custom pattern", custom, 1, FlatBevel, 96, true},
        {"Qt dash-dot, square caps", wideSquare, 1, 0x11100, 64, true},
        {"device dash pen", MakeGdiPen(clBlack, psDash, 1), 1, Round, 16, true},
        {"device dot pen", MakeGdiPen(clBlack, psDot, 1), 1, Round, 16, true},
        {"device dash-dot pen", MakeGdiPen(clBlack, psDashDot, 1), 1, Round, 16, true},
        {"device dash-dot-dot pen", MakeGdiPen(clBlack, psDashDotDot, 1), 1, Round, 16, true},
        {"device dot pen, scaled", MakeGdiPen(clBlack, psDot, 1), 2, Round, 32, true},
        {"Qt dash, one pixel", QPen(Qt::black, 1, Qt::DashLine, Qt::FlatCap), 1, FlatBevel, 16, true},
        {"Qt dot, cosmetic", QPen(Qt::black, 0, Qt::DotLine, Qt::FlatCap), 1, FlatBevel, 16, true},
    };
    const QSize size(400, 40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene draw = [&c](QPainter& p) {
            p.scale(c.scale, c.scale);
            p.setPen(c.pen);
            // Divided by the scale, so that in every case the line runs from 20 to 380 on row 20,
            // where the gaps are counted.
            p.drawLine(QPointF(20, 20) / c.scale, QPointF(380, 20) / c.scale);
        };
        const QByteArray emf = onEmf(size, draw);
        const std::vector<ExtPen> pens = extPens(emf);
        ASSERT_EQ(pens.size(), 1u);
        EXPECT_EQ(pens[0].style & 0x1FFFF, c.style);
        EXPECT_EQ(pens[0].width, c.width);
        // No case may use the pen's own style entries: a pattern is either a built-in style or
        // recorded as separate dashes.
        EXPECT_TRUE(pens[0].entries.empty());
        const int drawn = gapsAlong(onImage(size, draw), 20, 0, 400);
        const int dashRecords = int(emfRecords(emf, 7).size());
        // Split dashes are written as poly-polyline records. A built-in style leaves the line
        // whole, so none may appear for it.
        EXPECT_EQ(dashRecords > 0, c.split);
        if (c.pen.capStyle() != Qt::SquareCap)
            EXPECT_GE(drawn, 8); // the pattern shows
        const QByteArray wmf = WmfFromEmf(emf);
        for (const WmfRecord& pen : wmfRecords(wmf, 0x02FA))
            EXPECT_EQ(pen.param(0) & 0x0F, 0);                     // solid
        EXPECT_GE(int(wmfRecords(wmf, 0x0325).size()), drawn - 1); // a dash before each gap but the end
        for (const QByteArray& picture : {emf, wmf}) {
            const int replayed = gapsAlong(played(picture, size), 20, 0, 400);
            EXPECT_GE(replayed, 4);
            // The drawing may differ by one gap plus a tenth of them, so 20 drawn gaps accept 17
            // to 23.
            EXPECT_NEAR(replayed, drawn, 1 + 0.1 * drawn);
        }
    }
}

TEST(EmfRecorder, LongDashedLinesStayBounded)
{
    // Dashes off the picture are left out; a line whose pattern would cut it into too many pieces
    // is drawn whole. Either way the file stays small and the visible part matches the drawing.
    struct Case {
        const char* name;
        double reach; // the line runs from -reach to 400 + reach
        bool dashed;
    } cases[] = {{"mostly off the picture", 20000, true}, {"too many dashes", 1e7, false}};
    // The picture shows just 400 pixels of a line that is tens of thousands or even millions of
    // pixels long.
    const QSize size(400, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene draw = [&c](QPainter& p) {
            p.setPen(QPen(Qt::black, 2, Qt::DashLine, Qt::FlatCap));
            p.drawLine(QPointF(-c.reach, 20), QPointF(400 + c.reach, 20));
        };
        const QByteArray emf = onEmf(size, draw);
        // The bound holds for both cases: writing out each dash of the full length would exceed it
        // by far.
        EXPECT_LT(emf.size(), 4000);
        const QByteArray wmf = WmfFromEmf(emf);
        EXPECT_LT(wmf.size(), 4000);
        const int drawn = gapsAlong(onImage(size, draw), 20, 0, 400);
        for (const QByteArray& picture : {emf, wmf}) {
            const QImage image = played(picture, size);
            // The line passes both edges of the picture, so a solid one has no white after its end
            // either and its count is exactly 0. The dashed one must keep the gaps of the drawing.
            if (c.dashed)
                EXPECT_NEAR(gapsAlong(image, 20, 0, 400), drawn, 2);
            else
                EXPECT_EQ(gapsAlong(image, 20, 0, 400), 0);
            // A white pixel alone gives 255, so the sum stays below that just when both pixels
            // carry some ink.
            EXPECT_LT(qGray(image.pixel(200, 20)) + qGray(image.pixel(203, 20)), 255); // ink there
        }
    }
}

TEST(EmfRecorder, CosmeticPensHaveAWidthOtherReadersDraw)
{
    // A cosmetic pen's width of one counts in logical units elsewhere (a sixteenth of a pixel
    // here): it is recorded as a geometric pen one pixel wide.
    const QByteArray emf = onEmf(QSize(40, 40), [](QPainter& p) {
        p.setPen(QPen(Qt::black, 0));
        p.drawLine(0, 20, 40, 20);
    });
    const std::vector<ExtPen> pens = extPens(emf);
    ASSERT_EQ(pens.size(), 1u);
    // The mask keeps the geometric bit and the dash style, so this value means a geometric, solid
    // pen whatever its caps and joins.
    EXPECT_EQ(pens[0].style & 0x1000F, 0x10000u);
    EXPECT_EQ(pens[0].width, 16u);
}

TEST(EmfRecorder, PlayedBackPicturesMatchTheImageDrawing)
{
    struct Case {
        const char* name;
        Scene draw;
    };
    QImage checker(8, 8, QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            checker.setPixel(x, y, (x + y) % 2 ? qRgb(0, 0, 255) : qRgb(255, 255, 0));
    const std::vector<Case> cases{
        {"filled rectangles",
         [](QPainter& p) {
             p.fillRect(QRect(10, 10, 60, 40), Qt::red);
             p.setPen(QPen(Qt::black, 3));
             p.setBrush(Qt::green);
             p.drawRect(QRectF(80, 20, 50, 70));
         }},
        {"polygon and polyline",
         [](QPainter& p) {
             p.setPen(QPen(Qt::blue, 4, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
             p.setBrush(QColor(200, 100, 0));
             const QPointF star[] = {{60, 10}, {80, 110}, {10, 40}, {110, 40}, {40, 110}};
             // Winding fill also colours the middle of the star, which an odd-even fill would
             // leave empty; a lost fill mode shows there.
             p.drawPolygon(star, 5, Qt::WindingFill);
             p.setPen(QPen(Qt::darkGreen, 2));
             const QPointF line[] = {{120, 10}, {150, 100}, {130, 110}};
             p.drawPolyline(line, 3);
         }},
        {"curves, ellipse and even-odd holes",
         [](QPainter& p) {
             QPainterPath path;
             path.moveTo(10, 100);
             path.cubicTo(30, 0, 90, 0, 110, 100);
             path.closeSubpath();
             path.addRect(40, 60, 30, 20);
             // Under this rule the rectangle inside the curve stays a hole. The recorder has to
             // carry the rule over along with the path.
             path.setFillRule(Qt::OddEvenFill);
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::magenta);
             p.drawPath(path);
             p.setPen(QPen(Qt::black, 2));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(100, 10, 50, 40));
         }},
        {"transformed drawing and clipping",
         [](QPainter& p) {
             p.setClipRect(QRect(0, 0, 80, 120));
             p.translate(20, 30);
             p.scale(2, 1.5);
             // Maps to x from 20 to 100 and y from 30 to 90, and the clip cuts it off at x = 80.
             p.fillRect(QRectF(0, 0, 40, 40), Qt::darkCyan);
             p.resetTransform();
             // The next rectangle lies outside the old clip, so it appears just if the recorder
             // lifts the clip again.
             p.setClipping(false);
             p.fillRect(QRect(120, 80, 30, 30), Qt::darkYellow);
         }},
        {"clip path, empty clip and no clip",
         [](QPainter& p) {
             QPainterPath ellipse;
             ellipse.addEllipse(QRectF(10, 10, 100, 80));
             p.setClipPath(ellipse);
             p.fillRect(QRect(0, 0, 160, 120), Qt::darkBlue);
             p.setClipRect(QRect()); // lets nothing through
             // Must leave no trace: an empty clip taken for no clip would paint the whole picture
             // red.
             p.fillRect(QRect(0, 0, 160, 120), Qt::red);
             p.setClipping(false);
             p.fillRect(QRect(120, 80, 30, 30), Qt::darkYellow);
         }},
        {"shrunk stripes, picked and averaged",
         [](QPainter& p) {
             QImage stripes(40, 40, QImage::Format_RGB32);
             for (int x = 0; x < 40; ++x)
                 for (int y = 0; y < 40; ++y)
                     stripes.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 128));
             p.drawImage(QRectF(10, 10, 40, 40), stripes.scaled(80, 80));
             p.drawImage(QRectF(60, 10, 10, 40), stripes);
             // From here shrinking averages the stripes, while the drawing before picks single
             // columns. Forty columns squeezed into ten show whether the two modes are kept apart.
             p.setRenderHint(QPainter::SmoothPixmapTransform);
             p.drawImage(QRectF(100, 10, 10, 40), stripes);
         }},
        {"dashed outlines of fills, curves and corners",
         [](QPainter& p) {
             p.setPen(QPen(Qt::black, 3, Qt::DashLine, Qt::FlatCap));
             p.setBrush(Qt::yellow);
             const QPointF triangle[] = {{10, 100}, {60, 10}, {100, 100}};
             p.drawPolygon(triangle, 3);
             p.setPen(QPen(Qt::blue, 1, Qt::DashDotLine));
             p.drawEllipse(QRectF(100, 10, 50, 40));
             p.setPen(MakeGdiPen(clBlack, psDash, 1));
             const QPointF zigzag[] = {{110, 110}, {125, 60}, {140, 110}, {155, 60}};
             p.drawPolyline(zigzag, 4);
         }},
        {"bitmaps",
         [&checker](QPainter& p) {
             p.drawImage(QRectF(10, 10, 80, 80), checker);
             // Draws just the upper left 4 by 4 cells, ten times enlarged, so an ignored source
             // rectangle would show as cells of half that size.
             p.drawImage(QRectF(100, 60, 40, 40), checker, QRectF(0, 0, 4, 4));
         }},
    };
    const QSize size(160, 120);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage expected = onImage(size, c.draw);
        const QByteArray emf = onEmf(size, c.draw);
        const QImage actual = played(emf, size);
        EXPECT_LT(differing(expected, actual), 0.02);
        // The same picture as a Windows metafile, played by the same player.
        const QByteArray wmf = WmfFromEmf(emf);
        const auto info = MetafileInfo(wmf);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->Kind, TMetafileKind::Windows);
        EXPECT_LT(differing(expected, played(wmf, size)), 0.03);
        // Guards the two comparisons above: for a scene that painted next to nothing, a recorder
        // that wrote nothing would also stay within the tolerance.
        EXPECT_GT(differing(expected, onImage(size, [](QPainter&) {})), 0.05); // the scene draws something
    }
}

TEST(EmfRecorder, TextLandsWhereTheImageDrawsIt)
{
    const QSize size(200, 60);
    const Scene draw = [](QPainter& p) {
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setPixelSize(24);
        p.setFont(f);
        p.setPen(Qt::black);
        p.drawText(QPointF(10, 40), QStringLiteral("Карта 123"));
    };
    const QImage expected = onImage(size, draw);
    const QImage actual = played(onEmf(size, draw), size);
    // The bounding box of all pixels darker than mid-grey. Comparing boxes tests where the text
    // lands and ignores how its edges are smoothed.
    const auto inkBox = [](const QImage& img) {
        QRect box;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qGray(img.pixel(x, y)) < 128)
                    box |= QRect(x, y, 1, 1);
        return box;
    };
    const QRect a = inkBox(expected), b = inkBox(actual);
    // Text missing from the played picture is reported here, before its box is compared side by
    // side.
    ASSERT_FALSE(b.isEmpty());
    EXPECT_LE(std::abs(a.left() - b.left()), 2);
    EXPECT_LE(std::abs(a.right() - b.right()), 3);
    EXPECT_LE(std::abs(a.top() - b.top()), 2);
    EXPECT_LE(std::abs(a.bottom() - b.bottom()), 2);
}

TEST(EmfRecorder, HeaderDescribesSizeResolutionAndComment)
{
    const QByteArray emf = onEmf(
        QSize(300, 150), [](QPainter& p) { p.drawLine(0, 0, 10, 10); }, 150, QStringLiteral("Screenshot"));
    const auto info = MetafileInfo(emf);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Kind, TMetafileKind::Enhanced);
    EXPECT_NEAR(info->Bounds.width(), 300, 0.05);
    EXPECT_NEAR(info->Bounds.height(), 150, 0.05);
    // 300 pixels at 150 dpi are 2 inches, that is 5080 hundredths of a millimetre.
    EXPECT_NEAR(info->SizeHiMetric.width(), 300 * 2540.0 / 150, 1);
    // The header repeats the file's size in bytes at offset 48 and its number of records at offset
    // 52; both have to agree with what the walk finds.
    EXPECT_EQ(qFromLittleEndian<uint32_t>(emf.constData() + 48), uint32_t(emf.size()));
    const auto types = recordTypes(emf);
    ASSERT_FALSE(types.empty());
    // The header record comes first and the end record last.
    EXPECT_EQ(types.front(), 1u);
    EXPECT_EQ(types.back(), 14u);
    EXPECT_EQ(qFromLittleEndian<uint32_t>(emf.constData() + 52), uint32_t(types.size()));
    // Empty creator, then the comment.
    const uint32_t n = qFromLittleEndian<uint32_t>(emf.constData() + 60);
    // The length before it counts 16-bit characters, while this offset counts bytes from the start
    // of the file.
    const uint32_t off = qFromLittleEndian<uint32_t>(emf.constData() + 64);
    const QString desc = QString::fromUtf16(reinterpret_cast<const char16_t*>(emf.constData() + off), n);
    // The first null ends the empty creator, the next ends the comment and the last closes the
    // description: 1 + 10 + 2 = 13 characters.
    EXPECT_EQ(desc, QString(QChar(0)) + QStringLiteral("Screenshot") + QChar(0) + QChar(0));
}

TEST(EmfRecorder, TranslucentBitmapsUseAlphaBlending)
{
    QImage half(4, 4, QImage::Format_ARGB32);
    half.fill(qRgba(255, 0, 0, 128));
    const QByteArray emf = onEmf(QSize(20, 20), [&](QPainter& p) {
        p.drawImage(QPointF(0, 0), half);
        // The same pixels without an alpha channel, which need no blending and so go into a plain
        // bitmap record. One record of each kind is expected below.
        p.drawImage(QPointF(10, 10), half.convertToFormat(QImage::Format_RGB32));
    });
    const auto types = recordTypes(emf);
    EXPECT_EQ(std::count(types.begin(), types.end(), 114u), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), 81u), 1);
}

TEST(EmfRecorder, WmfConverterRefusesRecordsThatDoNotHoldTheirData)
{
    // Builds a record from 32-bit words. The second word of each list is a placeholder for the
    // size.
    const auto record = [](std::initializer_list<uint32_t> Words) {
        QByteArray r;
        for (const uint32_t w : Words) {
            char b[4];
            qToLittleEndian(w, b);
            r.append(b, 4);
        }
        // The true byte size is filled in, so the outer structure is sound and the converter has
        // to notice the contradiction inside the record.
        qToLittleEndian(uint32_t(r.size()), r.data() + 4);
        return r;
    };
    // The first three records claim one line each: one ends before its counts, one announces 3
    // points but holds 2, and one has a line of 5 points against a total of 1. The pen claims 40
    // style entries and holds 2. The short pen ends where its entry count should be, so an
    // unchecked read would take the next record's type for the count.
    struct Case {
        const char* name;
        QByteArray bad;
    } cases[] = {
        {"poly-polyline shorter than its counts", record({7, 0, 0, 0, 0, 0, 1})},
        {"poly-polyline with more points than it holds", record({7, 0, 0, 0, 0, 0, 1, 3, 3, 0, 0, 0, 0})},
        {"poly-polyline whose lines claim more points", record({7, 0, 0, 0, 0, 0, 1, 1, 5, 0, 0})},
        {"pen with more style entries than it holds", record({95, 0, 1, 52, 0, 52, 0, 0x10007, 16, 0, 0, 0, 40, 1, 2})},
        {"short pen with style entries, records after it",
         record({95, 0, 1, 52, 0, 52, 0, 0x10007, 16, 0, 0, 0}) + record({18, 0, 1}).repeated(16)},
    };
    const QByteArray good = onEmf(QSize(20, 20), [](QPainter& p) { p.drawLine(0, 0, 10, 10); });
    // The picture has to convert while it is intact, or the exceptions below would prove nothing
    // about the inserted records.
    ASSERT_NO_THROW(WmfFromEmf(good));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray emf = good;
        // The end record takes the last 20 bytes. Placed after it, a bad record would lie beyond
        // the end of the picture.
        emf.insert(emf.size() - 20, c.bad); // before the end record
        EXPECT_THROW(WmfFromEmf(emf), EEmfRecorderError);
    }
}

TEST(EmfRecorder, RefusesBadSizesAndUnfinishedPictures)
{
    struct Case {
        QSize size;
        double dpi;
    };
    // NaN needs a case of its own, since every ordered comparison with it is false and a plain
    // test for dpi <= 0 would let it through.
    for (const Case& c : {Case{{0, 10}, 96}, Case{{10, 0}, 96}, Case{{100000000, 10}, 96}, Case{{10, 10}, 0},
                          Case{{10, 10}, std::nan("")}})
        EXPECT_THROW(TEmfRecorder(c.size, c.dpi), EEmfRecorderError) << c.size.width() << "x" << c.size.height();
    TEmfRecorder emf(QSize(10, 10), 96);
    QPainter p(&emf);
    // The painter is still active here, so the picture has no end yet. Once end() has been called
    // the same request must succeed.
    EXPECT_THROW(emf.Data(), EEmfRecorderError);
    p.end();
    EXPECT_NO_THROW(emf.Data());
}

/*
 * Builds tiny metafiles in memory and checks that the picture classes load them, report their kind
 * and pixel size, and save the same bytes back. The builders return buffers that the tests extend
 * or spoil; load and saved pass them through a memory stream, so a refusal comes out of load as
 * EInvalidGraphic. JPEG data is checked first through the codec functions and then through the
 * graphic object, with a tolerance because the compression is lossy.
 */
#include "Graphics.h"
#include "JpegCodec.h"
#include "TestSupport.h"

#include <QPainter>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Writes in the host's byte order, which matches the formats on a little-endian machine. The
// caller must keep at + 4 within the array, as nothing here grows it.
void put32(QByteArray& b, int at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

void put16(QByteArray& b, int at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// An enhanced metafile of a header and an end record; the frame is 2645 x 1322 hundredths of
// a millimetre (100 x 50 pixels at 96 dpi).
QByteArray emf()
{
    QByteArray b(88 + 20, '\0');
    put32(b, 0, 1);
    put32(b, 4, 88);
    put32(b, 16, 99);
    put32(b, 20, 49);
    put32(b, 32, 2645);
    put32(b, 36, 1322);
    put32(b, 40, 0x464D4520);
    put32(b, 44, 0x10000);
    // The total size covers both records: 88 + 20 = 108 bytes.
    put32(b, 48, 108);
    put32(b, 52, 2);
    put16(b, 56, 1);
    put32(b, 88, 14);
    put32(b, 92, 20);
    // The end record closes by repeating its own size.
    put32(b, 104, 20);
    return b;
}

// A Windows metafile: the 9-word header and an end record of 3 words.
QByteArray wmf()
{
    QByteArray b(18 + 6, '\0');
    put16(b, 0, 1);
    put16(b, 2, 9);
    put16(b, 4, 0x300);
    // Sizes count 16-bit words: 9 for the header and 3 for the end record make 12, or 24 bytes.
    put32(b, 6, 12);
    put32(b, 12, 3);
    put32(b, 18, 3);
    return b;
}

// The placeable form: a 22-byte header with a box of 1440 x 720 units at 1440 units per inch.
QByteArray placeableWmf()
{
    QByteArray b(22, '\0');
    put32(b, 0, 0x9AC6CDD7);
    put16(b, 10, 1440);
    put16(b, 12, 720);
    put16(b, 14, 1440);
    return b + wmf();
}

QByteArray saved(const TGraphic& g)
{
    TMemoryStream m;
    g.SaveToStream(m);
    return m.Bytes();
}

void load(TGraphic& g, const QByteArray& bytes)
{
    TMemoryStream m(bytes);
    m.SetPosition(0);
    g.LoadFromStream(m);
}

} // namespace

TEST(Metafile, StoredMetafilesAreKeptByteForByte)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        TMetafile::TKind kind;
        int width, height;
    };
    // A plain Windows metafile carries no dimensions, hence 0 x 0. The placeable box gives 1440 /
    // 1440 = 1 inch, or 96 pixels, by half an inch, or 48.
    const Case cases[] = {
        {"EMF", emf(), TMetafile::TKind::Enhanced, 100, 50},
        {"WMF", wmf(), TMetafile::TKind::Windows, 0, 0},
        {"placeable WMF", placeableWmf(), TMetafile::TKind::Windows, 96, 48},
        // Bytes past the last record are kept too.
        {"EMF with a tail", emf() + QByteArray("tail"), TMetafile::TKind::Enhanced, 100, 50},
    };
    for (const auto& c : cases) {
        TMetafile m;
        load(m, c.bytes);
        EXPECT_EQ(m.Kind(), c.kind) << c.what;
        EXPECT_FALSE(m.Empty()) << c.what;
        EXPECT_EQ(m.Width(), c.width) << c.what;
        EXPECT_EQ(m.Height(), c.height) << c.what;
        EXPECT_EQ(saved(m), c.bytes) << c.what;
    }
}

TEST(Metafile, RecordedDrawingsAndRefusals)
{
    QPicture picture;
    {
        // The inner scope ends the painter, which completes the recording before the picture is
        // handed over.
        QPainter painter(&picture);
        painter.drawRect(0, 0, 30, 20);
    }
    TMetafile recorded;
    recorded.SetPicture(picture);
    TMetafile back;
    load(back, saved(recorded));
    EXPECT_EQ(back.Kind(), TMetafile::TKind::Recorded);
    EXPECT_EQ(back.Width(), recorded.Width());

    QByteArray badSignature = emf();
    put32(badSignature, 40, 0x12345678);
    QByteArray shortHeader = emf();
    put32(shortHeader, 4, 40);
    QByteArray badWmfVersion = wmf();
    put16(badWmfVersion, 4, 0x200);
    // The cuts fall inside headers: 87 is one byte short of 88, and 30 leaves 8 bytes after the
    // placeable part.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("QPIC"), emf().left(87), badSignature, shortHeader,
                                    badWmfVersion, placeableWmf().left(30), QByteArray("BM garbage")}) {
        TMetafile m;
        EXPECT_THROW(load(m, bytes), EInvalidGraphic) << testsupport::hex(bytes).toStdString();
        EXPECT_TRUE(m.Empty());
    }
}

TEST(JpegCodec, RoundTripAndDamagedData)
{
    QImage image(40, 30, QImage::Format_RGB32);
    // The largest values are 39 * 6 = 234 and 29 * 8 = 232, so no channel overflows.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            image.setPixel(x, y, qRgb(x * 6, y * 8, 128));
    const QByteArray jpeg = JpegEncode(image, 95);
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8"));
    const QImage back = JpegDecode(jpeg);
    ASSERT_EQ(back.size(), image.size());
    // The source pixel has red 20 * 6 = 120 and green 15 * 8 = 120.
    const QRgb p = back.pixel(20, 15);
    EXPECT_NEAR(qRed(p), 120, 6);
    EXPECT_NEAR(qGreen(p), 120, 6);
    EXPECT_TRUE(JpegEncode(QImage()).isEmpty());
    EXPECT_GT(JpegEncode(image, 95).size(), JpegEncode(image, 10).size());

    for (const QByteArray& bytes : {QByteArray(), QByteArray("not a jpeg"), jpeg.left(20)})
        EXPECT_THROW(JpegDecode(bytes), EInvalidGraphic);

    TJPEGImage graphic;
    graphic.SetImage(image);
    TJPEGImage loaded;
    load(loaded, saved(graphic));
    EXPECT_EQ(loaded.Width(), 40);
    EXPECT_EQ(loaded.ClassName(), QStringLiteral("TJPEGImage"));
}

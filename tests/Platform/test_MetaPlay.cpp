// The metafile player over enhanced and Windows record streams built here byte by byte.
#include "MetaPlay.h"

#include "Graphics.h"

#include <QPainter>
#include <QtEndian>

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

void Put32(QByteArray& B, qint32 V)
{
    char D[4];
    qToLittleEndian(V, D);
    B.append(D, 4);
}
void Put16(QByteArray& B, qint16 V)
{
    char D[2];
    qToLittleEndian(V, D);
    B.append(D, 2);
}

// An enhanced metafile of 100 x 100 reference pixels (frame 10 mm at 10 pixels per mm).
class TEmf {
public:
    TEmf()
    {
        Put32(B, 1);
        Put32(B, 88);
        for (int V : {0, 0, 99, 99, 0, 0, 1000, 1000})
            Put32(B, V);
        Put32(B, 0x464D4520);
        Put32(B, 0x10000);
        Put32(B, 0);   // bytes
        Put32(B, 0);   // records
        Put16(B, 8);   // handles
        Put16(B, 0);
        for (int V : {0, 0, 0, 1000, 1000, 100, 100})
            Put32(B, V);
    }
    TEmf& Rec(quint32 Type, std::initializer_list<qint32> Params)
    {
        Put32(B, static_cast<qint32>(Type));
        Put32(B, static_cast<qint32>(8 + Params.size() * 4));
        for (qint32 V : Params)
            Put32(B, V);
        return *this;
    }
    QByteArray Done()
    {
        Rec(14, {0, 16, 20});
        return B;
    }
    QByteArray B;
};

// A placeable Windows metafile with the box (0, 0)-(100, 100).
class TWmf {
public:
    TWmf()
    {
        Put32(B, static_cast<qint32>(0x9AC6CDD7));
        Put16(B, 0);
        for (int V : {0, 0, 100, 100})
            Put16(B, static_cast<qint16>(V));
        Put16(B, 1440);
        Put32(B, 0);
        Put16(B, 0);
        for (int V : {1, 9, 0x300})
            Put16(B, static_cast<qint16>(V));
        Put32(B, 0);
        Put16(B, 4);   // objects
        Put32(B, 0);
        Put16(B, 0);
    }
    TWmf& Rec(quint16 Func, std::initializer_list<qint16> Params)
    {
        Put32(B, static_cast<qint32>(3 + Params.size()));
        Put16(B, static_cast<qint16>(Func));
        for (qint16 V : Params)
            Put16(B, V);
        return *this;
    }
    QByteArray Done()
    {
        Rec(0, {});
        return B;
    }
    QByteArray B;
};

QImage Play(const QByteArray& Bytes, const QRectF& Target = QRectF(0, 0, 200, 200))
{
    QImage I(200, 200, QImage::Format_RGB32);
    I.fill(Qt::white);
    QPainter P(&I);
    PlayMetafile(P, Bytes, Target);
    return I;
}

TColor At(const QImage& I, int X, int Y) { return QColorToColor(I.pixelColor(X, Y)); }

} // namespace

TEST(MetaPlay, EnhancedRectangleLandsScaledInTheTarget)
{
    const QByteArray Bytes = TEmf()
                                 .Rec(39, {1, 0, clRed, 0})           // solid red brush
                                 .Rec(37, {1})
                                 .Rec(37, {static_cast<qint32>(0x80000008)})   // null pen
                                 .Rec(43, {10, 10, 49, 49})
                                 .Done();
    const auto Info = MetafileInfo(Bytes);
    ASSERT_TRUE(Info);
    EXPECT_EQ(Info->Kind, TMetafileKind::Enhanced);
    EXPECT_EQ(Info->Bounds, QRectF(0, 0, 100, 100));
    const QImage I = Play(Bytes);
    EXPECT_EQ(At(I, 50, 50), clRed);    // (25, 25) in the picture
    EXPECT_EQ(At(I, 150, 150), clWhite);
    EXPECT_EQ(At(I, 10, 10), clWhite);
}

TEST(MetaPlay, EnhancedStateRecordsApply)
{
    // A world transform moves the figure; a saved state brings the old one back.
    const QByteArray Bytes = TEmf()
                                 .Rec(39, {1, 0, clBlue, 0})
                                 .Rec(37, {1})
                                 .Rec(37, {static_cast<qint32>(0x80000008)})
                                 .Rec(33, {})
                                 .Rec(35, {0x3F800000, 0, 0, 0x3F800000, 0x42480000, 0})   // dx 50
                                 .Rec(43, {0, 0, 19, 19})
                                 .Rec(34, {-1})
                                 .Rec(43, {0, 60, 19, 79})
                                 .Done();
    const QImage I = Play(Bytes);
    EXPECT_EQ(At(I, 120, 20), clBlue);
    EXPECT_EQ(At(I, 20, 20), clWhite);
    EXPECT_EQ(At(I, 20, 140), clBlue);
}

TEST(MetaPlay, WindowsMetafileWithPlaceableHeader)
{
    const QByteArray Bytes = TWmf()
                                 .Rec(0x2FC, {0, static_cast<qint16>(0x8000), 0, 0})   // brush 0: blue
                                 .Rec(0x12D, {0})
                                 .Rec(0x2FA, {5, 0, 0, 0, 0})                       // pen 1: null
                                 .Rec(0x12D, {1})
                                 .Rec(0x41B, {100, 100, 50, 50})                    // lower right quarter
                                 .Done();
    const auto Info = MetafileInfo(Bytes);
    ASSERT_TRUE(Info);
    EXPECT_EQ(Info->Kind, TMetafileKind::Windows);
    const QImage I = Play(Bytes);
    EXPECT_EQ(At(I, 150, 150), RGB(0, 0x80, 0));
    EXPECT_EQ(At(I, 50, 50), clWhite);
}

TEST(MetaPlay, StretchedDibKeepsItsQuadrants)
{
    // A 2 x 2 bottom-up 24-bit DIB: bottom row red, green; top row blue, white.
    QByteArray Rec;
    const int Header = 80, InfoSize = 40, BitsSize = 16;
    for (int V : {81, Header + InfoSize + BitsSize, 0, 0, 99, 99, 0, 0, 0, 0, 2, 2, Header, InfoSize,
                  Header + InfoSize, BitsSize, 0, 0x00CC0020, 100, 100})
        Put32(Rec, V);
    for (int V : {40, 2, 2})
        Put32(Rec, V);
    Put16(Rec, 1);
    Put16(Rec, 24);
    for (int i = 0; i < 6; ++i)
        Put32(Rec, 0);
    const char Bits[] = {0, 0, '\xFF', 0, '\xFF', 0, 0, 0, '\xFF', 0, 0, '\xFF', '\xFF', '\xFF', 0, 0};
    Rec.append(Bits, sizeof Bits);
    TEmf E;
    E.B.append(Rec);
    const QImage I = Play(E.Done());
    EXPECT_EQ(At(I, 50, 150), clRed);
    EXPECT_EQ(At(I, 150, 150), clLime);
    EXPECT_EQ(At(I, 50, 50), clBlue);
    EXPECT_EQ(At(I, 150, 50), clWhite);
}

TEST(MetaPlay, DamagedStreamsRaiseAfterDrawingWhatCameBefore)
{
    QByteArray Good = TEmf().Rec(39, {1, 0, clRed, 0}).Rec(37, {1}).Rec(43, {10, 10, 49, 49}).B;
    struct Case {
        const char* Name;
        QByteArray Bytes;
    };
    QByteArray Overrun = Good;
    Put32(Overrun, 43);
    Put32(Overrun, 4000);   // a record longer than the data
    QByteArray Count = Good;
    Put32(Count, 3);        // a polygon claiming more points than present
    Put32(Count, 36);
    for (int V : {0, 0, 0, 0, 0x40000000, 0, 0})
        Put32(Count, V);
    QByteArray Unaligned = Good;
    Put32(Unaligned, 43);
    Put32(Unaligned, 9);
    const Case Cases[] = {{"overrun", Overrun}, {"count", Count}, {"unaligned", Unaligned}};
    for (const Case& C : Cases) {
        QImage I(200, 200, QImage::Format_RGB32);
        I.fill(Qt::white);
        QPainter P(&I);
        EXPECT_THROW(PlayMetafile(P, C.Bytes, QRectF(0, 0, 200, 200)), EMetafileError) << C.Name;
        P.end();
        EXPECT_EQ(At(I, 50, 50), clRed) << C.Name;
    }
}

TEST(MetaPlay, BytesThatAreNoMetafileAreRefused)
{
    for (const QByteArray& Bytes : {QByteArray(), QByteArray("GIF89a........................"), QByteArray(200, '\0')}) {
        EXPECT_FALSE(MetafileInfo(Bytes));
        QImage I(10, 10, QImage::Format_RGB32);
        QPainter P(&I);
        EXPECT_THROW(PlayMetafile(P, Bytes, QRectF(0, 0, 10, 10)), EMetafileError);
    }
}

TEST(MetaPlay, DibSizesAreCheckedAgainstTheBytes)
{
    QByteArray Info;
    for (int V : {40, 30000, 30000})
        Put32(Info, V);
    Put16(Info, 1);
    Put16(Info, 24);
    for (int i = 0; i < 6; ++i)
        Put32(Info, 0);
    const QByteArray Bits(64, '\0');
    EXPECT_THROW(DecodeDib(reinterpret_cast<const uchar*>(Info.constData()), Info.size(),
                           reinterpret_cast<const uchar*>(Bits.constData()), Bits.size()),
                 EMetafileError);
}

// A DIB info header with a colour table of red, lime and blue.
QByteArray RunLengthInfo(int Width, int Height, int Bpp, int Compression)
{
    QByteArray Info;
    for (int V : {40, Width, Height})
        Put32(Info, V);
    Put16(Info, 1);
    Put16(Info, static_cast<qint16>(Bpp));
    for (int V : {Compression, 0, 0, 0, 3, 0})
        Put32(Info, V);
    for (QRgb C : {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)})
        Put32(Info, static_cast<qint32>(C & 0xFFFFFF));
    return Info;
}

TEST(MetaPlay, RunLengthBitmapsDecode)
{
    constexpr QRgb R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, T = 0;   // T: left as it was
    struct Case {
        const char* Name;
        int Bpp;
        std::vector<uchar> Bits;
        std::vector<QRgb> Top, Bottom;   // rows of a 5 x 2 bitmap
    } Cases[] = {
        // Bottom row: a run of two, three literal pixels (padded); top row: a delta of three
        // to the right, a run of two, the end of the bitmap.
        {"8 bits", 8, {2, 1, 0, 3, 2, 0, 1, 0, 0, 0, 0, 2, 3, 0, 2, 2, 0, 1},
         {T, T, T, B, B}, {G, G, B, R, G}},
        // Runs alternate two indexes; literal nibbles come in pairs.
        {"4 bits", 4, {5, 0x12, 0, 0, 0, 3, 0x01, 0x00, 0, 1},
         {R, G, R, T, T}, {G, B, G, B, G}},
    };
    for (const Case& C : Cases) {
        const QByteArray Info = RunLengthInfo(5, 2, C.Bpp, C.Bpp == 8 ? 1 : 2);
        const QImage I = DecodeDib(reinterpret_cast<const uchar*>(Info.constData()), Info.size(), C.Bits.data(),
                                   static_cast<qint64>(C.Bits.size()));
        ASSERT_EQ(I.size(), QSize(5, 2)) << C.Name;
        for (int X = 0; X < 5; ++X) {
            EXPECT_EQ(I.pixel(X, 0), C.Top[X]) << C.Name << " top " << X;
            EXPECT_EQ(I.pixel(X, 1), C.Bottom[X]) << C.Name << " bottom " << X;
        }
        // Literal pixels or a delta running past the bytes: a damaged bitmap.
        std::vector<uchar> Cut(C.Bits.begin(), C.Bits.begin() + (C.Bpp == 8 ? 5 : 7));
        EXPECT_THROW(DecodeDib(reinterpret_cast<const uchar*>(Info.constData()), Info.size(), Cut.data(),
                               static_cast<qint64>(Cut.size())),
                     EMetafileError) << C.Name;
    }
}

TEST(MetaPlay, TextRecordsDrawPlainOrAsFilledOutlines)
{
    QByteArray Font;
    for (int V : {1, -40, 0, 0, 0, 700})
        Put32(Font, V);
    Font.append(QByteArray(8, '\0'));
    Font.append(QByteArray(reinterpret_cast<const char*>(u"DejaVu Sans"), 22).leftJustified(64, '\0'));
    QByteArray Text;
    for (int V : {0, 0, 99, 99, 1, 0x3F800000, 0x3F800000, 10, 20, 2, 76, 0, 0, 0, 0, 0, 0})
        Put32(Text, V);
    Text.append(reinterpret_cast<const char*>(u"WW"), 4);
    TEmf E;
    auto Raw = [&E](quint32 Type, const QByteArray& Payload) {
        Put32(E.B, static_cast<qint32>(Type));
        Put32(E.B, static_cast<qint32>(8 + Payload.size()));
        E.B.append(Payload);
    };
    Raw(82, Font);
    E.Rec(37, {1}).Rec(24, {clRed}).Rec(18, {TRANSPARENT});
    Raw(84, Text);
    const QByteArray Bytes = E.Done();
    for (const bool Paths : {false, true}) {
        QImage I(200, 200, QImage::Format_RGB32);
        I.fill(Qt::white);
        {
            QPainter P(&I);
            TMetafilePlayOptions O;
            O.TextAsPaths = Paths;
            PlayMetafile(P, Bytes, QRectF(0, 0, 200, 200), O);
        }
        int Red = 0;
        for (int Y = 0; Y < 200; ++Y)
            for (int X = 0; X < 200; ++X)
                Red += qRed(I.pixel(X, Y)) > 200 && qGreen(I.pixel(X, Y)) < 80;
        EXPECT_GT(Red, 200) << Paths;
        EXPECT_EQ(At(I, 150, 150), clWhite) << Paths;
    }
}

// --- stored metafiles as picture objects ---

namespace {

std::unique_ptr<TMetafile> LoadMetafile(const QByteArray& Bytes)
{
    auto M = std::make_unique<TMetafile>();
    TMemoryStream S(Bytes);
    M->LoadFromStream(S);
    return M;
}

QImage DrawGraphic(const TGraphic& G, const QRectF& Rect)
{
    QImage I(200, 200, QImage::Format_RGB32);
    I.fill(Qt::white);
    auto Canvas = TCanvas::OnDevice(&I);
    G.Draw(*Canvas, Rect);
    Canvas.reset();
    return I;
}

} // namespace

TEST(MetaPlay, StoredMetafilePicturesDrawTheirRecords)
{
    const QByteArray Emf = TEmf()
                               .Rec(39, {1, 0, clRed, 0})
                               .Rec(37, {1})
                               .Rec(37, {static_cast<qint32>(0x80000008)})
                               .Rec(43, {0, 0, 49, 49})
                               .Done();
    const auto M = LoadMetafile(Emf);
    EXPECT_EQ(M->Kind(), TMetafile::TKind::Enhanced);
    // Drawn into the lower right quarter: the picture's upper left quarter lands at (100..150).
    const QImage I = DrawGraphic(*M, QRectF(100, 100, 100, 100));
    EXPECT_EQ(At(I, 125, 125), clRed);
    EXPECT_EQ(At(I, 175, 175), clWhite);
    EXPECT_EQ(At(I, 50, 50), clWhite);
    // An empty rectangle draws nothing.
    EXPECT_EQ(DrawGraphic(*M, QRectF(100, 100, 0, 100)), DrawGraphic(TMetafile(), QRectF(0, 0, 200, 200)));

    // A damaged record stream raises after drawing the records before the damage.
    QByteArray Damaged = TEmf().Rec(39, {1, 0, clBlue, 0}).Rec(37, {1}).Rec(43, {0, 0, 99, 99}).B;
    Put32(Damaged, 43);
    Put32(Damaged, 4000);   // a size beyond the bytes
    const auto D = LoadMetafile(Damaged);
    QImage J(200, 200, QImage::Format_RGB32);
    J.fill(Qt::white);
    auto Canvas = TCanvas::OnDevice(&J);
    EXPECT_THROW(D->Draw(*Canvas, QRectF(0, 0, 200, 200)), EMetafileError);
    Canvas.reset();
    EXPECT_EQ(At(J, 100, 100), clBlue);
}

// The metafile player over enhanced and Windows record streams built here byte by byte.
#include "MetaPlay.h"

#include "Graphics.h"

#include <QPainter>
#include <QPicture>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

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
        Put32(B, 0); // bytes
        Put32(B, 0); // records
        Put16(B, 8); // handles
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
    TEmf& Rec(quint32 Type, const std::vector<qint32>& Params)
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
        Put16(B, 4); // objects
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

// Lengths of the alternating ink and gap runs along row Y, from the first ink on.
std::vector<int> InkRuns(const QImage& I, int Y)
{
    std::vector<int> Runs;
    bool Ink = true;
    for (int X = 0; X < I.width(); ++X) {
        const bool Dark = qGray(I.pixel(X, Y)) < 128;
        if (Runs.empty() && !Dark)
            continue;
        if (Runs.empty() || Dark != Ink) {
            Runs.push_back(0);
            Ink = Dark;
        }
        ++Runs.back();
    }
    return Runs;
}

} // namespace

TEST(MetaPlay, EnhancedRectangleLandsScaledInTheTarget)
{
    const QByteArray Bytes = TEmf()
                                 .Rec(39, {1, 0, clRed, 0}) // solid red brush
                                 .Rec(37, {1})
                                 .Rec(37, {static_cast<qint32>(0x80000008)}) // null pen
                                 .Rec(43, {10, 10, 49, 49})
                                 .Done();
    const auto Info = MetafileInfo(Bytes);
    ASSERT_TRUE(Info);
    EXPECT_EQ(Info->Kind, TMetafileKind::Enhanced);
    EXPECT_EQ(Info->Bounds, QRectF(0, 0, 100, 100));
    const QImage I = Play(Bytes);
    EXPECT_EQ(At(I, 50, 50), clRed); // (25, 25) in the picture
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
                                 .Rec(35, {0x3F800000, 0, 0, 0x3F800000, 0x42480000, 0}) // dx 50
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
                                 .Rec(0x2FC, {0, static_cast<qint16>(0x8000), 0, 0}) // brush 0: blue
                                 .Rec(0x12D, {0})
                                 .Rec(0x2FA, {5, 0, 0, 0, 0}) // pen 1: null
                                 .Rec(0x12D, {1})
                                 .Rec(0x41B, {100, 100, 50, 50}) // lower right quarter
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
    for (int V : {81,
                  Header + InfoSize + BitsSize,
                  0,
                  0,
                  99,
                  99,
                  0,
                  0,
                  0,
                  0,
                  2,
                  2,
                  Header,
                  InfoSize,
                  Header + InfoSize,
                  BitsSize,
                  0,
                  0x00CC0020,
                  100,
                  100})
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

// The fixed part (80 bytes) of a StretchDIBits record (SRCCOPY) of a Width x Height bitmap whose
// info header and bits follow it, the whole bitmap into Dest.
QByteArray StretchDibHeader(int Width, int Height, int InfoSize, int BitsSize, QRect Dest)
{
    const int Header = 80;
    QByteArray Rec;
    for (int V : {81,
                  Header + InfoSize + BitsSize,
                  0,
                  0,
                  99,
                  99,
                  Dest.x(),
                  Dest.y(),
                  0,
                  0,
                  Width,
                  Height,
                  Header,
                  InfoSize,
                  Header + InfoSize,
                  BitsSize,
                  0,
                  0x00CC0020,
                  Dest.width(),
                  Dest.height()})
        Put32(Rec, V);
    return Rec;
}

// A StretchDIBits record of a bottom-up 24-bit DIB into the given destination (SRCCOPY).
QByteArray StretchDibRecord(int Width, int Height, const std::function<QRgb(int, int)>& Pixel, QRect Dest)
{
    const int InfoSize = 40, Stride = (Width * 3 + 3) / 4 * 4, BitsSize = Stride * Height;
    QByteArray Rec = StretchDibHeader(Width, Height, InfoSize, BitsSize, Dest);
    for (int V : {40, Width, Height})
        Put32(Rec, V);
    Put16(Rec, 1);
    Put16(Rec, 24);
    for (int i = 0; i < 6; ++i)
        Put32(Rec, 0);
    for (int Y = Height - 1; Y >= 0; --Y) {
        QByteArray Row;
        for (int X = 0; X < Width; ++X) {
            const QRgb C = Pixel(X, Y);
            Row.append(char(qBlue(C))).append(char(qGreen(C))).append(char(qRed(C)));
        }
        Row.append(QByteArray(Stride - Row.size(), '\0'));
        Rec.append(Row);
    }
    return Rec;
}

TEST(MetaPlay, StretchModesShrinkAsTheDeviceDoes)
{
    // One-pixel black and white columns shrunk four times: black on white keeps the black, white
    // on black the white, colour on colour picks pixels (never a mix), halftone averages them.
    const auto Stripes = [](int X, int) { return X % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0); };
    struct Case {
        int Mode;
        int MinGrey, MaxGrey;
    } Cases[] = {{BLACKONWHITE, 0, 0}, {WHITEONBLACK, 255, 255}, {COLORONCOLOR, 0, 255}, {HALFTONE, 64, 192}};
    for (const Case& C : Cases) {
        TEmf E;
        E.Rec(21, {C.Mode});
        E.B.append(StretchDibRecord(40, 40, Stripes, QRect(20, 20, 10, 10)));
        const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
        for (int X = 22; X < 28; ++X) {
            const int Grey = qGray(I.pixel(X, 25));
            EXPECT_GE(Grey, C.MinGrey) << C.Mode << " at " << X;
            EXPECT_LE(Grey, C.MaxGrey) << C.Mode << " at " << X;
            if (C.Mode == COLORONCOLOR)
                EXPECT_TRUE(Grey < 16 || Grey > 240) << "a picked pixel at " << X;
        }
    }
}

// Region data of the rectangles (left, top, right, bottom).
std::vector<qint32> RegionData(std::initializer_list<QRect> Rects)
{
    std::vector<qint32> D{32, 1, static_cast<qint32>(Rects.size()), static_cast<qint32>(16 * Rects.size()), 0, 0, 0, 0};
    for (const QRect& Box : Rects)
        D.insert(D.end(), {Box.left(), Box.top(), Box.right() + 1, Box.bottom() + 1});
    return D;
}

QByteArray RegionRecord(quint32 Type, std::vector<qint32> Params, std::initializer_list<QRect> Rects)
{
    const std::vector<qint32> D = RegionData(Rects);
    std::vector<qint32> All{0, 0, 99, 99, static_cast<qint32>(D.size() * 4)};
    All.insert(All.end(), Params.begin(), Params.end());
    All.insert(All.end(), D.begin(), D.end());
    QByteArray Rec;
    Put32(Rec, static_cast<qint32>(Type));
    Put32(Rec, static_cast<qint32>(8 + All.size() * 4));
    for (qint32 V : All)
        Put32(Rec, V);
    return Rec;
}

TEST(MetaPlay, RegionsAreFilledFramedInvertedAndPainted)
{
    TEmf E;
    E.Rec(39, {1, 0, clRed, 0}).Rec(37, {1}); // the current brush: red
    E.B.append(RegionRecord(71, {static_cast<qint32>(0x80000004)}, {QRect(0, 0, 10, 10), QRect(20, 0, 10, 10)}));
    E.B.append(RegionRecord(72, {static_cast<qint32>(0x80000004), 2, 2}, {QRect(40, 0, 20, 20)}));
    E.B.append(RegionRecord(74, {}, {QRect(0, 40, 10, 10)}));
    E.B.append(RegionRecord(73, {}, {QRect(0, 60, 10, 10), QRect(20, 60, 10, 10)}));
    E.B.append(RegionRecord(73, {}, {QRect(20, 60, 10, 10)})); // inverted twice: white again
    const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
    const struct {
        int X, Y;
        TColor Color;
    } Expected[] = {{5, 5, clBlack},   {15, 5, clWhite},  {25, 5, clBlack}, {41, 10, clBlack},
                    {58, 10, clBlack}, {50, 10, clWhite}, {50, 1, clBlack}, {5, 45, clRed},
                    {5, 65, clBlack},  {25, 65, clWhite}, {15, 65, clWhite}};
    for (const auto& C : Expected)
        EXPECT_EQ(At(I, C.X, C.Y), C.Color) << C.X << "," << C.Y;
}

TEST(MetaPlay, WindowsMetafileRegionsAreFilledAndInverted)
{
    // Regions of one scan each: header (size 40, one scan, bounds), then the scan (two edges,
    // top, bottom, left, right).
    TWmf W;
    W.Rec(0x2FC, {0, 0x00FF, 0, 0})                                               // object 0: a red brush
        .Rec(0x6FF, {0, 6, 0, 0, 40, 1, 2, 10, 10, 30, 20, 2, 10, 20, 10, 30, 2}) // object 1
        .Rec(0x6FF, {0, 6, 0, 0, 40, 1, 2, 10, 50, 30, 60, 2, 50, 60, 10, 30, 2}) // object 2
        .Rec(0x228, {1, 0})
        .Rec(0x12A, {2});
    const QImage I = Play(W.Done());
    EXPECT_EQ(At(I, 40, 30), clRed);
    EXPECT_EQ(At(I, 70, 30), clWhite);
    EXPECT_EQ(At(I, 40, 110), clBlack);
    EXPECT_EQ(At(I, 70, 110), clWhite);
}

TEST(MetaPlay, PatternBrushesRepeatTheirBitmap)
{
    // A 2 x 2 pattern: red and blue on one row, blue and red on the other.
    const auto Checker = [](int X, int Y) { return (X + Y) % 2 ? qRgb(0, 0, 255) : qRgb(255, 0, 0); };
    QByteArray Dib = StretchDibRecord(2, 2, Checker, QRect());
    Dib = Dib.mid(80); // the info header and the bits of the record
    QByteArray Rec;
    for (int V : {94, 32 + static_cast<int>(Dib.size()), 1, 0, 32, 40, 72, static_cast<int>(Dib.size()) - 40})
        Put32(Rec, V);
    Rec.append(Dib);
    TEmf E;
    E.B.append(Rec);
    E.Rec(37, {1}).Rec(37, {static_cast<qint32>(0x80000008)}).Rec(43, {10, 10, 49, 49});
    const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
    const TColor A = At(I, 20, 20), B = At(I, 21, 20);
    EXPECT_TRUE((A == clRed && B == clBlue) || (A == clBlue && B == clRed)) << A << " " << B;
    EXPECT_EQ(At(I, 20, 21), B);
    EXPECT_EQ(At(I, 22, 22), A);
}

TEST(MetaPlay, ExtraCharacterSpacingWidensText)
{
    // The rightmost inked column of "ll" without and with 20 logical units of extra spacing.
    const auto RightInk = [](qint16 Extra) {
        TWmf W;
        W.Rec(0x0108, {Extra}).Rec(0x0521, {2, 0x6C6C, 30, 10});
        const QImage I = Play(W.Done());
        int Right = -1;
        for (int Y = 0; Y < I.height(); ++Y)
            for (int X = 0; X < I.width(); ++X)
                if (qGray(I.pixel(X, Y)) < 128)
                    Right = std::max(Right, X);
        return Right;
    };
    const int Plain = RightInk(0), Spaced = RightInk(20);
    ASSERT_GT(Plain, 0);
    // The second character moves by 20 units (40 pixels at this scale).
    EXPECT_NEAR(Spaced - Plain, 40, 6);
}

// A StretchDIBits record of a 2 x 1 one-bit DIB whose colour table holds the palette indexes 1
// and 0, over the whole picture.
QByteArray PaletteDibRecord()
{
    QByteArray Info;
    for (int V : {40, 2, 1})
        Put32(Info, V);
    Put16(Info, 1);
    Put16(Info, 1);
    for (int V : {0, 0, 0, 0, 2, 0})
        Put32(Info, V);
    Put16(Info, 1);
    Put16(Info, 0);
    QByteArray Bits;
    Put32(Bits, 0x40); // pixel 0 takes entry 0 (palette index 1), pixel 1 entry 1 (index 0)
    QByteArray Rec;
    const int Header = 80;
    for (int V : {81,
                  Header + static_cast<int>(Info.size() + Bits.size()),
                  0,
                  0,
                  99,
                  99,
                  0,
                  0,
                  0,
                  0,
                  2,
                  1,
                  Header,
                  static_cast<int>(Info.size()),
                  Header + static_cast<int>(Info.size()),
                  static_cast<int>(Bits.size()),
                  1,
                  0x00CC0020,
                  100,
                  100})
        Put32(Rec, V);
    return Rec + Info + Bits;
}

TEST(MetaPlay, PaletteIndexBitmapsTakeTheSelectedPalette)
{
    const QByteArray Rec = PaletteDibRecord();
    for (const bool Selected : {true, false}) {
        TEmf E;
        // Palette 2: lime, blue.
        E.Rec(49, {2, 0x00020300, 0x0000FF00, 0x00FF0000});
        if (Selected)
            E.Rec(48, {2});
        E.B.append(Rec);
        const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
        if (Selected) {
            EXPECT_EQ(At(I, 25, 50), clBlue);
            EXPECT_EQ(At(I, 75, 50), clLime);
        } else { // no palette: the indexes as greys
            EXPECT_EQ(At(I, 25, 50), RGB(1, 1, 1));
            EXPECT_EQ(At(I, 75, 50), clBlack);
        }
    }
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
    Put32(Overrun, 4000); // a record longer than the data
    QByteArray Count = Good;
    Put32(Count, 3); // a polygon claiming more points than present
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
    for (const QByteArray& Bytes :
         {QByteArray(), QByteArray("GIF89a........................"), QByteArray(200, '\0')}) {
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
    constexpr QRgb R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, T = 0; // T: left as it was
    struct Case {
        const char* Name;
        int Bpp;
        std::vector<uchar> Bits;
        std::vector<QRgb> Top, Bottom; // rows of a 5 x 2 bitmap
    } Cases[] = {
        // Bottom row: a run of two, three literal pixels (padded); top row: a delta of three
        // to the right, a run of two, the end of the bitmap.
        {"8 bits", 8, {2, 1, 0, 3, 2, 0, 1, 0, 0, 0, 0, 2, 3, 0, 2, 2, 0, 1}, {T, T, T, B, B}, {G, G, B, R, G}},
        // Runs alternate two indexes; literal nibbles come in pairs.
        {"4 bits", 4, {5, 0x12, 0, 0, 0, 3, 0x01, 0x00, 0, 1}, {R, G, R, T, T}, {G, B, G, B, G}},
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
                     EMetafileError)
            << C.Name;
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
    Put32(Damaged, 4000); // a size beyond the bytes
    const auto D = LoadMetafile(Damaged);
    QImage J(200, 200, QImage::Format_RGB32);
    J.fill(Qt::white);
    auto Canvas = TCanvas::OnDevice(&J);
    EXPECT_THROW(D->Draw(*Canvas, QRectF(0, 0, 200, 200)), EMetafileError);
    Canvas.reset();
    EXPECT_EQ(At(J, 100, 100), clBlue);
}

// A pattern brush record (93 monochrome, 94 DIB) of a 2 x 2 one-bit DIB whose table holds red
// and blue: bits 0 1 on the top row, 1 0 on the bottom one.
QByteArray MonoBrushRecord(quint32 Type, qint32 Handle)
{
    QByteArray Dib;
    for (int V : {40, 2, 2})
        Put32(Dib, V);
    Put16(Dib, 1);
    Put16(Dib, 1);
    for (int V : {0, 8, 0, 0, 2, 0, 0x00FF0000, 0x000000FF, 0x80, 0x40}) // table, then bottom row first
        Put32(Dib, V);
    QByteArray Rec;
    for (int V : {static_cast<int>(Type), 32 + static_cast<int>(Dib.size()), Handle, 0, 32, 48, 80, 8})
        Put32(Rec, V);
    return Rec + Dib;
}

TEST(MetaPlay, MonochromePatternsTakeTheTextAndBackgroundColours)
{
    // Zero bits in the text colour and one bits in the background colour of the moment, whatever
    // the table says; a DIB pattern brush keeps its table.
    struct Case {
        const char* Name;
        quint32 Type;
        TColor Zero, One, ZeroAfter;
    };
    const Case Cases[] = {{"monochrome brush", 93, clLime, clYellow, clNavy}, {"DIB brush", 94, clRed, clBlue, clRed}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TEmf E;
        E.Rec(24, {clLime}).Rec(25, {clYellow});
        E.B.append(MonoBrushRecord(C.Type, 1));
        E.Rec(37, {1}).Rec(37, {static_cast<qint32>(0x80000008)}).Rec(43, {0, 0, 40, 40});
        E.Rec(24, {clNavy}).Rec(43, {50, 0, 90, 40});
        const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
        // Device pixel (x, y) shows the pattern's (x mod 2, y mod 2): zero bits where x + y is even.
        EXPECT_EQ(At(I, 10, 10), C.Zero);
        EXPECT_EQ(At(I, 11, 10), C.One);
        EXPECT_EQ(At(I, 10, 11), C.One);
        EXPECT_EQ(At(I, 60, 10), C.ZeroAfter);
        EXPECT_EQ(At(I, 61, 10), C.One);
    }
    // A Windows metafile's bitmap pattern (style 3) of one bit is monochrome too.
    TWmf W;
    W.Rec(0x0209, {0x00FF, 0}).Rec(0x0201, {static_cast<qint16>(0xFF00), 0x00FF});
    const QByteArray Dib = MonoBrushRecord(93, 0).mid(32);
    Put32(W.B, 5 + static_cast<qint32>(Dib.size() / 2));
    for (int V : {0x0142, 3, 0}) // style 3, RGB colours
        Put16(W.B, static_cast<qint16>(V));
    W.B.append(Dib);
    W.Rec(0x12D, {0}).Rec(0x41B, {50, 50, 0, 0});
    const QImage I = Play(W.Done(), QRectF(0, 0, 100, 100));
    EXPECT_EQ(At(I, 10, 10), clRed);
    EXPECT_EQ(At(I, 11, 10), clAqua);
}

TEST(MetaPlay, PatternBrushesKeepDevicePixelsAndTheBrushOrigin)
{
    // Four device pixels per logical unit; the 2 x 2 checker still repeats every two device
    // pixels, from the brush origin (device units) on.
    const auto Checker = [](int X, int Y) { return (X + Y) % 2 ? qRgb(0, 0, 255) : qRgb(255, 0, 0); };
    const QByteArray Dib = StretchDibRecord(2, 2, Checker, QRect()).mid(80);
    QByteArray Brush;
    for (int V : {94, 32 + static_cast<int>(Dib.size()), 1, 0, 32, 40, 72, static_cast<int>(Dib.size()) - 40})
        Put32(Brush, V);
    Brush.append(Dib);
    for (const int OriginX : {0, 1}) {
        SCOPED_TRACE(OriginX);
        TEmf E;
        E.Rec(17, {8}).Rec(9, {10, 10}).Rec(11, {40, 40}).Rec(13, {OriginX, 0});
        E.B.append(Brush);
        E.Rec(37, {1}).Rec(37, {static_cast<qint32>(0x80000008)}).Rec(43, {2, 2, 20, 20});
        const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
        const TColor Even = OriginX == 0 ? clRed : clBlue, Odd = OriginX == 0 ? clBlue : clRed;
        for (int X = 20; X < 24; ++X)
            EXPECT_EQ(At(I, X, 20), X % 2 ? Odd : Even) << X;
        EXPECT_EQ(At(I, 20, 21), Odd);
    }
}

TEST(MetaPlay, PaletteEntriesChangeAndPalettesResize)
{
    struct Case {
        const char* Name;
        std::vector<std::pair<quint32, std::vector<qint32>>> Records;
        TColor Left, Right; // palette index 1 and 0
    };
    const Case Cases[] = {
        {"entry 1 set", {{50, {2, 1, 1, 0x000000FF}}}, clRed, clLime},
        {"entries past the end left out", {{50, {2, 1, 3, 0x00FFFF00, 0x000000FF, 0x000000FF}}}, clAqua, clLime},
        {"start past the end", {{50, {2, 7, 1, 0x000000FF}}}, clBlue, clLime},
        {"shrunk to one entry", {{51, {2, 1}}}, RGB(1, 1, 1), clLime},
        {"shrunk and grown: black", {{51, {2, 1}}, {51, {2, 2}}}, clBlack, clLime},
        {"counts out of range change nothing", {{51, {2, 0}}, {51, {2, 5000}}}, clBlue, clLime},
        {"no palette object", {{50, {3, 0, 1, 0x000000FF}}, {51, {5, 1}}}, clBlue, clLime},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TEmf E;
        E.Rec(49, {2, 0x00020300, 0x0000FF00, 0x00FF0000}).Rec(48, {2}); // lime, blue
        for (const auto& [Type, Params] : C.Records) {
            Put32(E.B, static_cast<qint32>(Type));
            Put32(E.B, static_cast<qint32>(8 + Params.size() * 4));
            for (qint32 V : Params)
                Put32(E.B, V);
        }
        E.B.append(PaletteDibRecord());
        const QImage I = Play(E.Done(), QRectF(0, 0, 100, 100));
        EXPECT_EQ(At(I, 25, 50), C.Left);
        EXPECT_EQ(At(I, 75, 50), C.Right);
    }
    // A count beyond the record's entries is a damaged record.
    TEmf E;
    E.Rec(49, {2, 0x00020300, 0x0000FF00, 0x00FF0000}).Rec(50, {2, 0, 1000, 0x000000FF});
    EXPECT_THROW(Play(E.Done()), EMetafileError);
}

TEST(MetaPlay, WindowsMetafileRegionBecomesTheClip)
{
    TWmf W;
    W.Rec(0x2FC, {0, 0x00FF, 0, 0}) // object 0: a red brush
        .Rec(0x12D, {0})
        .Rec(0x6FF, {0, 6, 0, 0, 40, 1, 2, 10, 10, 30, 20, 2, 10, 20, 10, 30, 2}) // object 1: (10, 10)-(30, 20)
        .Rec(0x12C, {1})
        .Rec(0x12C, {0}) // not a region: the clip stays
        .Rec(0x41B, {50, 50, 0, 0})
        .Rec(0x6FF, {0, 6, 0, 0, 22, 0, 0, 0, 0, 0, 0}) // object 2: the empty (null) region
        .Rec(0x12C, {2})
        .Rec(0x41B, {100, 100, 60, 60});
    const QImage I = Play(W.Done());
    EXPECT_EQ(At(I, 40, 30), clRed);   // inside the region
    EXPECT_EQ(At(I, 10, 10), clWhite); // in the rectangle, outside the region
    EXPECT_EQ(At(I, 70, 30), clWhite);
    EXPECT_EQ(At(I, 150, 150), clRed); // drawn after the clip was removed
}

TEST(MetaPlay, WindowsMetafilePaletteEditsReachPaletteIndexPatterns)
{
    // Palette (object 0): lime, blue; then a pattern brush (object 1) of a 2 x 2 one-bit DIB whose
    // table holds the palette indexes 1 and 0 and whose bits are all 0: palette entry 1.
    struct Case {
        const char* Name;
        std::vector<std::pair<quint16, std::vector<qint16>>> Edits;
        TColor Fill;
    };
    const Case Cases[] = {
        {"unchanged", {}, clBlue},
        {"entry 1 set", {{0x0037, {1, 1, 0x00FF, 0}}}, clRed},
        {"resized to one entry", {{0x0139, {1}}}, RGB(1, 1, 1)},
        {"count out of range", {{0x0139, {0}}}, clBlue},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TWmf W;
        W.Rec(0x00F7, {0x0300, 2, static_cast<qint16>(0xFF00), 0, 0, 0x00FF}).Rec(0x0234, {0});
        for (const auto& [Func, Params] : C.Edits) {
            Put32(W.B, static_cast<qint32>(3 + Params.size()));
            Put16(W.B, static_cast<qint16>(Func));
            for (qint16 V : Params)
                Put16(W.B, V);
        }
        Put32(W.B, 31);
        // Style 5 with palette indexes, the info header, the table and the bits.
        for (int V : {0x0142, 5, 1, 40, 0, 2, 0, 2, 0, 1, 1, 0, 0, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0})
            Put16(W.B, static_cast<qint16>(V));
        W.Rec(0x12D, {1}).Rec(0x41B, {50, 50, 0, 0});
        const QImage I = Play(W.Done());
        EXPECT_EQ(At(I, 20, 20), C.Fill);
    }
}

TEST(MetaPlay, BuiltInGeometricDashesAreInPenWidths)
{
    // A geometric pen with a built-in dash style draws the style's pattern in multiples of its
    // width, a pen one pixel wide too: the same as style entries of those lengths.
    struct Case {
        const char* Name;
        qint32 Style;
        std::vector<qint32> Units;
    } Cases[] = {
        {"dash", 1, {3, 1}},
        {"dot", 2, {1, 1}},
        {"dash-dot", 3, {3, 1, 1, 1}},
        {"dash-dot-dot", 4, {3, 1, 1, 1, 1, 1}},
    };
    struct Size {
        qint32 Width; // logical units
        int Scale;    // of the picture on the target
    } Sizes[] = {{3, 2}, {1, 1}};
    constexpr qint32 FlatCapGeometric = 0x10200;
    for (const Size& S : Sizes)
        for (const Case& C : Cases) {
            SCOPED_TRACE(testing::Message() << C.Name << ", " << S.Width * S.Scale << " pixels wide");
            const auto Line = [&S](qint32 Style, const std::vector<qint32>& Entries) {
                std::vector<qint32> Pen{1,
                                        0,
                                        0,
                                        0,
                                        0,
                                        Style | FlatCapGeometric,
                                        S.Width,
                                        0,
                                        clBlack,
                                        0,
                                        static_cast<qint32>(Entries.size())};
                Pen.insert(Pen.end(), Entries.begin(), Entries.end());
                const QByteArray Bytes = TEmf().Rec(95, Pen).Rec(37, {1}).Rec(27, {5, 50}).Rec(54, {95, 50}).Done();
                return InkRuns(Play(Bytes, QRectF(0, 0, 100 * S.Scale, 100 * S.Scale)), 50 * S.Scale);
            };
            std::vector<qint32> Entries;
            for (const qint32 U : C.Units)
                Entries.push_back(U * S.Width);
            const std::vector<int> BuiltIn = Line(C.Style, {});
            ASSERT_GE(BuiltIn.size(), 9u); // dashes show
            EXPECT_NEAR(BuiltIn[0], C.Units[0] * S.Width * S.Scale, 1);
            EXPECT_NEAR(BuiltIn[1], C.Units[1] * S.Width * S.Scale, 1);
            EXPECT_EQ(BuiltIn, Line(7, Entries));
        }
}

namespace {

// A DIBSTRETCHBLT record (SRCCOPY) of a 2 x 2 black 24-bit DIB, from the source rectangle
// (0, 0, SW, SH) into (XD, YD, DW, DH).
QByteArray WmfStretchRecord(qint16 SW, qint16 SH, qint16 XD, qint16 YD, qint16 DW, qint16 DH)
{
    QByteArray Params;
    Put32(Params, 0x00CC0020);
    for (const qint16 V : {SH, SW, qint16(0), qint16(0), DH, DW, YD, XD})
        Put16(Params, V);
    for (int V : {40, 2, 2})
        Put32(Params, V);
    Put16(Params, 1);
    Put16(Params, 24);
    for (int i = 0; i < 6; ++i)
        Put32(Params, 0);
    Params.append(QByteArray(16, '\0'));
    QByteArray Rec;
    Put32(Rec, static_cast<qint32>(3 + Params.size() / 2));
    Put16(Rec, 0x0B41);
    return Rec + Params;
}

} // namespace

TEST(MetaPlay, BitmapSourceBeyondTheBitmapDrawsOnlyWhatIsInside)
{
    // Source rectangles from 16-bit fields reach far past a 2 x 2 bitmap: only the bitmap's part
    // is drawn, into the matching part of the destination, and nothing is made for the rest (a
    // 32767-square source once cost gigabytes in the shrinking stretch modes).
    struct Case {
        const char* Name;
        int Mode;
        qint16 SW, SH;
        QPoint Ink, Paper; // device pixels of a 200-pixel target over 100 units
    } Cases[] = {
        {"double, colour on colour", COLORONCOLOR, 4, 4, {90, 90}, {110, 110}},
        {"double, black on white", BLACKONWHITE, 4, 4, {90, 90}, {110, 110}},
        {"wide, black on white", BLACKONWHITE, 4, 2, {90, 150}, {110, 150}},
        {"shrunk, black on white", BLACKONWHITE, 400, 400, {0, 0}, {3, 3}},
        {"huge, black on white", BLACKONWHITE, 32767, 32767, {-1, -1}, {3, 3}},
        {"huge, white on black", WHITEONBLACK, 32767, 32767, {-1, -1}, {3, 3}},
    };
    for (const Case& C : Cases) {
        TWmf W;
        W.Rec(0x0107, {static_cast<qint16>(C.Mode)});
        W.B.append(WmfStretchRecord(C.SW, C.SH, 0, 0, 100, 100));
        const QImage I = Play(W.Done());
        if (C.Ink.x() >= 0) // a bitmap shrunk below a pixel leaves no certain ink
            EXPECT_EQ(At(I, C.Ink.x(), C.Ink.y()), clBlack) << C.Name;
        EXPECT_EQ(At(I, C.Paper.x(), C.Paper.y()), clWhite) << C.Name;
    }
}

TEST(MetaPlay, CurvesContinueTheFigureOfThePath)
{
    // A square whose right side is a curve record: one figure, filled whole. Curves of short and
    // long points alike.
    for (const quint32 CurveType : {5u, 88u}) {
        TEmf E;
        E.Rec(39, {1, 0, clRed, 0}).Rec(37, {1}).Rec(37, {static_cast<qint32>(0x80000008)});
        E.Rec(59, {}).Rec(27, {10, 10}).Rec(54, {90, 10});
        if (CurveType == 5)
            E.Rec(5, {0, 0, 0, 0, 3, 95, 30, 95, 70, 90, 90});
        else
            E.Rec(88, {0, 0, 0, 0, 3, 95 | (30 << 16), 95 | (70 << 16), 90 | (90 << 16)});
        E.Rec(54, {10, 90}).Rec(61, {}).Rec(60, {}).Rec(62, {0, 0, 0, 0});
        const QImage I = Play(E.Done());
        SCOPED_TRACE(CurveType);
        EXPECT_EQ(At(I, 40, 40), clRed);   // the corner the line figure holds
        EXPECT_EQ(At(I, 100, 100), clRed); // the middle
        EXPECT_EQ(At(I, 184, 100), clRed); // inside the curve's bulge
        EXPECT_EQ(At(I, 196, 100), clWhite);
    }
}

TEST(MetaPlay, PaletteIndexColoursComeFromTheSelectedPalette)
{
    // Colour references 0x01000000 | index: through the selected palette, the default palette's
    // static colours without one, black past the palette's end.
    struct Case {
        const char* Name;
        bool Select;
        qint32 Index;
        TColor Expected;
    } Cases[] = {
        {"selected, entry 1", true, 1, clBlue},       {"selected, entry 0", true, 0, clLime},
        {"selected, past the end", true, 5, clBlack}, {"default palette, red", false, 13, clRed},
        {"default palette, navy", false, 4, clNavy},
    };
    for (const Case& C : Cases) {
        TEmf E;
        E.Rec(49, {2, 0x00020300, 0x0000FF00, 0x00FF0000}); // palette 2: lime, blue
        if (C.Select)
            E.Rec(48, {2});
        const qint32 Ref = 0x01000000 | C.Index;
        E.Rec(39, {1, 0, Ref, 0}).Rec(37, {1}).Rec(37, {static_cast<qint32>(0x80000008)});
        E.Rec(43, {10, 10, 49, 49});
        E.Rec(15, {70, 70, Ref}); // a pixel
        const QImage I = Play(E.Done());
        EXPECT_EQ(At(I, 50, 50), C.Expected) << C.Name;
        EXPECT_EQ(At(I, 140, 140), C.Expected) << C.Name;
    }
}

TEST(MetaPlay, DamagedBitmapRecordNamesItsTypeAndOffset)
{
    // An 8-bit DIB claiming 300 colours with no colour table, in the second record.
    QByteArray Info;
    for (int V : {40, 2, 2})
        Put32(Info, V);
    Put16(Info, 1);
    Put16(Info, 8);
    for (int V : {0, 0, 0, 0, 300, 0})
        Put32(Info, V);
    const QByteArray Bits(8, '\0');
    QByteArray Rec;
    const int Header = 80;
    for (int V : {81,
                  Header + static_cast<int>(Info.size() + Bits.size()),
                  0,
                  0,
                  99,
                  99,
                  0,
                  0,
                  0,
                  0,
                  2,
                  2,
                  Header,
                  static_cast<int>(Info.size()),
                  Header + static_cast<int>(Info.size()),
                  static_cast<int>(Bits.size()),
                  0,
                  0x00CC0020,
                  100,
                  100})
        Put32(Rec, V);
    TEmf E;
    E.Rec(18, {1}); // 12 bytes at 88
    E.B.append(Rec + Info + Bits);
    try {
        Play(E.Done());
        ADD_FAILURE() << "played";
    } catch (const EMetafileError& Error) {
        EXPECT_EQ(Error.Message(), QStringLiteral("Повреждённая запись метафайла (тип 81, смещение 100)"));
    }
}

namespace {

// Run-length (8-bit) bits of a Width x Height bitmap: the bottom Rows rows in index 1 (lime of
// RunLengthInfo's table), every other row left out by line ends, then the end of the bitmap.
QByteArray RunLengthRows(int Width, int Rows, int Height)
{
    QByteArray Bits;
    for (int Y = 0; Y < Rows; ++Y) {
        for (int X = 0; X < Width; X += 255) {
            Bits.append(char(std::min(255, Width - X)));
            Bits.append(char(1));
        }
        Bits.append(QByteArray(2, '\0'));
    }
    // Line ends alone are two bytes a row: enough bytes to stand for the declared height.
    for (int Y = Rows; Y < Height / 2; ++Y)
        Bits.append(QByteArray(2, '\0'));
    Bits.append(char(0)).append(char(1));
    // Records are whole 32-bit words.
    return Bits.append(QByteArray((4 - Bits.size() % 4) % 4, '\0'));
}

// An enhanced pattern brush record (94) of a run-length bitmap, handle Handle.
QByteArray RunLengthBrushRecord(qint32 Handle, int Width, int Height, const QByteArray& Bits)
{
    const QByteArray Info = RunLengthInfo(Width, Height, 8, 1);
    QByteArray Rec;
    for (int V : {94, 32 + static_cast<int>(Info.size() + Bits.size()), Handle, 0, 32, static_cast<int>(Info.size()),
                  32 + static_cast<int>(Info.size()), static_cast<int>(Bits.size())})
        Put32(Rec, V);
    return Rec + Info + Bits;
}

// A StretchDIBits record (SRCCOPY) of a run-length bitmap, the whole of it into Dest.
QByteArray RunLengthStretchRecord(int Width, int Height, const QByteArray& Bits, QRect Dest)
{
    const QByteArray Info = RunLengthInfo(Width, Height, 8, 1);
    return StretchDibHeader(Width, Height, static_cast<int>(Info.size()), static_cast<int>(Bits.size()), Dest) + Info
           + Bits;
}

// The Windows form of a pattern brush (DIBCREATEPATTERNBRUSH) of a run-length bitmap.
QByteArray WmfRunLengthBrushRecord(int Width, int Height, const QByteArray& Bits)
{
    const QByteArray Dib = RunLengthInfo(Width, Height, 8, 1) + Bits;
    QByteArray Rec;
    Put32(Rec, 5 + static_cast<qint32>(Dib.size() / 2));
    for (int V : {0x0142, 5, 0}) // a DIB pattern, RGB colours
        Put16(Rec, static_cast<qint16>(V));
    return Rec + Dib;
}

// Plays onto a device of Side x Side pixels (a picture being recorded when Side is 0: no device
// size bounds what it shows), answering the statistics and the error, if any.
QString PlayCounting(const QByteArray& Bytes, int Side, TMetafilePlayStats& Stats)
{
    TMetafilePlayOptions Options;
    Options.Stats = &Stats;
    QImage Image(std::max(Side, 1), std::max(Side, 1), QImage::Format_RGB32);
    Image.fill(Qt::white);
    QPicture Picture;
    QPainter P;
    if (Side > 0)
        P.begin(&Image);
    else
        P.begin(&Picture);
    try {
        PlayMetafile(P, Bytes, QRectF(0, 0, std::max(Side, 100), std::max(Side, 100)), Options);
    } catch (const EMetafileError& Error) {
        return Error.Message();
    }
    return {};
}

} // namespace

TEST(MetaPlay, BitmapsAreDecodedNoLargerThanTheOutputShowsThem)
{
    // A few kilobytes of runs stand for 8192 x 8192 pixels (256 MB as an image): brushes keep
    // no more of them than the device has, and bitmap transfers decode them at the pixels the
    // destination covers, in both kinds of metafile.
    constexpr int Side = 8192;
    const QByteArray Bits = RunLengthRows(Side, 0, 4096);
    ASSERT_LT(Bits.size(), 5000);
    TEmf Brushes;
    for (qint32 H = 1; H < 8; ++H)
        Brushes.B.append(RunLengthBrushRecord(H, Side, Side, Bits));
    Brushes.Rec(37, {7}).Rec(43, {0, 0, 99, 99});
    TWmf WmfBrushes;
    for (int i = 0; i < 4; ++i)
        WmfBrushes.B.append(WmfRunLengthBrushRecord(Side, Side, Bits));
    TEmf Transfers;
    for (int i = 0; i < 50; ++i)
        Transfers.B.append(RunLengthStretchRecord(Side, Side, Bits, QRect(0, 0, 100, 100)));
    struct Case {
        const char* Name;
        QByteArray Bytes;
    };
    const Case Cases[] = {{"enhanced pattern brushes", Brushes.Done()},
                          {"Windows pattern brushes", WmfBrushes.Done()},
                          {"stretched bitmaps", Transfers.Done()}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TMetafilePlayStats Stats;
        EXPECT_EQ(PlayCounting(C.Bytes, 200, Stats).toStdString(), "");
        // The device's pixels once per object held, and once for the bitmap being decoded.
        EXPECT_GT(Stats.PeakImageBytes, 0);
        EXPECT_LE(Stats.PeakImageBytes, 8 * 200 * 200 * 4);
    }
    // Decoded at the destination's size, the bitmap still shows where its pixels are: the
    // bottom half of the runs in lime, the top half left as it was.
    TEmf Half;
    Half.B.append(RunLengthStretchRecord(4096, 4096, RunLengthRows(4096, 2048, 4096), QRect(0, 0, 100, 100)));
    QImage I(200, 200, QImage::Format_RGB32);
    I.fill(Qt::white);
    QPainter P(&I);
    TMetafilePlayStats Stats;
    TMetafilePlayOptions Options;
    Options.Stats = &Stats;
    PlayMetafile(P, Half.Done(), QRectF(0, 0, 200, 200), Options);
    P.end();
    EXPECT_EQ(At(I, 100, 40), clWhite);
    EXPECT_EQ(At(I, 100, 160), clLime);
    EXPECT_LE(Stats.PeakImageBytes, 200 * 200 * 4);
}

TEST(MetaPlay, ImagesHeldByTheObjectTableStayWithinABudget)
{
    // Without a device size to bound them (a picture being recorded), 2048 x 2048 patterns take
    // 16 MB each: four fit the 64 MB the table may hold, the fifth record is refused; deleting
    // one makes room again. The Windows form counts alike.
    constexpr int Side = 2048;
    const QByteArray Bits = RunLengthRows(Side, 0, Side);
    const auto Emf = [&](bool DeleteOne) {
        TEmf E;
        for (qint32 H = 1; H <= 4; ++H)
            E.B.append(RunLengthBrushRecord(H, Side, Side, Bits));
        if (DeleteOne)
            E.Rec(40, {2});
        E.B.append(RunLengthBrushRecord(5, Side, Side, Bits));
        return E.Done();
    };
    TWmf W;
    for (int i = 0; i < 5; ++i)
        W.B.append(WmfRunLengthBrushRecord(Side, Side, Bits));
    struct Case {
        const char* Name;
        QByteArray Bytes;
        QString Error;
    };
    const Case Cases[] = {
        {"enhanced, five held", Emf(false),
         QStringLiteral("Объекты метафайла занимают слишком много памяти (тип 94, смещение %1)")
             .arg(88 + 4 * RunLengthBrushRecord(1, Side, Side, Bits).size())},
        {"enhanced, one deleted", Emf(true), QString()},
        {"Windows, five held", W.Done(), QStringLiteral("Объекты метафайла занимают слишком много памяти (тип 322, ")},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TMetafilePlayStats Stats;
        const QString Error = PlayCounting(C.Bytes, 0, Stats);
        if (C.Error.isEmpty())
            EXPECT_EQ(Error.toStdString(), "");
        else
            EXPECT_TRUE(Error.startsWith(C.Error)) << Error.toStdString();
        EXPECT_LE(Stats.PeakImageBytes, 64 << 20);
    }
}

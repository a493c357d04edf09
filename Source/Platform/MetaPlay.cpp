// The metafile player: the player's state (the mapping chain of world transform, window/viewport
// page transform and picture-to-target, the object tables and the selected tools), the records
// both kinds of metafile share, bitmaps, and the entry points. The records of each kind are
// translated into canvas calls in MetaPlayEmf.cpp and MetaPlayWmf.cpp.
#include "MetaPlay.h"
#include "MetaPlayParts.h"

#include "ScopeCleanup.h"

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

using namespace MetaPlayParts;

namespace {

const QString SNotMetafile = QStringLiteral("Данные не являются метафайлом");
const QString SDamagedBitmap = QStringLiteral("Повреждённый растр в метафайле");

constexpr quint32 EmfSignature = 0x464D4520;
// Sizes beyond these are refused: they bound the memory a bitmap or font may take.
constexpr qint64 MaxDibPixels = 1LL << 26;
constexpr int MaxDibSide = 1 << 15;
constexpr double MaxFontPixels = 4096;
constexpr double MaxPenPixels = 4096;
// Entries of a logical palette.
constexpr qint64 MaxPaletteEntries = 1024;
// The shortest dash or gap in pen widths (a zero-length entry still makes a cap).
constexpr double MinDashUnits = 1e-3;
// Run-length pixels per byte of bits beyond which the bits cannot describe the image (a run or
// a line end covers at most a row per two bytes).
constexpr qint64 RunLengthPixelsPerByte = 1 << 14;
constexpr qint64 RunLengthMinPixels = 1 << 16;

// The device's default palette: the twenty static colours a palette index falls back on.
constexpr QRgb DefaultPalette[] = {
    0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080, 0xFF800080, 0xFF008080,
    0xFFC0C0C0, 0xFFC0DCC0, 0xFFA6CAF0, 0xFFFFFBF0, 0xFFA0A0A4, 0xFF808080, 0xFFFF0000,
    0xFF00FF00, 0xFFFFFF00, 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF,
};

} // namespace

// --- the player ------------------------------------------------------------------------------

QTransform TPlayer::PageTransform() const
{
    QTransform T;
    if (Windows) {
        // Windows metafiles: the window (when set) maps onto the reference rect.
        if (Page.WinExtSet && Page.WinExt.width() != 0 && Page.WinExt.height() != 0) {
            T.translate(Reference.left(), Reference.top());
            T.scale(Reference.width() / Page.WinExt.width(), Reference.height() / Page.WinExt.height());
            T.translate(-Page.WinOrg.x(), -Page.WinOrg.y());
            return T;
        }
        T.translate(-Page.WinOrg.x(), -Page.WinOrg.y());
        return T;
    }
    double SX = 1, SY = 1;
    switch (Page.MapMode) {
    case 2:
        SX = DevicePerMm.width() / 10;
        SY = -DevicePerMm.height() / 10;
        break; // 0.1 mm
    case 3:
        SX = DevicePerMm.width() / 100;
        SY = -DevicePerMm.height() / 100;
        break; // 0.01 mm
    case 4:
        SX = DevicePerMm.width() * 0.254;
        SY = -DevicePerMm.height() * 0.254;
        break; // 0.01 in
    case 5:
        SX = DevicePerMm.width() * 0.0254;
        SY = -DevicePerMm.height() * 0.0254;
        break; // 0.001 in
    case 6:
        SX = DevicePerMm.width() * 25.4 / 1440;
        SY = -DevicePerMm.height() * 25.4 / 1440;
        break;
    case 7:
    case 8:
        if (Page.WinExt.width() != 0 && Page.WinExt.height() != 0) {
            SX = Page.VpExt.width() / Page.WinExt.width();
            SY = Page.VpExt.height() / Page.WinExt.height();
            if (Page.MapMode == 7) { // isotropic: the smaller scale, signs kept
                const double S = std::min(std::fabs(SX), std::fabs(SY));
                SX = std::copysign(S, SX);
                SY = std::copysign(S, SY);
            }
        }
        break;
    default: break;
    }
    if (!std::isfinite(SX) || !std::isfinite(SY))
        SX = SY = 1;
    T.translate(Page.VpOrg.x(), Page.VpOrg.y());
    T.scale(SX, SY);
    T.translate(-Page.WinOrg.x(), -Page.WinOrg.y());
    return T;
}

void TPlayer::Apply()
{
    DC.SetWorldTransform(Page.World * PageTransform() * Base * Outer);
    SelectPen(CurPen);
    SelectFont(CurFont);
    RealizePattern();
}

double TPlayer::DeviceScale() const
{
    const QTransform T = Page.World * PageTransform() * Base * Outer;
    const double S = std::sqrt(std::fabs(T.determinant()));
    return std::isfinite(S) ? S : 1.0;
}
namespace {

// Style entries in logical units as Qt's dash pattern, in units of the pen's width (Unit, logical
// units). A pattern shorter than a pixel on the device is drawn solid: it could not be seen and
// would cost a dash per pixel.
void SetUserDashes(QPen& Q, const std::vector<double>& Entries, double Unit, double Scale)
{
    double total = 0;
    for (const double e : Entries)
        total += e;
    if (!(Unit > 0) || !std::isfinite(Unit) || !(total * Scale >= 1))
        return;
    QList<qreal> pattern;
    for (const double e : Entries)
        pattern.append(std::max(e / Unit, MinDashUnits));
    Q.setDashPattern(pattern);
}

} // namespace

TColor TPlayer::Resolve(TColor C) const
{
    if ((C & PaletteIndexFlag) == 0)
        return C;
    const qsizetype Index = C & 0xFFFF;
    QRgb Rgb = qRgb(0, 0, 0);
    if (!Palette.isEmpty())
        Rgb = Index < Palette.size() ? Palette[Index] : Rgb;
    else if (Index < static_cast<qsizetype>(std::size(DefaultPalette)))
        Rgb = DefaultPalette[Index];
    return RGB(qRed(Rgb), qGreen(Rgb), qBlue(Rgb));
}

void TPlayer::SelectPen(const TPenObj& P)
{
    CurPen = P;
    const TColor Color = Resolve(P.Color);
    const int Style = P.Style & 0x0F;
    if (Style == 5) {
        DC.SetPen(QPen(Qt::NoPen));
        return;
    }
    const double Scale = DeviceScale();
    double Width = std::fabs(P.Width);
    if (Scale > 0 && Width * Scale > MaxPenPixels)
        Width = MaxPenPixels / Scale;
    // A geometric pen's built-in styles are in multiples of its width, however thin it is drawn;
    // the device's own pixel patterns belong to the pens that are not geometric.
    const bool GeometricDashes = (P.Flags & 0x10000) != 0 && Style >= 1 && Style <= 4;
    QPen Q;
    if (Width * Scale <= 1.0 || !std::isfinite(Width)) {
        Q = MakeGdiPen(Color, static_cast<TPenStyle>(Style <= 4 && !GeometricDashes ? Style : 0), 1);
        Q.setCosmetic(true);
        if ((P.Flags & 0x10000) != 0 && (P.Flags & 0x0F00) == 0x200)
            Q.setCapStyle(Qt::FlatCap);
    } else {
        Q = MakeGdiPen(Color, psSolid, 2);
        Q.setWidthF(Width);
        Q.setCapStyle((P.Flags & 0x0F00) == 0x100   ? Qt::SquareCap
                      : (P.Flags & 0x0F00) == 0x200 ? Qt::FlatCap
                                                    : Qt::RoundCap);
        Q.setJoinStyle((P.Flags & 0xF000) == 0x1000   ? Qt::BevelJoin
                       : (P.Flags & 0xF000) == 0x2000 ? Qt::MiterJoin
                                                      : Qt::RoundJoin);
    }
    const double Unit = Q.isCosmetic() ? 1.0 / Scale : Width;
    if (GeometricDashes) {
        // A pen of no width is drawn one pixel wide, and so are its units.
        const double PenWidth = Width > 0 ? Width : 1.0 / Scale;
        std::vector<double> Entries;
        for (const qreal U : MakeGdipPen(Color, static_cast<TPenStyle>(Style), 1).dashPattern())
            Entries.push_back(U * PenWidth);
        SetUserDashes(Q, Entries, Unit, Scale);
    }
    if (Style == 7 && !P.Dashes.empty())
        SetUserDashes(Q, P.Dashes, Unit, Scale);
    DC.SetPen(Q);
    DC.SetPenInsideFrame(Style == 6);
}

void TPlayer::SelectBrush(const TBrushObj& B)
{
    CurBrush = B;
    const TColor Color = Resolve(B.Color);
    if (B.Style == 3 && !B.Pattern.isNull()) {
        DC.SetBrush(QBrush(B.Pattern));
        RealizePattern();
    } else if (B.Style == 1)
        DC.SetGdiBrush(Color, bsClear);
    else if (B.Style == 2)
        DC.SetGdiBrush(Color, static_cast<TBrushStyle>(bsHorizontal + std::clamp(B.Hatch, 0, 5)));
    else
        DC.SetGdiBrush(Color, bsSolid);
}

// Pattern brushes are device pixels, as on the devices the pictures were made for: the painter
// maps a texture by the brush's transform, then the brush origin and the world transform, so
// the brush's transform takes the world's scale and turn back out and puts the pattern's first
// pixel on the brush origin (a device point of the picture). A monochrome pattern draws its 0
// bits in the text colour and its 1 bits in the background colour of the moment.
void TPlayer::RealizePattern()
{
    QBrush B = DC.Brush();
    if (B.style() != Qt::TexturePattern)
        return;
    QImage Image = B.textureImage();
    if (Image.format() == QImage::Format_Mono) {
        Image.setColor(0, ColorToQColor(DC.TextColor()).rgb());
        Image.setColor(1, ColorToQColor(DC.BkColor()).rgb());
        B.setTextureImage(Image);
    }
    bool Invertible = false;
    const QTransform Inverse = DC.WorldTransform().inverted(&Invertible);
    const QPointF Origin(DC.BrushOrigin());
    const QPointF Device = (Base * Outer).map(Origin);
    if (Invertible && std::isfinite(Device.x()) && std::isfinite(Device.y()))
        B.setTransform(QTransform::fromTranslate(std::round(Finite(Device.x())), std::round(Finite(Device.y())))
                       * Inverse * QTransform::fromTranslate(-Origin.x(), -Origin.y()));
    else
        B.setTransform(QTransform());
    DC.SetBrush(B);
}
namespace MetaPlayParts {

QImage MonoPattern(const TRec& Rec, const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize,
                   bool PalColors, const TDibWindowFor& Window)
{
    const TRec R{Info, InfoSize, Rec.Type, Rec.Offset};
    const quint32 HeaderSize = R.U32(0);
    const bool Core = HeaderSize == 12;
    const int Bpp = Core ? R.U16(10) : R.U16(14);
    if (Bpp != 1 || (!Core && (R.U32(16) != 0 || R.U32(32) == 1)))
        return {};
    // The colour table made black and white tells the bits apart whatever colours it held.
    const qint64 EntrySize = Core ? 3 : PalColors ? 2 : 4;
    R.Need(HeaderSize, 2 * EntrySize);
    QByteArray Header(reinterpret_cast<const char*>(Info), static_cast<qsizetype>(InfoSize));
    char* Table = Header.data() + HeaderSize;
    const QList<QRgb> BlackWhite{qRgb(0, 0, 0), qRgb(255, 255, 255)};
    if (PalColors && !Core) {
        qToLittleEndian<quint16>(0, Table);
        qToLittleEndian<quint16>(1, Table + 2);
    } else {
        std::memset(Table, 0, static_cast<std::size_t>(EntrySize));
        std::memset(Table + EntrySize, 0xFF, 3);
    }
    const QImage Decoded = DecodeRecordDib(Rec, reinterpret_cast<const uchar*>(Header.constData()), InfoSize, Bits,
                                           BitsSize, PalColors && !Core, &BlackWhite, Window);
    if (Decoded.isNull())
        return {};
    QImage Mono(Decoded.size(), QImage::Format_Mono);
    if (Mono.isNull())
        throw EMetafileError(SDamagedBitmap);
    Mono.setColorCount(2);
    Mono.fill(0);
    for (int Y = 0; Y < Decoded.height(); ++Y) {
        const auto* Row = reinterpret_cast<const QRgb*>(Decoded.constScanLine(Y));
        uchar* Line = Mono.scanLine(Y);
        for (int X = 0; X < Decoded.width(); ++X)
            if (qRed(Row[X]) != 0)
                Line[X >> 3] |= static_cast<uchar>(0x80 >> (X & 7));
    }
    return Mono;
}

} // namespace MetaPlayParts

void TPlayer::SelectFont(const TFontObj& F)
{
    CurFont = F;
    QFont Q(F.Face.isEmpty() ? QStringLiteral("Arial") : F.Face);
    double H = std::fabs(F.Height);
    if (F.Height > 0)
        H *= 0.8; // a cell height: leave room for the internal leading
    if (H == 0)
        H = 12;
    const double Scale = DeviceScale();
    if (Scale > 0 && H * Scale > MaxFontPixels)
        H = MaxFontPixels / Scale;
    Q.setPixelSize(std::max(1, static_cast<int>(std::lround(std::min(H, MaxFontPixels)))));
    Q.setWeight(F.Weight >= 600 ? QFont::Bold : QFont::Normal);
    Q.setItalic(F.Italic);
    Q.setUnderline(F.Underline);
    Q.setStrikeOut(F.StrikeOut);
    DC.SetFont(Q);
    DC.SetFontEscapement(F.Escapement);
}

void TPlayer::SelectStock(quint32 Index)
{
    switch (Index) {
    case 0: SelectBrush({0, 0xFFFFFF, 0, {}}); break;
    case 1: SelectBrush({0, 0xC0C0C0, 0, {}}); break;
    case 2: SelectBrush({0, 0x808080, 0, {}}); break;
    case 3: SelectBrush({0, 0x404040, 0, {}}); break;
    case 4: SelectBrush({0, 0, 0, {}}); break;
    case 5: SelectBrush({1, 0, 0, {}}); break;
    case 6: SelectPen({0, 0, 0, 0xFFFFFF, {}}); break;
    case 7: SelectPen({0, 0, 0, 0, {}}); break;
    case 8: SelectPen({5, 0, 0, 0, {}}); break;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 16:
    case 17: SelectFont(TFontObj{}); break;
    default: break;
    }
}

void TPlayer::SelectPalette(quint32 H)
{
    if (H < Objects.size()) {
        if (const auto* P = std::get_if<TPaletteObj>(&Objects[H])) {
            Palette = P->Colors;
            SelectedPalette = H;
        }
    } else if (H == 0x8000000Fu) { // the default palette
        Palette.clear();
        SelectedPalette = NoPalette;
    }
    // Tools given by palette index take their colours from the palette now selected.
    if ((CurPen.Color & PaletteIndexFlag) != 0)
        SelectPen(CurPen);
    if ((CurBrush.Color & PaletteIndexFlag) != 0)
        SelectBrush(CurBrush);
}

void TPlayer::SetPaletteEntries(quint32 H, qint64 Start, qint64 N, const uchar* Entries)
{
    auto* P = H < Objects.size() ? std::get_if<TPaletteObj>(&Objects[H]) : nullptr;
    if (P == nullptr)
        return;
    for (qint64 i = 0; i < N && Start + i < P->Colors.size(); ++i) {
        const uchar* E = Entries + i * 4;
        P->Colors[static_cast<qsizetype>(Start + i)] = qRgb(E[0], E[1], E[2]);
    }
    if (H == SelectedPalette)
        Palette = P->Colors;
}

void TPlayer::ResizePalette(quint32 H, qint64 N)
{
    auto* P = H < Objects.size() ? std::get_if<TPaletteObj>(&Objects[H]) : nullptr;
    if (P == nullptr || N < 1 || N > MaxPaletteEntries)
        return;
    P->Colors.resize(static_cast<qsizetype>(N), qRgb(0, 0, 0));
    if (H == SelectedPalette)
        Palette = P->Colors;
}

void TPlayer::FillRegion(const QRegion& Rgn, const QBrush& Fill, bool Invert)
{
    DC.SaveDC();
    if (Invert)
        DC.SetRop2(R2_NOT);
    for (const QRect& Box : Rgn)
        DC.FillRect(Box, Fill);
    DC.RestoreDC(-1);
}

QBrush TPlayer::BrushOfHandle(quint32 H)
{
    const TBrushObj Saved = CurBrush;
    if (H & 0x80000000u)
        SelectStock(H & 0x7FFFFFFFu);
    else if (H < Objects.size() && std::holds_alternative<TBrushObj>(Objects[H]))
        SelectBrush(std::get<TBrushObj>(Objects[H]));
    const QBrush B = DC.Brush();
    SelectBrush(Saved);
    return B;
}

void TPlayer::SelectObj(const TObj& O)
{
    if (const auto* P = std::get_if<TPenObj>(&O))
        SelectPen(*P);
    else if (const auto* B = std::get_if<TBrushObj>(&O))
        SelectBrush(*B);
    else if (const auto* F = std::get_if<TFontObj>(&O))
        SelectFont(*F);
}

int TPlayer::FreeSlot()
{
    for (std::size_t i = 0; i < Objects.size(); ++i)
        if (std::holds_alternative<std::monostate>(Objects[i]))
            return static_cast<int>(i);
    return -1;
}

void TPlayer::SetObject(std::size_t H, TObj O)
{
    const auto Bytes = [](const TObj& Obj) -> qint64 {
        const auto* B = std::get_if<TBrushObj>(&Obj);
        return B != nullptr ? B->Pattern.sizeInBytes() : 0;
    };
    HeldBytes += Bytes(O) - Bytes(Objects[H]);
    Objects[H] = std::move(O);
}

QSize TPlayer::DeviceSize() const
{
    const QPaintDevice* Device = DC.Painter() != nullptr ? DC.Painter()->device() : nullptr;
    if (Device == nullptr || Device->width() < 1 || Device->height() < 1)
        return {MaxDibSide, MaxDibSide};
    return {Device->width(), Device->height()};
}

void TPlayer::NoteImage(qint64 Bytes)
{
    if (Options.Stats != nullptr)
        Options.Stats->PeakImageBytes = std::max(Options.Stats->PeakImageBytes, HeldBytes + Bytes);
}

QImage TPlayer::PatternOf(const TRec& R, bool Mono, const uchar* Info, qint64 InfoSize, const uchar* Bits,
                          qint64 BitsSize, bool PalColors)
{
    // A pattern is laid in device pixels: what lies beyond the device's size never shows.
    const QSize Device = DeviceSize();
    const auto Window = [&](const QSize& Declared) {
        const QSize Tile = Declared.boundedTo(Device);
        const qint64 Bytes = qint64(Tile.width()) * Tile.height() * 4;
        if (HeldBytes + Bytes > MaxHeldObjectBytes)
            throw EMetafileError(SObjectsTooLarge.arg(R.Type).arg(R.Offset));
        NoteImage(Bytes);
        return TDibWindow{QRect(QPoint(0, 0), Tile), Tile};
    };
    QImage Pattern = Mono ? MonoPattern(R, Info, InfoSize, Bits, BitsSize, PalColors, Window) : QImage();
    if (Pattern.isNull())
        Pattern = DecodeRecordDib(R, Info, InfoSize, Bits, BitsSize, PalColors, &Palette, Window);
    return Pattern;
}

void TPlayer::BlitDib(const TRec& R, const QRectF& Dest, const QRectF& Source, quint32 Rop, const uchar* Info,
                      qint64 InfoSize, const uchar* Bits, qint64 BitsSize, bool PalColors, bool PatternIfUndecoded)
{
    bool Outside = false;
    TDibWindow Window;
    const auto WindowFor = [&](const QSize& Declared) {
        const QRect Whole(QPoint(0, 0), Declared);
        Window.Part = Source.width() > 0 && Source.height() > 0
                          ? Source.intersected(QRectF(Whole)).toAlignedRect().intersected(Whole)
                          : QRect();
        Outside = Window.Part.isEmpty();
        if (Outside)
            Window.Part = QRect(0, 0, 1, 1);
        Window.Out = Window.Part.size();
        if (qint64(Window.Part.width()) * Window.Part.height() > MaxWholeDibPixels) {
            // No more pixels than the destination covers on the device, nor than the device has.
            const QRectF OnDevice =
                DC.WorldTransform().mapRect(QRectF(0, 0, Window.Part.width() * std::fabs(Dest.width()) / Source.width(),
                                                   Window.Part.height() * std::fabs(Dest.height()) / Source.height()));
            const QSize Device = DeviceSize();
            const auto Side = [](double Covered, int Part, int DeviceSide) {
                const double Need = std::isfinite(Covered) ? std::ceil(Covered) : double(Part);
                return static_cast<int>(std::clamp(Need, 1.0, double(std::min(Part, DeviceSide))));
            };
            Window.Out = QSize(Side(OnDevice.width(), Window.Part.width(), Device.width()),
                               Side(OnDevice.height(), Window.Part.height(), Device.height()));
        }
        NoteImage(qint64(Window.Out.width()) * Window.Out.height() * 4);
        return Window;
    };
    const QImage Image = DecodeRecordDib(R, Info, InfoSize, Bits, BitsSize, PalColors, &Palette, WindowFor);
    if (Image.isNull()) {
        if (PatternIfUndecoded)
            Blit(Dest, Image, Source, Rop);
        return;
    }
    if (Outside)
        return;
    // The source rectangle in the decoded image's pixels.
    const double SX = double(Window.Out.width()) / Window.Part.width();
    const double SY = double(Window.Out.height()) / Window.Part.height();
    Blit(Dest, Image,
         QRectF((Source.left() - Window.Part.left()) * SX, (Source.top() - Window.Part.top()) * SY, Source.width() * SX,
                Source.height() * SY),
         Rop);
}

void TPlayer::SaveDC()
{
    DC.SaveDC();
    SavedPages.push_back(Page);
}

void TPlayer::RestoreDC(int N)
{
    const int Count = static_cast<int>(SavedPages.size());
    const int Index = N < 0 ? Count + N : N - 1;
    if (N == 0 || Index < 0 || Index >= Count)
        return;
    // The canvas keeps the canvas state; the player restores its page and tools alongside.
    DC.RestoreDC(Index - Count);
    Page = SavedPages[static_cast<std::size_t>(Index)];
    SavedPages.resize(static_cast<std::size_t>(Index));
    Apply();
}

void TPlayer::Text(const QPointF& P, const QString& S, const std::vector<double>* Dx, quint32 Opts, const QRectF* Box)
{
    // Extra character spacing without a spacing array: each character advances by its own width
    // and the extra.
    std::vector<double> Spaced;
    if (Dx == nullptr && CharExtra != 0 && !S.isEmpty()) {
        const QFontMetricsF M(DC.Font());
        for (const QChar C : S)
            Spaced.push_back(M.horizontalAdvance(C) + CharExtra);
        Dx = &Spaced;
    }
    DC.SaveDC();
    if (Box != nullptr && (Opts & 4) != 0) // clipped to the rectangle
        DC.IntersectClipRect(Box->toAlignedRect());
    if (Box != nullptr && (Opts & 2) != 0) // opaque rectangle
        DC.FillRect(*Box, ColorToQColor(DC.BkColor()));
    if (Options.TextAsPaths) {
        DC.BeginPath();
        DC.TextOut(P, S, Dx);
        DC.EndPath();
        DC.SetBrush(ColorToQColor(DC.TextColor()));
        DC.FillPath();
    } else {
        DC.TextOut(P, S, Dx);
    }
    const QPointF Current = DC.CurrentPoint();
    DC.RestoreDC(-1);
    if (DC.TextAlign() & TA_UPDATECP)
        DC.MoveTo(Current);
}
namespace {

// Shrinks Image to Size as a device does in the stretch modes that keep one colour: each
// target pixel is the AND (black on white: the darkest wins) or the OR (white on black) of the
// source pixels that fall together on it.
QImage CombineShrunk(const QImage& Image, const QSize& Size, bool And)
{
    const QImage Source = Image.convertToFormat(QImage::Format_ARGB32);
    QImage Out(Size, QImage::Format_ARGB32);
    const qint64 W = Source.width(), H = Source.height();
    for (int y = 0; y < Size.height(); ++y) {
        const qint64 Y0 = y * H / Size.height(), Y1 = std::max(Y0 + 1, (y + 1) * H / Size.height());
        auto* Row = reinterpret_cast<QRgb*>(Out.scanLine(y));
        for (int x = 0; x < Size.width(); ++x) {
            const qint64 X0 = x * W / Size.width(), X1 = std::max(X0 + 1, (x + 1) * W / Size.width());
            QRgb V = And ? 0xFFFFFFFFu : 0u;
            for (qint64 sy = Y0; sy < Y1; ++sy) {
                const auto* In = reinterpret_cast<const QRgb*>(Source.constScanLine(static_cast<int>(sy)));
                for (qint64 sx = X0; sx < X1; ++sx)
                    V = And ? (V & In[sx]) : (V | In[sx]);
            }
            Row[x] = V;
        }
    }
    return Out;
}

} // namespace

void TPlayer::Blit(const QRectF& Dest, const QImage& Image, const QRectF& Source, quint32 Rop)
{
    const bool PatternOnly = Image.isNull();
    if (PatternOnly) {
        if (Rop == 0x00000042)
            DC.FillRect(Dest, Qt::black);
        else if (Rop == 0x00FF0062)
            DC.FillRect(Dest, Qt::white);
        else if (Rop == 0x00F00021)
            DC.FillRect(Dest, DC.Brush());
        return;
    }
    if (Source.width() <= 0 || Source.height() <= 0 || Dest.width() == 0 || Dest.height() == 0)
        return;
    // Only the part of the source inside the bitmap is drawn, into the matching part of the
    // destination: the rectangle comes from the record's fields and may be far larger than the
    // bitmap, and nothing may be allocated for what lies outside it.
    const QRectF Inside = Source.intersected(QRectF(Image.rect()));
    if (Inside.isEmpty())
        return;
    const double KX = Dest.width() / Source.width(), KY = Dest.height() / Source.height();
    const QRectF Target =
        QRectF(Dest.left() + (Inside.left() - Source.left()) * KX, Dest.top() + (Inside.top() - Source.top()) * KY,
               Inside.width() * KX, Inside.height() * KY)
            .normalized();
    DC.SaveDC();
    if (Options.StretchModeFor) {
        const double Scale =
            std::max(std::fabs(Dest.width()) / Source.width(), std::fabs(Dest.height()) / Source.height())
            * DeviceScale();
        DC.SetStretchBltMode(
            Options.StretchModeFor(static_cast<int>(Source.width()), static_cast<int>(Source.height()), Scale));
    }
    const int Mode = DC.StretchBltMode();
    const QRectF Device = DC.WorldTransform().mapRect(Target);
    const QRect Whole = Inside.toAlignedRect().intersected(Image.rect());
    const QSize Shrunk(std::max(1, static_cast<int>(std::lround(std::min<double>(Device.width(), Whole.width())))),
                       std::max(1, static_cast<int>(std::lround(std::min<double>(Device.height(), Whole.height())))));
    if ((Mode == BLACKONWHITE || Mode == WHITEONBLACK) && !Whole.isEmpty()
        && (Shrunk.width() < Whole.width() || Shrunk.height() < Whole.height())) {
        const QImage Part = CombineShrunk(Image.copy(Whole), Shrunk, Mode == BLACKONWHITE);
        DC.StretchDraw(Target, Part, QRectF(Part.rect()));
    } else {
        DC.StretchDraw(Target, Image, Inside);
    }
    DC.RestoreDC(-1);
}

// --- records of both kinds ----------------------------------------------------------------------

namespace MetaPlayParts {

TPaletteObj PaletteAt(const TRec& R, qint64 CountAt, qint64 EntriesAt)
{
    const qint64 N = R.U16(CountAt);
    R.NeedItems(EntriesAt, N, 4);
    TPaletteObj P;
    for (qint64 i = 0; i < N; ++i) {
        const uchar* E = R.P + EntriesAt + i * 4;
        P.Colors.append(qRgb(E[0], E[1], E[2]));
    }
    return P;
}

QRegion RegionFrame(const QRegion& Rgn, int W, int H)
{
    W = std::clamp(W, 0, 1 << 16);
    H = std::clamp(H, 0, 1 << 16);
    return Rgn
           - Rgn.intersected(Rgn.translated(W, 0))
                 .intersected(Rgn.translated(-W, 0))
                 .intersected(Rgn.translated(0, H))
                 .intersected(Rgn.translated(0, -H));
}

} // namespace MetaPlayParts

// --- bitmaps ---------------------------------------------------------------------------------

namespace {

// Bits of one pixel of a bit-field format.
inline int FieldValue(quint32 V, quint32 Mask)
{
    if (Mask == 0)
        return 0;
    int Shift = 0;
    while (((Mask >> Shift) & 1u) == 0)
        ++Shift;
    const quint64 Max = Mask >> Shift;
    return static_cast<int>(static_cast<quint64>((V & Mask) >> Shift) * 255u / Max);
}

// The source pixel under the centre of pixel Out of OutLength spread over PartLength pixels
// from PartStart.
int SampleAt(int Out, int PartStart, int PartLength, int OutLength)
{
    return PartStart + static_cast<int>((2 * qint64(Out) + 1) * PartLength / (2 * qint64(OutLength)));
}

// A damaged bitmap: in a record, the record's damage.
[[noreturn]] void BadBitmap(const TRec& Rec)
{
    if (Rec.Type != 0)
        Damaged(Rec.Type, Rec.Offset);
    throw EMetafileError(SDamagedBitmap);
}

// Run-length bits (8 or 4 bits a pixel, rows from the bottom). Pixels the runs skip (deltas,
// early line and bitmap ends) stay transparent: the device keeps what is there.
QImage DecodeRunLength(const TRec& Rec, const uchar* Bits, qint64 BitsSize, int Bpp, qint64 Width, qint64 Height,
                       const QList<QRgb>& Table, const TDibWindow& Window)
{
    // A few bytes of runs cannot cover a huge image: refuse before allocating it.
    if (BitsSize < 0 || Width * Height > std::max(RunLengthMinPixels, BitsSize * RunLengthPixelsPerByte))
        BadBitmap(Rec);
    QImage Image(Window.Out, QImage::Format_ARGB32);
    if (Image.isNull())
        BadBitmap(Rec);
    Image.fill(Qt::transparent);
    // Where each source column and (top-down) row lands in the image, -1 where nowhere: the runs
    // cost what their bytes say, the image what the window keeps.
    std::vector<int> OutColumn(static_cast<std::size_t>(Width), -1), OutRow(static_cast<std::size_t>(Height), -1);
    for (int O = 0; O < Window.Out.width(); ++O)
        OutColumn[static_cast<std::size_t>(SampleAt(O, Window.Part.left(), Window.Part.width(), Window.Out.width()))] =
            O;
    for (int O = 0; O < Window.Out.height(); ++O)
        OutRow[static_cast<std::size_t>(SampleAt(O, Window.Part.top(), Window.Part.height(), Window.Out.height()))] = O;
    qint64 X = 0, Y = 0;
    const auto Put = [&](int Index) {
        if (X < Width && Y < Height) {
            const int Column = OutColumn[static_cast<std::size_t>(X)];
            const int Row = OutRow[static_cast<std::size_t>(Height - 1 - Y)];
            if (Column >= 0 && Row >= 0)
                reinterpret_cast<QRgb*>(Image.scanLine(Row))[Column] =
                    Index < Table.size() ? Table[Index] : qRgb(0, 0, 0);
        }
        ++X;
    };
    qint64 I = 0;
    while (I + 1 < BitsSize && Y < Height) {
        const int N = Bits[I], C = Bits[I + 1];
        I += 2;
        if (N > 0) { // a run of one index (8 bits) or two alternating ones (4 bits)
            const qint64 Count = std::min<qint64>(N, std::max<qint64>(Width - X, 0));
            for (qint64 k = 0; k < Count; ++k)
                Put(Bpp == 8 ? C : (k % 2 == 0 ? C >> 4 : C & 0x0F));
            X += N - Count;
        } else if (C == 0) { // end of line
            X = 0;
            ++Y;
        } else if (C == 1) { // end of bitmap
            break;
        } else if (C == 2) { // move right and up
            if (I + 1 >= BitsSize)
                BadBitmap(Rec);
            X += Bits[I];
            Y += Bits[I + 1];
            I += 2;
        } else { // C literal pixels, padded to a 16-bit boundary
            const qint64 Bytes = Bpp == 8 ? C : (C + 1) / 2;
            if (I + Bytes > BitsSize)
                BadBitmap(Rec);
            for (int k = 0; k < C; ++k)
                Put(Bpp == 8 ? Bits[I + k] : (k % 2 == 0 ? Bits[I + k / 2] >> 4 : Bits[I + k / 2] & 0x0F));
            I += Bytes + (Bytes & 1);
        }
    }
    return Image;
}

} // namespace

QImage DecodeDib(const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize, bool PalColors,
                 const QList<QRgb>* Palette)
{
    return DecodeRecordDib(TRec{}, Info, InfoSize, Bits, BitsSize, PalColors, Palette);
}

QImage MetaPlayParts::DecodeRecordDib(const TRec& Rec, const uchar* Info, qint64 InfoSize, const uchar* Bits,
                                      qint64 BitsSize, bool PalColors, const QList<QRgb>* Palette,
                                      const TDibWindowFor& WindowFor)
{
    const TRec R{Info, InfoSize, Rec.Type, Rec.Offset};
    const quint32 HeaderSize = R.U32(0);
    qint64 Width = 0, Height = 0;
    int Bpp = 0;
    quint32 Compression = 0, ClrUsed = 0;
    if (HeaderSize == 12) {
        Width = R.U16(4);
        Height = R.I16(6);
        Bpp = R.U16(10);
    } else if (HeaderSize >= 40 && HeaderSize <= 124) {
        Width = R.I32(4);
        Height = R.I32(8);
        Bpp = R.U16(14);
        Compression = R.U32(16);
        ClrUsed = R.U32(32);
    } else {
        BadBitmap(Rec);
    }
    const bool TopDown = Height < 0;
    Height = std::llabs(Height);
    if (Width <= 0 || Height <= 0 || Width > MaxDibSide || Height > MaxDibSide || Width * Height > MaxDibPixels)
        BadBitmap(Rec);
    if (Bpp != 1 && Bpp != 4 && Bpp != 8 && Bpp != 16 && Bpp != 24 && Bpp != 32)
        BadBitmap(Rec);
    const bool RunLength = (Compression == 1 && Bpp == 8) || (Compression == 2 && Bpp == 4);
    if (Compression != 0 && Compression != 3 && !RunLength)
        return {}; // embedded codecs are not played
    if (RunLength && TopDown)
        BadBitmap(Rec);
    qint64 Colors = Bpp <= 8 ? (ClrUsed != 0 ? std::min<qint64>(ClrUsed, 1LL << Bpp) : 1LL << Bpp) : 0;
    const qint64 EntrySize = HeaderSize == 12 ? 3 : (PalColors ? 2 : 4);
    qint64 TableAt = HeaderSize;
    quint32 Masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (Bpp == 32)
        Masks[0] = 0xFF0000, Masks[1] = 0xFF00, Masks[2] = 0xFF;
    if (Compression == 3) {
        if (Bpp != 16 && Bpp != 32)
            BadBitmap(Rec);
        if (HeaderSize == 40) {
            for (int i = 0; i < 3; ++i)
                Masks[i] = R.U32(40 + i * 4);
            TableAt += 12;
        } else {
            for (int i = 0; i < 3; ++i)
                Masks[i] = R.U32(40 + i * 4);
        }
    }
    R.NeedItems(TableAt, Colors, EntrySize);
    QList<QRgb> Table(static_cast<qsizetype>(Colors));
    for (qint64 i = 0; i < Colors; ++i) {
        const uchar* E = Info + TableAt + i * EntrySize;
        if (PalColors) {
            const quint16 Index = qFromLittleEndian<quint16>(E);
            Table[static_cast<qsizetype>(i)] =
                Palette && Index < Palette->size() ? Palette->at(Index) : qRgb(E[0], E[0], E[0]);
        } else {
            Table[static_cast<qsizetype>(i)] = qRgb(E[2], E[1], E[0]);
        }
    }
    const qint64 Stride = ((Width * Bpp + 31) / 32) * 4;
    if (Bits == nullptr) { // packed: the bits follow the colour table
        Bits = Info + TableAt + Colors * EntrySize;
        BitsSize = InfoSize - (TableAt + Colors * EntrySize);
    }
    const QRect Whole(0, 0, static_cast<int>(Width), static_cast<int>(Height));
    TDibWindow Window{Whole, Whole.size()};
    if (WindowFor) {
        Window = WindowFor(Whole.size());
        Window.Part &= Whole;
        if (Window.Part.isEmpty())
            Window.Part = QRect(0, 0, 1, 1);
        Window.Out = Window.Out.boundedTo(Window.Part.size()).expandedTo(QSize(1, 1));
    }
    if (RunLength)
        return DecodeRunLength(Rec, Bits, BitsSize, Bpp, Width, Height, Table, Window);
    if (BitsSize < 0 || Stride * Height > BitsSize)
        BadBitmap(Rec);
    QImage Image(Window.Out, QImage::Format_RGB32);
    if (Image.isNull())
        BadBitmap(Rec);
    std::vector<qint64> Columns(static_cast<std::size_t>(Window.Out.width()));
    for (int O = 0; O < Window.Out.width(); ++O)
        Columns[static_cast<std::size_t>(O)] = SampleAt(O, Window.Part.left(), Window.Part.width(), Window.Out.width());
    for (int OutY = 0; OutY < Window.Out.height(); ++OutY) {
        const qint64 y = SampleAt(OutY, Window.Part.top(), Window.Part.height(), Window.Out.height());
        const uchar* Row = Bits + (TopDown ? y : Height - 1 - y) * Stride;
        auto* Out = reinterpret_cast<QRgb*>(Image.scanLine(OutY));
        for (int OutX = 0; OutX < Window.Out.width(); ++OutX) {
            const qint64 x = Columns[static_cast<std::size_t>(OutX)];
            QRgb C = 0;
            switch (Bpp) {
            case 1:
            case 4:
            case 8: {
                const qint64 Bit = x * Bpp;
                const int Index = (Row[Bit / 8] >> (8 - Bpp - Bit % 8)) & ((1 << Bpp) - 1);
                C = Index < Table.size() ? Table[Index] : qRgb(0, 0, 0);
                break;
            }
            case 16: {
                const quint32 V = qFromLittleEndian<quint16>(Row + x * 2);
                C = qRgb(FieldValue(V, Masks[0]), FieldValue(V, Masks[1]), FieldValue(V, Masks[2]));
                break;
            }
            case 24: C = qRgb(Row[x * 3 + 2], Row[x * 3 + 1], Row[x * 3]); break;
            default: {
                const quint32 V = qFromLittleEndian<quint32>(Row + x * 4);
                C = qRgb(FieldValue(V, Masks[0]), FieldValue(V, Masks[1]), FieldValue(V, Masks[2]));
                break;
            }
            }
            Out[OutX] = C;
        }
    }
    return Image;
}

std::optional<TMetafileInfo> MetafileInfo(const QByteArray& Bytes)
{
    const auto* Data = reinterpret_cast<const uchar*>(Bytes.constData());
    const qint64 Size = Bytes.size();
    if (Size >= 88 && qFromLittleEndian<quint32>(Data) == 1 && qFromLittleEndian<quint32>(Data + 40) == EmfSignature) {
        const TRec H{Data, Size, 1, 0};
        TMetafileInfo Info;
        Info.Kind = TMetafileKind::Enhanced;
        const double FL = H.I32(24), FT = H.I32(28), FR = H.I32(32), FB = H.I32(36);
        Info.SizeHiMetric = QSizeF(FR - FL, FB - FT);
        const double DevW = H.I32(72), DevH = H.I32(76), MmW = H.I32(80), MmH = H.I32(84);
        if (DevW > 0 && DevH > 0 && MmW > 0 && MmH > 0 && FR > FL && FB > FT) {
            const double KX = DevW / (MmW * 100), KY = DevH / (MmH * 100);
            Info.Bounds = QRectF(QPointF(FL * KX, FT * KY), QPointF(FR * KX, FB * KY));
        } else {
            Info.Bounds = QRectF(QPointF(H.I32(8), H.I32(12)), QPointF(H.I32(16) + 1.0, H.I32(20) + 1.0));
        }
        return Info;
    }
    qint64 At = 0;
    TMetafileInfo Info;
    Info.Kind = TMetafileKind::Windows;
    if (Size >= 22 && qFromLittleEndian<quint32>(Data) == PlaceableKey) {
        const TRec P{Data, Size, 0, 0};
        const double L = P.I16(6), T = P.I16(8), R = P.I16(10), B = P.I16(12);
        const double Inch = P.U16(14);
        Info.Bounds = QRectF(QPointF(L, T), QPointF(R, B));
        if (Inch > 0)
            Info.SizeHiMetric = QSizeF((R - L) * 2540 / Inch, (B - T) * 2540 / Inch);
        At = 22;
    }
    if (Size - At < 18)
        return std::nullopt;
    const TRec H{Data + At, Size - At, 0, At};
    const quint16 Type = H.U16(0), HeaderWords = H.U16(2), Version = H.U16(4);
    if ((Type != 1 && Type != 2) || HeaderWords != 9 || (Version != 0x100 && Version != 0x300))
        return std::nullopt;
    if (Info.Bounds.isNull()) {
        // Without the placeable header the first window records give the extent.
        QPointF Org;
        QSizeF Ext(1000, 1000);
        qint64 Pos = At + 18;
        for (int i = 0; i < 64 && Pos + 10 <= Size; ++i) {
            const qint64 Words = qFromLittleEndian<quint32>(Data + Pos);
            const int Func = qFromLittleEndian<quint16>(Data + Pos + 4);
            if (Words < 3 || Words > (Size - Pos) / 2 || Func == 0)
                break;
            if (Words >= 5 && Func == 0x020B)
                Org = QPointF(qFromLittleEndian<qint16>(Data + Pos + 8), qFromLittleEndian<qint16>(Data + Pos + 6));
            else if (Words >= 5 && Func == 0x020C)
                Ext = QSizeF(qFromLittleEndian<qint16>(Data + Pos + 8), qFromLittleEndian<qint16>(Data + Pos + 6));
            Pos += Words * 2;
        }
        Info.Bounds = QRectF(Org, Ext);
    }
    return Info;
}

void PlayMetafile(TCanvas& Canvas, const QByteArray& Bytes, const QRectF& Target, const TMetafilePlayOptions& Options)
{
    const auto Info = MetafileInfo(Bytes);
    if (!Info)
        throw EMetafileError(SNotMetafile);
    if (!Target.isValid() && Target.width() == 0)
        return;
    // Whatever the records leave saved or selected is dropped with this level.
    const int Level = Canvas.SaveDC();
    const auto restore = OnScopeExit([&Canvas, Level] { Canvas.RestoreDC(Level); });
    TPlayer Player(Canvas, Options);
    if (Info->Kind == TMetafileKind::Enhanced)
        Player.PlayEmf(Bytes, *Info, Target);
    else
        Player.PlayWmf(Bytes, *Info, Target);
}

void PlayMetafile(QPainter& Painter, const QByteArray& Bytes, const QRectF& Target, const TMetafilePlayOptions& Options)
{
    TCanvas Canvas(&Painter);
    Canvas.SetWorldTransform(Painter.worldTransform());
    Canvas.SetPen(MakeGdiPen(clBlack, psSolid, 1));
    Canvas.SetGdiBrush(clWhite, bsSolid);
    Painter.save();
    const auto restore = qScopeGuard([&Painter] { Painter.restore(); });
    PlayMetafile(Canvas, Bytes, Target, Options);
}

// The metafile player: record readers that distrust their input, the object tables, the
// mapping chain (world transform, window/viewport page transform, picture-to-target) and the
// translation of each record into canvas calls.
#include "MetaPlay.h"

#include "AnsiCodePage.h"
#include "ScopeCleanup.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QScopeGuard>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

namespace {

const QString SNotMetafile = QStringLiteral("Данные не являются метафайлом");
const QString SDamagedRecord = QStringLiteral("Повреждённая запись метафайла (тип %1, смещение %2)");
const QString SDamagedBitmap = QStringLiteral("Повреждённый растр в метафайле");

constexpr quint32 EmfSignature = 0x464D4520;
constexpr quint32 PlaceableKey = 0x9AC6CDD7;
// Sizes beyond these are refused: they bound the memory a bitmap or font may take.
constexpr qint64 MaxDibPixels = 1LL << 26;
constexpr int MaxDibSide = 1 << 15;
constexpr double MaxFontPixels = 4096;
constexpr double MaxPenPixels = 4096;
// Rectangles taken from one region.
constexpr qint64 MaxRegionRects = 4096;
// Entries of a logical palette.
constexpr qint64 MaxPaletteEntries = 1024;
// The shortest dash or gap in pen widths (a zero-length entry still makes a cap).
constexpr double MinDashUnits = 1e-3;
constexpr double MaxCoordinate = 1e7;

[[noreturn]] void Damaged(int Type, qint64 Offset) { throw EMetafileError(SDamagedRecord.arg(Type).arg(Offset)); }

// A bounded view of one record.
struct TRec {
    const uchar* P = nullptr;
    qint64 Size = 0;
    int Type = 0;
    qint64 Offset = 0; // of the record in the file, for messages

    void Need(qint64 Off, qint64 Len) const
    {
        if (Off < 0 || Len < 0 || Off > Size || Len > Size - Off)
            Damaged(Type, Offset);
    }
    qint32 I32(qint64 Off) const
    {
        Need(Off, 4);
        return qFromLittleEndian<qint32>(P + Off);
    }
    quint32 U32(qint64 Off) const { return static_cast<quint32>(I32(Off)); }
    qint16 I16(qint64 Off) const
    {
        Need(Off, 2);
        return qFromLittleEndian<qint16>(P + Off);
    }
    quint16 U16(qint64 Off) const { return static_cast<quint16>(I16(Off)); }
    float F32(qint64 Off) const
    {
        Need(Off, 4);
        float F;
        std::memcpy(&F, P + Off, 4);
        return qFromLittleEndian<float>(&F);
    }
    // Count items of ItemSize bytes at Off must be present.
    void NeedItems(qint64 Off, qint64 Count, qint64 ItemSize) const
    {
        if (Count < 0 || Count > (Size - std::clamp<qint64>(Off, 0, Size)) / ItemSize)
            Damaged(Type, Offset);
        Need(Off, Count * ItemSize);
    }
};

TColor ColorRef(quint32 V) { return V & 0xFFFFFF; }

double Finite(double V) { return std::isfinite(V) ? std::clamp(V, -MaxCoordinate, MaxCoordinate) : 0.0; }

QPointF Pt(double X, double Y) { return {Finite(X), Finite(Y)}; }

// --- objects ---------------------------------------------------------------------------------

struct TPenObj {
    int Style = 0;    // low four bits of the pen style
    int Flags = 0;    // end cap and join bits
    double Width = 0; // logical units
    TColor Color = 0;
    std::vector<double> Dashes; // user style entries, logical units
};
struct TBrushObj {
    int Style = 0; // 0 solid, 1 null, 2 hatched, 3 pattern
    TColor Color = 0;
    int Hatch = 0;
    QImage Pattern; // of a pattern brush; a one-bit image for a monochrome one
};
struct TFontObj {
    double Height = 0;
    int Escapement = 0;
    int Weight = 400;
    bool Italic = false, Underline = false, StrikeOut = false;
    QString Face;
};
struct TPaletteObj {
    QList<QRgb> Colors;
};
struct TRegionObj {
    QRegion Region; // logical units
};
using TObj = std::variant<std::monostate, TPenObj, TBrushObj, TFontObj, TPaletteObj, TRegionObj>;

// --- the player ------------------------------------------------------------------------------

class TPlayer {
public:
    TPlayer(TCanvas& C, const TMetafilePlayOptions& O) : DC(C), Options(O), Outer(C.WorldTransform()) {}

    void PlayEmf(const QByteArray& Bytes, const TMetafileInfo& Info, const QRectF& Target);
    void PlayWmf(const QByteArray& Bytes, const TMetafileInfo& Info, const QRectF& Target);

private:
    struct TPage {
        int MapMode = 1;
        QPointF WinOrg, VpOrg;
        QSizeF WinExt{1, 1}, VpExt{1, 1};
        bool WinExtSet = false;
        QTransform World;
    };

    TCanvas& DC;
    const TMetafilePlayOptions& Options;
    QTransform Outer;         // the canvas's own transform when playing began
    QTransform Base;          // picture space to target device
    QSizeF DevicePerMm{1, 1}; // reference device pixels per millimetre (enhanced)
    bool Windows = false;
    QRectF Reference; // the picture space rect mapped to the target (Windows)
    TPage Page;
    std::vector<TPage> SavedPages;
    std::vector<TObj> Objects;
    TPenObj CurPen{0, 0, 0, 0, {}};
    TBrushObj CurBrush{0, 0xFFFFFF, 0};
    TFontObj CurFont;
    double CharExtra = 0;                // logical units added to every character's advance
    QList<QRgb> Palette;                 // the selected palette (empty: the default one)
    quint32 SelectedPalette = NoPalette; // its object, to follow changes of its entries
    static constexpr quint32 NoPalette = 0xFFFFFFFFu;

    QTransform PageTransform() const;
    void Apply();
    double DeviceScale() const;
    void SelectPen(const TPenObj& P);
    void SelectBrush(const TBrushObj& B);
    // Fits the canvas's pattern brush to the current transform, brush origin and colours.
    void RealizePattern();
    // Entries Start on of the palette object H set from N entries (red, green, blue, flags); those
    // past its end are left out.
    void SetPaletteEntries(quint32 H, qint64 Start, qint64 N, const uchar* Entries);
    // The palette object H resized to N entries, new ones black; a count out of range changes nothing.
    void ResizePalette(quint32 H, qint64 N);
    void SelectFont(const TFontObj& F);
    void SelectStock(quint32 Index);
    void SelectObj(const TObj& O);
    // The brush of a stock or created brush object, the current brush left as it is.
    QBrush BrushOfHandle(quint32 H);
    void SelectPalette(quint32 H);
    // Fills the region's rectangles (logical units), or inverts what is under them.
    void FillRegion(const QRegion& Rgn, const QBrush& Fill, bool Invert);
    int FreeSlot();
    void Text(const QPointF& P, const QString& S, const std::vector<double>* Dx, quint32 Options, const QRectF* Box);
    void Blit(const QRectF& Dest, const QImage& Image, const QRectF& Source, quint32 Rop);
    void SaveDC();
    void RestoreDC(int N);

    std::vector<QPointF> Points;
    std::vector<int> Counts;
};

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

void TPlayer::SelectPen(const TPenObj& P)
{
    CurPen = P;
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
        Q = MakeGdiPen(P.Color, static_cast<TPenStyle>(Style <= 4 && !GeometricDashes ? Style : 0), 1);
        Q.setCosmetic(true);
        if ((P.Flags & 0x10000) != 0 && (P.Flags & 0x0F00) == 0x200)
            Q.setCapStyle(Qt::FlatCap);
    } else {
        Q = MakeGdiPen(P.Color, psSolid, 2);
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
        for (const qreal U : MakeGdipPen(P.Color, static_cast<TPenStyle>(Style), 1).dashPattern())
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
    if (B.Style == 3 && !B.Pattern.isNull()) {
        DC.SetBrush(QBrush(B.Pattern));
        RealizePattern();
    } else if (B.Style == 1)
        DC.SetGdiBrush(B.Color, bsClear);
    else if (B.Style == 2)
        DC.SetGdiBrush(B.Color, static_cast<TBrushStyle>(bsHorizontal + std::clamp(B.Hatch, 0, 5)));
    else
        DC.SetGdiBrush(B.Color, bsSolid);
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

// A one-bit image of a two-colour DIB's bits: the pattern of a monochrome brush. Null for
// other DIBs.
QImage MonoPattern(const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize, bool PalColors)
{
    const TRec R{Info, InfoSize, 0, 0};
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
    const QImage Decoded = DecodeDib(reinterpret_cast<const uchar*>(Header.constData()), InfoSize, Bits, BitsSize,
                                     PalColors && !Core, &BlackWhite);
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
    case 0: SelectBrush({0, 0xFFFFFF, 0}); break;
    case 1: SelectBrush({0, 0xC0C0C0, 0}); break;
    case 2: SelectBrush({0, 0x808080, 0}); break;
    case 3: SelectBrush({0, 0x404040, 0}); break;
    case 4: SelectBrush({0, 0, 0}); break;
    case 5: SelectBrush({1, 0, 0}); break;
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
    DC.SaveDC();
    if (Options.StretchModeFor) {
        const double Scale =
            std::max(std::fabs(Dest.width()) / Source.width(), std::fabs(Dest.height()) / Source.height())
            * DeviceScale();
        DC.SetStretchBltMode(
            Options.StretchModeFor(static_cast<int>(Source.width()), static_cast<int>(Source.height()), Scale));
    }
    const int Mode = DC.StretchBltMode();
    const QRectF Device = DC.WorldTransform().mapRect(Dest.normalized());
    const QSize Shrunk(std::max(1, static_cast<int>(std::lround(std::min(Device.width(), Source.width())))),
                       std::max(1, static_cast<int>(std::lround(std::min(Device.height(), Source.height())))));
    const QRect Whole = Source.toAlignedRect();
    if ((Mode == BLACKONWHITE || Mode == WHITEONBLACK) && Whole.intersects(Image.rect())
        && (Shrunk.width() < Whole.width() || Shrunk.height() < Whole.height())) {
        const QImage Part = CombineShrunk(Image.copy(Whole), Shrunk, Mode == BLACKONWHITE);
        DC.StretchDraw(Dest.normalized(), Part, QRectF(Part.rect()));
    } else {
        DC.StretchDraw(Dest.normalized(), Image, Source);
    }
    DC.RestoreDC(-1);
}

// --- enhanced metafiles ------------------------------------------------------------------------

QRectF BoxOf(const TRec& R, qint64 Off, bool Inclusive)
{
    const double L = R.I32(Off), T = R.I32(Off + 4), Rt = R.I32(Off + 8), B = R.I32(Off + 12);
    const double Extra = Inclusive ? 1 : 0;
    return QRectF(Pt(L, T), Pt(Rt + Extra, B + Extra));
}

// The palette whose entry count stands at CountAt and whose entries (red, green, blue, flags)
// follow at EntriesAt.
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

// The frame of a region: the region less the region shrunk by W and H.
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

// A Windows metafile region object at Off: its header, then scans of a top, a bottom and pairs
// of left and right edges; at most MaxRegionRects rectangles are taken.
QRegion WmfRegion(const TRec& R, qint64 Off)
{
    const qint64 Scans = R.U16(Off + 10);
    qint64 At = Off + 22;
    QRegion Rgn;
    qint64 Taken = 0;
    for (qint64 i = 0; i < Scans; ++i) {
        const qint64 Count = R.U16(At);
        const int Top = R.I16(At + 2), Bottom = R.I16(At + 4);
        R.NeedItems(At + 6, Count, 2);
        for (qint64 k = 0; k + 1 < Count && Taken < MaxRegionRects; k += 2, ++Taken) {
            const int Left = R.I16(At + 6 + k * 2), Right = R.I16(At + 8 + k * 2);
            Rgn += QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1));
        }
        At += 6 + Count * 2 + 2;
    }
    return Rgn;
}

// The rectangles of the region data at Off (its header, then the rectangles), at most
// MaxRegionRects of them.
std::vector<QRectF> RegionRects(const TRec& R, qint64 Off)
{
    R.Need(Off, 32);
    const qint64 N = R.U32(Off + 8);
    R.NeedItems(Off + 32, N, 16);
    std::vector<QRectF> Rects;
    for (qint64 i = 0; i < std::min<qint64>(N, MaxRegionRects); ++i)
        Rects.push_back(BoxOf(R, Off + 32 + i * 16, false));
    return Rects;
}

void TPlayer::PlayEmf(const QByteArray& Bytes, const TMetafileInfo& Info, const QRectF& Target)
{
    const auto* Data = reinterpret_cast<const uchar*>(Bytes.constData());
    const qint64 Total = Bytes.size();
    {
        TRec H{Data, std::min<qint64>(Total, 108), 1, 0};
        const double DevW = H.I32(72), DevH = H.I32(76), MmW = H.I32(80), MmH = H.I32(84);
        if (DevW > 0 && DevH > 0 && MmW > 0 && MmH > 0)
            DevicePerMm = QSizeF(DevW / MmW, DevH / MmH);
        Objects.assign(std::max<std::size_t>(H.U16(56), 1), TObj{});
    }
    const QRectF& B = Info.Bounds;
    if (B.width() <= 0 || B.height() <= 0)
        return;
    Base.reset();
    Base.translate(Target.left(), Target.top());
    Base.scale(Target.width() / B.width(), Target.height() / B.height());
    Base.translate(-B.left(), -B.top());
    Apply();
    SelectBrush(CurBrush);

    qint64 Pos = 0;
    while (Pos + 8 <= Total) {
        const quint32 Type = qFromLittleEndian<quint32>(Data + Pos);
        const quint32 Size = qFromLittleEndian<quint32>(Data + Pos + 4);
        if (Size < 8 || Size % 4 != 0 || Size > Total - Pos)
            Damaged(static_cast<int>(Type), Pos);
        const TRec R{Data + Pos, Size, static_cast<int>(Type), Pos};
        Pos += Size;
        switch (Type) {
        case 14: return; // end of file
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 85:
        case 86:
        case 87:
        case 88:
        case 89: {
            const bool Short = Type >= 85;
            const qint64 Count = R.U32(24);
            R.NeedItems(28, Count, Short ? 4 : 8);
            Points.resize(static_cast<std::size_t>(Count));
            for (qint64 i = 0; i < Count; ++i)
                Points[static_cast<std::size_t>(i)] =
                    Short ? Pt(R.I16(28 + i * 4), R.I16(30 + i * 4)) : Pt(R.I32(28 + i * 8), R.I32(32 + i * 8));
            const int N = static_cast<int>(Count);
            switch (Short ? Type - 83 : Type) {
            case 2: DC.PolyBezier(Points.data(), N); break;
            case 3: DC.Polygon(Points.data(), N); break;
            case 4: DC.Polyline(Points.data(), N); break;
            case 5: DC.PolyBezierTo(Points.data(), N); break;
            case 6: DC.PolylineTo(Points.data(), N); break;
            default: break;
            }
            break;
        }
        case 7:
        case 8:
        case 90:
        case 91: {
            const bool Short = Type >= 90;
            const qint64 Polys = R.U32(24);
            const qint64 Count = R.U32(28);
            R.NeedItems(32, Polys, 4);
            const qint64 At = 32 + Polys * 4;
            R.NeedItems(At, Count, Short ? 4 : 8);
            Counts.resize(static_cast<std::size_t>(Polys));
            qint64 Sum = 0;
            for (qint64 i = 0; i < Polys; ++i) {
                const qint64 C = R.U32(32 + i * 4);
                Sum += C;
                if (Sum > Count)
                    Damaged(R.Type, R.Offset);
                Counts[static_cast<std::size_t>(i)] = static_cast<int>(C);
            }
            Points.resize(static_cast<std::size_t>(Count));
            for (qint64 i = 0; i < Count; ++i)
                Points[static_cast<std::size_t>(i)] =
                    Short ? Pt(R.I16(At + i * 4), R.I16(At + 2 + i * 4)) : Pt(R.I32(At + i * 8), R.I32(At + 4 + i * 8));
            if (Type == 8 || Type == 91) {
                DC.PolyPolygon(Points.data(), Counts.data(), static_cast<int>(Polys));
            } else {
                const QPointF* P = Points.data();
                for (const int C : Counts) {
                    DC.Polyline(P, C);
                    P += C;
                }
            }
            break;
        }
        case 9:
            Page.WinExt = QSizeF(R.I32(8), R.I32(12));
            Page.WinExtSet = true;
            Apply();
            break;
        case 10:
            Page.WinOrg = Pt(R.I32(8), R.I32(12));
            Apply();
            break;
        case 11:
            Page.VpExt = QSizeF(R.I32(8), R.I32(12));
            Apply();
            break;
        case 12:
            Page.VpOrg = Pt(R.I32(8), R.I32(12));
            Apply();
            break;
        case 13:
            DC.SetBrushOrigin(QPoint(R.I32(8), R.I32(12)));
            RealizePattern();
            break;
        case 15: DC.SetPixel(QPoint(R.I32(8), R.I32(12)), ColorRef(R.U32(16))); break;
        case 17:
            Page.MapMode = R.I32(8);
            Apply();
            break;
        case 18: DC.SetBkMode(R.I32(8)); break;
        case 19: DC.FillMode = R.I32(8) == 2 ? Qt::WindingFill : Qt::OddEvenFill; break;
        case 20: DC.SetRop2(R.I32(8)); break;
        case 21: DC.SetStretchBltMode(R.I32(8)); break;
        case 22: DC.SetTextAlign(R.I32(8)); break;
        case 24:
            DC.SetTextColor(ColorRef(R.U32(8)));
            RealizePattern();
            break;
        case 25:
            DC.SetBkColor(ColorRef(R.U32(8)));
            RealizePattern();
            break;
        case 27: DC.MoveTo(Pt(R.I32(8), R.I32(12))); break;
        case 29: DC.ExcludeClipRect(BoxOf(R, 8, false).toAlignedRect()); break;
        case 30: DC.IntersectClipRect(BoxOf(R, 8, false).toAlignedRect()); break;
        case 33: SaveDC(); break;
        case 34: RestoreDC(R.I32(8)); break;
        case 35:
        case 36: {
            const QTransform X(Finite(R.F32(8)), Finite(R.F32(12)), Finite(R.F32(16)), Finite(R.F32(20)),
                               Finite(R.F32(24)), Finite(R.F32(28)));
            const quint32 Mode = Type == 35 ? 4 : R.U32(32);
            if (Mode == 1)
                Page.World.reset();
            else if (Mode == 2)
                Page.World = X * Page.World;
            else if (Mode == 3)
                Page.World = Page.World * X;
            else if (Mode == 4)
                Page.World = X;
            if (!Page.World.isInvertible())
                Page.World.reset();
            Apply();
            break;
        }
        case 37: {
            const quint32 H = R.U32(8);
            if (H & 0x80000000u)
                SelectStock(H & 0x7FFFFFFFu);
            else if (H < Objects.size())
                SelectObj(Objects[H]);
            break;
        }
        case 38: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                Objects[H] = TPenObj{
                    R.I32(12) & 0x0F, R.I32(12) & ~0x0F, static_cast<double>(R.I32(16)), ColorRef(R.U32(24)), {}};
            break;
        }
        case 95: {
            const quint32 H = R.U32(8);
            const qint32 Style = R.I32(28);
            TPenObj P{Style & 0x0F, Style & ~0x0F, static_cast<double>(R.U32(32)), ColorRef(R.U32(40)), {}};
            if ((Style & 0x0F) == 7) {
                const qint64 N = R.U32(48);
                R.NeedItems(52, N, 4);
                for (qint64 i = 0; i < std::min<qint64>(N, 16); ++i)
                    P.Dashes.push_back(static_cast<double>(R.U32(52 + i * 4)));
                if (P.Dashes.size() % 2 != 0)
                    P.Dashes.clear();
            }
            if (R.U32(36) == 1) // a null-brush pen draws nothing
                P.Style = 5;
            if (H < Objects.size())
                Objects[H] = P;
            break;
        }
        case 39: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                Objects[H] = TBrushObj{R.I32(12), ColorRef(R.U32(16)), R.I32(20)};
            break;
        }
        case 48: SelectPalette(R.U32(8)); break;
        case 50: {
            const qint64 N = R.U32(16);
            R.NeedItems(20, N, 4);
            SetPaletteEntries(R.U32(8), R.U32(12), N, R.P + 20);
            break;
        }
        case 51: ResizePalette(R.U32(8), R.U32(12)); break;
        case 49: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                Objects[H] = PaletteAt(R, 14, 16);
            break;
        }
        case 93:
        case 94: { // pattern brushes (a pattern that does not decode fills grey)
            const quint32 H = R.U32(8);
            const qint64 OffBmi = R.U32(16), CbBmi = R.U32(20), OffBits = R.U32(24), CbBits = R.U32(28);
            TBrushObj B{0, 0x808080, 0, {}};
            if (CbBmi != 0) {
                R.Need(OffBmi, CbBmi);
                R.Need(OffBits, CbBits);
                // A monochrome brush draws in the colours of the moment, whatever its table says.
                if (Type == 93)
                    B.Pattern = MonoPattern(R.P + OffBmi, CbBmi, R.P + OffBits, CbBits, R.U32(12) == 1);
                if (B.Pattern.isNull())
                    B.Pattern = DecodeDib(R.P + OffBmi, CbBmi, R.P + OffBits, CbBits, R.U32(12) == 1, &Palette);
                B.Style = B.Pattern.isNull() ? 0 : 3;
            }
            if (H < Objects.size())
                Objects[H] = B;
            break;
        }
        case 71:
        case 72:
        case 73:
        case 74: { // fill, frame, invert and paint a region
            const qint64 DataAt = Type == 71 ? 32 : Type == 72 ? 40 : 28;
            QRegion Rgn;
            for (const QRectF& Box : RegionRects(R, DataAt))
                Rgn += Box.toAlignedRect();
            if (Type == 72)
                Rgn = RegionFrame(Rgn, R.I32(32), R.I32(36));
            const QBrush Fill = Type == 74 ? DC.Brush() : Type == 73 ? QBrush(Qt::black) : BrushOfHandle(R.U32(28));
            FillRegion(Rgn, Fill, Type == 73);
            break;
        }
        case 82: {
            const quint32 H = R.U32(8);
            TFontObj F;
            F.Height = R.I32(12);
            F.Escapement = R.I32(20);
            F.Weight = R.I32(28);
            R.Need(32, 4 + 64);
            F.Italic = R.P[32] != 0;
            F.Underline = R.P[33] != 0;
            F.StrikeOut = R.P[34] != 0;
            for (int i = 0; i < 32; ++i) {
                const char16_t Ch = R.U16(40 + i * 2);
                if (Ch == 0)
                    break;
                F.Face.append(QChar(Ch));
            }
            if (H < Objects.size())
                Objects[H] = F;
            break;
        }
        case 40: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                Objects[H] = std::monostate{};
            if (H == SelectedPalette)
                SelectedPalette = NoPalette;
            break;
        }
        case 42: DC.Ellipse(BoxOf(R, 8, true)); break;
        case 43: DC.Rectangle(BoxOf(R, 8, true)); break;
        case 44: DC.RoundRect(BoxOf(R, 8, true), Finite(R.I32(24)), Finite(R.I32(28))); break;
        case 45:
        case 46:
        case 47:
        case 55: {
            const QRectF Box = BoxOf(R, 8, true);
            const QPointF S = Pt(R.I32(24), R.I32(28)), E = Pt(R.I32(32), R.I32(36));
            if (Type == 45 || Type == 55)
                DC.Arc(Box, S, E);
            else if (Type == 46)
                DC.Chord(Box, S, E);
            else
                DC.Pie(Box, S, E);
            break;
        }
        case 54: DC.LineTo(Pt(R.I32(8), R.I32(12))); break;
        case 59: DC.BeginPath(); break;
        case 60: DC.EndPath(); break;
        case 61: DC.CloseFigure(); break;
        case 62: DC.FillPath(); break;
        case 63: DC.StrokeAndFillPath(); break;
        case 64: DC.StrokePath(); break;
        case 67: DC.SelectClipPath(); break;
        case 68: DC.AbortPath(); break;
        case 75: {
            const quint32 Bytes = R.U32(8);
            const quint32 Mode = R.U32(12);
            if (Bytes == 0) {
                if (Mode == 5)
                    DC.ClearClip();
                break;
            }
            QRegion Rgn;
            for (const QRectF& Box : RegionRects(R, 16))
                Rgn += Base.mapRect(Box)
                           .intersected(QRectF(-MaxCoordinate, -MaxCoordinate, 2 * MaxCoordinate, 2 * MaxCoordinate))
                           .toAlignedRect();
            if (Mode == 5 || !DC.HasClip())
                DC.SetClipRegion(Rgn);
            else if (Mode == 1)
                DC.SetClipRegion(DC.ClipRegion().intersected(Rgn));
            else if (Mode == 2)
                DC.SetClipRegion(DC.ClipRegion().united(Rgn));
            else if (Mode == 3)
                DC.SetClipRegion(DC.ClipRegion().xored(Rgn));
            else if (Mode == 4)
                DC.SetClipRegion(DC.ClipRegion().subtracted(Rgn));
            break;
        }
        case 83:
        case 84: {
            const bool Wide = Type == 84;
            const QPointF P = Pt(R.I32(36), R.I32(40));
            const qint64 N = R.U32(44);
            const qint64 OffString = R.U32(48);
            const quint32 Opts = R.U32(52);
            const QRectF Box = BoxOf(R, 56, false);
            const qint64 OffDx = R.U32(72);
            R.NeedItems(OffString, N, Wide ? 2 : 1);
            QString S;
            if (Wide) {
                S.resize(static_cast<qsizetype>(N));
                for (qint64 i = 0; i < N; ++i)
                    S[static_cast<qsizetype>(i)] = QChar(R.U16(OffString + i * 2));
            } else {
                S = FromAnsi(reinterpret_cast<const char*>(R.P + OffString), static_cast<qsizetype>(N));
            }
            std::vector<double> Dx;
            if (OffDx != 0 && N > 0) {
                R.NeedItems(OffDx, N, 4);
                Dx.resize(static_cast<std::size_t>(N));
                for (qint64 i = 0; i < N; ++i)
                    Dx[static_cast<std::size_t>(i)] = Finite(R.I32(OffDx + i * 4));
            }
            Text(P, S, Dx.empty() ? nullptr : &Dx, Opts, &Box);
            break;
        }
        case 76:
        case 77: {
            const QRectF Dest(Pt(R.I32(24), R.I32(28)), QSizeF(Finite(R.I32(32)), Finite(R.I32(36))));
            const quint32 Rop = R.U32(40);
            const double XSrc = R.I32(44), YSrc = R.I32(48);
            const qint64 OffBmi = R.U32(84), CbBmi = R.U32(88), OffBits = R.U32(92), CbBits = R.U32(96);
            double CX = Dest.width(), CY = Dest.height();
            if (Type == 77) {
                CX = R.I32(100);
                CY = R.I32(104);
            }
            QImage Image;
            if (CbBmi != 0) {
                R.Need(OffBmi, CbBmi);
                R.Need(OffBits, CbBits);
                Image = DecodeDib(R.P + OffBmi, CbBmi, R.P + OffBits, CbBits, R.U32(80) == 1, &Palette);
            }
            Blit(Dest, Image, QRectF(XSrc, YSrc, CX, CY), Rop);
            break;
        }
        case 80:
        case 81: {
            const double XD = R.I32(24), YD = R.I32(28), XS = R.I32(32), YS = R.I32(36);
            const double CX = R.I32(40), CY = R.I32(44);
            const qint64 OffBmi = R.U32(48), CbBmi = R.U32(52), OffBits = R.U32(56), CbBits = R.U32(60);
            const bool Pal = R.U32(64) == 1;
            quint32 Rop = 0x00CC0020;
            QSizeF DestSize(CX, CY);
            if (Type == 81) {
                Rop = R.U32(68);
                DestSize = QSizeF(Finite(R.I32(72)), Finite(R.I32(76)));
            }
            if (CbBmi == 0)
                break;
            R.Need(OffBmi, CbBmi);
            R.Need(OffBits, CbBits);
            const QImage Image = DecodeDib(R.P + OffBmi, CbBmi, R.P + OffBits, CbBits, Pal, &Palette);
            if (!Image.isNull())
                Blit(QRectF(Pt(XD, YD), DestSize), Image, QRectF(XS, YS, CX, CY), Rop);
            break;
        }
        default: break; // records without drawing meaning here
        }
    }
}

// --- Windows metafiles -------------------------------------------------------------------------

QRectF WmfBox(const TRec& R, qint64 Off) // bottom, right, top, left
{
    return QRectF(Pt(R.I16(Off + 6), R.I16(Off + 4)), Pt(R.I16(Off + 2), R.I16(Off)));
}

void TPlayer::PlayWmf(const QByteArray& Bytes, const TMetafileInfo& Info, const QRectF& Target)
{
    Windows = true;
    const auto* Data = reinterpret_cast<const uchar*>(Bytes.constData());
    const qint64 Total = Bytes.size();
    qint64 Pos = qFromLittleEndian<quint32>(Data) == PlaceableKey ? 22 : 0;
    {
        const TRec H{Data + Pos, std::min<qint64>(Total - Pos, 18), 0, Pos};
        Objects.assign(H.U16(10), TObj{});
        Pos += static_cast<qint64>(H.U16(2)) * 2;
    }
    Reference = Info.Bounds;
    if (Reference.width() == 0 || Reference.height() == 0)
        return;
    Base.reset();
    Base.translate(Target.left(), Target.top());
    Base.scale(Target.width() / Reference.width(), Target.height() / Reference.height());
    Base.translate(-Reference.left(), -Reference.top());
    Page.WinOrg = Reference.topLeft();
    Apply();
    SelectBrush(CurBrush);

    auto Create = [this](TObj O) {
        const int Slot = FreeSlot();
        if (Slot >= 0)
            Objects[static_cast<std::size_t>(Slot)] = std::move(O);
    };
    while (Pos + 6 <= Total) {
        const qint64 Words = qFromLittleEndian<quint32>(Data + Pos);
        const int Func = qFromLittleEndian<quint16>(Data + Pos + 4);
        if (Words < 3 || Words > (Total - Pos) / 2)
            Damaged(Func, Pos);
        const TRec R{Data + Pos, Words * 2, Func, Pos};
        Pos += Words * 2;
        constexpr qint64 A = 6; // first parameter
        switch (Func) {
        case 0x0000: return;
        case 0x0201:
            DC.SetBkColor(ColorRef(R.U32(A)));
            RealizePattern();
            break;
        case 0x0209:
            DC.SetTextColor(ColorRef(R.U32(A)));
            RealizePattern();
            break;
        case 0x0102: DC.SetBkMode(R.I16(A)); break;
        case 0x0103: Page.MapMode = R.I16(A); break;
        case 0x0104: DC.SetRop2(R.I16(A)); break;
        case 0x0106: DC.FillMode = R.I16(A) == 2 ? Qt::WindingFill : Qt::OddEvenFill; break;
        case 0x0107: DC.SetStretchBltMode(R.I16(A)); break;
        case 0x0108: CharExtra = R.I16(A); break;
        case 0x012E: DC.SetTextAlign(R.U16(A)); break;
        case 0x020B:
            Page.WinOrg = Pt(R.I16(A + 2), R.I16(A));
            Apply();
            break;
        case 0x020C:
            Page.WinExt = QSizeF(R.I16(A + 2), R.I16(A));
            Page.WinExtSet = true;
            Apply();
            break;
        case 0x020D:
        case 0x020E: break; // the viewport is the target
        case 0x0213: DC.LineTo(Pt(R.I16(A + 2), R.I16(A))); break;
        case 0x0214: DC.MoveTo(Pt(R.I16(A + 2), R.I16(A))); break;
        case 0x0415: DC.ExcludeClipRect(WmfBox(R, A).toAlignedRect()); break;
        case 0x0416: DC.IntersectClipRect(WmfBox(R, A).toAlignedRect()); break;
        case 0x0418: DC.Ellipse(WmfBox(R, A)); break;
        case 0x041B: DC.Rectangle(WmfBox(R, A)); break;
        case 0x061C: DC.RoundRect(WmfBox(R, A + 4), R.I16(A + 2), R.I16(A)); break;
        case 0x041F: DC.SetPixel(QPoint(R.I16(A + 6), R.I16(A + 4)), ColorRef(R.U32(A))); break;
        case 0x0817:
        case 0x081A:
        case 0x0830: {
            const QRectF Box = WmfBox(R, A + 8);
            const QPointF E = Pt(R.I16(A + 2), R.I16(A)), S = Pt(R.I16(A + 6), R.I16(A + 4));
            if (Func == 0x0817)
                DC.Arc(Box, S, E);
            else if (Func == 0x081A)
                DC.Pie(Box, S, E);
            else
                DC.Chord(Box, S, E);
            break;
        }
        case 0x001E: SaveDC(); break;
        case 0x0127: RestoreDC(R.I16(A)); break;
        case 0x0324:
        case 0x0325: {
            const qint64 N = R.U16(A);
            R.NeedItems(A + 2, N, 4);
            Points.resize(static_cast<std::size_t>(N));
            for (qint64 i = 0; i < N; ++i)
                Points[static_cast<std::size_t>(i)] = Pt(R.I16(A + 2 + i * 4), R.I16(A + 4 + i * 4));
            if (Func == 0x0324)
                DC.Polygon(Points.data(), static_cast<int>(N));
            else
                DC.Polyline(Points.data(), static_cast<int>(N));
            break;
        }
        case 0x0538: {
            const qint64 Polys = R.U16(A);
            R.NeedItems(A + 2, Polys, 2);
            Counts.resize(static_cast<std::size_t>(Polys));
            qint64 Sum = 0;
            for (qint64 i = 0; i < Polys; ++i) {
                Counts[static_cast<std::size_t>(i)] = R.U16(A + 2 + i * 2);
                Sum += Counts[static_cast<std::size_t>(i)];
            }
            const qint64 At = A + 2 + Polys * 2;
            R.NeedItems(At, Sum, 4);
            Points.resize(static_cast<std::size_t>(Sum));
            for (qint64 i = 0; i < Sum; ++i)
                Points[static_cast<std::size_t>(i)] = Pt(R.I16(At + i * 4), R.I16(At + 2 + i * 4));
            DC.PolyPolygon(Points.data(), Counts.data(), static_cast<int>(Polys));
            break;
        }
        case 0x0521: {
            const qint64 N = R.U16(A);
            const qint64 Padded = (N + 1) & ~1LL;
            R.Need(A + 2, Padded + 4);
            const QString S = FromAnsi(reinterpret_cast<const char*>(R.P + A + 2), static_cast<qsizetype>(N));
            Text(Pt(R.I16(A + 4 + Padded), R.I16(A + 2 + Padded)), S, nullptr, 0, nullptr);
            break;
        }
        case 0x0A32: {
            const QPointF P = Pt(R.I16(A + 2), R.I16(A));
            const qint64 N = R.U16(A + 4);
            const quint16 Opts = R.U16(A + 6);
            qint64 At = A + 8;
            QRectF Box;
            const bool HasBox = (Opts & 6) != 0;
            if (HasBox) {
                Box = QRectF(Pt(R.I16(At), R.I16(At + 2)), Pt(R.I16(At + 4), R.I16(At + 6)));
                At += 8;
            }
            R.Need(At, N);
            const QString S = FromAnsi(reinterpret_cast<const char*>(R.P + At), static_cast<qsizetype>(N));
            At += (N + 1) & ~1LL;
            std::vector<double> Dx;
            if (N > 0 && At + N * 2 <= R.Size) {
                Dx.resize(static_cast<std::size_t>(N));
                for (qint64 i = 0; i < N; ++i)
                    Dx[static_cast<std::size_t>(i)] = R.I16(At + i * 2);
            }
            Text(P, S, Dx.empty() ? nullptr : &Dx, Opts, HasBox ? &Box : nullptr);
            break;
        }
        case 0x012D: {
            const quint16 H = R.U16(A);
            if (H < Objects.size())
                SelectObj(Objects[H]);
            break;
        }
        case 0x01F0: {
            const quint16 H = R.U16(A);
            if (H < Objects.size())
                Objects[H] = std::monostate{};
            if (H == SelectedPalette)
                SelectedPalette = NoPalette;
            break;
        }
        case 0x012C: { // a region object becomes the clip region; an empty (null) one removes the clip
            const quint16 H = R.U16(A);
            const auto* Obj = H < Objects.size() ? std::get_if<TRegionObj>(&Objects[H]) : nullptr;
            if (Obj == nullptr)
                break;
            if (Obj->Region.isEmpty()) {
                DC.ClearClip();
                break;
            }
            const QTransform W = DC.WorldTransform();
            QRegion Clip;
            for (const QRect& Box : Obj->Region)
                Clip += W.mapRect(QRectF(Box))
                            .intersected(QRectF(-MaxCoordinate, -MaxCoordinate, 2 * MaxCoordinate, 2 * MaxCoordinate))
                            .toAlignedRect();
            DC.SetClipRegion(Clip);
            break;
        }
        case 0x02FA:
            Create(TPenObj{
                R.U16(A) & 0x0F, R.U16(A) & 0xFF00, static_cast<double>(R.I16(A + 2)), ColorRef(R.U32(A + 6)), {}});
            break;
        case 0x02FC: Create(TBrushObj{R.U16(A), ColorRef(R.U32(A + 2)), R.U16(A + 6)}); break;
        case 0x02FB: {
            TFontObj F;
            F.Height = R.I16(A);
            F.Escapement = R.I16(A + 4);
            F.Weight = R.I16(A + 8);
            R.Need(A + 10, 8);
            F.Italic = R.P[A + 10] != 0;
            F.Underline = R.P[A + 11] != 0;
            F.StrikeOut = R.P[A + 12] != 0;
            const qint64 FaceAt = A + 18;
            for (qint64 i = FaceAt; i < std::min<qint64>(R.Size, FaceAt + 32) && R.P[i] != 0; ++i)
                F.Face.append(QChar(AnsiToChar(R.P[i])));
            Create(F);
            break;
        }
        case 0x0142: { // a pattern brush of a packed DIB
            TBrushObj B{0, 0x808080, 0, {}};
            R.Need(A + 4, 40);
            // A bitmap pattern (style 3) of one bit is a monochrome brush; its colours are RGB.
            const bool BitmapPattern = R.U16(A) == 3;
            if (BitmapPattern)
                B.Pattern = MonoPattern(R.P + A + 4, R.Size - (A + 4), nullptr, -1, false);
            if (B.Pattern.isNull())
                B.Pattern = DecodeDib(R.P + A + 4, R.Size - (A + 4), nullptr, -1, !BitmapPattern && R.U16(A + 2) == 1,
                                      &Palette);
            B.Style = B.Pattern.isNull() ? 0 : 3;
            Create(B);
            break;
        }
        case 0x00F7: Create(PaletteAt(R, A + 2, A + 4)); break;
        case 0x0234: SelectPalette(R.U16(A)); break;
        case 0x0037: { // entries of the selected palette
            const qint64 N = R.U16(A + 2);
            R.NeedItems(A + 4, N, 4);
            SetPaletteEntries(SelectedPalette, R.U16(A), N, R.P + A + 4);
            break;
        }
        case 0x0139: ResizePalette(SelectedPalette, R.U16(A)); break;
        case 0x06FF: Create(TRegionObj{WmfRegion(R, A)}); break;
        case 0x01F9: Create(TObj{}); break;
        case 0x0228:
        case 0x0429:
        case 0x012A:
        case 0x012B: { // fill, frame, invert, paint a region
            const quint16 H = R.U16(A);
            const auto* Obj = H < Objects.size() ? std::get_if<TRegionObj>(&Objects[H]) : nullptr;
            if (!Obj)
                break;
            QRegion Rgn = Obj->Region;
            if (Func == 0x0429)
                Rgn = RegionFrame(Rgn, R.I16(A + 6), R.I16(A + 4));
            const QBrush Fill = Func == 0x012B   ? DC.Brush()
                                : Func == 0x012A ? QBrush(Qt::black)
                                                 : BrushOfHandle(R.U16(A + 2));
            FillRegion(Rgn, Fill, Func == 0x012A);
            break;
        }
        case 0x0940:
        case 0x0B41:
        case 0x0F43: {
            // Bit transfers: parameters in reverse order, the bitmap (when any) last.
            const quint32 Rop = R.U32(A);
            qint64 At = A + 4;
            bool Pal = false;
            if (Func == 0x0F43) {
                Pal = R.U16(At) == 1;
                At += 2;
            }
            double SH = 0, SW = 0;
            if (Func != 0x0940) {
                SH = R.I16(At);
                SW = R.I16(At + 2);
                At += 4;
            }
            const double YS = R.I16(At), XS = R.I16(At + 2);
            const double DH = R.I16(At + 4), DW = R.I16(At + 6), YD = R.I16(At + 8), XD = R.I16(At + 10);
            At += 12;
            if (Func == 0x0940) {
                SW = DW;
                SH = DH;
            }
            QImage Image;
            if (At + 4 <= R.Size && R.U32(At) >= 12 && R.U32(At) <= 124) {
                const qint64 InfoSize = R.Size - At;
                Image = DecodeDib(R.P + At, InfoSize, nullptr, -1, Pal, &Palette);
            }
            Blit(QRectF(Pt(XD, YD), QSizeF(DW, DH)), Image, QRectF(XS, YS, SW, SH), Rop);
            break;
        }
        default: break;
        }
    }
}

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

} // namespace

namespace {

// Run-length bits (8 or 4 bits a pixel, rows from the bottom). Pixels the runs skip (deltas,
// early line and bitmap ends) stay transparent: the device keeps what is there.
QImage DecodeRunLength(const uchar* Bits, qint64 BitsSize, int Bpp, qint64 Width, qint64 Height,
                       const QList<QRgb>& Table)
{
    if (BitsSize < 0)
        throw EMetafileError(SDamagedBitmap);
    QImage Image(static_cast<int>(Width), static_cast<int>(Height), QImage::Format_ARGB32);
    if (Image.isNull())
        throw EMetafileError(SDamagedBitmap);
    Image.fill(Qt::transparent);
    qint64 X = 0, Y = 0;
    const auto Put = [&](int Index) {
        if (X < Width && Y < Height) {
            auto* Row = reinterpret_cast<QRgb*>(Image.scanLine(static_cast<int>(Height - 1 - Y)));
            Row[X] = Index < Table.size() ? Table[Index] : qRgb(0, 0, 0);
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
                throw EMetafileError(SDamagedBitmap);
            X += Bits[I];
            Y += Bits[I + 1];
            I += 2;
        } else { // C literal pixels, padded to a 16-bit boundary
            const qint64 Bytes = Bpp == 8 ? C : (C + 1) / 2;
            if (I + Bytes > BitsSize)
                throw EMetafileError(SDamagedBitmap);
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
    const TRec R{Info, InfoSize, 0, 0};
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
        throw EMetafileError(SDamagedBitmap);
    }
    const bool TopDown = Height < 0;
    Height = std::llabs(Height);
    if (Width <= 0 || Height <= 0 || Width > MaxDibSide || Height > MaxDibSide || Width * Height > MaxDibPixels)
        throw EMetafileError(SDamagedBitmap);
    if (Bpp != 1 && Bpp != 4 && Bpp != 8 && Bpp != 16 && Bpp != 24 && Bpp != 32)
        throw EMetafileError(SDamagedBitmap);
    const bool RunLength = (Compression == 1 && Bpp == 8) || (Compression == 2 && Bpp == 4);
    if (Compression != 0 && Compression != 3 && !RunLength)
        return {}; // embedded codecs are not played
    if (RunLength && TopDown)
        throw EMetafileError(SDamagedBitmap);
    qint64 Colors = Bpp <= 8 ? (ClrUsed != 0 ? std::min<qint64>(ClrUsed, 1LL << Bpp) : 1LL << Bpp) : 0;
    const qint64 EntrySize = HeaderSize == 12 ? 3 : (PalColors ? 2 : 4);
    qint64 TableAt = HeaderSize;
    quint32 Masks[3] = {0x7C00, 0x03E0, 0x001F};
    if (Bpp == 32)
        Masks[0] = 0xFF0000, Masks[1] = 0xFF00, Masks[2] = 0xFF;
    if (Compression == 3) {
        if (Bpp != 16 && Bpp != 32)
            throw EMetafileError(SDamagedBitmap);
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
    if (RunLength)
        return DecodeRunLength(Bits, BitsSize, Bpp, Width, Height, Table);
    if (BitsSize < 0 || Stride * Height > BitsSize)
        throw EMetafileError(SDamagedBitmap);
    QImage Image(static_cast<int>(Width), static_cast<int>(Height), QImage::Format_RGB32);
    if (Image.isNull())
        throw EMetafileError(SDamagedBitmap);
    for (qint64 y = 0; y < Height; ++y) {
        const uchar* Row = Bits + (TopDown ? y : Height - 1 - y) * Stride;
        auto* Out = reinterpret_cast<QRgb*>(Image.scanLine(static_cast<int>(y)));
        for (qint64 x = 0; x < Width; ++x) {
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
            Out[x] = C;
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

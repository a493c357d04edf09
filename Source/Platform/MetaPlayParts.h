// The pieces the parts of the metafile player share: the record reader that distrusts its input,
// the object tables and the player itself, whose records are played in MetaPlayEmf.cpp and
// MetaPlayWmf.cpp.
#pragma once

#include "MetaPlay.h"

#include <QRegion>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <variant>
#include <vector>

namespace MetaPlayParts {

inline const QString SDamagedRecord = QStringLiteral("Повреждённая запись метафайла (тип %1, смещение %2)");
inline const QString SObjectsTooLarge =
    QStringLiteral("Объекты метафайла занимают слишком много памяти (тип %1, смещение %2)");

inline constexpr quint32 PlaceableKey = 0x9AC6CDD7;
// Rectangles taken from one region.
inline constexpr qint64 MaxRegionRects = 4096;
inline constexpr double MaxCoordinate = 1e7;
// Bytes of the images the object table may hold together (pattern brushes live as long as
// their handles, and a table has up to 65,535 of them).
inline constexpr qint64 MaxHeldObjectBytes = 64LL << 20;
// Pixels a bitmap transfer decodes whole; a larger source is decoded at the destination's size.
inline constexpr qint64 MaxWholeDibPixels = 1LL << 22;

[[noreturn]] inline void Damaged(int Type, qint64 Offset)
{
    throw EMetafileError(SDamagedRecord.arg(Type).arg(Offset));
}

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

// A COLORREF as stored: an explicit RGB or a palette-relative RGB keeps its colour; a palette
// index (flag 0x01) keeps the flag and its index, for TPlayer::Resolve when the colour is used.
inline constexpr TColor PaletteIndexFlag = 0x01000000;
inline TColor ColorRef(quint32 V) { return (V >> 24) == 1 ? V & 0x0100FFFF : V & 0xFFFFFF; }

inline double Finite(double V) { return std::isfinite(V) ? std::clamp(V, -MaxCoordinate, MaxCoordinate) : 0.0; }

inline QPointF Pt(double X, double Y) { return {Finite(X), Finite(Y)}; }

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

// The part of a bitmap to decode (top-down pixels of the bitmap) and the size to decode it to:
// each pixel of Out takes the source pixel under its centre. The whole bitmap when unset.
struct TDibWindow {
    QRect Part;
    QSize Out;
};
// Given the bitmap's declared size, the window to decode it through.
using TDibWindowFor = std::function<TDibWindow(const QSize& Declared)>;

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
    // Bytes of the images Objects holds (MaxHeldObjectBytes at most).
    qint64 HeldBytes = 0;
    TPenObj CurPen{0, 0, 0, 0, {}};
    TBrushObj CurBrush{0, 0xFFFFFF, 0, {}};
    TFontObj CurFont;
    double CharExtra = 0;                // logical units added to every character's advance
    QList<QRgb> Palette;                 // the selected palette (empty: the default one)
    quint32 SelectedPalette = NoPalette; // its object, to follow changes of its entries
    static constexpr quint32 NoPalette = 0xFFFFFFFFu;

    QTransform PageTransform() const;
    void Apply();
    double DeviceScale() const;
    // The colour a stored COLORREF stands for: a palette index through the selected palette (the
    // default palette when none is), black past its end.
    TColor Resolve(TColor C) const;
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
    // Puts O in slot H of the table, keeping HeldBytes.
    void SetObject(std::size_t H, TObj O);
    // The pattern of a brush record: no more of the bitmap than the device can show at once,
    // and no more than the table's byte budget leaves (else the record is refused).
    QImage PatternOf(const TRec& R, bool Mono, const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize,
                     bool PalColors);
    // A bitmap transfer of a record's bitmap: only the part inside the source rectangle is
    // decoded, and a large one at no more pixels than the destination covers on the device.
    // A bitmap the player does not decode leaves the pattern alone to draw when PatternIfUndecoded.
    void BlitDib(const TRec& R, const QRectF& Dest, const QRectF& Source, quint32 Rop, const uchar* Info,
                 qint64 InfoSize, const uchar* Bits, qint64 BitsSize, bool PalColors, bool PatternIfUndecoded = true);
    // The device's size in pixels (the largest bitmap side without a device).
    QSize DeviceSize() const;
    // Notes an image made while playing, for the statistics.
    void NoteImage(qint64 Bytes);
    void Text(const QPointF& P, const QString& S, const std::vector<double>* Dx, quint32 Options, const QRectF* Box);
    void Blit(const QRectF& Dest, const QImage& Image, const QRectF& Source, quint32 Rop);
    void SaveDC();
    void RestoreDC(int N);

    std::vector<QPointF> Points;
    std::vector<int> Counts;
};

// A one-bit image of a two-colour DIB's bits: the pattern of a monochrome brush. Null for
// other DIBs.
// Damage is reported as the damage of the record R.
QImage MonoPattern(const TRec& R, const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize,
                   bool PalColors, const TDibWindowFor& Window = {});
// DecodeDib for the bitmap of record R: damage names the record's type and offset.
QImage DecodeRecordDib(const TRec& R, const uchar* Info, qint64 InfoSize, const uchar* Bits, qint64 BitsSize,
                       bool PalColors, const QList<QRgb>* Palette, const TDibWindowFor& Window = {});
// The palette whose entry count stands at CountAt and whose entries (red, green, blue, flags)
// follow at EntriesAt.
TPaletteObj PaletteAt(const TRec& R, qint64 CountAt, qint64 EntriesAt);
// The frame of a region: the region less the region shrunk by W and H.
QRegion RegionFrame(const QRegion& Rgn, int W, int H);

} // namespace MetaPlayParts

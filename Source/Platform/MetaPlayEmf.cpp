// The metafile player's enhanced metafiles: each record translated into canvas calls.
#include "MetaPlay.h"
#include "MetaPlayParts.h"

#include "AnsiCodePage.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <variant>
#include <vector>

using namespace MetaPlayParts;

namespace {

// Reads four consecutive 32-bit values as left, top, right and bottom. With Inclusive the stored
// right and bottom edges belong to the shape, so one unit is added to each: 10, 20, 29, 39 becomes
// a box from (10, 20) to (30, 40), 20 wide. Drawn shapes pass true; region, clip and text boxes
// pass false.
QRectF BoxOf(const TRec& R, qint64 Off, bool Inclusive)
{
    const double L = R.I32(Off), T = R.I32(Off + 4), Rt = R.I32(Off + 8), B = R.I32(Off + 12);
    const double Extra = Inclusive ? 1 : 0;
    return QRectF(Pt(L, T), Pt(Rt + Extra, B + Extra));
}

// The rectangles of the region data at Off (its header, then the rectangles), at most
// MaxRegionRects of them.
std::vector<QRectF> RegionRects(const TRec& R, qint64 Off)
{
    // The 32 bytes are the region header, whose third field is the rectangle count. The count is
    // checked against the record in full, so one the record cannot hold is damage, while one that
    // fits but exceeds MaxRegionRects is only cut short.
    R.Need(Off, 32);
    const qint64 N = R.U32(Off + 8);
    R.NeedItems(Off + 32, N, 16);
    std::vector<QRectF> Rects;
    for (qint64 i = 0; i < std::min<qint64>(N, MaxRegionRects); ++i)
        Rects.push_back(BoxOf(R, Off + 32 + i * 16, false));
    return Rects;
}

} // namespace

// Walks the stream once from the first byte, giving each record to one case of the switch. Drawing
// goes to DC as it is met, while page settings, objects and the palette stay in the player's
// members for later records. Damage found late therefore leaves the earlier drawing on the canvas.
void TPlayer::PlayEmf(const QByteArray& Bytes, const TMetafileInfo& Info, const QRectF& Target)
{
    const auto* Data = reinterpret_cast<const uchar*>(Bytes.constData());
    const qint64 Total = Bytes.size();
    {
        // The header is viewed as a record of at most 108 bytes, so a short file cannot be read
        // past its end through H.
        TRec H{Data, std::min<qint64>(Total, 108), 1, 0};
        // Device size in pixels over its size in millimetres gives the resolution: 1920 pixels
        // across 480 mm is 4 pixels per mm. If one of the four values is zero or negative,
        // DevicePerMm keeps what it had and no division takes place.
        const double DevW = H.I32(72), DevH = H.I32(76), MmW = H.I32(80), MmH = H.I32(84);
        if (DevW > 0 && DevH > 0 && MmW > 0 && MmH > 0)
            DevicePerMm = QSizeF(DevW / MmW, DevH / MmH);
        // The object table is sized once from the header's handle count, with at least one slot.
        // Later records must test their handle against this size before indexing, since the table
        // does not grow here.
        Objects.assign(std::max<std::size_t>(H.U16(56), 1), TObj{});
    }
    // Empty bounds would divide by zero in the scale below, so such a picture draws nothing and
    // raises no error.
    const QRectF& B = Info.Bounds;
    if (B.width() <= 0 || B.height() <= 0)
        return;
    // QTransform applies the call written last first: the bounds' corner moves to the origin, then
    // the scaling, then the shift to the target. With bounds at (100, 50) sized 200 by 100 and a
    // target at (0, 0) sized 400 by 200, the point (150, 100) becomes (50, 50) and then (100,
    // 100).
    Base.reset();
    Base.translate(Target.left(), Target.top());
    Base.scale(Target.width() / B.width(), Target.height() / B.height());
    Base.translate(-B.left(), -B.top());
    Apply();
    SelectBrush(CurBrush);

    qint64 Pos = 0;
    // Fewer than 8 remaining bytes cannot hold a type and a size, so the loop ends quietly. A
    // stream without an end record is therefore accepted.
    while (Pos + 8 <= Total) {
        const quint32 Type = qFromLittleEndian<quint32>(Data + Pos);
        const quint32 Size = qFromLittleEndian<quint32>(Data + Pos + 4);
        // A size below 8 could leave Pos standing still or inside the record's own head, and 0
        // would loop for ever. Comparing with the bytes left, instead of adding Size to Pos, keeps
        // the test clear of the end of the data.
        if (Size < 8 || Size % 4 != 0 || Size > Total - Pos)
            Damaged(static_cast<int>(Type), Pos);
        // Offsets in the cases below count from the start of the record, type and size included,
        // so the first field lies at 8.
        const TRec R{Data + Pos, Size, static_cast<int>(Type), Pos};
        // Pos moves on before the switch, so a case may break at any point without stalling the
        // loop. The header itself is the first record and falls to the default case.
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
            // Types 85 to 89 are types 2 to 6 with 16-bit coordinates, so a point takes 4 bytes
            // instead of 8.
            const bool Short = Type >= 85;
            const qint64 Count = R.U32(24);
            // This check must come before the resize: it bounds the allocation by the record's
            // real length and also keeps Count within an int.
            R.NeedItems(28, Count, Short ? 4 : 8);
            Points.resize(static_cast<std::size_t>(Count));
            for (qint64 i = 0; i < Count; ++i)
                Points[static_cast<std::size_t>(i)] =
                    Short ? Pt(R.I16(28 + i * 4), R.I16(30 + i * 4)) : Pt(R.I32(28 + i * 8), R.I32(32 + i * 8));
            const int N = static_cast<int>(Count);
            // Subtracting 83 folds the short types onto the long ones: 85 becomes 2 and 89 becomes
            // 6.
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
            // The points follow the list of counts, so their start depends on the number of
            // polygons: with 3 of them it is 32 + 12 = 44.
            const qint64 At = 32 + Polys * 4;
            R.NeedItems(At, Count, Short ? 4 : 8);
            Counts.resize(static_cast<std::size_t>(Polys));
            qint64 Sum = 0;
            for (qint64 i = 0; i < Polys; ++i) {
                const qint64 C = R.U32(32 + i * 4);
                Sum += C;
                // The total is tested after each addition, so neither the polyline loop below nor
                // PolyPolygon is given counts reaching past Points. With 10 points, counts of 4
                // and 7 make 11 and are damage; a total below 10 merely leaves points unused.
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
                // P steps through the shared point array by each count, so every line starts where
                // the previous one ended.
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
            // Each change to Page is followed by Apply, so that the records after it are drawn
            // with the new mapping.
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
            // The brush origin must be set before the pattern is realized again; the two colour
            // records below keep the same order, because a monochrome pattern takes its colours
            // from the canvas.
            RealizePattern();
            break;
        case 15: DC.SetPixel(QPoint(R.I32(8), R.I32(12)), Resolve(ColorRef(R.U32(16)))); break;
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
            DC.SetTextColor(Resolve(ColorRef(R.U32(8))));
            RealizePattern();
            break;
        case 25:
            DC.SetBkColor(Resolve(ColorRef(R.U32(8))));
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
            // Type 35 carries no mode field and always replaces the transform, which is mode 4 of
            // type 36.
            const quint32 Mode = Type == 35 ? 4 : R.U32(32);
            if (Mode == 1)
                Page.World.reset();
            else if (Mode == 2)
                Page.World = X * Page.World;
            else if (Mode == 3)
                Page.World = Page.World * X;
            else if (Mode == 4)
                Page.World = X;
            // A transform that flattens the plane, such as one with all four matrix factors zero,
            // has no inverse and is replaced by the identity.
            if (!Page.World.isInvertible())
                Page.World.reset();
            Apply();
            break;
        }
        case 37: {
            const quint32 H = R.U32(8);
            // The top bit marks a stock object, numbered by the other 31 bits; without it the
            // value is an index into Objects, ignored when out of range.
            if (H & 0x80000000u)
                SelectStock(H & 0x7FFFFFFFu);
            else if (H < Objects.size())
                SelectObj(Objects[H]);
            break;
        }
        case 38: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                SetObject(
                    H,
                    TPenObj{
                        R.I32(12) & 0x0F, R.I32(12) & ~0x0F, static_cast<double>(R.I32(16)), ColorRef(R.U32(24)), {}});
            break;
        }
        case 95: {
            const quint32 H = R.U32(8);
            const qint32 Style = R.I32(28);
            TPenObj P{Style & 0x0F, Style & ~0x0F, static_cast<double>(R.U32(32)), ColorRef(R.U32(40)), {}};
            if ((Style & 0x0F) == 7) {
                const qint64 N = R.U32(48);
                R.NeedItems(52, N, 4);
                // All N entries must fit the record, but at most 16 are used. Dash lengths come in
                // pairs of dash and gap, so an odd number, say 3, drops the whole list.
                for (qint64 i = 0; i < std::min<qint64>(N, 16); ++i)
                    P.Dashes.push_back(static_cast<double>(R.U32(52 + i * 4)));
                if (P.Dashes.size() % 2 != 0)
                    P.Dashes.clear();
            }
            if (R.U32(36) == 1) // a null-brush pen draws nothing
                P.Style = 5;
            if (H < Objects.size())
                SetObject(H, P);
            break;
        }
        case 39: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                SetObject(H, TBrushObj{R.I32(12), ColorRef(R.U32(16)), R.I32(20), {}});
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
                SetObject(H, PaletteAt(R, 14, 16));
            break;
        }
        case 93:
        case 94: { // pattern brushes (a pattern that does not decode fills grey)
            const quint32 H = R.U32(8);
            const qint64 OffBmi = R.U32(16), CbBmi = R.U32(20), OffBits = R.U32(24), CbBits = R.U32(28);
            // The solid grey brush is the fallback. It is stored even when there is no bitmap or
            // it fails to decode, so a later selection of this handle still finds a brush.
            TBrushObj B{0, 0x808080, 0, {}};
            if (CbBmi != 0) {
                R.Need(OffBmi, CbBmi);
                R.Need(OffBits, CbBits);
                // A monochrome brush draws in the colours of the moment, whatever its table says.
                B.Pattern = PatternOf(R, Type == 93, R.P + OffBmi, CbBmi, R.P + OffBits, CbBits, R.U32(12) == 1);
                B.Style = B.Pattern.isNull() ? 0 : 3;
            }
            if (H < Objects.size())
                SetObject(H, B);
            break;
        }
        case 71:
        case 72:
        case 73:
        case 74: { // fill, frame, invert and paint a region
            // The region data follows the fields special to each type: a brush handle at 28 for
            // filling (data at 32), a handle and two frame sizes for framing (data at 40), nothing
            // for the other two (data at 28).
            const qint64 DataAt = Type == 71 ? 32 : Type == 72 ? 40 : 28;
            QRegion Rgn;
            for (const QRectF& Box : RegionRects(R, DataAt))
                Rgn += Box.toAlignedRect();
            if (Type == 72)
                Rgn = RegionFrame(Rgn, R.I32(32), R.I32(36));
            // Only filling and framing name a brush by handle; painting uses the one selected now,
            // and inverting passes black with the flag that tells FillRegion to invert.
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
            // The face name is a fixed field of 32 UTF-16 units that ends at the first zero, or at
            // the field's end when there is none.
            for (int i = 0; i < 32; ++i) {
                const char16_t Ch = R.U16(40 + i * 2);
                if (Ch == 0)
                    break;
                F.Face.append(QChar(Ch));
            }
            if (H < Objects.size())
                SetObject(H, F);
            break;
        }
        case 40: {
            const quint32 H = R.U32(8);
            if (H < Objects.size())
                SetObject(H, std::monostate{});
            // The slot is emptied, not removed, so other handles keep their index. The palette
            // selection is dropped with it, or it would go on naming a slot without a palette.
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
            // Here Bytes is the size of the region data and hides the function's parameter of the
            // same name. With no data, mode 5 removes the clip and the other modes change nothing.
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
            // N counts characters, so the wide form needs twice as many bytes. The check precedes
            // the resize and the raw read through R.P.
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
            // The spacing array holds one 32-bit advance per character and is optional: an offset
            // of 0 leaves Dx empty, and Text then receives a null pointer.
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
            // Type 76 has no source size of its own, so the source takes the destination's and
            // nothing is scaled; type 77 overrides it with the sizes at 100 and 104.
            double CX = Dest.width(), CY = Dest.height();
            if (Type == 77) {
                CX = R.I32(100);
                CY = R.I32(104);
            }
            // Without a bitmap the record can still draw, since some raster operations use only
            // the brush or the destination, so Blit is called with a null image.
            if (CbBmi == 0) {
                Blit(Dest, QImage(), QRectF(XSrc, YSrc, CX, CY), Rop);
                break;
            }
            R.Need(OffBmi, CbBmi);
            R.Need(OffBits, CbBits);
            BlitDib(R, Dest, QRectF(XSrc, YSrc, CX, CY), Rop, R.P + OffBmi, CbBmi, R.P + OffBits, CbBits,
                    R.U32(80) == 1);
            break;
        }
        case 80:
        case 81: {
            const double XD = R.I32(24), YD = R.I32(28), XS = R.I32(32), YS = R.I32(36);
            const double CX = R.I32(40), CY = R.I32(44);
            const qint64 OffBmi = R.U32(48), CbBmi = R.U32(52), OffBits = R.U32(56), CbBits = R.U32(60);
            const bool Pal = R.U32(64) == 1;
            // Type 80 carries neither a raster operation nor a destination size, so this value and
            // the source size stand. Type 81 replaces both: a source of 100 by 50 with a
            // destination of 200 by 100 is drawn doubled.
            quint32 Rop = 0x00CC0020;
            QSizeF DestSize(CX, CY);
            if (Type == 81) {
                Rop = R.U32(68);
                DestSize = QSizeF(Finite(R.I32(72)), Finite(R.I32(76)));
            }
            // Unlike types 76 and 77, these records are nothing but a bitmap transfer, so one
            // without a bitmap is skipped.
            if (CbBmi == 0)
                break;
            R.Need(OffBmi, CbBmi);
            R.Need(OffBits, CbBits);
            // A bitmap the player does not decode draws nothing here.
            BlitDib(R, QRectF(Pt(XD, YD), DestSize), QRectF(XS, YS, CX, CY), Rop, R.P + OffBmi, CbBmi, R.P + OffBits,
                    CbBits, Pal, false);
            break;
        }
        default: break; // records without drawing meaning here
        }
    }
}

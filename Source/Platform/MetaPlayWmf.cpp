// The metafile player's Windows metafiles: each record translated into canvas calls.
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

// A Windows metafile region object at Off: its header, then scans of a top, a bottom and pairs
// of left and right edges; at most MaxRegionRects rectangles are taken.
QRegion WmfRegion(const TRec& R, qint64 Off)
{
    // The scan count sits 10 bytes into the object and the scans start at byte 22. Every read goes
    // through R, so a count larger than the record can hold ends in Damaged, not in a read past
    // the record.
    const qint64 Scans = R.U16(Off + 10);
    qint64 At = Off + 22;
    QRegion Rgn;
    qint64 Taken = 0;
    for (qint64 i = 0; i < Scans; ++i) {
        // Count is a number of edges, not of pairs: 4 edges make 2 rectangles, and an odd last
        // edge is left out by the k + 1 < Count test.
        const qint64 Count = R.U16(At);
        const int Top = R.I16(At + 2), Bottom = R.I16(At + 4);
        R.NeedItems(At + 6, Count, 2);
        // Taken runs across all the scans. Once it reaches the limit no more rectangles are added,
        // but the remaining scans are still walked and checked.
        for (qint64 k = 0; k + 1 < Count && Taken < MaxRegionRects; k += 2, ++Taken) {
            const int Left = R.I16(At + 6 + k * 2), Right = R.I16(At + 8 + k * 2);
            // QRect's corner constructor takes inclusive corners while the stored right and bottom
            // are exclusive, hence the - 1: edges 10 and 20 give a width of 10.
            Rgn += QRect(QPoint(Left, Top), QPoint(Right - 1, Bottom - 1));
        }
        // Steps over count, top and bottom (6 bytes), the edges, and the word that closes a scan.
        At += 6 + Count * 2 + 2;
    }
    return Rgn;
}

QRectF WmfBox(const TRec& R, qint64 Off) // bottom, right, top, left
{
    // The values are stored in reverse, so the top left corner is read from the last two words.
    // Nothing is normalized: swapped edges give a negative width or height.
    return QRectF(Pt(R.I16(Off + 6), R.I16(Off + 4)), Pt(R.I16(Off + 2), R.I16(Off)));
}

} // namespace

// Plays the records once, in file order, since each one depends on the objects, page state and
// selections left by those before it. A damaged record throws EMetafileError from the middle of
// the loop, after the earlier records have already been drawn.
void TPlayer::PlayWmf(const QByteArray& Bytes, const TMetafileInfo& Info, const QRectF& Target)
{
    Windows = true;
    const auto* Data = reinterpret_cast<const uchar*>(Bytes.constData());
    const qint64 Total = Bytes.size();
    // A placeable file has 22 extra bytes before the standard header; otherwise the header starts
    // at 0.
    qint64 Pos = qFromLittleEndian<quint32>(Data) == PlaceableKey ? 22 : 0;
    {
        const TRec H{Data + Pos, std::min<qint64>(Total - Pos, 18), 0, Pos};
        // The object table gets its full size from the header and starts with empty slots, because
        // later records name objects by slot number. The view H turns a header cut short into a
        // Damaged error.
        Objects.assign(H.U16(10), TObj{});
        // The header gives its own size in 16-bit words: 9 words move Pos on by 18 bytes.
        Pos += static_cast<qint64>(H.U16(2)) * 2;
    }
    Reference = Info.Bounds;
    // The scale below divides by both sides, so an empty picture rectangle draws nothing.
    if (Reference.width() == 0 || Reference.height() == 0)
        return;
    // QTransform applies the last call first: a point is moved to the reference's origin, scaled,
    // then moved to the target. With a reference of 200 x 100 at (100, 100) and a target of 400 x
    // 200 at (0, 0), the point (200, 150) becomes (100, 50) and then (200, 100).
    Base.reset();
    Base.translate(Target.left(), Target.top());
    Base.scale(Target.width() / Reference.width(), Target.height() / Reference.height());
    Base.translate(-Reference.left(), -Reference.top());
    // Until a 0x020B record sets another, the window origin is the corner of the picture's bounds.
    Page.WinOrg = Reference.topLeft();
    Apply();
    SelectBrush(CurBrush);

    // Create records carry no slot number: the object goes where FreeSlot says, and later records
    // count on that placing. When no slot is free the object is dropped and playing goes on.
    auto Create = [this](TObj O) {
        const int Slot = FreeSlot();
        if (Slot >= 0)
            SetObject(static_cast<std::size_t>(Slot), std::move(O));
    };
    while (Pos + 6 <= Total) {
        const qint64 Words = qFromLittleEndian<quint32>(Data + Pos);
        const int Func = qFromLittleEndian<quint16>(Data + Pos + 4);
        // The size is in words and includes the 6-byte header, so at least 3; a smaller one could
        // keep the loop on the same spot. With 20 bytes left, at most 10 words are accepted.
        if (Words < 3 || Words > (Total - Pos) / 2)
            Damaged(Func, Pos);
        const TRec R{Data + Pos, Words * 2, Func, Pos};
        // Pos moves on before the record is played, so any break below, the default case included,
        // continues with the next record.
        Pos += Words * 2;
        constexpr qint64 A = 6; // first parameter
        switch (Func) {
        case 0x0000: return;
        case 0x0201:
            DC.SetBkColor(Resolve(ColorRef(R.U32(A))));
            // A realized pattern brush depends on the canvas's colours, so it is made again after
            // this change and after a text colour change.
            RealizePattern();
            break;
        case 0x0209:
            DC.SetTextColor(Resolve(ColorRef(R.U32(A))));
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
            // Single points are stored y first, then x, here and in the line, move and extent
            // records.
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
        // Clip rectangles are whole numbers here; toAlignedRect rounds outwards.
        case 0x0415: DC.ExcludeClipRect(WmfBox(R, A).toAlignedRect()); break;
        case 0x0416: DC.IntersectClipRect(WmfBox(R, A).toAlignedRect()); break;
        case 0x0418: DC.Ellipse(WmfBox(R, A)); break;
        case 0x041B: DC.Rectangle(WmfBox(R, A)); break;
        // The corner ellipse comes before the box, height first, so the two words are swapped for
        // the call.
        case 0x061C: DC.RoundRect(WmfBox(R, A + 4), R.I16(A + 2), R.I16(A)); break;
        case 0x041F: DC.SetPixel(QPoint(R.I16(A + 6), R.I16(A + 4)), Resolve(ColorRef(R.U32(A)))); break;
        case 0x0817:
        case 0x081A:
        case 0x0830: {
            // The three shapes share one layout: end point, start point, then box, each stored in
            // reverse.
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
            // Checked before resizing, so a false count cannot cause a large allocation. Unlike
            // single points, array points are stored x first.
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
                // Sum is 64-bit because 65,535 counts of 65,535 points exceed 32 bits; it is
                // checked against the record before Points grows.
                Sum += Counts[static_cast<std::size_t>(i)];
            }
            // The points of all the polygons follow the counts back to back. Counts of 3 and 4
            // give 7 points, starting at byte 12 of the record and taking 28 bytes.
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
            // The string is padded to an even length and the position follows it. With N = 5 the
            // text starts at byte 8, y is at 14 and x at 16.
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
            // The rectangle is in the record only when the opaque (2) or clipped (4) option is
            // set; without this test the string would be read from the wrong place. It is stored
            // in plain order: left, top, right, bottom.
            const bool HasBox = (Opts & 6) != 0;
            if (HasBox) {
                Box = QRectF(Pt(R.I16(At), R.I16(At + 2)), Pt(R.I16(At + 4), R.I16(At + 6)));
                At += 8;
            }
            R.Need(At, N);
            const QString S = FromAnsi(reinterpret_cast<const char*>(R.P + At), static_cast<qsizetype>(N));
            At += (N + 1) & ~1LL;
            std::vector<double> Dx;
            // The advances are optional and used only when all N of them fit. With N = 3 and no
            // box, the text starts at byte 14, the advances at 18, and the record must have 24
            // bytes.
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
                SetObject(H, std::monostate{});
            // Forgetting the handle keeps later palette records from changing another palette
            // created in the same slot.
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
            // The region is in logical units and the clip in device pixels, so each rectangle is
            // mapped by the transform in force now; later transform changes do not move the clip.
            const QTransform W = DC.WorldTransform();
            QRegion Clip;
            // The mapped rectangle is cut to MaxCoordinate on each side before it is rounded, so
            // that the conversion to int cannot overflow.
            for (const QRect& Box : Obj->Region)
                Clip += W.mapRect(QRectF(Box))
                            .intersected(QRectF(-MaxCoordinate, -MaxCoordinate, 2 * MaxCoordinate, 2 * MaxCoordinate))
                            .toAlignedRect();
            DC.SetClipRegion(Clip);
            break;
        }
        case 0x02FA:
            // The colour is stored unresolved, so a palette index keeps its flag until the pen is
            // used. Of the two width words only the first, x, is read.
            Create(TPenObj{
                R.U16(A) & 0x0F, R.U16(A) & 0xFF00, static_cast<double>(R.I16(A + 2)), ColorRef(R.U32(A + 6)), {}});
            break;
        case 0x02FC: Create(TBrushObj{R.U16(A), ColorRef(R.U32(A + 2)), R.U16(A + 6), {}}); break;
        case 0x02FB: {
            TFontObj F;
            F.Height = R.I16(A);
            F.Escapement = R.I16(A + 4);
            F.Weight = R.I16(A + 8);
            // The style bytes are read straight from R.P, so their range is checked first.
            R.Need(A + 10, 8);
            F.Italic = R.P[A + 10] != 0;
            F.Underline = R.P[A + 11] != 0;
            F.StrikeOut = R.P[A + 12] != 0;
            const qint64 FaceAt = A + 18;
            // The face name ends at a zero byte, after 32 bytes or at the end of the record, so a
            // record with a shortened name is accepted.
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
            B.Pattern = PatternOf(R, BitmapPattern, R.P + A + 4, R.Size - (A + 4), nullptr, -1,
                                  !BitmapPattern && R.U16(A + 2) == 1);
            // Without a decoded pattern the brush stays solid in the grey set above, and still
            // takes its slot so that later slot numbers hold.
            B.Style = B.Pattern.isNull() ? 0 : 3;
            Create(B);
            break;
        }
        case 0x00F7: Create(PaletteAt(R, A + 2, A + 4)); break;
        case 0x0234: SelectPalette(R.U16(A)); break;
        case 0x0037: { // entries of the selected palette
            const qint64 N = R.U16(A + 2);
            // SetPaletteEntries gets a bare pointer and no length, so the entries must be proved
            // present here.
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
            // A copy, so that taking the frame leaves the object in the table as it was.
            QRegion Rgn = Obj->Region;
            if (Func == 0x0429)
                Rgn = RegionFrame(Rgn, R.I16(A + 6), R.I16(A + 4));
            // Only the fill and frame records have a brush handle after the region's; reading one
            // from a short invert or paint record would report it as damaged.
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
            // Only 0x0F43 has the colour usage word, which moves all later fields by 2 bytes: its
            // source height is at byte 12 and its bitmap at byte 28.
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
            // 0x0940 does not scale, so the source takes the destination's size.
            if (Func == 0x0940) {
                SW = DW;
                SH = DH;
            }
            // A bitmap begins with the size of its own header, and 12 to 124 covers the DIB
            // headers from the core one to version 5. The At + 4 test comes first because U32
            // would throw on a record that ends here.
            if (At + 4 <= R.Size && R.U32(At) >= 12 && R.U32(At) <= 124)
                BlitDib(R, QRectF(Pt(XD, YD), QSizeF(DW, DH)), QRectF(XS, YS, SW, SH), Rop, R.P + At, R.Size - At,
                        nullptr, -1, Pal);
            else
                Blit(QRectF(Pt(XD, YD), QSizeF(DW, DH)), QImage(), QRectF(XS, YS, SW, SH), Rop);
            break;
        }
        default: break;
        }
    }
}

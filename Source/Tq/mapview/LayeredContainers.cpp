// Image export: sizes from the flat rectangle and resolution, drawing through the output path
// of layered compositions, and packing into the requested pixel layout.
#include "LayeredContainers.h"

#include "Canvas.h"
#include "Contains.h"
#include "CompositionFiles.h"
#include "ContTrans.h"
#include "EmfRecorder.h"
#include "FileMngr.h"
#include "FileMngrServices.h"
#include "GeomAuto.h"
#include "LayeredCompositions.h"
#include "PrpStrms.h"
#include "Rasters.h"
#include "ScopeCleanup.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <array>
#include <cmath>
#include <optional>

using namespace LayeredContainersTexts;

namespace {

// The target unit for ConvertUnits in this file. Lengths in millimetres become inches through the
// factor 25.4 before a resolution is applied.
constexpr TMeasureUnit muMillimetre = 2;

// One row of the code table. A row with fewer than seven codes is filled up with zeros by the
// initializer, while a full row has no zero at its end, so a search must stop at the array's size
// as well.
struct TFormatRange {
    uint8_t Codes[7];
    TExportPixelFormat Format;
};

// Codes by layout; zero ends a list (no code in these lists is 0).
constexpr TFormatRange FormatTable[] = {
    {{2, 11, 18, 37, 38}, {32, false, 10}},
    {{3, 12, 19, 35, 39}, {24, false, 9}},
    {{4, 40}, {16, false, 8}},
    {{5, 41, 42}, {15, false, 7}},
    {{7, 14, 22, 23, 34, 36, 44}, {8, true, 5}},
    {{6, 13, 20, 21, 33, 43}, {8, false, 2}},
    {{9, 16, 26, 27, 46}, {4, true, 4}},
    {{8, 15, 24, 25, 45}, {4, false, 1}},
    {{10, 17, 28, 29, 30, 31, 32}, {1, false, 0}},
    {{47}, {1, false, 0}},
};

// Called before the pixel memory is requested, so an oversized export ends in a readable error
// instead of a failed allocation. A size exactly at the limit passes.
void refuseIfTooLarge(const QSize& Size, int64_t Bytes)
{
    // The message gives mebibytes rounded up: 1,048,577 bytes are reported as 2, and a small
    // excess is not rounded away.
    if (Bytes > MaxDecodedImageBytes())
        throw EImageExportError(
            SExportTooLarge.arg(Size.width()).arg(Size.height()).arg((Bytes + (1 << 20) - 1) >> 20));
}

// Rows are padded to whole 32-bit words: 10 pixels of 24 bits are 240 bits, which take 8 words or
// 32 bytes. The width is widened before the multiplication because sides can reach 1e9, where
// width times bits no longer fits an int.
int64_t bytesOf(const QSize& Size, int Bits) { return (int64_t(Size.width()) * Bits + 31) / 32 * 4 * Size.height(); }

// Draws the flat rectangle into Canvas over the pixel rectangle Rect, whose top row is Row of the
// whole picture.
void drawContent(const TExportView& View, TCanvas& Canvas, const QSize& Whole, int Row, int Rows,
                 const TFlatRect& FlatRect, bool NoBackground, bool AllLayers, bool OutputFlag, bool Supersample,
                 uint8_t SupersampleFactor)
{
    // Without this fill the canvas keeps what it had: white in the images made here, and nothing
    // recorded in a metafile.
    if (!NoBackground)
        Canvas.FillRect(QRectF(0, 0, Whole.width(), Rows), QBrush(ColorToQColor(View.BackColor)));
    // Pixels per flat unit, taken from the width alone and used for both directions: 600 pixels
    // over 200 units give 3. The caller must keep out rectangles without width, which would divide
    // by zero.
    const double scale = Whole.width() / std::abs(FlatRect.Right - FlatRect.Left);
    // Flat Y grows upwards, so a strip further down starts at a smaller Y: at scale 3, row 300
    // begins 100 units below the top. This is what makes consecutive strips join without a gap.
    const TFlatPoint origin{FlatRect.Left, FlatRect.Top - Row / scale};
    TCompositionViewTransformator t({0, 0, Whole.width(), Rows}, origin, scale, 1.0, 0, true);
    // The layer filter and OutputFlag reach layered compositions alone. Another kind of
    // composition is drawn whole, whatever AllLayers says.
    if (auto* layered = dynamic_cast<TLayeredComposition*>(View.Composition)) {
        const TLayerFilter filter = [AllLayers](TCompositionLayer* Layer, void*) {
            return AllLayers || !Layer->OmitInOutput();
        };
        layered->DrawForOutput(&Canvas, &t, filter, nullptr, OutputFlag, true, Supersample, SupersampleFactor);
    } else {
        View.Composition->DrawAtOnce(Canvas, t, Supersample, SupersampleFactor);
    }
}

QImage blankImage(const QSize& Size, QImage::Format Format)
{
    // A QImage that cannot be allocated comes back null instead of throwing, and painting on it
    // would draw nothing, so the failure is turned into an export error here.
    QImage image(Size, Format);
    if (image.isNull())
        throw EImageExportError(SExportTooLarge.arg(Size.width()).arg(Size.height()).arg(bytesOf(Size, 32) >> 20));
    // A new QImage has undefined pixels; without the fill, places the drawing leaves open would
    // show random memory.
    image.fill(Qt::white);
    return image;
}

// Renders the picture strip by strip and packs every row into the raster layout of Type.
TRasterImage renderPacked(const TExportView& View, const QSize& Size, TRasterPixelType Type, const TFlatRect& FlatRect,
                          bool NoBackground, bool AllLayers, bool OutputFlag, bool Supersample,
                          uint8_t SupersampleFactor)
{
    // Palette types get their default palette: grey for types 4 and 5.
    TRasterImage out = MakeRasterImage(Size.width(), Size.height(), Type);
    // As many rows as fit StripBytes at 4 bytes a pixel, but at least one and at most the full
    // height. With a width of 1000 and 1,000,000 StripBytes a strip has 250 rows. The clamp needs
    // a height of at least 1, which ExportPixelSize provides.
    const int rows = int(std::clamp<int64_t>(View.StripBytes / (int64_t(Size.width()) * 4), 1, Size.height()));
    QImage strip = blankImage(QSize(Size.width(), rows), QImage::Format_RGB32);
    for (int row = 0; row < Size.height(); row += rows) {
        // The last strip can be shorter: 1100 rows in strips of 250 leave 100 for the fifth pass.
        const int n = std::min(rows, Size.height() - row);
        // The same buffer serves each strip, so the previous strip's drawing must be wiped; with
        // NoBackground it would otherwise show through.
        strip.fill(Qt::white);
        {
            // The canvas lives in its own block so that painting on the strip has ended before its
            // rows are read below.
            auto canvas = TCanvas::OnDevice(&strip);
            canvas->IntersectClipRect(QRect(0, 0, Size.width(), n));
            drawContent(View, *canvas, Size, row, n, FlatRect, NoBackground, AllLayers, OutputFlag, Supersample,
                        SupersampleFactor);
        }
        // The rows of the strip are converted straight into their final place, so a full 32-bit
        // copy of the picture is not needed unless one strip covers it.
        for (int y = 0; y < n; ++y)
            ArgbToRasterRow(Type, &out.Palette, reinterpret_cast<const uint32_t*>(strip.constScanLine(y)),
                            out.Row(row + y), Size.width());
    }
    return out;
}

// A palette image (8, 4 or 1 bits) as a bitmap: 8 and 4 bits as 8-bit indexes with the palette
// (no 4-bit bitmaps here), 1 bit as a mono image.
QImage paletteBitmap(const TRasterImage& Packed)
{
    // The pixels copied below are indexes, so the packed image's palette has to go along as the
    // colour table, or they would have no colours.
    QList<QRgb> table(Packed.Palette.Entries.begin(), Packed.Palette.Entries.end());
    const int bits = RasterPixelBits(Packed.PixelType);
    QImage image(Packed.Width, Packed.Height, bits == 1 ? QImage::Format_Mono : QImage::Format_Indexed8);
    image.setColorTable(table);
    // Copied row by row because QImage pads its scan lines to 4 bytes, a stride the packed rows
    // need not share.
    for (int y = 0; y < Packed.Height; ++y) {
        const uint8_t* s = Packed.Row(y);
        uchar* d = image.scanLine(y);
        // A mono row takes whole bytes, so 10 pixels copy 2. With 4 bits each byte holds two
        // pixels, the left one in the high half: 0x3A becomes the indexes 3 and 10.
        if (bits == 1)
            std::memcpy(d, s, size_t((Packed.Width + 7) / 8));
        else if (bits == 8)
            std::memcpy(d, s, size_t(Packed.Width));
        else
            for (int x = 0; x < Packed.Width; ++x)
                d[x] = x % 2 ? s[x / 2] & 0x0F : s[x / 2] >> 4;
    }
    return image;
}

} // namespace

// Searches the rows in order and returns the layout of the first match: code 19 gives 24 bits and
// raster type 9. The zeros that fill up short rows are skipped, so Format 0 finds nothing instead
// of matching the padding.
std::optional<TExportPixelFormat> ExportPixelFormat(uint8_t Format)
{
    for (const auto& range : FormatTable)
        for (const uint8_t code : range.Codes)
            if (code != 0 && code == Format)
                return range.Format;
    return std::nullopt;
}

// Gathers what the export needs from a view, so that the drawing itself works without the window.
// The composition pointer is borrowed and may be null, which ExportCompositionImage checks;
// StripBytes keeps its default.
TExportView ExportViewOf(TCustomContainer& View)
{
    TExportView v;
    v.Composition = View.Composition();
    v.BackColor = View.GetBackColor();
    v.FlatUnit = View.Transformator().GetFlatUnit();
    return v;
}

// Converts each side to millimetres, then to pixels: 254 mm at 300 DPI with factor 1 is 254 * 300
// / 25.4 = 3000. Absolute values are used, so a rectangle with swapped sides gives the same size.
QSize ExportPixelSize(const TExportView& View, const TFlatRect& FlatRect, double DPI, double Factor)
{
    const auto side = [&](double Flat) {
        const double px = ConvertUnits(View.FlatUnit, muMillimetre, std::abs(Flat)) * DPI * Factor / 25.4;
        // Has to come before the clamp, because a NaN fails both of its comparisons and would pass
        // through to the rounding.
        if (std::isnan(px))
            throw EImageExportError(SBadExportSize);
        // An empty side still gets one pixel, and an infinite one becomes 1e9, which fits an int
        // and is left to the byte limit to refuse.
        return int(std::lround(std::clamp(px, 1.0, 1e9)));
    };
    return {side(FlatRect.Right - FlatRect.Left), side(FlatRect.Top - FlatRect.Bottom)};
}

// Takes one of three routes: a metafile is recorded, rasters and palette bitmaps are drawn in
// strips and packed, and bitmaps of more than 8 bits are drawn whole in 32 bits and then
// converted. Format is checked before the composition, and both before any memory is requested.
std::unique_ptr<TGraphic> ExportCompositionImage(const TExportView& View, bool NoBackground, double Factor,
                                                 const TFlatRect& FlatRect, double DPI, bool AllLayers, bool OutputFlag,
                                                 uint8_t Format, int /*Reserved*/, bool Supersample,
                                                 uint8_t SupersampleFactor, const QString& Description)
{
    const bool metafile = Format == ExportFormats::EnhancedMetafile || Format == ExportFormats::WindowsMetafile;
    const std::optional<TExportPixelFormat> pixels = ExportPixelFormat(Format);
    if (!metafile && !pixels)
        throw EImageExportError(SBadExportFormat);
    if (!View.Composition)
        throw EImageExportError(SBadExportFormat);
    const QSize size = ExportPixelSize(View, FlatRect, DPI, Factor);
    // A flat rectangle without width has no scale: it draws nothing on its one pixel.
    const bool drawable = FlatRect.Right != FlatRect.Left;

    if (metafile) {
        // The resolution is multiplied by Factor just as the pixel size is, so the physical size
        // stays put: 254 mm at 300 DPI and factor 2 is 6000 pixels at 600 DPI, again 254 mm.
        TEmfRecorder recorder(size, DPI * Factor, Description);
        {
            // The canvas must be closed before recorder.Data() is read below, hence the inner
            // block.
            auto canvas = TCanvas::OnDevice(&recorder);
            canvas->IntersectClipRect(QRect(QPoint(0, 0), size));
            if (drawable)
                drawContent(View, *canvas, size, 0, size.height(), FlatRect, NoBackground, AllLayers, OutputFlag,
                            Supersample, SupersampleFactor);
        }
        // A Windows metafile is the same recording in the simpler record set.
        auto result = std::make_unique<TMetafile>();
        TMemoryStream bytes(Format == ExportFormats::WindowsMetafile ? WmfFromEmf(recorder.Data()) : recorder.Data());
        result->LoadFromStream(bytes);
        return result;
    }

    const bool raster = Format >= ExportFormats::FirstRaster;
    // Palette bitmaps take the raster route too, since Qt cannot paint on 8-bit indexed images:
    // they are drawn in 32 bits, packed to indexes and then turned into a bitmap.
    if (raster || pixels->Bits <= 8) {
        // A 15-bit pixel occupies two bytes, so it is counted as 16 bits.
        refuseIfTooLarge(size, bytesOf(size, pixels->Bits == 15 ? 16 : pixels->Bits));
        TRasterImage packed = drawable ? renderPacked(View, size, pixels->RasterType, FlatRect, NoBackground, AllLayers,
                                                      OutputFlag, Supersample, SupersampleFactor)
                                       : MakeRasterImage(size.width(), size.height(), pixels->RasterType);
        if (raster) {
            auto result = std::make_unique<TRaster>();
            result->AssignRasterImage(std::move(packed));
            // The assignment reports no failure of its own here; an empty raster afterwards is
            // taken as a picture too large to hold.
            if (result->Empty())
                throw EImageExportError(
                    SExportTooLarge.arg(size.width()).arg(size.height()).arg(bytesOf(size, pixels->Bits) >> 20));
            return result;
        }
        auto bitmap = std::make_unique<TBitmap>();
        bitmap->SetImage(paletteBitmap(packed));
        return bitmap;
    }

    // Measured at 32 bits whatever the final depth, because the picture is first drawn whole that
    // way: 15000 by 15000 pixels need 900,000,000 bytes here though the 24-bit result takes
    // 675,000,000.
    refuseIfTooLarge(size, bytesOf(size, 32));
    QImage image = blankImage(size, QImage::Format_RGB32);
    if (drawable) {
        auto canvas = TCanvas::OnDevice(&image);
        drawContent(View, *canvas, size, 0, size.height(), FlatRect, NoBackground, AllLayers, OutputFlag, Supersample,
                    SupersampleFactor);
    }
    // Reduces the finished drawing to the requested depth; 32 bits need no conversion and fall to
    // the default. The canvas above has already closed, so the image is free to be replaced.
    switch (pixels->Bits) {
    case 24: image = image.convertToFormat(QImage::Format_RGB888); break;
    case 16: image = image.convertToFormat(QImage::Format_RGB16); break;
    case 15: image = image.convertToFormat(QImage::Format_RGB555); break;
    default: break;
    }
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetImage(image);
    return bitmap;
}

std::unique_ptr<TGraphic> ExportCompositionImage(TCustomContainer* View, bool NoBackground, double Factor,
                                                 const TFlatRect& FlatRect, double DPI, bool AllLayers, bool OutputFlag,
                                                 uint8_t Format, int Reserved, bool Supersample,
                                                 uint8_t SupersampleFactor, const QString& Description)
{
    // ExportViewOf takes a reference, so a null view has to be refused before it is dereferenced.
    // It raises the same error as an unknown format.
    if (!View)
        throw EImageExportError(SBadExportFormat);
    return ExportCompositionImage(ExportViewOf(*View), NoBackground, Factor, FlatRect, DPI, AllLayers, OutputFlag,
                                  Format, Reserved, Supersample, SupersampleFactor, Description);
}

// Records the visible part of the view at its screen size. An empty array means that no metafile
// could be made: no composition, no usable width, or an export that threw an Exception.
QByteArray ViewMetafile(TCustomContainer& View)
{
    if (!View.Composition())
        return {};
    try {
        const TFlatRect r = View.GetViewFlatRect();
        const double mm = ConvertUnits(View.Transformator().GetFlatUnit(), muMillimetre, r.Right - r.Left);
        // Written as a negated comparison so that NaN is caught along with zero and negative
        // widths; a test for mm <= 0 would let NaN through.
        if (!(mm > 0) || !std::isfinite(mm))
            return {};
        // Chosen so that the export gets the client width back: 800 pixels over 400 mm give 50.8
        // DPI, and 400 * 50.8 / 25.4 is 800 again.
        const double dpi = View.ClientSize().width() / mm * 25.4;
        const auto graphic = ExportCompositionImage(&View, true, 1, r, dpi, true, false,
                                                    ExportFormats::EnhancedMetafile, 100, false, 4, SScreenshot);
        // The cast needs no check because the enhanced metafile route of ExportCompositionImage
        // returns a TMetafile.
        return static_cast<const TMetafile&>(*graphic).MetafileData();
    } catch (const Exception&) {
        // The bitmap forms are offered all the same.
        return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Frame transformations

namespace {

// Handles within this many pixels of the cursor are hit.
constexpr int HandleRadius = 4;

// Handles 0 to 7 run clockwise from the top left corner, with corners even and edge middles odd. A
// corner appears in two of these four tests and so moves two sides; handle 4, for example, moves
// right and bottom.
bool movesLeft(int H) { return H == 0 || H == 6 || H == 7; }
bool movesRight(int H) { return H == 2 || H == 3 || H == 4; }
bool movesTop(int H) { return H == 0 || H == 1 || H == 2; }
bool movesBottom(int H) { return H == 4 || H == 5 || H == 6; }

// The angle of P about C; straight up or down when P is above or below C.
double angleAbout(const TModelPoint& C, const TModelPoint& P)
{
    // Equal points also land here and give a quarter turn upwards, so a cursor exactly on the
    // centre still has a definite angle.
    if (P.X == C.X)
        return P.Y >= C.Y ? M_PI / 2 : -M_PI / 2;
    return std::atan2(P.Y - C.Y, P.X - C.X);
}

TTransformMatrix translation(double DX, double DY)
{
    // Relies on a default matrix being the identity; the early returns in frameByHandle count on
    // the same.
    TTransformMatrix m;
    m.DX = DX;
    m.DY = DY;
    return m;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TGeoComposition

void TGeoComposition::WriteProperties(TPropertyStream& Stream)
{
    TLayeredComposition::WriteProperties(Stream);
    // The default false must be the same here and in ReadProperties, since a stream without the
    // property is read back as that default.
    Stream.WriteBoolean(QStringLiteral("OtherPlanetableSystem"), OtherPlanetableSystem, false);
}

void TGeoComposition::ReadProperties(TPropertyStream& Stream)
{
    TLayeredComposition::ReadProperties(Stream);
    OtherPlanetableSystem = Stream.ReadBoolean(QStringLiteral("OtherPlanetableSystem"), false);
}

// Anything outside the two ranges is a stretch, including the negative handle of a miss. Code that
// must tell a move from a stretch has to test the handle's sign as well.
int TransformKindOfHandle(int Handle)
{
    if (Handle >= 8 && Handle <= 11)
        return TransformKinds::Rotate;
    if (Handle >= 12 && Handle <= 19)
        return TransformKinds::Skew;
    return TransformKinds::Stretch;
}

namespace {

TTransformMatrix frameByHandle(TCoordinateTransformator& T, const TModelRect& Frame, const TRect& R, int Handle,
                               const TPoint& Start, const TPoint& Current, bool Proportional, TRect& NewRect)
{
    // The frame and the matrix are in model units while R and NewRect are in device pixels, so the
    // mouse positions are needed in both forms.
    const TModelPoint from = T.PaintToModel(Start), to = T.PaintToModel(Current);
    const int kind = TransformKindOfHandle(Handle);
    // A negative handle moves the whole frame: the pixel rectangle shifts by the mouse distance
    // and the matrix by the same distance in model units.
    if (Handle < 0) {
        NewRect = {R.Left + Current.X - Start.X, R.Top + Current.Y - Start.Y, R.Right + Current.X - Start.X,
                   R.Bottom + Current.Y - Start.Y};
        return translation(to.X - from.X, to.Y - from.Y);
    }
    TTransformMatrix m;
    if (kind == TransformKinds::Rotate) {
        const TModelPoint c{(Frame.Left + Frame.Right) / 2, (Frame.Top + Frame.Bottom) / 2};
        // Rotate handles 8 to 11 go clockwise from the top left: 8 is left and top, 9 right and
        // top, 10 right and bottom, 11 left and bottom.
        static constexpr bool leftCorner[4] = {true, false, false, true};
        static constexpr bool topCorner[4] = {true, true, false, false};
        const TModelPoint corner{leftCorner[Handle - 8] ? Frame.Left : Frame.Right,
                                 topCorner[Handle - 8] ? Frame.Top : Frame.Bottom};
        // The corner is turned to point at the cursor, whatever the exact spot of the click. With
        // the corner at 45 degrees and the cursor at 90, d is -45, and the signs of M12 and M21
        // make that a turn of 45 degrees towards the cursor.
        const double d = angleAbout(c, corner) - angleAbout(c, to);
        m.M11 = m.M22 = std::cos(d);
        m.M12 = std::sin(d);
        m.M21 = -m.M12;
        // Solves for the shift that maps the centre to itself; without it the frame would swing
        // round the model's origin.
        m.DX = c.X - (m.M11 * c.X + m.M12 * c.Y);
        m.DY = c.Y - (m.M21 * c.X + m.M22 * c.Y);
        return m;
    }
    if (kind == TransformKinds::Skew) {
        const double dx = to.X - from.X, dy = to.Y - from.Y;
        switch (Handle) {
        case 12:
        case 13: // top edge moves sideways over the fixed bottom
            // With Bottom 20, Top 120 and dx 10, M12 is 0.1 and DX is -2: a point at Y 20 stays
            // and one at Y 120 moves by 10. A frame without height is left alone, since it would
            // divide by zero.
            if (dx != 0 && Frame.Top != Frame.Bottom) {
                m.M12 = dx / (Frame.Top - Frame.Bottom);
                m.DX = -m.M12 * Frame.Bottom;
            }
            break;
        case 16:
        case 17:
            // The mirror case: the bottom edge moves sideways and the top stays, so the divisor
            // changes sign and the shift is taken from Top.
            if (dx != 0 && Frame.Top != Frame.Bottom) {
                m.M12 = dx / (Frame.Bottom - Frame.Top);
                m.DX = -m.M12 * Frame.Top;
            }
            break;
        case 14:
        case 15: // right edge moves up or down over the fixed left
            if (dy != 0 && Frame.Right != Frame.Left) {
                m.M21 = dy / (Frame.Right - Frame.Left);
                m.DY = -m.M21 * Frame.Left;
            }
            break;
        default:
            // Handles 18 and 19: the left edge moves up or down while the right one stays.
            if (dy != 0 && Frame.Right != Frame.Left) {
                m.M21 = dy / (Frame.Left - Frame.Right);
                m.DY = -m.M21 * Frame.Right;
            }
            break;
        }
        return m;
    }
    // Stretch: the handle's sides follow the mouse.
    const int dx = Current.X - Start.X, dy = Current.Y - Start.Y;
    TRect n = R;
    if (movesLeft(Handle))
        n.Left += dx;
    if (movesRight(Handle))
        n.Right += dx;
    if (movesTop(Handle))
        n.Top += dy;
    if (movesBottom(Handle))
        n.Bottom += dy;
    // Works on the pixel rectangle with the frame's model width and height as the aspect, before
    // the scale factors are derived, so the outline and the matrix agree.
    if (Proportional)
        FitRectToAspect(n, Handle, Frame.Right - Frame.Left, Frame.Top - Frame.Bottom);
    NewRect = n;
    // A rectangle squeezed to a line gives the identity, but NewRect keeps the collapsed shape;
    // TrackTransformHandles looks at it to report no change.
    if (n.Left == n.Right || n.Top == n.Bottom)
        return m;
    // Scale factors in model units, measured on the same device basis for both rectangles.
    const TModelPoint o1 = T.PaintToModel({R.Left, R.Top}), o2 = T.PaintToModel({R.Right, R.Bottom});
    const TModelPoint n1 = T.PaintToModel({n.Left, n.Top}), n2 = T.PaintToModel({n.Right, n.Bottom});
    // A width of 100 model units stretched to 150 gives 1.5. Sides that have crossed over give a
    // negative factor, which mirrors the content, and an axis without extent keeps the factor 1.
    const double sx = o2.X != o1.X ? (n2.X - n1.X) / (o2.X - o1.X) : 1;
    const double sy = o2.Y != o1.Y ? (n2.Y - n1.Y) / (o2.Y - o1.Y) : 1;
    if (!std::isfinite(sx) || !std::isfinite(sy)) {
        NewRect = R;
        return m;
    }
    // The side opposite the dragged one stays in place. An axis the handle does not move is scaled
    // about its middle, which matters when keeping the proportions changes that axis too.
    const double fixedX = movesLeft(Handle)    ? Frame.Right
                          : movesRight(Handle) ? Frame.Left
                                               : (Frame.Left + Frame.Right) / 2;
    const double fixedY = movesTop(Handle)      ? Frame.Bottom
                          : movesBottom(Handle) ? Frame.Top
                                                : (Frame.Top + Frame.Bottom) / 2;
    m.M11 = sx;
    m.M22 = sy;
    // Keeps the fixed coordinate where it is: with fixedX 10 and sx 1.5 the shift is -5, and 10 *
    // 1.5 - 5 is 10.
    m.DX = fixedX * (1 - sx);
    m.DY = fixedY * (1 - sy);
    return m;
}

} // namespace

TTransformMatrix TransformFrameByHandle(TCoordinateTransformator& T, const TModelRect& Frame, const TRect& R,
                                        int Handle, const TPoint& Start, const TPoint& Current, bool Proportional,
                                        TRect& NewRect)
{
    // Set beforehand because the rotate and skew branches return without writing NewRect.
    NewRect = R;
    const TTransformMatrix m = frameByHandle(T, Frame, R, Handle, Start, Current, Proportional, NewRect);
    // Each of the six numbers is tested, since a single infinite or NaN value would spoil the
    // points it is applied to.
    if (std::isfinite(m.M11) && std::isfinite(m.M12) && std::isfinite(m.DX) && std::isfinite(m.M21)
        && std::isfinite(m.M22) && std::isfinite(m.DY))
        return m;
    // A point with no model position (outside a projection's image) moves nothing.
    NewRect = R;
    return {};
}

// ---------------------------------------------------------------------------------------------
// TLayeredContainer

namespace {

// Notes Esc presses while a drag polls the input.
class TEscapeWatch : public QObject {
public:
    bool Pressed = false;
    bool eventFilter(QObject*, QEvent* Event) override
    {
        // Esc is swallowed by returning true, so that it ends the drag and does not also reach the
        // focused widget; other events pass on.
        if (Event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Escape) {
            Pressed = true;
            return true;
        }
        return false;
    }
};

} // namespace

namespace {

// The layered views alive now: the open layered compositions are the ones they show.
std::vector<TLayeredContainer*>& liveViews()
{
    // Created on first use, so a view can register whenever it is constructed. The pointers are
    // not owned; the constructor adds and the destructor removes each view.
    static std::vector<TLayeredContainer*> views;
    return views;
}

bool usesClient(TCompositionLayer* Layer, const TFileClient& Client)
{
    // Compares addresses, not contents: two clients for the same file count as different. The
    // layer is asked just for the client of the matching type.
    return FileClientOfLayerClient(Layer->GetFileClientOfType(Client.FileType())) == &Client;
}

std::vector<TLayeredComposition*> openCompositions()
{
    // Two views can show the same composition, so each is listed once, in the order of the views.
    // Views with no composition or one of another kind drop out at the cast.
    std::vector<TLayeredComposition*> list;
    for (TLayeredContainer* v : liveViews())
        if (auto* c = dynamic_cast<TLayeredComposition*>(v->Composition()))
            if (std::find(list.begin(), list.end(), c) == list.end())
                list.push_back(c);
    return list;
}

std::vector<TCompositionLayer*> layersOf(TLayeredComposition& C, const TFileClient& Client)
{
    std::vector<TCompositionLayer*> list;
    // Goes through all pages, not just the active one, so a file used on a page out of sight still
    // counts as in use.
    for (int i = 0; i < C.GetPageCount(); ++i)
        C.GetPage(i)->ForEachLayer([&](TCompositionLayer* l) {
            if (usesClient(l, Client))
                list.push_back(l);
        });
    return list;
}

} // namespace

std::vector<TLayeredComposition*> ListCompositionsUsingFileClient(const TFileClient& Client)
{
    std::vector<TLayeredComposition*> list;
    for (TLayeredComposition* c : openCompositions())
        if (!layersOf(*c, Client).empty())
            list.push_back(c);
    return list;
}

std::vector<TLayeredContainer*> ListViewsUsingFileClient(const TFileClient& Client)
{
    // Goes by way of the compositions, so when several views show one that uses the client, each
    // of these views is returned.
    const std::vector<TLayeredComposition*> using_ = ListCompositionsUsingFileClient(Client);
    std::vector<TLayeredContainer*> list;
    for (TLayeredContainer* v : liveViews())
        if (std::find(using_.begin(), using_.end(), v->Composition()) != using_.end())
            list.push_back(v);
    return list;
}

// The file manager learns of the layers through the composition files' start-up.
void InitializeLayeredContainers() {}

void FinalizeLayeredContainers() {}

TLayeredContainer::TLayeredContainer(QWidget* Parent) : TCustomContainer(Parent) { liveViews().push_back(this); }

TLayeredContainer::~TLayeredContainer()
{
    auto& views = liveViews();
    views.erase(std::remove(views.begin(), views.end(), this), views.end());
}

void TLayeredContainer::DoLayerSelected(TCompositionLayer* Old, TCompositionLayer* New)
{
    if (OnLayerSelected)
        OnLayerSelected(this, Old, New);
}

void TLayeredContainer::DoLayerSelecting(TCompositionLayer* Old, TCompositionLayer* New)
{
    if (OnLayerSelecting)
        OnLayerSelecting(this, Old, New);
}

// Null when the composition is not layered, has no active page, or the page has no current layer;
// callers test this one result instead of the three steps.
TCompositionLayer* TLayeredContainer::currentLayer() const
{
    auto* layered = dynamic_cast<TLayeredComposition*>(Composition());
    TCompositionPage* page = layered ? layered->GetActivePage() : nullptr;
    return page ? page->CurrentLayer() : nullptr;
}

void TLayeredContainer::SetCurrentLayer(TCompositionLayer* Layer)
{
    auto* layered = dynamic_cast<TLayeredComposition*>(Composition());
    TCompositionPage* page = layered ? layered->GetActivePage() : nullptr;
    if (!page)
        return;
    TCompositionLayer* old = page->CurrentLayer();
    // Choosing the layer that is already current raises no events and causes no repaint.
    if (old == Layer)
        return;
    // The order matters to the handlers: during DoLayerSelecting the page still has the old layer,
    // and by DoLayerSelected it has been given the new one. The old pointer is taken beforehand so
    // that both calls can name it.
    DoLayerSelecting(old, Layer);
    page->SetCurrentLayer(Layer);
    DoLayerSelected(old, Layer);
    DoLayerViewChanged();
    update();
}

bool TLayeredContainer::IsCurrentLayerShown()
{
    TCompositionLayer* layer = currentLayer();
    return layer && layer->IsShownAtScale(&Transformator(), false);
}

void TLayeredContainer::RefreshLegend(TRefreshLegendsMode Mode, TObject* Param, int32_t RendererTagEx)
{
    if (OnRefreshLegend)
        OnRefreshLegend(this, Mode, Param, RendererTagEx);
}

void TLayeredContainer::RefreshLegends(TRefreshLegendsMode Mode, TCompositionLayer* Layer)
{
    RefreshLegend(Mode, Layer, 0);
}

QImage& TLayeredContainer::GetContentBitmap()
{
    // The override is returned by reference and is not owned, so it must outlive the use of the
    // result and be cleared before its image goes.
    return ContentBitmapOverride ? *ContentBitmapOverride : TCustomContainer::GetContentBitmap();
}

TUndoList* TLayeredContainer::GetUndoList()
{
    // Undo belongs to the current layer, so the list changes with the selection and is null when
    // there is no such layer.
    TCompositionLayer* layer = currentLayer();
    return layer ? layer->GetUndoList() : nullptr;
}

TCoordinateTransformator* GetLayerTransformatorOrNil(TLayeredContainer* View, TCompositionLayer* Layer)
{
    return View ? View->GetLayerTransformator(Layer) : nullptr;
}

void TLayeredContainer::DrawMarks(TCanvas& Canvas, bool FrameOnly, const TModelRect& Frame,
                                  const TBooleanDynArray* Selected, const TAdjustPointDynArray& Points)
{
    // The figure mark drawing stops after a frame, so the points take a second call: a frame
    // round selected points must not hide them.
    TCoordinateTransformator& t = *GetLayerTransformator(nullptr);
    if (!FlatRectIsEmpty(Frame))
        DrawFigureMarks(Canvas, t, true, FrameOnly, Frame, nullptr, {});
    // Passes the empty rectangle so that the frame is not drawn a second time with the points.
    if (!Points.empty())
        DrawFigureMarks(Canvas, t, false, FrameOnly, EmptyFlatRect, Selected, Points);
}

// One step of a drag: returns true while the left button is down and fills in the cursor in widget
// coordinates, the modifiers and whether Esc was pressed. When TrackInput is set it replaces the
// real mouse and keyboard entirely.
bool TLayeredContainer::pollInput(TPoint& Cursor, Qt::KeyboardModifiers& Modifiers, bool& Escape)
{
    if (TrackInput)
        return TrackInput(Cursor, Modifiers, Escape);
    TEscapeWatch watch;
    // Installed on the application, so Esc is noticed whichever widget has the focus, and just for
    // this short round of events.
    QCoreApplication::instance()->installEventFilter(&watch);
    // Handles waiting events for up to 10 ms, which keeps painting and timers alive during the
    // drag. Other program code can therefore run in the middle of the loop.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::instance()->removeEventFilter(&watch);
    Escape = watch.Pressed;
    const QPoint p = mapFromGlobal(QCursor::pos());
    Cursor = {p.x(), p.y()};
    Modifiers = QGuiApplication::queryKeyboardModifiers();
    return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
}

// Runs a whole drag before it returns. True means that M and Kind describe a real change; after a
// drag without one M is the identity and Kind is None. The two early returns, for a frame without
// extent and for a miss, leave Kind untouched.
bool TLayeredContainer::TrackTransformHandles(int X, int Y, const TModelRect& Frame, bool InvertCtrl, bool AllowMove,
                                              TTransformMatrix& M, const TTrackCallback& Callback, void* CallbackData,
                                              int& Kind)
{
    M = TTransformMatrix{};
    if (Frame.Left == Frame.Right && Frame.Top == Frame.Bottom)
        return false;
    TCoordinateTransformator& t = *GetLayerTransformator(nullptr);
    const TPoint a = t.ModelToPaint({Frame.Left, Frame.Top}), b = t.ModelToPaint({Frame.Right, Frame.Bottom});
    // The corners are sorted because model Y and device Y can run in opposite directions, and the
    // handle search and stretching expect left before right and top before bottom.
    TRect r{std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
    // The skew handles (12-19) are picked as well as the stretch and rotate ones.
    const int handle = RectHandleAt(r, {X, Y}, HandleRadius, 19);
    // A negative handle is a click beside the handles; it goes on as a move of the whole frame if
    // the caller permits that.
    if (handle < 0 && !AllowMove)
        return false;
    Kind = TransformKindOfHandle(handle);
    DoStatusMessage(Kind == TransformKinds::Stretch && handle >= 0 ? SProportionalHint : QString());
    // The cursor shown when the drag began stays for the drag and the previous one comes back.
    const int previousCursor = CursorOverride();
    if (previousCursor == 0)
        SetCursorOverride(GetModeCursor(CurrentShiftState(), X, Y));
    // With TrackInput supplying the positions, or with the view hidden, the real mouse is not
    // captured; the flag makes finish release it just when it was.
    const bool grab = isVisible() && !TrackInput;
    if (grab)
        grabMouse();
    const auto finish = [&] {
        if (grab)
            releaseMouse();
        SetCursorOverride(previousCursor);
        ClearStatusMessage();
    };
    const TPoint start{X, Y};
    TPoint cursor = start;
    TRect newRect = r;
    std::optional<std::array<QPointF, 4>> shown;
    // The rubber band: the four transformed corners, 2 pixels outside the device frame.
    const auto quad = [&](const TTransformMatrix& Matrix) {
        // Corners go to model units, through the matrix and back to pixels, so a turn or skew
        // shows as a slanted outline that a plain rectangle could not give.
        const TModelPoint corners[4] = {
            t.PaintToModel({r.Left - 2, r.Top - 2}), t.PaintToModel({r.Right + 2, r.Top - 2}),
            t.PaintToModel({r.Right + 2, r.Bottom + 2}), t.PaintToModel({r.Left - 2, r.Bottom + 2})};
        std::array<QPointF, 4> q;
        for (int i = 0; i < 4; ++i) {
            const TPoint p = t.ModelToPaint(Matrix.Apply(corners[i]));
            q[size_t(i)] = QPointF(p.X, p.Y);
        }
        return q;
    };
    const auto drawQuad = [&](const std::array<QPointF, 4>& Q) {
        DrawOnScreen([&](TCanvas& Canvas) {
            Canvas.SetPen(MakeGdiPen(0, psDot, 1));
            const QPointF closed[5] = {Q[0], Q[1], Q[2], Q[3], Q[0]};
            Canvas.Polyline(closed, 5);
        });
    };
    bool aborted = false;
    {
        // The rubber band goes and the view's input ends however the drag ends.
        const auto end = OnScopeExit([&] {
            if (shown)
                drawQuad(*shown);
            finish();
        });
        Qt::KeyboardModifiers modifiers;
        Qt::KeyboardModifiers previousModifiers = QGuiApplication::queryKeyboardModifiers();
        TPoint previous = start;
        bool escape = false;
        while (pollInput(cursor, modifiers, escape)) {
            if (escape) {
                aborted = true;
                break;
            }
            // A move or a key (a modifier going down or up) is also the view's mouse move, so
            // that the modes and the status bar follow the drag.
            if (cursor != previous || modifiers != previousModifiers)
                MouseMove(ShiftStateOf(modifiers, Qt::LeftButton), cursor.X, cursor.Y);
            previous = cursor;
            previousModifiers = modifiers;
            // Ctrl and InvertCtrl are combined as an exclusive or: normally Ctrl keeps the
            // proportions, and with InvertCtrl they are kept until Ctrl is pressed.
            const bool proportional = ((modifiers & Qt::ControlModifier) != 0) != InvertCtrl;
            // Computed afresh from the starting frame and point in each pass, so rounding to
            // pixels does not add up over a long drag.
            M = TransformFrameByHandle(t, Frame, r, handle, start, cursor, proportional, newRect);
            TCanvas* offscreen = nullptr;
            // The callback runs twice a pass, with 0 before the outline is updated and 1 after it,
            // both times with the same matrix.
            if (Callback)
                Callback(0, M, CallbackData, offscreen);
            const auto q = quad(M);
            // Drawing an outline again at the same place removes it, so the old one is redrawn
            // before the new one appears. An unchanged outline is left alone, which avoids
            // flicker.
            if (!shown || *shown != q) {
                if (shown)
                    drawQuad(*shown);
                drawQuad(q);
                shown = q;
            }
            if (Callback)
                Callback(1, M, CallbackData, offscreen);
        }
    }
    bool changed = false;
    // Esc, a cursor back at its start and an identity matrix all count as no change. A stretch or
    // move must also leave a rectangle with both width and height; a rotation or skew does not
    // alter newRect, so it is not tested.
    if (!aborted && !(cursor.X == start.X && cursor.Y == start.Y) && !M.IsIdentity()) {
        if (Kind == TransformKinds::Rotate || Kind == TransformKinds::Skew)
            changed = true;
        else
            changed = newRect.Left != newRect.Right && newRect.Top != newRect.Bottom;
    }
    // An abandoned drag redraws the content as well, because the callback may have drawn
    // intermediate states.
    if (aborted || changed)
        InvalidateContent(true, false);
    if (!changed) {
        Kind = TransformKinds::None;
        M = TTransformMatrix{};
    }
    return changed;
}

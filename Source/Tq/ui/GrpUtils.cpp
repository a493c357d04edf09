// Drawing routines: property-row buttons, fonts, text blocks with halo and outline, stretch
// modes, parallelogram transforms, metafile playback, clipped stretching, faded icons, gradients.
#include "GrpUtils.h"

#include "ColUtils.h"
#include "Progress.h"
#include "StdImgs.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

#include <algorithm>
#include <cmath>
#include <numbers>

// Draws buttons, text blocks, bitmaps, metafiles, icons and gradients on a TCanvas. Text is
// measured with one large cached font and scaled down, and the same measurements place the glyphs,
// so boxes and drawn lines agree. DrawRotatedTextAt sends upright-shaped text straight to
// DrawTextBlock, and slanted, stretched or mirrored text through a parallelogram transform around
// that same routine. Pictures take a similar way: DrawGraphicParallelogram maps a square of 1000
// units onto the target and plays or stretches the picture into it. State shared between calls is
// the measuring font, the default font name set by InitializeGrpUtils, and this halo colour.
TColor MarkColor = clYellow;

namespace {

constexpr double MeasureSize = 2048;
// Indexed by the quality index, 0 to 3; ChooseStretchMode checks the range before it looks here.
constexpr int StretchModes[4] = {COLORONCOLOR, BLACKONWHITE, WHITEONBLACK, HALFTONE};

// A cache of one font together with the name and style it was built for. Valid stays false until
// the first build and after FinalizeGrpUtils.
struct TMeasure {
    QString Name = QStringLiteral("Arial");
    TFontStyles Style = 0;
    QFont Font;
    bool Valid = false;
};

// The measuring font: 2048 points at 96 dpi, so that layout does not depend on small-size hinting.
TMeasure& Measure()
{
    static TMeasure M;
    return M;
}

QString& DefaultFont()
{
    static QString Name = QStringLiteral("MS Sans Serif");
    return Name;
}

const QFont& MeasureFont(const QString& Name, TFontStyles Style)
{
    TMeasure& M = Measure();
    // One slot serves all callers, so asking for another name or style replaces the font behind a
    // reference returned earlier. Build the metrics from the result at once and do not hold on to
    // the reference.
    if (!M.Valid || M.Name != Name || M.Style != Style) {
        M.Name = Name;
        M.Style = Style;
        M.Font = MakeFont(Name, Style, MeasureSize, 96);
        M.Font.setHintingPreference(QFont::PreferNoHinting);
        // Without kerning a character's advance does not depend on its neighbour, which keeps the
        // prefix widths in DrawTextLinePass additive.
        M.Font.setKerning(false);
        M.Valid = true;
    }
    return M.Font;
}

// Lines split at carriage returns; a line feed right after one is skipped.
QStringList SplitLines(const QString& Text)
{
    QStringList Lines;
    QString Line;
    for (qsizetype i = 0; i < Text.size(); ++i) {
        // A line feed that does not follow a carriage return is no separator and stays in its
        // line.
        if (Text[i] == QLatin1Char('\r')) {
            Lines.append(Line);
            Line.clear();
            if (i + 1 < Text.size() && Text[i + 1] == QLatin1Char('\n'))
                ++i;
        } else {
            Line.append(Text[i]);
        }
    }
    // The last line is added even when empty, so the result has at least one line and a trailing
    // carriage return counts: "A" followed by CR gives "A" and "", and the block measures two
    // lines high.
    Lines.append(Line);
    return Lines;
}

// How one pass paints a line: as ordinary text, as filled glyph outlines, or as stroked outlines.
// Halo is stroked as well, except when it is thin and the text small.
enum class TPassKind { Plain, FilledPath, Stroke, Halo };

// What the lines of a block have in common. Angle is in radians, counterclockwise. Anchor runs
// from 0 to 8: Anchor % 3 is the column and Anchor / 3 the row. LineHeight has to be filled in
// before the first pass.
struct TBlock {
    QString FontName;
    TFontStyles Style = 0;
    int Charset = 1;
    double Size = 0;
    double Angle = 0;
    int Anchor = 0;
    double LineHeight = 0;
    int Ppi = 96;
};

// Unit vectors of the turned text with device Y running down: Down leads to the next line, Along
// follows the reading direction. At angle 0 they are (0, 1) and (1, 0); at a quarter turn Along is
// (0, -1), so text climbs, and Down is (1, 0).
QPointF Down(double Angle) { return {std::sin(Angle), std::cos(Angle)}; }
QPointF Along(double Angle) { return {std::cos(Angle), -std::sin(Angle)}; }

// One line in one pass; P is the line's top at its alignment point.
void DrawTextLinePass(TCanvas& DC, const TBlock& B, QPointF P, const QString& Line, double Width, TColor Color,
                      TPassKind Kind)
{
    // Brings the size to 96 dpi, because CreateTextFont gets the real resolution as well: size 12
    // at 192 dpi is passed on as 6. Sizes that come out below 1, negative ones included, draw
    // nothing.
    const double Pixels = B.Size * 96 / B.Ppi;
    if (Pixels < 1 || Line.isEmpty())
        return;
    // To the baseline: the line height less the descent at 96 dpi.
    const TTextFont F = CreateTextFont(static_cast<int>(std::nearbyint(B.Angle / std::numbers::pi * 1800)), B.FontName,
                                       B.Style, 0, B.Ppi, B.Charset, Pixels);
    const double Descent = QFontMetricsF(F.Font).descent() * 96 / B.Ppi;
    P += Down(B.Angle) * (B.LineHeight - Descent);

    // Advances from the measuring font so that the width equals the measured width.
    const QFontMetricsF M(MeasureFont(B.FontName, B.Style));
    std::vector<double> Dx(static_cast<std::size_t>(Line.size()));
    double Previous = 0;
    // Rounds the width of each prefix and takes differences, so rounding errors do not add up.
    // Prefix widths 5.4, 10.8 and 16.2 become 5, 11 and 16, hence steps of 5, 6 and 5 with the sum
    // 16; rounding each 5.4 alone would end at 15.
    for (qsizetype i = 0; i < Line.size(); ++i) {
        const double Cum = std::nearbyint(M.horizontalAdvance(Line.left(i + 1)) * std::fabs(B.Size) / MeasureSize);
        Dx[static_cast<std::size_t>(i)] = Cum - Previous;
        Previous = Cum;
    }
    // Column 0 ends the line at the point, column 1 centres it there, column 2 starts it there.
    // The anchor thus names the side of the point on which the text lies, and also aligns shorter
    // lines within a block.
    const int Column = B.Anchor % 3;
    const int Align = TA_BASELINE | (Column == 0 ? TA_RIGHT : Column == 1 ? TA_CENTER : TA_LEFT);

    DC.SaveDC();
    DC.SetFont(F.Font);
    DC.SetFontEscapement(F.Escapement);
    DC.SetTextAlign(Align);
    DC.SetBkMode(TRANSPARENT);
    // The passes over a line start from the same P and round it alike, which keeps halo, outline
    // and face in register.
    const QPointF At(std::nearbyint(P.x()), std::nearbyint(P.y()));
    // A small halo of width 1 is made from four copies shifted by one unit left, up, right and
    // down. Smoothing is off so that the rim has the full halo colour; the face drawn later covers
    // the middle.
    if (Kind == TPassKind::Halo && Pixels <= 128 && Width == 1) {
        QFont Sharp = F.Font;
        Sharp.setStyleStrategy(QFont::NoAntialias);
        DC.SetFont(Sharp);
        DC.SetTextColor(Color);
        for (const QPointF D : {QPointF(-1, 0), QPointF(0, -1), QPointF(1, 0), QPointF(0, 1)})
            DC.TextOut(At + D, Line, &Dx);
    } else if (Kind == TPassKind::Plain) {
        DC.SetTextColor(Color);
        DC.TextOut(At, Line, &Dx);
    } else {
        // Between BeginPath and EndPath the text output adds glyph outlines to the path and paints
        // nothing; the fill or stroke below does the painting.
        DC.BeginPath();
        DC.TextOut(At, Line, &Dx);
        DC.EndPath();
        if (Kind == TPassKind::FilledPath) {
            DC.SetBrush(ColorToQColor(Color));
            DC.FillPath();
        } else {
            QPen Pen(ColorToQColor(Color));
            // A stroke is centred on the outline, so half of it falls inside the glyph. Width 2
            // gives a pen of 5, which reaches 2.5 units outwards. Round joins avoid spikes at
            // sharp corners.
            Pen.setWidthF(2 * Width + 1);
            Pen.setJoinStyle(Qt::RoundJoin);
            DC.SetPen(Pen);
            DC.StrokePath();
        }
    }
    DC.RestoreDC(-1);
}

} // namespace

// --- buttons ------------------------------------------------------------------------------------

int ThemedButtonWidth(TCanvas& Canvas, const QString& Caption, int ImageIndex, bool Narrow)
{
    // Padding takes 9 pixels and an image 11 more: a caption 40.2 wide with an image needs 41 + 9
    // + 11 = 61. Narrow matters only for a button with neither caption nor image.
    if (!Caption.isEmpty())
        return static_cast<int>(std::ceil(Canvas.TextExtent(Caption).width())) + 9 + (ImageIndex >= 0 ? 11 : 0);
    if (ImageIndex >= 0)
        return 21;
    return Narrow ? 11 : 17;
}

int ThemedButtonWidthIn(TCanvas& Canvas, const QRect& Rect, const QString& Caption, bool Narrow, int ImageIndex)
{
    return std::min(ThemedButtonWidth(Canvas, Caption, ImageIndex, Narrow), Rect.width());
}

int DrawThemedButton(TCanvas& Canvas, const QRect& Rect, bool Pressed, bool Narrow, int ImageIndex,
                     const TCustomImageList* Images, bool Hot, bool AlignRight, const QString& Caption, bool Disabled)
{
    const int Width = ThemedButtonWidthIn(Canvas, Rect, Caption, Narrow, ImageIndex);
    QRect Button = Rect;
    // QRect::right() is the last pixel inside, hence the + 1: in a rectangle from 100 to 199 a
    // button 17 wide starts at 183 and ends at 199.
    if (AlignRight)
        Button.setLeft(Rect.right() + 1 - Width);
    else
        Button.setWidth(Width);
    QPainter* P = Canvas.Painter();
    // Without a painter the call still reports the width, so it also serves for layout.
    if (P == nullptr)
        return Width;
    QStyle* Style = QApplication::style();
    P->save();
    // The canvas keeps its world transform apart from the painter's, so it has to be set again
    // inside each save and restore pair that draws directly.
    P->setWorldTransform(Canvas.WorldTransform());
    QStyle::State State = QStyle::State_None;
    if (!Disabled)
        State |= QStyle::State_Enabled;
    if (Pressed)
        State |= QStyle::State_Sunken;
    else
        State |= QStyle::State_Raised;
    if (Hot && !Disabled)
        State |= QStyle::State_MouseOver;
    if (Caption.isEmpty() && ImageIndex < 0 && Style != nullptr) {
        // A drop-down button of a combo box.
        QStyleOptionButton Opt;
        Opt.rect = Button;
        Opt.state = State;
        Style->drawControl(QStyle::CE_PushButtonBevel, &Opt, P);
        QStyleOption Arrow;
        Arrow.rect = Button.adjusted(2, 2, -2, -2);
        Arrow.state = State;
        Arrow.palette = QApplication::palette();
        Style->drawPrimitive(QStyle::PE_IndicatorArrowDown, &Arrow, P);
    } else if (Style != nullptr) {
        QStyleOptionButton Opt;
        Opt.rect = Button;
        Opt.state = State;
        Style->drawControl(QStyle::CE_PushButtonBevel, &Opt, P);
    }
    P->restore();
    Canvas.SetBkMode(TRANSPARENT);

    QRect Inner = Button.adjusted(4, 2, -4, -2);
    Inner.setTop(Inner.top() - 1);
    int TextLeft = Inner.left();
    // An index outside the list draws no image, and the caption then keeps its place at the left
    // edge.
    if (Images != nullptr && ImageIndex >= 0 && ImageIndex < Images->Count()) {
        QPixmap Image = Images->Image(ImageIndex);
        if (Disabled && Style != nullptr) {
            QStyleOption Opt;
            Opt.palette = QApplication::palette();
            Image = Style->generatedIconPixmap(QIcon::Disabled, Image, &Opt);
        }
        P->save();
        P->setWorldTransform(Canvas.WorldTransform());
        P->drawPixmap(Inner.topLeft(), Image);
        P->restore();
        TextLeft += 11;
    }
    if (!Caption.isEmpty()) {
        P->save();
        P->setWorldTransform(Canvas.WorldTransform());
        P->setFont(Canvas.Font());
        P->setPen(Disabled ? QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText)
                           : ColorToQColor(Canvas.TextColor()));
        const QRect TextRect(TextLeft, Inner.top(), std::max(Inner.right() - TextLeft + 1, 0), Inner.height());
        // The button may have been cut to the width of Rect, so the caption can be wider than its
        // room; it then ends in an ellipsis. The width above is held at 0 or more for the same
        // reason.
        const QString Shown = QFontMetrics(Canvas.Font()).elidedText(Caption, Qt::ElideRight, TextRect.width());
        P->drawText(TextRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, Shown);
        P->restore();
    }
    return Width;
}

// --- fonts --------------------------------------------------------------------------------------

bool FontExists(const QString& Name)
{
    try {
        // Compares whole family names without regard to case; part of a name does not match.
        const QStringList Families = QFontDatabase::families();
        return std::any_of(Families.begin(), Families.end(),
                           [&](const QString& F) { return F.compare(Name, Qt::CaseInsensitive) == 0; });
    } catch (...) {
        // Without a font database no font exists.
        return false;
    }
}

QString ChooseDefaultFontName()
{
    // The first installed family wins. The last name is returned without a check, so there is a
    // result even when none of them is installed.
    if (FontExists(QStringLiteral("Tahoma")))
        return QStringLiteral("Tahoma");
    if (FontExists(QStringLiteral("Microsoft Sans Serif")))
        return QStringLiteral("Microsoft Sans Serif");
    return QStringLiteral("MS Sans Serif");
}

// Gives "MS Sans Serif" until InitializeGrpUtils has made its choice.
QString DefaultFontName() { return DefaultFont(); }

// Looks through the font database, so the Qt application object has to exist before this is
// called.
void InitializeGrpUtils() { DefaultFont() = ChooseDefaultFontName(); }

void FinalizeGrpUtils()
{
    // Only the cached font is dropped. A later measurement finds Valid false and builds it again,
    // and the default font name is kept.
    Measure().Valid = false;
    Measure().Font = QFont();
}

TTextFont CreateTextFont(int Escapement, const QString& FaceName, TFontStyles Style, int QualityIndex,
                         int PixelsPerInch, int, double Size)
{
    TTextFont F;
    // The unnamed int, the character set, has no influence on the font. A resolution of zero or
    // less counts as 96.
    F.Font = MakeFont(FaceName, Style, Size, PixelsPerInch > 0 ? PixelsPerInch : 96);
    F.Font.setStyleStrategy(QualityIndex == 1 ? QFont::NoAntialias : QFont::PreferAntialias);
    // The rotation travels beside the font, because a QFont holds none. It is in tenths of a
    // degree: DrawTextLinePass turns a quarter turn into 900.
    F.Escapement = Escapement;
    return F;
}

// --- measuring -----------------------------------------------------------------------------------

void SetMeasureFont(const QString& Name, TFontStyles Style, int) { MeasureFont(Name, Style); }

void MeasureTextBlock(const QString& Text, const QString& FontName, TFontStyles Style, double& Height, double& Width,
                      double Size, int)
{
    // Both results are cleared first, so empty text measures 0 x 0. Note the order of the two
    // references, height before width: a swapped call compiles just as well.
    Height = 0;
    Width = 0;
    if (Text.isEmpty())
        return;
    const QFontMetricsF M(MeasureFont(FontName, Style));
    // Scales from the measuring size to the wanted one. For size 10 a font height of 2400 becomes
    // 2400 * 10 / 2048, about 11.72, and two lines about 23.44.
    const double K = std::fabs(Size) / MeasureSize;
    const double LineHeight = K * M.height();
    const QStringList Lines = SplitLines(Text);
    for (const QString& L : Lines)
        Width = std::max(Width, K * M.horizontalAdvance(L));
    Height = Lines.size() * LineHeight;
}

double TextBlockHeight(const QString& Text, const QString& FontName, TFontStyles Style, double Size, int Charset)
{
    double H = 0, W = 0;
    // DrawTextBlock calls this with a single "M" to learn the height of one line.
    MeasureTextBlock(Text, FontName, Style, H, W, Size, Charset);
    return H;
}

// --- rotated text --------------------------------------------------------------------------------

void DrawTextBlock(HDC DC, const TDoublePoint& Point, const QString& Text, const QString& FontName, TFontStyles Style,
                   int Charset, double Size, double Angle, int Anchor, const TTextEffects& Effects, double HaloExtra)
{
    if (DC == nullptr || Text.trimmed().isEmpty() || !std::isfinite(Size) || !std::isfinite(Angle))
        return;
    // Later code takes column and row from the anchor and uses it as a table index, so values
    // outside 0 to 8 are pulled to the nearest end.
    Anchor = std::clamp(Anchor, 0, 8);
    // DefaultTextColor in the effects stands for "not chosen": the halo then takes MarkColor and
    // the outline blue.
    const TColor HaloColor = Effects.HaloColor == DefaultTextColor ? MarkColor : Effects.HaloColor;
    const TColor OutlineColor = Effects.OutlineColor == DefaultTextColor ? clBlue : Effects.OutlineColor;
    TBlock B{FontName, Style, Charset, Size, Angle, Anchor, 0, DC->PixelsPerInch()};
    // Comes from the same font metrics as the block height, so the line count times LineHeight
    // equals BlockHeight, and the lines fill the background box exactly.
    B.LineHeight = TextBlockHeight(QStringLiteral("M"), FontName, Style, Size, Charset);

    QPointF Start(Point.X, Point.Y);
    const int Row = Anchor / 3;
    double BlockHeight = 0, BlockWidth = 0;
    MeasureTextBlock(Text, FontName, Style, BlockHeight, BlockWidth, Size, Charset);
    // Row 0 places the block above the point, row 1 centres it, row 2 hangs it below. With two
    // lines of height 20 the start moves back by 40, 20 or 0 along the text's own vertical.
    if (Row < 2)
        Start -= Down(Angle) * (Row == 0 ? BlockHeight : BlockHeight / 2);

    const int SavedMode = DC->BkMode();
    // An opaque mode would let each pass paint a background over the passes before it. The text is
    // therefore drawn transparent, and an opaque background is painted once, as the turned box
    // below.
    DC->SetBkMode(TRANSPARENT);
    if (SavedMode == OPAQUE) {
        const int Column = Anchor % 3;
        // Start lies on the top edge at the alignment point; going back by the whole width, half
        // of it or nothing reaches the top left corner.
        const QPointF Corner = Start - Along(Angle) * (Column == 0 ? BlockWidth : Column == 1 ? BlockWidth / 2 : 0);
        const QPointF Box[4] = {Corner, Corner + Along(Angle) * BlockWidth,
                                Corner + Along(Angle) * BlockWidth + Down(Angle) * BlockHeight,
                                Corner + Down(Angle) * BlockHeight};
        DC->SaveDC();
        DC->SetPen(QPen(Qt::NoPen));
        DC->SetBrush(ColorToQColor(DC->BkColor()));
        DC->Polygon(Box, 4);
        DC->RestoreDC(-1);
    }

    const QStringList Lines = SplitLines(Text);
    // Draws the whole block in one manner. Running pass by pass, not line by line, keeps the halo
    // of one line from covering the face of the line above.
    auto Pass = [&](double Width, TColor Color, TPassKind Kind) {
        QPointF P = Start;
        for (const QString& L : Lines) {
            DrawTextLinePass(*DC, B, P, L, Width, Color, Kind);
            P += Down(Angle) * B.LineHeight;
        }
    };
    // The order is halo, outline, face, each painted over the last. The halo is widened by the
    // outline so that it still shows around it: outline 3 with no extra given makes 5.
    if (Effects.Halo)
        Pass(Effects.OutlineWidth + (HaloExtra != 0 ? HaloExtra : 2), HaloColor, TPassKind::Halo);
    if (Effects.OutlineWidth > 0)
        Pass(Effects.OutlineWidth, OutlineColor, TPassKind::Stroke);
    // Hollow text with an outline is finished by now, and a face would fill it. Hollow text
    // without an outline is stroked in the text colour instead.
    if (!(Effects.Hollow && Effects.OutlineWidth > 0))
        Pass(1, DC->TextColor(),
             Effects.Hollow   ? TPassKind::Stroke
             : Effects.AsPath ? TPassKind::FilledPath
                              : TPassKind::Plain);
    DC->SetBkMode(SavedMode);
}

TDoubleParallelogram TextBlockParallelogram(const TDoublePoint& Point, const QString& Text, const QString& FontName,
                                            bool Mirror, double HeightScale, double Slant, int Anchor, double Angle,
                                            double Size, int Charset, TFontStyles Style)
{
    double H = 0, W = 0;
    MeasureTextBlock(Text, FontName, Style, H, W, Size, Charset);
    // Has to precede the offsets, which are fractions of the stretched height.
    H *= HeightScale;
    Anchor = std::clamp(Anchor, 0, 8);
    const int Column = Anchor % 3, Row = Anchor / 3;
    // Distances from the anchor point back to the lower left corner. A block of 100 x 20 with
    // anchor 4 at (0, 0) gives 50 and 10, hence the origin (-50, -10) with Y up.
    const double HOffset = Column == 0 ? W : Column == 1 ? W / 2 : 0;
    const double VOffset = Row == 0 ? 0 : Row == 1 ? H / 2 : H;
    // Built with Y up, then turned back to device coordinates (Y down).
    const TDoublePoint P{Point.X, -Point.Y};
    // Mirroring reverses the direction of the width while the side direction S stays as it is; a
    // positive slant at angle 0 leans S to the right.
    const double Sign = Mirror ? -1 : 1;
    const TDoublePoint U{Sign * std::cos(Angle), Sign * std::sin(Angle)};
    const TDoublePoint S{-std::sin(Angle - Slant), std::cos(Angle - Slant)};
    const TDoublePoint Origin{P.X - U.X * HOffset - S.X * VOffset, P.Y - U.Y * HOffset - S.Y * VOffset};
    TDoubleParallelogram R = TextParallelogram(Origin, Mirror, W, H, Angle, Slant);
    for (auto& C : R)
        C.Y = -C.Y;
    return R;
}

void DrawTextBlockInParallelogram(HDC DC, const TDoubleParallelogram& Par, const QString& Text, const QString& FontName,
                                  TFontStyles Style, int Charset, int Anchor, const TTextEffects& Effects)
{
    if (DC == nullptr)
        return;
    // Maps a square of 1000 units onto the parallelogram. A result of 0 means the corners were
    // refused and nothing was saved, so there is nothing to restore.
    const int Saved = SetParallelogramTransform(DC, Par[0], Par[1], 1000, Par[2]);
    if (Saved == 0)
        return;
    double H = 0, W = 0;
    // The block is laid out at size 1000 whatever its final size; the transform brings it to
    // scale, so rounding to whole units hardly shows.
    MeasureTextBlock(Text, FontName, Style, H, W, 1000, Charset);
    if (H > 0 && W > 0) {
        // Device Y runs down here, so the block's square is scaled without the flip of Y.
        DC->ModifyWorldTransform(QTransform::fromScale(1000 / W, 1000 / H), true);
        // The anchor's place as a fraction of the block: anchor 0 gives (W, H), from where the
        // text extends left and up over 0 to W and 0 to H. Keeping the anchor, and not using the
        // top left corner throughout, preserves the alignment of lines of unequal length.
        static constexpr double Fx[9] = {1, 0.5, 0, 1, 0.5, 0, 1, 0.5, 0};
        static constexpr double Fy[9] = {1, 1, 1, 0.5, 0.5, 0.5, 0, 0, 0};
        const int A = std::clamp(Anchor, 0, 8);
        const double Side = DoublePointDistance(Par[0], Par[1]);
        // Converts a halo of 2 units on the surface into block units. With H 1200 and a side of 60
        // it is 40, which the transform shrinks back to 2. A rounded result of 0 makes
        // DrawTextBlock use its own 2.
        const double Extra = Side > 0 ? std::fabs(std::nearbyint(2 * H / Side)) : 0;
        DrawTextBlock(DC, {W * Fx[A], H * Fy[A]}, Text, FontName, Style, Charset, 1000, 0, A, Effects, Extra);
    }
    DC->RestoreDC(Saved);
}

void DrawRotatedTextAt(HDC DC, const TDoublePoint& Point, const QString& Text, const QString& FontName,
                       TFontStyles Style, int Charset, double Size, double Angle, int Anchor,
                       const TTextEffects& Effects, double Slant, double HeightScale, bool Mirror)
{
    if (DC == nullptr || Text.isEmpty())
        return;
    // Undistorted text is drawn at its real size. Slant, height scale or mirroring needs a general
    // transform and goes through the parallelogram.
    if (Slant == 0 && HeightScale == 1 && !Mirror) {
        DrawTextBlock(DC, Point, Text, FontName, Style, Charset, Size, Angle, Anchor, Effects, 2);
        return;
    }
    const TDoubleParallelogram P =
        TextBlockParallelogram(Point, Text, FontName, Mirror, HeightScale, Slant, Anchor, Angle, Size, Charset, Style);
    DrawTextBlockInParallelogram(DC, P, Text, FontName, Style, Charset, Anchor, Effects);
}

void DrawRotatedText(TCanvas& Canvas, const QPoint& Point, const QString& Text, double Angle, int Anchor,
                     const TTextEffects& Effects, double Slant, double HeightScale, bool Mirror)
{
    const QFont& F = Canvas.Font();
    const TFontStyles Style = (F.bold() ? fsBold : 0) | (F.italic() ? fsItalic : 0) | (F.underline() ? fsUnderline : 0)
                              | (F.strikeOut() ? fsStrikeOut : 0);
    // A font set in points reports no pixel size, and one set in pixels no point size, so both
    // cases are needed. 16 pixels at 96 dpi make 12 points.
    const double Size = F.pixelSize() > 0 ? F.pixelSize() * 72.0 / Canvas.PixelsPerInch() : F.pointSizeF();
    DrawRotatedTextAt(&Canvas, {double(Point.x()), double(Point.y())}, Text, F.family(), Style, 1, Size, Angle, Anchor,
                      Effects, Slant, HeightScale, Mirror);
}

// --- graphics and transforms ---------------------------------------------------------------------

int ChooseStretchMode(int QualityIndex, double SourceWidth, double SourceHeight, double Scale)
{
    if (QualityIndex < 0 || QualityIndex > 3)
        return 0;
    // Large sources and extreme scales override the quality and take the cheapest mode. The limit
    // equals 4096 x 4096 pixels: 5000 x 4000 is above it. The product is formed in double, so it
    // cannot overflow an int.
    if (SourceWidth * SourceHeight > 16777216.0 || Scale > 256)
        return COLORONCOLOR;
    return StretchModes[QualityIndex];
}

int SetParallelogramTransform(HDC DC, const TDoublePoint& A, const TDoublePoint& B, double Size, const TDoublePoint& C)
{
    if (DC == nullptr || A == B || B == C || A == C || !(Size != 0) || !std::isfinite(Size))
        return 0;
    // The square's corners (0, 0), (0, Size) and (Size, Size) land on A, B and C. With A (0, 0), B
    // (0, 50), C (100, 50) and Size 1000 the factors are 0.1 across and 0.05 down, and (1000,
    // 1000) gives (100, 50).
    const double M11 = (C.X - B.X) / Size, M12 = (C.Y - B.Y) / Size;
    const double M21 = (B.X - A.X) / Size, M22 = (B.Y - A.Y) / Size;
    // A singular matrix (corners on one line) cannot be a world transform either.
    if ((M11 == 0 && M21 == 0) || (M22 == 0 && M12 == 0) || M11 * M22 - M12 * M21 == 0)
        return 0;
    // NaN passes the comparisons above, because an equality test with it is false, so it has to be
    // caught here.
    for (const double V : {M11, M12, M21, M22, A.X, A.Y})
        if (!std::isfinite(V))
            return 0;
    // Saving waits until the checks are done, so a return of 0 leaves the context untouched. Any
    // other result belongs to the caller, who passes it to RestoreDC.
    const int Saved = DC->SaveDC();
    DC->ModifyWorldTransform(QTransform(M11, M12, M21, M22, A.X, A.Y), true);
    return Saved;
}

void ScaleWorldTransform(HDC DC, double ScaleX, double ScaleY)
{
    // Zero or non-finite factors are ignored, since they would leave no usable transform. Nothing
    // is saved here; a caller who needs the old transform has to save it first.
    if (DC != nullptr && std::isfinite(ScaleX) && std::isfinite(ScaleY) && ScaleX != 0 && ScaleY != 0)
        DC->ModifyWorldTransform(QTransform::fromScale(ScaleX, ScaleY), true);
}

namespace {
void PlaySafely(HDC DC, const QRect& Rect, const QByteArray& Metafile, const TMetafilePlayOptions& Options)
{
    if (DC == nullptr || Metafile.isEmpty())
        return;
    // Only damage to the metafile is swallowed; exceptions of other types go on to the caller.
    try {
        PlayMetafile(*DC, Metafile, QRectF(Rect), Options);
    } catch (const EMetafileError&) {
        // What came before the damage is drawn; nothing is raised from drawing.
    }
}
} // namespace

void PlayMetafileScaled(HDC DC, const QRect& Rect, const QByteArray& Metafile, int QualityIndex)
{
    TMetafilePlayOptions Options;
    // 255 leaves StretchModeFor unset, so this code imposes no mode on the pictures inside the
    // metafile.
    if (QualityIndex != 255)
        Options.StretchModeFor = [QualityIndex](int W, int H, double Scale) {
            return ChooseStretchMode(QualityIndex, W, H, Scale);
        };
    PlaySafely(DC, Rect, Metafile, Options);
}

void PlayMetafileTextAsPaths(HDC DC, const QRect& Rect, const QByteArray& Metafile)
{
    TMetafilePlayOptions Options;
    Options.TextAsPaths = true;
    PlaySafely(DC, Rect, Metafile, Options);
}

namespace {
QImage Keyed(const TStretchBitmap& B)
{
    if (!B.TransparentColor)
        return B.Image;
    // In this format a pixel is one QRgb, which the loop below relies on. The work is done on a
    // separate image, so the caller's bitmap keeps its pixels.
    QImage I = B.Image.convertToFormat(QImage::Format_ARGB32);
    // Alpha is masked out on both sides: with the key 0xFF00FF a pixel 0xFFFF00FF matches and
    // becomes fully transparent.
    const QRgb Key = ColorToQColor(*B.TransparentColor).rgb() & 0xFFFFFF;
    for (int Y = 0; Y < I.height(); ++Y) {
        auto* Row = reinterpret_cast<QRgb*>(I.scanLine(Y));
        for (int X = 0; X < I.width(); ++X)
            if ((Row[X] & 0xFFFFFF) == Key)
                Row[X] = 0;
    }
    return I;
}

QPainter::CompositionMode CompositionOfRop(std::uint32_t Rop)
{
    switch (Rop) {
    case SRCPAINT: return QPainter::RasterOp_SourceOrDestination;
    case SRCAND: return QPainter::RasterOp_SourceAndDestination;
    case SRCINVERT: return QPainter::RasterOp_SourceXorDestination;
    // Raster operations without a case here, SRCCOPY among them, draw the source over the
    // destination.
    default: return QPainter::CompositionMode_SourceOver;
    }
}
} // namespace

bool StretchBitmapClipped(const QRect& DestRect, const TStretchBitmap& Bitmap, HDC DC, int QualityIndex, bool NoClip,
                          std::uint32_t RasterOp, const QRect& ClipRect)
{
    if (DC == nullptr || DC->Painter() == nullptr || DestRect.width() == 0 || DestRect.height() == 0
        || Bitmap.Image.width() == 0 || Bitmap.Image.height() == 0)
        return false;
    // A rectangle with negative width or height is turned upright; the picture is not mirrored.
    const QRect Dest = DestRect.normalized();
    const double KX = double(Bitmap.Image.width()) / Dest.width();
    const double KY = double(Bitmap.Image.height()) / Dest.height();
    const QRect R = NoClip ? Dest : Dest.intersected(ClipRect.normalized());
    if (R.isEmpty())
        return false;
    // The source part of the visible rectangle, kept fractional so that every drawn pixel lies
    // where the unclipped drawing puts it.
    const QRectF Source((R.left() - Dest.left()) * KX, (R.top() - Dest.top()) * KY, R.width() * KX, R.height() * KY);
    int Mode = DC->StretchBltMode();
    // 255 keeps the stretch mode of the context. Otherwise the mode is chosen by the size of the
    // visible source part, so a large picture seen through a small clip can still get the wanted
    // quality.
    if (QualityIndex != 255)
        Mode = ChooseStretchMode(QualityIndex, Source.width(), Source.height(), std::max(KX, KY));
    QPainter& P = *DC->Painter();
    P.save();
    P.setWorldTransform(DC->WorldTransform());
    if (DC->HasClip()) {
        // The clip region is in device coordinates, but the painter reads it through its current
        // transform, so the transform is reset for this one call.
        P.resetTransform();
        P.setClipRegion(DC->ClipRegion());
        P.setWorldTransform(DC->WorldTransform());
    }
    P.setRenderHint(QPainter::SmoothPixmapTransform, Mode == HALFTONE);
    // Keyed pixels vanish through their alpha, which needs source-over; RasterOp is then not used.
    P.setCompositionMode(Bitmap.TransparentColor ? QPainter::CompositionMode_SourceOver : CompositionOfRop(RasterOp));
    P.drawImage(QRectF(R), Keyed(Bitmap), Source);
    P.restore();
    return true;
}

bool StretchDrawBitmap(const QRect& DestRect, const TStretchBitmap& Bitmap, TCanvas& Canvas, int QualityIndex)
{
    // A QPicture is played back later, possibly on another surface, so the whole bitmap is
    // recorded and the current clip box is left out.
    const bool Recording = Canvas.Painter() != nullptr && Canvas.Painter()->device() != nullptr
                           && Canvas.Painter()->device()->devType() == QInternal::Picture;
    const QRect Clip = Canvas.ClipBox();
    return StretchBitmapClipped(DestRect, Bitmap, &Canvas, QualityIndex, Recording, SRCCOPY, Clip);
}

void DrawGraphicParallelogram(TCanvas* Canvas, const TDoubleParallelogram& Par, const IDrawableGraphic* Graphic,
                              int QualityIndex, bool TextAsPaths)
{
    if (Canvas == nullptr || Graphic == nullptr || Graphic->Empty())
        return;
    const QSize Size = Graphic->Size();
    if (Size.width() <= 0 || Size.height() <= 0)
        return;
    try {
        if (Graphic->IsRaster()) {
            // The two parallelogram types order their corners differently: Par goes top left,
            // bottom left, bottom right, while the raster call wants top left, top right, bottom
            // left. Hence the computed fourth corner in second place and Par[1] in third.
            const TDoublePoint D = ParallelogramFourthCorner(Par);
            Graphic->DrawTransformed(*Canvas,
                                     MakeGPParallelogram(float(Par[0].X), float(Par[0].Y), float(D.X), float(D.Y),
                                                         float(Par[1].X), float(Par[1].Y)),
                                     MakeGPRectF(0, 0, float(Size.width()), float(Size.height())));
            return;
        }
        const int Saved = SetParallelogramTransform(Canvas, Par[0], Par[1], 1000, Par[2]);
        if (Saved == 0)
            return;
        // 255 keeps the mode already set on the canvas. A mode set here lasts until RestoreDC
        // below.
        if (QualityIndex != 255)
            Canvas->SetStretchBltMode(ChooseStretchMode(QualityIndex, Size.width(), Size.height(),
                                                        std::max(DoublePointDistance(Par[0], Par[1]) / Size.width(),
                                                                 DoublePointDistance(Par[1], Par[2]) / Size.height())));
        const QRect Square(0, 0, 1000, 1000);
        // A metafile is preferred to a bitmap, and StretchDraw is left for pictures that offer
        // neither.
        if (const QByteArray* M = Graphic->Metafile()) {
            if (TextAsPaths)
                PlayMetafileTextAsPaths(Canvas, Square, *M);
            else
                PlayMetafileScaled(Canvas, Square, *M, QualityIndex);
        } else if (const TStretchBitmap* B = Graphic->Bitmap()) {
            StretchDrawBitmap(Square, *B, *Canvas, QualityIndex);
        } else {
            Graphic->StretchDraw(*Canvas, Square);
        }
        Canvas->RestoreDC(Saved);
    } catch (const EProgressAbort&) {
        // This handler stands before the one for Exception, which would swallow an abort derived
        // from it.
        throw; // the user stopped the print
    } catch (const Exception&) {
        // A picture that cannot be drawn leaves its square empty.
    }
}

TGraphicDrawable::TGraphicDrawable(const TGraphic& Graphic) : FGraphic(Graphic)
{
    // The metafile is kept as a pointer to data owned elsewhere, so the graphic has to outlive
    // this object. Graphics of other kinds leave both fields empty.
    if (const auto* Raster = dynamic_cast<const TRasterGraphic*>(&Graphic))
        FBitmap = TStretchBitmap{Raster->Image(), std::nullopt};
    else if (const auto* Meta = dynamic_cast<const TMetafile*>(&Graphic);
             Meta != nullptr
             && (Meta->Kind() == TMetafile::TKind::Enhanced || Meta->Kind() == TMetafile::TKind::Windows))
        FMetafile = &Meta->MetafileData();
}

// --- raster routines -----------------------------------------------------------------------------

TGPRectF MakeGPRectF(float X, float Y, float Width, float Height) { return {X, Y, Width, Height}; }

TFloatParallelogram MakeGPParallelogram(float X0, float Y0, float X1, float Y1, float X2, float Y2)
{
    // Order: origin, end of the top edge, end of the left edge. DrawGraphicTransformed works out
    // the fourth corner.
    return {TFloatPoint{X0, Y0}, TFloatPoint{X1, Y1}, TFloatPoint{X2, Y2}};
}

void DrawGraphicTransformed(const QImage& Image, TCanvas& Canvas, const TFloatParallelogram& Par,
                            const TGPRectF& Source, const TImageAttributes* Attributes, const TGPRectF* Clip)
{
    // The negated comparisons also turn away NaN, which a test with <= 0 would let through.
    if (Image.isNull() || Canvas.Painter() == nullptr || !(Source.Width > 0) || !(Source.Height > 0))
        return;
    const QPointF P0(Par[0].X, Par[0].Y), P1(Par[1].X, Par[1].Y), P2(Par[2].X, Par[2].Y);
    const QPointF P3 = P1 + P2 - P0;
    auto Len = [](const QPointF& A, const QPointF& B) { return std::hypot(B.x() - A.x(), B.y() - A.y()); };
    const double D01 = Len(P0, P1), D02 = Len(P0, P2), D12 = Len(P1, P2), D03 = Len(P0, P3);
    if (D01 == 0 || D02 == 0 || D12 == 0 || D03 == 0)
        return;
    const double Diagonal = std::hypot(Source.Width, Source.Height);
    // The largest number of source units per target unit along two sides and both diagonals. At
    // 0.0001 or less the picture would be enlarged ten thousand times or more, and nothing is
    // drawn.
    const double R = std::max({Source.Width / D01, Source.Height / D02, Diagonal / D12, Diagonal / D03});
    if (!(R > 0.0001) || !std::isfinite(R))
        return;
    // Source (x, y) lands at P0 + (x - sx) / w * (P1 - P0) + (y - sy) / h * (P2 - P0).
    const QPointF U = (P1 - P0) / Source.Width, V = (P2 - P0) / Source.Height;
    // With a source of 100 x 50 at (0, 0) and corners (10, 20), (210, 20), (10, 120), U is (2, 0)
    // and V is (0, 2); the source centre (50, 25) lands on (110, 70), the centre of the target.
    const QTransform Map(U.x(), U.y(), V.x(), V.y(), P0.x() - Source.X * U.x() - Source.Y * V.x(),
                         P0.y() - Source.X * U.y() - Source.Y * V.y());
    QImage Shown = Image;
    // Keying has to come before the gamma, which would shift the colours away from the key.
    if (Attributes != nullptr && Attributes->TransparentColor)
        Shown = Keyed({Image, Attributes->TransparentColor});
    if (Attributes != nullptr && std::isfinite(Attributes->Gamma) && Attributes->Gamma > 0
        && !SameValue(Attributes->Gamma, 1)) {
        Shown = Shown.convertToFormat(QImage::Format_ARGB32);
        // Computing 256 powers once spares three for each pixel. Gamma 2 takes 128 to 64, while 0
        // and 255 stay as they are; alpha is not changed.
        std::uint8_t Table[256];
        for (int i = 0; i < 256; ++i)
            Table[i] = static_cast<std::uint8_t>(std::lround(255 * std::pow(i / 255.0, Attributes->Gamma)));
        for (int Y = 0; Y < Shown.height(); ++Y) {
            auto* Row = reinterpret_cast<QRgb*>(Shown.scanLine(Y));
            for (int X = 0; X < Shown.width(); ++X)
                Row[X] = qRgba(Table[qRed(Row[X])], Table[qGreen(Row[X])], Table[qBlue(Row[X])], qAlpha(Row[X]));
        }
    }
    QPainter& P = *Canvas.Painter();
    P.save();
    P.resetTransform();
    // A given clip replaces the canvas clip, it is not intersected with it. Both are in device
    // coordinates, hence the reset above.
    if (Clip != nullptr)
        P.setClipRect(QRectF(Clip->X, Clip->Y, Clip->Width, Clip->Height));
    else if (Canvas.HasClip())
        P.setClipRegion(Canvas.ClipRegion());
    // The left factor applies first: source to parallelogram, then the canvas transform.
    P.setWorldTransform(Map * Canvas.WorldTransform());
    P.setRenderHint(QPainter::SmoothPixmapTransform, Attributes == nullptr || Attributes->Smooth);
    P.drawImage(QRectF(Source.X, Source.Y, Source.Width, Source.Height), Shown,
                QRectF(Source.X, Source.Y, Source.Width, Source.Height));
    P.restore();
}

// --- images and fills ----------------------------------------------------------------------------

void DrawImageAlpha(TCanvas* Canvas, int X, int Y, int Alpha, int Index, const TCustomImageList* Images, int Height,
                    int Width)
{
    if (Canvas == nullptr || Images == nullptr || Canvas->Painter() == nullptr || Index < 0 || Index >= Images->Count())
        return;
    // Zero or a negative size means the size of the images in the list.
    const int W = Width > 0 ? Width : Images->Width();
    const int H = Height > 0 ? Height : Images->Height();
    Alpha = std::clamp(Alpha, 0, 255);
    QPainter& P = *Canvas->Painter();
    P.save();
    P.setWorldTransform(Canvas->WorldTransform());
    // An opaque icon at its natural size needs neither blending nor scaling and is drawn directly.
    if (Alpha == 255 && W == Images->Width() && H == Images->Height()) {
        P.drawPixmap(X, Y, Images->Image(Index));
        P.restore();
        return;
    }
    // The icon's own alpha times Alpha, then blended with Alpha again: opacity (Alpha / 255)^2.
    QImage I = Images->Image(Index).toImage().convertToFormat(QImage::Format_ARGB32);
    // At Alpha 128 an opaque pixel gets alpha 128 here, and the opacity of about 0.5 below leaves
    // roughly a quarter of it visible.
    for (int Row = 0; Row < I.height(); ++Row) {
        auto* Line = reinterpret_cast<QRgb*>(I.scanLine(Row));
        for (int Col = 0; Col < I.width(); ++Col)
            Line[Col] = qRgba(qRed(Line[Col]), qGreen(Line[Col]), qBlue(Line[Col]), qAlpha(Line[Col]) * Alpha / 255);
    }
    P.setOpacity(Alpha / 255.0);
    P.setRenderHint(QPainter::SmoothPixmapTransform, true);
    P.drawImage(QRect(X, Y, W, H), I);
    P.restore();
}

void DrawImageFaded(TCanvas* Canvas, int X, int Y, int Style, int Index, const TCustomImageList* Images)
{
    // Style 1 selects the second alpha value; other styles, whatever their number, take the first.
    DrawImageAlpha(Canvas, X, Y, ImageAlphas[Style == 1 ? 1 : 0], Index, Images);
}

void FillGradientRect(TCanvas& Canvas, TColor StartColor, TColor EndColor, int Direction, const QRect& Rect)
{
    if (Rect.isEmpty())
        return;
    // As a QRectF the right edge is left plus width, 100 for a rectangle 100 wide at 0, where
    // QRect::right() gives 99; the gradient therefore spans the full rectangle.
    const QRectF R(Rect);
    // Direction 0 runs from left to right, other values from top to bottom.
    QLinearGradient G(R.topLeft(), Direction == 0 ? R.topRight() : R.bottomLeft());
    G.setColorAt(0, ColorToQColor(StartColor));
    G.setColorAt(1, ColorToQColor(EndColor));
    Canvas.FillRect(R, QBrush(G));
}

// Drawing routines shared by the controls and the map view: buttons inside property rows, the
// font-exists test and the default user-interface font, rotated multi-line text with halo and
// outline placed by one of nine anchors, stretch-mode choice and metafile playback, clipped
// bitmap stretching, world transforms that map a square onto a parallelogram, drawing any graphic
// into a parallelogram, faded image-list icons and a two-colour gradient fill. Nothing here
// raises on bad input: degenerate transforms, empty texts and empty graphics draw nothing.
//
// Text sizes are points relative to 96 pixels per inch (a font is Size x 96 / 72 pixels high);
// angles are radians, counter-clockwise on screen. Text anchors 0..8 place the block row by row:
// 0 above-left, 1 above, 2 above-right, 3 left, 4 centred, 5 right, 6 below-left, 7 below,
// 8 below-right of its point.
#pragma once

#include "Canvas.h"
#include "GeomDefs.h"
#include "Graphics.h"
#include "MetaPlay.h"

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QString>

#include <optional>

class TCustomImageList;

// The colour of figure marks and the default halo colour; yellow at start.
extern TColor MarkColor;

// Index 0 antialiased, 1 not.
constexpr int FontQualities[2] = {4, 3};
constexpr int ImageAlphas[2] = {128, 255};

// --- buttons in property rows -------------------------------------------------------------------

int ThemedButtonWidth(TCanvas& Canvas, const QString& Caption, int ImageIndex, bool Narrow);
int ThemedButtonWidthIn(TCanvas& Canvas, const QRect& Rect, const QString& Caption, bool Narrow, int ImageIndex);
// Draws the button at the right (AlignRight) or left end of Rect; returns its width.
int DrawThemedButton(TCanvas& Canvas, const QRect& Rect, bool Pressed, bool Narrow, int ImageIndex,
                     const TCustomImageList* Images, bool Hot, bool AlignRight, const QString& Caption, bool Disabled);

// --- fonts ---------------------------------------------------------------------------------------

bool FontExists(const QString& Name);
// "Tahoma" when it exists, else "Microsoft Sans Serif" when that exists, else "MS Sans Serif".
QString ChooseDefaultFontName();
// The default font name for new fonts, chosen by InitializeGrpUtils.
QString DefaultFontName();
void InitializeGrpUtils();
void FinalizeGrpUtils();

// A text font: Size points at PixelsPerInch, turned by Escapement tenths of a degree.
struct TTextFont {
    QFont Font;
    int Escapement = 0;
};
TTextFont CreateTextFont(int Escapement, const QString& FaceName, TFontStyles Style, int QualityIndex,
                         int PixelsPerInch, int Charset, double Size);

// --- text measuring --------------------------------------------------------------------------

void SetMeasureFont(const QString& Name, TFontStyles Style, int Charset);
// Lines split at carriage returns (a line feed right after one is skipped); pixels at 96 dpi.
void MeasureTextBlock(const QString& Text, const QString& FontName, TFontStyles Style, double& Height, double& Width,
                      double Size, int Charset = 1);
double TextBlockHeight(const QString& Text, const QString& FontName, TFontStyles Style, double Size, int Charset = 1);

// --- rotated text ------------------------------------------------------------------------------

// Colour -1 (as TColor 0xFFFFFFFF) picks the default: MarkColor for halos, blue for outlines.
constexpr TColor DefaultTextColor = 0xFFFFFFFF;

struct TTextEffects {
    bool Halo = false;
    TColor HaloColor = DefaultTextColor;
    int OutlineWidth = 0;
    TColor OutlineColor = DefaultTextColor;
    bool Hollow = false;
    bool AsPath = false;
};

void DrawRotatedText(TCanvas& Canvas, const QPoint& Point, const QString& Text, double Angle, int Anchor,
                     const TTextEffects& Effects = {}, double Slant = 0, double HeightScale = 1, bool Mirror = false);
void DrawRotatedTextAt(HDC DC, const TDoublePoint& Point, const QString& Text, const QString& FontName,
                       TFontStyles Style, int Charset, double Size, double Angle, int Anchor,
                       const TTextEffects& Effects = {}, double Slant = 0, double HeightScale = 1, bool Mirror = false);
void DrawTextBlock(HDC DC, const TDoublePoint& Point, const QString& Text, const QString& FontName, TFontStyles Style,
                   int Charset, double Size, double Angle, int Anchor, const TTextEffects& Effects, double HaloExtra);
// The parallelogram (top-left, bottom-left, bottom-right in device coordinates) of a text block.
TDoubleParallelogram TextBlockParallelogram(const TDoublePoint& Point, const QString& Text, const QString& FontName,
                                            bool Mirror, double HeightScale, double Slant, int Anchor, double Angle,
                                            double Size, int Charset, TFontStyles Style);
void DrawTextBlockInParallelogram(HDC DC, const TDoubleParallelogram& Parallelogram, const QString& Text,
                                  const QString& FontName, TFontStyles Style, int Charset, int Anchor,
                                  const TTextEffects& Effects);

// --- graphics and transforms ---------------------------------------------------------------------

// 0 for an index outside 0..3; colour on colour for big sources or scales; else the table.
int ChooseStretchMode(int QualityIndex, double SourceWidth, double SourceHeight, double Scale);
// Maps the square (0,0)-(Size,Size) with (0,0) at A, (0,Size) at B and (Size,Size) at C after
// the current world transform; returns the saved state for RestoreDC, 0 when refused.
int SetParallelogramTransform(HDC DC, const TDoublePoint& A, const TDoublePoint& B, double Size, const TDoublePoint& C);
void ScaleWorldTransform(HDC DC, double ScaleX, double ScaleY);
// QualityIndex 255: the metafile's own stretch modes.
void PlayMetafileScaled(HDC DC, const QRect& Rect, const QByteArray& Metafile, int QualityIndex);
void PlayMetafileTextAsPaths(HDC DC, const QRect& Rect, const QByteArray& Metafile);

// A bitmap for the stretching routines; a key colour makes its pixels transparent.
struct TStretchBitmap {
    QImage Image;
    std::optional<TColor> TransparentColor;
};
constexpr std::uint32_t SRCCOPY = 0x00CC0020;
constexpr std::uint32_t SRCPAINT = 0x00EE0086;
constexpr std::uint32_t SRCAND = 0x008800C6;
constexpr std::uint32_t SRCINVERT = 0x00660046;
// Draws the part of the bitmap that falls into the visible part of DestRect, exactly where an
// unclipped drawing would put it; false when nothing could be drawn.
bool StretchBitmapClipped(const QRect& DestRect, const TStretchBitmap& Bitmap, HDC DC, int QualityIndex, bool NoClip,
                          std::uint32_t RasterOp, const QRect& ClipRect);
bool StretchDrawBitmap(const QRect& DestRect, const TStretchBitmap& Bitmap, TCanvas& Canvas, int QualityIndex);

struct TGPRectF {
    float X = 0;
    float Y = 0;
    float Width = 0;
    float Height = 0;
};

// What the parallelogram drawing needs of a picture (the picture classes implement it).
class IDrawableGraphic {
public:
    virtual ~IDrawableGraphic() = default;
    virtual bool Empty() const = 0;
    virtual QSize Size() const = 0;
    // Exactly one kind: a bitmap, metafile bytes (enhanced or Windows), a tiled raster drawn
    // through DrawTransformed, or another graphic drawn through StretchDraw.
    virtual const TStretchBitmap* Bitmap() const { return nullptr; }
    virtual const QByteArray* Metafile() const { return nullptr; }
    virtual bool IsRaster() const { return false; }
    virtual void DrawTransformed(TCanvas&, const TFloatParallelogram&, const TGPRectF&) const {}
    virtual void StretchDraw(TCanvas&, const QRect&) const {}
};

void DrawGraphicParallelogram(TCanvas* Canvas, const TDoubleParallelogram& Parallelogram,
                              const IDrawableGraphic* Graphic, int QualityIndex, bool TextAsPaths);

// A platform picture (a picture item of a property stream) as the parallelogram drawing sees it:
// raster images as bitmaps, stored EMF and WMF bytes as metafiles played record by record, and a
// drawing recorded in this process through the picture's own Draw. Borrows the picture, which
// must outlive it and stay unchanged meanwhile.
class TGraphicDrawable : public IDrawableGraphic {
public:
    explicit TGraphicDrawable(const TGraphic& Graphic);
    bool Empty() const override { return FGraphic.Empty(); }
    QSize Size() const override { return {FGraphic.Width(), FGraphic.Height()}; }
    const TStretchBitmap* Bitmap() const override { return FBitmap ? &*FBitmap : nullptr; }
    const QByteArray* Metafile() const override { return FMetafile; }
    void StretchDraw(TCanvas& Canvas, const QRect& Rect) const override { FGraphic.Draw(Canvas, Rect); }

private:
    const TGraphic& FGraphic;
    std::optional<TStretchBitmap> FBitmap;
    const QByteArray* FMetafile = nullptr;
};

// --- the antialiased image routines of the raster engine ------------------------------------------

TGPRectF MakeGPRectF(float X, float Y, float Width, float Height);
// Upper-left, upper-right and lower-left destination corners.
TFloatParallelogram MakeGPParallelogram(float X0, float Y0, float X1, float Y1, float X2, float Y2);

struct TImageAttributes {
    std::optional<TColor> TransparentColor;
    double Gamma = 1;
    bool Smooth = true;
};
// Draws SourceRect of Image into the parallelogram; nothing for a degenerate parallelogram or a
// destination more than 10,000 times larger than the source. Clip in device pixels.
void DrawGraphicTransformed(const QImage& Image, TCanvas& Canvas, const TFloatParallelogram& Parallelogram,
                            const TGPRectF& SourceRect, const TImageAttributes* Attributes = nullptr,
                            const TGPRectF* Clip = nullptr);

// --- images and fills ----------------------------------------------------------------------------

// Height/Width 0 mean the list's own size.
void DrawImageAlpha(TCanvas* Canvas, int X, int Y, int Alpha, int Index, const TCustomImageList* Images, int Height = 0,
                    int Width = 0);
void DrawImageFaded(TCanvas* Canvas, int X, int Y, int Style, int Index, const TCustomImageList* Images);
// Direction 0 horizontal (left to right), 1 vertical (top to bottom).
void FillGradientRect(TCanvas& Canvas, TColor StartColor, TColor EndColor, int Direction, const QRect& Rect);

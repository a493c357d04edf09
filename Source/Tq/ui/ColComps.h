// Interactive colour pickers: a hue strip / hue x saturation bar / colour wheel, a brightness
// slider, a saturation x value square and the isometric RGB (or CMY) cube. Each renders its
// picture once into a buffer image, scanline by scanline, and maps client points to colours.
// TColorControls holds them all on pages and reports one colour.
#pragma once
#include "ColUtils.h"

#include <QComboBox>
#include <QLabel>
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

using TNotifyEvent = std::function<void(QObject* sender)>;

// The hue of C with saturation S and value V.
TColor ChangeSaturationValue(TColor C, int S, int V);
// Exchanges bytes 0 and 2.
TColor SwapRedBlue(TColor C);
TARGB ColorToOpaqueARGB(TColor C);
// HSV to a colour that is always defined: the hue is taken modulo 360, saturation and value are
// limited to 0..255, and a non-finite input counts as 0.
TRGBTriple HSVToRGBSafe(double Hue, double Saturation, double Value);

// Installs the pickers' cursor under id 139. Nothing runs it at start-up, so the pickers show the
// default cursor there unless a program calls it.
void RegisterColorPickCursor();

// A panel that never erases its background: painting fills the client area with Color.
class TCustomBufferedPanel : public QWidget {
public:
    explicit TCustomBufferedPanel(QWidget* parent = nullptr);
    TColor Color() const { return color_; }
    void SetColor(TColor c);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    TColor color_ = clBtnFace;
};

class TBufferedPanel : public TCustomBufferedPanel {
public:
    using TCustomBufferedPanel::TCustomBufferedPanel;
};

// A paint box whose background is never erased; OnPaint draws everything.
class TNoEraseBKPaintBox : public QWidget {
public:
    explicit TNoEraseBKPaintBox(QWidget* parent = nullptr);
    std::function<void(QPainter&)> OnPaint;

protected:
    void paintEvent(QPaintEvent*) override;
};

class TColorPanel : public TCustomBufferedPanel {
public:
    explicit TColorPanel(QWidget* parent = nullptr);

    const QImage& Buffer() const { return buffer_; }
    // Renders the buffer now when it is out of date.
    void EnsureBuffer();
    // Black and invalid outside the picture.
    virtual bool GetPixelColor(int X, int Y, TRGBTriple& C) const;
    TColor ColorAt(int X, int Y, bool& Valid) const;
    // Marks the picture out of date and asks for a repaint.
    void MarkDirty();
    TNotifyEvent OnChange;

    static constexpr int PickCursorId = 139;

protected:
    virtual void ResizeBuffer();
    // Clears the dirty flag and fills the buffer with Color; subclasses draw over it.
    virtual void DrawBuffer();
    virtual void DrawMarker(QPainter&) {}
    virtual bool NearMarker(QPoint) const { return false; }
    virtual void MouseAt(QPoint, bool /*press*/) {}
    // Arrow and page keys with a step of 10, or 1 with Ctrl; true when handled.
    virtual bool KeyStep(int /*key*/, int /*step*/, Qt::KeyboardModifiers) { return false; }
    void Changed();

    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;

    QImage buffer_;
    bool dirty_ = true;
    bool tracking_ = false;

private:
    int wheelRest_ = 0;
};

class TColorMultiplier;

enum TColorCircleType { ccVerticalBar, ccHorizontalBar, ccCircle };

class TColorCircle : public TColorPanel {
public:
    explicit TColorCircle(QWidget* parent = nullptr);

    TColorCircleType ColorCircleType() const { return type_; }
    void SetColorCircleType(TColorCircleType t);
    int InsideRadius() const { return insideRadius_; }
    void SetInsideRadius(int r);
    bool WithControl() const { return withControl_; }
    void SetWithControl(bool v);
    bool DecLightness() const { return decLightness_; }
    void SetDecLightness(bool v);
    TColorMultiplier* ColorMultiplier() const { return multiplier_; }
    void SetColorMultiplier(TColorMultiplier* m)
    {
        multiplier_ = m;
        MarkDirty();
    }

    TColor SelectedColor() const { return selected_; }
    void SetSelectedColor(TColor C);
    // P relative to the inner rectangle.
    void MoveMarkerTo(QPoint P);
    void UpdateMarker(bool Move);
    QPoint Marker() const { return marker_; }
    QRect InnerRect() const { return inner_; }
    // Re-reads the colour under the marker (after the multiplier changed).
    void ReadMarkerColor();

    bool GetPixelColor(int X, int Y, TRGBTriple& C) const override;

protected:
    void DrawBuffer() override;
    void DrawMarker(QPainter&) override;
    bool NearMarker(QPoint) const override;
    void MouseAt(QPoint, bool) override;
    bool KeyStep(int key, int step, Qt::KeyboardModifiers) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void Geometry();
    double MultValue() const;
    // Hue and saturation of every point of the wheel, computed once per geometry: re-rendering
    // for another brightness then costs a look-up and the integer HSV step per pixel.
    struct TPolarTable {
        int w = -1, h = -1, radius = -1, inside = -1;
        std::vector<std::uint16_t> hue; // NoHue outside the ring
        std::vector<std::uint8_t> sat;
    };
    static constexpr std::uint16_t NoHue = 0xFFFF;
    const TPolarTable& Polar() const;

    mutable TPolarTable polar_;
    TColorCircleType type_ = ccCircle;
    int insideRadius_ = 0;
    bool withControl_ = false;
    bool decLightness_ = false;
    TColorMultiplier* multiplier_ = nullptr;
    TColor selected_ = clBlack;
    QRect inner_;
    QPoint marker_;
    int radius_ = 0;
    double polarR_ = -1, polarA_ = -1000;
};

class TColorMultiplier : public TColorPanel {
public:
    explicit TColorMultiplier(QWidget* parent = nullptr);
    double Value() const { return value_; }
    // Limited to 0..1 (not a number gives 0); OnChange only on change.
    void SetValue(double v);
    void SetValueSilently(double v);
    TColor MultiColor() const { return multiColor_; }
    void SetMultiColor(TColor C);
    bool Busy = false;

protected:
    void DrawBuffer() override;
    void DrawMarker(QPainter&) override;
    bool NearMarker(QPoint) const override;
    void MouseAt(QPoint, bool) override;
    bool KeyStep(int key, int step, Qt::KeyboardModifiers) override;

private:
    int MarkerTop() const;
    double value_ = 1.0;
    TColor multiColor_ = clWhite;
};

class TColorBar : public TColorPanel {
public:
    explicit TColorBar(QWidget* parent = nullptr);
    int BarHue() const { return hue_; }
    void SetHueFromColor(TColor C);
    void SetMarkerFromColor(TColor C);
    int MarkerSaturation() const;
    int MarkerValue() const;
    QPoint Marker() const { return marker_; }
    // P relative to the area 5 pixels in.
    void MoveMarkerTo(QPoint P);
    bool GetPixelColor(int X, int Y, TRGBTriple& C) const override;

protected:
    void DrawBuffer() override;
    void DrawMarker(QPainter&) override;
    bool NearMarker(QPoint) const override;
    void MouseAt(QPoint, bool) override;
    bool KeyStep(int key, int step, Qt::KeyboardModifiers) override;
    void resizeEvent(QResizeEvent*) override;

private:
    double FactorX() const;
    double FactorY() const;
    int hue_ = 0;
    QPoint marker_;
};

class TColorCube : public TColorPanel {
public:
    explicit TColorCube(QWidget* parent = nullptr);
    bool Decremental() const { return decremental_; }
    void SetDecremental(bool v);
    TColorMultiplier* ColorMultiplier() const { return multiplier_; }
    void SetColorMultiplier(TColorMultiplier* m) { multiplier_ = m; }
    TColor CubeColor() const { return cubeColor_; }
    void SetCubeColor(TColor C);
    void ApplyMultiplier();
    // The channel markers (red, green, blue) in client coordinates.
    QPoint ChannelMarker(int channel) const;
    QPoint Centre() const { return centre_; }
    int Radius() const { return r_; }
    bool GetPixelColor(int X, int Y, TRGBTriple& C) const override;

protected:
    void DrawBuffer() override;
    void DrawMarker(QPainter&) override;
    bool NearMarker(QPoint) const override;
    void MouseAt(QPoint, bool) override;
    bool KeyStep(int key, int step, Qt::KeyboardModifiers) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void Geometry();
    int MarkerAt(QPoint p) const;
    // The additive cube's colour at a point (alpha 0xFF), false outside the hexagon.
    bool AdditivePixel(int X, int Y, QRgb& C) const;
    // The additive colours of the hexagon's bounding box, computed once per geometry.
    struct TCubeTable {
        QRect box;
        QPoint centre;
        int r = -1;
        std::vector<QRgb> pixels; // alpha 0 outside the hexagon
    };
    const TCubeTable& Table() const;

    mutable TCubeTable table_;
    bool decremental_ = false;
    TColorMultiplier* multiplier_ = nullptr;
    TColor cubeColor_ = clBlack;
    double base_[3] = {0, 0, 0};
    QPoint centre_;
    int r_ = 0;
    QPolygon hexagon_;
    int trackChannel_ = -1;
};

enum TColorControlType { ctHSBHue, ctHSBBrightness, ctHSBWheel, ct3DAdditive, ct3DSubtractive, ctPalette };

class TPaletteGrid;

class TColorControls : public TCustomBufferedPanel {
public:
    explicit TColorControls(QWidget* parent = nullptr);

    TColorControlType ColorControlType() const { return type_; }
    // 255 re-shows the current type.
    void SetColorControlType(int t);
    TColor ColorValue() const { return value_; }
    void SetColorValue(TColor C);
    int PaletteIndex() const;
    void SetPaletteIndex(int i);
    int PaletteColorIndex() const;
    void SetPaletteColorIndex(int i);
    // The colour of cell k on the current palette; nullopt for an invalid cell.
    std::optional<TColor> PaletteCellColor(int k) const;
    TNotifyEvent OnChange;

    TColorBar* Bar() const { return bar_; }
    TColorCircle* HueStrip() const { return hueStrip_; }
    TColorCircle* Circle() const { return circle_; }
    TColorMultiplier* CircleMultiplier() const { return circleMult_; }
    TColorCube* Cube() const { return cube_; }
    TColorMultiplier* CubeMultiplier() const { return cubeMult_; }
    QComboBox* PaletteList() const { return paletteList_; }
    QWidget* PaletteGrid() const;
    // The list item's strip of a palette, w x h.
    static QImage PaletteStrip(int palette, int w, int h);
    QWidget* CurrentPage() const;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    friend class TPaletteGrid;
    void Layout();
    void PushValue();
    void SetFromChild(TColor C);
    void BarChanged();

    TColorControlType type_ = ctHSBHue;
    TColor value_ = clWhite;
    bool guard_ = false;
    TBufferedPanel* pages_[4] = {};
    TColorBar* bar_;
    TColorCircle* hueStrip_;
    TColorCircle* circle_;
    TColorMultiplier* circleMult_;
    TColorCube* cube_;
    TColorMultiplier* cubeMult_;
    QComboBox* paletteList_;
    QLabel* paletteLabel_;
    TPaletteGrid* grid_;
};

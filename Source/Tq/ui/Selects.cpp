/*
 * Implements a control that shows one value and drops down a grid of cells to pick another, and a
 * colour picker built on it. DropDown lays out a frameless popup and renders its grid into an
 * image; mouse positions go through CellAt to HotCell while moving, and to CloseUp and then
 * SelectCell on release, which ends in Changed and OnChange. At most one selector is open at a
 * time: openSelector names it, and the application event filter works only for that one. The
 * colour picker replaces the geometry and drawing, and shares sixteen custom colours among its
 * instances through TStorage.
 */
#include "Selects.h"

#include "ColUtils.h"
#include "ColorDlg.h"
#include "Storages.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>
#include <QVariantAnimation>
#include <qdrawutil.h>

#include <algorithm>

namespace {
// Declared ahead because TPopupImage::Rebuild uses it before its definition further down.
void DrawSelectorEditFrame(QPainter& canvas, const QRect& rect, const QWidget* widget);

// Section and key pattern under which the custom colours are stored. Loading and saving both build
// their keys from these, so a change here makes colours stored earlier unreachable.
const QString SCustomColorsSection = QStringLiteral("Custom colors");
const QString SCustomColorName = QStringLiteral("Color #%1");
const QString SOtherColorRu = QStringLiteral("Другой...");
const QString SOtherColorEn = QStringLiteral("Other...");

// The selector whose grid is open, or null. DropDown sets it once the popup is shown; CloseUp and
// the destructor clear it.
TCustomSelector* openSelector = nullptr;

QColor Q(TColor c) { return ColorToQColor(c); }

// Scales a length given for 96 dpi, rounding down: at 120 dpi 64 becomes 80 and 21 becomes 26.
// Without a screen the length is returned unchanged.
int ScaledByDpi(int v)
{
    const QScreen* s = QGuiApplication::primaryScreen();
    const int dpi = s ? static_cast<int>(s->logicalDotsPerInch()) : 96;
    return v * dpi / 96;
}

// Table rows of the colour grid (RRGGBB); rows 14 and 15 are the custom colours and the button.
constexpr std::uint32_t ColorTable[14][15] = {
    {0x000000, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF, 0x800000, 0x008000, 0x808000,
     0x000080, 0x800080, 0x008080, 0x808080},
    {0x101010, 0x202020, 0x303030, 0x404040, 0x505050, 0x606060, 0x707070, 0x808080, 0x909090, 0xA0A0A0, 0xB0B0B0,
     0xC0C0C0, 0xD0D0D0, 0xE0E0E0, 0xF0F0F0},
    {0x200000, 0x400000, 0x600000, 0x800000, 0xA00000, 0xC00000, 0xE00000, 0xFF0000, 0xFF2020, 0xFF4040, 0xFF6060,
     0xFF8080, 0xFFA0A0, 0xFFC0C0, 0xFFE0E0},
    {0x201000, 0x402000, 0x603000, 0x804000, 0xA05000, 0xC06000, 0xE07000, 0xFF8000, 0xFF9020, 0xFFA040, 0xFFB060,
     0xFFC080, 0xFFD0A0, 0xFFE0C0, 0xFFF0E0},
    {0x202000, 0x404000, 0x606000, 0x808000, 0xA0A000, 0xC0C000, 0xE0E000, 0xFFFF00, 0xFFFF20, 0xFFFF40, 0xFFFF60,
     0xFFFF80, 0xFFFFA0, 0xFFFFC0, 0xFFFFE0},
    {0x102000, 0x204000, 0x306000, 0x408000, 0x50A000, 0x60C000, 0x70E000, 0x80FF00, 0x90FF20, 0xA0FF40, 0xB0FF60,
     0xC0FF80, 0xD0FFA0, 0xE0FFC0, 0xF0FFE0},
    {0x002000, 0x004000, 0x006000, 0x008000, 0x00A000, 0x00C000, 0x00E000, 0x00FF00, 0x20FF20, 0x40FF40, 0x60FF60,
     0x80FF80, 0xA0FFA0, 0xC0FFC0, 0xE0FFE0},
    {0x002010, 0x004020, 0x006030, 0x008040, 0x00A050, 0x00C060, 0x00E070, 0x00FF80, 0x20FF90, 0x40FFA0, 0x60FFB0,
     0x80FFC0, 0xA0FFD0, 0xC0FFE0, 0xE0FFF0},
    {0x002020, 0x004040, 0x006060, 0x008080, 0x00A0A0, 0x00C0C0, 0x00E0E0, 0x00FFFF, 0x20FFFF, 0x40FFFF, 0x60FFFF,
     0x80FFFF, 0xA0FFFF, 0xC0FFFF, 0xE0FFFF},
    {0x001020, 0x002040, 0x003060, 0x004080, 0x0050A0, 0x0060C0, 0x0070E0, 0x0080FF, 0x2090FF, 0x40A0FF, 0x60B0FF,
     0x80C0FF, 0xA0D0FF, 0xC0E0FF, 0xE0F0FF},
    {0x000020, 0x000040, 0x000060, 0x000080, 0x0000A0, 0x0000C0, 0x0000E0, 0x0000FF, 0x2020FF, 0x4040FF, 0x6060FF,
     0x8080FF, 0xA0A0FF, 0xC0C0FF, 0xE0E0FF},
    {0x200020, 0x200040, 0x300060, 0x400080, 0x5000A0, 0x6000C0, 0x7000E0, 0x8000FF, 0x9020FF, 0xA040FF, 0xB060FF,
     0xC080FF, 0xD0A0FF, 0xE0C0FF, 0xF0E0FF},
    {0x400020, 0x400040, 0x600060, 0x800080, 0xA000A0, 0xC000C0, 0xE000E0, 0xFF00FF, 0xFF20FF, 0xFF40FF, 0xFF60FF,
     0xFF80FF, 0xFFA0FF, 0xFFC0FF, 0xFFE0FF},
    {0x200010, 0x400020, 0x600030, 0x800040, 0xA00050, 0xC00060, 0xE00070, 0xFF0080, 0xFF2090, 0xFF40A0, 0xFF60B0,
     0xFF80C0, 0xFFA0D0, 0xFFC0E0, 0xFFE0F0},
};

// Table entries are written red first, so the bytes are split here and passed on one by one:
// 0xFF8000 gives 255, 128, 0.
TColor FromRRGGBB(std::uint32_t v) { return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

// Screen row to table row; -1 for the separator rows 2 and 15.
int TableRow(int row)
{
    if (row == 2 || row == 15)
        return -1;
    // Each separator above a row takes one off: screen rows 0 and 1 stay, 3 to 14 become 2 to 13,
    // and 16 and 17 become 14 and 15, the two custom rows.
    return row < 2 ? row : row <= 14 ? row - 1 : row - 2;
}

// 4 x 7 glyphs of the hexadecimal digits (bit 3 the left column) and a blank one.
constexpr std::uint8_t Glyphs[17][7] = {
    {6, 9, 9, 9, 9, 9, 6},   {2, 6, 2, 2, 2, 2, 7},   {6, 9, 1, 2, 4, 8, 15},   {14, 1, 1, 6, 1, 1, 14},
    {2, 6, 10, 15, 2, 2, 2}, {15, 8, 14, 1, 1, 9, 6}, {6, 8, 8, 14, 9, 9, 6},   {15, 1, 2, 2, 4, 4, 4},
    {6, 9, 9, 6, 9, 9, 6},   {6, 9, 9, 7, 1, 1, 6},   {6, 9, 9, 15, 9, 9, 9},   {14, 9, 9, 14, 9, 9, 14},
    {6, 9, 8, 8, 8, 9, 6},   {14, 9, 9, 9, 9, 9, 14}, {15, 8, 8, 14, 8, 8, 15}, {15, 8, 8, 14, 8, 8, 8},
    {0, 0, 0, 0, 0, 0, 0},
};

// Starts out white and not loaded; the accessors read the storage when they find loaded still
// false.
struct TCustomColors {
    std::array<TColor, 16> colors;
    bool loaded = false;
    TCustomColors() { colors.fill(clWhite); }
};
TCustomColors& Custom()
{
    // Created on first use and shared by every colour selector, so a custom colour changed through
    // one is seen by the others.
    static TCustomColors c;
    return c;
}

// Gives access to the pointer itself, so that OtherColorBitmap can fill it and FinalizeSelects can
// empty it.
std::unique_ptr<QImage>& OtherBitmapSlot()
{
    static std::unique_ptr<QImage> image;
    return image;
}

} // namespace

const QImage& OtherColorBitmap()
{
    auto& slot = OtherBitmapSlot();
    if (!slot) {
        // The strip needs 17 glyphs of 5 pixels, 85 in all, which fits the width of 87. That width
        // and the 22 lines above the strip equal the size of ButtonArea.
        QImage img(87, 30, QImage::Format_ARGB32);
        img.fill(Qt::white);
        {
            QPainter p(&img);
            QFont f = QApplication::font();
            f.setPixelSize(10);
            p.setFont(f);
            p.setPen(Qt::black);
            // The language is read only while the picture is built, so a later change of locale
            // shows only after the picture has been freed and built again.
            const bool ru = QLocale().language() == QLocale::Russian;
            // The code of the hot colour is shown over the upper half, the caption sits below it.
            p.drawText(QRect(0, 11, 87, 11), Qt::AlignCenter, ru ? SOtherColorRu : SOtherColorEn);
            p.drawText(QRect(18, 1, 8, 10), Qt::AlignCenter, QStringLiteral("#"));
        }
        // Glyph g starts at x = 5g, with its fifth column left blank as a gap. The mask 8 >> x
        // walks from the left column to the right: a row value of 2 sets only x = 2.
        for (int g = 0; g < 17; ++g)
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 4; ++x)
                    if (Glyphs[g][y] & (8 >> x))
                        img.setPixelColor(g * 5 + x, 23 + y, Qt::black);
        // Turns pure white into fully transparent pixels, so the ground under the button shows
        // through. The alpha byte is masked out of the comparison, and the grey edge pixels of
        // smoothed text stay as they are.
        for (int y = 0; y < img.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x)
                if ((line[x] & 0xFFFFFF) == 0xFFFFFF)
                    line[x] = 0;
        }
        slot = std::make_unique<QImage>(std::move(img));
    }
    return *slot;
}

// Frees the shared picture. References obtained earlier dangle after this, while the next call of
// OtherColorBitmap simply builds a new one.
void FinalizeSelects() { OtherBitmapSlot().reset(); }

// ---------------------------------------------------------------------------------------------

TPopupImage::TPopupImage(TCustomSelector& selector) : QWidget(nullptr), selector_(selector) { setMouseTracking(true); }

// Renders the whole grid into buffer_, so that painting and moving the hot cell only copy it.
// Whatever changes the look of a cell while the grid is open has to come through here again.
void TPopupImage::Rebuild()
{
    const QSize size = selector_.ContentSize();
    resize(size);
    buffer_ = QImage(size, QImage::Format_RGB32);
    buffer_.fill(palette().color(QPalette::Window));
    QPainter p(&buffer_);
    qDrawShadePanel(&p, QRect(QPoint(0, 0), size), palette(), false, 1);
    const bool themed = SelectorsThemed();
    // All frames are drawn before any cell. A DrawCell may therefore paint beyond its own cell, as
    // the colour selector does for its separators and its button, without a later frame landing on
    // top.
    for (int r = 0; r < selector_.RowCount(); ++r)
        for (int c = 0; c < selector_.ColCount(); ++c) {
            const QRect cell = selector_.CellRect(c, r).adjusted(-1, -1, 1, 1);
            if (themed && cell.height() > 2)
                DrawSelectorEditFrame(p, cell, this);
            else
                qDrawShadePanel(&p, cell, palette(), true, 1);
        }
    for (int r = 0; r < selector_.RowCount(); ++r)
        for (int c = 0; c < selector_.ColCount(); ++c)
            selector_.DrawCell(p, r, c, selector_.CellRect(c, r));
    update();
}

void TPopupImage::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawImage(0, 0, buffer_);
    // The hot frame goes on the widget and not into buffer_, so moving it leaves no trace in the
    // picture. HotCell sets both indices to -1 together, which is why testing the column is
    // enough.
    if (selector_.hotCol_ >= 0) {
        QStyleOptionFocusRect o;
        o.initFrom(this);
        // Two pixels outward puts the frame into the 4-pixel gap between cells, around the cell's
        // own one-pixel border.
        o.rect = selector_.CellRect(selector_.hotCol_, selector_.hotRow_).adjusted(-2, -2, 2, 2);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
        p.setPen(QPen(Qt::black, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // A one-pixel pen makes drawRect cover one pixel more than the rectangle's width and
        // height, hence the correction.
        p.drawRect(o.rect.adjusted(0, 0, -1, -1));
    }
    if (auto* cs = dynamic_cast<TColorSelector*>(&selector_))
        cs->DrawHotCode(p);
}

void TPopupImage::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint cell = selector_.CellAt(e->position().toPoint().x(), e->position().toPoint().y());
    selector_.HotCell(cell.x(), cell.y());
}

void TPopupImage::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint()))
        return;
    const QPoint cell = selector_.CellAt(e->position().toPoint().x(), e->position().toPoint().y());
    // The grid closes before the choice is made, so OnCloseUp runs before OnChange, and a dialog
    // opened by SelectCell does not come up with the grid still open.
    selector_.CloseUp(true);
    selector_.SelectCell(cell.x(), cell.y());
}

// The button takes no focus itself; its pressed handler gives the focus to the selector, which
// handles the keys.
TComboButton::TComboButton(QWidget* parent) : QToolButton(parent) { setFocusPolicy(Qt::NoFocus); }

bool SelectorsThemed() { return !TMenuColors::IsClassicLook(); }

namespace {
// The themed edit-field frame.
void DrawSelectorEditFrame(QPainter& canvas, const QRect& rect, const QWidget* widget)
{
    QStyleOptionFrame o;
    // Without a widget, as when the button area of the colour grid is drawn, the frame uses the
    // application's style and the option's defaults.
    if (widget)
        o.initFrom(widget);
    o.rect = rect;
    o.lineWidth = 1;
    o.state |= QStyle::State_Enabled;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_FrameLineEdit, &o, &canvas, widget);
}

// The ground of the grid's separators and hot code: the themed edit background, else the face.
QColor SelectorGround() { return SelectorsThemed() ? QApplication::palette().color(QPalette::Base) : Q(clBtnFace); }
} // namespace

void TComboButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (SelectorsThemed()) {
        // The right end of a read-only combo box: its drop-down button in the button's state.
        // The frame reaches past the left edge so that only the button part shows.
        QStyleOptionComboBox o;
        o.initFrom(this);
        o.editable = false;
        o.frame = true;
        o.subControls = QStyle::SC_ComboBoxArrow | QStyle::SC_ComboBoxFrame;
        if (isDown()) {
            o.state |= QStyle::State_Sunken;
            o.activeSubControls = QStyle::SC_ComboBoxArrow;
        }
        // A button 17 pixels wide gets a combo box from x = -40 to its right edge, 57 pixels in
        // all, of which the clip leaves the last 17.
        o.rect = rect().adjusted(-std::max(40, width()), 0, 0, 0);
        p.setClipRect(rect());
        p.fillRect(rect(), palette().window());
        style()->drawComplexControl(QStyle::CC_ComboBox, &o, &p, this);
        return;
    }
    QStyleOptionButton o;
    o.initFrom(this);
    o.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    style()->drawControl(QStyle::CE_PushButtonBevel, &o, &p, this);
    QStyleOption a;
    a.initFrom(this);
    a.rect = rect().adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &a, &p, this);
}

// ---------------------------------------------------------------------------------------------

TCustomSelector::TCustomSelector(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Promises Qt that paintEvent covers every pixel, as nothing is erased beforehand. Each branch
    // there has to fill the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    buttonHost_ = new QWidget(this);
    button_ = new TComboButton(buttonHost_);
    // Connected to pressed and not to clicked, so the grid opens as the mouse goes down and a
    // second press closes it.
    QObject::connect(button_, &QToolButton::pressed, this, [this] {
        setFocus(Qt::MouseFocusReason);
        if (IsDroppedDown())
            CloseUp(false);
        else
            DropDown();
    });
    resize(ScaledByDpi(64), ScaledByDpi(21));
}

TCustomSelector::~TCustomSelector()
{
    // A selector destroyed while open must withdraw from both places, or openSelector would
    // dangle. OnCloseUp is not called in this case.
    if (openSelector == this) {
        qApp->removeEventFilter(this);
        openSelector = nullptr;
    }
}

TCustomSelector* TCustomSelector::OpenSelector() { return openSelector; }

// Cell sizes are without the 4-pixel gap, which the geometry methods add. Nothing is redrawn here;
// an open grid keeps its picture until RebuildContent or the next DropDown.
void TCustomSelector::SetGrid(int cols, int rows, int cellWidth, int cellHeight)
{
    colCount_ = cols, rowCount_ = rows, cellWidth_ = cellWidth, cellHeight_ = cellHeight;
}

void TCustomSelector::SetAutoHeight(bool v)
{
    autoHeight_ = v;
    AdjustHeight();
}

void TCustomSelector::SetShowFocusRect(bool v)
{
    showFocusRect_ = v;
    update();
}

void TCustomSelector::SetBorderStyle(TSelectorBorderStyle v)
{
    borderStyle_ = v;
    AdjustHeight();
    // AdjustHeight may leave the size alone, and then no resize event comes to move the button, so
    // it is placed explicitly.
    ArrangeButton();
    update();
}

void TCustomSelector::SetStyle(TSelectorStyle v)
{
    style_ = v;
    update();
}

void TCustomSelector::SetNone(bool v)
{
    none_ = v;
    update();
}

void TCustomSelector::SetImageIndex(int i)
{
    // Any negative index becomes -1, no image. The upper end is checked only in DrawValue, so the
    // index may be set before the images.
    imageIndex_ = std::max(i, -1);
    update();
}

void TCustomSelector::AdjustHeight()
{
    if (autoHeight_) {
        // At 96 dpi this is 21 pixels, or 17 without a border.
        const int h = ScaledByDpi(21) - (borderStyle_ == sbsNone ? 4 : 0);
        // resizeEvent calls this too, which puts back a height forced from outside; the test ends
        // the round trip once the height fits.
        if (height() != h)
            resize(width(), h);
    }
}

void TCustomSelector::ArrangeButton()
{
    const int ws = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // With visual themes the button covers the frame's inner line (t = 1).
    const int t = SelectorsThemed() ? 1 : 0;
    // Example with width 64, height 21 and a 17-pixel button: themed it lies at x 46, y 1 and is
    // 19 high; classic at x 45, y 2 and 17 high. The minimum of 1 keeps the height positive on a
    // very low control.
    if (borderStyle_ == sbsSingle)
        buttonHost_->setGeometry(width() + t - ws - 2, 2 - t, ws, std::max(1, height() + 2 * t - 4));
    else
        buttonHost_->setGeometry(width() - ws, 0, ws, height());
    button_->setGeometry(0, 0, buttonHost_->width(), buttonHost_->height());
}

void TCustomSelector::resizeEvent(QResizeEvent*)
{
    AdjustHeight();
    ArrangeButton();
}

QRect TCustomSelector::ValueRect() const
{
    // t = 1 with visual themes, else 0; u = 1 - t.
    const int t = SelectorsThemed() ? 1 : 0, u = 1 - t;
    const int bw = buttonHost_->width();
    // With width 64, height 21 and a 17-pixel button this gives x 4 to 43 and y 4 to 16 themed,
    // and x 5 to 40 and y 5 to 15 classic. The corners are inclusive, hence the final -1 terms.
    // The button's width is read from its host, so ArrangeButton must have run.
    QRect r(QPoint(4 + u, 4 + u), QPoint(width() + 2 * t + (1 - u) - bw - 6 - 1, height() + (1 - u) - 5 - 1));
    if (borderStyle_ == sbsNone)
        r.adjust(-1, -1, 1, 1);
    return r;
}

QSize TCustomSelector::ContentSize() const
{
    // The far corner of the last cell plus the same 4-pixel margin as at the top left: 15 columns
    // of 9 pixels end at x 194, giving a width of 199.
    const QRect last = CellRect(colCount_ - 1, rowCount_ - 1);
    return QSize(last.right() + 1 + 4, last.bottom() + 1 + 4);
}

QRect TCustomSelector::CellRect(int Col, int Row) const
{
    // The step is the cell plus its gap. With 9-pixel cells column 0 covers x 4 to 12 and column 1
    // covers x 17 to 25.
    const int w = cellWidth_ + 4, h = cellHeight_ + 4;
    return QRect(QPoint(Col * w + 4, Row * h + 4), QPoint((Col + 1) * w - 1, (Row + 1) * h - 1));
}

QPoint TCustomSelector::CellAt(int X, int Y) const
{
    // Rounds toward minus infinity. C++ division rounds toward zero, so a point left of or above
    // the grid would otherwise land in cell 0 instead of -1.
    const auto floorDiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // Subtracting 2 splits each gap between its neighbours: with 9-pixel cells x 2 to 14 belongs
    // to column 0 and 15 starts column 1. There is no upper limit here; HotCell and SelectCell
    // deal with indices past the end.
    return QPoint(floorDiv(X - 2, cellWidth_ + 4), floorDiv(Y - 2, cellHeight_ + 4));
}

void TCustomSelector::HotCell(int Col, int Row)
{
    // A position off the grid in either direction clears both indices, so no half-valid hot cell
    // can exist.
    if (Col < 0 || Row < 0 || Col >= colCount_ || Row >= rowCount_)
        Col = Row = -1;
    if (Col == hotCol_ && Row == hotRow_)
        return;
    hotCol_ = Col, hotRow_ = Row;
    if (content_)
        content_->update();
}

void TCustomSelector::DrawValue(QPainter& canvas, const QRect& rect, int col, int row)
{
    int left = rect.left();
    if (images_ && imageIndex_ >= 0 && imageIndex_ < images_->size()) {
        const QPixmap& pm = images_->at(imageIndex_);
        canvas.drawPixmap(left, rect.top() + (rect.height() - 16) / 2, pm);
        // The text area moves by a fixed 18 pixels, whatever the width of the pixmap, and the
        // vertical centring likewise assumes a height of 16.
        left += 18;
    }
    if (OnDrawValue)
        OnDrawValue(this, canvas, col, row, QRect(QPoint(left, rect.top()), rect.bottomRight()));
}

void TCustomSelector::DrawCell(QPainter& canvas, int row, int col, const QRect& rect)
{
    if (OnDrawCell)
        OnDrawCell(this, canvas, row, col, rect);
}

// The result has no parent yet; DropDown hands it to the popup, which then owns it.
QWidget* TCustomSelector::CreatePopupContent() { return new TPopupImage(*this); }

void TCustomSelector::RebuildContent()
{
    // Does nothing before the first DropDown, when content_ is null, or when a subclass supplies
    // content of another type.
    if (auto* image = dynamic_cast<TPopupImage*>(content_))
        image->Rebuild();
}

bool TCustomSelector::IsDroppedDown() const { return openSelector == this && popup_ && popup_->isVisible(); }

// Works on plain rectangles, trying below the control first, then above. With a desktop of y 0 to
// 799, a control at 700 to 720 and a height of 218, below would end past 800, so the grid goes to
// y 482.
QPoint TCustomSelector::PlaceDropDown(const QRect& Control, const QSize& Size, const QRect& Desktop)
{
    QPoint p(Control.left(), Control.bottom() + 1);
    if (p.y() + Size.height() > Desktop.bottom() + 1) {
        p.setY(Control.top() - Size.height());
        if (p.y() < Desktop.top()) {
            // Neither side has room: the grid is set against the desktop edge on the roomier side
            // and may cover the control. The +1 terms are there because bottom() names the last
            // pixel inside.
            const int below = Desktop.bottom() + 1 - (Control.bottom() + 1);
            const int above = Control.top() - Desktop.top();
            p.setY(below > above ? Desktop.bottom() + 1 - Size.height() : Desktop.top());
        }
    }
    if (p.x() + Size.width() > Desktop.right() + 1)
        p.setX(Desktop.right() + 1 - Size.width());
    // Tested after the right edge, so a grid wider than the desktop starts at its left edge.
    if (p.x() < Desktop.left())
        p.setX(Desktop.left());
    return p;
}

void TCustomSelector::DropDown()
{
    // The other selector is closed first, since openSelector can name only one, and its OnCloseUp
    // runs before this one's OnDropDown.
    if (openSelector && openSelector != this)
        openSelector->CloseUp(false);
    QToolTip::hideText();
    if (IsDroppedDown()) {
        CloseUp(false);
        return;
    }
    if (!isEnabled())
        return;
    // Tooltips stay off while the grid is open: the filter swallows them.
    qApp->installEventFilter(this);
    bool cancel = false;
    if (OnDropDown)
        OnDropDown(this, cancel);
    // The filter is already installed here, so a refused opening has to take it out again.
    if (cancel) {
        qApp->removeEventFilter(this);
        return;
    }
    // Popup and content are created at the first opening and then kept; later openings only resize
    // and redraw them.
    if (!popup_) {
        popup_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                                        | Qt::WindowDoesNotAcceptFocus);
        // The popup must not become active: the keyboard focus stays with the selector, whose
        // keyPressEvent serves the open grid.
        popup_->setAttribute(Qt::WA_ShowWithoutActivating);
        content_ = CreatePopupContent();
        content_->setParent(popup_.get());
        content_->move(0, 0);
    }
    hotCol_ = hotRow_ = -1;
    const QSize extent = ContentSize();
    content_->resize(extent);
    popup_->resize(extent);
    // Drawn afresh at each opening, which picks up a changed selection, custom colours, grid or
    // theme.
    RebuildContent();
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect desktop = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 20, 1 << 20);
    const QRect control(mapToGlobal(QPoint(0, 0)), size());
    // Control, grid size and desktop have to be in the same global coordinates, which is why the
    // control's corner is mapped first.
    const QPoint at = PlaceDropDown(control, extent, desktop);
    const bool slides = QApplication::isEffectEnabled(Qt::UI_AnimateCombo);
    const bool upward = at.y() < control.top();
    // A sliding grid starts as a line at the control's edge.
    popup_->setGeometry(slides ? QRect(at.x(), upward ? at.y() + extent.height() - 1 : at.y(), extent.width(), 1)
                               : QRect(at, extent));
    content_->move(0, slides && !upward ? 1 - extent.height() : 0);
    popup_->show();
    popup_->raise();
    openSelector = this;
    if (slides) {
        // Slides open in 200 ms: downward below the control, upward above it.
        auto* slide = new QVariantAnimation(popup_.get());
        slide->setDuration(200);
        slide->setStartValue(1);
        slide->setEndValue(extent.height());
        // The popup is the connection's context object, so the lambda cannot run once the popup is
        // gone. With a height of 218 and h at 50, going down puts the content at y -168, while
        // going up puts the popup's top 168 below its final place.
        QObject::connect(
            slide, &QVariantAnimation::valueChanged, popup_.get(), [this, at, extent, upward](const QVariant& v) {
                const int h = v.toInt();
                popup_->setGeometry(at.x(), upward ? at.y() + extent.height() - h : at.y(), extent.width(), h);
                // The leading edge carries the content: its bottom shows first going down, its top going up.
                content_->move(0, upward ? 0 : h - extent.height());
            });
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// Only the open selector has anything to close, so callers may call this at any time. Accept is
// merely passed on to OnCloseUp; choosing the cell is left to the caller.
void TCustomSelector::CloseUp(bool Accept)
{
    if (openSelector != this || closing_)
        return;
    // Activating the window, moving the focus and hiding the popup can bring focus events that
    // call CloseUp again; the flag stops such nested calls.
    closing_ = true;
    QToolTip::hideText();
    if (isVisible() && QApplication::activeWindow() == popup_.get())
        window()->activateWindow();
    if (!hasFocus() && isVisible())
        setFocus(Qt::OtherFocusReason);
    if (QWidget::mouseGrabber() == this)
        releaseMouse();
    qApp->removeEventFilter(this);
    if (popup_) {
        // A running slide would go on setting the geometry of the hidden popup. Stopping it also
        // deletes it, because of how it was started.
        for (auto* slide : popup_->findChildren<QVariantAnimation*>())
            slide->stop();
        popup_->hide();
    }
    // All state is reset before OnCloseUp is called, so the handler sees a closed selector and may
    // open one again.
    openSelector = nullptr;
    pressedInValue_ = false;
    update();
    closing_ = false;
    if (OnCloseUp)
        OnCloseUp(this, Accept);
}

void TCustomSelector::SelectCell(int Col, int Row)
{
    // Points on the outer margin give -1 or one past the end and are pulled to the nearest cell.
    // The grid needs at least one column and one row, as std::clamp requires ordered limits.
    Col = std::clamp(Col, 0, colCount_ - 1);
    Row = std::clamp(Row, 0, rowCount_ - 1);
    // Choosing the current cell again raises no OnChange, unless no cell counted as selected
    // before.
    if (Col == selCol_ && Row == selRow_ && !none_)
        return;
    // The selection is stored before Changed, so a handler reads the new cell.
    none_ = false;
    selCol_ = Col, selRow_ = Row;
    Changed();
    update();
}

void TCustomSelector::Changed()
{
    if (OnChange)
        OnChange(this);
}

void TCustomSelector::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect r = rect();
    const bool enabled = isEnabled();
    const bool themed = SelectorsThemed();
    if (themed) {
        p.fillRect(r, palette().window());
        if (style_ == ssDropDown) {
            // The read-only combo look, by state.
            QStyleOptionComboBox o;
            o.initFrom(this);
            o.editable = false;
            o.frame = borderStyle_ == sbsSingle;
            o.subControls = QStyle::SC_ComboBoxFrame;
            if (pressedInValue_)
                o.state |= QStyle::State_Sunken;
            style()->drawComplexControl(QStyle::CC_ComboBox, &o, &p, this);
        } else {
            QStyleOptionFrame o;
            o.initFrom(this);
            o.lineWidth = borderStyle_ == sbsSingle ? style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &o, this) : 0;
            style()->drawPrimitive(QStyle::PE_PanelLineEdit, &o, &p, this);
        }
    } else if (borderStyle_ == sbsSingle) {
        qDrawShadePanel(&p, r, palette(), true, 2, nullptr);
        p.fillRect(r.adjusted(2, 2, -2, -2), Q(enabled ? clWindow : clBtnFace));
    } else {
        p.fillRect(r, Q(enabled ? clWindow : clBtnFace));
    }
    // In the classic look a sunken panel around the value shows the press; the themed combo shows
    // it through State_Sunken above.
    if (!themed && style_ == ssDropDown && pressedInValue_)
        qDrawShadePanel(&p, ValueRect().adjusted(-2, -2, 2, 2), palette(), true, 1);
    if (!None())
        DrawValue(p, ValueRect(), selCol_, selRow_);
    if (themed && !enabled) {
        // A disabled themed selector shows its value through a veil of its background.
        QColor veil = palette().window().color();
        // 192 of 255 lets about a quarter of the value show through.
        veil.setAlpha(192);
        p.fillRect(ValueRect(), veil);
    }
    if (hasFocus() && showFocusRect_) {
        QStyleOptionFocusRect o;
        o.initFrom(this);
        o.rect = SelectorFocusRect();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
    }
}

// Takes global coordinates because a press on the selector keeps its mouse events coming here
// while the pointer is over the popup. Pressing, dragging into the grid and releasing thus picks a
// cell in one movement.
void TCustomSelector::TrackAt(QPoint global, bool release)
{
    if (!IsDroppedDown() || !content_)
        return;
    const QPoint local = content_->mapFromGlobal(global);
    // Off the grid only the hot cell is cleared, even on release. The click that opens the grid
    // ends over the control, so the grid stays open for a second click.
    if (!content_->rect().contains(local)) {
        HotCell(-1, -1);
        return;
    }
    const QPoint cell = CellAt(local.x(), local.y());
    if (!release) {
        HotCell(cell.x(), cell.y());
        return;
    }
    CloseUp(true);
    SelectCell(cell.x(), cell.y());
}

void TCustomSelector::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    // ssSimple opens the grid from anywhere on the control. In ssDropDown only the button opens
    // it, and the value area acts as a push button that fires on release.
    if (style_ == ssSimple) {
        DropDown();
    } else {
        pressedInValue_ = true;
        update();
    }
}

void TCustomSelector::mouseMoveEvent(QMouseEvent* e) { TrackAt(e->globalPosition().toPoint(), false); }

void TCustomSelector::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    if (IsDroppedDown()) {
        TrackAt(e->globalPosition().toPoint(), true);
        return;
    }
    if (style_ == ssDropDown && pressedInValue_) {
        pressedInValue_ = false;
        update();
        // Leaving the control before releasing cancels the press. Otherwise OnChange is raised
        // with the selection unchanged, as a click on the current value.
        if (rect().contains(e->position().toPoint()))
            Changed();
    }
}

void TCustomSelector::keyPressEvent(QKeyEvent* e)
{
    const bool toggle = e->key() == Qt::Key_F4 || (e->key() == Qt::Key_Down && (e->modifiers() & Qt::AltModifier));
    if (toggle) {
        if (IsDroppedDown())
            CloseUp(false);
        else
            DropDown();
        return;
    }
    if (e->key() == Qt::Key_Escape && IsDroppedDown()) {
        CloseUp(false);
        return;
    }
    // Returning without the base call leaves the event accepted, so the key does not travel on to
    // the parent.
    if (IsDroppedDown())
        return; // every key belongs to the open grid
    QWidget::keyPressEvent(e);
}

void TCustomSelector::focusInEvent(QFocusEvent*) { update(); }

void TCustomSelector::focusOutEvent(QFocusEvent*)
{
    // A platform that activates the grid's window on a click takes the focus away for a moment.
    if (IsDroppedDown() && QApplication::activeWindow() == popup_.get())
        return;
    CloseUp(false);
    update();
}

void TCustomSelector::changeEvent(QEvent* e)
{
    // DropDown refuses a disabled selector, so one disabled while open is closed here.
    if (e->type() == QEvent::EnabledChange && !isEnabled())
        CloseUp(false);
    if (e->type() == QEvent::StyleChange)
        ArrangeButton(); // the themed look places the button one pixel further out
    QWidget::changeEvent(e);
}

bool TCustomSelector::eventFilter(QObject* watched, QEvent* event)
{
    // DropDown installs the filter before it sets openSelector; until then events pass untouched.
    if (openSelector != this)
        return false;
    switch (event->type()) {
    case QEvent::ToolTip: return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || !w->isWindow())
            break; // seen once, at the window that receives it
        const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        const bool inPopup = popup_ && popup_->geometry().contains(global);
        // Presses on the selector itself are left to its own handlers. Closing here would make the
        // button's pressed handler find the grid closed and open it again.
        const bool inSelf = QRect(mapToGlobal(QPoint(0, 0)), size()).contains(global);
        // Someone else starts a mouse action: the grid closes.
        if (!inPopup && !inSelf)
            CloseUp(false);
        break;
    }
    default: break;
    }
    // Mouse presses go on to their target even when they close the grid; only tooltips are
    // swallowed.
    return false;
}

// ---------------------------------------------------------------------------------------------

TColorSelector::TColorSelector(QWidget* parent) : TCustomSelector(parent) { SetGrid(15, 18, 9, 9); }

void TColorSelector::SetColor(TColor C)
{
    if (C == color_)
        return;
    // Stored first, so the handlers of both OnCloseUp and OnChange see the new colour. After a
    // click the grid is closed already and CloseUp returns at once.
    color_ = C;
    CloseUp(false);
    Changed();
    update();
}

void TColorSelector::SetAllowNone(bool v)
{
    // A colour that is no plain RGB value is replaced by black before the choice is withdrawn, and
    // then an open grid is redrawn.
    if (!v)
        SetNone(false);
    allowNone_ = v;
    RebuildContent();
}

// Setting needs allowNone_ and is otherwise ignored. Clearing turns only values above 0xFFFFFF
// into black, so an ordinary colour survives.
void TColorSelector::SetNone(bool v)
{
    if (v) {
        if (allowNone_)
            SetColor(clNone);
    } else if (color_ > 0xFFFFFF) {
        SetColor(clBlack);
    }
}

void TColorSelector::SetUndefined(bool v)
{
    // Does not depend on allowNone_. DrawValue shows this value as a question mark.
    if (v)
        SetColor(TColor(-1));
    else if (color_ > 0xFFFFFF)
        SetColor(clBlack);
}

QRect TColorSelector::CellRect(int Col, int Row) const
{
    QRect r = TCustomSelector::CellRect(Col, Row);
    // Each separator row is squeezed from 13 pixels to 3, so the rows below the first move up by
    // 10 and those below the second by 20. Row 3 starts at y 33 and row 16 at y 192.
    const int shift = Row >= 16 ? 20 : Row >= 3 ? 10 : 0;
    return r.translated(0, -shift);
}

QPoint TColorSelector::CellAt(int X, int Y) const
{
    const QPoint base = TCustomSelector::CellAt(X, Y);
    const int h = CellHeight() + 4;
    const int y = Y - 2;
    int row;
    // The inverse of the shifts in CellRect, and both must change together. With a step of 13 the
    // limits are 188 and 29: Y 195 gives y 193, and (193 + 20) / 13 is row 16.
    if (y >= 16 * h - 20)
        row = (y + 20) / h;
    else if (y >= 3 * h - 10)
        row = (y + 10) / h;
    else
        row = y < 0 ? -1 : y / h;
    // A separator row counts as the row above it.
    if (row == 2 || row == 15)
        --row;
    return QPoint(base.x(), row);
}

// Empty for the none cell, the separators, the button and anything outside the grid, so callers
// need no range checks of their own.
std::optional<TColor> TColorSelector::CellColor(int Col, int Row) const
{
    if (Col < 0 || Col > 14 || Row < 0 || Row > 17 || IsNoneCell(Col, Row))
        return std::nullopt;
    const int t = TableRow(Row);
    if (t < 0)
        return std::nullopt;
    if (t >= 14) {
        if (Col >= 8)
            return std::nullopt;
        // Eight custom colours per row: column 3 is colour 3 in screen row 16 and colour 11 in row
        // 17.
        return GetCustomColor((t - 14) * 8 + Col);
    }
    return FromRRGGBB(ColorTable[t][Col]);
}

// Spans x 108 to 194 and y 192 to 213, that is 87 by 22 pixels, exactly the button part of
// OtherColorBitmap.
QRect TColorSelector::ButtonArea() const { return CellRect(8, 16).united(CellRect(14, 17)); }

void TColorSelector::SelectCell(int Col, int Row)
{
    if (IsNoneCell(Col, Row)) {
        SetNone(true);
        return;
    }
    if (IsButtonCell(Col, Row)) {
        TColor result = color_;
        // The current colour is the dialog's starting point, and the result is applied only when
        // the dialog reports success.
        if (ChooseOtherColor(color_, result))
            SetColor(result);
        return;
    }
    // Unlike the base method this does not clamp: a click on the margin has no colour and changes
    // nothing.
    if (auto c = CellColor(Col, Row))
        SetColor(*c);
}

void TColorSelector::DrawValue(QPainter& canvas, const QRect& rect, int, int)
{
    const bool themed = SelectorsThemed();
    if (themed) {
        DrawSelectorEditFrame(canvas, rect, this);
    } else {
        canvas.setPen(Qt::black);
        canvas.setBrush(Qt::NoBrush);
        canvas.drawRect(rect.adjusted(0, 0, -1, -1));
    }
    canvas.setPen(Qt::black);
    const QRect inner = rect.adjusted(1, 1, -1, -1);
    if (color_ == clNone) {
        canvas.fillRect(inner, Qt::white);
        canvas.drawLine(inner.topLeft(), inner.bottomRight());
        canvas.drawLine(inner.bottomLeft(), inner.topRight());
    } else if (color_ == TColor(-1)) {
        canvas.fillRect(inner, Qt::white);
        QFont f = QApplication::font();
        f.setPointSize(7);
        f.setBold(true);
        canvas.setFont(f);
        canvas.drawText(inner, Qt::AlignCenter, QStringLiteral("?"));
    } else {
        // Themed, the disabled veil of the selector fades the colour instead.
        const TColor c =
            isEnabled() || themed ? ColorToRGB(color_) : BlendColors(ColorToRGB(color_), ColorToRGB(clBtnFace), 1, 3);
        canvas.fillRect(inner, Q(c));
    }
}

void TColorSelector::DrawCell(QPainter& canvas, int row, int col, const QRect& rect)
{
    const QColor ground = SelectorGround();
    if (IsButtonCell(col, row)) {
        // The button spans 14 cells but is painted once, at the last of them, when the frames
        // beneath it are already there to be covered.
        if (col == 14 && row == 17) {
            const QRect area = ButtonArea();
            canvas.fillRect(area.adjusted(-1, -1, 1, 1), ground);
            if (SelectorsThemed())
                DrawSelectorEditFrame(canvas, area.adjusted(-1, -1, 1, 1), nullptr);
            else
                qDrawShadePanel(&canvas, area.adjusted(-1, -1, 1, 1), QApplication::palette(), true, 1);
            // Only the upper 22 lines are copied, which keeps the glyph strip out of sight.
            canvas.drawImage(area.topLeft(), OtherColorBitmap(), QRect(0, 0, std::min(87, area.width()), 22));
        }
        return;
    }
    if (TableRow(row) < 0) {
        // The separator row is painted over once its last cell is drawn.
        if (col == ColCount() - 1) {
            // Staying two pixels off the neighbouring cells spares their one-pixel frames: the
            // first separator fills y 27 to 31.
            const int top = CellRect(0, row - 1).bottom() + 2;
            const int bottom = CellRect(0, row + 1).top() - 2;
            canvas.fillRect(QRect(QPoint(2, top), QPoint(CellRect(14, 0).right() + 1, bottom)), ground);
        }
        return;
    }
    if (IsNoneCell(col, row)) {
        canvas.fillRect(rect, Qt::white);
        canvas.setPen(Qt::black);
        canvas.drawLine(rect.topLeft(), rect.bottomRight());
        canvas.drawLine(rect.bottomLeft(), rect.topRight());
    } else if (auto c = CellColor(col, row)) {
        canvas.fillRect(rect, Q(*c));
        // Every cell of the current colour gets the mark, so grey 0x808080 is marked in both of
        // the first two rows.
        if (*c == color_) {
            const QRect mark(rect.center() - QPoint(2, 2), QSize(5, 5));
            canvas.fillRect(mark, Qt::white);
            canvas.setPen(Qt::black);
            canvas.setBrush(Qt::NoBrush);
            canvas.drawRect(mark.adjusted(0, 0, -1, -1));
        }
    }
}

void TColorSelector::DrawHotCode(QPainter& canvas)
{
    const int col = HotCol(), row = HotRow();
    if (col < 0 || IsButtonCell(col, row))
        return;
    int digits[6];
    if (IsNoneCell(col, row)) {
        // Index 16 is the blank glyph, so the none cell shows the number sign without digits.
        std::fill(std::begin(digits), std::end(digits), 16);
    } else if (auto c = CellColor(col, row)) {
        const std::uint32_t v = (GetRValue(*c) << 16) | (GetGValue(*c) << 8) | GetBValue(*c);
        // Takes four bits at a time from the top: 0xFF8000 gives 15, 15, 8, 0, 0, 0.
        for (int k = 0; k < 6; ++k)
            digits[k] = (v >> (20 - 4 * k)) & 0xF;
    } else {
        return;
    }
    const QRect area = ButtonArea();
    for (int k = 0; k < 6; ++k) {
        // The digits stand in pairs for red, green and blue, at offsets 28, 34, 47, 53, 66 and 72
        // from the button's left edge.
        const QPoint at(area.left() + 28 + 6 * k + 7 * (k / 2), area.top() + 2);
        canvas.fillRect(QRect(at, QSize(5, 8)), SelectorGround());
        canvas.drawImage(at, OtherColorBitmap(), QRect(5 * digits[k], 22, 5, 8));
    }
}

TColor TColorSelector::GetCustomColor(int i)
{
    if (!Custom().loaded)
        LoadCustomColors();
    // An index outside 0 to 15 yields 0, which is black.
    return i >= 0 && i < 16 ? Custom().colors[i] : 0;
}

void TColorSelector::SetCustomColor(int i, TColor color)
{
    // Loading comes first, since a later first read would overwrite the colour set here. The
    // change stays in memory until SaveCustomColors.
    if (!Custom().loaded)
        LoadCustomColors();
    if (i >= 0 && i < 16)
        Custom().colors[i] = color & 0xFFFFFF;
}

void TColorSelector::LoadCustomColors()
{
    TStorage storage;
    storage.SetPlugin(false);
    auto& set = Custom();
    // The colours already in memory serve as defaults, so a missing entry stays white on the first
    // load. Keys count from 1, indices from 0.
    set.loaded = true;
    for (int i = 0; i < 16; ++i)
        set.colors[i] = static_cast<TColor>(storage.ReadInteger(SCustomColorsSection, SCustomColorName.arg(i + 1),
                                                                static_cast<int>(set.colors[i])))
                        & 0xFFFFFF;
}

// Writes the array as it stands without loading it first, so callers need to have loaded the
// colours beforehand, as ChooseOtherColor does.
void TColorSelector::SaveCustomColors()
{
    TStorage storage;
    storage.SetPlugin(false);
    for (int i = 0; i < 16; ++i)
        storage.WriteInteger(SCustomColorsSection, SCustomColorName.arg(i + 1), static_cast<int>(Custom().colors[i]));
}

// Also clears the loaded flag, so the next access reads the storage again.
void TColorSelector::ResetCustomColors() { Custom() = TCustomColors(); }

bool TColorSelector::ChooseOtherColor(TColor C, TColor& Result)
{
    bool ok;
    {
        TExColorDialog dialog(qApp);
        dialog.SetColor(C);
        ok = dialog.Execute();
        // Filled whatever Execute returned; the return value tells the caller whether to use it.
        Result = dialog.Color();
    }
    if (!Custom().loaded)
        LoadCustomColors();
    auto& colors = Custom().colors;
    const TColor value = Result & 0xFFFFFF;
    // Keeps the list in order of last use without duplicates of the new colour. If the colour is
    // not found, the last place is taken and the oldest colour drops out.
    auto at = std::find(colors.begin(), colors.end(), value);
    if (at == colors.end())
        at = colors.end() - 1;
    // Shifts the colours before that place back by one: for a match at index 3, colours 0 to 2
    // move to 1 to 3 and index 0 becomes free. The move runs backward because the ranges overlap.
    std::move_backward(colors.begin(), at, at + 1);
    colors[0] = value;
    SaveCustomColors();
    return ok;
}

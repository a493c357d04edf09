// Selectors: TCustomSelector is a combo-box-like control whose drop-down is a grid of cells drawn
// by the owner; TColorSelector is the colour drop-down built on it (15 x 16 colours, a none
// cell, 16 custom colours kept in the user's settings and an other-colour button).
#pragma once
#include "ColComps.h"

#include <QToolButton>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

enum TSelectorStyle { ssSimple, ssDropDown };
enum TSelectorBorderStyle { sbsNone, sbsSingle };

class TCustomSelector;

// The drop-down content: the grid painted off screen into a buffer.
class TPopupImage : public QWidget {
public:
    explicit TPopupImage(TCustomSelector& selector);
    void Rebuild();
    const QImage& Buffer() const { return buffer_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    TCustomSelector& selector_;
    QImage buffer_;
};

// The arrow button of a selector.
// True while the application paints with a themed style: the selectors then draw the edit
// frame, the combo drop-down button and the disabled veil of the themed look.
bool SelectorsThemed();

class TComboButton : public QToolButton {
public:
    explicit TComboButton(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

class TCustomSelector : public QWidget {
public:
    using TDropDownEvent = std::function<void(QObject* sender, bool& cancel)>;
    using TCloseUpEvent = std::function<void(QObject* sender, bool accept)>;
    using TDrawCellEvent = std::function<void(QObject* sender, QPainter& canvas, int row, int col, const QRect& rect)>;
    using TDrawValueEvent = std::function<void(QObject* sender, QPainter& canvas, int col, int row, const QRect& rect)>;

    explicit TCustomSelector(QWidget* parent = nullptr);
    ~TCustomSelector() override;

    bool AutoHeight() const { return autoHeight_; }
    void SetAutoHeight(bool v);
    bool ShowFocusRect() const { return showFocusRect_; }
    void SetShowFocusRect(bool v);
    TSelectorBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TSelectorBorderStyle v);
    TSelectorStyle Style() const { return style_; }
    void SetStyle(TSelectorStyle v);
    virtual bool None() const { return none_; }
    virtual void SetNone(bool v);
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int i);
    void SetImages(const QList<QPixmap>* images)
    {
        images_ = images;
        update();
    }

    int ColCount() const { return colCount_; }
    int RowCount() const { return rowCount_; }
    int CellWidth() const { return cellWidth_; }
    int CellHeight() const { return cellHeight_; }
    int SelectedCol() const { return selCol_; }
    int SelectedRow() const { return selRow_; }
    int HotCol() const { return hotCol_; }
    int HotRow() const { return hotRow_; }

    void DropDown();
    void CloseUp(bool Accept);
    bool IsDroppedDown() const;
    virtual void SelectCell(int Col, int Row);
    // The cell under a point of the drop-down content.
    virtual QPoint CellAt(int X, int Y) const;
    virtual QRect CellRect(int Col, int Row) const;
    void HotCell(int Col, int Row);
    virtual void DrawValue(QPainter& canvas, const QRect& rect, int col, int row);
    virtual void DrawCell(QPainter& canvas, int row, int col, const QRect& rect);
    // The value rectangle in client coordinates.
    QRect ValueRect() const;
    QRect SelectorFocusRect() const { return ValueRect().adjusted(-1, -1, 1, 1); }
    QWidget* Popup() const { return popup_.get(); }
    QWidget* PopupContent() const { return content_; }
    TComboButton* Button() const { return button_; }
    // The size of the drop-down content.
    QSize ContentSize() const;
    // Where a drop-down of Size opens for a control at Control (global), within Desktop.
    static QPoint PlaceDropDown(const QRect& Control, const QSize& Size, const QRect& Desktop);
    // The selector whose grid is open, or null.
    static TCustomSelector* OpenSelector();

    TDropDownEvent OnDropDown;
    TCloseUpEvent OnCloseUp;
    TNotifyEvent OnChange;
    TDrawCellEvent OnDrawCell;
    TDrawValueEvent OnDrawValue;

protected:
    virtual QWidget* CreatePopupContent();
    void SetGrid(int cols, int rows, int cellWidth, int cellHeight);
    void SetSelected(int col, int row) { selCol_ = col, selRow_ = row; }
    void Changed();
    // Repaints the drop-down content from scratch.
    void RebuildContent();

    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void changeEvent(QEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TPopupImage;
    void AdjustHeight();
    void ArrangeButton();
    void TrackAt(QPoint global, bool release);

    bool autoHeight_ = true;
    bool showFocusRect_ = true;
    TSelectorBorderStyle borderStyle_ = sbsSingle;
    TSelectorStyle style_ = ssSimple;
    bool none_ = false;
    int imageIndex_ = -1;
    const QList<QPixmap>* images_ = nullptr;
    int colCount_ = 4, rowCount_ = 4, cellWidth_ = 12, cellHeight_ = 12;
    int selCol_ = 0, selRow_ = 0;
    int hotCol_ = -1, hotRow_ = -1;
    bool closing_ = false;
    bool pressedInValue_ = false;
    QWidget* buttonHost_;
    TComboButton* button_;
    std::unique_ptr<QWidget> popup_;
    QWidget* content_ = nullptr;
};

class TColorSelector : public TCustomSelector {
public:
    explicit TColorSelector(QWidget* parent = nullptr);

    TColor Color() const { return color_; }
    void SetColor(TColor C);
    bool AllowNone() const { return allowNone_; }
    void SetAllowNone(bool v);
    bool None() const override { return color_ == clNone; }
    void SetNone(bool v) override;
    bool Undefined() const { return color_ == TColor(-1); }
    void SetUndefined(bool v);

    void SelectCell(int Col, int Row) override;
    QPoint CellAt(int X, int Y) const override;
    QRect CellRect(int Col, int Row) const override;
    void DrawValue(QPainter& canvas, const QRect& rect, int col, int row) override;
    void DrawCell(QPainter& canvas, int row, int col, const QRect& rect) override;

    // The colour of a screen cell; nullopt for separators, the none cell and the button area.
    std::optional<TColor> CellColor(int Col, int Row) const;
    static bool IsButtonCell(int Col, int Row) { return Col >= 8 && Row >= 16; }
    bool IsNoneCell(int Col, int Row) const { return allowNone_ && Row == 0 && Col == 14; }
    // The area of the other-colour button in the drop-down content.
    QRect ButtonArea() const;

    // Runs the colour dialog on C; the result goes to the front of the custom colours, which are
    // saved (also after a cancel). True when the dialog ended with OK.
    static bool ChooseOtherColor(TColor C, TColor& Result);
    static TColor GetCustomColor(int i);
    static void SetCustomColor(int i, TColor color);
    static void LoadCustomColors();
    static void SaveCustomColors();
    // Forgets the loaded set, so that the next use reads the settings again.
    static void ResetCustomColors();

private:
    friend class TPopupImage;
    void DrawHotCode(QPainter& canvas);
    TColor color_ = clBlack;
    bool allowNone_ = false;
};

// The other-colour picture: the caption in the upper 22 rows and the 17 glyphs 0..F and blank,
// 5 x 8 each, below; white is transparent.
const QImage& OtherColorBitmap();
void FinalizeSelects();

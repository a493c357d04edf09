// TExStatusBar: the status bar of the dialogs and viewers. Panel texts (and the simple text) are
// drawn as formatted or plain label text with ellipsis; panels may size themselves to their text
// (AutoSize, with a least width and a granularity that keeps the width from jittering) and one
// panel may take the width that is left (FloatSize). The bar paints off-screen and copies the
// result in one step.
#pragma once
#include "FrmtText.h"

#include <QFont>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

enum TExStatusPanelStyle {
    spsFormatted,
    spsFormattedEndEllipsis,
    spsSimple,
    spsSimpleEndEllipsis,
    spsSimplePathEllipsis,
    spsOwnerDraw,
};
enum TStatusPanelBevel { pbNone, pbLowered, pbRaised };

class TExStatusBar;
class TExStatusPanels;

class TExStatusPanel {
public:
    explicit TExStatusPanel(TExStatusPanels& owner);

    int Index() const;
    QString Text() const { return text_; }
    void SetText(const QString& text);
    int Width() const { return width_; }
    void SetWidth(int width);
    Qt::Alignment Alignment() const { return alignment_; }
    void SetAlignment(Qt::Alignment alignment);
    TStatusPanelBevel Bevel() const { return bevel_; }
    void SetBevel(TStatusPanelBevel bevel);

    TExStatusPanelStyle Style() const { return style_; }
    void SetStyle(TExStatusPanelStyle style);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);
    bool FloatSize() const { return floatSize_; }
    void SetFloatSize(bool value);
    int MinAutoWidth() const { return minAutoWidth_; }
    void SetMinAutoWidth(int value);
    int AutoSizeGranularity() const { return granularity_; }
    void SetAutoSizeGranularity(int value);
    // The panel's own font; assigning it turns ParentFont off.
    const QFont& Font() const { return font_; }
    void SetFont(const QFont& font);
    bool ParentFont() const { return parentFont_; }
    void SetParentFont(bool value);
    // Whether the font would be stored: ParentFont off and a font unlike the bar's.
    bool IsFontStored() const;

private:
    friend class TExStatusBar;
    void Changed();

    TExStatusPanels& owner_;
    QString text_;
    int width_ = 50;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    TStatusPanelBevel bevel_ = pbLowered;
    TExStatusPanelStyle style_ = spsFormattedEndEllipsis;
    bool autoSize_ = false;
    bool floatSize_ = false;
    int minAutoWidth_ = 0;
    int granularity_ = 0;
    QFont font_;
    bool parentFont_ = true;
};

// The panel collection of a bar.
class TExStatusPanels {
public:
    explicit TExStatusPanels(TExStatusBar& bar) : bar_(bar) {}
    TExStatusBar& Bar() const { return bar_; }
    int Count() const { return static_cast<int>(items_.size()); }
    TExStatusPanel& operator[](int index) const { return *items_.at(static_cast<std::size_t>(index)); }
    TExStatusPanel& Add();
    void Delete(int index);
    void Clear();
    int IndexOf(const TExStatusPanel* panel) const;
    // Every change of a panel: the bar lays out again.
    void Update(TExStatusPanel* item);

private:
    TExStatusBar& bar_;
    std::vector<std::unique_ptr<TExStatusPanel>> items_;
};

// Two fonts are the same for storing when family, size, pixel size and style (bold, italic,
// underline, strike-out) agree.
bool SameFont(const QFont& a, const QFont& b);

using TDrawPanelEvent =
    std::function<void(TExStatusBar* bar, TExStatusPanel* panel, QPainter& canvas, const QRect& rect)>;

class TExStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TExStatusBar(QWidget* parent = nullptr);
    ~TExStatusBar() override;

    TExStatusPanels& Panels() { return panels_; }
    bool SimplePanel() const { return simplePanel_; }
    void SetSimplePanel(bool value);
    QString SimpleText() const { return simpleText_; }
    void SetSimpleText(const QString& text);
    TTextLabelStyle SimpleTextStyle() const { return simpleTextStyle_; }
    void SetSimpleTextStyle(TTextLabelStyle style);
    bool SizeGrip() const { return sizeGrip_; }
    void SetSizeGrip(bool value);
    TDrawPanelEvent OnDrawPanel;

    // Widths of the auto-sized panels and of the floating one, then a repaint.
    void UpdatePanelWidths();
    // The rectangle of a panel as the platform control lays it out (-1: the simple panel).
    QRect PanelRect(int index) const;
    // Paints one panel (null: the simple text) into the drawing canvas.
    void PaintPanel(TExStatusPanel* panel, const QRect& rect, bool notLast);
    // Whether the size grip is shown now.
    bool SizeGripShown() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    TExStatusPanels panels_;
    bool simplePanel_ = false;
    QString simpleText_;
    TTextLabelStyle simpleTextStyle_ = tlsFormattedEndEllipsis;
    bool sizeGrip_ = true;
    bool updating_ = false;
    QPainter* canvas_ = nullptr; // the off-screen bitmap's painter while painting
};

// Formatted text: the small '$' markup of every display text of the user interface (labels, hints,
// status-bar texts, tree nodes, property rows), its measuring and drawing on a painter, its plain
// form, and TTextLabel, the label control that shows formatted or simple text.
//
// Two drawing paths exist, one per kind of surface: the canvas path (no antialiasing, starting colour is
// the painter's pen colour) and the "graphics" path (antialiased, starting colour given, unknown
// colour codes fall back to black). Both measure with Qt's font metrics in device pixels.
#pragma once
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

class QPainter;

using TNotifyEvent = std::function<void(QObject* sender)>;

// The theme element in which text is drawn while themes are on: text takes the element's colour.
struct TThemeDetails {
    QPalette::ColorGroup Group = QPalette::Active;
    QPalette::ColorRole Role = QPalette::WindowText;
};

enum TTextLabelStyle {
    tlsFormatted = 0,
    tlsFormattedEndEllipsis = 1,
    tlsSimple = 2,
    tlsSimpleEndEllipsis = 3,
    tlsSimplePathEllipsis = 4,
};

// The plain form of a formatted text; line breaks and characters 1 pass through unchanged.
QString MarkupToPlainText(const QString& text, bool dropAccelMarks);

// Lays out one line of text from pixel x on the line whose top is rect.top(); draws it when draw is
// true. canvas non-null selects the canvas path; otherwise graphics (may be null when only
// measuring) with gdipFont and gdipColor. font null: the painter's current font (or gdipFont).
// Returns (last x - x + 1, line height).
QSize DrawFormattedText(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, const QColor& gdipColor,
                        const QString& text, const QRect& rect, int x, bool draw, bool endEllipsis, bool enabled,
                        bool showAccelChar, const QFont* font, int topIndexOffset, int bottomIndexOffset,
                        const TThemeDetails* themeDetails);

// As DrawFormattedText over all lines (CR separates lines, LF is dropped, leading characters 1 move
// a line down by one pixel each). Returns the widest line and the total height; empty text 0 x 0.
QSize DrawFormattedTextLines(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, const QColor& gdipColor,
                             const QString& text, const QRect& rect, int x, bool draw, bool endEllipsis, bool enabled,
                             bool showAccelChar, const QFont* font, int topIndexOffset, int bottomIndexOffset,
                             const TThemeDetails* themeDetails);

// Measuring: DrawFormattedTextLines without drawing, enabled, without ellipsis, from x 0.
QSize MeasureFormattedText(QPainter& canvas, const QString& text, bool showAccelChar, int bottomIndexOffset = 2,
                           int topIndexOffset = 2, const QFont* font = nullptr);
QSize MeasureFormattedTextGP(QPainter* graphics, const QFont& gdipFont, const QString& text, int bottomIndexOffset = 2,
                             int topIndexOffset = 2, bool showAccelChar = true);
QSize MeasureFormattedTextIn(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, int bottomIndexOffset,
                             int topIndexOffset, const QFont* font, bool showAccelChar, const QString& text);
// Measuring with a font alone (no painter needed).
QSize MeasureFormattedText(const QFont& font, const QString& text, bool showAccelChar, int bottomIndexOffset = 2,
                           int topIndexOffset = 2);

// Draws text aligned in rect (alignment: Qt::AlignLeft, AlignRight or AlignHCenter); paints no
// background. The ellipsis applies only to left-aligned text wider than rect.
void DrawFormattedTextRect(QPainter& canvas, const QString& text, const QRect& rect, Qt::Alignment alignment,
                           bool endEllipsis, bool enabled, bool showAccelChar, const QFont* font = nullptr,
                           int topIndexOffset = 2, int bottomIndexOffset = 2,
                           const TThemeDetails* themeDetails = nullptr);
void DrawFormattedTextRectGP(QPainter& graphics, const QFont& gdipFont, const QColor& gdipColor, int bottomIndexOffset,
                             int topIndexOffset, const QFont* font, bool showAccelChar, bool enabled, bool endEllipsis,
                             Qt::Alignment alignment, const QRect& rect, const QString& text);

// Plain text through Qt's multi-line text drawing; returns (width + 2, height) of the text rectangle.
QSize DrawSimpleText(const QString& text, TTextLabelStyle style, QPainter& canvas, const TThemeDetails* themeDetails,
                     bool calcOnly, bool showAccelChar, bool enabled, Qt::Alignment alignment, const QRect& rect);

// Measures a label's text by its style; never raises (a failure gives 0 x 0).
QSize MeasureLabelText(const QString& text, TTextLabelStyle style, QPainter& canvas, int bottomIndexOffset,
                       int topIndexOffset, bool showAccelChar, Qt::Alignment alignment, const QRect& rect);

// Paints a label: the background unless transparent, then the text by its style.
void DrawLabelText(const QString& text, TTextLabelStyle style, QPainter& canvas, bool transparent,
                   const TThemeDetails* themeDetails, int bottomIndexOffset, int topIndexOffset, bool showAccelChar,
                   bool enabled, Qt::Alignment alignment, const QRect& rect, QWidget* window);

// The accelerator character of a text ('&' before it, "&&" is a literal ampersand); null if none.
QChar AccelCharOf(const QString& text);

// A label that shows its caption as formatted or simple text.
class TTextLabel : public QWidget {
    Q_OBJECT
public:
    explicit TTextLabel(QWidget* parent = nullptr);
    ~TTextLabel() override;

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    Qt::Alignment Alignment() const { return alignment_; }
    void SetAlignment(Qt::Alignment alignment);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);
    bool AutoHint() const { return autoHint_; }
    void SetAutoHint(bool value);
    TTextLabelStyle Style() const { return style_; }
    void SetStyle(TTextLabelStyle style);
    bool ShowAccelChar() const { return showAccelChar_; }
    void SetShowAccelChar(bool value);
    QWidget* FocusControl() const { return focusControl_; }
    void SetFocusControl(QWidget* control);
    int TopIndexOffset() const { return topIndexOffset_; }
    void SetTopIndexOffset(int value);
    int BottomIndexOffset() const { return bottomIndexOffset_; }
    void SetBottomIndexOffset(int value);
    bool Transparent() const { return transparent_; }
    void SetTransparent(bool value);
    QColor Color() const { return color_; }
    void SetColor(const QColor& color);
    QString Hint() const { return toolTip(); }

    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;
    TNotifyEvent OnClick;

    // Measures the caption and applies AutoSize and AutoHint (put off while it cannot measure).
    void AdjustBounds();
    void Click();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void Remeasure();
    void UpdateShortcut();
    void FocusTheControl();

    QString caption_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    bool autoSize_ = true;
    bool autoHint_ = true;
    TTextLabelStyle style_ = tlsFormattedEndEllipsis;
    bool showAccelChar_ = true;
    QPointer<QWidget> focusControl_;
    int topIndexOffset_ = 2;
    int bottomIndexOffset_ = 2;
    bool transparent_ = true;
    QColor color_;
    bool measurePutOff_ = false;
    bool adjusting_ = false;
    int shortcutId_ = 0;
};

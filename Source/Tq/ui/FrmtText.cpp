// Formatted text: the markup interpreter, its layout and drawing, the plain-text form and the
// text label control. The interpreter walks a line once, gathering "pending" text and drawing it
// as a run whenever the vertical state, the style or the colour changes.
#include "FrmtText.h"

#include "SysColors.h"

#include <QApplication>
#include <QFontMetrics>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcutEvent>
#include <QStyle>
#include <QStyleOption>
#include <array>
#include <climits>
#include <optional>
#include <vector>

namespace {

constexpr char16_t kEllipsis = u'\u2026';
// Stands for an unbounded rectangle side; leaves room for arithmetic without overflow.
constexpr int kUnbounded = 0x3FFFFFFF;

// The letter follows '$' in the markup. The layout paints drawn, while MarkupToPlainText writes
// plain, which is a string because it may be longer or empty: 'e' becomes three dots and '%'
// becomes nothing.
struct SymbolEntry {
    char16_t letter;
    char16_t drawn;
    const char16_t* plain;
};

// Looked up from the default branches of the switches in LineLayout::Run and MarkupToPlainText, so
// a letter those switches already handle, such as 'c' or 'x', would not be reached here.
constexpr std::array<SymbolEntry, 15> kSymbols{{
    {u'p', u'.', u"."},
    {u'e', u'\u2026', u"..."},
    {u'g', u'\u00B0', u"\u00B0"},
    {u'r', u'\u00AE', u"\u00AE"},
    {u't', u'\u00A9', u"\u00A9"},
    {u'm', u'\u2219', u"*"},
    {u'n', u'\u2116', u"N"},
    {u'=', u'\u2248', u"="},
    {u'%', u'\u2030', u""},
    {u'o', u'\u2126', u"\u041E\u043C"},
    {u's', u'\u00B1', u"\u00B1"},
    {u'-', u'\u2013', u"-"},
    {u'<', u'(', u"("},
    {u'>', u')', u")"},
    {u'd', u'\u2206', u"d"},
}};

struct FractionEntry {
    char16_t a, b;
    char16_t ch;
};

// A pair that is not listed yields nothing, yet its code is still consumed: $f12 gives one half,
// $f23 disappears.
constexpr std::array<FractionEntry, 7> kFractions{{
    {u'1', u'2', u'\u00BD'},
    {u'1', u'4', u'\u00BC'},
    {u'3', u'4', u'\u00BE'},
    {u'1', u'8', u'\u215B'},
    {u'3', u'8', u'\u215C'},
    {u'5', u'8', u'\u215D'},
    {u'7', u'8', u'\u215E'},
}};

// Colours of the $i codes: 0..9, a..f, then the lower-case letters of system colours.
constexpr std::array<TColor, 16> kCodeColours{{
    clBlack,
    clNavy,
    clGreen,
    clTeal,
    clMaroon,
    clPurple,
    clOlive,
    clGray,
    clSilver,
    clBlue,
    clLime,
    clAqua,
    clRed,
    clFuchsia,
    clYellow,
    clWhite,
}};

// The codes must stay clear of 0..9 and a..f, because CodeColour tests those ranges first and
// would hide such an entry.
struct SystemCode {
    char16_t code;
    TColor colour;
};
constexpr std::array<SystemCode, 7> kSystemCodes{{
    {u'g', clGrayText},
    {u'h', clHighlightText},
    {u'i', clInfoText},
    {u'm', clMenuText},
    {u'p', clCaptionText},
    {u't', clBtnText},
    {u'w', clWindowText},
}};

const SymbolEntry* FindSymbol(QChar letter)
{
    for (const auto& s : kSymbols)
        if (s.letter == letter.unicode())
            return &s;
    return nullptr;
}

std::optional<QChar> FindFraction(QChar a, QChar b)
{
    for (const auto& f : kFractions)
        if (f.a == a.unicode() && f.b == b.unicode())
            return QChar(f.ch);
    return std::nullopt;
}

// Any other character counts as 0, so a malformed code still gives a value and keeps its fixed
// length.
int HexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return 0;
}

// count hexadecimal digits from text[from]; missing digits count as 0 on the right.
unsigned HexValue(const QString& text, qsizetype from, int count)
{
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype k = from + i;
        // The shift goes on past the end of the text. For "$cFF" at the end, the digits read F, F,
        // 0, 0, 0, 0, which is 0xFF0000, pure red.
        v = v * 16 + static_cast<unsigned>(k < text.size() ? HexDigit(text[k]) : 0);
    }
    return v;
}

QColor GrayTextColour() { return ColorToQColor(clGrayText); }

// The colour of a $i code; nullopt for codes that restore the line's starting colour.
std::optional<QColor> CodeColour(QChar code)
{
    const char16_t u = code.unicode();
    if (u >= u'0' && u <= u'9')
        return ColorToQColor(kCodeColours[u - u'0']);
    // For example $ic gives index 'c' - 'a' + 10 = 12, clRed. Upper-case letters match neither
    // range nor the system codes, so they restore the starting colour.
    if (u >= u'a' && u <= u'f')
        return ColorToQColor(kCodeColours[u - u'a' + 10]);
    for (const auto& s : kSystemCodes)
        if (s.code == u)
            return ColorToQColor(s.colour);
    return std::nullopt;
}

QFont WorkingFontFrom(QFont font)
{
    if (font.family().compare(QLatin1String("MS SANS SERIF"), Qt::CaseInsensitive) == 0)
        font.setFamily(QStringLiteral("Microsoft Sans Serif"));
    return font;
}

// A QFont holds its size either in pixels or in points, and pixelSize() is -1 for the latter, so
// the unit in use is the one reduced. The floor of 1 keeps the size valid, as Qt rejects zero and
// negative sizes.
QFont SmallerFont(QFont font)
{
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, font.pixelSize() - 1));
    else
        font.setPointSizeF(std::max(1.0, font.pointSizeF() - 1.0));
    return font;
}

enum class VState { Normal, Super, Sub };

// The advances one layout pass measured, replayed by the next pass over the same text: drawing
// after measuring then shapes each run once, to draw it. A pass that splits the text otherwise (a
// disabled text ignores colour codes) stops replaying at the first run that differs.
class RunWidths {
public:
    // The first pass records each width in call order. After Replay, a width is handed back if the
    // next entry has the same run and font, so a match gives the right width even if the passes
    // have diverged, as long as both measure for the same device.
    int Advance(const QFontMetrics& fm, const QFont& font, const QString& run)
    {
        if (replaying_) {
            if (next_ < entries_.size() && entries_[next_].run == run && entries_[next_].font == font)
                return entries_[next_++].width;
            // Moving to the end gives up the replay for good, so the remaining runs skip the
            // comparison and are measured directly.
            next_ = entries_.size();
            return fm.horizontalAdvance(run);
        }
        const int width = fm.horizontalAdvance(run);
        entries_.push_back({font, run, width});
        return width;
    }
    void Replay()
    {
        replaying_ = true;
        next_ = 0;
    }

private:
    struct Entry {
        QFont font;
        QString run;
        int width = 0;
    };
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
    bool replaying_ = false;
};

// Lays out (and draws) one line of formatted text.
class LineLayout {
public:
    QPainter* painter = nullptr; // null: measure only
    // The device whose resolution the text is measured at (the caller's painter's); null: the screen.
    QPaintDevice* device = nullptr;
    bool graphicsPath = false;
    QFont font;
    QColor colour;
    // Where $i returns to when its code names no colour.
    QColor startColour;
    bool enabled = true;
    bool showAccel = true;
    bool endEllipsis = false;
    // Both offsets move the scripts and, beyond 2, also make the line taller; see the height in
    // Run and the shift in DrawChars.
    int topOffset = 2;
    int bottomOffset = 2;
    // While set, its palette colour wins over colour. The first $c or $i clears it, as does a
    // disabled text.
    const TThemeDetails* theme = nullptr;
    QRect rect;
    // The pen position: it moves right with each run, and Run derives the width of the line from
    // how far it went.
    int x = 0;
    RunWidths* widths = nullptr; // null: every advance measured afresh

    QSize Run(const QString& text);

private:
    void DrawRun(const QString& run, VState state);
    void DrawChars(const QString& run, VState state, bool underline);
    // The text gathered so far belongs to the current state, font and colour, so this has to run
    // before any of them changes.
    void Flush() { DrawRun(pending_, state_), pending_.clear(); }
    void SetState(VState s)
    {
        // A repeated code for the state already in force does not split the run, which would add
        // the extra pixel that DrawRun puts after each one.
        if (s != state_) {
            Flush();
            state_ = s;
        }
    }
    // The first column past the rectangle, one more than QRect::right() would give.
    int RightLimit() const { return rect.x() + rect.width(); }
    int Advance(const QFontMetrics& fm, const QFont& f, const QString& run) const
    {
        return widths ? widths->Advance(fm, f, run) : fm.horizontalAdvance(run);
    }
    QFontMetrics MetricsOf(const QFont& f) const { return device ? QFontMetrics(f, device) : QFontMetrics(f); }
    // The font of a run and its metrics, built once per style change rather than per run.
    struct RunFont {
        QFont font;
        std::optional<QFontMetrics> metrics;
        // Advances of single characters drawn one by one near the right limit: a line that
        // overflows repeats its letters, and each measure is a shaping.
        std::vector<std::pair<char16_t, int>> charAdvances;
    };
    RunFont& FontFor(VState state);
    static int CharAdvance(RunFont& f, const QString& ch);
    // Has to accompany each change of font, because FontFor reuses its results while metrics is
    // set. The painter's font is forgotten as well: normal_ and small_ keep their addresses, so
    // comparing pointers would not notice that their contents changed.
    void FontChanged()
    {
        for (RunFont* f : {&normal_, &small_}) {
            f->metrics.reset();
            f->charAdvances.clear();
        }
        fontOnPainter_ = nullptr;
    }

    RunFont normal_;
    RunFont small_;
    const QFont* fontOnPainter_ = nullptr;
    VState state_ = VState::Normal;
    QString pending_;
    // Set when a character would start beyond the limit. From then on DrawRun does nothing and the
    // loop in Run ends.
    bool stopped_ = false;
    // Room kept free at the right for the ellipsis, 0 when none is wanted.
    int reserve_ = 0;
    int lineHeight_ = 0;
    int lineTop_ = 0;
};

// Walks the markup once. Plain characters and symbols gather in pending_, codes that change the
// look flush it first, and a line cut short gets its ellipsis at the end. The result is the width
// used and the height of the line, whether or not a painter is set.
QSize LineLayout::Run(const QString& text)
{
    font = WorkingFontFrom(font);
    // A disabled text is gray throughout: the theme is dropped here, and $c and $i are consumed
    // below without effect.
    if (!enabled) {
        theme = nullptr;
        colour = GrayTextColour();
    }
    FontChanged();
    // Refers into normal_, whose metrics the next FontChanged destroys, so it may be used before
    // the loop but not after a style code.
    const QFontMetrics& fm = *FontFor(VState::Normal).metrics;
    lineTop_ = rect.y();
    // Offsets up to 2 cost no height. With a top offset of 5 and a bottom offset of 2, the line is
    // fm.height() + 3 + 0.
    lineHeight_ = fm.height() + std::max(topOffset - 2, 0) + std::max(bottomOffset - 2, 0);
    reserve_ = endEllipsis ? fm.horizontalAdvance(QChar(kEllipsis)) + 10 : 0;
    const int startX = x;
    bool textRemains = false;

    qsizetype pos = 0;
    const qsizetype n = text.size();
    // x moves when a run is flushed, not while text gathers, so this check can pass with more
    // pending text than fits. DrawChars then cuts that text at the limit.
    while (x + reserve_ < RightLimit() && pos < n && !stopped_) {
        const qsizetype dollar = text.indexOf(u'$', pos);
        if (dollar < 0) {
            pending_ += QStringView(text).mid(pos);
            pos = n;
            break;
        }
        pending_ += QStringView(text).mid(pos, dollar - pos);
        if (dollar + 1 >= n) { // a lone '$' at the end
            pos = n;
            break;
        }
        const QChar c = text[dollar + 1];
        qsizetype len = 2;
        switch (c.unicode()) {
        case u'$': pending_ += u'$'; break;
        case u'.':
            Flush();
            if (!stopped_)
                x += 1;
            break;
        case u'1':
        case u'2':
        case u'3':
            // Inside a superscript the digit is ordinary text. Elsewhere it is a superscript of
            // its own, $1 being drawn as "-1", and the line goes back to the normal state
            // afterwards, even from a subscript.
            if (state_ == VState::Super) {
                pending_ += c;
            } else {
                Flush();
                DrawRun(c == u'1' ? QStringLiteral("-1") : QString(c), VState::Super);
                state_ = VState::Normal;
            }
            break;
        case u'0':
            // The mirror case of the digits above: a lone subscript zero, or plain text when a
            // subscript is already open.
            if (state_ == VState::Sub) {
                pending_ += c;
            } else {
                Flush();
                DrawRun(QStringLiteral("0"), VState::Sub);
                state_ = VState::Normal;
            }
            break;
        case u'^': SetState(VState::Super); break;
        case u'_': SetState(VState::Sub); break;
        case u'~': SetState(VState::Normal); break;
        case u'+':
        case u'*': {
            len = 3;
            const QChar s = dollar + 2 < n ? text[dollar + 2] : QChar();
            const bool on = c == u'+';
            // An unknown style letter is skipped together with its code and does not split the
            // run.
            if (s == u'b' || s == u'i' || s == u'u' || s == u's') {
                Flush();
                // The caches may be dropped before the font is altered because FontFor rebuilds
                // them at the next run. The flush has to come first, since the pending text still
                // needs the old font.
                FontChanged();
                if (s == u'b')
                    font.setBold(on);
                else if (s == u'i')
                    font.setItalic(on);
                else if (s == u'u')
                    font.setUnderline(on);
                else
                    font.setStrikeOut(on);
            }
            break;
        }
        case u'c':
            // Two characters of code plus six digits, consumed even when the text is disabled so
            // that the digits are not drawn.
            len = 8;
            if (enabled) {
                Flush();
                colour = QColor::fromRgb(HexValue(text, dollar + 2, 6));
                theme = nullptr;
            }
            break;
        case u'i':
            len = 3;
            if (enabled) {
                Flush();
                // A $i at the very end of the text counts as $i0, black.
                const QChar code = dollar + 2 < n ? text[dollar + 2] : QChar(u'0');
                colour = CodeColour(code).value_or(startColour);
                theme = nullptr;
            }
            break;
        case u'x':
        case u'u': {
            const int digits = c == u'x' ? 2 : 4;
            len = 2 + digits;
            const unsigned code = HexValue(text, dollar + 2, digits);
            // Control codes are dropped: $x41 is 4 * 16 + 1 = 65, the letter A, while $x0D adds
            // nothing and cannot bring in a line break.
            if (code >= 32)
                pending_ += QChar(static_cast<char16_t>(code));
            break;
        }
        case u'f': {
            len = 4;
            if (dollar + 3 < n)
                if (const auto f = FindFraction(text[dollar + 2], text[dollar + 3]))
                    pending_ += *f;
            break;
        }
        case u'&': break;
        default:
            if (const SymbolEntry* s = FindSymbol(c))
                pending_ += QChar(s->drawn);
            break;
        }
        // A code cut off by the end of the text, such as "$c12", would put pos beyond n.
        pos = std::min(n, dollar + len);
    }
    // True when the loop ended because the limit was reached with markup still unread; text cut
    // inside the last run shows in stopped_ instead.
    textRemains = pos < n;
    Flush();
    if (endEllipsis && (textRemains || stopped_)) {
        // Both are cleared so that the ellipsis can be drawn: DrawRun returns at once while
        // stopped_ is set, and the reserved room is exactly where it goes.
        reserve_ = 0;
        stopped_ = false;
        DrawRun(QString(QChar(kEllipsis)), VState::Normal);
    }
    // Each run has already added one pixel, and one more is added here: a single run 10 wide gives
    // 10 + 1 + 1 = 12. An empty text is 1 wide and still has the full line height.
    return {x - startX + 1, lineHeight_};
}

// Draws a run and leaves one pixel after it. With accelerators shown, the first '&' is taken out,
// the remaining text is drawn as a whole, and the character that followed the mark is drawn again
// underlined, over its plain copy.
void LineLayout::DrawRun(const QString& run, VState state)
{
    if (run.isEmpty() || stopped_)
        return;
    const qsizetype amp = showAccel ? run.indexOf(u'&') : -1;
    if (amp < 0) {
        DrawChars(run, state, false);
        x += 1;
        return;
    }
    QString without = run;
    without.remove(amp, 1);
    DrawChars(without, state, false);
    const int after = x;
    if (amp < without.size() && !stopped_) {
        // Redraw the accelerator character underlined where it stands.
        const RunFont& f = FontFor(state);
        const int rest = Advance(*f.metrics, f.font, without.mid(amp));
        // Steps back by the width of the text from the accelerator on. In "Sa&ve" with widths 8,
        // 7, 6 and 7, the run ends at 28 and "ve" takes 13, so the 'v' is redrawn at 15, which is
        // 8 + 7. Afterwards x returns to the end of the run.
        x = after - rest;
        DrawChars(QString(without[amp]), state, true);
        x = after;
    }
    x += 1;
}

// Superscript and subscript share one smaller font. It is built on first use after FontChanged, so
// a line without scripts does not pay for it.
LineLayout::RunFont& LineLayout::FontFor(VState state)
{
    RunFont& f = state == VState::Normal ? normal_ : small_;
    if (!f.metrics) {
        f.font = state == VState::Normal ? font : SmallerFont(font);
        f.metrics.emplace(MetricsOf(f.font));
    }
    return f;
}

// A linear search does here, as the list holds just the different characters met near the limit in
// one font. The key is a single UTF-16 unit, so surrogate pairs must not come through here.
int LineLayout::CharAdvance(RunFont& f, const QString& ch)
{
    auto& known = f.charAdvances;
    const char16_t c = ch[0].unicode();
    for (const auto& [k, advance] : known)
        if (k == c)
            return advance;
    const int advance = f.metrics->horizontalAdvance(ch);
    known.emplace_back(c, advance);
    return advance;
}

// Places a run at x and moves x past it. A run that fits is painted in one piece; otherwise it
// goes character by character until the limit, which sets stopped_. Without a painter the same
// steps measure only.
void LineLayout::DrawChars(const QString& run, VState state, bool underline)
{
    RunFont& chosen = FontFor(state);
    std::optional<RunFont> underlined;
    if (underline) {
        // The underlined font is a local copy, so the cached font of the state stays free of the
        // underline.
        underlined.emplace(RunFont{chosen.font, std::nullopt, {}});
        underlined->font.setUnderline(true);
        underlined->metrics.emplace(MetricsOf(underlined->font));
    }
    const QFont& runFont = underlined ? underlined->font : chosen.font;
    const QFontMetrics& fm = underlined ? *underlined->metrics : *chosen.metrics;
    // Together with the line below: at a top offset of 5, normal text starts 3 below the line top
    // and a superscript 2 above it, since 5 - 2 - 5 = -2. A subscript lies bottomOffset below the
    // normal text.
    const int shift = state == VState::Super ? -topOffset : state == VState::Sub ? bottomOffset : 0;
    const int y = lineTop_ + topOffset - 2 + shift;

    auto paint = [&](const QString& s, int at) {
        if (!painter)
            return;
        // Setting the font is skipped when the painter already has it. An underlined font dies
        // with this call, so its address is never remembered and the next run sets its own font
        // again.
        if (fontOnPainter_ != &runFont || underlined) {
            painter->setFont(runFont);
            fontOnPainter_ = underlined ? nullptr : &runFont;
        }
        if (theme) {
            painter->setPen(QGuiApplication::palette().color(theme->Group, theme->Role));
        } else {
            painter->setPen(colour);
        }
        painter->drawText(QPoint(at, y + fm.ascent()), s);
    };

    const int whole = Advance(fm, runFont, run);
    // An exact fit fails this strict test and takes the loop below, which paints the same
    // characters one by one.
    if (x + reserve_ + whole < RightLimit()) {
        paint(run, x);
        x += whole;
        return;
    }
    // Near the right limit: character by character, stopping at the first that does not fit.
    for (qsizetype i = 0; i < run.size();) {
        // The test is on where a character starts, with the ellipsis room kept free.
        if (x + reserve_ >= RightLimit()) {
            stopped_ = true;
            return;
        }
        // Both halves of a surrogate pair stay together, as neither can be drawn or measured
        // alone.
        const qsizetype len = run[i].isHighSurrogate() && i + 1 < run.size() ? 2 : 1;
        const QString ch = run.mid(i, len);
        paint(ch, x);
        // The cached advances belong to the font without underline and to single units, so pairs
        // and the underlined character are measured directly.
        x += len == 1 && !underlined ? CharAdvance(chosen, ch) : fm.horizontalAdvance(ch);
        i += len;
    }
}

// Sets up a LineLayout for one line. A canvas takes precedence and supplies its own font and pen
// colour as defaults; without one, the graphics painter or the screen is used with gdipFont and
// gdipColor.
QSize LayoutLine(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, const QColor& gdipColor,
                 const QString& text, const QRect& rect, int x, bool draw, bool endEllipsis, bool enabled,
                 bool showAccelChar, const QFont* font, int topIndexOffset, int bottomIndexOffset,
                 const TThemeDetails* themeDetails, RunWidths* widths)
{
    LineLayout l;
    l.widths = widths;
    l.graphicsPath = canvas == nullptr;
    QPainter* p = canvas ? canvas : graphics;
    l.painter = draw ? p : nullptr;
    // Set even when nothing is drawn, so that measured widths match those of a later drawing on
    // the same painter.
    l.device = p ? p->device() : nullptr;
    if (canvas) {
        l.font = font ? *font : canvas->font();
        l.startColour = canvas->pen().color();
    } else {
        l.font = gdipFont ? *gdipFont : font ? *font : graphics ? graphics->font() : QApplication::font();
        l.startColour = QColor(Qt::black);
    }
    l.colour = canvas ? l.startColour : gdipColor;
    l.enabled = enabled;
    l.showAccel = showAccelChar;
    l.endEllipsis = endEllipsis;
    l.topOffset = topIndexOffset;
    l.bottomOffset = bottomIndexOffset;
    l.theme = themeDetails;
    l.rect = rect;
    l.x = x;
    // Measuring ends here and leaves the caller's painter untouched.
    if (!l.painter)
        return l.Run(text);
    // Run sets the font and pen as it goes, so the caller's state is put back afterwards. Text
    // antialiasing is on for the graphics path and off for a canvas.
    const QFont savedFont = p->font();
    const QPen savedPen = p->pen();
    const bool savedAa = p->testRenderHint(QPainter::TextAntialiasing);
    p->setRenderHint(QPainter::TextAntialiasing, l.graphicsPath);
    const QSize size = l.Run(text);
    p->setRenderHint(QPainter::TextAntialiasing, savedAa);
    p->setFont(savedFont);
    p->setPen(savedPen);
    return size;
}

} // namespace

// Walks the markup with the same code lengths as LineLayout::Run, and the two must stay in step,
// or digits of a code would turn up as text. Codes with no text of their own, such as $^ and $~,
// leave nothing.
QString MarkupToPlainText(const QString& text, bool dropAccelMarks)
{
    QString result;
    result.reserve(text.size());
    qsizetype pos = 0;
    const qsizetype n = text.size();
    while (pos < n) {
        const qsizetype dollar = text.indexOf(u'$', pos);
        if (dollar < 0) {
            result += QStringView(text).mid(pos);
            break;
        }
        result += QStringView(text).mid(pos, dollar - pos);
        if (dollar + 1 >= n)
            break;
        const QChar c = text[dollar + 1];
        qsizetype len = 2;
        switch (c.unicode()) {
        case u'$': result += u'$'; break;
        case u'1':
        case u'2':
        case u'3': result += c; break;
        case u'+':
        case u'*':
        case u'i': len = 3; break;
        case u'c': len = 8; break;
        case u'x':
        case u'u': {
            const int digits = c == u'x' ? 2 : 4;
            len = 2 + digits;
            const unsigned code = HexValue(text, dollar + 2, digits);
            if (code >= 32)
                result += QChar(static_cast<char16_t>(code));
            break;
        }
        case u'f':
            len = 4;
            if (dollar + 3 < n)
                if (const auto f = FindFraction(text[dollar + 2], text[dollar + 3]))
                    result += *f;
            break;
        // This concerns the $& code alone; a bare '&' is copied as ordinary text, which is how
        // AccelCharOf can still find it.
        case u'&':
            if (!dropAccelMarks)
                result += u'&';
            break;
        default:
            if (const SymbolEntry* s = FindSymbol(c))
                result += QString::fromUtf16(s->plain);
            break;
        }
        // May run past the end for a code cut short; the loop condition then ends the walk.
        pos = dollar + len;
    }
    return result;
}

QSize DrawFormattedText(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, const QColor& gdipColor,
                        const QString& text, const QRect& rect, int x, bool draw, bool endEllipsis, bool enabled,
                        bool showAccelChar, const QFont* font, int topIndexOffset, int bottomIndexOffset,
                        const TThemeDetails* themeDetails)
{
    QString line = text;
    line.remove(u'\n');
    return LayoutLine(canvas, graphics, gdipFont, gdipColor, line, rect, x, draw, endEllipsis, enabled, showAccelChar,
                      font, topIndexOffset, bottomIndexOffset, themeDetails, nullptr);
}

namespace {

// Lines end at '\r'. Line feeds are removed first, so "\r\n" counts as one break. The result is
// the widest line and the summed heights; an empty text gives 0 by 0, and a break at the very end
// adds no line.
QSize LayoutLines(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, const QColor& gdipColor,
                  const QString& text, const QRect& rect, int x, bool draw, bool endEllipsis, bool enabled,
                  bool showAccelChar, const QFont* font, int topIndexOffset, int bottomIndexOffset,
                  const TThemeDetails* themeDetails, RunWidths* widths)
{
    QString rest = text;
    rest.remove(u'\n');
    int width = 0;
    int height = 0;
    int top = rect.y();
    qsizetype pos = 0;
    while (pos < rest.size()) {
        qsizetype cr = rest.indexOf(u'\r', pos);
        if (cr < 0)
            cr = rest.size();
        qsizetype start = pos;
        while (start < cr && rest[start] == QChar(1)) {
            ++start;
            ++height;
            ++top;
        }
        QRect lineRect = rect;
        // moveTop shifts the whole rectangle, so the bottom is set back to that of the caller.
        // Lines below the bottom are still laid out.
        lineRect.moveTop(top);
        lineRect.setBottom(rect.bottom());
        const QSize s = LayoutLine(canvas, graphics, gdipFont, gdipColor, rest.mid(start, cr - start), lineRect, x,
                                   draw, endEllipsis, enabled, showAccelChar, font, topIndexOffset, bottomIndexOffset,
                                   themeDetails, widths);
        width = std::max(width, s.width());
        height += s.height();
        top += s.height();
        pos = cr + 1;
    }
    return {width, height};
}

// The unbounded rectangle means that nothing is cut, so these are the full widths, and the runs
// recorded in widths are complete.
QSize MeasureLines(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, int bottomIndexOffset,
                   int topIndexOffset, const QFont* font, bool showAccelChar, const QString& text, RunWidths* widths)
{
    return LayoutLines(canvas, graphics, gdipFont, Qt::black, text, QRect(0, 0, kUnbounded, kUnbounded), 0, false,
                       false, true, showAccelChar, font, topIndexOffset, bottomIndexOffset, nullptr, widths);
}

} // namespace

QSize DrawFormattedTextLines(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, const QColor& gdipColor,
                             const QString& text, const QRect& rect, int x, bool draw, bool endEllipsis, bool enabled,
                             bool showAccelChar, const QFont* font, int topIndexOffset, int bottomIndexOffset,
                             const TThemeDetails* themeDetails)
{
    return LayoutLines(canvas, graphics, gdipFont, gdipColor, text, rect, x, draw, endEllipsis, enabled, showAccelChar,
                       font, topIndexOffset, bottomIndexOffset, themeDetails, nullptr);
}

QSize MeasureFormattedTextIn(QPainter* canvas, QPainter* graphics, const QFont* gdipFont, int bottomIndexOffset,
                             int topIndexOffset, const QFont* font, bool showAccelChar, const QString& text)
{
    return MeasureLines(canvas, graphics, gdipFont, bottomIndexOffset, topIndexOffset, font, showAccelChar, text,
                        nullptr);
}

QSize MeasureFormattedText(QPainter& canvas, const QString& text, bool showAccelChar, int bottomIndexOffset,
                           int topIndexOffset, const QFont* font)
{
    return MeasureFormattedTextIn(&canvas, nullptr, nullptr, bottomIndexOffset, topIndexOffset, font, showAccelChar,
                                  text);
}

QSize MeasureFormattedTextGP(QPainter* graphics, const QFont& gdipFont, const QString& text, int bottomIndexOffset,
                             int topIndexOffset, bool showAccelChar)
{
    return MeasureFormattedTextIn(nullptr, graphics, &gdipFont, bottomIndexOffset, topIndexOffset, nullptr,
                                  showAccelChar, text);
}

// With neither painter given, the text is measured at the resolution of the screen.
QSize MeasureFormattedText(const QFont& font, const QString& text, bool showAccelChar, int bottomIndexOffset,
                           int topIndexOffset)
{
    return MeasureFormattedTextIn(nullptr, nullptr, &font, bottomIndexOffset, topIndexOffset, &font, showAccelChar,
                                  text);
}

namespace {

// For a rectangle at 10, 100 wide, and a text of 40: right gives 110 - 40 - 1 = 69, centre gives
// 60 - 20 = 40. A text wider than the rectangle starts at its left edge, so that its beginning
// stays visible.
int AlignedX(const QRect& rect, int width, Qt::Alignment alignment)
{
    const int right = rect.x() + rect.width();
    int x = rect.x();
    if (alignment & Qt::AlignRight)
        x = right - width - 1;
    else if (alignment & Qt::AlignHCenter)
        x = (rect.x() + right) / 2 - width / 2;
    return std::max(x, rect.x());
}

// Right-aligned and centred text gets no ellipsis and is simply cut at the limit.
bool EllipsisApplies(const QRect& rect, int width, Qt::Alignment alignment, bool endEllipsis)
{
    return endEllipsis && !(alignment & (Qt::AlignRight | Qt::AlignHCenter)) && width > rect.width();
}

} // namespace

// Measures first, because the start position and the need for an ellipsis depend on the width.
// That width is the widest line's, and all lines start at the same x, so a text of several lines
// is aligned as a block.
void DrawFormattedTextRect(QPainter& canvas, const QString& text, const QRect& rect, Qt::Alignment alignment,
                           bool endEllipsis, bool enabled, bool showAccelChar, const QFont* font, int topIndexOffset,
                           int bottomIndexOffset, const TThemeDetails* themeDetails)
{
    RunWidths widths;
    const QSize size =
        MeasureLines(&canvas, nullptr, nullptr, bottomIndexOffset, topIndexOffset, font, showAccelChar, text, &widths);
    const QBrush savedBrush = canvas.brush();
    canvas.setBrush(Qt::NoBrush);
    // Has to stand between the two passes: without it the drawing pass would measure everything
    // again and append to the record.
    widths.Replay();
    LayoutLines(&canvas, nullptr, nullptr, Qt::black, text, rect, AlignedX(rect, size.width(), alignment), true,
                EllipsisApplies(rect, size.width(), alignment, endEllipsis), enabled, showAccelChar, font,
                topIndexOffset, bottomIndexOffset, themeDetails, &widths);
    canvas.setBrush(savedBrush);
}

void DrawFormattedTextRectGP(QPainter& graphics, const QFont& gdipFont, const QColor& gdipColor, int bottomIndexOffset,
                             int topIndexOffset, const QFont* font, bool showAccelChar, bool enabled, bool endEllipsis,
                             Qt::Alignment alignment, const QRect& rect, const QString& text)
{
    RunWidths widths;
    const QSize size = MeasureLines(nullptr, &graphics, &gdipFont, bottomIndexOffset, topIndexOffset, font,
                                    showAccelChar, text, &widths);
    widths.Replay();
    LayoutLines(nullptr, &graphics, &gdipFont, gdipColor, text, rect, AlignedX(rect, size.width(), alignment), true,
                EllipsisApplies(rect, size.width(), alignment, endEllipsis), enabled, showAccelChar, font,
                topIndexOffset, bottomIndexOffset, nullptr, &widths);
}

namespace {

// Windows-style path ellipsis: keep the last path component, shorten what precedes it.
QString PathEllipsis(const QString& line, const QFontMetrics& fm, int width)
{
    if (fm.horizontalAdvance(line) <= width)
        return line;
    const qsizetype slash = std::max(line.lastIndexOf(u'/'), line.lastIndexOf(u'\\'));
    // Without a separator, or with one just at the start, there is no head to shorten, so the end
    // is cut instead.
    if (slash <= 0)
        return fm.elidedText(line, Qt::ElideRight, width);
    const QString tail = line.mid(slash);
    QString head = line.left(slash);
    while (!head.isEmpty()) {
        // One character goes at a time, so the first candidate that fits keeps the most.
        // "C:/maps/old/plan.txt" is tried as "C:/maps/ol", the ellipsis and "/plan.txt", then with
        // "C:/maps/o", and so on until the head is empty.
        head.chop(1);
        const QString candidate = head + QChar(kEllipsis) + tail;
        if (fm.horizontalAdvance(candidate) <= width)
            return candidate;
    }
    // Even the last component alone is too wide here, so its end is given up as well.
    return fm.elidedText(QString(QChar(kEllipsis)) + tail, Qt::ElideRight, width);
}

} // namespace

// Draws text without markup through Qt's own layout; here '\n' separates the lines. The size is
// that of the text as shown, after any shortening, and calcOnly returns it without painting.
QSize DrawSimpleText(const QString& text, TTextLabelStyle style, QPainter& canvas,
                     const TThemeDetails* /*themeDetails*/, bool calcOnly, bool showAccelChar, bool enabled,
                     Qt::Alignment alignment, const QRect& rect)
{
    int flags = Qt::TextExpandTabs | static_cast<int>(alignment & Qt::AlignHorizontal_Mask) | Qt::AlignTop;
    flags |= showAccelChar ? Qt::TextShowMnemonic : 0;
    QString shown = text;
    if (style == tlsSimpleEndEllipsis || style == tlsSimplePathEllipsis) {
        const QFontMetrics fm = canvas.fontMetrics();
        QStringList lines = text.split(u'\n');
        // Shortened line by line, since eliding the whole string would treat several lines as one.
        for (QString& line : lines)
            line = style == tlsSimpleEndEllipsis ? fm.elidedText(line, Qt::ElideRight, rect.width())
                                                 : PathEllipsis(line, fm, rect.width());
        shown = lines.join(u'\n');
    }
    const QRect bounds = canvas.fontMetrics().boundingRect(rect, flags, shown);
    if (!calcOnly) {
        const QPen saved = canvas.pen();
        if (enabled) {
            canvas.drawText(rect, flags, shown);
        } else {
            // The light copy one pixel down and to the right goes first, so that the
            // shadow-coloured text lies over it and looks engraved.
            canvas.setPen(ColorToQColor(clBtnHighlight));
            canvas.drawText(rect.translated(1, 1), flags, shown);
            canvas.setPen(ColorToQColor(clBtnShadow));
            canvas.drawText(rect, flags, shown);
        }
        canvas.setPen(saved);
    }
    return {bounds.width() + 2, bounds.height()};
}

QSize MeasureLabelText(const QString& text, TTextLabelStyle style, QPainter& canvas, int bottomIndexOffset,
                       int topIndexOffset, bool showAccelChar, Qt::Alignment alignment, const QRect& rect)
{
    try {
        // The comparison relies on the order of TTextLabelStyle: the styles from tlsSimple on are
        // plain text, those before it are markup. DrawLabelText makes the same split.
        if (style >= tlsSimple)
            return DrawSimpleText(text, style, canvas, nullptr, true, showAccelChar, true, alignment, rect);
        return MeasureFormattedText(canvas, text, showAccelChar, bottomIndexOffset, topIndexOffset, nullptr);
    } catch (...) {
        // Text that cannot be laid out takes no room.
        return {};
    }
}

void DrawLabelText(const QString& text, TTextLabelStyle style, QPainter& canvas, bool transparent,
                   const TThemeDetails* themeDetails, int bottomIndexOffset, int topIndexOffset, bool showAccelChar,
                   bool enabled, Qt::Alignment alignment, const QRect& rect, QWidget* window)
{
    // The background is filled before the brush is cleared below, because without a parent window
    // the caller's brush is the fill.
    if (!transparent) {
        if (window && window->parentWidget())
            canvas.fillRect(rect, window->parentWidget()->palette().brush(QPalette::Window));
        else
            canvas.fillRect(rect, canvas.brush());
    }
    canvas.setBrush(Qt::NoBrush);
    canvas.setBackgroundMode(Qt::TransparentMode);
    if (style >= tlsSimple)
        DrawSimpleText(text, style, canvas, themeDetails, false, showAccelChar, enabled, alignment, rect);
    else
        DrawFormattedTextRect(canvas, text, rect, alignment, style == tlsFormattedEndEllipsis, enabled, showAccelChar,
                              nullptr, topIndexOffset, bottomIndexOffset, themeDetails);
}

// A doubled '&' stands for the character itself and is skipped as a pair: "A&&B &Save" gives 'S'.
// A mark at the very end has nothing to point at, and a text without an accelerator gives the null
// character.
QChar AccelCharOf(const QString& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&')
            continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        return text[i + 1];
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// TTextLabel

TTextLabel::TTextLabel(QWidget* parent) : QWidget(parent)
{
    resize(65, 17);
    // The label may leave its background unpainted when transparent, so Qt has to go on painting
    // what lies behind it.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setFocusPolicy(Qt::NoFocus);
}

TTextLabel::~TTextLabel() = default;

void TTextLabel::SetCaption(const QString& caption)
{
    if (caption_ == caption)
        return;
    caption_ = caption;
    UpdateShortcut();
    Remeasure();
    update();
}

// Alignment does not alter the measured size, so a repaint is enough.
void TTextLabel::SetAlignment(Qt::Alignment alignment)
{
    if (alignment_ != alignment) {
        alignment_ = alignment;
        update();
    }
}

void TTextLabel::SetAutoSize(bool value)
{
    if (autoSize_ != value) {
        autoSize_ = value;
        Remeasure();
    }
}

void TTextLabel::SetAutoHint(bool value)
{
    if (autoHint_ != value) {
        autoHint_ = value;
        Remeasure();
    }
}

void TTextLabel::SetStyle(TTextLabelStyle style)
{
    if (style_ != style) {
        style_ = style;
        Remeasure();
        update();
    }
}

// The '&' marks affect the shortcut, the width and the look, so all three are brought up to date.
void TTextLabel::SetShowAccelChar(bool value)
{
    if (showAccelChar_ != value) {
        showAccelChar_ = value;
        UpdateShortcut();
        Remeasure();
        update();
    }
}

void TTextLabel::SetFocusControl(QWidget* control)
{
    focusControl_ = control;
    UpdateShortcut();
}

void TTextLabel::SetTopIndexOffset(int value)
{
    if (topIndexOffset_ != value) {
        topIndexOffset_ = value;
        Remeasure();
        update();
    }
}

void TTextLabel::SetBottomIndexOffset(int value)
{
    if (bottomIndexOffset_ != value) {
        bottomIndexOffset_ = value;
        Remeasure();
        update();
    }
}

void TTextLabel::SetTransparent(bool value)
{
    if (transparent_ != value) {
        transparent_ = value;
        update();
    }
}

void TTextLabel::SetColor(const QColor& color)
{
    color_ = color;
    update();
}

void TTextLabel::Remeasure() { AdjustBounds(); }

// Measures the caption, then either resizes the label to it or, with a fixed size, offers the full
// text as a hint when it does not fit.
void TTextLabel::AdjustBounds()
{
    // resize below leads back here through resizeEvent; the flag stops that recursion.
    if (adjusting_)
        return;
    // Without a parent the measuring is put off; changeEvent and paintEvent take it up again.
    if (!parentWidget()) {
        measurePutOff_ = true;
        return;
    }
    measurePutOff_ = false;
    adjusting_ = true;
    try {
        // Measured at the label's own resolution, which an image does not have by default.
        QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
        const double dotsPerMeter = 100.0 / 2.54;
        // An image keeps its resolution in dots per metre: 96 dpi becomes 96 * 100 / 2.54, rounded
        // to 3780.
        scratch.setDotsPerMeterX(qRound(logicalDpiX() * dotsPerMeter));
        scratch.setDotsPerMeterY(qRound(logicalDpiY() * dotsPerMeter));
        QPainter canvas(&scratch);
        canvas.setFont(font());
        // The unbounded width keeps the ellipsis styles from shortening the text, so the result is
        // the room the whole caption needs.
        const QSize size = MeasureLabelText(caption_, style_, canvas, bottomIndexOffset_, topIndexOffset_,
                                            showAccelChar_, alignment_, QRect(0, 0, kUnbounded, height()));
        if (autoSize_) {
            // A label sized to its text shows all of it, so a hint would add nothing.
            resize(size);
            if (autoHint_)
                setToolTip(QString());
        } else if (autoHint_) {
            if (width() >= size.width() && height() >= size.height())
                setToolTip(QString());
            else
                setToolTip(style_ >= tlsSimple ? caption_ : MarkupToPlainText(caption_, true));
        }
    } catch (...) {
        // A text that cannot be measured keeps the label at its size and hint.
    }
    // Reached after an exception too, as the handler above swallows it; otherwise the label would
    // never be measured again.
    adjusting_ = false;
}

void TTextLabel::paintEvent(QPaintEvent*)
{
    if (measurePutOff_)
        AdjustBounds();
    QPainter canvas(this);
    // This brush is the background that DrawLabelText fills with, since no window is passed to it.
    // An invalid colour means the palette's window brush.
    canvas.setBrush(color_.isValid() ? QBrush(color_) : palette().brush(QPalette::Window));
    canvas.setFont(font());
    canvas.setPen(palette().color(QPalette::WindowText));
    DrawLabelText(caption_, style_, canvas, transparent_, nullptr, bottomIndexOffset_, topIndexOffset_, showAccelChar_,
                  isEnabled(), alignment_, rect(), nullptr);
}

void TTextLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    AdjustBounds();
}

void TTextLabel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    switch (event->type()) {
    case QEvent::FontChange: AdjustBounds(); break;
    // A disabled label gives up its shortcut and is drawn in the disabled look.
    case QEvent::EnabledChange:
        UpdateShortcut();
        update();
        break;
    case QEvent::ParentChange:
        if (measurePutOff_)
            AdjustBounds();
        break;
    default: break;
    }
}

void TTextLabel::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (OnMouseEnter)
        OnMouseEnter(this);
}

void TTextLabel::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (OnMouseLeave)
        OnMouseLeave(this);
}

void TTextLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // A release outside the label does not count as a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Click();
}

// The handler runs first, and focusControl_ is read after it, so a handler may still change or
// clear the control to be focused.
void TTextLabel::Click()
{
    if (OnClick)
        OnClick(this);
    if (focusControl_ && isEnabled())
        FocusTheControl();
}

// Shared by clicks and the shortcut. A control that is disabled or accepts no focus is left alone.
void TTextLabel::FocusTheControl()
{
    if (focusControl_ && focusControl_->isEnabled() && focusControl_->focusPolicy() != Qt::NoFocus)
        focusControl_->setFocus(Qt::ShortcutFocusReason);
}

// Has to run after any change of the caption, the accelerator setting, the focus control or the
// enabled state. The old shortcut is released first so that two are never held at once; an id of 0
// means none.
void TTextLabel::UpdateShortcut()
{
    if (shortcutId_ != 0) {
        releaseShortcut(shortcutId_);
        shortcutId_ = 0;
    }
    if (!focusControl_ || !showAccelChar_ || !isEnabled())
        return;
    // The markup is stripped first so that the letter after '&' is one the user sees: "$+b&Name"
    // becomes "&Name" and gives Alt+N.
    const QChar accel = AccelCharOf(MarkupToPlainText(caption_, true));
    if (accel.isNull())
        return;
    shortcutId_ = grabShortcut(QKeySequence(QString(QStringLiteral("Alt+")) + accel.toUpper()));
}

bool TTextLabel::event(QEvent* event)
{
    if (event->type() == QEvent::Shortcut) {
        auto* se = static_cast<QShortcutEvent*>(event);
        // The shortcut moves the focus without calling OnClick. Events for other ids go on to
        // QWidget.
        if (se->shortcutId() == shortcutId_) {
            FocusTheControl();
            return true;
        }
    }
    return QWidget::event(event);
}

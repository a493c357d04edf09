// Formatted text: plain-text conversion, layout of escapes (checked on rendered pixels) and the
// text label's measuring, hint and accelerator.
#include "FrmtText.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QFont TestFont()
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(14);
    return f;
}

// Renders text on white with black as the starting colour.
QImage Render(const QString& text, bool enabled = true, QSize size = {200, 40}, bool endEllipsis = false)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::black);
    const QFont f = TestFont();
    DrawFormattedTextRect(p, text, QRect(QPoint(0, 0), size), Qt::AlignLeft, endEllipsis, enabled, true, &f);
    return img;
}

// Bounding box of pixels matching pred, within columns [x0, x1).
template <class Pred>
QRect InkBox(const QImage& img, Pred pred, int x0 = 0, int x1 = -1)
{
    if (x1 < 0)
        x1 = img.width();
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = x0; x < x1; ++x)
            if (pred(QColor(img.pixel(x, y))))
                box |= QRect(x, y, 1, 1);
    return box;
}

bool IsInk(QColor c) { return c != QColor(Qt::white); }

int Width(const QString& text) { return MeasureFormattedText(TestFont(), text, true).width(); }

} // namespace

TEST(FrmtText, PlainText)
{
    struct Case {
        const char16_t* text;
        bool drop;
        const char16_t* plain;
    };
    const Case cases[] = {
        {u"m$^2", false, u"m2"},
        {u"s$1", false, u"s1"},
        {u"H$_2$~O", false, u"H2O"},
        {u"10$%", false, u"10"},
        {u"abc$", false, u"abc"},
        {u"$$5", false, u"$5"},
        {u"$q", false, u""},
        {u"$f78", false, u"\u215E"},
        {u"$f11", false, u""},
        {u"$x41", false, u"A"},
        {u"$u0009", false, u""},
        {u"$u0416x", false, u"\u0416x"},
        {u"$c00FF00green", false, u"green"},
        {u"$i1Ctrl$iw", false, u"Ctrl"},
        {u"$+bB$*b", false, u"B"},
        {u"$e$m$n$o$-", false, u"...*NОм-"},
        {u"&Save", true, u"&Save"},
        {u"a$&b", false, u"a&b"},
        {u"a$&b", true, u"ab"},
        {u"\x01line\rnext", false, u"\x01line\rnext"},
        {u"x$0y", false, u"xy"},
        {u"$i", false, u""},
        {u"$c12", false, u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkupToPlainText(QString::fromUtf16(c.text), c.drop), QString::fromUtf16(c.plain))
            << QString::fromUtf16(c.text).toStdString();
}

TEST(FrmtText, DrawnCharactersMatchTheirPlainForms)
{
    // Escapes that draw a character draw exactly that character: equal widths.
    struct Case {
        const char16_t* markup;
        const char16_t* drawn;
    };
    const Case cases[] = {
        {u"10$%", u"10\u2030"}, {u"$f78", u"\u215E"}, {u"$x41", u"A"},    {u"abc$", u"abc"},  {u"a$q", u"a"},
        {u"a$f11", u"a"},       {u"a$u0009", u"a"},   {u"$e", u"\u2026"}, {u"$d", u"\u2206"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Width(QString::fromUtf16(c.markup)), Width(QString::fromUtf16(c.drawn)))
            << QString::fromUtf16(c.markup).toStdString();
}

TEST(FrmtText, SuperscriptAndSubscriptMoveVertically)
{
    const int mWidth = Width(QStringLiteral("m"));
    {
        const QImage img = Render(QStringLiteral("m$^2"));
        const QRect base = InkBox(img, IsInk, 0, mWidth - 1);
        const QRect sup = InkBox(img, IsInk, mWidth + 1);
        ASSERT_FALSE(sup.isEmpty());
        EXPECT_LT(sup.top(), base.top());
    }
    {
        const int hWidth = Width(QStringLiteral("H"));
        const QImage img = Render(QStringLiteral("H$_2$~O"));
        const QRect h = InkBox(img, IsInk, 0, hWidth - 1);
        const QRect sub = InkBox(img, IsInk, hWidth + 1, hWidth + Width(QStringLiteral("2")) - 1);
        ASSERT_FALSE(sub.isEmpty());
        EXPECT_GT(sub.bottom(), h.bottom());
    }
    // s$1 shows a superscript "-1"; $^x$1 continues the superscript with the digit 1.
    EXPECT_GT(Width(QStringLiteral("s$1")), Width(QStringLiteral("s$^1")));
    EXPECT_EQ(Width(QStringLiteral("$^x$1")), Width(QStringLiteral("$^x1")));
}

TEST(FrmtText, ColourEscapes)
{
    auto near = [](QColor want) {
        return [want](QColor c) {
            return std::abs(c.red() - want.red()) < 40 && std::abs(c.green() - want.green()) < 40
                   && std::abs(c.blue() - want.blue()) < 40 && c != QColor(Qt::white);
        };
    };
    struct Case {
        const char16_t* text;
        QColor colour;
    };
    const Case cases[] = {
        {u"$c00FF00green", QColor(0, 255, 0)},
        {u"$cFFxxxxREDish", QColor(255, 0, 0)},
        {u"$i1Ctrl", QColor(0, 0, 128)},
        {u"$icRed", QColor(255, 0, 0)},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text) + QStringLiteral("WWWW");
        const QImage img = Render(text);
        EXPECT_FALSE(InkBox(img, near(c.colour)).isEmpty()) << text.toStdString();
    }
    // After $iw the text continues in the window-text colour; disabled text is grey only.
    const QImage disabled = Render(QStringLiteral("$i1Ctrl$iwWWW$cFF0000MM"), false);
    const QRect coloured = InkBox(
        disabled, [](QColor c) { return std::abs(c.red() - c.blue()) > 8 || std::abs(c.red() - c.green()) > 8; });
    EXPECT_FALSE(InkBox(disabled, IsInk).isEmpty());
    EXPECT_TRUE(coloured.isEmpty());
}

TEST(FrmtText, LinesAndLeadingOnes)
{
    const QFont f = TestFont();
    const QSize one = MeasureFormattedText(f, QStringLiteral("abc"), true);
    const QSize lifted = MeasureFormattedText(f,
                                              QStringLiteral("\x01\x01"
                                                             "abc"),
                                              true);
    EXPECT_EQ(lifted.height(), one.height() + 2);
    const QSize two = MeasureFormattedText(f, QStringLiteral("abc\r\nlonger line"), true);
    EXPECT_EQ(two.height(), 2 * one.height());
    EXPECT_EQ(two.width(), MeasureFormattedText(f, QStringLiteral("longer line"), true).width());
    EXPECT_EQ(MeasureFormattedText(f, QString(), true), QSize(0, 0));
    // Offsets above 2 add their excess to the line height.
    EXPECT_EQ(MeasureFormattedText(f, QStringLiteral("abc"), true, 5, 4).height(), one.height() + 5);
}

TEST(FrmtText, EndEllipsisStaysInsideTheRectangle)
{
    const QString text = QStringLiteral("A rather long caption that cannot fit");
    const QImage img = Render(text, true, {80, 20}, true);
    const QRect ink = InkBox(img, IsInk);
    EXPECT_LT(ink.right(), 80);
    QImage scratch(10, 10, QImage::Format_RGB32);
    QPainter p(&scratch);
    const QFont f = TestFont();
    const QSize drawn = DrawFormattedText(&p, nullptr, nullptr, Qt::black, text, QRect(0, 0, 80, 20), 0, true, true,
                                          true, true, &f, 2, 2, nullptr);
    EXPECT_LE(drawn.width(), 80);
    // The last thing drawn is the ellipsis: its width equals that of the prefix plus "…" run.
    EXPECT_GT(drawn.width(), Width(QStringLiteral("\u2026")));
}

TEST(FrmtText, AcceleratorUnderlinesWithoutWidth)
{
    EXPECT_EQ(Width(QStringLiteral("&Save")), Width(QStringLiteral("Save")));
    EXPECT_GT(MeasureFormattedText(TestFont(), QStringLiteral("&Save"), false).width(), Width(QStringLiteral("Save")));
    const QImage plain = Render(QStringLiteral("Save"));
    const QImage accel = Render(QStringLiteral("&Save"));
    EXPECT_NE(plain, accel); // the underline
    EXPECT_EQ(AccelCharOf(QStringLiteral("&Save")), QChar(u'S'));
    EXPECT_EQ(AccelCharOf(QStringLiteral("a&&b")), QChar());
}

TEST(TextLabel, AutoHintWhenCaptionDoesNotFit)
{
    QWidget parent;
    TTextLabel label(&parent);
    parent.show();
    label.setFont(TestFont());
    label.SetAutoSize(false);
    label.resize(30, 17);
    label.SetCaption(QStringLiteral("$i1Длинная$iw подпись"));
    EXPECT_EQ(label.Hint(), QStringLiteral("Длинная подпись"));
    label.resize(400, 40);
    EXPECT_EQ(label.Hint(), QString());
}

TEST(TextLabel, AutoSizeFollowsMeasuredText)
{
    QWidget parent;
    TTextLabel label(&parent);
    EXPECT_EQ(label.size(), QSize(65, 17));
    label.setFont(TestFont());
    label.SetCaption(QStringLiteral("Имя проекта:"));
    EXPECT_EQ(label.size(), MeasureFormattedText(TestFont(), QStringLiteral("Имя проекта:"), true));
    // Without a parent measuring is put off until the label can measure.
    TTextLabel orphan;
    orphan.SetCaption(QStringLiteral("Some text"));
    EXPECT_EQ(orphan.size(), QSize(65, 17));
}

TEST(TextLabel, AcceleratorFocusesTheFocusControl)
{
    QWidget form;
    TTextLabel label(&form);
    QLineEdit other(&form);
    QLineEdit target(&form);
    label.SetCaption(QStringLiteral("&Save"));
    label.SetFocusControl(&target);
    form.show();
    QApplication::setActiveWindow(&form);
    other.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QTest::keyClick(&form, Qt::Key_S, Qt::AltModifier);
    EXPECT_TRUE(target.hasFocus());
    other.setFocus();
    label.Click();
    EXPECT_TRUE(target.hasFocus());
}

// Text drawn on a high-resolution device (a print or export image) in a font given by the caller
// is measured at that device's resolution: at the screen's, point-sized glyphs would overlap.
TEST(FrmtText, MeasuresAtThePaintersResolution)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPointSize(10);
    const QString text = QStringLiteral("WWWW$+bWW$*b m$^2");
    auto widthAt = [&](int dpi) {
        QImage img(10, 10, QImage::Format_RGB32);
        img.setDotsPerMeterX(qRound(dpi * 100 / 2.54));
        img.setDotsPerMeterY(qRound(dpi * 100 / 2.54));
        QPainter p(&img);
        return MeasureFormattedText(p, text, true, 2, 2, &f).width();
    };
    const int w96 = widthAt(96);
    const int w288 = widthAt(288);
    EXPECT_NEAR(double(w288) / w96, 3.0, 0.25) << w96 << " " << w288;

    // What is drawn at 288 dpi spans the measured width, not the screen's.
    QImage img(1200, 120, QImage::Format_RGB32);
    img.setDotsPerMeterX(qRound(288 * 100 / 2.54));
    img.setDotsPerMeterY(qRound(288 * 100 / 2.54));
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::black);
    DrawFormattedTextRect(p, text, img.rect(), Qt::AlignLeft, false, true, true, &f);
    p.end();
    const QRect ink = InkBox(img, IsInk);
    EXPECT_NEAR(ink.right(), w288, w288 / 10);
}

// Drawing in a rectangle reuses what its measuring pass found; the picture must be the one that
// measuring and then drawing the lines afresh gives, also where the two passes split the text
// differently (a disabled text ignores colour codes) and where the line overflows into the
// ellipsis, letter by letter.
TEST(FrmtText, RectangleDrawingMatchesMeasuringThenDrawing)
{
    struct Case {
        const char16_t* text;
        bool enabled;
        int width;
        bool endEllipsis;
    };
    const Case cases[] = {
        {u"Используйте клавишу $i1Ctrl$iw для пропорционального растяжения", true, 230, true},
        {u"Используйте клавишу $i1Ctrl$iw для пропорционального растяжения", false, 230, true},
        {u"H$_2$~O: 5$% $cFF8000оранжевый$i0 текст и ещё текст", false, 150, true},
        {u"&Сохранить $+bпроект$*b $e и $+iещё$*i раз", true, 400, false},
        {u"&Сохранить $+bпроект$*b $e и $+iещё$*i раз", true, 120, true},
        {u"Площадь 5 м$^2$~ и $^мм мм$~\rпериметр $+u7$*u м", true, 400, false},
        {u"aaaa bbbb aaaa bbbb aaaa bbbb aaaa", true, 90, true},
        {u"\U0001D538\U0001D539 \U0001D538\U0001D539 \U0001D538\U0001D539 abc", true, 40, true},
    };
    const QFont f = TestFont();
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        const QRect rect(0, 0, c.width, 40);
        // The canvas path, then the antialiased one.
        for (const bool graphics : {false, true}) {
            QImage viaRect(c.width + 20, 40, QImage::Format_RGB32);
            viaRect.fill(Qt::white);
            QImage viaLines = viaRect;
            {
                QPainter p(&viaRect);
                p.setPen(Qt::black);
                if (graphics)
                    DrawFormattedTextRectGP(p, f, Qt::black, 2, 2, nullptr, true, c.enabled, c.endEllipsis,
                                            Qt::AlignLeft, rect, text);
                else
                    DrawFormattedTextRect(p, text, rect, Qt::AlignLeft, c.endEllipsis, c.enabled, true, &f);
            }
            {
                QPainter p(&viaLines);
                p.setPen(Qt::black);
                const int measured = graphics ? MeasureFormattedTextGP(&p, f, text).width()
                                              : MeasureFormattedText(p, text, true, 2, 2, &f).width();
                const bool ellipsis = c.endEllipsis && measured > c.width;
                if (graphics)
                    DrawFormattedTextLines(nullptr, &p, &f, Qt::black, text, rect, 0, true, ellipsis, c.enabled, true,
                                           nullptr, 2, 2, nullptr);
                else
                    DrawFormattedTextLines(&p, nullptr, nullptr, Qt::black, text, rect, 0, true, ellipsis, c.enabled,
                                           true, &f, 2, 2, nullptr);
            }
            EXPECT_TRUE(viaRect == viaLines) << graphics << ' ' << text.toStdString();
            EXPECT_TRUE(InkBox(viaRect, IsInk).isValid()) << graphics << ' ' << text.toStdString();
        }
    }
}

// An overflowing line is laid out letter by letter up to the first letter that would leave no
// room for the ellipsis and 10 pixels; each letter advances by its own width, however often the
// line repeats it.
TEST(FrmtText, OverflowAdvancesByEachLettersWidth)
{
    const QFont f = TestFont();
    QImage img(400, 40, QImage::Format_RGB32);
    QPainter p(&img);
    const QFontMetrics fm(f, &img);
    const QString ellipsis(QChar(u'\u2026'));
    const int reserve = fm.horizontalAdvance(ellipsis) + 10;
    for (const auto& [text, width] :
         {std::pair{u"mmiiWWii.mm,,", 60}, {u"iWiWiWiWiWiWiWiWiW", 70}, {u"ab ab ab ab ab ab", 55}}) {
        const QString s = QString::fromUtf16(text);
        ASSERT_GT(fm.horizontalAdvance(s) + reserve, width) << s.toStdString(); // it overflows
        int x = 0;
        for (qsizetype i = 0; i < s.size() && x + reserve < width; ++i)
            x += fm.horizontalAdvance(QString(s[i]));
        x += 1 + fm.horizontalAdvance(ellipsis) + 1; // the run's pixel, then the ellipsis run
        EXPECT_EQ(DrawFormattedText(&p, nullptr, nullptr, Qt::black, s, QRect(0, 0, width, 40), 0, true, true, true,
                                    true, &f, 2, 2, nullptr)
                      .width(),
                  x + 1)
            << s.toStdString();
    }
}

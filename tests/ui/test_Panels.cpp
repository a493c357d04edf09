/*
 * Exercises the panel, check box and image box widgets by setting properties and then reading back
 * geometry, click callbacks or the pixels of an offscreen picture. The pixel checks prefill the
 * image or choose strong palette colours, so that a painted pixel can be told from an untouched
 * one. Sizes that depend on the font are compared with other measured sizes rather than with fixed
 * numbers. Each test builds its own widgets, so the tests share no state and can run in any order.
 */
#include "Panels.h"

#include "StdImgs.h"

#include <QApplication>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

TEST(Panels, TextBufferIsCutToItsSize)
{
    // The size counts the terminator: 4 holds "Che" plus the null and returns 3, 1 has room for
    // the null alone, and 11 is the exact fit for ten characters. With 40 the result is still 10,
    // the length of the text and not of the buffer.
    const struct {
        int size;
        int count;
        const char16_t* text;
    } cases[] = {{4, 3, u"Che"}, {1, 0, u""}, {11, 10, u"CheckPanel"}, {40, 10, u"CheckPanel"}};
    TCheckPanel panel;
    for (const auto& c : cases) {
        char16_t buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(CopyTextToBuffer(panel.Caption(), buffer, c.size), c.count) << c.size;
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.text)) << c.size;
        EXPECT_EQ(buffer[c.count + 1], u'#'); // nothing written past the terminator
    }
    EXPECT_EQ(CopyTextToBuffer(u"x"_qs, nullptr, 4), 0);
}

TEST(Panels, EmptyGroupCaptionDrawsFrameFromTheMiddleOfTheBand)
{
    // With no caption the rectangle has no width but keeps the height of a text line, so the frame
    // still starts half a line down.
    TGroupPanel panel;
    panel.resize(120, 80);
    const QRect caption = panel.CaptionRect();
    EXPECT_EQ(caption.width(), 0);
    EXPECT_EQ(caption.height(), panel.fontMetrics().boundingRect(u"Gg"_qs).height());
    EXPECT_EQ(panel.FrameRect().top(), caption.height() / 2);

    panel.SetCaption(u"Параметры"_qs);
    const QRect withText = panel.CaptionRect();
    EXPECT_EQ(withText.left(), 8);
    EXPECT_GT(withText.width(), 10);
    // Painting does not raise and leaves the frame line inside the caption's band unpainted.
    QImage image(panel.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // The flags leave out the window background, which could otherwise cover the transparent fill
    // and hide the gap in the frame line.
    panel.render(&image, QPoint(), QRegion(), QWidget::DrawChildren); // no window background
    const int line = panel.FrameRect().top();
    // Glyphs may cross the line at some columns, so one unpainted pixel within the caption's width
    // is enough.
    int gaps = 0;
    for (int x = withText.left(); x <= withText.right(); ++x)
        gaps += qAlpha(image.pixel(x, line)) == 0;
    EXPECT_GT(gaps, 0);
    for (int x = withText.right() + 2; x < panel.width() - 4; ++x)
        EXPECT_NE(qAlpha(image.pixel(x, line)), 0) << x;
}

TEST(Panels, CheckPanelClickAndLoading)
{
    TCheckPanel panel;
    QObject* sender = nullptr;
    int clicks = 0;
    panel.SetOnClick([&](QObject* s) {
        sender = s;
        ++clicks;
    });
    // Between BeginLoading and Loaded a change of state is kept but does not fire OnClick.
    panel.BeginLoading();
    panel.SetChecked(true);
    panel.Loaded();
    EXPECT_TRUE(panel.Checked());
    EXPECT_EQ(clicks, 0);
    // The click lands on the inner button, yet the callback must receive the panel as sender.
    QTest::mouseClick(panel.CheckBox()->Button(), Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(sender, &panel);
    EXPECT_FALSE(panel.Checked());
    EXPECT_EQ(panel.CheckBox()->x(), 8);
    EXPECT_EQ(panel.contentsMargins().top(), panel.CheckBox()->height());
    EXPECT_EQ(panel.FrameRect().top(), panel.CheckBox()->height() / 2);
}

TEST(Panels, AutoCheckBoxSizesToCaption)
{
    TAutoCheckBox box;
    box.SetCaption({});
    const QSize mark = box.CheckMarkSize();
    EXPECT_EQ(box.size(), mark);
    box.SetCaption(u"x<sup>2</sup>"_qs);
    EXPECT_GE(box.height(), mark.height());
    EXPECT_GT(box.width(), box.TextLeft());
    const int width = box.width();
    // The extra width is added on top of the automatic one, so the difference is exactly 7.
    box.SetDeltaWidth(7);
    EXPECT_EQ(box.width(), width + 7);
    // A press beside the inner button toggles it and fires OnClick with the control as sender.
    QObject* sender = nullptr;
    box.SetOnClick([&](QObject* s) { sender = s; });
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(box.width() - 2, box.height() / 2));
    EXPECT_TRUE(box.Checked());
    EXPECT_EQ(sender, &box);
}

TEST(Panels, ImageListBoxIndexAndImages)
{
    TImageListBox box;
    box.SetImageIndex(-7);
    EXPECT_EQ(box.ImageIndex(), -1);
    auto images = std::make_unique<TCustomImageList>();
    images->SetSize(20, 12);
    // A 40 pixel strip cut into 20 pixel images gives indices 0 and 1. It contains no magenta, so
    // masking leaves the red opaque.
    QImage strip(40, 12, QImage::Format_ARGB32);
    strip.fill(Qt::red);
    images->AddMasked(strip, Qt::magenta);
    box.SetImages(images.get());
    EXPECT_EQ(box.size(), QSize(20, 12));
    box.SetImageIndex(1);
    QImage shot(box.size(), QImage::Format_ARGB32);
    box.render(&shot);
    EXPECT_EQ(shot.pixelColor(10, 6), QColor(Qt::red));
    // The same image is rendered into again, so the earlier red must be painted over and not
    // merely left undrawn.
    box.SetImageIndex(-7);
    box.render(&shot);
    EXPECT_NE(shot.pixelColor(10, 6), QColor(Qt::red));
    images.reset(); // the box forgets a destroyed list
    EXPECT_EQ(box.Images(), nullptr);
    box.render(&shot);
}

namespace {

int DarkPixels(const QImage& img)
{
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += qGray(img.pixel(x, y)) < 96;
    return n;
}

} // namespace

TEST(Panels, HeaderModeDrawsTheCaptionInTheTitleLook)
{
    TAutoCheckBox box;
    box.SetCaption(QStringLiteral("Заголовок группы"));
    // A fixed size keeps both grabs at 200 x 24, which makes their dark pixel counts comparable.
    box.SetAutoSize(false);
    box.resize(200, 24);
    const int plain = DarkPixels(box.grab().toImage());
    box.SetHeaderMode(true);
    const int header = DarkPixels(box.grab().toImage());
    EXPECT_GT(plain, 0);
    EXPECT_GT(header, plain); // the bolder title strokes
}

TEST(Panels, PanelExPaintsItsFrameAndTheParentRingOnly)
{
    QWidget parent;
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(10, 200, 30));
    parent.setPalette(pal);
    auto* panel = new TPanelEx(&parent);
    QPalette own = panel->palette();
    own.setColor(QPalette::Window, QColor(250, 0, 250));
    // Window and Base both get a colour unlike the parent's, so a fill made by the panel itself
    // would show up in the pixels below.
    own.setColor(QPalette::Base, QColor(250, 0, 250));
    panel->setPalette(own);
    panel->setAutoFillBackground(false);
    panel->setGeometry(0, 0, 60, 40);
    parent.resize(60, 40);
    EXPECT_EQ(panel->contentsRect(), QRect(2, 2, 56, 36));
    const QImage img = parent.grab().toImage();
    // The ring one pixel in shows the parent's background, the interior is never painted.
    EXPECT_EQ(img.pixelColor(1, 20), QColor(10, 200, 30));
    EXPECT_EQ(img.pixelColor(30, 1), QColor(10, 200, 30));
    EXPECT_EQ(img.pixelColor(58, 20), QColor(10, 200, 30));
    EXPECT_EQ(img.pixelColor(30, 20), QColor(10, 200, 30));
    EXPECT_NE(img.pixelColor(0, 20), QColor(10, 200, 30)); // the frame
    // Without AutoBorder the platform frame paints as set.
    panel->SetAutoBorder(false);
    panel->setFrameShape(QFrame::Box);
    panel->update();
    EXPECT_NE(parent.grab().toImage().pixelColor(0, 20), QColor(250, 0, 250));
}

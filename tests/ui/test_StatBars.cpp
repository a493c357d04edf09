// Status bar: auto-sized panels with granularity and least width, the one floating panel, the
// font rules of panels, and what painting puts where.
#include "StatBars.h"

#include <QImage>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

int MeasuredWidth(const TExStatusBar& bar, const QString& text)
{
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&scratch);
    p.setFont(bar.font());
    return MeasureLabelText(text, tlsFormattedEndEllipsis, p, 2, 2, false, Qt::AlignLeft, QRect()).width();
}

} // namespace

TEST(StatusBar, AutoSizeFollowsTheTextWithGranularity)
{
    TExStatusBar bar;
    bar.resize(400, 20);
    TExStatusPanel& p = bar.Panels().Add();
    p.SetText(QStringLiteral("Найдено файлов: 12"));
    const int needed = MeasuredWidth(bar, p.Text()) + 7;
    p.SetAutoSizeGranularity(10);
    // Start width, expected width after the re-layout.
    const struct {
        int start;
        int expected;
    } cases[] = {
        {needed - 10, needed + 10}, {needed + 10, needed + 10}, {needed + 20, needed + 20}, {needed + 21, needed + 10}};
    for (const auto& c : cases) {
        p.SetAutoSize(false);
        p.SetWidth(c.start);
        p.SetAutoSize(true);
        EXPECT_EQ(p.Width(), c.expected) << "from " << c.start;
    }
    p.SetAutoSizeGranularity(0);
    EXPECT_EQ(p.Width(), needed);
    p.SetMinAutoWidth(needed + 50);
    EXPECT_EQ(p.Width(), needed + 50);
    p.SetMinAutoWidth(-5);
    p.SetAutoSizeGranularity(-5);
    EXPECT_EQ(p.MinAutoWidth(), 0);
    EXPECT_EQ(p.AutoSizeGranularity(), 0);
    EXPECT_EQ(p.Width(), needed);
    // An owner-drawn panel is neither measured nor counted.
    TExStatusPanel& drawn = bar.Panels().Add();
    drawn.SetWidth(33);
    drawn.SetStyle(spsOwnerDraw);
    drawn.SetAutoSize(true);
    EXPECT_EQ(drawn.Width(), 33);
}

TEST(StatusBar, OneFloatingPanelTakesWhatIsLeft)
{
    TExStatusBar bar;
    bar.resize(300, 20);
    TExStatusPanel& a = bar.Panels().Add();
    TExStatusPanel& b = bar.Panels().Add();
    a.SetText(QStringLiteral("abc"));
    a.SetAutoSize(true);
    b.SetFloatSize(true);
    EXPECT_EQ(b.Width(), 300 - (a.Width() + 20 + 4) - 6);
    a.SetFloatSize(true);
    EXPECT_TRUE(a.FloatSize());
    EXPECT_FALSE(a.AutoSize());
    EXPECT_FALSE(b.FloatSize());
    a.SetAutoSize(true);
    EXPECT_FALSE(a.FloatSize());
    b.SetFloatSize(true);
    bar.resize(20, 20);
    bar.UpdatePanelWidths(); // a hidden bar gets its resize event only when shown
    EXPECT_EQ(b.Width(), 0);
    // The simple panel suspends the layout.
    bar.SetSimplePanel(true);
    const int kept = a.Width();
    a.SetText(QStringLiteral("a much longer text than before"));
    EXPECT_EQ(a.Width(), kept);
}

TEST(StatusBar, PanelFontsFollowTheBarUntilSet)
{
    TExStatusBar bar;
    TExStatusPanel& p = bar.Panels().Add();
    EXPECT_TRUE(p.ParentFont());
    QFont big = bar.font();
    big.setPointSize(big.pointSize() + 6);
    p.SetFont(big);
    EXPECT_FALSE(p.ParentFont());
    EXPECT_TRUE(p.IsFontStored());
    p.SetParentFont(true);
    EXPECT_TRUE(p.ParentFont());
    EXPECT_TRUE(SameFont(p.Font(), bar.font()));
    EXPECT_FALSE(p.IsFontStored());
    QFont bold = bar.font();
    bold.setBold(true);
    EXPECT_FALSE(SameFont(bold, bar.font()));
}

TEST(StatusBar, PaintsTheSimpleTextAndThePanelsText)
{
    TExStatusBar bar;
    bar.resize(300, 22);
    bar.SetSimplePanel(true);
    bar.SetSimpleText(QStringLiteral("$bВыражение не вычислено"));
    QImage plain(bar.size(), QImage::Format_ARGB32_Premultiplied);
    bar.render(&plain);
    bar.SetSimpleText(QString());
    QImage empty(bar.size(), QImage::Format_ARGB32_Premultiplied);
    bar.render(&empty);
    EXPECT_NE(plain, empty);
    // Owner-drawn panels reach the event with their rectangle.
    bar.SetSimplePanel(false);
    TExStatusPanel& p = bar.Panels().Add();
    p.SetWidth(100);
    p.SetStyle(spsOwnerDraw);
    QRect seen;
    bar.OnDrawPanel = [&](TExStatusBar*, TExStatusPanel* panel, QPainter&, const QRect& r) {
        EXPECT_EQ(panel, &p);
        seen = r;
    };
    QImage drawn(bar.size(), QImage::Format_ARGB32_Premultiplied);
    bar.render(&drawn);
    // The last panel ends client height - 6 before the right edge, shrunk by one pixel.
    EXPECT_EQ(seen, QRect(QPoint(1, 1), QPoint(300 - 22 + 6 - 2, 20)));
}

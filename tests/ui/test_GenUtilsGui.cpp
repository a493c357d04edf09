// The widget half of the general utilities: menu items from verbs and the painting helpers.
#include "GenUtilsGui.h"

#include <QAction>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QScrollBar>
#include <gtest/gtest.h>

namespace {

// A filled verb must reach the action field by field, while EmptyMenuVerb must give a hidden
// action with neither check mark nor shortcut.
TEST(GenUtilsMenu, ActionFromVerb)
{
    QObject owner;
    TMenuVerb verb;
    verb.Caption = QStringLiteral("Сохранить");
    verb.Checked = true;
    verb.Default = true;
    verb.Disabled = true;
    // The 0x4000 bit has to come out as Ctrl and the low part as the key: 0x4000 | 0x53 becomes
    // Ctrl+S below.
    verb.ShortCut = 0x4000 | 'S';
    verb.Visible = true;
    verb.ImageIndex = 7;
    QAction* action = CreateMenuItemFromVerb(verb, &owner);
    EXPECT_EQ(action->parent(), &owner);
    EXPECT_EQ(action->text(), verb.Caption);
    EXPECT_TRUE(action->isChecked());
    EXPECT_FALSE(action->isEnabled());
    EXPECT_TRUE(action->isVisible());
    EXPECT_TRUE(action->font().bold());
    EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    // The index travels as a dynamic property, so code that reads it must use this exact name.
    EXPECT_EQ(action->property("ImageIndex").toInt(), 7);

    QAction* empty = CreateMenuItemFromVerb(EmptyMenuVerb, &owner);
    EXPECT_FALSE(empty->isVisible());
    EXPECT_FALSE(empty->isCheckable());
    EXPECT_TRUE(empty->shortcut().isEmpty());
}

TEST(GenUtilsPaint, FillWindowBackground)
{
    QWidget widget;
    widget.resize(20, 10);
    // Larger than the 20 x 10 widget, so that paint spilling past it would show on the black.
    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        FillWindowBackground(&widget, painter, clRed);
    }
    EXPECT_EQ(image.pixelColor(19, 9), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(20, 10), QColor(0, 0, 0)); // only the widget's rectangle
    {
        // The first painter ended with its block; an image takes one active painter at a time.
        QPainter painter(&image);
        FillWindowBackground(&widget, painter, clDefault);
    }
    EXPECT_EQ(image.pixelColor(0, 0), ColorToQColor(clWindow));
}

TEST(GenUtilsPaint, ThemedScrollBars)
{
    QListWidget list;
    list.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list.resize(120, 90);
    list.show();
    QImage image(list.size(), QImage::Format_RGB32);
    // Magenta marks what has not been painted; the corner check below relies on it.
    image.fill(Qt::magenta);
    TScrollBarsDrawn drawn;
    {
        QPainter painter(&image);
        drawn = DrawThemedScrollBars(&list, painter);
    }
    EXPECT_TRUE(drawn.Horz);
    EXPECT_TRUE(drawn.Vert);
    // Just below the bottom of the vertical bar lies the square where both bars meet. It belongs
    // to neither bar, yet it must be painted too.
    const QPoint corner = list.verticalScrollBar()->mapTo(&list, QPoint(1, list.verticalScrollBar()->height() + 1));
    EXPECT_NE(image.pixelColor(corner), QColor(Qt::magenta));

    QListWidget bare;
    bare.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bare.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bare.show();
    QPainter painter(&image);
    drawn = DrawThemedScrollBars(&bare, painter);
    EXPECT_FALSE(drawn.Horz);
    EXPECT_FALSE(drawn.Vert);
    QWidget plain;
    drawn = DrawThemedScrollBars(&plain, painter);
    EXPECT_FALSE(drawn.Horz || drawn.Vert);
}

} // namespace

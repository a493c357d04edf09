/*
 * Checks how cursors are chosen, registered by name and number, measured as pictures and combined
 * with a caption or an image into one labelled cursor. Cursors are looked up by id through
 * CursorById, and GetCursorPicture gives the visible extent that MakeLabeledCursor's layout is
 * checked against. The labelled cursor has a single id, so building another replaces what that id
 * shows. Registered cursors and the caption switch are shared by the whole process, which is why
 * the fixture resets them after each test.
 */
#include "Cursors.h"

#include "StdImgs.h"

#include <QPainter>
#include <QPixmap>

#include <set>

#include <gtest/gtest.h>

namespace {

struct CursorsTest : ::testing::Test {
    void TearDown() override
    {
        // Captions are off by default for these tests; a test that turns them on must not change
        // the composite sizes expected by the next.
        ShowCursorCaptions = false;
        FinalizeCursors();
    }
};

// Paints only the top left quarter of a transparent pixmap, so the visible part is half the size
// each way: 16 by 16 for a size of 32.
QCursor SquareCursor(int size, QColor colour, int hot)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.fillRect(0, 0, size / 2, size / 2, colour);
    // Painting has to end before the pixmap is handed to the cursor.
    p.end();
    return QCursor(pixmap, hot, hot);
}

} // namespace

// When several keys are held, Shift wins over Ctrl and Ctrl over Alt: Shift with Ctrl gives 111,
// Ctrl with Alt gives 113.
TEST_F(CursorsTest, SelectionCursorFollowsShiftKeys)
{
    const struct {
        Qt::KeyboardModifiers shift;
        int id;
    } cases[] = {{Qt::NoModifier, 110},
                 {Qt::ShiftModifier, 111},
                 {Qt::ShiftModifier | Qt::ControlModifier, 111},
                 {Qt::ControlModifier, 113},
                 {Qt::ControlModifier | Qt::AltModifier, 113},
                 {Qt::AltModifier, 112}};
    for (const auto& c : cases)
        EXPECT_EQ(SelectionCursorForShift(c.shift), c.id) << int(c.shift);
}

// Several names may share an id, as CursorSize and CursorSizeAll do with -22, and an unknown name
// gives no id at all.
TEST_F(CursorsTest, RegisteredNames)
{
    RegisterCursors();
    EXPECT_EQ(CursorNameList().size(), 23u + 175u);
    EXPECT_EQ(CursorIdByName(u"CursorZoomIn"_qs), 102);
    EXPECT_EQ(CursorIdByName(u"CursorAimSolid"_qs), 251);
    EXPECT_EQ(CursorIdByName(u"CursorNumber9"_qs), 299);
    EXPECT_EQ(CursorIdByName(u"CursorSize"_qs), -22);
    EXPECT_EQ(CursorIdByName(u"CursorSizeAll"_qs), -22);
    EXPECT_EQ(CursorIdByName(u"CursorSelectingAdjustPointsMinus"_qs), 308);
    EXPECT_FALSE(CursorIdByName(u"CursorNowhere"_qs));
    EXPECT_EQ(CursorById(-21).shape(), Qt::PointingHandCursor);
    // Ids are unique among the custom cursors.
    std::set<int> ids;
    for (const auto& [id, suffix] : CustomCursors())
        EXPECT_TRUE(ids.insert(id).second) << suffix;
}

// An id nobody registered falls back to the arrow instead of failing.
TEST_F(CursorsTest, UnknownIdGivesDefaultCursor)
{
    EXPECT_EQ(CursorById(205).shape(), Qt::ArrowCursor);
    EXPECT_EQ(CursorById(-4).shape(), Qt::IBeamCursor);
}

TEST_F(CursorsTest, EveryStandardCursorHasAPicture)
{
    for (int id = -22; id <= 0; ++id) {
        if (id == -1 || id == -5)
            continue; // the blank cursor has no picture; -5 is no standard cursor
        const auto picture = GetCursorPicture(id);
        ASSERT_TRUE(picture) << id;
        EXPECT_GE(picture->Width, 16) << id;
        EXPECT_GT(picture->Height, 0) << id;
    }
    EXPECT_FALSE(GetCursorPicture(-1));
}

// The picture's size is that of the visible pixels, 16 of the pixmap's 32, while the hot spot
// keeps its place.
TEST_F(CursorsTest, PictureOfPixmapCursorKeepsHotSpotAndExtent)
{
    SetCursorById(200, SquareCursor(32, Qt::red, 3));
    const auto picture = GetCursorPicture(200);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->HotX, 3);
    EXPECT_EQ(picture->Width, 16);
    EXPECT_EQ(picture->Height, 16);
}

TEST_F(CursorsTest, LabeledCursorIsCachedByItsArguments)
{
    TCustomImageList images;
    images.SetSize(16, 16);
    QImage strip(32, 16, QImage::Format_ARGB32);
    strip.fill(Qt::blue);
    // The 32 by 16 strip is cut into two images of 16 by 16.
    images.AddMasked(strip, Qt::magenta);
    ASSERT_EQ(images.Count(), 2);

    EXPECT_EQ(MakeLabeledCursor({}, LabeledCursorId, 0, &images, 0), LabeledCursorId);
    // Read after the first call, so only the builds that follow are counted: two equal calls add
    // one, and a different image index adds another.
    const int before = LabeledCursorBuildCount();
    EXPECT_EQ(MakeLabeledCursor(u"Режим"_qs, -2, 1, &images, 0), LabeledCursorId);
    EXPECT_EQ(MakeLabeledCursor(u"Режим"_qs, -2, 1, &images, 0), LabeledCursorId);
    EXPECT_EQ(LabeledCursorBuildCount(), before + 1);
    // With captions off the caption makes no box: arrow 16 wide, image below, height >= width.
    const QPixmap composite = CursorById(LabeledCursorId).pixmap();
    const auto arrow = GetCursorPicture(-2);
    ASSERT_TRUE(arrow);
    // The image takes 16 + 2 = 18 pixels in width and is placed under the arrow, so the widths
    // compete while the heights add up.
    EXPECT_EQ(composite.width(), std::max(arrow->Width, 18));
    EXPECT_EQ(composite.height(), arrow->Height + 16 + 2);
    EXPECT_EQ(composite.toImage().pixelColor(2, arrow->Height + 2), QColor(Qt::blue));
    EXPECT_EQ(MakeLabeledCursor(u"Режим"_qs, -2, 1, &images, 1), LabeledCursorId);
    EXPECT_EQ(LabeledCursorBuildCount(), before + 2);
}

TEST_F(CursorsTest, CaptionBoxWidensTheComposite)
{
    ShowCursorCaptions = true;
    // There is no image list here, so the extra width comes from the caption box alone.
    ASSERT_EQ(MakeLabeledCursor(u"Удалить"_qs, -2, 4, nullptr, 5), LabeledCursorId);
    const QImage composite = CursorById(LabeledCursorId).pixmap().toImage();
    const auto arrow = GetCursorPicture(-2);
    ASSERT_TRUE(arrow);
    EXPECT_GT(composite.width(), arrow->Width + 4 + 10);
    EXPECT_GT(composite.height(), arrow->Height);
    // The box's fill (style 4) sits inside its frame.
    const QColor fill = composite.pixelColor(composite.width() - 2, composite.height() - 2);
    EXPECT_EQ(fill.alpha(), 0xE0);
}

// Id -1 is the blank cursor; with no picture to put a caption on, the call returns the base id
// unchanged.
TEST_F(CursorsTest, CursorWithoutPictureStaysPlain) { EXPECT_EQ(MakeLabeledCursor(u"x"_qs, -1, 0, nullptr, -1), -1); }

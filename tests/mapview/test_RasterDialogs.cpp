// The raster open and save dialogs: default extensions from the filter entry, and the preview
// pane's states over real, damaged and missing files.
#include "RasterDialogs.h"

#include "RasterFiles.h"
#include "Rasters.h"
#include "SysUtils.h"
#include "Contains.h"
#include "TestSupport.h"

#include <QFile>
#include <QToolButton>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The index counts description and mask pairs from one, so entry 2 covers "*.bmp;*.dib" and yields
// "bmp", the first of its masks. A wildcard in the extension ("*.*", "a?.t*") gives an empty
// result, and so does an index of zero, below zero or past the fifth entry.
TEST(RasterDialogs, DefaultExtensionOfAFilterEntry)
{
    const QString save = QStringLiteral("KelvoSoft Raster (*.rst)|*.rst|Windows Bitmap (*.bmp;*.dib)|*.bmp;*.dib|"
                                        "JPEG Image File (*.jpg;*.jpeg)|*.jpg;*.jpeg|Все файлы|*.*|Любой|a?.t*");
    struct Case {
        int index;
        const char* ext;
    } cases[] = {{1, "rst"}, {2, "bmp"}, {3, "jpg"}, {4, ""}, {5, ""}, {6, ""}, {0, ""}, {-2, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(FilterDefaultExt(save, c.index).toStdString(), c.ext) << c.index;
    // A mask without a dot has no extension to offer, even though the index is valid.
    EXPECT_EQ(FilterDefaultExt(QStringLiteral("Без маски|имя"), 1), QString());
}

TEST(RasterDialogs, SaveDialogTakesTheChosenEntrysExtension)
{
    TSaveRasterDialog dialog;
    // Sections 0 to 1 are the description and mask of the first entry in the general raster
    // filter. The save dialog must not begin with that pair.
    EXPECT_FALSE(dialog.Filter().startsWith(RasterFileFilter().section(u'|', 0, 1)));
    EXPECT_TRUE(dialog.Filter().startsWith(QStringLiteral("KelvoSoft Raster (*.rst)|*.rst|")));
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(QStringLiteral("map.bmp"));
    // Choosing entry 3 changes both the default suffix and the name already typed, so "map.bmp"
    // becomes "map.jpg".
    dialog.SetFilterIndex(3);
    EXPECT_EQ(dialog.FilterIndex(), 3);
    EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("jpg"));
    EXPECT_EQ(edit->text(), QStringLiteral("map.jpg"));
    // Without the automatic extension the default one stays.
    dialog.SetAutoDefaultExt(false);
    // Entry 2 would otherwise switch the suffix to "bmp"; "jpg" is left from the previous choice.
    dialog.SetFilterIndex(2);
    EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("jpg"));
}

// Each test gets a new fixture and so its own folder, which QTemporaryDir deletes together with
// the files when the fixture is destroyed.
struct RasterPreview : ::testing::Test {
    QTemporaryDir dir;
    QString good, damaged, missing;
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        good = dir.filePath(QStringLiteral("good.png"));
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(qRgb(200, 0, 0));
        ASSERT_TRUE(image.save(good, "PNG"));
        damaged = dir.filePath(QStringLiteral("damaged.png"));
        QFile file(damaged);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Only the first four bytes match a PNG signature, so the file exists and can be opened
        // but does not decode.
        file.write("\x89PNG not really");
        file.close();
        // Only the path is made; no file is ever written there.
        missing = dir.filePath(QStringLiteral("missing.png"));
    }
};

TEST_F(RasterPreview, WithoutAutoTheFileWaitsForView)
{
    TOpenRasterDialog dialog;
    dialog.AutoPreview = false;
    dialog.show();
    // With AutoPreview off, selecting a file schedules nothing, and the pane reports it as
    // unavailable until LoadSelection is called directly.
    dialog.SelectionChanged(good);
    EXPECT_FALSE(dialog.PreviewPending());
    EXPECT_FALSE(dialog.Available());
    EXPECT_EQ(dialog.InfoText(), QStringLiteral("(файл недоступен)"));
    dialog.LoadSelection();
    EXPECT_TRUE(dialog.Available());
    EXPECT_EQ(dialog.InfoText(), QStringLiteral("Изображение 30 x 20"));
    // The raster is drawn in the middle of the view, white around it.
    const QImage& shown = dialog.PreviewImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixel(shown.width() / 2, shown.height() / 2), qRgb(200, 0, 0));
    // The corner is white only while the view is larger than the 30 x 20 raster.
    EXPECT_EQ(shown.pixel(1, 1), qRgb(255, 255, 255));
    dialog.reject();
    EXPECT_FALSE(dialog.Available());
    EXPECT_TRUE(dialog.Raster().Empty());
}

TEST_F(RasterPreview, AutoPreviewStatesOfEachKindOfFile)
{
    // The rows share one dialog, so their order matters: the damaged file follows a good one and
    // must not keep its picture, and the last row checks recovery after two failures.
    struct Case {
        const QString* file;
        bool available;
        const char* info;
    } cases[] = {
        {&good, true, "Изображение 30 x 20"},
        {&damaged, false, "(файл недоступен)"},
        {&missing, false, "(файл недоступен)"},
        {&good, true, "Изображение 30 x 20"}, // back to a file seen before
    };
    TOpenRasterDialog dialog;
    dialog.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file->toStdString());
        dialog.SelectionChanged(*c.file);
        EXPECT_TRUE(dialog.PreviewPending());
        dialog.LoadSelection(); // what the timer does
        EXPECT_EQ(dialog.Available(), c.available);
        EXPECT_EQ(dialog.InfoText().toStdString(), c.info);
        EXPECT_EQ(dialog.Raster().Empty(), !c.available);
    }
}

// Another previewing dialog on the same base: a preview of text files, whose loading, release,
// information line and background are its own.
class TTextPreviewDialog : public TCustomPreviewDialog {
public:
    TTextPreviewDialog() : TCustomPreviewDialog(nullptr, false, QStringLiteral("Текст (*.txt)|*.txt")) {}
    QString Text;
    int Releases = 0;
    // This counts line breaks, not lines: "a\nb\n" gives 2, and a last line without a break would
    // not be counted.
    QString GetInfoText() const override { return QStringLiteral("Строк: %1").arg(Text.count(u'\n')); }
    TColor GetBackgroundColor() const override { return 0x00FFFF; }
    bool HasInformation() const override { return !Text.isEmpty(); }
    TFlatRect GetPreviewExtent() const override { return {0, 10, 10, 0}; }

protected:
    void LoadPreview() override
    {
        QFile file(LastFileName());
        // EAbort is how a loader refuses a file. Peeking detects an empty file without moving the
        // read position, so readAll still returns the whole text.
        if (!file.open(QIODevice::ReadOnly) || file.peek(1).isEmpty())
            throw EAbort();
        Text = QString::fromUtf8(file.readAll());
    }
    void ReleasePreview() override
    {
        Text.clear();
        ++Releases;
    }
};

TEST_F(RasterPreview, AnotherPreviewingDialogDerivesFromTheBase)
{
    const QString text = dir.filePath(QStringLiteral("notes.txt"));
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    // Each QFile is closed by its destructor at the end of the pass, so the bytes are on disk
    // before the dialog reads them.
    for (const auto& [path, bytes] : {std::pair{text, QByteArray("a\nb\n")}, std::pair{empty, QByteArray()}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    TTextPreviewDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.FilterIndex(), 1);
    dialog.SelectionChanged(text);
    dialog.LoadSelection();
    ASSERT_TRUE(dialog.Available());
    EXPECT_EQ(dialog.InfoText(), QStringLiteral("Строк: 2"));
    EXPECT_EQ(dialog.PreviewContainer().Color(), TColor(0x00FFFF));
    EXPECT_TRUE(dialog.InfoButton()->isEnabled());

    // Releases may already have happened during the first load, so the later check compares with
    // this count instead of a fixed number.
    const int releases = dialog.Releases;
    dialog.SelectionChanged(empty); // the dialog refuses it: not available, released
    dialog.LoadSelection();
    EXPECT_FALSE(dialog.Available());
    EXPECT_GT(dialog.Releases, releases);
    // LoadPreview throws before it assigns Text, so the old contents can only have been cleared by
    // ReleasePreview.
    EXPECT_TRUE(dialog.Text.isEmpty());
    // The message comes from the base; the override would have given a count of 0 here.
    EXPECT_EQ(dialog.InfoText(), QStringLiteral("(файл недоступен)"));
    EXPECT_FALSE(dialog.InfoButton()->isEnabled());
    dialog.reject();
}

} // namespace

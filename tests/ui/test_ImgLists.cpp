// Image lists: loading compressed and plain bitmap strips, the callback and its skips, the
// image library binding (stood in for by plain functions) and where the library is looked for.
#include "KelvoRes.h"
#include "KelvoResRegs.h"
#include "StdImgs.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// A w x h 24-bit bitmap file whose 16 x 16 cells have distinct colours; fuchsia marks a hole.
QByteArray BitmapFile(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y, QColor((x / 16) * 20, (y / 16) * 40, 100));
    image.setPixelColor(0, 0, QColor(255, 0, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

// The stored strip form: zlib(int32 count + bitmap file).
QByteArray CompressedStrip(const QByteArray& bmp)
{
    QByteArray raw(4, '\0');
    const int32_t n = static_cast<int32_t>(bmp.size());
    std::memcpy(raw.data(), &n, 4);
    raw += bmp;
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out(static_cast<qsizetype>(size), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.constData()),
              static_cast<uLong>(raw.size()), 9);
    out.resize(static_cast<qsizetype>(size));
    return out;
}

} // namespace

TEST(StandardImageList, LoadsStripsWithAndWithoutCallback)
{
    struct Case {
        int w, h;
        bool compressed;
        int images;
    };
    const Case cases[] = {{384, 16, true, 24}, {384, 16, false, 24}, {48, 32, true, 6}, {40, 20, true, 2}};
    for (const auto& c : cases) {
        TStandardImageList list;
        const QByteArray bmp = BitmapFile(c.w, c.h);
        list.LoadImagesFromData(c.compressed ? CompressedStrip(bmp) : bmp);
        EXPECT_EQ(list.Count(), c.images) << c.w << "x" << c.h;
        ASSERT_GT(list.Count(), 0);
        // Fuchsia became transparent.
        EXPECT_EQ(list.Image(0).toImage().pixelColor(0, 0).alpha(), 0);
        EXPECT_EQ(list.Image(0).toImage().pixelColor(1, 0).alpha(), 255);
    }
}

TEST(StandardImageList, CallbackSeesCellIndicesAndSkips)
{
    TStandardImageList list;
    std::vector<int> seen;
    list.LoadImagesFromData(CompressedStrip(BitmapFile(48, 32)),
                            [&](TCustomImageList*, int index, QPainter&, bool& skip) {
                                seen.push_back(index);
                                skip = index == 1;
                            });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(list.Count(), 5);
    // Cell 2 (column 2, row 0) is now image 1: its red channel tells the column.
    EXPECT_EQ(list.Image(1).toImage().pixelColor(5, 5).red(), 40);
    EXPECT_EQ(list.Image(2).toImage().pixelColor(5, 5).green(), 40); // cell 3: row 1
}

TEST(StandardImageList, BadDataAndMissingResource)
{
    TStandardImageList list;
    list.LoadImagesFromData(QByteArray("not a bitmap"));
    EXPECT_EQ(list.Count(), 0);
    // A compressed stream whose count exceeds its data falls back to a plain bitmap, which fails.
    QByteArray lying = CompressedStrip(BitmapFile(32, 16));
    lying[lying.size() / 2] = char(lying[lying.size() / 2] ^ 0x55);
    list.LoadImagesFromData(lying);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_THROW(list.LoadImagesFromResource(QStringLiteral("NOSUCHSTRIP")), EResNotFound);
}

namespace {

int g_gets = 0;
int g_releases = 0;
TImageListHandle* g_shared = nullptr;

TImageListHandle* StubGet()
{
    ++g_gets;
    return g_shared;
}
void StubRelease() { ++g_releases; }

} // namespace

TEST(KelvoImageList, SharesTheLibraryHandleAndReleasesOncePerInstance)
{
    auto data = std::make_shared<TImageListData>();
    data->Images.resize(3);
    TImageListHandle handle = data;
    g_shared = &handle;
    TImageLibraryBinding binding;
    binding.Loaded = true;
    binding.GetKelvoImageListHandle = &StubGet;
    binding.ReleaseKelvoImageListHandle = &StubRelease;
    SetImageLibraryBinding(binding);
    {
        TKelvoImageList a;
        TKelvoImageList b;
        EXPECT_EQ(a.Count(), 3);
        EXPECT_EQ(a.Handle(), b.Handle());
        EXPECT_TRUE(a.ShareImages());
    }
    EXPECT_EQ(g_gets, 2);
    EXPECT_EQ(g_releases, 2);
    EXPECT_EQ(handle->Images.size(), 3u); // the shared handle lives on
    SetImageLibraryBinding({});
    TKelvoImageList missing;
    EXPECT_EQ(missing.Count(), 0);
    EXPECT_EQ(missing.Width(), 16);
    // The shared list of the resources form.
    EXPECT_EQ(SharedImageList(), ImageResourcesForm()->ImageList());
    EXPECT_EQ(SharedImageList()->objectName(), QStringLiteral("ImageList"));
    ReleaseImageResources();
}

TEST(KelvoImageList, CommonFilesCopyWinsOverTheProgramFolder)
{
    testsupport::TempDir common;
    testsupport::TempDir program;
    const QString inProgram = ImagesDllFileName(program.path());
    EXPECT_EQ(GetImagesDllPath(common.path(), program.path()), inProgram);
    const QString bin = common.path() + QStringLiteral("/KelvoSoft/7.0/Bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    QFile f(ImagesDllFileName(bin));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(GetImagesDllPath(common.path(), program.path()), ImagesDllFileName(bin));
}

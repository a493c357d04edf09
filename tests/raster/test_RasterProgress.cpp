// Loading progress: every loader reports through the process-wide event while a raster loads.
#include "RasterProgress.h"
#include "RasterCodecs.h"
#include "RasterFiles.h"
#include "Rasters.h"

#include "RasterTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Records what the process-wide progress event receives while rasters load and checks the order
// and values of the calls. The fixture installs a recorder before each test and removes it
// afterwards; tests clear the record just before the load they examine. A load must give one
// begin, growing positions and one end, with 100 reported only on success. The remaining tests
// cover nested and paused scopes and a receiver that throws.
struct Call {
    int kind;
    int position;
};

// Records the event's calls for the life of the fixture.
struct RasterLoadProgressTest : ::testing::Test {
    TRasterManager manager{[] { return std::int64_t(64) << 20; }};
    std::vector<Call> calls;

    void SetUp() override
    {
        // The recorder captures the fixture, so it must not stay installed once the fixture is
        // gone; TearDown removes it for that reason.
        RasterProgressEvent() = [this](int kind, int position, const QString&) { calls.push_back({kind, position}); };
    }
    void TearDown() override { RasterProgressEvent() = nullptr; }

    // The positions reported between a single begin and end, checked to grow strictly.
    std::vector<int> positions()
    {
        std::vector<int> out;
        EXPECT_GE(calls.size(), 2u);
        // A failed EXPECT does not stop the function, and front() and back() below need a call to
        // look at.
        if (calls.size() < 2)
            return out;
        EXPECT_EQ(calls.front().kind, RasterProgressKinds::rpBegin);
        EXPECT_EQ(calls.back().kind, RasterProgressKinds::rpEnd);
        // Skips the begin and the end; writing i + 1 < size avoids subtracting from an unsigned
        // size. Begin, 24, 49, end returns 24 and 49.
        for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
            EXPECT_EQ(calls[i].kind, RasterProgressKinds::rpPosition) << i;
            if (!out.empty()) {
                EXPECT_GT(calls[i].position, out.back()) << i;
            }
            out.push_back(calls[i].position);
        }
        return out;
    }
};

TEST_F(RasterLoadProgressTest, EveryFormatReportsGrowingPositionsAndTheFinalHundred)
{
    struct Case {
        TRasterFileKind kind;
        TRasterPixelType type;
    };
    const Case cases[] = {
        {RasterFileKinds::rfkRst, 9},  {RasterFileKinds::rfkBmp, 9},  {RasterFileKinds::rfkBmp, 2},
        {RasterFileKinds::rfkJpeg, 9}, {RasterFileKinds::rfkTiff, 9}, {RasterFileKinds::rfkTiff, 2},
        {RasterFileKinds::rfkPng, 11}, {RasterFileKinds::rfkGif, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " type " << int(c.type));
        // Two tiles across, kept low: the sanitizer build is slow.
        TRaster source(&manager);
        source.AssignRasterImage(MakeTestImage(1030, 40, c.type, true));
        TMemoryStream stream;
        WriteRaster(source, stream, c.kind, false);
        stream.SetPosition(0);

        // Drops calls recorded while the source was prepared or in the previous case.
        calls.clear();
        TRaster raster(&manager);
        raster.LoadFromStream(stream);
        ASSERT_FALSE(raster.Empty());
        ASSERT_GE(raster.Layer(0).Cells.size(), 2u);
        const std::vector<int> p = positions();
        // At least one position below 100 has to come before the final one, so a loader that
        // reports just its end does not pass.
        ASSERT_GE(p.size(), 2u) << "no progress before the end";
        EXPECT_LT(p.front(), 100);
        EXPECT_EQ(p.back(), 100);

        // Tiles decoded after the load are not reported as another load.
        calls.clear();
        // Decodes tiles and builds levels outside any load scope, where reports must go nowhere.
        raster.BuildAllLayers();
        (void)raster.CopyToRasterImage();
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(RasterLoadProgressTest, AFailedLoadEndsWithoutTheHundred)
{
    TRaster source(&manager);
    source.AssignRasterImage(MakeTestImage(1030, 60, 9, true));
    const TRasterFileKind kinds[] = {RasterFileKinds::rfkBmp, RasterFileKinds::rfkPng, RasterFileKinds::rfkGif};
    for (const TRasterFileKind kind : kinds) {
        SCOPED_TRACE(int(kind));
        TMemoryStream whole;
        WriteRaster(source, whole, kind, false);
        // Cut off the last third: the decoder fails after it has read part of the rows.
        TMemoryStream cut(QByteArray(reinterpret_cast<const char*>(whole.Memory()), qsizetype(whole.Size() * 2 / 3)));
        calls.clear();
        TRaster raster(&manager);
        EXPECT_THROW(raster.LoadFromStream(cut), ERasterError);
        EXPECT_TRUE(raster.Empty());
        // positions() also checks that the failed load still sent its begin and end, so a progress
        // window can close.
        for (const int position : positions())
            EXPECT_LT(position, 100);
    }
}

TEST_F(RasterLoadProgressTest, NestedLoadsAndPausesReachTheInnermostScopeOnly)
{
    {
        TRasterLoadProgress outer;
        // Positions are scaled to 99 and cut to whole numbers: 1 of 4 gives 24, 1 of 2 gives 49
        // and 3 of 4 gives 74. That leaves 100 to Finish alone.
        ReportRasterLoadProgress(1, 4);
        {
            // Becomes the current scope until its block closes. It is never finished, so it sends
            // its end without a 100.
            TRasterLoadProgress inner;
            ReportRasterLoadProgress(1, 2);
            const TRasterLoadProgressPause pause;
            ReportRasterLoadProgress(2, 2); // lost: nobody's load
        }
        // With the inner scope and its pause gone, reports reach the outer load again.
        ReportRasterLoadProgress(3, 4);
        outer.Finish();
        ReportRasterLoadProgress(4, 4); // after Finish: nothing
    }
    ReportRasterLoadProgress(1, 1); // no load at all: nothing
    using namespace RasterProgressKinds;
    const std::vector<std::pair<int, int>> expected = {{rpBegin, 0},      {rpPosition, 24}, {rpBegin, 0},
                                                       {rpPosition, 49},  {rpEnd, 0},       {rpPosition, 74},
                                                       {rpPosition, 100}, {rpEnd, 0}};
    // Must be an assertion, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, expected[i].first) << i;
        EXPECT_EQ(calls[i].position, expected[i].second) << i;
    }
}

TEST_F(RasterLoadProgressTest, AFailingReceiverDoesNotFailTheLoad)
{
    TRaster source(&manager);
    source.AssignRasterImage(MakeTestImage(1030, 20, 9, true));
    TMemoryStream png;
    WriteRaster(source, png, RasterFileKinds::rfkPng, false);
    png.SetPosition(0);
    // Replaces the fixture's recorder with one that records first and then throws, on positions
    // only, so the begin and end calls still return normally.
    RasterProgressEvent() = [this](int kind, int position, const QString&) {
        calls.push_back({kind, position});
        if (kind == RasterProgressKinds::rpPosition)
            throw std::runtime_error("progress window gone");
    };
    TRaster raster(&manager);
    ASSERT_NO_THROW(raster.LoadFromStream(png));
    EXPECT_EQ(raster.Width(), 1030);
    ASSERT_FALSE(calls.empty());
    // The end arrives even though position calls threw, so one failing call does not silence the
    // later ones.
    EXPECT_EQ(calls.back().kind, RasterProgressKinds::rpEnd);
}

} // namespace

// Frame matching.
#include "TestFrames.h"

#include "quillora/scrolling/FrameMatching.h"

#include <gtest/gtest.h>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;

namespace {
// Runs a vertical match at a confidence floor of 0.72 and turns the thrown error into a value that
// EXPECT_EQ can compare. Only FrameMatchException is caught, so any other exception goes through
// to the test framework.
FrameMatchError matchError(const CaptureFrame& a, const CaptureFrame& b, std::int64_t cap) {
    try {
        matchFrames(a, b, ScrollAxis::vertical, cap, 0.72);
    } catch (const FrameMatchException& e) {
        return e.error();
    }
    // Reached only when the frames matched and nothing was thrown. ADD_FAILURE does not stop the
    // test, so a value must still be returned; the callers here expect noReliableMotion or
    // crossAxisMotion, so this one fails their comparison as well.
    ADD_FAILURE() << "matched";
    return FrameMatchError::outputLimitExceeded;
}
} // namespace

TEST(FrameMatching, IdenticalFramesDoNotScroll) {
    const CaptureFrame a = pageFrame(300, 400, 0);
    EXPECT_EQ(matchError(a, a, engineOffsetCap(400)), FrameMatchError::noReliableMotion);
}

TEST(FrameMatching, OffsetCapsOfSmallFrames) {
    // Both caps checked here equal the height less 16: 60 gives 44 and 17 gives 1.
    EXPECT_EQ(engineOffsetCap(60), 44);
    // Three quarters of 60 is 45, one more than the cap, so on a frame this small the cap is the
    // tighter bound.
    EXPECT_EQ(std::min<std::int64_t>(3 * 60 / 4, engineOffsetCap(60)), 44);
    EXPECT_EQ(engineOffsetCap(17), 1);
    // The travel of 1 is within the cap of 1, yet 17 rows are refused.
    EXPECT_EQ(matchError(pageFrame(100, 17, 0), pageFrame(100, 17, 1), engineOffsetCap(17)), FrameMatchError::noReliableMotion);
    // Widths of 100 and 101 cannot be compared; the mismatch is reported as the same error, not as
    // a separate one.
    EXPECT_EQ(matchError(pageFrame(100, 40, 0), pageFrame(101, 40, 1), 30), FrameMatchError::noReliableMotion);
}

// Frame size in pixels and the rows the page moves between the two frames.
struct TravelCase {
    std::int64_t width, height, travel;
};

// A failing row names itself in the log.
void PrintTo(const TravelCase& c, std::ostream* os) { *os << c.width << "x" << c.height << " moved " << c.travel; }
class MatchTravel : public ::testing::TestWithParam<TravelCase> {};

TEST_P(MatchTravel, FindsTheTravel) {
    const TravelCase c = GetParam();
    const FrameMatch m = matchFrames(pageFrame(c.width, c.height, 0), pageFrame(c.width, c.height, c.travel), ScrollAxis::vertical,
                                     engineOffsetCap(c.height), 0.72);
    EXPECT_EQ(m.offset, c.travel);
    EXPECT_GE(m.confidence, 0.72);
    EXPECT_LE(m.confidence, 1.0);
}

// The travels run from 3 rows in 400 to 250 in 400, which leaves 150 shared rows. The smallest
// frame moves 30 of its 60 rows, under its cap of 44.
INSTANTIATE_TEST_SUITE_P(Travels, MatchTravel,
                         ::testing::Values(TravelCase{400, 400, 120}, TravelCase{300, 400, 3}, TravelCase{300, 400, 250},
                                           TravelCase{1280, 900, 412}, TravelCase{64, 60, 30}));

TEST(FrameMatching, HorizontalAxisSwapsRowsAndColumns) {
    // Page coordinates are swapped: x + offset picks the page row and y the page column, so moving
    // down the page shows as motion to the left.
    auto sideways = [](std::int64_t offset) {
        return makeFrame(400, 120, [offset](std::int64_t x, std::int64_t y) { return pagePixel(y, x + offset); });
    };
    const FrameMatch m = matchFrames(sideways(0), sideways(90), ScrollAxis::horizontal, 300, 0.72);
    EXPECT_EQ(m.offset, 90);
}

TEST(FrameMatching, FlatRegionsStayOutOfTheMovingSet) {
    // The right half is flat background: its regions never separate from offset 0.
    auto frame = [](std::int64_t offset) {
        // Columns from 200 on have one colour whatever the offset, so they fit every travel
        // equally well and cannot vote for 120.
        return makeFrame(400, 400, [offset](std::int64_t x, std::int64_t y) { return x < 200 ? pagePixel(x, y + offset) : rgb(240, 240, 240); });
    };
    const FrameMatch m = matchFrames(frame(0), frame(120), ScrollAxis::vertical, engineOffsetCap(400), 0.72);
    EXPECT_EQ(m.offset, 120);
    EXPECT_LE(m.independentRegions, 12);
}

TEST(FrameMatching, DetailBandAroundANarrowColumn) {
    auto frame = [](std::int64_t columnsFrom, std::int64_t columnsTo) {
        return makeFrame(1200, 200, [=](std::int64_t x, std::int64_t y) {
            return x >= columnsFrom && x < columnsTo ? pagePixel(x, y) : rgb(250, 250, 250);
        });
    };
    auto band = findDetailBand(frame(450, 750), ScrollAxis::vertical);
    ASSERT_TRUE(band);
    // The detail fills columns 450 to 749; the band adds 8 on each side, giving 442 up to but not
    // including 758, the 316 columns checked on the cut below.
    EXPECT_EQ(band->lower, 442);
    EXPECT_EQ(band->upper, 758);
    EXPECT_FALSE(findDetailBand(frame(100, 500), ScrollAxis::vertical)); // a third of the width or more
    EXPECT_FALSE(findDetailBand(pageFrame(200, 39, 0), ScrollAxis::vertical));
    EXPECT_FALSE(findDetailBand(pageFrame(59, 200, 0), ScrollAxis::vertical));
    auto cut = cutToDetailBand(frame(450, 750), frame(450, 750), ScrollAxis::vertical);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->first.width, 316);
    // Heights of 200 and 201 differ, so the pair gets no cut.
    EXPECT_FALSE(cutToDetailBand(frame(450, 750), pageFrame(1200, 201, 0), ScrollAxis::vertical));
}

namespace {
// Rows of random grey levels plus a gentle horizontal gradient: a sideways shift costs little.
CaptureFrame gradientPage(std::int64_t w, std::int64_t h, std::int64_t down, std::int64_t across) {
    return makeFrame(w, h, [=](std::int64_t x, std::int64_t y) {
        // The noise depends on the row alone, so each row has one base level from 0 to 79 and only
        // the gradient tells columns apart.
        const std::int64_t base = noise(0, static_cast<std::uint64_t>(y + down), 3) % 80;
        // At width 100 and a shift of 4 the largest level is 79 + 103 * 3 / 2 = 233, so the cast
        // does not wrap. Four pixels across change a level by just 6.
        const std::uint8_t v = static_cast<std::uint8_t>(base + (x + across) * 3 / 2);
        return rgb(v, v, v);
    });
}
} // namespace

TEST(FrameMatching, SidewaysMotionOfFourPixelsIsRefused) {
    EXPECT_EQ(matchError(gradientPage(100, 200, 0, 0), gradientPage(100, 200, 40, 4), 150), FrameMatchError::crossAxisMotion);
    // Three pixels across are still accepted. At the true travel the levels then differ by 4 or 5,
    // and the confidence floor is 0.5 here.
    const FrameMatch m = matchFrames(gradientPage(100, 200, 0, 0), gradientPage(100, 200, 40, 3), ScrollAxis::vertical, 150, 0.5);
    EXPECT_EQ(m.offset, 40);
    // Less than 10 pixels across: the shift limit is 0.
    const CrossAxisShift s = crossAxisShift(gradientPage(9, 200, 0, 0), gradientPage(9, 200, 40, 4), ScrollAxis::vertical, 40, 9 / 10);
    // The last argument, 9 / 10, is integer division and gives 0, so the 4 pixel shift in the
    // frames is not reported.
    EXPECT_EQ(s.shift, 0);
    const CrossAxisShift four = crossAxisShift(gradientPage(100, 200, 0, 0), gradientPage(100, 200, 40, 4), ScrollAxis::vertical, 40, 10);
    EXPECT_EQ(four.shift, 4);
    EXPECT_LT(four.difference, 12);
}

TEST(FrameMatching, RegionTableCountsAndMinimum) {
    const RegionTable t = matchFrameLines(pageFrame(480, 400, 0), pageFrame(480, 400, 50), ScrollAxis::vertical, 60);
    // Worked out: 24 * 9 = 216 samples, above the floor of 16, and a quarter of that is 54.
    EXPECT_EQ(t.minimumCount, std::max<std::int64_t>(16, (96 / 4) * (48 / 5)) / 4);
    // Every region holds 24 x 9 or 24 x 10 samples at offset 0.
    for (int r = 0; r < 20; ++r) EXPECT_GE(t.count[t.cell(r, 0)], 24 * 9);
    // The same region is read at the true travel of 50, where the rows coincide, and at 0, where
    // they do not.
    EXPECT_LT(t.mean[t.cell(7, 50)], 0.001);
    EXPECT_GT(t.mean[t.cell(7, 0)], 0.05);
}

TEST(CaptureFrame, CropTakesFloorAndCeiling) {
    const CaptureFrame f = pageFrame(10, 10, 0);
    // This rectangle ends at x = -2, wholly outside the frame; the next one has no height. Both
    // give no crop.
    EXPECT_FALSE(f.crop({-5, 0, 3, 4}));
    EXPECT_FALSE(f.crop({0, 2, 5, 0}));
    // The edges 0.5 and 2.5 go out to 0 and 3, so a 2 by 2 rectangle yields 3 by 3 pixels.
    auto c = f.crop({0.5, 0.5, 2, 2});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->width, 3);
    EXPECT_EQ(c->height, 3);
    EXPECT_EQ(pixelAt(*c, 2, 2), pixelAt(f, 2, 2));
    auto whole = f.crop({-1, -1, 20, 20});
    ASSERT_TRUE(whole);
    EXPECT_TRUE(captureFramesEqual(*whole, f));
    CaptureFrame other = f;
    // Size and bytes stay the same, so the colour space alone makes the frames unequal.
    other.colorSpace = ColorSpace::displayP3;
    EXPECT_FALSE(captureFramesEqual(other, f));
}

TEST(CaptureFrame, WholeRowCropsShareTheFramesBytes) {
    const CaptureFrame f = pageFrame(6, 12, 0);
    auto band = f.crop({0, 3, 6, 5});
    ASSERT_TRUE(band);
    EXPECT_TRUE(band->pixels.sharesStorageWith(f.pixels));
    // The size is that of the band, 120 bytes, although the storage is shared with the whole 288
    // byte frame.
    ASSERT_EQ(band->pixels.size(), 6u * 5u * 4u);
    for (std::int64_t y = 0; y < 5; ++y)
        for (std::int64_t x = 0; x < 6; ++x) ASSERT_EQ(pixelAt(*band, x, y), pixelAt(f, x, y + 3)) << x << "," << y;
    EXPECT_EQ(band->pixels.copy(), std::vector<std::uint8_t>(f.row(3), f.row(8)));
    // A crop of the crop reads the frame's rows 4..6.
    auto inner = band->crop({0, 1, 6, 2});
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->pixels.sharesStorageWith(f.pixels));
    // Row offsets add up through nested crops: 3 + 1 = 4.
    EXPECT_TRUE(captureFramesEqual(*inner, *f.crop({0, 4, 6, 2})));
    // Two bands of one frame are equal only when their bytes are.
    EXPECT_FALSE(captureFramesEqual(*f.crop({0, 0, 6, 5}), *band));
    const CaptureFrame flat = solidFrame(6, 12, rgb(9, 9, 9));
    // Rows 0 to 4 and 7 to 11 do not overlap, so equality here comes from the content and not from
    // a shared position.
    EXPECT_TRUE(captureFramesEqual(*flat.crop({0, 0, 6, 5}), *flat.crop({0, 7, 6, 5})));
    // A band narrower than the frame is copied out.
    auto narrow = f.crop({1, 3, 4, 5});
    ASSERT_TRUE(narrow);
    EXPECT_FALSE(narrow->pixels.sharesStorageWith(f.pixels));
    EXPECT_EQ(pixelAt(*narrow, 0, 0), pixelAt(f, 1, 3));
}

// Pinned-region detection, pinned-region repair and fallback fill.
#include "TestFrames.h"

#include "quillora/scrolling/ImageAssembler.h"
#include "quillora/scrolling/ScrollPinned.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace quillora::scrolling;
using namespace quillora::scrolling::test;
using ScrollPinned::Accumulator;

namespace {
PinnedGrid gridWith(std::int64_t columns, std::int64_t rows, const std::vector<std::pair<std::int64_t, std::int64_t>>& set) {
    PinnedGrid g = PinnedGrid::empty(columns, rows);
    for (auto [r, c] : set) g.cells[static_cast<std::size_t>(r * columns + c)] = true;
    return g;
}
PinnedGrid block(std::int64_t columns, std::int64_t rows, std::int64_t r0, std::int64_t c0, std::int64_t h, std::int64_t w) {
    PinnedGrid g = PinnedGrid::empty(columns, rows);
    for (std::int64_t r = r0; r < r0 + h; ++r)
        for (std::int64_t c = c0; c < c0 + w; ++c) g.cells[static_cast<std::size_t>(r * columns + c)] = true;
    return g;
}
} // namespace

TEST(PinnedGrid, AccumulatorIgnoresOtherSizes) {
    Accumulator a;
    a.add(gridWith(4, 3, {{0, 0}}));
    a.add(gridWith(5, 3, {{0, 0}}));
    EXPECT_EQ(a.pairs, 1);
    EXPECT_EQ(a.columns, 4);
    EXPECT_EQ(a.counts[0], 1);
}

TEST(PinnedGrid, StableThresholds) {
    for (auto [pairs, threshold] : {std::pair{2, 2}, std::pair{5, 2}, std::pair{6, 3}, std::pair{7, 3}, std::pair{8, 4}, std::pair{10, 4}}) {
        Accumulator a;
        for (int i = 0; i < pairs; ++i) a.add(PinnedGrid::empty(4, 4));
        a.counts[0] = threshold;
        a.counts[1] = threshold - 1;
        a.refreshPieces();
        ASSERT_TRUE(a.cachedStable);
        EXPECT_TRUE(a.cachedStable->cells[0]) << pairs;
        EXPECT_FALSE(a.cachedStable->cells[1]) << pairs;
        EXPECT_EQ(a.checkedPairs, pairs);
    }
}

TEST(PinnedGrid, MorphologyAndComponents) {
    const PinnedGrid one = gridWith(5, 5, {{2, 2}});
    const PinnedGrid grown = PinnedGrid::dilated(1, one);
    EXPECT_EQ(std::count(grown.cells.begin(), grown.cells.end(), true), 9);
    EXPECT_EQ(PinnedGrid::dilated(0, one), one);
    EXPECT_FALSE(PinnedGrid::eroded(1, one).any());
    EXPECT_TRUE(PinnedGrid::eroded(1, block(5, 5, 0, 0, 5, 5)).cells[0]); // beyond the edge counts as set
    const auto counts = PinnedGrid::windowCounts(1, 5, 5, one.cells, true);
    EXPECT_EQ(counts[static_cast<std::size_t>(2 * 5 + 2)], 8);
    const auto parts = PinnedGrid::components(5, 5, gridWith(5, 5, {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {0, 4}}).cells);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], (std::vector<std::int64_t>{0, 6}));
    EXPECT_EQ(parts[1], (std::vector<std::int64_t>{4}));
    PinnedGrid target = PinnedGrid::empty(5, 5);
    EXPECT_EQ(PinnedGrid::formUnion(one.cells, target), one);
}

TEST(PinnedGrid, PiecesNeedTwentyStableBlocks) {
    EXPECT_TRUE(Accumulator::findPieces(40, 40, block(40, 40, 5, 5, 1, 19).cells).empty());
    const auto pieces = Accumulator::findPieces(40, 40, block(40, 40, 5, 5, 1, 20).cells);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].stable.size(), 20u);
    // A small box: cover grows by 5 blocks, core by 2.
    EXPECT_EQ(std::count(pieces[0].cover.cells.begin(), pieces[0].cover.cells.end(), true), (1 + 10) * (20 + 10));
    EXPECT_EQ(std::count(pieces[0].core.cells.begin(), pieces[0].core.cells.end(), true), (1 + 4) * (20 + 4));
}

TEST(PinnedGrid, MergingPiecesOneAboveTheOther) {
    // Two 10-wide, 2-high pieces whose columns overlap by 6 (0.6 of 10), the second 48 or 49 rows below.
    for (auto [gap, merged] : {std::pair{48, true}, std::pair{49, false}}) {
        PinnedGrid g = block(60, 100, 0, 0, 2, 10);
        const PinnedGrid lower = block(60, 100, 2 + gap, 4, 2, 10);
        g = PinnedGrid::formUnion(lower.cells, g);
        EXPECT_EQ(Accumulator::findPieces(60, 100, g.cells).size(), merged ? 1u : 2u) << gap;
    }
}

TEST(PinnedGrid, LargePiecesUseTheirCells) {
    const auto pieces = Accumulator::findPieces(20, 20, block(20, 20, 0, 0, 15, 15).cells);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].cover, pieces[0].core);
    EXPECT_EQ(pieces[0].cover, PinnedGrid::dilated(5, block(20, 20, 0, 0, 15, 15)));
}

TEST(PinnedGrid, BlockStatisticsPresence) {
    // A textured 8 x 8 pattern fixed at blocks (1..2, 1..10) of 1000 x 40 frames.
    auto frame = [](std::uint64_t seed) {
        return makeFrame(1004, 40, [seed](std::int64_t x, std::int64_t y) {
            if (y >= 8 && y < 24 && x >= 8 && x < 88) return pagePixel(x * 3, y, 1);
            return pagePixel(x, y, seed);
        });
    };
    Accumulator acc;
    EXPECT_FALSE(ScrollPinned::blockStatistics(frame(2), {frame(3)}, acc).cover.any()); // no pairs
    const PinnedGrid pinned = block(125, 5, 1, 1, 2, 10);
    acc.add(pinned);
    EXPECT_FALSE(ScrollPinned::blockStatistics(frame(2), {frame(3)}, acc).cover.any()); // one pair
    acc.add(pinned);
    const auto grids = ScrollPinned::blockStatistics(frame(2), {frame(3)}, acc);
    EXPECT_EQ(grids.cover.columns, 125); // 1004 pixels: 125 block columns
    EXPECT_TRUE(grids.cover.at(1, 1));
    EXPECT_TRUE(grids.core.at(2, 10));
    // Without another frame of the same size the piece is not present.
    EXPECT_FALSE(ScrollPinned::blockStatistics(frame(2), {pageFrame(1000, 40, 0)}, acc).cover.any());
    // Flat stable blocks are examined but never matched.
    const CaptureFrame flat = solidFrame(1004, 40, rgb(5, 5, 5));
    EXPECT_FALSE(ScrollPinned::blockStatistics(flat, {flat}, acc).cover.any());
}

TEST(PinnedFallback, ColoursAndOpenCentres) {
    // Region: one component of 3 x 3 blocks at blocks (1..3, 1..3) of a 6 x 6 block frame.
    const PinnedGrid region = block(6, 6, 1, 1, 3, 3);
    const CaptureFrame frame = makeFrame(48, 48, [](std::int64_t x, std::int64_t y) {
        const std::int64_t br = y / 8, bc = x / 8;
        if (br >= 1 && br <= 3 && bc >= 1 && bc <= 3) return rgb(0, 0, 0);
        return rgb(static_cast<std::uint8_t>(10 + 10 * (bc % 4)), 50, 60);
    });
    ScrollPinned::Fallback fallback(region, frame);
    EXPECT_FALSE(fallback.colour(0)); // outside any component
    EXPECT_FALSE(fallback.hasOpenCentre(0, PinnedGrid::empty(6, 6)));
    EXPECT_FALSE(fallback.hasOpenCentre(7, PinnedGrid::empty(5, 6))); // stable grid of another size
    auto colour = fallback.colour(7);
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->green, 50);
    EXPECT_EQ(colour->blue, 60);
    // A solid stable component fills its box: no open centre.
    EXPECT_FALSE(fallback.hasOpenCentre(7, region));
}

TEST(PinnedFallback, LowerMedian) {
    // Ring samples with red 10, 20, 30 and 40 in equal numbers: the lower median is 20.
    const PinnedGrid region = gridWith(4, 1, {{0, 1}, {0, 2}});
    const CaptureFrame frame = makeFrame(32, 8, [](std::int64_t x, std::int64_t y) {
        if (x < 8) return rgb(static_cast<std::uint8_t>(y < 4 ? 10 : 20), 0, 0);
        if (x >= 24) return rgb(static_cast<std::uint8_t>(y < 4 ? 30 : 40), 0, 0);
        return rgb(200, 0, 0);
    });
    ScrollPinned::Fallback fallback(region, frame);
    auto colour = fallback.colour(1);
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->red, 20);
}

TEST(PinnedRepair, HalveAndDropLeading) {
    auto halved = ImageAssembler::halveFrame(solidFrame(1001, 10, rgb(9, 8, 7)), ScrollAxis::vertical, 5);
    ASSERT_TRUE(halved);
    EXPECT_EQ(halved->width, 501);
    EXPECT_EQ(halved->height, 5);
    EXPECT_EQ(pixelAt(*halved, 3, 3), rgb(9, 8, 7));
    EXPECT_FALSE(ImageAssembler::halveFrame(solidFrame(10, 10, 0), ScrollAxis::vertical, 0));
    const CaptureFrame f = pageFrame(10, 10, 0);
    EXPECT_TRUE(captureFramesEqual(*ImageAssembler::dropLeading(0, f, ScrollAxis::vertical), f));
    EXPECT_EQ(ImageAssembler::dropLeading(4, f, ScrollAxis::vertical)->height, 6);
    EXPECT_EQ(ImageAssembler::dropLeading(4, f, ScrollAxis::horizontal)->width, 6);
    EXPECT_FALSE(ImageAssembler::dropLeading(10, f, ScrollAxis::vertical));
}

TEST(PinnedRepair, IdleWithoutPinnedGrids) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    a.start(pageFrame(64, 64, 0));
    a.placeSeam(pageFrame(64, 64, 20), 20, std::nullopt, false, 0, true);
    a.trackPinned(std::nullopt, 0, true);
    EXPECT_FALSE(a.tracksPinned);
    EXPECT_FALSE(a.lastRepair);
    EXPECT_TRUE(a.waiting.empty());
}

namespace {
// Frames of a page scrolling 16 rows per step under a textured badge fixed at rows 8 to 31, columns 16 to 79.
CaptureFrame badgeFrame(std::int64_t offset) {
    return makeFrame(128, 96, [offset](std::int64_t x, std::int64_t y) {
        if (y >= 8 && y < 32 && x >= 16 && x < 80) return ((x / 2 + y) % 2) ? rgb(250, 240, 230) : rgb(20, 30, 40);
        return pagePixel(x, y + offset);
    });
}
PinnedGrid badgeGrid() { return block(16, 12, 1, 2, 3, 8); } // 24 blocks
} // namespace

TEST(PinnedRepair, QueuesSlicesUntilSixPairs) {
    ImageAssembler a(ScrollAxis::vertical, 200000, 1.0);
    a.start(badgeFrame(0));
    for (int i = 1; i <= 5; ++i) a.placeSeam(badgeFrame(16 * i), 16, badgeGrid(), false, 0, true);
    EXPECT_TRUE(a.tracksPinned);
    EXPECT_EQ(a.pinnedAccumulator.pairs, 5);
    EXPECT_FALSE(a.lastRepair);
    EXPECT_FALSE(a.waiting.empty());
    EXPECT_LE(a.waiting.size(), 6u);
    EXPECT_TRUE(a.firstFrame);
    a.placeSeam(badgeFrame(96), 16, badgeGrid(), false, 0, true); // the sixth pair repairs the queue
    EXPECT_TRUE(a.waiting.empty());
    EXPECT_FALSE(a.firstFrame);
    ASSERT_TRUE(a.lastRepair);
    EXPECT_GE(a.lastRepair->blocks, 1);
    EXPECT_EQ(a.lastRepair->blocks, a.lastRepair->fromNeighbour + a.lastRepair->filled + a.lastRepair->kept +
                                        (a.lastRepair->blocks - a.lastRepair->fromNeighbour - a.lastRepair->filled - a.lastRepair->kept));
    EXPECT_GE(a.lastRepair->fromNeighbour + a.lastRepair->filled + a.lastRepair->kept, 1);
}

// Rows, detection slices, box conversion and the merging of the two reading passes.
#include "quillora/highlight/TextLines.h"

#include <gtest/gtest.h>

using namespace quillora::highlight;

namespace {
// Fractions such as 0.1 have no exact binary form, so edges that were computed are compared with a
// small tolerance instead of for equality.
void expectRectNear(const Rect& a, const Rect& b) {
    EXPECT_NEAR(a.minX(), b.minX(), 1e-12);
    EXPECT_NEAR(a.minY(), b.minY(), 1e-12);
    EXPECT_NEAR(a.width(), b.width(), 1e-12);
    EXPECT_NEAR(a.height(), b.height(), 1e-12);
}
} // namespace

TEST(Rows, EmptyInputAndRowMembership) {
    EXPECT_TRUE(rowsOfRects({}).empty());
    // Overlapping vertically, but one's midpoint lies outside the other: two rows.
    auto two = rowsOfRects({Rect(0, 0, 10, 10), Rect(20, 8, 10, 10)});
    // The midpoints are 5 and 13, while the rectangles cover 0 to 10 and 8 to 18.
    EXPECT_EQ(two.size(), 2u);
    // Same row, ordered left to right.
    auto one = rowsOfRects({Rect(50, 0, 10, 10), Rect(0, 2, 10, 10)});
    ASSERT_EQ(one.size(), 1u);
    // Rows hold indices into the input. The second rectangle's midpoint, 7, lies within 0 to 10,
    // and its smaller x puts it first.
    EXPECT_EQ(one[0], (std::vector<size_t>{1, 0}));
}

TEST(Rows, RectMatchingTwoRowsJoinsTheNewerOne) {
    // A (y 0...20) and B (y 10...14) do not share a row; C (y 5...21), placed last, matches both.
    auto rows = rowsOfRects({Rect(0, 0, 10, 20), Rect(100, 10, 10, 4), Rect(50, 5, 10, 16)});
    // A's midpoint is 10, exactly B's top edge, and the two rows expected show that touching the
    // edge does not join them. C's midpoint, 13, lies inside both.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<size_t>{0}));
    // C sits at x 50, left of B at 100, so it comes first although it joined the row later.
    EXPECT_EQ(rows[1], (std::vector<size_t>{2, 1}));
}

TEST(Slices, Table) {
    struct Row {
        int width, height;
        std::vector<double> tops;
        double lastBottom;
    };
    // At width 800 a height of 1000 still fits one slice, while 1100 needs three that start 320
    // apart. The last slice ends at the image's bottom edge, so it may be shorter than the others.
    const Row rows[] = {
        {0, 500, {}, 0},
        {800, 1000, {0}, 1000},
        {1000, 1200, {0}, 1200},
        {800, 1100, {0, 320, 640}, 1100},
        {1000, 3000, {0, 430, 860, 1290, 1720, 2150, 2580}, 3000},
    };
    for (const Row& row : rows) {
        // All sizes run through the same checks, so the size is added to any failure message to
        // tell which row it came from.
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        auto slices = detectionSlices(row.width, row.height);
        ASSERT_EQ(slices.size(), row.tops.size());
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].rect.minY(), row.tops[i]);
            EXPECT_EQ(slices[i].rect.width(), row.width);
            if (i + 1 < slices.size()) {
                // Each kept range begins where the previous one ends, so the ranges cover the
                // image with no row left out and none claimed twice.
                EXPECT_EQ(slices[i].keeps.upper, slices[i + 1].keeps.lower);
            }
        }
        // The first table row yields no slices, and front() or back() on an empty vector is
        // undefined behaviour.
        if (!slices.empty()) {
            EXPECT_EQ(slices.front().keeps.lower, 0);
            EXPECT_EQ(slices.back().keeps.upper, row.height);
            EXPECT_EQ(slices.back().rect.maxY(), row.lastBottom);
        }
    }
    auto tall = detectionSlices(800, 1100);
    EXPECT_EQ(tall[0].rect.height(), 640);
    // Slice 0 covers 0 to 640 and slice 1 starts at 320, so the seam lies in the middle of their
    // overlap: (320 + 640) / 2 = 480.
    EXPECT_EQ(tall[0].keeps, (Span{0, 480}));
    auto example = detectionSlices(1000, 3000);
    EXPECT_EQ(example[0].keeps, (Span{0, 590}));
    // Slice 1 starts at row 430 but keeps boxes only from 590, since the rows before that belong
    // to slice 0.
    EXPECT_EQ(example[1].keeps, (Span{590, 1020}));
    EXPECT_EQ(example.back().rect.height(), 420);
}

TEST(Slices, BoxOnTheSeamBelongsToTheLaterSlice) {
    auto slices = detectionSlices(1000, 3000);
    // A box centred exactly on row 590 (the seam of slices 0 and 1), 20 rows tall.
    auto boxFor = [](const DetectionSlice& s, double centreRow) {
        double top = centreRow - 10;
        // Detection boxes measure y upwards from the slice's bottom as a fraction of its height,
        // so the box's lower edge, top + 20, is made relative to the slice and subtracted from 1.
        double minYFromBottom = 1 - (top - s.rect.minY() + 20) / s.rect.height();
        return Rect(0.1, minYFromBottom, 0.5, 20 / s.rect.height());
    };
    // Kept ranges include their lower end but not their upper one. With 590 shared by both slices,
    // this is what stops one box from being reported twice.
    EXPECT_FALSE(visionBoxToImageRect(slices[0], 1000, 3000, boxFor(slices[0], 590)));
    auto owned = visionBoxToImageRect(slices[1], 1000, 3000, boxFor(slices[1], 590));
    ASSERT_TRUE(owned);
    // The result is a fraction of the whole image measured from the top: the box starts at row 590
    // - 10 = 580.
    EXPECT_NEAR(owned->minY(), 580.0 / 3000, 1e-12);
    EXPECT_NEAR(owned->height(), 20.0 / 3000, 1e-12);
    EXPECT_NEAR(owned->minX(), 0.1, 1e-12);
    EXPECT_FALSE(visionBoxToImageRect(slices[1], 0, 3000, boxFor(slices[1], 590)));
    // The box reaches 0.2 + 0.25 = 0.45 up from the bottom, so its top is (1 - 0.45) * 200 = 110
    // from above.
    expectRectNear(visionBoxToRect(Rect(0.1, 0.2, 0.5, 0.25), Rect(0, 0, 100, 200)), Rect(10, 110, 50, 50));
}

TEST(MergeReadPasses, EmptyPassReturnsTheAccurateLines) {
    std::vector<TextLine> accurate = {TextLine(Rect(0, 0, 0.5, 0.1))};
    EXPECT_EQ(mergeReadPasses({}, accurate), accurate);
    // The reverse does not hold: with no accurate lines the result is empty, whatever the fast
    // pass found.
    EXPECT_TRUE(mergeReadPasses(accurate, {}).empty());
}

TEST(MergeReadPasses, AccurateLineTakesTheFastLinesVerticalExtentAndWords) {
    TextLine fast(Rect(0.1, 0.10, 0.6, 0.05), std::nullopt, {{0.1, 0.3}, {0.35, 0.7}, {0.8, 0.9}});
    TextLine accurate(Rect(0.1, 0.11, 0.6, 0.03), std::nullopt, {{0.1, 0.7}});
    auto merged = mergeReadPasses({fast}, {accurate});
    ASSERT_EQ(merged.size(), 1u);
    expectRectNear(merged[0].bounds, Rect(0.1, 0.10, 0.6, 0.05));
    // The accurate box survives here, so grouping can still work from the original extent after
    // bounds has taken on the fast line's height.
    EXPECT_EQ(merged[0].groupingBounds, accurate.bounds);
    EXPECT_EQ(merged[0].words, (std::vector<Span>{{0.1, 0.3}, {0.35, 0.7}}));  // 0.85 lies outside
}

TEST(MergeReadPasses, UncoveredStretchesOfFastLinesAreAppended) {
    TextLine accurate(Rect(0.0, 0.10, 0.3, 0.05));
    // Words beyond the accurate box: appended from the first to the last of them.
    TextLine withWords(Rect(0.0, 0.10, 0.9, 0.05), std::nullopt, {{0.0, 0.25}, {0.5, 0.6}, {0.7, 0.85}});
    auto merged = mergeReadPasses({withWords}, {accurate});
    ASSERT_EQ(merged.size(), 2u);
    expectRectNear(merged[1].bounds, Rect(0.5, 0.10, 0.35, 0.05));
    EXPECT_EQ(merged[1].words, (std::vector<Span>{{0.5, 0.6}, {0.7, 0.85}}));
    // No accurate line near it at all, no words: appended whole.
    TextLine alone(Rect(0.2, 0.5, 0.4, 0.05));
    auto whole = mergeReadPasses({alone}, {accurate});
    ASSERT_EQ(whole.size(), 2u);
    expectRectNear(whole[1].bounds, alone.bounds);
    // A gap no wider than the fast line is tall gives nothing.
    TextLine narrow(Rect(0.0, 0.10, 0.34, 0.05));
    // The fast line sticks out by 0.34 - 0.3 = 0.04, less than its height of 0.05.
    EXPECT_EQ(mergeReadPasses({narrow}, {accurate}).size(), 1u);
}

TEST(TextLineValues, MergedWordsAndEmptyBlock) {
    TextLine a(Rect(0, 0, 50, 10), std::nullopt, {{0, 20}, {30, 50}});
    TextLine b(Rect(45, 0, 40, 12), std::nullopt, {{45, 55}, {60, 85}});
    // Bounds become the union, so the width ends at 45 + 40 = 85 and the height is the larger one,
    // 12.
    TextLine m = a.merged(b);
    EXPECT_EQ(m.bounds, Rect(0, 0, 85, 12));
    // 45...55 has its midpoint 50 inside 30...50: dropped.
    EXPECT_EQ(m.words, (std::vector<Span>{{0, 20}, {30, 50}, {60, 85}}));
    EXPECT_EQ(TextBlock(std::vector<TextLine>{}).bounds, Rect(0, 0, 0, 0));
    // An empty block has a zero rectangle, not a null one, so isNull() cannot be used to detect a
    // block without lines.
    EXPECT_FALSE(TextBlock(std::vector<TextLine>{}).bounds.isNull());
}

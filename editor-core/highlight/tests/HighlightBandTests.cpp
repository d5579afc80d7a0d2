// The line under the pointer, the bands of a stroke and the band helpers.
#include "quillora/highlight/HighlightBands.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::highlight;

namespace {
// Two columns of three lines each, 20 tall with a pitch of 30; each line has two words.
std::vector<TextLine> page() {
    std::vector<TextLine> lines;
    // Rows outside and columns inside put the left column at indices 0, 2, 4 and the right one at
    // 1, 3, 5. The stroke tests pick their start lines by these indices, so changing the loop
    // order breaks them.
    for (int row = 0; row < 3; ++row)
        for (double x : {100.0, 500.0}) {
            double y = 100 + row * 30;
            // In the left column the words cover 100 to 220 and 240 to 400, in the right one 500
            // to 620 and 640 to 800. The expected bands below are made of these edges.
            lines.emplace_back(Rect(x, y, 300, 20), std::nullopt, std::vector<Span>{{x, x + 120}, {x + 140, x + 300}});
        }
    return lines;
}
} // namespace

TEST(LineUnderPoint, AllowancesAroundTheLine) {
    TextBlock block({TextLine(Rect(100, 100, 200, 20))});
    EXPECT_TRUE(textLineUnderPoint({block}, {89, 110}, 1));   // 11 left: within 15
    EXPECT_FALSE(textLineUnderPoint({block}, {84, 110}, 1));  // 16 left
    TextBlock thin({TextLine(Rect(100, 100, 200, 4))});
    EXPECT_TRUE(textLineUnderPoint({thin}, {150, 97}, 1));
    EXPECT_FALSE(textLineUnderPoint({thin}, {150, 96}, 1));  // 4 above: allowance 3
    // The line starts at x 100 and the point is 25 to its left, one more than the block's margin.
    TextBlock tall({TextLine(Rect(100, 100, 200, 200))});
    EXPECT_FALSE(textLineUnderPoint({tall}, {75, 150}, 1));  // outside the block's 24-point margin
}

TEST(LineUnderPoint, NearerThenVerticallyCloserCentreWins) {
    // The upper line covers 100 to 110 and the lower 116 to 146, so y 113 ties on distance to the
    // edge, and the centres at 105 and 131 have to decide.
    TextLine upper(Rect(100, 100, 200, 10)), lower(Rect(100, 116, 200, 30));
    auto found = textLineUnderPoint({TextBlock({upper, lower})}, {200, 113}, 1);  // 3 from each
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bounds, upper.bounds);  // centre 8 away against 18
}

TEST(StrokeBands, AlongOneRowSnapsToWholeWords) {
    auto lines = page();
    const TextLine& start = lines[0];
    // A stroke that has not moved gives no band, even though it starts on a word.
    EXPECT_TRUE(bandsForStroke(start, lines, {150, 110}, {150, 110}).empty());
    // x 150 falls in the first word and 300 in the second, so the band grows to both outer edges,
    // 100 to 400.
    auto bands = bandsForStroke(start, lines, {150, 110}, {300, 112});
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0], Rect(100, 100, 300, 20));
    auto oneWord = bandsForStroke(start, lines, {110, 110}, {200, 110});
    ASSERT_EQ(oneWord.size(), 1u);
    EXPECT_EQ(oneWord[0], Rect(100, 100, 120, 20));
}

TEST(StrokeBands, DownPastTheLastRowTakesTheRestOfTheColumn) {
    auto lines = page();
    // The stroke starts in the second word, hence 240 to 400 on the first row. It ends at y 400,
    // below the last row's bottom at 180, so that row is taken whole although x 200 lies in its
    // first word. The right column's lines on the same rows add nothing.
    auto bands = bandsForStroke(lines[0], lines, {250, 110}, {200, 400});
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0], Rect(240, 100, 160, 20));  // from the word at the start
    EXPECT_EQ(bands[1], Rect(100, 130, 300, 20));
    EXPECT_EQ(bands[2], Rect(100, 160, 300, 20));  // the whole last row of the column
}

TEST(StrokeBands, UpAboveTheFirstRowTakesItFromItsStart) {
    auto lines = page();
    // Dragging upwards still gives bands from top to bottom: the start line, at y 160, comes last.
    auto bands = bandsForStroke(lines[4], lines, {150, 160}, {300, 50});
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0], Rect(100, 100, 300, 20));
    EXPECT_EQ(bands[2], Rect(100, 160, 120, 20));  // up to the word at the start
}

TEST(StrokeBands, AcrossColumnsOnOneRowEachFragmentIsItsOwnBand) {
    auto lines = page();
    // The end at x 700 lies in the right column's second word, so that column's band starts at its
    // own left edge, 500, and the space from 400 to 500 stays uncovered.
    auto bands = bandsForStroke(lines[0], lines, {110, 110}, {700, 110});
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[1], Rect(500, 100, 300, 20));
}

TEST(BandHelpers, SegmentRemapSeparationAndSamples) {
    // Both ends lie left of the line and are clamped to its edge at 100, which gives width 0
    // rather than a negative one. In the next case 300 is clamped to 150.
    EXPECT_EQ(lineSegmentRect(Rect(100, 0, 50, 10), {10, 0}, {20, 5}), Rect(100, 0, 0, 10));
    EXPECT_EQ(lineSegmentRect(Rect(100, 0, 50, 10), {120, 0}, {300, 5}), Rect(120, 0, 30, 10));
    std::vector<Rect> bands = {Rect(1, 2, 3, 4)};
    // A source without width offers nothing to scale by, so the bands come back unchanged.
    EXPECT_EQ(remapBands(bands, Rect(0, 0, 0, 10), Rect(0, 0, 100, 100)), bands);

    // The bands overlap from 16 to 20. Only the facing edges move, to 15 and 21, evenly about the
    // overlap's middle at 18; the outer edges 0 and 36 stay.
    auto separated = separateBandsForDrawing({Rect(0, 0, 100, 20), Rect(0, 16, 100, 20)}, 2, 2);
    EXPECT_EQ(separated[0], Rect(0, 0, 100, 15));
    EXPECT_EQ(separated[1], Rect(0, 21, 100, 15));
    auto apart = separateBandsForDrawing({Rect(0, 0, 100, 20), Rect(200, 16, 100, 20)}, 2, 2);
    EXPECT_EQ(apart[1], Rect(200, 16, 100, 20));

    // Without height there is nothing to sample beside the band, leaving two rectangles. Each
    // reaches 16 past the ends, as in -6 to 126 for the first.
    auto flat = backgroundSampleRects(Rect(10, 10, 100, 0));
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(flat[0], Rect(-6, 4, 132, 6));
    auto line = backgroundSampleRects(Rect(10, 10, 100, 20));
    ASSERT_EQ(line.size(), 4u);
    EXPECT_EQ(line[0], Rect(-6, 1, 132, 9));
    EXPECT_EQ(line[3], Rect(110, 10, 16, 20));
    // The points may come in either order: x runs from the smaller, 10, to 30, and the thickness
    // of 4 is centred on the mean y, 15.
    EXPECT_EQ(bandBetweenPoints({30, 10}, {10, 20}, 4), Rect(10, 13, 20, 4));
}

// Grouping lines into blocks: row fragments, separation, blocks and short lines.
#include "quillora/highlight/TextLines.h"

#include <gtest/gtest.h>

using namespace quillora::highlight;

// One line is given both times, so the empty result comes from the view alone. Zero width and zero
// height are tried separately because either one leaves an area in which nothing can be placed.
TEST(BlockGrouping, EmptyRectGivesNoBlocks) {
    std::vector<TextLine> lines = {TextLine(Rect(0.1, 0.1, 0.5, 0.05))};
    EXPECT_TRUE(groupLinesIntoBlocks(lines, Rect(0, 0, 0, 100)).empty());
    EXPECT_TRUE(groupLinesIntoBlocks(lines, Rect(0, 0, 100, 0)).empty());
}

TEST(BlockGrouping, FragmentsJoinWhenTheGapIsAtMostTheTallerHeight) {
    // Both fragments are 20 tall, so the limit is 20: a gap of 20 still joins them and 21 does
    // not. Word spans use the same x axis as the bounds, which is why the second fragment's word
    // moves with the gap.
    auto lines = [](double gap) {
        return std::vector<TextLine>{TextLine(Rect(0, 0, 100, 20), std::nullopt, {{0, 100}}),
                                     TextLine(Rect(100 + gap, 0, 50, 20), std::nullopt, {{100 + gap, 150 + gap}})};
    };
    auto joined = mergeRowFragments(lines(20));
    ASSERT_EQ(joined.size(), 1u);
    // The union runs from 0 to 100 + 20 + 50 = 170, gap included, while the two words stay
    // separate spans.
    EXPECT_EQ(joined[0].bounds, Rect(0, 0, 170, 20));
    EXPECT_EQ(joined[0].words.size(), 2u);
    EXPECT_EQ(mergeRowFragments(lines(21)).size(), 2u);
}

TEST(BlockGrouping, RowsAboveAndBelowBridgeAWideGap) {
    std::vector<TextLine> lines = {
        TextLine(Rect(0, 0, 300, 20)),                           // row above spans the gap
        TextLine(Rect(0, 30, 100, 20)), TextLine(Rect(200, 30, 100, 20)),  // two fragments, gap 100
        TextLine(Rect(0, 60, 300, 20)),                          // row below spans the gap
    };
    // A gap of 100 is five times the line height, so the two fragments join only because the rows
    // above and below both cross it. Four lines become three, and the joined row keeps its place
    // between them.
    auto merged = mergeRowFragments(lines);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[1].bounds, Rect(0, 30, 300, 20));
    lines.pop_back();
    // With the last row gone three lines go in, so three coming out means that nothing was joined.
    EXPECT_EQ(mergeRowFragments(lines).size(), 3u);  // bridged above only
}

TEST(BlockGrouping, SeparationKeepsAGapAndTheCentres) {
    std::vector<TextLine> lines = {TextLine(Rect(0, 0, 100, 24)), TextLine(Rect(0, 18, 100, 24)),
                                   TextLine(Rect(300, 0, 50, 10))};
    // The first two lines cover 0 to 24 and 18 to 42, an overlap of 6. Their centres, 12 and 30,
    // must stay put, so the gap can only come from making the lines less tall: 18 between centres
    // less a gap of 6 leaves 12 for the two facing halves.
    auto separated = separateLines(lines, 6);
    EXPECT_GE(separated[1].bounds.minY() - separated[0].bounds.maxY(), 6 - 1e-9);
    EXPECT_DOUBLE_EQ(separated[0].bounds.midY(), 12);
    EXPECT_DOUBLE_EQ(separated[1].bounds.midY(), 30);
    EXPECT_EQ(separated[2].bounds, lines[2].bounds);  // no horizontal neighbour
}

TEST(BlockGrouping, BlocksByOverlapAndGapAndTheirOrder) {
    std::vector<TextLine> lines = {
        TextLine(Rect(0, 40, 100, 20)),    // second line of the left column
        TextLine(Rect(0, 10, 100, 20)),    // first line of the left column
        TextLine(Rect(400, 0, 100, 20)),   // a lone line on the right
        TextLine(Rect(0, 200, 100, 20)),   // far below: a block of its own
    };
    // Each group holds indices into the input, not lines. The lines of a group run from top to
    // bottom, hence 1 (top 10) before 0 (top 40), and here the groups follow their top edges 0, 10
    // and 200.
    auto groups = groupIntoBlocks(lines, 1.0);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (std::vector<size_t>{2}));
    EXPECT_EQ(groups[1], (std::vector<size_t>{1, 0}));
    EXPECT_EQ(groups[2], (std::vector<size_t>{3}));
}

TEST(BlockGrouping, ShortLineTakesItsSlotWhenItFits) {
    auto group = [](double thirdHeight) {
        // Two lines 20 tall, 30 apart; the third's slot starts at 60 and the line 3 below it.
        return std::vector<TextLine>{TextLine(Rect(0, 0, 200, 20)), TextLine(Rect(0, 30, 200, 20)),
                                     TextLine(Rect(0, 63, 120, thirdHeight))};
    };
    // The third line covers 63 to 77, inside the slot from 60 to 80, and takes the slot's top and
    // height but keeps its own x and width.
    auto fits = normalizeShortLines(group(14), {{0, 1, 2}});
    EXPECT_EQ(fits[2].bounds, Rect(0, 60, 120, 20));
    // At 10 tall the line covers 63 to 73 and still lies inside the slot, so it is the height,
    // half that of its neighbours, that leaves it unchanged.
    auto tooShort = normalizeShortLines(group(10), {{0, 1, 2}});
    EXPECT_EQ(tooShort[2].bounds, Rect(0, 63, 120, 10));
    // The same 14 tall line as in the first case, but now grouped with just one other line, and it
    // keeps its own bounds.
    auto smallGroup = normalizeShortLines(group(14), {{0, 2}, {1}});
    EXPECT_EQ(smallGroup[2].bounds, Rect(0, 63, 120, 14));
}

TEST(BlockGrouping, WholeRunMapsIntoTheViewAndKeepsWords) {
    std::vector<TextLine> lines = {
        TextLine(Rect(0.1, 0.1, 0.4, 0.05), std::nullopt, {{0.1, 0.2}, {0.25, 0.5}}),
        TextLine(Rect(0.1, 0.17, 0.4, 0.05)),
    };
    auto blocks = groupLinesIntoBlocks(lines, Rect(100, 50, 1000, 400));
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].lines.size(), 2u);
    // Fractions are scaled by the view's size and then shifted by its origin: x = 100 + 0.1 * 1000
    // = 200, y = 50 + 0.1 * 400 = 90, height = 0.05 * 400 = 20.
    EXPECT_EQ(blocks[0].lines[0].bounds, Rect(200, 90, 400, 20));
    EXPECT_EQ(blocks[0].lines[0].words, (std::vector<Span>{{200, 300}, {350, 600}}));
    // The second line starts at 50 + 0.17 * 400 = 118 and ends at 138, so the block is 138 - 90 =
    // 48 tall.
    EXPECT_EQ(blocks[0].bounds, Rect(200, 90, 400, 48));
    EXPECT_EQ(groupRectsIntoBlocks({Rect(0.1, 0.1, 0.4, 0.05)}, Rect(0, 0, 100, 100)).size(), 1u);
}

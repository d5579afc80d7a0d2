// Cursor keys, pen radii and the cache limit.
#include "quillora/tools/ToolCursors.h"

#include <gtest/gtest.h>

namespace quillora::tools {
namespace {

struct PenCase {
    double width;
    double radius;
    const char* key;
    double side;
};

// A failing row names itself in the log.
void PrintTo(const PenCase& c, std::ostream* os) { *os << "width " << c.width; }

class PenCursorTable : public ::testing::TestWithParam<PenCase> {};

TEST_P(PenCursorTable, RadiusKeyAndSide) {
    const auto& c = GetParam();
    auto cursor = makePenCursor(editor::Color::srgb(1, 0, 0), c.width);
    EXPECT_DOUBLE_EQ(penCursorRadius(c.width), c.radius);
    EXPECT_EQ(cursorCacheKey(cursor), c.key);
    EXPECT_DOUBLE_EQ(cursorImageSide(cursor), c.side);
}

INSTANTIATE_TEST_SUITE_P(Widths, PenCursorTable,
                         ::testing::Values(PenCase{0.1, 4.2, "pen ff0000 4.2", 16.4},
                                           PenCase{6, 4.2, "pen ff0000 4.2", 16.4},   // 3.8 -> 4.0 -> floor 4.2
                                           PenCase{12, 7.0, "pen ff0000 7.0", 22},    // width 6 at magnification 2
                                           PenCase{100, 24, "pen ff0000 24.0", 56},
                                           PenCase{9.4, 5.5, "pen ff0000 5.5", 19}));

TEST(ToolCursors, ColoursDifferingBeyondEightBitsShareAKey) {
    EXPECT_EQ(colorCacheKey(editor::Color::srgb(0.5, 0.25, 1)), colorCacheKey(editor::Color::srgb(0.5001, 0.2501, 1)));
    EXPECT_EQ(colorCacheKey(editor::Color::srgb(0.5, 0.25, 1)), "7f3fff");
    EXPECT_EQ(cursorCacheKey(makePreciseRegionCursor()), "precise none");
    EXPECT_EQ(cursorCacheKey(makePreciseShapeCursor(editor::Color::black())), "precise 000000");
}

TEST(ToolCursors, NonFiniteColourGivesQuestionMark) {
    EXPECT_EQ(colorCacheKey(editor::Color::srgb(std::nan(""), 0, 0)), "?");
}

TEST(ToolCursors, CacheKeepsSixtyFiveAndEmptiesAtTheSixtySixth) {
    ToolCursorCache<int> cache;
    int made = 0;
    for (int i = 0; i < 65; ++i) cache.get("k" + std::to_string(i), [&] { return ++made; });
    EXPECT_EQ(cache.size(), 65u);
    cache.get("k3", [&] { return ++made; });
    EXPECT_EQ(made, 65) << "a cached key is not made again";
    cache.get("k65", [&] { return ++made; });
    EXPECT_EQ(cache.size(), 1u);
}

} // namespace
} // namespace quillora::tools

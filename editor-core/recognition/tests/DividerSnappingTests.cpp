// Divider snapping of straight strokes across rectangles.
#include "quillora/recognition/DividerSnapping.h"

#include <gtest/gtest.h>

using namespace quillora::recognition;
using quillora::editor::Point;
using quillora::editor::Rect;
using quillora::editor::Uuid;

namespace {
// Evenly spaced points with both ends included, because the divisor is count - 1 and the last
// fraction is therefore exactly 1. The default 40 points over 200 give steps of about 5.1. count
// must be at least 2: a count of 1 divides zero by zero and yields a NaN point.
std::vector<Point> stroke(Point a, Point b, int count = 40) {
    std::vector<Point> out;
    for (int i = 0; i < count; ++i) out.push_back(a + (b - a) * (static_cast<double>(i) / (count - 1)));
    return out;
}

const Uuid boxA = Uuid::random();
const Uuid boxB = Uuid::random();
} // namespace

TEST(DividerSnap, CandidatePlacementTable) {
    // The expected ends show how a placement is built: the ends move onto the rectangle's edges in
    // drawing order, while the other coordinate comes from the stroke. A stroke from 103 to 296 at
    // y 150 therefore gives 100 to 300 at y 150.
    const Rect box(100, 100, 200, 100);  // x 100...300, y 100...200
    struct Row {
        const char* name;
        std::vector<Point> points;
        bool touch;
        std::optional<DividerPlacement> expected;
    };
    const Row rows[] = {
        {"left to right across the middle", stroke({103, 150}, {296, 150}), false,
         DividerPlacement{boxA, {100, 150}, {300, 150}}},
        {"right to left starts on the right edge", stroke({298, 140}, {102, 140}), false,
         DividerPlacement{boxA, {300, 140}, {100, 140}}},
        {"two points never", {{100, 150}, {300, 150}}, false, std::nullopt},
        {"too steep for horizontal, too flat for vertical", stroke({100, 120}, {300, 180}), false, std::nullopt},
        {"slope of 0.0524 is not horizontal", stroke({100, 150}, {300, 150 + 200 * 0.0524}), false, std::nullopt},
        {"along the top edge, inside the margin", stroke({100, 105}, {300, 105}), false, std::nullopt},
        {"ends too far short of the edge", stroke({100, 150}, {280, 150}), false, std::nullopt},
        {"touch reaches 24 short (12 % of the extent)", stroke({100, 150}, {276, 150}), true,
         DividerPlacement{boxA, {100, 150}, {300, 150}}},
        {"wavy stroke", {{100, 150}, {150, 165}, {200, 135}, {250, 165}, {300, 150}}, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh session, since a preview left by an earlier row would widen the
        // end tolerance and change the result.
        DividerSnapSession session({{boxA, box}}, 1, row.touch);
        EXPECT_EQ(session.candidatePlacements(row.points), row.expected);
    }
}

TEST(DividerSnap, VerticalStrokesAndTheSixtyPointMinimums) {
    DividerSnapSession session({{boxA, Rect(0, 0, 100, 300)}}, 1, false);
    // The stroke stops 2 short of the top and bottom, and the divider is stretched to y 0 and 300
    // at the stroke's x of 50.
    EXPECT_EQ(session.candidatePlacements(stroke({50, 2}, {50, 298})), (DividerPlacement{boxA, {50, 0}, {50, 300}}));
    // A 59-point stroke is too short, 60 is enough (against a 60-point-wide rectangle).
    DividerSnapSession small({{boxA, Rect(0, 0, 60, 100)}}, 1, false);
    EXPECT_FALSE(small.candidatePlacements(stroke({0, 50}, {59, 50})));
    EXPECT_TRUE(small.candidatePlacements(stroke({0, 50}, {60, 50})));
    // The minimum applies to the rectangle too: the same 60-point stroke that was accepted above
    // is refused when the rectangle is 59 wide, although it overshoots the far edge by only 1.
    DividerSnapSession narrow({{boxA, Rect(0, 0, 59, 100)}}, 1, false);
    EXPECT_FALSE(narrow.candidatePlacements(stroke({0, 50}, {60, 50})));
}

TEST(DividerSnap, TwoEqualFitsOfferNothingUntilOneIsPreviewed) {
    // Two nearly equal rectangles crossed edge to edge by one stroke.
    DividerSnapSession session({{boxA, Rect(100, 100, 200, 100)}, {boxB, Rect(101, 100, 200, 100)}}, 1, false);
    // Each end is 0.5 from the edges of both boxes (100 and 101 on the left, 300 and 301 on the
    // right), so neither fits better and the session offers nothing instead of taking the first.
    auto points = stroke({100.5, 150}, {300.5, 150});
    EXPECT_FALSE(session.candidatePlacements(points));
    // A clear winner: the second target's ends are far worse.
    DividerSnapSession clear({{boxA, Rect(100, 100, 200, 100)}, {boxB, Rect(108, 100, 200, 100)}}, 1, false);
    // The stroke meets boxA's edges exactly and misses boxB's by 8 at each end. update also
    // records the preview that the next call depends on.
    auto clearResult = clear.update(stroke({100, 150}, {300, 150}));
    ASSERT_TRUE(clearResult);
    EXPECT_EQ(clearResult->targetID, boxA);
    // Once previewed, the target stays while it qualifies, even when the other now scores better.
    auto later = clear.update(stroke({106, 150}, {306, 150}));
    ASSERT_TRUE(later);
    // At 106 to 306 the stroke is 6 off boxA but only 2 off boxB, so a fresh comparison would
    // favour boxB.
    EXPECT_EQ(later->targetID, boxA);
}

TEST(DividerSnap, PreviewAllowsThirtyFivePercentMoreEndTolerance) {
    DividerSnapSession session({{boxA, Rect(100, 100, 200, 100)}}, 1, false);
    EXPECT_FALSE(session.candidatePlacements(stroke({100, 150}, {282, 150})));  // 18 short of 14
    // The preview has to come from update; with it in place the tolerance of 14 grows to 14 x 1.35
    // = 18.9, which admits the same stroke that was just refused.
    ASSERT_TRUE(session.update(stroke({100, 150}, {300, 150})));
    EXPECT_TRUE(session.candidatePlacements(stroke({100, 150}, {282, 150})));  // within 18.9
}

TEST(DividerSnap, FinalPlacementNeedsTheStrokeToEndWhereThePreviewWasShown) {
    DividerSnapSession session({{boxA, Rect(100, 100, 200, 100)}}, 1, false);
    EXPECT_FALSE(session.finalPlacement(stroke({100, 150}, {300, 150})));  // no preview yet
    auto shown = session.update(stroke({100, 150}, {290, 150}));
    ASSERT_TRUE(shown);
    // The stored point is the stroke's own end at 290, not the snapped end at 300, and the
    // distances below are measured from it.
    EXPECT_EQ(session.lastPoint(), (Point{290, 150}));
    EXPECT_EQ(session.finalPlacement(stroke({100, 150}, {296, 150})), shown);   // 6 away
    EXPECT_FALSE(session.finalPlacement(stroke({100, 150}, {297, 150})));      // 7 away
    // An empty stroke has no end to compare with the preview, so it gets no placement.
    EXPECT_FALSE(session.finalPlacement({}));
    DividerSnapSession touch({{boxA, Rect(100, 100, 200, 100)}}, 1, true);
    touch.update(stroke({100, 150}, {290, 150}));
    EXPECT_TRUE(touch.finalPlacement(stroke({100, 150}, {300, 150})));  // 10 away with touch
}

TEST(DividerSnap, LongStrokesAreSampledAndEmptyUpdatesClearThePreview) {
    DividerSnapSession session({{boxA, Rect(0, 0, 1000, 200)}}, 1, false);
    auto many = stroke({0, 100}, {1000, 100}, 5000);
    EXPECT_TRUE(session.update(many));
    // An empty stroke returns nothing and also resets the session, so the last point recorded from
    // the long stroke is gone.
    EXPECT_FALSE(session.update({}));
    EXPECT_FALSE(session.lastPoint());
}

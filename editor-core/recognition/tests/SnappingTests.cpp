// Angle and alignment snapping tables, with the hysteresis of their locks.
#include "quillora/editor/LineAnnotations.h"
#include "quillora/recognition/Snapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace quillora::recognition;
using quillora::editor::Color;

namespace {
// Angles are in degrees, and since y grows downwards a positive angle points below the horizontal:
// 46 degrees is down and to the right.
Point polar(double length, double degrees) {
    double a = degrees * std::numbers::pi / 180;
    return {length * std::cos(a), length * std::sin(a)};
}
} // namespace

TEST(AngleSnap, AcquiresAndHoldsWithHysteresis) {
    struct Row {
        const char* name;
        std::optional<int> lockedBefore;
        bool touch;
        Point point;  // anchor at the origin, scale 1
        std::optional<int> lockedAfter;
    };
    // Directions count in steps of 45 degrees from the right, so 1 is down-right, 4 is left and 6
    // is up. A free point must pass two limits. At length 30 and 7 degrees it is only 3.7 off the
    // ray, inside the window of 6, yet the angle refuses it; at length 200 an offset of 6.1 is
    // under 2 degrees, yet the window refuses it. A held lock widens the window 1.7 times, from 6
    // to 10.2 and for touch from 10 to 17.
    const Row rows[] = {
        {"4 degrees off horizontal snaps", std::nullopt, false, polar(30, 4), 0},
        {"7 degrees off does not snap when free", std::nullopt, false, polar(30, 7), std::nullopt},
        {"7 degrees off holds a lock", 0, false, polar(30, 7), 0},
        {"shorter than 12 never snaps and drops the lock", 0, false, {11.9, 0}, std::nullopt},
        {"backwards along the locked direction loses it", 0, false, {-40, 0}, 4},
        {"diagonal down-right acquires", std::nullopt, false, polar(100, 46), 1},
        {"up is direction 6", std::nullopt, false, {0.5, -80}, 6},
        {"pointer axis lock holds at 10.2", 0, false, {200, 10.2}, 0},
        {"pointer axis lock lost at 10.3", 0, false, {200, 10.3}, std::nullopt},
        {"touch axis lock holds at 17", 0, true, {200, 17}, 0},
        {"touch axis lock lost at 17.1", 0, true, {200, 17.1}, std::nullopt},
        {"pointer diagonal holds within 6.8", 1, false, Point{100, 100} + Point{-1, 1} * (6.7 / std::sqrt(2)), 1},
        {"pointer diagonal lost at 6.9", 1, false, Point{100, 100} + Point{-1, 1} * (6.9 / std::sqrt(2)), std::nullopt},
        {"touch diagonal holds within 11.9", 1, true, Point{150, 150} + Point{-1, 1} * (11.8 / std::sqrt(2)), 1},
        {"touch diagonal lost beyond 11.9", 1, true, Point{150, 150} + Point{-1, 1} * (12 / std::sqrt(2)), std::nullopt},
        {"touch axis window is 10 when free", std::nullopt, true, {200, 10}, 0},
        {"pointer axis window is 6 when free", std::nullopt, false, {200, 6.1}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AngleSnapSession session;
        // snap reads this field and then overwrites it, so setting it beforehand stands in for an
        // earlier move of the same drag.
        session.lockedDirection = row.lockedBefore;
        Point out = session.snap(row.touch, row.point, {0, 0}, 1);
        EXPECT_EQ(session.lockedDirection, row.lockedAfter);
        if (!row.lockedAfter) {
            // Without a lock the point must come back exactly as given, not merely close to it.
            EXPECT_EQ(out, row.point);
        } else if (*row.lockedAfter % 2 == 0 && *row.lockedAfter != 6) {
            // Of the rows above, only those locked to 0 and 4 get here. Diagonals and up are
            // checked by their lock alone.
            EXPECT_NEAR(out.y, 0, 1e-9);  // projected onto the horizontal ray
        }
    }
}

TEST(AngleSnap, ProjectsOntoTheRayFromTheAnchorAndScalesItsWindows) {
    AngleSnapSession session;
    // The ray starts at the anchor, so the point falls onto y 50, the anchor's height, and keeps
    // its x.
    Point out = session.snap(false, {110, 52}, {10, 50}, 1);
    EXPECT_EQ(out, (Point{110, 50}));
    // At magnification 2 (scale 0.5) the 6-point window is 3 canvas points.
    AngleSnapSession zoomed;
    EXPECT_EQ(zoomed.snap(false, {100, 3.1}, {0, 0}, 0.5), (Point{100, 3.1}));
    EXPECT_EQ(zoomed.snap(false, {100, 2.9}, {0, 0}, 0.5), (Point{100, 0}));
}

TEST(AlignmentSnap, PointTakesTheNearestFeatureWithTheListedTieOrder) {
    // The features on x are 100, 125 and 150 for the first rectangle and 154, 174 and 194 for the
    // second. A point at 152 is 2 away from both 150 and 154, which gives the tie between
    // candidates.
    const std::vector<Rect> candidates = {Rect(100, 100, 50, 50), Rect(154, 0, 40, 40)};
    struct Row {
        const char* name;
        Point point;
        double expectedX;
        std::optional<Rect> target;
    };
    const Row rows[] = {
        {"min edge", {103, 500}, 100, candidates[0]},
        {"centre", {121, 500}, 125, candidates[0]},
        {"exactly the tolerance away snaps", {94, 500}, 100, candidates[0]},
        {"just beyond the tolerance stays", {93.99, 500}, 93.99, std::nullopt},
        {"equal distances keep the earlier candidate", {152, 500}, 150, candidates[0]},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AlignmentSession session;
        // The flags turn on x and turn off y. The points lie at y 500, far below both rectangles,
        // because distance along the other axis doesn't matter.
        auto result = session.snapPoint(candidates, true, false, row.point, 6);
        EXPECT_DOUBLE_EQ(result.point.x, row.expectedX);
        EXPECT_EQ(result.point.y, row.point.y);
        EXPECT_EQ(session.xLock.has_value(), row.target.has_value());
        if (row.target) {
            EXPECT_EQ(session.xLock->target, *row.target);
            ASSERT_EQ(result.guides.size(), 1u);
            EXPECT_EQ(result.guides[0].start.x, row.expectedX);
        }
    }
    // Within one candidate the minimum wins over the centre on a tie: a zero-width rect.
    AlignmentSession session;
    // With no width, the minimum, centre and maximum all lie at 50, so only the order of checking
    // decides. Source 0 stands for the minimum.
    session.snapPoint({Rect(50, 0, 0, 10)}, true, false, {52, 0}, 6);
    ASSERT_TRUE(session.xLock);
    EXPECT_EQ(session.xLock->source, 0);
    EXPECT_EQ(session.xLock->value, 50);
}

TEST(AlignmentSnap, LockHoldsToOnePointSevenTimesTheToleranceWhileItsTargetIsOffered) {
    const std::vector<Rect> candidates = {Rect(100, 100, 50, 50)};
    AlignmentSession session;
    session.snapPoint(candidates, true, true, {102, 98}, 6);
    ASSERT_TRUE(session.xLock && session.yLock);
    // An offset of 10.1 is well past the tolerance of 6 but still within the hold of 6 x 1.7 =
    // 10.2.
    auto held = session.snapPoint(candidates, true, true, {100 + 10.1, 100 - 10.1}, 6);
    EXPECT_EQ(held.point, (Point{100, 100}));
    // At 10.3 the x lock breaks, and the fresh search finds nothing either, as the centre at 125
    // is 14.7 away. The axes are independent, so y is still held.
    auto lost = session.snapPoint(candidates, true, true, {100 + 10.3, 100}, 6);
    EXPECT_EQ(lost.point.x, 110.3);
    EXPECT_FALSE(session.xLock);
    // The lock's target moved away: acquisition starts again and finds nothing.
    session.snapPoint(candidates, true, true, {103, 103}, 6);
    // The point hasn't moved and would still be held. The lock goes because its target is no
    // longer among the candidates, and the new rectangle is almost 300 away.
    auto moved = session.snapPoint({Rect(400, 400, 10, 10)}, true, true, {103, 103}, 6);
    EXPECT_EQ(moved.point, (Point{103, 103}));
    EXPECT_FALSE(session.xLock || session.yLock);
    // A cleared flag drops that axis's lock.
    session.snapPoint(candidates, true, true, {102, 98}, 6);
    // Only the flag for x is cleared, so a lock on y taken at the same position has to survive.
    session.snapPoint(candidates, false, true, {102, 98}, 6);
    EXPECT_FALSE(session.xLock);
    EXPECT_TRUE(session.yLock);
}

TEST(AlignmentSnap, RectAlignsEdgesWithEdgesAndCentresWithCentresOnly) {
    const std::vector<Rect> candidates = {Rect(100, 100, 100, 40)};
    struct Row {
        const char* name;
        Rect moving;
        double expectedMinX;
        std::optional<int> source;
    };
    // The source tells which part of the moving rectangle has aligned: 0 for its minimum, 1 for
    // its centre and 2 for its maximum. The candidate offers edges at 100 and 200 and a centre at
    // 150. At 137 the moving centre is 152, so the rectangle shifts by 2 to 135. In the last row
    // the centre is 103, only 3 from an edge, and still nothing snaps.
    const Row rows[] = {
        {"left to left", Rect(104, 300, 30, 30), 100, 0},
        {"left to right", Rect(197, 300, 30, 30), 200, 0},
        {"centre to centre", Rect(137, 300, 30, 30), 135, 1},
        {"right to left", Rect(72, 300, 30, 30), 70, 2},
        {"right to right", Rect(173, 300, 30, 30), 170, 2},
        {"centre never meets an edge", Rect(88, 300, 30, 30), 88, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AlignmentSession session;
        auto result = session.snapRect(candidates, true, false, row.moving, 6);
        EXPECT_DOUBLE_EQ(result.rect.minX(), row.expectedMinX);
        // Snapping moves the rectangle as a whole and must not resize it.
        EXPECT_EQ(result.rect.width(), row.moving.width());
        EXPECT_EQ(session.xLock ? std::optional<int>(session.xLock->source) : std::nullopt, row.source);
    }
}

TEST(AlignmentSnap, EmptyCandidatesChangeNothingAndGuidesSpanBothRects) {
    AlignmentSession session;
    auto point = session.snapPoint({}, true, true, {5, 5}, 6);
    EXPECT_EQ(point.point, (Point{5, 5}));
    EXPECT_TRUE(point.guides.empty());
    auto rect = session.snapRect({}, true, true, Rect(1, 2, 3, 4), 6);
    EXPECT_EQ(rect.rect, Rect(1, 2, 3, 4));
    EXPECT_TRUE(rect.guides.empty());

    auto aligned = session.snapRect({Rect(0, 0, 50, 20)}, true, false, Rect(2, 100, 30, 10), 6);
    ASSERT_EQ(aligned.guides.size(), 1u);
    // The left edges meet at x 0. The two rectangles together cover y 0 to 110, and the guide goes
    // 6 past each end, from -6 to 116.
    EXPECT_EQ(aligned.guides[0], (AlignmentGuide{{0, -6}, {0, 116}, false}));
}

TEST(AlignmentGuideClipping, PiecesOutsideTheRect) {
    const Rect box(10, 10, 20, 20);
    struct Row {
        const char* name;
        AlignmentGuide guide;
        std::vector<AlignmentGuide> expected;
    };
    // A guide is cut where it enters and leaves the box, which covers 10 to 30 on both axes, and
    // each piece keeps the original flag. A guide wholly inside leaves no pieces, and one that
    // only touches a corner stays in one piece.
    const Row rows[] = {
        {"misses the rect", {{0, 0}, {5, 0}, false}, {{{0, 0}, {5, 0}, false}}},
        {"vertical beside the rect", {{40, 0}, {40, 50}, true}, {{{40, 0}, {40, 50}, true}}},
        {"wholly inside", {{12, 20}, {28, 20}, false}, {}},
        {"crosses", {{0, 20}, {50, 20}, true}, {{{0, 20}, {10, 20}, true}, {{30, 20}, {50, 20}, true}}},
        {"ends inside", {{20, 0}, {20, 20}, false}, {{{20, 0}, {20, 10}, false}}},
        {"touches a corner only", {{0, 20}, {10, 10}, false}, {{{0, 20}, {10, 10}, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.guide.segmentsOutside(box), row.expected);
    }
}

TEST(SnapCandidates, NearPointAndStrokeAdjustedBounds) {
    const std::vector<Rect> candidates = {Rect(0, 0, 10, 10), Rect(100, 100, 10, 10), Rect(15, 0, 5, 5)};
    // Grown by 3, the first rectangle covers x 0 to 13 and the third covers 12 to 23, so 12.5 lies
    // in both. The results keep the order of the candidates.
    auto near = rectsNearPoint(candidates, {12.5, 4}, 3);
    EXPECT_TRUE(rectsNearPoint(candidates, {13, 4}, 3).size() == 1u);  // the grown max edge is outside
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0], candidates[0]);
    EXPECT_EQ(near[1], candidates[2]);

    using namespace quillora::editor;
    RectAnnotation rect({10, 10}, {100, 50}, Color::black(), 8, 0, std::nullopt);
    // The bounds are pulled in by half the stroke width, 8 / 2 = 4 on each side. An explicit
    // rectangle is treated alike, so 20 by 20 becomes 12 by 12, while the arrow below keeps its
    // full frame.
    EXPECT_EQ(strokeAdjustedBounds(rect), rect.frame().insetBy(4, 4));
    EXPECT_EQ(strokeAdjustedBounds(rect, Rect(0, 0, 20, 20)), Rect(4, 4, 12, 12));
    ArrowAnnotation arrow({0, 0}, {100, 0}, std::nullopt, std::nullopt, Color::black(), 8);
    EXPECT_EQ(strokeAdjustedBounds(arrow), arrow.frame());
    // These bounds come from the end points alone, without the stroke width, so a level arrow has
    // a height of 0. That is still usable because it has a width.
    EXPECT_EQ(arrowOrPenGeometryBounds(arrow), Rect(0, 0, 100, 0));
    PenAnnotation line({{50, 40}, {10, 60}}, Color::black(), 4);
    EXPECT_EQ(arrowOrPenGeometryBounds(line), Rect(10, 40, 40, 20));
    PenAnnotation dot({{5, 5}, {5, 5}}, Color::black(), 4);
    // Two equal points leave a box with neither width nor height, so the full frame is used
    // instead.
    EXPECT_EQ(arrowOrPenGeometryBounds(dot), dot.frame());
}

TEST(ObjectSnapPreference, ReadsOnceAndWritesOnlyRealChanges) {
    using namespace quillora::editor;
    // Counts writes that arrive through the store's interface. The tests seed values through inner
    // directly, which leaves the count at 0.
    struct CountingStore final : DefaultsStore {
        MemoryDefaultsStore inner;
        int writes = 0;
        std::optional<nlohmann::json> value(const std::string& key) const override { return inner.value(key); }
        void setValue(const std::string& key, const nlohmann::json& v) override {
            ++writes;
            inner.setValue(key, v);
        }
    };
    auto missing = std::make_shared<CountingStore>();
    EXPECT_TRUE(PersistedObjectSnapping(missing).preferences()->isEnabled());

    auto text = std::make_shared<CountingStore>();
    // A stored value that isn't a boolean is treated like a missing one, so snapping stays on.
    text->inner.setValue(PersistedObjectSnapping::key, "no");
    EXPECT_TRUE(PersistedObjectSnapping(text).preferences()->isEnabled());

    auto stored = std::make_shared<CountingStore>();
    stored->inner.setValue(PersistedObjectSnapping::key, false);
    PersistedObjectSnapping off(stored);
    EXPECT_FALSE(off.preferences()->isEnabled());
    // The setting is already off, so storing it again would change nothing and must not reach the
    // store.
    off.preferences()->setEnabled(false);
    EXPECT_EQ(stored->writes, 0);
    off.preferences()->setEnabled(true);
    off.preferences()->setEnabled(false);
    // On and then off again are two real changes and two writes, even though the value ends where
    // it began.
    EXPECT_EQ(stored->writes, 2);
    EXPECT_EQ(stored->value(PersistedObjectSnapping::key), nlohmann::json(false));
}

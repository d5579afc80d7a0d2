// Gesture commits, caps, moves and resizes against the worked examples of the zoom editor.
#include "quillora/recordingcore/ZoomGestures.h"

#include <gtest/gtest.h>

using namespace quillora::recordingcore;

namespace {
ZoomSegment seg(double start, double end, double scale = 2, double fx = 0.5, double fy = 0.5) {
    ZoomSegment s;
    s.id = QUuid::createUuid();
    s.startSeconds = start;
    s.endSeconds = end;
    s.scale = scale;
    s.focusX = fx;
    s.focusY = fy;
    return s;
}
} // namespace

struct ZoomCapCase {
    const char* name;
    double pixels;
    double cap;
};
void PrintTo(const ZoomCapCase& c, std::ostream* os) { *os << c.name; }

class ZoomCap : public ::testing::TestWithParam<ZoomCapCase> {};
TEST_P(ZoomCap, LimitsByShortEdge) { EXPECT_DOUBLE_EQ(ZoomCapResolver::cap(int(GetParam().pixels)), GetParam().cap); }
INSTANTIATE_TEST_SUITE_P(Edges, ZoomCap,
                         ::testing::Values(ZoomCapCase{"zero", 0, 1}, ZoomCapCase{"p720", 720, 1}, ZoomCapCase{"p1080", 1080, 1.5},
                                           ZoomCapCase{"p1440", 1440, 2}, ZoomCapCase{"p2160", 2160, 3}, ZoomCapCase{"p6000", 6000, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZoomGesture, NewSegmentFromPinchAtCentre) {
    ZoomGestureController g({0.5, 0.5}, 10, 2160, 60, {});
    g.scaleMultiplier = 2;
    const auto c = g.commit();
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->segment.rampDuration, 0.8125, 1e-9);
    EXPECT_NEAR(c->segment.startSeconds, 9.1875, 1e-9);
    EXPECT_NEAR(c->segment.endSeconds, 13, 1e-9);
    EXPECT_DOUBLE_EQ(c->segment.scale, 2);
    EXPECT_TRUE(c->replacing.empty());
}

TEST(ZoomGesture, NothingChangedOrBarelyMagnifiedCommitsNothing) {
    ZoomGestureController a({0.5, 0.5}, 10, 2160, 60, {});
    a.scaleMultiplier = 1.004;
    EXPECT_FALSE(a.commit());
    ZoomGestureController b({0.5, 0.5}, 10, 2160, 60, {});
    b.panDelta = {0.2, 0};
    EXPECT_FALSE(b.commit()); // a pan over no segment keeps scale 1
}

TEST(ZoomGesture, NewSegmentRespectsEdgesAndNeighbours) {
    ZoomGestureController early({0.5, 0.5}, 0.5, 2160, 60, {});
    early.scaleMultiplier = 2;
    ASSERT_TRUE(early.commit());
    EXPECT_DOUBLE_EQ(early.commit()->segment.startSeconds, 0);
    ZoomGestureController late({0.5, 0.5}, 59.9, 2160, 60, {});
    late.scaleMultiplier = 2;
    EXPECT_FALSE(late.commit());
    ZoomGestureController between({0.5, 0.5}, 10, 2160, 60, {seg(8, 9.5), seg(11, 12)});
    between.scaleMultiplier = 2;
    ASSERT_TRUE(between.commit());
    EXPECT_DOUBLE_EQ(between.commit()->segment.startSeconds, 9.5);
    EXPECT_DOUBLE_EQ(between.commit()->segment.endSeconds, 11);
    ZoomGestureController tight({0.5, 0.5}, 10, 2160, 60, {seg(8, 9.5), seg(10.9, 12)});
    tight.scaleMultiplier = 2;
    EXPECT_FALSE(tight.commit());
}

TEST(ZoomGesture, PointerFocusIsHeldInsideTheFrame) {
    ZoomGestureController g({0.8, 0.3}, 10, 1080, 60, {});
    g.scaleMultiplier = 1.5;
    const ZoomState s = g.currentState();
    EXPECT_DOUBLE_EQ(s.scale, 1.5);
    EXPECT_NEAR(s.focusX, 2.0 / 3, 1e-9);
    EXPECT_NEAR(s.focusY, 1.0 / 3, 1e-9);
    ASSERT_TRUE(g.commit());
    EXPECT_NEAR(g.commit()->segment.rampDuration, 0.806, 1e-3);
}

TEST(ZoomGesture, EditingKeepsIdentityAndTimes) {
    const ZoomSegment s = seg(4, 8, 2);
    ZoomGestureController up({0.1, 0.1}, 5, 2160, 60, {s});
    up.scaleMultiplier = 1.5;
    const auto c = up.commit();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->segment.id, s.id);
    EXPECT_DOUBLE_EQ(c->segment.startSeconds, 4);
    EXPECT_DOUBLE_EQ(c->segment.endSeconds, 8);
    EXPECT_DOUBLE_EQ(c->segment.scale, 3);
    EXPECT_NEAR(c->segment.rampDuration, 0.8125, 1e-9);
    ZoomGestureController down({0.1, 0.1}, 5, 2160, 60, {s});
    down.scaleMultiplier = 0.5;
    ASSERT_TRUE(down.commit());
    EXPECT_DOUBLE_EQ(down.commit()->segment.scale, 1);
}

// A segment saved above what the source's resolution allows keeps its scale when it is panned and
// cannot grow further; zooming it out still works.
TEST(ZoomGesture, ASegmentAboveTheResolutionLimitKeepsItsScaleWhenPanned) {
    const ZoomSegment s = seg(4, 8, 2);
    ZoomGestureController pan({0.5, 0.5}, 5, 720, 60, {s});
    pan.panDelta = {0, 0.1};
    EXPECT_DOUBLE_EQ(pan.currentState().scale, 2);
    const auto c = pan.commit();
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->segment.scale, 2);
    EXPECT_NEAR(c->segment.focusY, 0.6, 1e-9);
    ZoomGestureController in({0.5, 0.5}, 5, 720, 60, {s});
    in.scaleMultiplier = 1.5;
    EXPECT_DOUBLE_EQ(in.currentState().scale, 2);
    ZoomGestureController out({0.5, 0.5}, 5, 720, 60, {s});
    out.scaleMultiplier = 0.75;
    EXPECT_DOUBLE_EQ(out.currentState().scale, 1.5);
}

struct ZoomEditCase {
    const char* name;
    bool resize;
    ZoomSegmentResizer::Edge edge;
    double proposed;
    double start, end;
};
void PrintTo(const ZoomEditCase& c, std::ostream* os) { *os << c.name; }

class ZoomSegmentEdit : public ::testing::TestWithParam<ZoomEditCase> {};
TEST_P(ZoomSegmentEdit, StaysBetweenNeighbours) {
    const ZoomSegment a = seg(2, 5), b = seg(10, 14), c = seg(20, 22);
    const std::vector<ZoomSegment> all{a, b, c};
    const auto& p = GetParam();
    const ZoomSegment out = p.resize ? ZoomSegmentResizer::resize(b, p.edge, all, p.proposed, 60).segment
                                     : ZoomSegmentMover::move(b, all, p.proposed, 60);
    EXPECT_EQ(out.id, b.id);
    EXPECT_DOUBLE_EQ(out.startSeconds, p.start);
    EXPECT_DOUBLE_EQ(out.endSeconds, p.end);
}
INSTANTIATE_TEST_SUITE_P(
    Examples, ZoomSegmentEdit,
    ::testing::Values(ZoomEditCase{"MoveBackStopsAtA", false, {}, 3, 5, 9}, ZoomEditCase{"MoveOnStopsAtC", false, {}, 18, 16, 20},
                      ZoomEditCase{"EndStopsAtC", true, ZoomSegmentResizer::Edge::end, 25, 10, 20},
                      ZoomEditCase{"EndKeepsMinimum", true, ZoomSegmentResizer::Edge::end, 10.5, 10, 11.5},
                      ZoomEditCase{"StartStopsAtA", true, ZoomSegmentResizer::Edge::start, 3, 5, 14},
                      ZoomEditCase{"StartKeepsMinimum", true, ZoomSegmentResizer::Edge::start, 13.9, 12.5, 14}),
    [](const auto& info) { return std::string(info.param.name); });

#include "quillora/recordingcore/ZoomState.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <string>

using namespace quillora::recordingcore;

namespace {

ZoomSegment segment(double start, double end, double scale, double fx = 0.5, double fy = 0.5, double ramp = 0.9) {
    return ZoomSegment{QUuid::createUuid(), start, end, scale, fx, fy, ramp};
}

void expectNear(const ZoomState& got, const ZoomState& want, double tolerance = 1e-5) {
    EXPECT_NEAR(got.scale, want.scale, tolerance);
    EXPECT_NEAR(got.focusX, want.focusX, tolerance);
    EXPECT_NEAR(got.focusY, want.focusY, tolerance);
}

} // namespace

struct EaseCase {
    std::string name;
    double x;
    double eased;
};

// Table rows print as their names.
inline void PrintTo(const EaseCase& row, std::ostream* out) { *out << row.name; }

class EaseProgress : public ::testing::TestWithParam<EaseCase> {};

TEST_P(EaseProgress, FollowsTheTimingCurve) {
    EXPECT_NEAR(ZoomState::easeProgress(GetParam().x), GetParam().eased, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Table, EaseProgress,
                         ::testing::Values(EaseCase{"Zero", 0, 0}, EaseCase{"Quarter", 0.25, 0.215955},
                                           EaseCase{"Half", 0.5, 0.770479}, EaseCase{"ThreeQuarters", 0.75, 0.959080},
                                           EaseCase{"One", 1, 1}, EaseCase{"BelowZero", -0.5, 0},
                                           EaseCase{"AboveOne", 3, 1},
                                           EaseCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), 1}),
                         [](const auto& info) { return info.param.name; });

struct EvaluateCase {
    std::string name;
    double t;
    ZoomState want;
};

// Table rows print as their names.
inline void PrintTo(const EvaluateCase& row, std::ostream* out) { *out << row.name; }

class OneSegmentEvaluation : public ::testing::TestWithParam<EvaluateCase> {};

// One segment from 10 s to 20 s, scale 2, focus (0.9, 0.2), ramp 0.9 s; the focus limit makes the
// target (2, 0.75, 0.25).
TEST_P(OneSegmentEvaluation, RampsInHoldsAndRampsOut) {
    const std::vector<ZoomSegment> segments{segment(10, 20, 2, 0.9, 0.2, 0.9)};
    expectNear(ZoomState::evaluate(segments, GetParam().t), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneSegmentEvaluation,
    ::testing::Values(EvaluateCase{"BeforeStart", 9.99, {1, 0.5, 0.5}}, EvaluateCase{"AtStart", 10, {1, 0.5, 0.5}},
                      EvaluateCase{"QuarterRamp", 10.225, {1.161472, 0.569512, 0.430488}},
                      EvaluateCase{"HalfRamp", 10.45, {1.705836, 0.706889, 0.293111}},
                      EvaluateCase{"HoldBegins", 10.9, {2, 0.75, 0.25}}, EvaluateCase{"Hold", 15, {2, 0.75, 0.25}},
                      EvaluateCase{"HoldEnds", 19.28, {2, 0.75, 0.25}},
                      EvaluateCase{"RampOut", 19.64, {1.172445, 0.573541, 0.426459}},
                      EvaluateCase{"AtEnd", 20, {1, 0.5, 0.5}}),
    [](const auto& info) { return info.param.name; });

TEST(ZoomEvaluation, EmptyListIsIdentity) {
    EXPECT_EQ(ZoomState::evaluate({}, 3), ZoomState::identity());
    EXPECT_EQ(ZoomState::identity(), (ZoomState{1, 0.5, 0.5}));
}

TEST(ZoomEvaluation, EffectiveRampIsLimitedBySpanAndMaximum) {
    // 1.8 s with ramp 1.4: effective ramp 1.0 s, ramp out 0.8 s, no hold in between.
    std::vector<ZoomSegment> s{segment(0, 1.8, 2, 0.5, 0.5, 1.4)};
    expectNear(ZoomState::evaluate(s, 1.0), {2, 0.5, 0.5}); // the ramp in has just ended
    EXPECT_LT(ZoomState::evaluate(s, 0.99).scale, 2);
    EXPECT_LT(ZoomState::evaluate(s, 1.01).scale, 2); // already in the ramp out
    // Ramp 3 s over 10 s: the ramp is 1.4 s.
    std::vector<ZoomSegment> longRamp{segment(0, 10, 2, 0.5, 0.5, 3)};
    EXPECT_LT(ZoomState::evaluate(longRamp, 1.39).scale, 2);
    expectNear(ZoomState::evaluate(longRamp, 1.4), {2, 0.5, 0.5});
}

TEST(ZoomEvaluation, ShortestCoveringSegmentWinsAndEarliestOnTies) {
    const std::vector<ZoomSegment> nested{segment(0, 10, 1.5, 0.5, 0.5, 0), segment(4, 6, 3, 0.5, 0.5, 0)};
    EXPECT_DOUBLE_EQ(ZoomState::evaluate(nested, 5).scale, 3);
    EXPECT_DOUBLE_EQ(ZoomState::evaluate(nested, 3).scale, 1.5);
    const std::vector<ZoomSegment> ties{segment(0, 4, 2, 0.5, 0.5, 0), segment(1, 5, 4, 0.5, 0.5, 0)};
    EXPECT_DOUBLE_EQ(ZoomState::evaluate(ties, 2).scale, 2);
}

TEST(ZoomEvaluation, ZeroRampSwitchesAtTheEdges) {
    const std::vector<ZoomSegment> s{segment(2, 6, 3, 0.5, 0.5, 0)};
    EXPECT_EQ(ZoomState::evaluate(s, 2), (ZoomState{3, 0.5, 0.5}));
    EXPECT_EQ(ZoomState::evaluate(s, 5.9999), (ZoomState{3, 0.5, 0.5}));
    EXPECT_EQ(ZoomState::evaluate(s, 6), ZoomState::identity());
}

TEST(ZoomEvaluation, InterpolationKeepsOneFramePointFixed) {
    const ZoomState a{1, 0.5, 0.5};
    const ZoomState b{2, 0.75, 0.25};
    // The fixed point P = (1, 0): its output position (P - f) * scale + 0.5 stays the same.
    for (double t : {0.0, 0.3, 0.7, 1.0}) {
        const ZoomState z = ZoomState::interpolate(a, b, t);
        EXPECT_NEAR((1 - z.focusX) * z.scale + 0.5, 1.0, 1e-9) << t;
        EXPECT_NEAR((0 - z.focusY) * z.scale + 0.5, 0.0, 1e-9) << t;
    }
    expectNear(ZoomState::interpolate(a, b, 0), a, 1e-12);
    expectNear(ZoomState::interpolate(a, b, 1), b, 1e-12);
    // Equal scales: a straight line.
    expectNear(ZoomState::interpolate({2, 0.3, 0.3}, {2, 0.7, 0.5}, 0.5), {2, 0.5, 0.4}, 1e-12);
}

TEST(ZoomEvaluation, FocusLimitFollowsTheScale) {
    EXPECT_EQ(ZoomState::clamped(1, 0.1, 0.9), (ZoomState{1, 0.5, 0.5}));
    EXPECT_EQ(ZoomState::clamped(4, 0, 1), (ZoomState{4, 0.125, 0.875}));
    EXPECT_EQ(ZoomState::clamped(0, 0.1, 0.9), (ZoomState{0, 0.1, 0.9}));
    const ZoomState nan = ZoomState::clamped(std::numeric_limits<double>::quiet_NaN(), 0.1, 0.9);
    EXPECT_DOUBLE_EQ(nan.focusX, 0.1);
}

TEST(ZoomTransform, PlacesTheFocusAtTheCentreAndMagnifies) {
    // 1920x1080 at (2, 0.75, 0.25) shows x 960..1920, y 0..540 (from the bottom) over the whole frame.
    const QTransform m = RecordingZoom::zoomTransform({2, 0.75, 0.25}, QSizeF(1920, 1080));
    EXPECT_EQ(m.map(QPointF(960, 0)), QPointF(0, 0));
    EXPECT_EQ(m.map(QPointF(1920, 540)), QPointF(1920, 1080));
    EXPECT_EQ(m.map(QPointF(1440, 270)), QPointF(960, 540));
    EXPECT_TRUE(RecordingZoom::zoomTransform(ZoomState::identity(), QSizeF(1920, 1080)).isIdentity());
    const std::vector<ZoomSegment> s{segment(0, 10, 2, 0.9, 0.2, 0)};
    EXPECT_EQ(RecordingZoom::zoomState(s, 5), (ZoomState{2, 0.75, 0.25}));
}

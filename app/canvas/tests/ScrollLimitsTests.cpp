// Scroll ranges and the wheel/pinch gate of the canvas's scroll view, as tables.
#include "quillora/canvas/CanvasScrolling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace quillora::canvas;

namespace {

struct RangeCase {
    std::string name;
    double content;
    int view;
    bool limited;
    ScrollRange expected;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class CanvasScrollRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(CanvasScrollRangeTest, GivesTheReachablePositions) {
    const auto& c = GetParam();
    EXPECT_EQ(canvasScrollRange(c.content, c.view, c.limited), c.expected);
}

// A 1000 x 800 canvas in a 500 x 400 viewport: the viewport's top left reaches (-250, -200) and
// (750, 600), so its centre reaches each corner of the canvas.
INSTANTIATE_TEST_SUITE_P(Axes, CanvasScrollRangeTest,
                         testing::Values(RangeCase{"FreeWidth", 1000, 500, false, {-250, 750}},
                                         RangeCase{"FreeHeight", 800, 400, false, {-200, 600}},
                                         RangeCase{"FreeSmallCanvas", 200, 500, false, {-250, -50}},
                                         RangeCase{"LimitedLargeCanvas", 1000, 500, true, {0, 500}},
                                         RangeCase{"LimitedSmallCanvasCentred", 200, 500, true, {-150, -150}},
                                         RangeCase{"LimitedExactFit", 500, 500, true, {0, 0}},
                                         RangeCase{"FractionalContentRoundsUp", 999.2, 500, true, {0, 500}},
                                         RangeCase{"NoContent", 0, 500, false, {-250, -250}},
                                         RangeCase{"NotANumber", std::nan(""), 500, true, {-250, -250}}),
                         [](const auto& info) { return info.param.name; });

struct WheelCase {
    std::string name;
    bool discardingBefore;
    ScrollEventFacts facts;
    bool accepted;
    bool limitAfter;      // the wheel limit is in force right after the event
    bool discardingAfter; // momentum is still dropped after the event
};
void PrintTo(const WheelCase& c, std::ostream* os) { *os << c.name; }

class WheelGateTest : public testing::TestWithParam<WheelCase> {};

TEST_P(WheelGateTest, DecidesAndRemembers) {
    const auto& c = GetParam();
    CanvasScrollState state;
    if (c.discardingBefore) state.touchNavigationBegan();
    const double now = 100;
    EXPECT_EQ(state.acceptWheel(c.facts, now), c.accepted);
    EXPECT_EQ(state.wheelLimitInForce(now), c.limitAfter);
    EXPECT_EQ(state.discardsMomentum(), c.discardingAfter);
}

// Facts: {touchActive, finalPhase, momentum, precise}.
INSTANTIATE_TEST_SUITE_P(
    Events, WheelGateTest,
    testing::Values(WheelCase{"NotchSetsTheLimit", false, {false, false, false, false}, true, true, false},
                    WheelCase{"TouchpadNeverLimits", false, {false, false, false, true}, true, false, false},
                    WheelCase{"DroppedWhileAFingerDraws", false, {true, false, false, true}, false, false, false},
                    WheelCase{"FinalEventPassesDuringTouch", false, {true, true, false, true}, true, false, false},
                    WheelCase{"OldMomentumDropped", true, {false, false, true, true}, false, false, true},
                    WheelCase{"FinalEventKeepsDroppingMomentum", true, {false, true, false, true}, true, false, true},
                    WheelCase{"NewGestureEndsTheDropping", true, {false, false, false, true}, true, false, false},
                    WheelCase{"MomentumOfALiveFlickPasses", false, {false, false, true, true}, true, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(WheelGate, TheLimitLastsHalfASecondAndALaterNotchExtendsIt) {
    CanvasScrollState state;
    ASSERT_TRUE(state.acceptWheel({false, false, false, false}, 10.0));
    EXPECT_TRUE(state.wheelLimitInForce(10.49));
    EXPECT_FALSE(state.wheelLimitInForce(10.5));
    ASSERT_TRUE(state.acceptWheel({false, false, false, false}, 10.4));
    EXPECT_TRUE(state.wheelLimitInForce(10.8));
    // A precise scroll, a pinch or a finger lifts it at once.
    ASSERT_TRUE(state.acceptWheel({false, false, false, true}, 10.5));
    EXPECT_FALSE(state.wheelLimitInForce(10.5));
    ASSERT_TRUE(state.acceptWheel({false, false, false, false}, 11.0));
    EXPECT_TRUE(state.acceptMagnify({false, false, false, false}));
    EXPECT_FALSE(state.wheelLimitInForce(11.0));
    ASSERT_TRUE(state.acceptWheel({false, false, false, false}, 12.0));
    state.touchNavigationBegan();
    EXPECT_FALSE(state.wheelLimitInForce(12.0));
}

TEST(WheelGate, PinchIsHeldBackWhileTouchOwnsTheViewExceptItsEnd) {
    CanvasScrollState state;
    EXPECT_FALSE(state.acceptMagnify({true, false, false, false}));
    EXPECT_TRUE(state.acceptMagnify({true, true, false, false}));
    EXPECT_TRUE(state.acceptMagnify({false, false, false, false}));
}

} // namespace

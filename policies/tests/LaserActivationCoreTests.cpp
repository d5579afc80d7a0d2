// The laser dot's activation: a resting pointer shows no dot; a second, different pointer place
// or a click shows it at full size; key up hides it again.
#include "quillora/policies/LaserActivationCore.h"

#include <gtest/gtest.h>

using quillora::policies::LaserActivationRamp;
using Phase = LaserActivationRamp::Phase;

// Drives the ramp with hand-picked times, so no real clock is involved. Arming takes it from idle
// to armed; from there a pointer place other than the anchor, or a click, snaps it. Reset brings
// it back to idle, where moves and clicks are ignored.
TEST(LaserActivationRamp, ShowsAfterASecondDistinctMove) {
    LaserActivationRamp ramp;
    EXPECT_EQ(ramp.opacity(0), 0);
    ramp.arm(10);
    EXPECT_EQ(ramp.opacity(10), 0) << "key down, pointer at rest";
    ramp.registerPointerMove({5, 5}, 10.1);
    EXPECT_EQ(ramp.phase(), Phase::armed) << "the first move only sets the anchor";
    ramp.registerPointerMove({5, 5}, 10.2);
    EXPECT_EQ(ramp.phase(), Phase::armed) << "a move onto the anchor itself is no move";
    ramp.registerPointerMove({5, 6}, 10.3);
    EXPECT_EQ(ramp.phase(), Phase::snapped);
    EXPECT_EQ(ramp.opacity(10.3), 1);
    EXPECT_EQ(ramp.scale(10.3), 1);
    // The anchor serves only the armed phase, so it is gone once the dot has snapped.
    EXPECT_FALSE(ramp.anchorPoint().has_value());
    ramp.reset();
    EXPECT_EQ(ramp.opacity(11), 0);
}

TEST(LaserActivationRamp, AClickShowsAtOnceButNotWhileIdle) {
    LaserActivationRamp ramp;
    ramp.registerClick();
    EXPECT_EQ(ramp.phase(), Phase::idle);
    ramp.arm(1);
    ramp.registerClick();
    EXPECT_EQ(ramp.phase(), Phase::snapped);
    ramp.arm(2);
    EXPECT_EQ(ramp.phase(), Phase::armed) << "arming again starts over";
    EXPECT_EQ(ramp.armedAt(), 2);
    // This sets an anchor at {1, 1}. If reset() left the ramp armed, the move to {2, 2} below
    // would snap it.
    ramp.registerPointerMove({1, 1}, 2);
    ramp.reset();
    ramp.registerPointerMove({2, 2}, 3);
    EXPECT_EQ(ramp.phase(), Phase::idle) << "moves while idle change nothing";
}

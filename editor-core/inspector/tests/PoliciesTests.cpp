/*
 * Checks the inspector's display policies by feeding them fixed inputs and comparing exact
 * results, mostly through small tables. The policies place a bar around a selection, choose a
 * layout tier from a width, and pick opacities and button titles. Inputs arrive as arguments, so
 * the tests share no state and need no order. In the button test the mode computed first is what
 * the title and opacity calls then read.
 */
#include "quillora/inspector/InspectorPolicies.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::inspector;
using quillora::editor::Rect;
using quillora::editor::Size;

namespace {

TEST(MiniBarPositioner, placesAboveBelowOrAtTheTop) {
    using A = MiniBarPositioner::Anchor;
    const Rect container(0, 0, 400, 300);
    struct Row {
        const char* name;
        Rect selection;
        Size bar;
        MiniBarPositioner::Position expected;
    };
    // The bar is centred on the selection with a gap of 8 and a margin of 10: x = 150 - 40 = 110,
    // y = 100 - 30 - 8 = 62. At y = 20 that would give -18, so it goes below, at 20 + 50 + 8 = 78.
    // With no room on either side y falls back to the margin. A 500-wide bar ends at 400 - 500 -
    // 10 = -110, so the right limit beats the left one.
    const Row rows[] = {
        {"room above", Rect(100, 100, 100, 50), {80, 30}, {{110, 62}, A::above}},
        {"near the top goes below", Rect(100, 20, 100, 50), {80, 30}, {{110, 78}, A::below}},
        {"fills the container", Rect(0, 0, 400, 300), {80, 30}, {{160, 10}, A::above}},
        {"left edge clamps to the margin", Rect(-50, 100, 40, 40), {80, 30}, {{10, 62}, A::above}},
        {"bar wider than the container", Rect(100, 100, 40, 40), {500, 30}, {{-110, 62}, A::above}},
    };
    for (const auto& r : rows) EXPECT_EQ(MiniBarPositioner::position(r.selection, container, r.bar, 8, 10), r.expected) << r.name;
}

TEST(WrapLayoutPolicy, tiers) {
    struct Row {
        double width;
        WrapLayoutTier expected;
    };
    // Both 720 and 520 belong to the wider tier, and NaN lands in the narrowest.
    const Row rows[] = {{720, WrapLayoutTier::singleRow}, {719.5, WrapLayoutTier::twoRow}, {520, WrapLayoutTier::twoRow},
                        {519, WrapLayoutTier::threeRow},  {std::nan(""), WrapLayoutTier::threeRow}};
    for (const auto& r : rows) EXPECT_EQ(WrapLayoutPolicy::tier(r.width), r.expected) << r.width;
}

TEST(AmbientDimmingPolicy, opacity) {
    const Rect control(10, 10, 100, 40);
    EXPECT_EQ(AmbientDimmingPolicy::opacity(std::nullopt, control, 0, false), 0.8);
    EXPECT_EQ(AmbientDimmingPolicy::opacity(std::nullopt, control, 0, true), 1.0);
    EXPECT_EQ(AmbientDimmingPolicy::opacity(quillora::editor::Point{200, 200}, control, 0, true), 1.0);
    EXPECT_EQ(AmbientDimmingPolicy::opacity(quillora::editor::Point{50, 30}, control, 0, false), 1.0);
    // A positive inset of 5 moves the left edge from 10 to 15, so x = 12 is outside; -10 moves it
    // to 0, so x = 5 is inside.
    EXPECT_EQ(AmbientDimmingPolicy::opacity(quillora::editor::Point{12, 30}, control, 5, false), 0.8);
    EXPECT_EQ(AmbientDimmingPolicy::opacity(quillora::editor::Point{5, 30}, control, -10, false), 1.0);
    EXPECT_EQ(HeaderTrashState::opacity(true), 0.7);
    EXPECT_EQ(HeaderTrashState::opacity(false), 1.0);
}

TEST(SendButtonState, modesTitlesAndOpacity) {
    using namespace SendButtonState;
    struct Row {
        bool paired;
        Transmission transmission;
        Mode mode;
        std::string_view title;
        double opacity;
    };
    // Pairing decides the mode only while idle: an unpaired device in the middle of sending still
    // shows the sending state.
    const Row rows[] = {
        {false, Failed{FailureReason::noPairedDevice}, Failed{FailureReason::noPairedDevice}, "No iPad paired", 0.5},
        {true, Failed{FailureReason::networkUnavailable}, Failed{FailureReason::networkUnavailable}, "Couldn't reach iPad. Check Wi-Fi.", 0.5},
        {true, Failed{FailureReason::other}, Failed{FailureReason::other}, "Couldn't send. Try again.", 0.5},
        {true, Idle{}, Enabled{}, "Send to iPad", 1.0},
        {false, Idle{}, UnpairedTeach{}, "Pair an iPad in Settings to send", 0.5},
        {false, Sending{}, Sending{}, "Sending\xE2\x80\xA6", 1.0},
        {true, Sent{}, Sent{}, "Sent", 1.0},
    };
    for (const auto& r : rows) {
        auto m = mode(r.paired, r.transmission);
        EXPECT_EQ(m, r.mode) << r.title;
        EXPECT_EQ(title(m), r.title);
        EXPECT_EQ(opacity(m), r.opacity) << r.title;
    }
}

} // namespace

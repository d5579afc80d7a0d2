// Highlight mode choice, grey test and hover tints.
#include "quillora/highlight/HighlightColors.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::highlight;
using quillora::editor::Color;

TEST(HighlightColors, ModeForLuminance) {
    EXPECT_EQ(forLuminance(0.5), HighlightBlendMode::lightBg);
    // The limit of 0.5 itself counts as light, and anything just below it as dark.
    EXPECT_EQ(forLuminance(0.4999), HighlightBlendMode::darkBg);
    // Comparisons with NaN are false, so an unusable luminance must end up in the dark mode rather
    // than the light one.
    EXPECT_EQ(forLuminance(NAN), HighlightBlendMode::darkBg);
    EXPECT_EQ(cgBlendMode(HighlightBlendMode::darkBg), quillora::editor::BlendMode::color);
    EXPECT_EQ(cgBlendMode(HighlightBlendMode::lightBg), quillora::editor::BlendMode::multiply);
}

TEST(HighlightColors, GreyNeedsComponentsCloserThanFourHundredths) {
    // The spread is 0.53 - 0.5 = 0.03, under the limit, and the level returned is the mean of the
    // three components.
    EXPECT_EQ(greyLevel(Color::srgb(0.5, 0.52, 0.53)), std::optional<double>((0.5 + 0.52 + 0.53) / 3));
    EXPECT_FALSE(greyLevel(Color::srgb(0.5, 0.5, 0.5 + 0.0400001)));
    EXPECT_FALSE(greyLevel(Color::srgb(1, 0, 0)));
}

TEST(HighlightColors, HoverTintTable) {
    struct Row {
        RGB in, out;
    };
    // The grey rows fit 0.52 + 0.2 * level, so 0.5 gives 0.62. The coloured rows fit 0.18 + 0.82 *
    // component for each channel, so 0.5 gives 0.59 and a full channel stays at 1. A change to
    // either formula needs new numbers here.
    const Row rows[] = {
        {{0, 0, 0}, {0.52, 0.52, 0.52}},
        {{1, 1, 1}, {0.72, 0.72, 0.72}},
        {{0.5, 0.5, 0.5}, {0.62, 0.62, 0.62}},
        {{0, 0, 1}, {0.18, 0.18, 1}},
        {{1, 0.5, 0}, {1, 0.59, 0.18}},
    };
    for (const Row& row : rows) {
        RGB tint = highlightTintComponents(row.in[0], row.in[1], row.in[2]);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(tint[i], row.out[i], 1e-9) << row.in[0] << row.in[1] << row.in[2];
    }
}

TEST(HighlightColors, ModelFillsFollowTheMode) {
    auto redDark = highlightFillColor(Color::srgb(1, 0, 0), HighlightBlendMode::darkBg);
    EXPECT_EQ(redDark.blendMode, quillora::editor::BlendMode::color);
    EXPECT_TRUE(highlightShadowColor(Color::srgb(1, 0, 0), HighlightBlendMode::darkBg));
    auto redLight = highlightFillColor(Color::srgb(1, 0, 0), HighlightBlendMode::lightBg);
    // Pure red has no green, so the 0.22 comes entirely from the lightening of the fill in light
    // mode.
    EXPECT_NEAR(redLight.color.green, 0.22, 1e-12);
    EXPECT_NEAR(highlightFillColor(Color::srgb(0.62, 0.62, 0.62), HighlightBlendMode::darkBg).alpha, 0.28, 1e-12);
}

TEST(HighlightColors, HelpersWithoutCallers) {
    EXPECT_TRUE(modeUnderlayColor(HighlightBlendMode::darkBg));
    EXPECT_FALSE(modeUnderlayColor(HighlightBlendMode::lightBg));
    RGB over = compositedOverWhite(0, 0.5, 1, 2);  // alpha clamped to 1
    EXPECT_EQ(over, (RGB{0, 0.5, 1}));
    // Converting to HSV and back must return the colour, with a tolerance for the rounding of the
    // divisions on the way.
    RGB hsv = hsvComponents(1, 0.5, 0);
    RGB back = rgbFromHSV(hsv[0], hsv[1], hsv[2]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], (RGB{1, 0.5, 0})[i], 1e-12);
    // With no saturation the hue has no effect, and all three channels equal the value, 0.4.
    EXPECT_EQ(rgbFromHSV(0.3, 0, 0.4), (RGB{0.4, 0.4, 0.4}));
    RGB balanced = luminanceBalanced(1, 0.5, 0.2, 0);
    EXPECT_NEAR(balanced[1], 0.55, 1e-12);
    EXPECT_EQ(balanced[0], 1);
}

/*
 * Checks the switch of a callout between bubble and text, and the contrast rule behind its
 * one-time hint.
 */
#include "quillora/inspector/ShapeConversion.h"

#include <gtest/gtest.h>

using namespace quillora::inspector;

namespace {

TEST(ShapeConversion, contrastHint) {
    using M = CalloutShapeMode;
    struct Row {
        const char* name;
        CalloutConversionRequest request;
        CalloutConversionResult expected;
    };
    // The hint needs a switch to text, a known canvas brightness, no earlier hint and too little
    // contrast. White on 0.9 differs by 0.1 and triggers it; black on 0.3 differs by exactly 0.3,
    // which is enough contrast.
    const Row rows[] = {
        {"white text over light canvas", {M::bubble, colors::blue, colors::white, 0.9, false}, {M::text, true}},
        {"white text over mid canvas", {M::bubble, colors::blue, colors::white, 0.5, false}, {M::text, false}},
        {"black text at exactly the threshold", {M::bubble, colors::yellow, colors::black, 0.3, false}, {M::text, false}},
        {"hint shown already", {M::bubble, colors::blue, colors::white, 0.95, true}, {M::text, false}},
        {"canvas unknown", {M::bubble, colors::blue, colors::white, std::nullopt, false}, {M::text, false}},
        {"back to bubble", {M::text, colors::blue, colors::white, 0.99, false}, {M::bubble, false}},
    };
    for (const auto& r : rows) EXPECT_EQ(ShapeConversion::convertCallout(r.request), r.expected) << r.name;
}

TEST(ShapeConversion, sufficientContrast) {
    // Either side may be the brighter one, since the size of the difference counts: 0.4 and 0.5
    // pass, 0.1 does not.
    EXPECT_TRUE(ShapeConversion::hasSufficientContrast(0.8, 0.4));
    EXPECT_TRUE(ShapeConversion::hasSufficientContrast(0.1, 0.6));
    EXPECT_FALSE(ShapeConversion::hasSufficientContrast(0.5, 0.6));
}

} // namespace

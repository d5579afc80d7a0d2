/*
 * Checks how an inspector intent becomes a change to the tool defaults, a change to the selection,
 * or a refusal with a reason. Small builders make the three contexts (nothing selected, one shape,
 * several shapes) and the environment, and a parameterized table runs them through the resolver.
 * The later tests cover what the resolver's results rest on: preset and scrub arithmetic, colour
 * values, shape capabilities and context accessors. A recording sink shows that the router
 * delivers a resolution to the matching operation. The fixtures are constants or freshly built
 * values, so the tests need no order.
 */
#include "quillora/inspector/InspectorCore.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillora::inspector;
using I = InspectorIntent;
using R = IntentResolution;
using C = InspectorContext;

namespace {

const RGBColor purple{0.5, 0.2, 0.8, 1};
// Deliberately usable as an unsorted list: the size larger than 6 is 12, which stands before it
// here, so a step that looked at list neighbours would fail.
const std::vector<double> presets{20, 3, 12, 6};

// The size is a parameter because the step rows start from it; red and the pen stay fixed.
C empty(double size = 6) { return C::empty(ToolDefaults{colors::red, size, ShapeKind::pen}); }
// One selected shape. Blue is the colour that the sampleSingle row expects back, and leaving out
// the callout shape gives the toggle rows a callout without a mode to flip.
C single(ShapeKind kind, double size = 6, std::optional<CalloutShapeMode> shape = std::nullopt) {
    ShapeProperties p;
    p.primaryColor = colors::blue;
    p.size = size;
    p.calloutShape = shape;
    return C::selection(kind, p);
}
C multi() { return C::multiSelection(SharedProperties{colors::green, 6, 2}); }

// The defaults describe an idle editor with two recent colours. The presets are the same in each
// environment made here, so the row that needs an empty preset list builds its IntentEnvironment
// directly.
IntentEnvironment env(bool text = false, bool drag = false, std::vector<RGBColor> recents = {colors::yellow, colors::white}) {
    return IntentEnvironment{text, drag, std::move(recents), presets};
}

// One case of the table. The name does double duty as the test's suffix and its failure message,
// so it must be unique and hold only letters, digits or underscores.
struct Row {
    std::string name;
    I intent;
    C context;
    IntentEnvironment environment;
    R expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ResolverTable : public ::testing::TestWithParam<Row> {};

// Compares the whole resolution, so a refusal with the wrong reason fails just like a wrong
// change.
TEST_P(ResolverTable, resolves) {
    const Row& row = GetParam();
    EXPECT_EQ(IntentResolver::resolve(row.intent, row.context, row.environment), row.expected) << row.name;
}

const auto sec = ColorSurface::secondary;
const auto pri = ColorSurface::primary;

// Several rows fix which check wins. With both text editing and a drag active, sampling reports
// the drag but clearing reports the text editing. An unsupported surface is reported before a
// recent number out of range (9 on a pen). Recents count from 1, so with two of them 0, 3 and -1
// are refused. Applying a colour is still allowed during text editing, while applying a recent is
// not. Sizes pass through unclamped, as -4 shows, and a step past the largest preset still yields
// a change, to 20 again.
INSTANTIATE_TEST_SUITE_P(
    Intents, ResolverTable,
    ::testing::Values(
        // colour
        Row{"colorEmptyIgnoresSurface", I::applyColor(purple, sec), empty(), env(), R::toolDefaults(ToolDefaultsChange::color(purple))},
        Row{"colorSecondaryOnArrow", I::applyColor(purple, sec), single(ShapeKind::arrow), env(), R::noOp(NoOpReason::unsupportedSurface)},
        Row{"colorSecondaryOnRect", I::applyColor(purple, sec), single(ShapeKind::rect), env(), R::selection(SelectionChange::color(purple, sec))},
        Row{"colorPrimaryOnPen", I::applyColor(purple, pri), single(ShapeKind::pen), env(), R::selection(SelectionChange::color(purple, pri))},
        Row{"colorSecondaryMulti", I::applyColor(purple, sec), multi(), env(), R::noOp(NoOpReason::unsupportedSurface)},
        Row{"colorPrimaryMulti", I::applyColor(purple, pri), multi(), env(), R::selection(SelectionChange::color(purple, pri))},
        Row{"colorWhileTextEditing", I::applyColor(purple, pri), single(ShapeKind::callout), env(true), R::selection(SelectionChange::color(purple, pri))},
        // size
        Row{"sizeEmpty", I::applySize(9), empty(), env(), R::toolDefaults(ToolDefaultsChange::size(9))},
        Row{"sizeMulti", I::applySize(9), multi(), env(), R::selection(SelectionChange::size(9))},
        Row{"sizeUnclamped", I::applySize(-4), single(ShapeKind::pen), env(), R::selection(SelectionChange::size(-4))},
        // sampling
        Row{"sampleEmpty", I::sampleColor({1, 2}, pri), empty(), env(), R::noOp(NoOpReason::unsupportedForKind)},
        Row{"sampleSingle", I::sampleColor({1, 2}, sec), single(ShapeKind::ellipse), env(), R::selection(SelectionChange::color(colors::blue, sec))},
        Row{"sampleSecondaryPen", I::sampleColor({1, 2}, sec), single(ShapeKind::pen), env(), R::noOp(NoOpReason::unsupportedSurface)},
        Row{"sampleMulti", I::sampleColor({1, 2}, pri), multi(), env(), R::noOp(NoOpReason::unsupportedForKind)},
        Row{"sampleTextAndDrag", I::sampleColor({1, 2}, pri), single(ShapeKind::pen), env(true, true), R::noOp(NoOpReason::dragInProgress)},
        Row{"clearTextAndDrag", I::clearColor(pri), single(ShapeKind::callout), env(true, true), R::noOp(NoOpReason::textEditing)},
        // callout shape
        Row{"setShapeCallout", I::setCalloutShape(CalloutShapeMode::text), single(ShapeKind::callout), env(), R::selection(SelectionChange::shape(CalloutShapeMode::text))},
        Row{"setShapeRect", I::setCalloutShape(CalloutShapeMode::text), single(ShapeKind::rect), env(), R::noOp(NoOpReason::unsupportedForKind)},
        Row{"setShapeEmpty", I::setCalloutShape(CalloutShapeMode::text), empty(), env(), R::noOp(NoOpReason::unsupportedForKind)},
        Row{"setShapeTextEditing", I::setCalloutShape(CalloutShapeMode::text), single(ShapeKind::callout), env(true), R::noOp(NoOpReason::textEditing)},
        Row{"toggleBubble", I::toggleCalloutShape(), single(ShapeKind::callout, 6, CalloutShapeMode::bubble), env(), R::selection(SelectionChange::shape(CalloutShapeMode::text))},
        Row{"toggleText", I::toggleCalloutShape(), single(ShapeKind::callout, 6, CalloutShapeMode::text), env(), R::selection(SelectionChange::shape(CalloutShapeMode::bubble))},
        Row{"toggleNoShape", I::toggleCalloutShape(), single(ShapeKind::callout), env(), R::noOp(NoOpReason::unsupportedForKind)},
        Row{"toggleMulti", I::toggleCalloutShape(), multi(), env(), R::noOp(NoOpReason::unsupportedForKind)},
        // recents
        Row{"recentFirst", I::applyRecent(1, pri), empty(), env(), R::toolDefaults(ToolDefaultsChange::color(colors::yellow))},
        Row{"recentLast", I::applyRecent(2, sec), single(ShapeKind::callout), env(), R::selection(SelectionChange::color(colors::white, sec))},
        Row{"recentZero", I::applyRecent(0, pri), empty(), env(), R::noOp(NoOpReason::emptyRecents)},
        Row{"recentPastEnd", I::applyRecent(3, pri), single(ShapeKind::pen), env(), R::noOp(NoOpReason::emptyRecents)},
        Row{"recentNegative", I::applyRecent(-1, pri), multi(), env(), R::noOp(NoOpReason::emptyRecents)},
        Row{"recentNoRecents", I::applyRecent(1, pri), empty(), env(false, false, {}), R::noOp(NoOpReason::emptyRecents)},
        Row{"recentSecondaryPenBeforeRange", I::applyRecent(9, sec), single(ShapeKind::pen), env(), R::noOp(NoOpReason::unsupportedSurface)},
        Row{"recentSecondaryMulti", I::applyRecent(1, sec), multi(), env(), R::noOp(NoOpReason::unsupportedSurface)},
        Row{"recentMultiPrimary", I::applyRecent(1, pri), multi(), env(), R::selection(SelectionChange::color(colors::yellow, pri))},
        Row{"recentTextEditing", I::applyRecent(1, pri), empty(), env(true), R::noOp(NoOpReason::textEditing)},
        // clearing
        Row{"clearPrimaryCallout", I::clearColor(pri), single(ShapeKind::callout), env(), R::selection(SelectionChange::clearColor(pri))},
        Row{"clearSecondaryCallout", I::clearColor(sec), single(ShapeKind::callout), env(), R::noOp(NoOpReason::clearNotSupported)},
        Row{"clearPrimaryRect", I::clearColor(pri), single(ShapeKind::rect), env(), R::noOp(NoOpReason::clearNotSupported)},
        Row{"clearSecondaryEllipse", I::clearColor(sec), single(ShapeKind::ellipse), env(), R::selection(SelectionChange::clearColor(sec))},
        Row{"clearEmpty", I::clearColor(sec), empty(), env(), R::noOp(NoOpReason::clearNotSupported)},
        Row{"clearMulti", I::clearColor(sec), multi(), env(), R::noOp(NoOpReason::unsupportedForKind)},
        // size steps
        Row{"stepLargerEmpty", I::stepSizeLarger(), empty(6), env(), R::toolDefaults(ToolDefaultsChange::size(12))},
        Row{"stepSmallerSelection", I::stepSizeSmaller(), single(ShapeKind::blur, 7), env(), R::selection(SelectionChange::size(6))},
        Row{"stepLargerAtTop", I::stepSizeLarger(), single(ShapeKind::arrow, 20), env(), R::selection(SelectionChange::size(20))},
        Row{"stepMulti", I::stepSizeLarger(), multi(), env(), R::noOp(NoOpReason::unsupportedForKind)},
        Row{"stepTextEditing", I::stepSizeLarger(), single(ShapeKind::pen), env(true), R::noOp(NoOpReason::textEditing)},
        Row{"stepNoPresets", I::stepSizeSmaller(), empty(7), IntentEnvironment{false, false, {}, {}}, R::toolDefaults(ToolDefaultsChange::size(7))}),
    [](const auto& info) { return info.param.name; });

struct StepRow {
    double value, larger, smaller;
};

TEST(SizeScrubMath, presetStepsInAnyOrder) {
    // Values between presets go to the nearest one in the asked direction (7 gives 12 and 6).
    // Beyond the ends the outermost preset is returned, so 25 goes to 20 and 1 goes to 3 both
    // ways.
    const StepRow rows[] = {{6, 12, 3}, {7, 12, 6}, {20, 20, 12}, {3, 6, 3}, {25, 20, 20}, {1, 3, 3}};
    for (const auto& r : rows) {
        EXPECT_EQ(SizeScrubMath::nextPresetAbove(r.value, presets), r.larger) << r.value;
        EXPECT_EQ(SizeScrubMath::nextPresetBelow(r.value, presets), r.smaller) << r.value;
        EXPECT_EQ(SizeScrubMath::nextPresetAbove(r.value, {3, 6, 12, 20}), r.larger) << r.value;
    }
    // Without presets the value comes back unchanged.
    EXPECT_EQ(SizeScrubMath::nextPresetAbove(5, {}), 5);
}

TEST(SizeScrubMath, nearestPresetTies) {
    // 9 is 3 away from both 6 and 12, and the tie goes to the one listed first, so list order
    // matters here although it does not for stepping.
    EXPECT_EQ(SizeScrubMath::nearestPresetIndex(9, {20, 6, 12, 3}), 1u);
    EXPECT_EQ(SizeScrubMath::nearestPreset(9, {12, 6}), 12);
    EXPECT_EQ(SizeScrubMath::nearestPreset(9, {6, 12}), 6);
    EXPECT_EQ(SizeScrubMath::nearestPreset(9, {}), 9);
    // Index 0 is also the answer for an empty list, so callers must check for emptiness before
    // using it as a subscript.
    EXPECT_EQ(SizeScrubMath::nearestPresetIndex(9, {}), 0u);
    // Counts the presets between the nearest matches of two values, whatever their order. 20 and 3
    // sit at indices 3 and 0, giving 3; 4 is nearest to 3 and 5 to 6, giving 1.
    EXPECT_EQ(SizeScrubMath::presetSteps(20, 3, {3, 6, 12, 20}), 3u);
    EXPECT_EQ(SizeScrubMath::presetSteps(4, 5, {3, 6, 12, 20}), 1u);
}

TEST(SizeScrubMath, scrubbedValue) {
    // 8 points of travel add 2, which is 4 points per unit.
    EXPECT_DOUBLE_EQ(SizeScrubMath::scrubbedValue(6, 8, 1, 48, SizeScrubMath::defaultPointsPerUnit), 8);
    // A rate of zero must not divide by zero: the travel of 0.001 counts as one whole unit, giving
    // 7.
    EXPECT_DOUBLE_EQ(SizeScrubMath::scrubbedValue(6, 0.001, 0, 100, 0), 7);
    // -100 / 4 = -25 would lead to -19, so the minimum of 2 applies.
    EXPECT_DOUBLE_EQ(SizeScrubMath::scrubbedValue(6, -100, 2, 48, 4), 2);
    EXPECT_DOUBLE_EQ(SizeScrubMath::scrubbedValue(6, 0, 10, 5, 4), 5); // crossed bounds: the maximum wins
}

// Stores the changes in order of arrival, one list per operation, so a call to the wrong operation
// or a repeated call shows up in the comparison.
struct RecordingSink final : CanvasMutationSink {
    std::vector<ToolDefaultsChange> tools;
    std::vector<SelectionChange> selections;
    void applyToolDefaultsChange(const ToolDefaultsChange& c) override { tools.push_back(c); }
    void applySelectionChange(const SelectionChange& c) override { selections.push_back(c); }
};

TEST(CanvasInspectorRouter, forwardsEachResolutionToItsOperation) {
    RecordingSink sink;
    EXPECT_EQ(CanvasInspectorRouter::route(I::stepSizeLarger(), empty(6), env(), sink),
              R::toolDefaults(ToolDefaultsChange::size(12)));
    EXPECT_EQ(CanvasInspectorRouter::route(I::applySize(4), multi(), env(), sink), R::selection(SelectionChange::size(4)));
    // A refusal is returned to the caller but must leave both lists untouched, which the two
    // comparisons below confirm.
    EXPECT_EQ(CanvasInspectorRouter::route(I::clearColor(pri), multi(), env(), sink), R::noOp(NoOpReason::unsupportedForKind));
    EXPECT_EQ(sink.tools, std::vector{ToolDefaultsChange::size(12)});
    EXPECT_EQ(sink.selections, std::vector{SelectionChange::size(4)});
}

TEST(RGBColor, tripleClampAndApproximateEquality) {
    EXPECT_EQ(RGBColor::fromTriple({0.1, 0.2, 0.3}), (RGBColor{0.1, 0.2, 0.3, 1}));
    // Exactly three components are accepted; two or four give no colour.
    EXPECT_FALSE(RGBColor::fromTriple({0.1, 0.2}));
    EXPECT_FALSE(RGBColor::fromTriple({0.1, 0.2, 0.3, 0.4}));
    // Alpha is dropped on the way out, and reading a triple sets it to 1, so a round trip loses
    // the 0.5.
    EXPECT_EQ((RGBColor{0.1, 0.2, 0.3, 0.5}.triple()), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ((RGBColor{-0.5, 0, 1.5, 1}.clamped()), (RGBColor{0, 0, 1, 1}));
    // The tolerance applies to single components, alpha included: 0.009 is within 0.01, while an
    // alpha difference of 0.02 is not.
    EXPECT_TRUE((RGBColor{0.5, 0.5, 0.5, 1}.isApproximatelyEqual({0.509, 0.5, 0.5, 1}, 0.01)));
    EXPECT_FALSE((RGBColor{0.5, 0.5, 0.5, 1}.isApproximatelyEqual({0.5, 0.5, 0.5, 0.98}, 0.01)));
}

TEST(ShapeKind, capabilitiesAndRawValues) {
    // Names must survive a round trip for each listed kind, and the lookup is case-sensitive, as
    // "Pen" shows.
    for (ShapeKind k : allShapeKinds) EXPECT_EQ(shapeKindFromString(toString(k)), k);
    EXPECT_FALSE(shapeKindFromString("Pen"));
    EXPECT_EQ(secondarySurface(ShapeKind::rect), SecondarySurface::fill);
    EXPECT_EQ(secondarySurface(ShapeKind::callout), SecondarySurface::text);
    EXPECT_FALSE(secondarySurface(ShapeKind::arrow));
    // Which surface can be cleared depends on the kind: the primary one for a callout, the
    // secondary one for an ellipse.
    EXPECT_TRUE(canClear(ShapeKind::callout, ColorSurface::primary));
    EXPECT_FALSE(canClear(ShapeKind::callout, ColorSurface::secondary));
    EXPECT_TRUE(canClear(ShapeKind::ellipse, ColorSurface::secondary));
    EXPECT_TRUE(supportsCalloutShape(ShapeKind::callout));
    EXPECT_FALSE(supportsCalloutShape(ShapeKind::text));
}

// An accessor for another case answers empty instead of failing, so callers can use it to find out
// which case they hold.
TEST(InspectorContext, accessorsAnswerOnlyForTheirCase) {
    auto e = empty();
    EXPECT_TRUE(e.toolDefaults());
    EXPECT_FALSE(e.selectedKind());
    auto s = single(ShapeKind::rect);
    EXPECT_EQ(s.selectedKind(), ShapeKind::rect);
    EXPECT_TRUE(s.selectedProperties());
    EXPECT_FALSE(s.toolDefaults());
    EXPECT_FALSE(multi().selectedProperties());
}

} // namespace

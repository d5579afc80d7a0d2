/*
 * Drives one AnnotationState at a time against an in-memory defaults store and checks both what
 * the getters return and what lands in the store as raw JSON. Persistence is tested by writing
 * keys before a state is built, or by building a second state on the same store. Captures and
 * whiteboard modes keep their values under separate keys, and several tests rely on that
 * separation.
 */
#include "quillora/editor/AnnotationState.h"

#include <gtest/gtest.h>

using namespace quillora::editor;

namespace {
// The store is passed as a shared pointer so that a test can keep its own handle and inspect keys
// later. Null is accepted too, as the stroke width test shows.
std::shared_ptr<AnnotationState> makeState(std::shared_ptr<DefaultsStore> defaults, bool whiteboard = false) {
    return AnnotationState::make(whiteboard, std::make_shared<SmartShapePreferences>(),
                                 std::make_shared<ObjectSnapPreferences>(), std::move(defaults));
}
} // namespace

TEST(ToolType, RawValuesAndLabels) {
    // The string form is what gets stored under the tool key, so every tool must survive the trip
    // to text and back.
    for (ToolType t : allToolTypes) EXPECT_EQ(toolTypeFromString(toString(t)), t);
    EXPECT_FALSE(toolTypeFromString("lasso"));
    EXPECT_EQ(shiftConstraintLabel(ToolType::rect), "Square");
    EXPECT_EQ(shiftConstraintLabel(ToolType::arrow), "Snap to 45\xC2\xB0");
    EXPECT_FALSE(shiftConstraintLabel(ToolType::pen));
}

TEST(AnnotationState, ModeDefaultsFallBackOnMalformedValues) {
    // Each stored value falls back on its own. In the second row a width of -3 becomes 6 while the
    // tool and colour next to it are kept. A colour with two components, or with a string among
    // them, is replaced as a whole.
    struct Case {
        nlohmann::json tool, color, width;
        ToolType expectedTool;
        Color expectedColor;
        double expectedWidth;
    } cases[] = {
        {"lasso", {0.5, 0.5}, 0, ToolType::pen, defaultAnnotationRed, 6},
        {"crop", {0, 0.478, 1}, -3, ToolType::crop, Color::srgb(0, 0.478, 1), 6},
        {nullptr, {1, "x", 0}, 4.5, ToolType::pen, defaultAnnotationRed, 4.5},
    };
    for (const auto& c : cases) {
        auto defaults = std::make_shared<MemoryDefaultsStore>();
        // A null tool in the table means the key is never written, which covers absent as opposed
        // to malformed.
        if (!c.tool.is_null()) defaults->setValue("annotation.captures.tool", c.tool);
        defaults->setValue("annotation.captures.color", c.color);
        defaults->setValue("annotation.captures.width", c.width);
        auto state = makeState(defaults);
        EXPECT_EQ(state->currentToolType(), c.expectedTool);
        EXPECT_EQ(state->currentColor(), c.expectedColor);
        EXPECT_EQ(state->currentWidth(), c.expectedWidth);
    }
    auto whiteboard = makeState(std::make_shared<MemoryDefaultsStore>(), true);
    EXPECT_EQ(whiteboard->currentColor(), defaultWhiteboardBlack);
}

TEST(AnnotationState, ToolChangeClearsFlagsAndModesStaySeparate) {
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    auto state = makeState(defaults);
    state->set(state->isSelectingMultiple, true);
    state->set(state->constrainShape, true);
    state->selectTool(ToolType::pen); // same tool: flags kept, defaults written
    EXPECT_TRUE(state->isSelectingMultiple());
    EXPECT_EQ(defaults->value("annotation.captures.tool"), nlohmann::json("pen"));
    // A real change of tool drops both flags, unlike the repeated selection above.
    state->selectTool(ToolType::rect);
    EXPECT_FALSE(state->isSelectingMultiple());
    EXPECT_FALSE(state->constrainShape());
    auto capturesColor = defaults->value("annotation.captures.color");
    auto board = makeState(defaults, true);
    // The alpha of 0.5 is not persisted: the stored array holds three components.
    board->setCurrentColor(Color::srgb(0.2, 0.3, 0.4, 0.5));
    EXPECT_EQ(defaults->value("annotation.captures.color"), capturesColor);
    EXPECT_EQ(defaults->value("annotation.whiteboard.color"), nlohmann::json({0.2, 0.3, 0.4}));
}

TEST(AnnotationState, StrokeWidthRules) {
    auto state = makeState(nullptr);
    // A width of 6 at scale 0.25 gives 3, not the plain product 1.5, so small scales do not shrink
    // a stroke in full. A width of 1 is raised to 1.5, and 40 * 2.5 = 100 is held at 48.
    struct Case {
        double width, scale, expected;
    } cases[] = {{6, 0.25, 3}, {1, 1, 1.5}, {40, 2.5, 48}};
    for (const auto& c : cases) {
        state->setCurrentWidth(c.width);
        state->setContentScale(c.scale);
        EXPECT_DOUBLE_EQ(state->scaledStrokeWidth(), c.expected);
    }
    state->setContentScale(1);
    state->setCurrentWidth(6);
    // Without a selection the uniform width is simply the current width.
    EXPECT_EQ(state->uniformSelectedWidth(), 6);
    state->set(state->hasSelection, true);
    state->set(state->selectionSupportsWidth, true);
    // Widths that differ by 0.005 still count as one width.
    state->set(state->selectedStrokeWidths, std::vector<double>{6.0, 6.005});
    EXPECT_EQ(state->uniformSelectedWidth(), 6);
    state->setContentScale(2);
    // Selected widths are divided by the content scale: 6 / 2 = 3.
    EXPECT_EQ(state->uniformSelectedWidth(), 3);
    state->setContentScale(1);
    state->set(state->selectedStrokeWidths, std::vector<double>{6, 7});
    EXPECT_FALSE(state->uniformSelectedWidth());
    EXPECT_EQ(state->widthControlTitle(), "Thickness \xC2\xB7 Mixed");
    state->set(state->selectedStrokeWidths, std::vector<double>{5});
    EXPECT_EQ(state->widthControlTitle(), "Thickness \xC2\xB7 Custom");
    state->set(state->selectionWidthIsForArrows, true);
    // rfind from position 0 is a prefix test, so the rest of the title is left open.
    EXPECT_EQ(state->widthControlTitle().rfind("Arrow thickness", 0), 0u);
}

TEST(AnnotationState, PinnedSlotsPersistAndMatchWithinTolerance) {
    auto defaults = std::make_shared<MemoryDefaultsStore>();
    auto state = makeState(defaults);
    // Slots run from 0 to 5, so index 6 changes none of them, yet the six defaults are still
    // written out.
    state->pinColor(6, Color::srgb(0.1, 0.1, 0.1));
    auto stored = defaults->value(AnnotationState::pinnedSlotsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 6u);
    EXPECT_EQ(PinnedColorSlots::load(*defaults, AnnotationState::pinnedSlotsKey), PinnedColorSlots{});
    // An offset of 0.005 in every channel still matches a pinned colour; 0.02 in a single channel
    // does not.
    state->setCurrentColor(Color::srgb(1 - 0.005, 0.231 + 0.005, 0.188 - 0.005));
    EXPECT_FALSE(state->currentColorIsUnpinned());
    state->setCurrentColor(Color::srgb(1, 0.231 + 0.02, 0.188));
    EXPECT_TRUE(state->currentColorIsUnpinned());
    state->pinColor(2, Color::srgb(0.5, 0.5, 0.5));
    auto reloaded = makeState(defaults);
    EXPECT_EQ(reloaded->pinnedSlots()[2], Color::srgb(0.5, 0.5, 0.5));
    reloaded->resetPinnedSlot(2);
    EXPECT_EQ(reloaded->pinnedSlots()[2], PinnedColorSlots::defaultSlots()[2]);
    // With five stored entries, reading slot 5 must yield its default and not run past the array.
    defaults->setValue(AnnotationState::pinnedSlotsKey, nlohmann::json::array({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(PinnedColorSlots::load(*defaults, AnnotationState::pinnedSlotsKey).slots[5], PinnedColorSlots::defaultSlots()[5]);
}

TEST(AnnotationState, SampledColourAndPreferenceForwarding) {
    auto prefs = std::make_shared<SmartShapePreferences>();
    auto state = AnnotationState::make(false, prefs, std::make_shared<ObjectSnapPreferences>(), nullptr);
    int changes = 0;
    auto token = state->objectWillChange.subscribe([&] { ++changes; });
    // The change is made on the preferences, not on the state, and must reach the state's
    // observers exactly once.
    prefs->setEnabled(false);
    EXPECT_EQ(changes, 1);
    // This sampler completes at once, so the results can be read straight after the call.
    state->screenColorSampler = [](auto completion) { completion(Color::srgb(0, 1, 0)); };
    state->sampleScreenColor();
    EXPECT_EQ(state->currentColor(), Color::srgb(0, 1, 0));
    EXPECT_EQ(state->lastCustomColor(), Color::srgb(0, 1, 0));
    // The closure is taken while the state lives and run after the test's last shared pointer is
    // dropped, so it must neither own the state nor use it unchecked.
    auto closure = state->applySampledColorClosure();
    state.reset();
    closure(Color::white()); // the window is gone: nothing happens
}

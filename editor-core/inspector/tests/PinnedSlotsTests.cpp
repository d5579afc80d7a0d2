// The pinned colour slots the colour controls use (the annotation state's): their stored form in
// the user defaults, loaded whole or not at all, and the slot edits.
#include "quillora/editor/AnnotationState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillora::editor;
using nlohmann::json;

namespace {

constexpr const char* key = AnnotationState::pinnedSlotsKey;

// Without a value the key is never set, which keeps "nothing stored" apart from a stored empty
// list.
PinnedColorSlots loadFrom(const std::optional<json>& stored) {
    MemoryDefaultsStore store;
    if (stored) store.setValue(key, *stored);
    return PinnedColorSlots::load(store, key);
}

// Builds the expected slots: the first count entries are greys rising from 0.1, and the rest are
// last. With a count of 5 that is 0.1 to 0.5 followed by last.
std::array<Color, PinnedColorSlots::count> grays(int count, Color last) {
    std::array<Color, PinnedColorSlots::count> out{};
    for (int i = 0; i < int(PinnedColorSlots::count); ++i) out[size_t(i)] = i < count ? Color::srgb(0.1 * (i + 1), 0.1 * (i + 1), 0.1 * (i + 1)) : last;
    return out;
}

TEST(PinnedColorSlots, StoredFormsLoadWholeOrNotAtAll) {
    const auto defaults = PinnedColorSlots::defaultSlots();
    json six = json::array();
    // The factors 1 to 6 match i + 1 in grays, so both sides compute the same doubles and can be
    // compared for equality.
    for (int i = 1; i <= 6; ++i) six.push_back({0.1 * i, 0.1 * i, 0.1 * i});
    json five = six;
    // Index 5 is the sixth entry, so the five greys before it remain.
    five.erase(5);
    json sixWithFour = six;
    // A fourth number makes the entry invalid even though it could pass for an alpha, and the
    // other five are rejected with it.
    sixWithFour[3] = {0.4, 0.4, 0.4, 0.4};
    json fiveWithTwo = five;
    fiveWithTwo[0] = {1, 1};
    json seven = six;
    seven.push_back({0.7, 0.7, 0.7});
    json four = five;
    four.erase(4);
    json withText = six;
    // The length is right here, so only the check on each element's type can reject it.
    withText[5] = {0, "x", 0};

    struct Row {
        const char* name;
        std::optional<json> stored;
        std::array<Color, PinnedColorSlots::count> expected;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, defaults},
        {"not an array", json("red"), defaults},
        {"six entries", six, grays(6, Color::black())},
        {"older five entries gain black", five, grays(5, defaults[5])},
        {"one entry of four numbers", sixWithFour, defaults},
        {"one of five entries of two numbers", fiveWithTwo, defaults},
        {"seven entries", seven, defaults},
        {"four entries", four, defaults},
        {"empty list", json::array(), defaults},
        {"one element a text", withText, defaults},
    };
    for (const auto& r : rows) EXPECT_EQ(loadFrom(r.stored).slots, r.expected) << r.name;
}

TEST(PinnedColorSlots, IndicesOutsideTheSlotsChangeNothing) {
    PinnedColorSlots slots;
    const auto before = slots;
    slots.replace(-1, Color::srgb(0.5, 0.5, 0.5));
    // Indices start at 0, so 6 is the first one past the end.
    slots.replace(6, Color::srgb(0.5, 0.5, 0.5));
    slots.resetSlot(-1);
    slots.resetSlot(6);
    EXPECT_EQ(slots, before);
}

TEST(PinnedColorSlots, ResetBringsBackThePositionsDefault) {
    PinnedColorSlots slots;
    slots.replace(5, Color::srgb(0.3, 0.1, 0.9));
    // A second slot is changed as well, to show that resetting slot 5 leaves the others alone.
    slots.replace(1, Color::srgb(0.3, 0.1, 0.9));
    slots.resetSlot(5);
    EXPECT_EQ(slots.slots[5], PinnedColorSlots::defaultSlots()[5]);
    EXPECT_EQ(slots.slots[1], Color::srgb(0.3, 0.1, 0.9));
}

TEST(PinnedColorSlots, SaveWritesSixTriplesAndRoundTrips) {
    MemoryDefaultsStore store;
    PinnedColorSlots slots;
    // The alpha of 0.5 is there to be lost: the last check expects the same colour without it.
    slots.replace(2, Color::srgb(0.25, 0.5, 0.75, 0.5));
    // Uses a key other than the standard one, so saving and loading must both respect the key they
    // are given.
    slots.save(store, "custom.key");
    const auto stored = store.value("custom.key");
    ASSERT_TRUE(stored && stored->is_array());
    ASSERT_EQ(stored->size(), 6u);
    for (const auto& e : *stored) EXPECT_EQ(e.size(), 3u) << "alpha is not stored";
    // Slot 0 was not edited, so this fixes the exact numbers of the default red. Changing that
    // default means updating them.
    EXPECT_EQ((*stored)[0], json({1.0, 0.231, 0.188}));
    EXPECT_EQ(PinnedColorSlots::load(store, "custom.key").slots[2], Color::srgb(0.25, 0.5, 0.75));
}

} // namespace

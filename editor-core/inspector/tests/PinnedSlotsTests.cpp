#include "quillora/inspector/PinnedColorSlots.h"

#include <gtest/gtest.h>

using namespace quillora::inspector;
using quillora::editor::MemoryDefaultsStore;
using Entries = std::vector<std::vector<double>>;

namespace {

struct FakePersistence final : PinnedColorSlotsPersistence {
    std::optional<Entries> stored;
    int writes = 0;
    std::optional<Entries> loadStoredSlots() const override { return stored; }
    void storeSlots(const Entries& e) override {
        stored = e;
        ++writes;
    }
};

PinnedColorSlots loadFrom(std::optional<Entries> stored) {
    FakePersistence p;
    p.stored = std::move(stored);
    return PinnedColorSlots::load(p);
}

TEST(PinnedColorSlots, storedFormsLoadWholeOrNotAtAll) {
    const auto defaults = PinnedColorSlots::defaultSlots();
    ASSERT_EQ(defaults, (std::vector{colors::red, colors::blue, colors::green, colors::yellow, colors::white, colors::black}));
    const Entries six{{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}, {0.3, 0.3, 0.3}, {0.4, 0.4, 0.4}, {0.5, 0.5, 0.5}, {0.6, 0.6, 0.6}};
    Entries five(six.begin(), six.begin() + 5);
    Entries sixWithFour = six;
    sixWithFour[3] = {0.4, 0.4, 0.4, 0.4};
    Entries seven = six;
    seven.push_back({0.7, 0.7, 0.7});
    Entries four(six.begin(), six.begin() + 4);
    Entries fiveWithTwo = five;
    fiveWithTwo[0] = {1, 1};

    struct Row {
        const char* name;
        std::optional<Entries> stored;
        std::vector<RGBColor> expected;
    };
    std::vector<RGBColor> fromSix, fromFive;
    for (const auto& e : six) fromSix.push_back({e[0], e[1], e[2], 1});
    fromFive.assign(fromSix.begin(), fromSix.begin() + 5);
    fromFive.push_back(colors::black);
    const Row rows[] = {
        {"nothing stored", std::nullopt, defaults},
        {"six entries", six, fromSix},
        {"older five entries gain black", five, fromFive},
        {"one entry of four numbers", sixWithFour, defaults},
        {"one of five entries of two numbers", fiveWithTwo, defaults},
        {"seven entries", seven, defaults},
        {"four entries", four, defaults},
        {"empty list", Entries{}, defaults},
    };
    for (const auto& r : rows) EXPECT_EQ(loadFrom(r.stored).slots, r.expected) << r.name;
}

TEST(PinnedColorSlots, indicesOutsideTheSlotsChangeNothing) {
    PinnedColorSlots slots;
    const auto before = slots;
    slots.replace(-1, 0.5, 0.5, 0.5, 1);
    slots.replace(6, 0.5, 0.5, 0.5, 1);
    slots.resetSlot(-1);
    slots.resetSlot(6);
    EXPECT_EQ(slots, before);
    EXPECT_FALSE(slots.color(0));
    EXPECT_FALSE(slots.color(7));
    EXPECT_EQ(slots.color(1), colors::red);
    EXPECT_EQ(slots.color(6), colors::black);
}

TEST(PinnedColorSlots, resetBringsBackThePositionsDefault) {
    PinnedColorSlots slots;
    slots.replace(5, 0.3, 0.1, 0.9, 1);
    slots.replace(1, 0.3, 0.1, 0.9, 1);
    slots.resetSlot(5);
    EXPECT_EQ(slots.slots[5], colors::black);
    EXPECT_EQ(slots.slots[1], (RGBColor{0.3, 0.1, 0.9, 1}));
}

TEST(PinnedColorSlots, saveWritesSixTriplesAndDropsAlpha) {
    PinnedColorSlots slots;
    slots.replace(2, 0.25, 0.5, 0.75, 0.5);
    EXPECT_EQ(slots.slots[2].alpha, 0.5);
    FakePersistence p;
    slots.save(p);
    EXPECT_EQ(p.writes, 1);
    ASSERT_EQ(p.stored->size(), 6u);
    for (const auto& e : *p.stored) EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ((*p.stored)[0], (std::vector<double>{1.0, 0.231, 0.188}));
    EXPECT_EQ(PinnedColorSlots::load(p).slots[2], (RGBColor{0.25, 0.5, 0.75, 1}));
}

TEST(UserDefaultsPinnedColorSlotsPersistence, readsOnlyArraysOfArraysOfNumbers) {
    auto store = std::make_shared<MemoryDefaultsStore>();
    UserDefaultsPinnedColorSlotsPersistence p(store);
    EXPECT_FALSE(p.loadStoredSlots());
    using nlohmann::json;
    struct Row {
        const char* name;
        json stored;
        std::optional<Entries> expected;
    };
    const Row rows[] = {
        {"not an array", json("red"), std::nullopt},
        {"element not an array", json::array({json::array({1, 0, 0}), 3}), std::nullopt},
        {"inner text", json::array({json::array({1, "0", 0})}), std::nullopt},
        {"integers and reals of any length", json::array({json::array({1, 0.5}), json::array({0, 0, 0, 1})}),
         Entries{{1, 0.5}, {0, 0, 0, 1}}},
    };
    for (const auto& r : rows) {
        store->setValue("AnnotationInspector.PinnedColorSlots", r.stored);
        EXPECT_EQ(p.loadStoredSlots(), r.expected) << r.name;
    }
    // Six entries where one element is a text fall back to the defaults as a whole.
    store->setValue("AnnotationInspector.PinnedColorSlots",
                    json::array({json::array({0, 0, 0}), json::array({0, 0, 0}), json::array({0, 0, 0}),
                                 json::array({0, 0, 0}), json::array({0, 0, 0}), json::array({0, "x", 0})}));
    EXPECT_EQ(PinnedColorSlots::load(p).slots, PinnedColorSlots::defaultSlots());
}

TEST(UserDefaultsPinnedColorSlotsPersistence, roundTripsThroughTheStore) {
    auto store = std::make_shared<MemoryDefaultsStore>();
    UserDefaultsPinnedColorSlotsPersistence p(store, "custom.key");
    PinnedColorSlots slots;
    slots.replace(4, 0.1, 0.2, 0.3, 1);
    slots.save(p);
    EXPECT_TRUE(store->value("custom.key"));
    EXPECT_EQ(PinnedColorSlots::load(p), slots);
}

} // namespace

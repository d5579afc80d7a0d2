/*
 * Checks the light and dark split, the averaging behind it and the store that keeps tool defaults
 * per bucket. An in-memory persistence stands in for real storage, so a test can plant stored
 * entries, load them, or save and load again. The cases pin down that bad entries are skipped
 * singly, that alpha is lost on saving, and that disabling hides the buckets without erasing them.
 */
#include "quillora/inspector/ContextualDefaults.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quillora::inspector;

namespace {

// Saving replaces what the next load returns, which makes round trips possible. The calls list
// records the order of the two save methods.
struct FakePersistence final : ContextualDefaultsPersistence {
    std::optional<std::map<std::string, PersistedDefaults>> stored;
    bool enabled = true;
    std::vector<std::string> calls;
    std::optional<std::map<std::string, PersistedDefaults>> loadDefaults() const override { return stored; }
    void saveDefaults(const std::map<std::string, PersistedDefaults>& d) override {
        stored = d;
        calls.push_back("saveDefaults");
    }
    bool loadIsEnabled() const override { return enabled; }
    void saveIsEnabled(bool e) override {
        enabled = e;
        calls.push_back("saveIsEnabled");
    }
};

TEST(CanvasContextDetector, bucketsByLuminance) {
    struct Row {
        double luminance;
        ContextBucket expected;
    };
    // The first two rows fix the threshold: 0.5 itself is light and anything just below is dark.
    // NaN must count as light.
    const Row rows[] = {{0.5, ContextBucket::light}, {0.4999, ContextBucket::dark}, {0, ContextBucket::dark},
                        {1, ContextBucket::light}, {std::nan(""), ContextBucket::light}};
    for (const auto& r : rows) EXPECT_EQ(CanvasContextDetector::bucket(r.luminance), r.expected) << r.luminance;
}

TEST(CanvasContextDetector, averageLuminance) {
    double white = CanvasContextDetector::averageLuminance({{1, 1, 1}});
    EXPECT_NEAR(white, 1.0, 1e-9);
    EXPECT_EQ(CanvasContextDetector::bucket(white), ContextBucket::light);
    EXPECT_EQ(CanvasContextDetector::averageLuminance({{0, 0, 0}}), 0);
    EXPECT_EQ(CanvasContextDetector::averageLuminance({}), 0.5);
    // Pure red weighs 0.299 and pure green 0.587, so their mean is 0.443. Unequal weights show
    // that the channels are not simply averaged.
    EXPECT_NEAR(CanvasContextDetector::averageLuminance({{1, 0, 0}, {0, 1, 0}}), (0.299 + 0.587) / 2, 1e-12);
}

TEST(ContextualDefaultsStore, loadSkipsBadEntriesOneByOne) {
    const PersistedDefaults good{"rect", {0.1, 0.2, 0.3}, 12};
    struct Row {
        const char* name;
        std::map<std::string, PersistedDefaults> stored;
        std::vector<ContextBucket> expectedBuckets;
    };
    // Each of the first three rows breaks a different part of one entry, namely the tool name, the
    // key's case or the triple's length, and expects the other entry to survive.
    const Row rows[] = {
        {"unknown tool", {{"dark", good}, {"light", {"brush", {1, 1, 1}, 3}}}, {ContextBucket::dark}},
        {"capitalised key", {{"Dark", good}, {"light", good}}, {ContextBucket::light}},
        {"two numbers", {{"dark", {"pen", {1, 1}, 3}}, {"light", good}}, {ContextBucket::light}},
        {"both good", {{"dark", good}, {"light", good}}, {ContextBucket::dark, ContextBucket::light}},
    };
    for (const auto& r : rows) {
        FakePersistence p;
        p.stored = r.stored;
        // With the switch off, the rows also show that load fills the buckets regardless of it.
        p.enabled = false;
        auto store = ContextualDefaultsStore::load(p);
        EXPECT_FALSE(store.isEnabled) << r.name;
        std::vector<ContextBucket> got;
        // The last row expects dark before light, so the comparison depends on the order in which
        // the buckets are iterated.
        for (const auto& [b, _] : store.buckets) got.push_back(b);
        EXPECT_EQ(got, r.expectedBuckets) << r.name;
    }
    FakePersistence p;
    p.stored = {{"dark", good}};
    auto store = ContextualDefaultsStore::load(p);
    EXPECT_EQ(store.defaults(ContextBucket::dark), (ToolDefaults{{0.1, 0.2, 0.3, 1}, 12, ShapeKind::rect}));
    FakePersistence none;
    // Nothing stored must give an empty store rather than fail.
    none.stored.reset();
    EXPECT_TRUE(ContextualDefaultsStore::load(none).buckets.empty());
}

TEST(ContextualDefaultsStore, alphaIsNotStored) {
    ContextualDefaultsStore store;
    store.record(ToolDefaults{{0.2, 0.4, 0.6, 0.4}, 6, ShapeKind::arrow}, ContextBucket::light);
    FakePersistence p;
    store.save(p);
    // Fixes the order as well as the calls: the defaults are written before the switch.
    EXPECT_EQ(p.calls, (std::vector<std::string>{"saveDefaults", "saveIsEnabled"}));
    EXPECT_EQ(p.stored->at("light"), (PersistedDefaults{"arrow", {0.2, 0.4, 0.6}, 6}));
    // The recorded alpha of 0.4 comes back as 1, because only three numbers were stored.
    EXPECT_EQ(ContextualDefaultsStore::load(p).defaults(ContextBucket::light)->color, (RGBColor{0.2, 0.4, 0.6, 1}));
}

TEST(ContextualDefaultsStore, disabledStoreNeitherAnswersNorRecords) {
    ContextualDefaultsStore store;
    const ToolDefaults dark{colors::white, 3, ShapeKind::pen};
    store.record(dark, ContextBucket::dark);
    store.isEnabled = false;
    // Recorded while disabled, so it must leave no trace, even after the store is enabled again
    // below.
    store.record(ToolDefaults{colors::black, 20, ShapeKind::rect}, ContextBucket::light);
    EXPECT_FALSE(store.defaults(ContextBucket::dark));
    EXPECT_FALSE(store.defaults(ContextBucket::light));
    FakePersistence p;
    store.save(p); // a disabled store still saves its buckets
    // Only the dark bucket was recorded while enabled, hence one entry.
    EXPECT_EQ(p.stored->size(), 1u);
    EXPECT_FALSE(p.enabled);
    // Enabling brings back the dark defaults from before, which shows they were hidden and not
    // deleted.
    store.isEnabled = true;
    EXPECT_EQ(store.defaults(ContextBucket::dark), dark);
    EXPECT_FALSE(store.defaults(ContextBucket::light));
}

} // namespace

/*
 * Sorts a canvas into light or dark by its average luminance and keeps one set of tool defaults
 * per bucket, so a lookup answers with what was last recorded for that sort of canvas. Turning the
 * store off blocks lookups and recording, but the buckets stay as they are and are still loaded
 * and saved.
 */
#include "quillora/inspector/ContextualDefaults.h"

#include <cmath>

namespace quillora::inspector {

std::string_view toString(ContextBucket b) { return b == ContextBucket::dark ? "dark" : "light"; }

ContextBucket CanvasContextDetector::bucket(double luminance) {
    // NaN fails the comparison below and would otherwise come out as dark.
    if (std::isnan(luminance)) return ContextBucket::light;
    return luminance >= lightThreshold ? ContextBucket::light : ContextBucket::dark;
}

double CanvasContextDetector::averageLuminance(const std::vector<std::array<double, 3>>& samples) {
    // Without samples the division would be 0/0, so a middle value stands in.
    if (samples.empty()) return 0.5;
    double sum = 0;
    for (const auto& s : samples) sum += 0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2];
    return sum / static_cast<double>(samples.size());
}

std::optional<ToolDefaults> ContextualDefaultsStore::defaults(ContextBucket bucket) const {
    if (!isEnabled) return std::nullopt;
    auto it = buckets.find(bucket);
    if (it == buckets.end()) return std::nullopt;
    return it->second;
}

void ContextualDefaultsStore::record(const ToolDefaults& d, ContextBucket bucket) {
    if (isEnabled) buckets[bucket] = d;
}

ContextualDefaultsStore ContextualDefaultsStore::load(const ContextualDefaultsPersistence& persistence) {
    ContextualDefaultsStore store;
    store.isEnabled = persistence.loadIsEnabled();
    auto stored = persistence.loadDefaults();
    if (!stored) return store;
    for (const auto& [key, entry] : *stored) {
        std::optional<ContextBucket> bucket;
        for (ContextBucket b : allContextBuckets)
            if (toString(b) == key) bucket = b;
        auto tool = shapeKindFromString(entry.toolRaw);
        auto color = RGBColor::fromTriple(entry.colorTriple);
        // A bad key, tool name or triple drops just that entry, and the rest still load.
        if (!bucket || !tool || !color) continue;
        store.buckets[*bucket] = ToolDefaults{*color, entry.size, *tool};
    }
    return store;
}

void ContextualDefaultsStore::save(ContextualDefaultsPersistence& persistence) const {
    std::map<std::string, PersistedDefaults> map;
    // Buckets are written even when the store is disabled, so enabling it later brings them back.
    for (const auto& [bucket, d] : buckets)
        map[std::string(toString(bucket))] = PersistedDefaults{std::string(toString(d.tool)), d.color.triple(), d.size};
    persistence.saveDefaults(map);
    persistence.saveIsEnabled(isEnabled);
}

} // namespace quillora::inspector

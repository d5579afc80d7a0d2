#pragma once
// Separate tool defaults for dark and for light canvases, sorted by the average luminance of
// colour samples, with an on/off switch and a stored form behind an interface.
#include "quillora/inspector/InspectorCore.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::inspector {

enum class ContextBucket { dark, light };
inline constexpr ContextBucket allContextBuckets[] = {ContextBucket::dark, ContextBucket::light};
std::string_view toString(ContextBucket bucket);

struct PersistedDefaults {
    std::string toolRaw;
    std::vector<double> colorTriple;
    double size = 0;
    bool operator==(const PersistedDefaults&) const = default;
};

class ContextualDefaultsPersistence {
public:
    virtual ~ContextualDefaultsPersistence() = default;
    virtual std::optional<std::map<std::string, PersistedDefaults>> loadDefaults() const = 0;
    virtual void saveDefaults(const std::map<std::string, PersistedDefaults>& defaults) = 0;
    virtual bool loadIsEnabled() const = 0;
    virtual void saveIsEnabled(bool enabled) = 0;
};

namespace CanvasContextDetector {
inline constexpr double lightThreshold = 0.5;
// A luminance that is not a number counts as light.
ContextBucket bucket(double luminance);
double averageLuminance(const std::vector<std::array<double, 3>>& samples);
} // namespace CanvasContextDetector

struct ContextualDefaultsStore {
    std::map<ContextBucket, ToolDefaults> buckets;
    bool isEnabled = true;

    std::optional<ToolDefaults> defaults(ContextBucket bucket) const;
    void record(const ToolDefaults& defaults, ContextBucket bucket);
    static ContextualDefaultsStore load(const ContextualDefaultsPersistence& persistence);
    void save(ContextualDefaultsPersistence& persistence) const;
    bool operator==(const ContextualDefaultsStore&) const = default;
};

} // namespace quillora::inspector

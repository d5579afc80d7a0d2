#pragma once
// What the presenter does with the pointer and the laser key, as plain values: timed gestures with
// their accessibility context, laser frames and pointer samples, the choice of keyframe moments and
// the laser session that follows the trigger key.
#include "quillora/recordingcore/TranscriptionWord.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::recordingcore {

struct AXSnapshot {
    struct Parent {
        std::optional<std::string> role;
        std::optional<std::string> label;
        bool operator==(const Parent&) const = default;
    };
    enum class Quality { good, poor, missing };

    std::optional<std::string> role;
    std::optional<std::string> label;
    std::optional<std::string> value;
    std::optional<std::string> identifier;
    std::optional<std::string> subrole;
    std::optional<std::string> url;
    std::vector<Parent> parents;

    bool operator==(const AXSnapshot&) const = default;
    Quality quality() const;
};
const char* toString(AXSnapshot::Quality quality);

struct AppContext {
    std::string bundleID;
    std::string name;
    std::optional<std::string> windowTitle;
    bool operator==(const AppContext&) const = default;
};

struct GestureEvent {
    enum class Kind { cursorSettle, laserStrokeEnd };
    struct Position {
        double x = 0;
        double y = 0;
        bool operator==(const Position&) const = default;
    };

    double timestamp = 0;
    Kind kind = Kind::cursorSettle;
    Position position;
    std::optional<AXSnapshot> axSnapshot;
    AppContext appContext;

    bool operator==(const GestureEvent&) const = default;
};

// snake_case JSON: optional members are left out when absent; reading throws nlohmann::json::exception
// when a required key is missing or a kind is unknown.
void to_json(nlohmann::json& json, const AXSnapshot::Parent& parent);
void from_json(const nlohmann::json& json, AXSnapshot::Parent& parent);
void to_json(nlohmann::json& json, const AXSnapshot& snapshot);
void from_json(const nlohmann::json& json, AXSnapshot& snapshot);
void to_json(nlohmann::json& json, AXSnapshot::Quality quality);
void from_json(const nlohmann::json& json, AXSnapshot::Quality& quality);
void to_json(nlohmann::json& json, const AppContext& context);
void from_json(const nlohmann::json& json, AppContext& context);
void to_json(nlohmann::json& json, const GestureEvent& event);
void from_json(const nlohmann::json& json, GestureEvent& event);

struct LaserCapturedFrame {
    double timestamp = 0;
    std::vector<std::uint8_t> jpegData;
    double pixelWidth = 0;
    double pixelHeight = 0;
    bool operator==(const LaserCapturedFrame&) const = default;
};

struct LaserCursorSample {
    double timestamp = 0;
    double x = 0;
    double y = 0;
    bool operator==(const LaserCursorSample&) const = default;
};

namespace LaserKeyframeSelector {
struct Options {
    double duration = 0;
    double pauseThreshold = 0;
    double moveDistance = 0;
    double moveWindow = 0;
    double interval = 0;
    double minimumSpacing = 0;
    int maximumCount = 0;
};
std::vector<double> pauseCandidates(const std::vector<TranscriptionWord>& words, double pauseThreshold);
std::vector<double> motionCandidates(const std::vector<LaserCursorSample>& samples, double moveDistance,
                                     double moveWindow);
std::vector<double> intervalCandidates(double interval, double duration);
std::vector<double> thin(const std::vector<double>& sorted, double minimumSpacing, int maximumCount);
// Ascending moments worth a keyframe: 0, pauses, pointer motions and the interval, thinned.
std::vector<double> select(const std::vector<TranscriptionWord>& words, const std::vector<LaserCursorSample>& samples,
                           const Options& options);
} // namespace LaserKeyframeSelector

struct LaserSessionState {
    using Date = std::chrono::system_clock::time_point;
    struct Action {
        enum class Kind { sessionStarted, sessionEnded };
        Kind kind;
        Date start;
        std::optional<Date> end;
        bool operator==(const Action&) const = default;
    };

    bool isFnHeld = false;
    bool isShiftHeld = false;
    std::optional<Date> sessionStartedAt;

    bool operator==(const LaserSessionState&) const = default;
    bool isActive() const { return sessionStartedAt.has_value(); }
    // A press starts a session, a release ends it; Shift is only remembered.
    std::optional<Action> update(bool fnHeld, bool shiftHeld, Date now);
};

} // namespace quillora::recordingcore

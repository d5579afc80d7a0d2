#pragma once
// A zoom edit of a recording: a stretch of the source timeline shown magnified about a focus point.
// This header holds the stored value and its JSON form; evaluation of a list over time extends it.
#include <nlohmann/json.hpp>

#include <QUuid>

#include <optional>
#include <vector>

namespace quillora::recordingcore {

struct ZoomSegment {
    static constexpr double minimumSpan = 1.5;
    static constexpr double minimumScale = 1;
    static constexpr double maximumScale = 8;
    static constexpr double defaultRampDuration = 0.9; // a stored segment without a ramp gets this

    QUuid id;
    double startSeconds = 0; // source timeline, before trim, pause removal or speed change
    double endSeconds = 0;   // the segment covers start <= t < end
    double scale = 1;
    double focusX = 0.5; // fraction of the width from the left edge
    double focusY = 0.5; // fraction of the height from the bottom edge
    double rampDuration = defaultRampDuration;

    bool operator==(const ZoomSegment&) const = default;

    bool contains(double t) const { return startSeconds <= t && t < endSeconds; }
    // The segment limited to a recording of `duration` seconds; none when nothing of it is left.
    std::optional<ZoomSegment> clamped(double duration) const;
    // The segment in effect at `t`: the shortest covering one, the earliest among equal spans.
    static std::optional<ZoomSegment> active(double t, const std::vector<ZoomSegment>& segments);
};

// All seven keys are written. Reading requires "id" (a UUID string) and the five numbers
// "startSeconds", "endSeconds", "scale", "focusX", "focusY"; "rampDuration" may be missing or null
// (0.9). Numbers are taken as written. A bad segment throws nlohmann::json::exception.
void to_json(nlohmann::json& json, const ZoomSegment& segment);
void from_json(const nlohmann::json& json, ZoomSegment& segment);

// The UUID text form used in recording files: upper-case, without braces.
std::string uuidText(const QUuid& id);

} // namespace quillora::recordingcore

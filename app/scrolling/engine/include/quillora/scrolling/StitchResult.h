#pragma once
// Stitch results and pause reasons.
#include <cstdint>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::scrolling {

enum class PauseReason { dimensionsChanged, ambiguousOverlap, contentChanged, directionChanged, pixelLimit, insufficientContent };

// The raw value (also the log word).
std::string_view rawValue(PauseReason reason);
std::optional<PauseReason> pauseReasonFromRawValue(std::string_view raw);

struct StitchResult {
    enum class Kind { appended, paused, started, unchanged, moving };
    Kind kind = Kind::started;
    std::int64_t pixels = 0;                         // appended
    PauseReason reason = PauseReason::contentChanged; // paused

    static StitchResult appended(std::int64_t pixels) { return {Kind::appended, pixels, PauseReason::contentChanged}; }
    static StitchResult paused(PauseReason reason) { return {Kind::paused, 0, reason}; }
    static StitchResult started() { return {Kind::started, 0, PauseReason::contentChanged}; }
    static StitchResult unchanged() { return {Kind::unchanged, 0, PauseReason::contentChanged}; }
    static StitchResult moving() { return {Kind::moving, 0, PauseReason::contentChanged}; }

    friend bool operator==(const StitchResult& a, const StitchResult& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::appended) return a.pixels == b.pixels;
        if (a.kind == Kind::paused) return a.reason == b.reason;
        return true;
    }
};

// The case name, or "paused_" followed by the reason's raw value (the controller's log word).
std::string toString(const StitchResult& result);
inline std::ostream& operator<<(std::ostream& os, const StitchResult& r) {
    os << toString(r);
    if (r.kind == StitchResult::Kind::appended) os << "(" << r.pixels << ")";
    return os;
}

} // namespace quillora::scrolling

template <>
struct std::hash<quillora::scrolling::PauseReason> {
    std::size_t operator()(quillora::scrolling::PauseReason r) const noexcept {
        return std::hash<std::string_view>{}(quillora::scrolling::rawValue(r));
    }
};

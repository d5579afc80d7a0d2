// Stitch results and pause reasons.
#include "quillora/scrolling/StitchResult.h"

namespace quillora::scrolling {

std::string_view rawValue(PauseReason reason) {
    switch (reason) {
    case PauseReason::dimensionsChanged: return "dimensionsChanged";
    case PauseReason::ambiguousOverlap: return "ambiguousOverlap";
    case PauseReason::contentChanged: return "contentChanged";
    case PauseReason::directionChanged: return "directionChanged";
    case PauseReason::pixelLimit: return "pixelLimit";
    case PauseReason::insufficientContent: return "insufficientContent";
    }
    return "contentChanged";
}

std::optional<PauseReason> pauseReasonFromRawValue(std::string_view raw) {
    for (PauseReason r : {PauseReason::dimensionsChanged, PauseReason::ambiguousOverlap, PauseReason::contentChanged,
                          PauseReason::directionChanged, PauseReason::pixelLimit, PauseReason::insufficientContent})
        if (rawValue(r) == raw) return r;
    return std::nullopt;
}

std::string toString(const StitchResult& result) {
    switch (result.kind) {
    case StitchResult::Kind::appended: return "appended";
    case StitchResult::Kind::paused: return "paused_" + std::string(rawValue(result.reason));
    case StitchResult::Kind::started: return "started";
    case StitchResult::Kind::unchanged: return "unchanged";
    case StitchResult::Kind::moving: return "moving";
    }
    return "unchanged";
}

} // namespace quillora::scrolling

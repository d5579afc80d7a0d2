/*
 * Holds the inspector's small display rules: where the bar goes next to a shape, how many rows a
 * width allows, how opaque controls are and what the send button says. No function here keeps
 * anything between calls. The send button works in two steps, with mode combining pairing and
 * transmission, and title and opacity then reading that mode.
 */
#include "quillora/inspector/InspectorPolicies.h"

#include <algorithm>
#include <cmath>

namespace quillora::inspector {

MiniBarPositioner::Position MiniBarPositioner::position(const editor::Rect& a, const editor::Rect& c,
                                                        editor::Size bar, double gap, double margin) {
    // Y grows downwards. A shape top at 100, a bar height of 30 and a gap of 8 put the bar at 62.
    double aboveY = a.minY() - bar.height - gap;
    double belowY = a.maxY() + gap;
    double topLimit = c.minY() + margin;
    double bottomLimit = c.maxY() - margin - bar.height;
    Position p;
    if (aboveY >= topLimit) {
        p.origin.y = aboveY;
        p.anchor = Anchor::above;
    } else if (belowY <= bottomLimit) {
        p.origin.y = belowY;
        p.anchor = Anchor::below;
    } else {
        // Neither side has room, so the bar is pinned inside the top margin, where it may cover
        // the shape, and it still counts as above.
        p.origin.y = topLimit;
        p.anchor = Anchor::above;
    }
    double x = a.midX() - bar.width / 2;
    x = std::max(x, c.minX() + margin);
    // The right limit is applied last. A bar too wide for the container keeps its right margin and
    // runs past the left one.
    x = std::min(x, c.maxX() - margin - bar.width);
    p.origin.x = x;
    return p;
}

std::string_view toString(WrapLayoutTier t) {
    switch (t) {
    case WrapLayoutTier::singleRow: return "singleRow";
    case WrapLayoutTier::twoRow: return "twoRow";
    case WrapLayoutTier::threeRow: return "threeRow";
    }
    return {};
}

WrapLayoutTier WrapLayoutPolicy::tier(double width) {
    // The widest tier is tested first, since a width that passes it would pass the next test too.
    if (width >= singleRowMinimumWidth) return WrapLayoutTier::singleRow;
    if (width >= twoRowMinimumWidth) return WrapLayoutTier::twoRow;
    return WrapLayoutTier::threeRow;
}

double AmbientDimmingPolicy::opacity(std::optional<Point> pointer, const editor::Rect& control, double inset,
                                     bool forceFull) {
    if (forceFull) return fullOpacity;
    if (!pointer) return dimmedOpacity;
    // Half-open like the platform's point-in-rectangle test: the low edges belong, the high ones not.
    editor::Rect s = control.standardized();
    double minX = s.minX() + inset, maxX = s.maxX() - inset, minY = s.minY() + inset, maxY = s.maxY() - inset;
    // An inset of half the width or height or more leaves no area, so the pointer can't be inside.
    bool inside = maxX > minX && maxY > minY && pointer->x >= minX && pointer->x < maxX && pointer->y >= minY &&
                  pointer->y < maxY;
    return inside ? fullOpacity : dimmedOpacity;
}

double HeaderTrashState::opacity(bool reduced) { return reduced ? reducedOpacity : normalOpacity; }

std::string_view SendButtonState::toString(FailureReason r) {
    switch (r) {
    case FailureReason::noPairedDevice: return "noPairedDevice";
    case FailureReason::networkUnavailable: return "networkUnavailable";
    case FailureReason::other: return "other";
    }
    return {};
}

SendButtonState::Mode SendButtonState::mode(bool paired, const Transmission& t) {
    // The transmission comes before pairing, so a failure is shown even when nothing is paired,
    // and its reason is carried on for the title. Pairing only matters when no transmission state
    // applies.
    if (auto* f = std::get_if<Failed>(&t)) return *f;
    if (std::holds_alternative<Sending>(t)) return Sending{};
    if (std::holds_alternative<Sent>(t)) return Sent{};
    return paired ? Mode{Enabled{}} : Mode{UnpairedTeach{}};
}

std::string_view SendButtonState::title(const Mode& m) {
    if (auto* f = std::get_if<Failed>(&m)) {
        switch (f->reason) {
        case FailureReason::noPairedDevice: return "No iPad paired";
        case FailureReason::networkUnavailable: return "Couldn't reach iPad. Check Wi-Fi.";
        case FailureReason::other: return "Couldn't send. Try again.";
        }
    }
    if (std::holds_alternative<Enabled>(m)) return "Send to iPad";
    if (std::holds_alternative<UnpairedTeach>(m)) return "Pair an iPad in Settings to send";
    if (std::holds_alternative<Sending>(m)) return "Sending\xE2\x80\xA6";
    return "Sent";
}

double SendButtonState::opacity(const Mode& m) {
    if (std::holds_alternative<Failed>(m) || std::holds_alternative<UnpairedTeach>(m)) return 0.5;
    return 1.0;
}

} // namespace quillora::inspector

/*
 * Decides what a capture at a point should scroll, from the accessibility nodes there, listed
 * innermost first. A large enough pane with a vertical scroll bar wins, then a web area clearly
 * shorter than the window, and failing both the whole window.
 */
#include "quillora/capture/region/ScrollTarget.h"

namespace quillora::capture::region {

std::string ScrollTargetChoice::title(Kind kind) {
    switch (kind) {
    case Kind::page: return "Whole page";
    case Kind::pane: return "This scrolling area";
    case Kind::window: return "Whole window";
    }
    return "Whole window";
}

std::string CaptureTarget::label() const {
    std::string text = ScrollTargetChoice::title(choice.kind);
    if (screens && *screens >= 2) text += "  \u00B7  about " + std::to_string(*screens) + " screens";
    return text;
}

namespace {
bool bigEnough(const GRect& r) {
    return !r.isNull() && r.width >= ScrollTargetChooser::minimumWidth && r.height >= ScrollTargetChooser::minimumHeight;
}
} // namespace

ScrollTargetChoice ScrollTargetChooser::choose(const std::vector<AccessibilityNode>& nodes, GRect rect) {
    using Kind = ScrollTargetChoice::Kind;
    const int n = static_cast<int>(nodes.size());
    for (int i = 0; i < n; ++i) {
        if (!nodes[i].hasVerticalScrollBar) continue;
        // Size is judged by the part inside the window, so a pane mostly outside it can be too
        // small.
        const GRect clipped = nodes[i].frame.intersected(rect);
        if (!bigEnough(clipped)) continue;
        // Lower indices lie deeper, so this finds the web area nearest inside the pane. A bar at 3
        // and a web area at 1 give a page with scrollIndex 3 and documentIndex 1.
        for (int j = i - 1; j >= 0; --j)
            if (nodes[j].role == "AXWebArea") return {Kind::page, clipped, i, j};
        return {Kind::pane, clipped, i, std::nullopt};
    }
    for (int j = 0; j < n; ++j) {
        if (nodes[j].role != "AXWebArea") continue;
        const GRect clipped = nodes[j].frame.intersected(rect);
        if (bigEnough(clipped) && clipped.height < rect.height - webAreaShorterBy)
            return {Kind::page, clipped, std::nullopt, j};
        break; // later web areas are not tried
    }
    return {Kind::window, rect, std::nullopt, std::nullopt};
}

// Kind and rectangle become the window's, but the indices from choose stay, so the caller can
// still find what scrolls.
ScrollTargetChoice ScrollTargetChooser::windowChoice(const std::vector<AccessibilityNode>& nodes, GRect rect) {
    ScrollTargetChoice c = choose(nodes, rect);
    c.kind = ScrollTargetChoice::Kind::window;
    c.rect = rect;
    return c;
}

} // namespace quillora::capture::region

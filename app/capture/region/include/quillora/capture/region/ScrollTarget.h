#pragma once
// What a capture of the spot under the pointer should take: the whole web page, the scrolling
// area (pane) there, or the whole window, decided from the accessibility nodes at the pointer.
#include "quillora/capture/region/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::platform::atspi {
class AXReference;
}

namespace quillora::capture::region {

// One element of the accessibility chain at a point (deepest first in lists).
struct AccessibilityNode {
    std::string role;
    GRect frame;
    bool hasVerticalScrollBar = false;
    bool operator==(const AccessibilityNode&) const = default;
};

struct ScrollTargetChoice {
    enum class Kind { page, pane, window };
    Kind kind = Kind::window;
    GRect rect;
    std::optional<int> scrollIndex;
    std::optional<int> documentIndex;
    bool operator==(const ScrollTargetChoice&) const = default;

    static std::string title(Kind kind);
};

struct ScrollTargetChooser {
    static constexpr double minimumWidth = 240;
    static constexpr double minimumHeight = 160;
    static constexpr double webAreaShorterBy = 20;

    static ScrollTargetChoice choose(const std::vector<AccessibilityNode>& nodes, GRect rect);
    static ScrollTargetChoice windowChoice(const std::vector<AccessibilityNode>& nodes, GRect rect);
};

// One on-screen window a picker may offer (global coordinates).
struct TargetWindow {
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    GRect frame;
    bool operator==(const TargetWindow&) const = default;
};

// What a picker highlights and hands out. The scroll bar is found only by the full look-up
// (resolveScrollTarget); the scrolling capture drives the page through it.
struct CaptureTarget {
    ScrollTargetChoice choice;
    std::optional<GRect> scrollArea;
    std::shared_ptr<platform::atspi::AXReference> scrollBar;
    std::optional<int> screens;
    std::optional<std::uint32_t> windowID;

    static CaptureTarget ofWindow(const TargetWindow& w) {
        return CaptureTarget{ScrollTargetChoice{ScrollTargetChoice::Kind::window, w.frame, {}, {}}, {}, {}, {}, w.id};
    }
    // The default hover label ("Whole window", "This scrolling area  ·  about 3 screens").
    std::string label() const;
};

} // namespace quillora::capture::region

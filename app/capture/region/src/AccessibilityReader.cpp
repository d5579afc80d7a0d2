#include "quillora/capture/region/AccessibilityReader.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace quillora::capture::region {

namespace ax = platform::atspi;

AccessibilityNode toNode(const ax::Node& node) {
    return AccessibilityNode{node.role, GRect{node.frame.x, node.frame.y, node.frame.width, node.frame.height}, node.hasVerticalScrollBar};
}

namespace {
std::vector<AccessibilityNode> toNodes(const std::vector<ax::Node>& nodes) {
    std::vector<AccessibilityNode> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) out.push_back(toNode(n));
    return out;
}
} // namespace

PickMap::NodeReader accessibilityNodeReader() {
    struct Trust {
        std::once_flag once;
        bool trusted = false;
    };
    auto trust = std::make_shared<Trust>();
    return [trust](std::int32_t pid, GPoint point) -> std::vector<AccessibilityNode> {
        std::call_once(trust->once, [&] { trust->trusted = ax::trusted(); });
        if (!trust->trusted) return {};
        return toNodes(ax::readAccessibilityNodesAt(pid, point.x, point.y).nodes);
    };
}

namespace {
// The elements under a point, innermost first. Firefox answers its first hit test after a start
// with the window alone while it fetches its page's tree from the content process, and names the
// page a moment later (10 ms on a quiet machine, longer on a busy one): a look-up that found
// nothing below the window asks again, four times at most, 40 to 320 ms apart.
ax::NodesAt nodesAt(std::int32_t pid, GPoint point) {
    ax::NodesAt lists = ax::readAccessibilityNodesAt(pid, point.x, point.y);
    const auto windowOnly = [](const ax::NodesAt& l) { return !l.nodes.empty() && l.nodes.front().role == "AXWindow"; };
    for (int pause = 40; pause <= 320 && windowOnly(lists); pause *= 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        ax::NodesAt again = ax::readAccessibilityNodesAt(pid, point.x, point.y);
        if (again.nodes.size() > lists.nodes.size()) lists = std::move(again);
    }
    return lists;
}
} // namespace

ResolvedTarget resolveScrollTarget(const TargetWindow& window, bool wholeWindow, GPoint point) {
    ax::NodesAt lists = nodesAt(window.pid, point);
    std::vector<AccessibilityNode> nodes = toNodes(lists.nodes);
    ScrollTargetChoice choice = ScrollTargetChooser::choose(nodes, window.frame);
    if (wholeWindow || choice.kind == ScrollTargetChoice::Kind::window) {
        ax::NodesAt centre = nodesAt(window.pid, GPoint{window.frame.midX(), window.frame.midY()});
        std::vector<AccessibilityNode> centreNodes = toNodes(centre.nodes);
        if (wholeWindow || ScrollTargetChooser::choose(centreNodes, window.frame).scrollIndex) {
            lists = std::move(centre);
            nodes = std::move(centreNodes);
        }
        choice = ScrollTargetChooser::windowChoice(nodes, window.frame);
    }
    ResolvedTarget out;
    out.target.choice = choice;
    out.target.windowID = window.id;
    const auto s = choice.scrollIndex, d = choice.documentIndex;
    // The chooser only hands out indices into the lists it was given; check anyway, a stale index
    // must not read past them.
    const auto valid = [&](std::optional<int> i) { return i && *i >= 0 && size_t(*i) < nodes.size() && size_t(*i) < lists.elements.size(); };
    if (!valid(s) && !valid(d)) return out;
    GRect area = nodes[size_t(valid(s) ? *s : *d)].frame.intersected(window.frame);
    if (area.isNull()) area = GRect{window.frame.x, window.frame.y, 0, 0};
    out.target.scrollArea = area;
    if (valid(s))
        if (auto bar = ax::verticalScrollBar(lists.elements[size_t(*s)])) out.scrollBar = std::make_shared<ax::AXReference>(bar);
    const auto screens = [&](double height) { return int(std::round(height / area.height)); };
    if (valid(d) && area.height > 0) {
        out.target.screens = screens(nodes[size_t(*d)].frame.height);
        if (out.scrollBar) {
            out.scrollBar->document = lists.elements[size_t(*d)];
            out.scrollBar->viewHeight = area.height;
        }
    } else if (valid(s) && area.height > 0 && out.scrollBar) {
        auto [child, height] = ax::tallestContentChild(lists.elements[size_t(*s)]);
        // GTK's ScrolledWindow and Qt's QScrollArea put a viewport between the pane and what it
        // scrolls: the content lies deeper than the pane's own children.
        for (int depth = 0; child && height <= area.height && depth < 3; ++depth) {
            auto [inner, innerHeight] = ax::tallestContentChild(child);
            if (!inner) break;
            child = inner;
            height = innerHeight;
        }
        if (child && height > area.height) {
            out.target.screens = screens(height);
            out.scrollBar->document = child;
            out.scrollBar->viewHeight = area.height;
        }
    }
    out.target.scrollBar = out.scrollBar;
    return out;
}

} // namespace quillora::capture::region

#pragma once
// The walk that finds where keyboard focus can go inside a pane of a web page: the link or push
// button nearest the pane's top. Written over any tree so the rules can be checked on a made-up
// one; the AT-SPI backend runs it over a browser's tree on the accessibility thread.
//
// A walk never costs more than its limits: a page with tens of thousands of elements must not
// hold up the capture. When the limits run out before the tree is done, the walk answers nothing
// rather than a link that may not be the topmost one.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace quillora::platform::atspi {

// What a walk cost, for the log.
struct WalkCount {
    std::size_t visited = 0;
    bool ranOut = false;
};

struct WalkLimits {
    int maxDepth = 40;            // levels below the root; deeper elements are not looked at
    std::size_t maxNodes = 5000;  // elements looked at in all
};

// What the walk asks of a tree. `Node` is copied freely.
//   bool linkOrButton(const Node&)           the element is a link or a push button
//   bool focusable(const Node&)              it can take the keyboard focus
//   std::optional<std::pair<double, double>> position(const Node&)   its top-left corner on screen
//   std::vector<Node> children(const Node&)  in order
//   bool outOfTime()                         the walk's time is up
template <class Node, class Tree>
std::optional<Node> topFocusableIn(Tree& tree, const Node& root, double panelX, double panelY, double panelWidth, double panelHeight,
                                   WalkLimits limits = {}, WalkCount* count = nullptr) {
    std::optional<std::pair<Node, double>> best;
    std::size_t visited = 0;
    bool ranOut = false;
    const auto inside = [&](double x, double y) {
        // The pane's left and top edges belong to it, its right and bottom edges do not.
        return x >= panelX && y >= panelY && x < panelX + panelWidth && y < panelY + panelHeight;
    };
    // Depth first with an explicit stack, so a deep tree cannot exhaust the thread's own stack.
    std::vector<std::pair<Node, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = std::move(stack.back());
        stack.pop_back();
        if (depth >= limits.maxDepth) continue;
        if (++visited > limits.maxNodes || tree.outOfTime()) {
            ranOut = true;
            break;
        }
        if (tree.linkOrButton(node) && tree.focusable(node)) {
            const auto at = tree.position(node);
            // An equal top keeps the element met first.
            if (at && inside(at->first, at->second) && (!best || at->second < best->second)) best.emplace(node, at->second);
        }
        auto kids = tree.children(node);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
    }
    if (count) *count = {visited, ranOut};
    if (ranOut || !best) return std::nullopt;
    return std::move(best->first);
}

} // namespace quillora::platform::atspi

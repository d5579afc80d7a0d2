#pragma once
// The pickers' window into other applications, over the accessibility bus.
#include "quillora/capture/region/PickMap.h"
#include "quillora/platform/atspi/Accessibility.h"

#include <memory>

namespace quillora::capture::region {

// Reads the element chain at a point for the pick map. When the accessibility bus is not
// reachable or not enabled (checked once, on the first read) every read is empty, so picks fall
// back to whole windows.
PickMap::NodeReader accessibilityNodeReader();

AccessibilityNode toNode(const platform::atspi::Node& node);

// The complete target for a window at a point: the chosen rectangle, the visible part of the
// scrolling area, its scroll bar with the document and view height when known, and about how many
// screens the document holds.
struct ResolvedTarget {
    CaptureTarget target;
    std::shared_ptr<platform::atspi::AXReference> scrollBar;
};
ResolvedTarget resolveScrollTarget(const TargetWindow& window, bool wholeWindow, GPoint point);

} // namespace quillora::capture::region

#pragma once
// What the pointer hovers over while no button is pressed: the arrow near it and which of its ends,
// and what the floating chrome tells hover tracking (its controls, the connect button).
#include "quillora/editor/LineAnnotations.h"

#include <functional>
#include <memory>
#include <optional>

namespace quillora::canvas {

struct CanvasHoverState {
    std::shared_ptr<editor::ArrowAnnotation> hoveredArrow;
    std::optional<editor::Point> hoveredArrowEnd; // the start or end point of hoveredArrow under the pointer
    // The connect button while it is visible, in canvas points.
    std::optional<editor::Rect> connectionButtonFrame;
    // Whether a control of the floating chrome lies under a canvas point.
    std::function<bool(editor::Point)> isPointOverChromeControl;
};

} // namespace quillora::canvas

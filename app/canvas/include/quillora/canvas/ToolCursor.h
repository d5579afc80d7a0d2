#pragma once
// The cursor a tool asks for, as a description the widget turns into a real cursor (and caches).
#include "quillora/editor/Color.h"
#include "quillora/editor/DrawingConstraints.h"

#include <optional>

namespace quillora::canvas {

struct ToolCursor {
    enum class Kind {
        arrow,          // the system arrow
        select,         // the selection cursor
        pen,            // a dot of `radius` in `color`
        preciseShape,   // crosshair with a dot in `color`
        preciseRegion,  // crosshair with a white centre
        iBeam,
        blank,          // hides the pointer (dragging an arrow)
        clear,          // invisible (highlighter: the hover ghost shows the position)
        resize,         // frame-resize cursor for `handle`
        openHand,
        closedHand,
        crosshair,      // the system crosshair (an arrow gesture, arrow and line ends)
        pointingHand,   // a press would follow a link: an arrow end, a note's tail handle
    };
    Kind kind = Kind::arrow;
    editor::Color color{};
    double width = 0; // pen: stroke width on screen
    std::optional<editor::ResizeHandle> handle;

    bool operator==(const ToolCursor&) const = default;
    static ToolCursor of(Kind kind) { return ToolCursor{kind}; }
};

} // namespace quillora::canvas

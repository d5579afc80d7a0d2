#pragma once
// The cursor a tool asks for, as a description the widget turns into a real cursor (and caches).
#include "quillora/editor/Color.h"
#include "quillora/editor/DrawingConstraints.h"

#include <optional>
#include <string>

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

// The rules that keep the number of distinct cursor images small, shared by the tools that ask
// for cursors and the view that draws them.
// Radius of the pen dot for a stroke width on screen: width / 2 + 0.8 in half points, 4.2...24.
double penCursorRadius(double width);
// "rrggbb" of the colour's 8-bit sRGB components (truncated, so colours that differ only beyond
// the eighth bit share a key and a cursor); "?" for a colour that is not finite.
std::string colorCacheKey(const editor::Color& color);
// The cache key of a cursor description: "pen <colour> <radius>", "precise <colour>", "precise
// none"; empty for the other kinds.
std::string cursorCacheKey(const ToolCursor& cursor);
// Square image side of a cursor in points (pen: (r + 4) x 2; crosshairs and selection: 24).
double cursorImageSide(const ToolCursor& cursor);

} // namespace quillora::canvas

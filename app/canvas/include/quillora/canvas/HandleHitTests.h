#pragma once
// Handle geometry shared by the canvas's handle and end hit tests and the selection
// tool: where the resize handles of an annotation lie, and the corner test of a
// counter. Pure geometry in canvas points; `scale` is canvas points per screen point.
#include "quillora/editor/DrawingConstraints.h"
#include "quillora/editor/ShapeAnnotation.h"

#include <optional>
#include <utility>
#include <vector>

namespace quillora::canvas {

// The resize handles the canvas draws and hit-tests for an annotation, in order: the four corners
// of its frame (top left, top right, bottom left, bottom right); a thin freehand stroke (lower or
// narrower than 24 screen points) has only the two handles of its long axis; rectangles,
// ellipses and large strokes add the edge handles of every side that is at least 64 screen
// points long.
std::vector<std::pair<editor::ResizeHandle, editor::Point>> resizeHandleLocations(const editor::ShapeAnnotation& annotation,
                                                                                  double scale);

// The corner handle of a counter's square under a point with slop `slop` (canvas points): none in
// the centre half of a small counter, and never an edge handle.
std::optional<editor::ResizeHandle> counterHandleAt(bool touch, editor::Point point, const editor::Rect& square,
                                                    double slop);

} // namespace quillora::canvas

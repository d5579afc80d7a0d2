#pragma once
// Small shared pieces of the tools: screen-point conversions, the touch test and colour helpers.
#include "quillora/canvas/DrawingTool.h"
#include "quillora/canvas/HighlightPreview.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/LineAnnotations.h"
#include "quillora/editor/RegionAnnotations.h"
#include "quillora/tools/DrawingTools.h"
#include "quillora/tools/ToolCursors.h"

#include <algorithm>
#include <cmath>

namespace quillora::tools {

using canvas::AnnotationCanvasProtocol;
using canvas::DrawingTool;
using canvas::ModifierFlags;
using canvas::ToolCursor;
using editor::AnnotationPtr;
using editor::Color;
using editor::Point;
using editor::Rect;
using editor::Size;

// A distance in screen points as canvas points.
inline double screen(const AnnotationCanvasProtocol& canvas, double points) {
    return points / std::max(canvas.effectiveMagnification(), 0.05);
}
inline double touchOr(const AnnotationCanvasProtocol& canvas, double pointer, double touch) {
    return screen(canvas, canvas.isTouchInput() ? touch : pointer);
}
inline bool hasShift(ModifierFlags m) { return m.has(ModifierFlags::shift); }
inline bool hasOption(ModifierFlags m) { return m.has(ModifierFlags::option); }
inline bool hasCommand(ModifierFlags m) { return m.has(ModifierFlags::command); }

// The canvas's colour operations.
using canvas::highlighterInkColor;
using canvas::sameRGBAColor;
double highlighterWidth(double stateWidth);

} // namespace quillora::tools

#pragma once
// What both windows add to each canvas they build: the drawing tools. The crop bar, its lock badge
// and the rest of the floating chrome belong to the canvas itself (CanvasChromeView); a window
// only answers the canvas's onApplyCrop and onShowWholeImage.
#include "quillora/canvas/AnnotationCanvasWidget.h"

#include <memory>

namespace quillora::tools::text {
class HighlightTextDetector;
}

namespace quillora::editor {

// Installs the drawing tools on the canvas (blur pixelates the canvas's own image; the highlighter
// follows the canvas's own text reader) and the inspector's "[" / "]" size-step keys.
void installDrawingTools(canvas::AnnotationCanvasWidget& canvas);

// A text reader for one canvas: the application's shared reading queue and recognisers, lines
// delivered on the Qt main thread.
std::shared_ptr<tools::text::HighlightTextDetector> makeApplicationHighlightDetector();

// When a window closes or leaves an image: the strokes waiting for text stay freehand and the
// canvas's reader stops.
void stopTextReading(canvas::CanvasController& canvas);

} // namespace quillora::editor

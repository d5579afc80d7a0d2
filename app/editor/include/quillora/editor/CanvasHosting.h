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

// Installs the drawing tools on the canvas (blur pixelates the canvas's own image). The detector
// may be null: the highlighter then draws free bands.
void installDrawingTools(canvas::AnnotationCanvasWidget& canvas,
                         std::shared_ptr<tools::text::HighlightTextDetector> detector);

} // namespace quillora::editor

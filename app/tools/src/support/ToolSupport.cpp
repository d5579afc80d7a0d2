#include "support/ToolSupport.h"

#include "quillora/highlight/HighlightColors.h"
#include "quillora/recognition/Snapping.h"

namespace quillora::tools {

double highlighterWidth(double stateWidth) { return std::clamp(stateWidth * 3, 8.0, 42.0); }

std::vector<Rect> alignmentCandidates(const AnnotationCanvasProtocol& canvas, const editor::UuidSet& moving,
                                      bool byStrokeBounds) {
    const Rect visible = canvas.visibleRect();
    std::vector<Rect> rects;
    if (visible.isEmpty()) return rects;
    for (const auto& a : canvas.visibleAnnotations()) {
        if (!a->isSelectable() || moving.count(a->id())) continue;
        if (auto arrow = editor::as<editor::ArrowAnnotation>(a))
            if (arrow->sourceNoteID() && moving.count(*arrow->sourceNoteID())) continue;
        Rect r = byStrokeBounds ? recognition::strokeAdjustedBounds(*a) : recognition::arrowOrPenGeometryBounds(*a);
        if (visible.contains(r)) rects.push_back(r);
    }
    return rects;
}

} // namespace quillora::tools

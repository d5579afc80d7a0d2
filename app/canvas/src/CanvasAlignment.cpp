// The canvas's alignment targets: what a moved, resized or dragged object
// may line up with. The snapping sessions themselves are pure geometry in editor-core/recognition.
#include "quillora/canvas/CanvasController.h"

#include "quillora/recognition/Snapping.h"

namespace quillora::canvas {

using namespace editor;

namespace {

std::vector<Rect> candidates(const CanvasController& canvas, const UuidSet& moving, bool byStrokeBounds) {
    const Rect visible = canvas.visibleRect();
    std::vector<Rect> rects;
    if (visible.isEmpty()) return rects;
    for (const auto& a : canvas.visibleAnnotations()) {
        if (!a->isSelectable() || moving.count(a->id())) continue;
        if (auto arrow = as<ArrowAnnotation>(a))
            if (arrow->sourceNoteID() && moving.count(*arrow->sourceNoteID())) continue;
        Rect r = byStrokeBounds ? recognition::strokeAdjustedBounds(*a) : recognition::arrowOrPenGeometryBounds(*a);
        // One that the applied crop clips lines things up only when it shows whole inside the crop.
        if (auto clip = canvas.cropClipRect(*a, false); clip && !clip->contains(r)) continue;
        if (visible.contains(r)) rects.push_back(r);
    }
    return rects;
}

} // namespace

std::vector<Rect> CanvasController::alignmentCandidatesByStrokeBounds(const UuidSet& moving) const {
    return candidates(*this, moving, true);
}

std::vector<Rect> CanvasController::alignmentCandidatesByGeometry(const UuidSet& moving) const {
    return candidates(*this, moving, false);
}

} // namespace quillora::canvas

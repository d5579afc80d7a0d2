// The connection-chrome operations that typing, paste and the note shortcut keys act through
// (Part 5.130): which loose arrow would get a connected note, opening that note's editor, and the
// callout inspector's size-tier and mode actions on the selected note.
#include "quillora/canvas/CanvasController.h"

#include "quillora/editor/CalloutGeometry.h"

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

std::shared_ptr<ArrowAnnotation> CanvasController::justFinishedLabelArrow() const {
    if (currentToolType_ != ToolType::arrow && currentToolType_ != ToolType::pen) return nullptr;
    if (selectedAnnotation_ || !selectedAnnotations().empty() || !completedArrowLabelID_) return nullptr;
    for (const auto& a : visibleAnnotations())
        if (a->id() == *completedArrowLabelID_) {
            auto arrow = as<ArrowAnnotation>(a);
            return arrow && !arrow->sourceNoteID() ? arrow : nullptr;
        }
    return nullptr;
}

std::shared_ptr<ArrowAnnotation> CanvasController::arrowNeedingConnectionChrome() const {
    if (textEditor_) return nullptr;
    const auto selection = selectedAnnotations();
    if (selection.size() > 1) return nullptr;
    auto completed = justFinishedLabelArrow();
    const ToolType t = currentToolType_;
    const bool otherToolsTest = selection.size() == 1 && as<ArrowAnnotation>(selection.front()) &&
                                (t == ToolType::pen || t == ToolType::rect || t == ToolType::ellipse ||
                                 t == ToolType::counter || t == ToolType::highlight);
    if (!(t == ToolType::select || t == ToolType::arrow || completed || otherToolsTest)) return nullptr;
    auto arrow = selection.size() == 1 ? as<ArrowAnnotation>(selection.front()) : nullptr;
    if (!arrow) arrow = completed;
    if (!arrow || arrow->sourceNoteID()) return nullptr;
    const bool inList = std::any_of(annotations_.begin(), annotations_.end(), [&](auto& a) { return a == arrow; });
    return inList ? arrow : nullptr;
}

void CanvasController::beginArrowLabelTyping(const std::shared_ptr<ArrowAnnotation>& arrow) {
    if (!arrow) return;
    completedArrowLabelID_.reset();
    pendingLabelArrowID_ = arrow->id();
    beginTextEditing(nullptr, arrow->startPoint(), arrow->startPoint());
    if (textEditor_) textEditor_->anchorArrowID = arrow->id();
}

void CanvasController::setSelectedCalloutFontTier(CalloutFontTier tier) {
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!note) return;
    const double size = pointSize(tier);
    const bool sizeDiffers = std::abs(size - note->fontSize) > 0.01;
    if (!sizeDiffers && tier == state_->calloutFontTier()) return;
    if (sizeDiffers) pushUndoSnapshot();
    if (tier != state_->calloutFontTier()) {
        state_->setCalloutFontTier(tier);
        state_->saveModeDefaults();
    }
    if (sizeDiffers) {
        note->fontSize = size;
        note->fitHeightToText();
    }
    annotationsChangedInPlace();
    refreshAfterToolEdit();
}

void CanvasController::setSelectedCalloutMode(CalloutShape shape) {
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (!note || note->shape == shape) return;
    pushUndoSnapshot();
    note->shape = shape;
    syncNoteArrowColors(*note, annotations_);
    state_->setCalloutShape(shape);
    state_->saveModeDefaults();
    if (shape == CalloutShape::rounded && note->tailTargets.empty()) {
        const Rect bubble = note->bubbleRect();
        const double reach = std::min(std::max(0.7 * bubble.height(), 20.0), 60.0);
        note->tailTargets.push_back(Point{bubble.minX() - reach, bubble.midY()});
    }
    annotationsChangedInPlace();
    refreshAfterToolEdit();
}

} // namespace quillora::canvas

// Tool changes of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- tools ------------------------------------------------------------------------------------

void CanvasController::switchTool() {
    toolDeliveryPending_ = false;
    // A new tool: a shape waiting for recognition is settled, and the shape just drawn stops being
    // the target of the colour and width controls. A tool chosen and chosen back before the delivery
    // ran counts as a change too: each choice ended the last shape's turn when it was made.
    if (toolChangeSeen_ || state_->currentToolType() != currentToolType_) {
        settlePendingShape();
        setJustDrawnID(std::nullopt);
    }
    toolChangeSeen_ = false;
    resetInteractionState();
}

void CanvasController::deliverPendingTool() {
    if (!toolDeliveryPending_) return;
    switchTool();
}

void CanvasController::applyStateColorToTargets() {
    const auto targets = annotationsWithAttachedArrows(actionTargets(), annotations_);
    const Color color = state_->currentColor();
    // A plain label shows its colour as text, so it only counts as recoloured when both agree.
    auto shows = [&](const AnnotationPtr& a) {
        if (!sameRGBAColor(a->color(), color)) return false;
        if (auto note = as<CalloutAnnotation>(a); note && note->shape == CalloutShape::plainLabel)
            return sameRGBAColor(note->effectiveTextColor(), color);
        return true;
    };
    if (!std::all_of(targets.begin(), targets.end(), shows)) {
        pushUndoSnapshot();
        applyColorToAnnotations(targets, color);
        reattachNoteArrows(annotations_);
        publishSelectionState();
        setNeedsDisplay();
        layoutSelectionChrome();
    }
    rebuildToolAfterStyleChange();
}

void CanvasController::applyStateWidthToTargets() {
    const auto actionList = actionTargets();
    const auto targets = strokeWidthTargets(actionList);
    std::vector<std::shared_ptr<CalloutAnnotation>> notes;
    for (auto& a : actionList)
        if (auto note = as<CalloutAnnotation>(a)) notes.push_back(note);
    const double width = state_->scaledStrokeWidth();
    // Exact comparison: any difference, however small, is the user's choice to apply.
    const bool unchanged =
        std::all_of(targets.begin(), targets.end(), [&](auto& t) { return t->strokeWidth() == width; }) &&
        std::all_of(notes.begin(), notes.end(),
                    [&](auto& n) { return n->arrowStrokeWidth && *n->arrowStrokeWidth == width; });
    if (!unchanged) {
        pushUndoSnapshot();
        for (auto& t : targets) t->setStrokeWidth(width);
        for (auto& n : notes) n->arrowStrokeWidth = width;
        reattachNoteArrows(annotations_);
        publishSelectionState();
        setNeedsDisplay();
        layoutSelectionChrome();
    }
    rebuildToolAfterStyleChange();
}

// Tools take the colour and width when they are made, so the next stroke needs a new tool.
void CanvasController::rebuildToolAfterStyleChange() {
    auto kept = selectedAnnotations();
    finishPointerHistory();
    pendingDirectMoveStart_.reset();
    pendingDrawingClick_.reset();
    if (directEditTool_) {
        resetConnectionState();
        directEditTool_.reset();
    }
    currentTool_->cancel(*this);
    currentTool_ = makeTool(currentToolType_);
    selectAnnotations(kept);
    invalidateCursorRects();
}

void CanvasController::leaveCropTool() { dropPendingCropEqualToApplied(); }

void CanvasController::handOverSelection(const AnnotationList& kept) {
    if (auto access = currentTool_->selectionAccess()) {
        access->setSelection(kept);
    } else if (kept.size() >= 2 && currentToolType_ != ToolType::crop) {
        directEditTool_ = makeSelectionTool(kept);
    }
    setSelectedAnnotation(kept.empty() ? nullptr : kept.back());
}

void CanvasController::setToolType(ToolType type) { state_->selectTool(type); }

void CanvasController::resetInteractionState() {
    setHoveredOutlineID(std::nullopt);
    finishPointerHistory();
    rollBackInputTransaction();
    pendingDirectMoveStart_.reset();
    pendingDrawingClick_.reset();
    // The hovered arrow belongs to the old tool's hover; its outline and end dot go with it.
    if (hover_.hoveredArrow || hover_.hoveredArrowEnd) {
        hover_.hoveredArrow.reset();
        hover_.hoveredArrowEnd.reset();
        setNeedsDisplay();
    }
    lastNudgeTimestamp_ = 0;
    auto kept = selectedAnnotations();
    if (directEditTool_) {
        resetConnectionState();
        directEditTool_.reset();
    }
    currentTool_->cancel(*this);
    bool wasCrop = currentToolType_ == ToolType::crop;
    currentToolType_ = state_->currentToolType();
    currentTool_ = makeTool(currentToolType_);
    bool isCrop = currentToolType_ == ToolType::crop;
    if (isCrop && !wasCrop && cropRect_ && !pendingCropRect_) {
        setPendingCropRect(cropRect_);
        host_->showWholeImage();
    } else if (wasCrop && !isCrop) {
        leaveCropTool();
    }
    selectAnnotations(kept);
    requestTextDetectionForHighlighter();
    refreshSelectionChrome();
    setCursor(toolCursor());
    invalidateCursorRects();
    setNeedsDisplay();
}

} // namespace quillora::canvas

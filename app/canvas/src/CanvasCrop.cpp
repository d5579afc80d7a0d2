// The crop of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- crop ---------------------------------------------------------------------------------------------

void CanvasController::setCropRect(std::optional<Rect> rect) {
    auto old = cropRect_;
    cropRect_ = rect;
    if (!optionalRectsEqual(old, rect)) croppedAnnotationIDs_.reset();
    bool canRemove = cropRect_ && !pendingCropRect_;
    if (state_->canRemoveCrop() != canRemove) state_->set(state_->canRemoveCrop, canRemove);
    if (!optionalRectsEqual(old, rect)) notify(CanvasHost::Notice::layoutChanged);
}

void CanvasController::setPendingCropRect(std::optional<Rect> rect) {
    const bool appeared = pendingCropRect_.has_value() != rect.has_value();
    pendingCropRect_ = rect;
    layoutCropBar();
    bool canRemove = cropRect_ && !pendingCropRect_;
    if (state_->canRemoveCrop() != canRemove) state_->set(state_->canRemoveCrop, canRemove);
    if (appeared) invalidateCursorRects();
    setNeedsDisplay();
}

bool CanvasController::applyPendingCrop() {
    if (pendingCropRect_) {
        UuidSet all;
        for (auto& a : annotations_) all.insert(a->id());
        Rect pending = pendingCropRect_->standardized();
        bool unchanged = cropRect_ && cropRect_->standardized() == pending && croppedAnnotationIDs_ == all;
        if (!unchanged) pushUndoSnapshot();
        setCropRect(pending);
        croppedAnnotationIDs_ = std::move(all);
        setPendingCropRect(std::nullopt);
    }
    if (!cropRect_) return false;
    clearSelection();
    if (state_->currentToolType() == ToolType::crop) {
        state_->selectTool(ToolType::select);
        resetInteractionState();
    }
    refreshAfterToolEdit();
    host_->cropApplied();
    return true;
}

bool CanvasController::discardPendingCrop() {
    if (!pendingCropRect_) return false;
    setPendingCropRect(std::nullopt);
    if (cropRect_) {
        if (state_->currentToolType() == ToolType::crop) {
            state_->selectTool(ToolType::select);
            resetInteractionState();
        }
        host_->cropApplied();
    }
    refreshAfterToolEdit();
    return true;
}

void CanvasController::removeCrop() {
    if (!cropRect_) return;
    pushUndoSnapshot();
    setCropRect(std::nullopt);
    setPendingCropRect(std::nullopt);
    resetCropAspect();
    if (state_->currentToolType() == ToolType::crop) {
        state_->selectTool(ToolType::select);
        resetInteractionState();
    }
    refreshAfterToolEdit();
    host_->showWholeImage();
}

std::optional<Rect> CanvasController::cropClipRect(const ShapeAnnotation& annotation, bool forExport) const {
    if (!cropRect_) return std::nullopt;
    auto set = cropSetFor(annotations_, cropRect_, croppedAnnotationIDs_);
    if (!set->count(annotation.id())) return std::nullopt;
    if (forExport || (!pendingCropRect_ && currentToolType_ != ToolType::crop)) return cropRect_->standardized();
    return std::nullopt;
}

} // namespace quillora::canvas

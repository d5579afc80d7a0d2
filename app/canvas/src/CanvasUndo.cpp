// List changes and the undo and redo history of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- list changes ------------------------------------------------------------------------------------

std::vector<Uuid> CanvasController::idsOf(const AnnotationList& list) const {
    std::vector<Uuid> ids;
    ids.reserve(list.size());
    for (auto& a : list) ids.push_back(a->id());
    return ids;
}

void CanvasController::setAnnotations(AnnotationList list) {
    auto old = std::move(annotations_);
    annotations_ = std::move(list);
    annotationsDidChange(old);
}

void CanvasController::annotationsDidChange(const AnnotationList& old) {
    setNeedsDisplay();
    bool selectable = std::any_of(annotations_.begin(), annotations_.end(), [](auto& a) { return a->isSelectable(); });
    if (state_->hasSelectableAnnotations() != selectable) state_->set(state_->hasSelectableAnnotations, selectable);
    if (idsOf(old) != idsOf(annotations_)) notify(CanvasHost::Notice::layoutChanged);
}

void CanvasController::annotationsChangedInPlace() { setNeedsDisplay(); }

void CanvasController::appendAnnotation(AnnotationPtr annotation) {
    // A crop's set of clipped annotations is fixed before anything new arrives.
    if (cropRect_ && !croppedAnnotationIDs_)
        croppedAnnotationIDs_ = annotationIDsHiddenByCrop(annotations_, imageRect_, *cropRect_);
    auto old = annotations_;
    annotations_.push_back(std::move(annotation));
    canvas::renumberCounters(annotations_);
    annotationsDidChange(old);
}

void CanvasController::removeAnnotation(const AnnotationPtr& annotation) {
    auto old = annotations_;
    Uuid id = annotation->id();
    detachArrowsFromNote(id, annotations_); // arrows never point at a note that is gone
    annotations_.erase(std::remove_if(annotations_.begin(), annotations_.end(), [&](auto& a) { return a->id() == id; }),
                       annotations_.end());
    annotationsDidChange(old);
    canvas::renumberCounters(annotations_);
}

void CanvasController::insertAt(size_t index, AnnotationPtr annotation) {
    auto old = annotations_;
    index = std::min(index, annotations_.size());
    annotations_.insert(annotations_.begin() + static_cast<long>(index), std::move(annotation));
    annotationsDidChange(old);
}

void CanvasController::refreshAfterToolEdit() {
    reattachNoteArrows(annotations_);
    publishSelectionState();
    setNeedsDisplay();
    layoutSelectionChrome();
}

// --- undo ---------------------------------------------------------------------------------------------

void CanvasController::restoreHistory(std::vector<AnnotationList> undoStack, std::vector<AnnotationList> redoStack,
                                      std::vector<std::optional<CropSnapshot>> cropUndo,
                                      std::vector<std::optional<CropSnapshot>> cropRedo) {
    undoStack_ = std::move(undoStack);
    redoStack_ = std::move(redoStack);
    cropUndo_ = std::move(cropUndo);
    cropRedo_ = std::move(cropRedo);
    alignUndoStacks();
    publishUndoAvailability();
}

void CanvasController::alignUndoStacks() {
    auto align = [](std::vector<std::optional<CropSnapshot>>& crop, size_t n) {
        while (crop.size() > n) crop.erase(crop.begin());
        while (crop.size() < n) crop.insert(crop.begin(), std::nullopt);
    };
    align(cropUndo_, undoStack_.size());
    align(cropRedo_, redoStack_.size());
}

void CanvasController::publishUndoAvailability() {
    bool canUndo = !undoStack_.empty(), canRedo = !redoStack_.empty();
    if (state_->canUndo() != canUndo) state_->set(state_->canUndo, canUndo);
    if (state_->canRedo() != canRedo) state_->set(state_->canRedo, canRedo);
    host_->undoAvailabilityChanged();
}

InputTransaction CanvasController::makeInputTransaction(AnnotationList annotations) const {
    return InputTransaction{std::move(annotations), undoStack_, redoStack_, cropUndo_, cropRedo_,
                            currentCropSnapshot(), pendingCropRect_, idsOf(selectedAnnotations())};
}

void CanvasController::pushUndoSnapshot() {
    auto copies = copyAnnotations(annotations_);
    if (isTrackingPointerHistory_ && !touchTransaction_ && !pointerHistoryTransaction_)
        pointerHistoryTransaction_ = makeInputTransaction(copies);
    cropUndo_.push_back(currentCropSnapshot());
    undoStack_.push_back(std::move(copies));
    alignUndoStacks();
    if (undoStack_.size() > undoLimit) {
        undoStack_.erase(undoStack_.begin());
        alignUndoStacks();
    }
    redoStack_.clear();
    alignUndoStacks();
    publishUndoAvailability();
}

bool CanvasController::annotationsMatch(const AnnotationPtr& a, const AnnotationPtr& b) {
    if (a->id() != b->id()) return false;
    auto ba = as<BlurAnnotation>(a), bb = as<BlurAnnotation>(b);
    if (ba && bb) return ba->rect == bb->rect && ba->pixelatedImage == bb->pixelatedImage;
    try {
        return AnnotationRecord(*a) == AnnotationRecord(*b);
    } catch (const std::exception&) {
        return false; // unrecordable counts as changed: history is kept, never lost
    }
}

void CanvasController::finishInputTransaction(const InputTransaction& t) {
    if (!optionalRectsEqual(cropRect_, t.crop.rect)) return;
    auto mine = cropSetFor(annotations_, cropRect_, croppedAnnotationIDs_);
    auto theirs = cropSetFor(t.annotations, t.crop.rect, t.crop.annotationIDs);
    if (mine.has_value() != theirs.has_value() || (mine && *mine != *theirs)) return;
    if (!optionalRectsEqual(pendingCropRect_, t.pendingCrop)) return;
    if (annotations_.size() != t.annotations.size()) return;
    for (size_t i = 0; i < annotations_.size(); ++i)
        if (!annotationsMatch(annotations_[i], t.annotations[i])) return;
    croppedAnnotationIDs_ = t.crop.annotationIDs;
    undoStack_ = t.undo;
    alignUndoStacks();
    redoStack_ = t.redo;
    alignUndoStacks();
    cropUndo_ = t.cropUndo;
    cropRedo_ = t.cropRedo;
    publishUndoAvailability();
}

void CanvasController::applyCropSnapshot(const CropSnapshot& c) {
    bool rectSame = optionalRectsEqual(c.rect, cropRect_);
    bool idsSame = c.annotationIDs.has_value() == croppedAnnotationIDs_.has_value() &&
                   (!c.annotationIDs || *c.annotationIDs == *croppedAnnotationIDs_);
    if (rectSame && idsSame) return;
    setCropRect(c.rect);
    croppedAnnotationIDs_ = c.annotationIDs;
    setPendingCropRect(std::nullopt);
    reattachNoteArrows(annotations_);
    publishSelectionState();
    setNeedsDisplay();
    layoutSelectionChrome();
    if (!rectSame) {
        if (!c.rect) host_->showWholeImage();
        else host_->cropApplied();
    }
}

void CanvasController::stepHistory(bool isUndo) {
    discardPendingShape();
    setJustDrawnID(std::nullopt);
    clearCompletedArrowLabel();
    if (touchTransaction_) {
        rollBackInputTransaction();
        return;
    }
    if (cancelPendingArrowPlacement()) return;
    if (textEditor_) {
        auto& from = isUndo ? textEditor_->undoTexts : textEditor_->redoTexts;
        auto& to = isUndo ? textEditor_->redoTexts : textEditor_->undoTexts;
        if (!from.empty()) {
            to.push_back(textEditor_->text);
            textEditor_->text = from.back();
            from.pop_back();
            relayoutTextEditor();
        }
        return;
    }
    if (isUndo && pendingCropRect_) {
        setPendingCropRect(std::nullopt);
        // The applied crop stands again: the crop tool is left, and the window hears of it.
        if (cropRect_) leaveCropToolAfterCrop();
        refreshAfterToolEdit();
        return;
    }
    auto& fromStack = isUndo ? undoStack_ : redoStack_;
    auto& fromCrop = isUndo ? cropUndo_ : cropRedo_;
    auto& toStack = isUndo ? redoStack_ : undoStack_;
    auto& toCrop = isUndo ? cropRedo_ : cropUndo_;
    if (fromStack.empty()) return;
    std::optional<CropSnapshot> crop;
    if (!fromCrop.empty()) {
        crop = fromCrop.back();
        fromCrop.pop_back();
    }
    auto entry = std::move(fromStack.back());
    fromStack.pop_back();
    alignUndoStacks();
    toCrop.push_back(currentCropSnapshot());
    toStack.push_back(copyAnnotations(annotations_));
    alignUndoStacks();
    setAnnotations(std::move(entry));
    if (crop) applyCropSnapshot(*crop);
    if (auto access = selectionToolInUse()) {
        access->selectedPointerIndex().reset();
        access->selectedAnnotations().clear();
    }
    directEditTool_.reset();
    setSelectedAnnotation(nullptr);
    canvas::renumberCounters(annotations_);
    reattachNoteArrows(annotations_);
    publishUndoAvailability();
    lastNudgeTimestamp_ = 0;
}

void CanvasController::undo() { stepHistory(true); }
void CanvasController::redo() { stepHistory(false); }

void CanvasController::rollBackInputTransaction() {
    clearCompletedArrowLabel();
    isTogglingSelection_ = false;
    pendingDrawingClick_.reset();
    drawingStartedIDs_.reset();
    if (!touchTransaction_) return;
    auto t = std::move(*touchTransaction_);
    touchTransaction_.reset();
    if (directEditTool_) directEditTool_->cancel(*this);
    else currentTool_->cancel(*this);
    if (textEditor_) {
        textEditor_.reset();
        host_->textEditorClosed();
        editingAnnotation_.reset();
        editingAnnotationIndex_.reset();
    }
    directEditTool_.reset();
    directEditPressActive_ = false;
    pendingDirectMoveStart_.reset();
    lastDragPoint_.reset();
    pressBroughtWindowForward_ = false;
    arrowHidesCursor_ = false;
    connectionPreview_.reset();
    connectionTargetID_.reset();
    connectionHint_.reset();
    removingConnection_ = false;
    dragPreviewRect_.reset();
    dragPreviewBands_.clear();
    waitingHighlightStrokes_.clear();
    alignmentGuides_.clear();
    setAnnotations(std::move(t.annotations));
    undoStack_ = std::move(t.undo);
    alignUndoStacks();
    redoStack_ = std::move(t.redo);
    alignUndoStacks();
    cropUndo_ = std::move(t.cropUndo);
    cropRedo_ = std::move(t.cropRedo);
    alignUndoStacks();
    if (!(t.crop == currentCropSnapshot())) applyCropSnapshot(t.crop);
    setPendingCropRect(t.pendingCrop);
    currentTool_ = makeTool(currentToolType_);
    AnnotationList selection;
    for (auto& a : annotations_)
        if (std::find(t.selection.begin(), t.selection.end(), a->id()) != t.selection.end()) selection.push_back(a);
    setSelectedAnnotation(selection.empty() ? nullptr : selection.front());
    selectAnnotations(selection);
    publishUndoAvailability();
    refreshSelectionChrome();
    setCursor(toolCursor());
    setNeedsDisplay();
}

} // namespace quillora::canvas

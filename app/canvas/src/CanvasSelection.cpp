// Selection, visibility and hit tests of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- selection ---------------------------------------------------------------------------------

AnnotationList CanvasController::selectedAnnotations() const {
    if (auto access = selectionToolInUse())
        if (!access->selectedAnnotations().empty()) return access->selectedAnnotations();
    if (selectedAnnotation_) return {selectedAnnotation_};
    return {};
}

void CanvasController::setSelectedAnnotation(AnnotationPtr annotation) {
    auto old = std::move(selectedAnnotation_);
    selectedAnnotation_ = std::move(annotation);
    selectionDidChange(old);
}

void CanvasController::selectionDidChange(const AnnotationPtr& old) {
    if (selectedAnnotation_) {
        completedArrowLabelID_.reset();
        setJustDrawnID(std::nullopt);
    }
    if (!sameID(old, selectedAnnotation_)) {
        lastNudgeTimestamp_ = 0;
        notify(CanvasHost::Notice::selectedChildrenChanged);
    }
    setNeedsDisplay();
    auto selection = selectedAnnotations();
    bool supportsColor = std::none_of(selection.begin(), selection.end(), [](const AnnotationPtr& a) {
        return as<SpotlightAnnotation>(a) || as<BlurAnnotation>(a);
    });
    if (state_->selectionSupportsColor() != supportsColor) state_->set(state_->selectionSupportsColor, supportsColor);
    publishSelectionState();
    bool has = selectedAnnotation_ != nullptr;
    if (state_->hasSelection() != has) state_->set(state_->hasSelection, has);
    bool editable = selection.size() == 1 && as<CalloutAnnotation>(selectedAnnotation_) != nullptr;
    if (state_->canEditSelectedText() != editable) state_->set(state_->canEditSelectedText, editable);
    std::optional<Uuid> id;
    if (selectedAnnotation_) id = selectedAnnotation_->id();
    if (state_->selectedAnnotationID() != id) state_->set(state_->selectedAnnotationID, id);
    publishActionTargetFlags();
    refreshSelectionChrome();
}

void CanvasController::publishSelectionState() {
    auto selection = selectedAnnotations();
    auto widthKind = [](const AnnotationPtr& a) {
        return as<PenAnnotation>(a) || as<RectAnnotation>(a) || as<EllipseAnnotation>(a) || as<ArrowAnnotation>(a);
    };
    bool supportsWidth = !selection.empty() && std::all_of(selection.begin(), selection.end(), [&](auto& a) {
        return widthKind(a) || as<CalloutAnnotation>(a);
    });
    bool forArrows = !selection.empty() &&
                     std::all_of(selection.begin(), selection.end(), [](auto& a) { return as<CalloutAnnotation>(a) != nullptr; });
    if (state_->selectionSupportsWidth() != supportsWidth) state_->set(state_->selectionSupportsWidth, supportsWidth);
    if (state_->selectionWidthIsForArrows() != forArrows) state_->set(state_->selectionWidthIsForArrows, forArrows);
    std::vector<double> widths;
    for (auto& t : strokeWidthTargets(selection)) widths.push_back(t->strokeWidth());
    for (auto& a : selection)
        if (auto note = as<CalloutAnnotation>(a)) {
            bool attached = std::any_of(annotations_.begin(), annotations_.end(), [&](auto& b) {
                auto arrow = as<ArrowAnnotation>(b);
                return arrow && arrow->sourceNoteID() == note->id();
            });
            if (!attached)
                widths.push_back(arrowStrokeWidthForNote(note.get(), annotations_, state_->scaledStrokeWidth()));
        }
    if (state_->selectedStrokeWidths() != widths) state_->set(state_->selectedStrokeWidths, widths);
}

void CanvasController::publishActionTargetFlags() {
    bool hasTarget = !actionTargets().empty();
    if (state_->hasActionTarget() != hasTarget) state_->set(state_->hasActionTarget, hasTarget);
    bool canKeep = convertedShapeTarget() != nullptr;
    if (state_->canKeepAsDrawing() != canKeep) state_->set(state_->canKeepAsDrawing, canKeep);
}

void CanvasController::syncSelectedAnnotation() {
    auto access = selectionToolInUse();
    if (!access) return;
    auto& list = access->selectedAnnotations();
    AnnotationPtr last = list.empty() ? nullptr : list.back();
    if (!sameID(last, selectedAnnotation_) || last != selectedAnnotation_) setSelectedAnnotation(last);
}

void CanvasController::selectAnnotations(const AnnotationList& list) {
    if (auto access = currentTool_->selectionAccess()) {
        access->setSelection(list);
    } else if (list.size() > 1 && currentToolType_ != ToolType::crop) {
        directEditTool_ = makeSelectionTool(list);
    }
    setSelectedAnnotation(list.empty() ? nullptr : list.back());
}

void CanvasController::clearSelection() {
    clearCompletedArrowLabel();
    pendingDirectMoveStart_.reset();
    if (directEditTool_) {
        resetConnectionState();
        directEditTool_.reset();
    }
    currentTool_->cancel(*this);
    if (auto access = currentTool_->selectionAccess()) {
        access->selectedAnnotations().clear();
        access->selectedPointerIndex().reset();
    }
    setSelectedAnnotation(nullptr);
}

AnnotationPtr CanvasController::justDrawnAnnotation() const {
    if (!justDrawnID_) return nullptr;
    auto a = findByID(annotations_, *justDrawnID_);
    return a && a->isSelectable() ? a : nullptr;
}

AnnotationList CanvasController::strokeWidthTargets(const AnnotationList& selection) const {
    UuidSet noteIDs;
    for (auto& a : selection)
        if (as<CalloutAnnotation>(a)) noteIDs.insert(a->id());
    AnnotationList out;
    UuidSet seen;
    auto add = [&](const AnnotationPtr& a) {
        if (seen.insert(a->id()).second) out.push_back(a);
    };
    for (auto& a : selection)
        if (as<PenAnnotation>(a) || as<RectAnnotation>(a) || as<EllipseAnnotation>(a) || as<ArrowAnnotation>(a)) add(a);
    for (auto& a : annotations_)
        if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() && noteIDs.count(*arrow->sourceNoteID()))
            add(a);
    return out;
}

AnnotationList CanvasController::actionTargets() const {
    auto selection = selectedAnnotations();
    if (!selection.empty()) return selection;
    if (auto a = justDrawnAnnotation()) return {a};
    return {};
}

void CanvasController::setJustDrawnID(std::optional<Uuid> id) {
    if (justDrawnID_ == id) return;
    justDrawnID_ = id;
    publishActionTargetFlags();
}

void CanvasController::releaseDirectEditTool() {
    syncSelectedAnnotation();
    if (!directEditTool_) return;
    auto access = directEditTool_->selectionAccess();
    bool keep = directEditPressActive_ || (access && (access->hasArrowGesture() || access->selectedAnnotations().size() > 1));
    if (!keep) directEditTool_.reset();
}

void CanvasController::selectAll() {
    if (textEditor_) return;
    state_->selectTool(ToolType::select);
    resetInteractionState();
    if (auto access = currentTool_->selectionAccess()) selectAllVisibleAnnotations(*access);
    syncSelectedAnnotation();
}

void CanvasController::selectAllVisibleAnnotations(SelectionToolAccess& tool) {
    AnnotationList list;
    for (auto& a : visibleAnnotations())
        if (a->isSelectable()) list.push_back(a);
    tool.setSelection(list);
    setSelectedAnnotation(list.empty() ? nullptr : list.back());
    refreshAfterToolEdit();
}

void CanvasController::duplicateActionTargets() {
    if (textEditor_) return;
    auto targets = actionTargets();
    if (targets.empty()) return;
    rollBackInputTransaction();
    SelectionToolAccess* tool = selectionToolInUse();
    if (!tool) {
        directEditTool_ = makeSelectionTool({});
        tool = directEditTool_->selectionAccess();
    }
    tool->setSelection(targets);
    duplicateSelectedAnnotations(*tool);
    host_->becomeFirstResponder();
}

void CanvasController::duplicateSelectedAnnotations(SelectionToolAccess& tool) {
    if (tool.selectedAnnotations().empty()) return;
    pushUndoSnapshot();
    auto copies = duplicateAnnotations(tool.selectedAnnotations(), Point{20, 20});
    for (auto& c : copies) appendAnnotationRenumbering(c);
    tool.setSelection(copies);
    setSelectedAnnotation(copies.empty() ? nullptr : copies.back());
    refreshAfterToolEdit();
}

void CanvasController::deleteActionTargets() {
    if (textEditor_) return;
    auto targets = actionTargets();
    if (targets.empty()) return;
    rollBackInputTransaction();
    SelectionToolAccess* tool = selectionToolInUse();
    if (!tool) {
        directEditTool_ = makeSelectionTool({});
        tool = directEditTool_->selectionAccess();
    }
    if (idsOf(tool->selectedAnnotations()) != idsOf(targets)) tool->setSelection(targets);
    deleteSelectedAnnotations(*tool);
    host_->becomeFirstResponder();
}

void CanvasController::deleteSelectedAnnotations(SelectionToolAccess& tool) {
    auto selection = tool.selectedAnnotations();
    if (selection.empty()) return;
    pushUndoSnapshot();
    auto last = as<CalloutAnnotation>(selection.back());
    auto& index = tool.selectedPointerIndex();
    if (last && index && *index < last->tailTargets.size()) {
        last->tailTargets.erase(last->tailTargets.begin() + static_cast<long>(*index));
        if (last->tailTargets.empty()) last->shape = CalloutShape::note;
        index.reset();
        annotationsChangedInPlace();
        refreshAfterToolEdit();
        return;
    }
    auto old = annotations_;
    for (auto& a : selection) {
        detachArrowsFromNote(a->id(), annotations_);
        annotations_.erase(std::remove_if(annotations_.begin(), annotations_.end(),
                                          [&](const AnnotationPtr& b) { return b->id() == a->id(); }),
                           annotations_.end());
    }
    canvas::renumberCounters(annotations_);
    annotationsDidChange(old);
    tool.selectedAnnotations().clear();
    index.reset();
    // The whole clearing of a selection: the tool's gesture and a direct edit end with it (`tool`
    // may be the direct edit's and goes here).
    clearSelection();
    setJustDrawnID(std::nullopt);
    refreshAfterToolEdit();
}

bool CanvasController::selectAnnotationByID(const Uuid& id, bool exclusive) {
    AnnotationPtr target;
    for (auto& a : visibleAnnotations())
        if (a->id() == id && a->isSelectable()) target = a;
    if (!target) return false;
    rollBackInputTransaction();
    endTouchNavigation();
    commitTextEditing(0);
    if (state_->currentToolType() != ToolType::select) state_->selectTool(ToolType::select);
    if (exclusive && state_->isSelectingMultiple()) state_->set(state_->isSelectingMultiple, false);
    resetInteractionState();
    auto access = currentTool_->selectionAccess();
    if (state_->isSelectingMultiple() && access) {
        auto list = access->selectedAnnotations();
        auto it = std::find_if(list.begin(), list.end(), [&](auto& a) { return a->id() == id; });
        if (it != list.end()) list.erase(it);
        else list.push_back(target);
        access->setSelection(list);
        setSelectedAnnotation(list.empty() ? nullptr : list.back());
    } else {
        selectAnnotations({target});
    }
    const double margin = 24 / effectiveMagnification();
    host_->scrollRectToVisible(target->frame().standardized().insetBy(-margin, -margin));
    host_->becomeFirstResponder();
    notify(CanvasHost::Notice::selectedChildrenChanged);
    return true;
}

// --- visibility and hit tests ------------------------------------------------------------------------

bool CanvasController::cropInForce() const {
    return cropRect_ && !pendingCropRect_ && currentToolType_ != ToolType::crop;
}

std::optional<UuidSet> CanvasController::cropSetFor(const AnnotationList& list, const std::optional<Rect>& crop,
                                                    const std::optional<UuidSet>& stored) const {
    if (stored) return stored;
    if (crop) return annotationIDsHiddenByCrop(list, imageRect_, *crop);
    return std::nullopt;
}

AnnotationList CanvasController::visibleAnnotations() const {
    if (!cropInForce()) return annotations_;
    Rect c = cropRect_->standardized();
    if (!(c.width() > 1 && c.height() > 1)) return annotations_;
    auto set = cropSetFor(annotations_, cropRect_, croppedAnnotationIDs_);
    AnnotationList out;
    for (auto& a : annotations_)
        if (!set->count(a->id()) || as<SpotlightAnnotation>(a) || a->bounds().intersects(c)) out.push_back(a);
    return out;
}

AnnotationList CanvasController::hittableAnnotations(Point point) const {
    auto visible = visibleAnnotations();
    if (!cropInForce() || cropRect_->standardized().contains(point)) return visible;
    auto set = cropSetFor(annotations_, cropRect_, croppedAnnotationIDs_);
    AnnotationList out;
    for (auto& a : visible)
        if (!set->count(a->id())) out.push_back(a);
    return out;
}

AnnotationPtr CanvasController::hitTestAnnotation(Point point, double tolerance) const {
    auto candidates = hittableAnnotations(point);
    // Quick rejection on the grown bounds keeps a pointer move cheap with hundreds of annotations.
    auto near = [&](const AnnotationPtr& a) {
        Rect b = a->bounds();
        if (auto s = as<SpotlightAnnotation>(a)) return true;
        return !b.isNull() && point.x >= b.minX() - tolerance && point.x <= b.maxX() + tolerance &&
               point.y >= b.minY() - tolerance && point.y <= b.maxY() + tolerance;
    };
    AnnotationList nearList;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
        if (near(*it)) nearList.push_back(*it);
    for (double t : {0.0, tolerance})
        for (auto& a : nearList)
            if ((as<RectAnnotation>(a) || as<EllipseAnnotation>(a)) && shapeOutlineHitTest(*a, point, t)) return a;
    for (double t : {0.0, tolerance})
        for (auto& a : nearList)
            if (a->hitTest(point, t)) return a;
    return nullptr;
}

AnnotationPtr CanvasController::hitTestForPress(Point point) const {
    // A finger gets the tolerant test.
    if (isTouchInput()) return hitTestAnnotation(point, 22 / effectiveMagnification());
    // The pointer draws unless it presses right on a selectable shape: an exact pass, then one
    // within 6 screen points. A spotlight counts only on its edge, so drawing inside it works.
    const auto list = hittableAnnotations(point);
    // Inside the rectangle's outline stroked at `width` (miter joins): within half the width of
    // an edge, on either side.
    auto onSpotlightEdge = [&](const SpotlightAnnotation& spotlight, double width) {
        const Rect r = spotlight.frame();
        const double half = width / 2;
        const bool inOuter = point.x >= r.minX() - half && point.x <= r.maxX() + half && point.y >= r.minY() - half &&
                             point.y <= r.maxY() + half;
        const bool inInner = point.x > r.minX() + half && point.x < r.maxX() - half && point.y > r.minY() + half &&
                             point.y < r.maxY() - half;
        return inOuter && !inInner;
    };
    auto pass = [&](double t) -> AnnotationPtr {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const auto& a = *it;
            if (!a->isSelectable()) continue;
            if (auto spotlight = as<SpotlightAnnotation>(a)) {
                if (onSpotlightEdge(*spotlight, t > 0 ? std::max(2 * t, 1.0) : 1.0)) return a;
            } else if (shapeOutlineHitTest(*a, point, t)) {
                return a;
            }
        }
        return nullptr;
    };
    if (auto exact = pass(0)) return exact;
    return pass(6 / effectiveMagnification());
}

std::shared_ptr<CalloutAnnotation> CanvasController::calloutAtPoint(Point point) const {
    auto list = hittableAnnotations(point);
    double t = 15 / effectiveMagnification();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto note = as<CalloutAnnotation>(*it); note && note->hitTest(point, t)) return note;
    return nullptr;
}

// resizeHandleAtPoint, arrowEndAtPoint, lineEndAtPoint and hasHandleAtPoint: CanvasHandleHitTests.cpp

} // namespace quillora::canvas

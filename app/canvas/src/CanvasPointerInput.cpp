// Pointer and touch input routing of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- pointer input ------------------------------------------------------------------------------------

void CanvasController::mouseDown(Point location, ModifierFlags modifiers, int clickCount, bool firstMouse) {
    hoveredOutlineID_.reset();
    if (touchTransaction_ || isTouchNavigating_) return;
    deliverPendingTool();
    finishPointerHistory();
    Point p = canvasPoint(location);
    pressBroughtWindowForward_ = firstMouse && currentToolType_ != ToolType::text && currentToolType_ != ToolType::counter;
    if (firstMouse && (currentToolType_ == ToolType::text || currentToolType_ == ToolType::counter)) return;
    handlePress(modifiers, clickCount, p);
}

void CanvasController::mouseDragged(Point location, ModifierFlags modifiers) {
    if (touchTransaction_ || isTouchNavigating_) return;
    handleDrag(modifiers, canvasPoint(location));
}

void CanvasController::mouseUp(Point location) {
    if (touchTransaction_ || isTouchNavigating_) return;
    handleMouseUp(canvasPoint(location));
    finishPointerHistory();
}

void CanvasController::startGroupMove(const AnnotationList& selection, Point point, ModifierFlags) {
    directEditTool_ = makeSelectionTool(selection);
    directEditPressActive_ = true;
    if (!isTouchInput()) isTrackingPointerHistory_ = true;
    directEditTool_->selectionAccess()->dragSelection(point, *this);
    if (isTouchInput()) pendingDirectMoveStart_ = point;
    releaseDirectEditTool();
}

void CanvasController::handlePress(ModifierFlags flags, int clickCount, Point p) {
    double s = slop();
    auto hit = hitTestAnnotation(p, s);
    if (currentToolType_ != ToolType::pen) settlePendingShape();
    setJustDrawnID(std::nullopt);
    dragModifiers_ = ModifierFlags{};
    // A pen press that only ends the "Type here" offer of an arrow just drawn leaves no dot.
    pressEndedLabelWork_ = currentToolType_ == ToolType::pen && justFinishedLabelArrow() != nullptr;
    clearCompletedArrowLabel();
    isTogglingSelection_ = false;
    drawingStartedIDs_.reset();
    size_t s0 = selectedAnnotations().size();
    for (auto& a : selectedAnnotations())
        if (auto clip = cropClipRect(*a, false); clip && !clip->contains(p)) {
            clearSelection();
            break;
        }
    lastNudgeTimestamp_ = 0;
    ModifierFlags f = flags;
    if (state_->constrainShape() && shiftConstraintLabel(currentToolType_)) f = f.with(ModifierFlags::shift);
    ModifierFlags toggle(flags.raw & (flags.has(ModifierFlags::option) ? 0x100000u : 0x120000u));

    // 2. An open text editor.
    if (textEditor_) {
        if (currentToolType_ == ToolType::text) {
            if (auto note = calloutAtPoint(p)) {
                Uuid id = note->id();
                commitTextEditing(0);
                if (auto again = as<CalloutAnnotation>(findByID(annotations_, id)))
                    beginTextEditing(again, p, again->bubbleOrigin);
                return;
            }
        }
        commitTextEditing(2);
        bool drawsAfter = currentToolType_ == ToolType::select || isDrawingType(currentToolType_);
        if (toggle.raw == 0 && !drawsAfter) return;
        if (currentToolType_ == ToolType::pen) pressEndedLabelWork_ = true;
        hit = hitTestAnnotation(p, s);
        s0 = selectedAnnotations().size();
    }
    // 3. Toggle press.
    if (handleToggleSelectionPress(toggle, f, p)) return;
    // 4. Moving a multi-selection.
    if (directEditTool_) {
        auto access = directEditTool_->selectionAccess();
        if (access && access->selectedAnnotations().size() > 1 && !access->hasArrowGesture()) {
            if (hit && findByID(access->selectedAnnotations(), hit->id())) {
                directEditPressActive_ = true;
                if (!isTouchInput()) isTrackingPointerHistory_ = true;
                access->dragSelection(p, *this);
                if (isTouchInput()) pendingDirectMoveStart_ = p;
                releaseDirectEditTool();
                return;
            }
            clearSelection();
            s0 = 0;
        }
    }
    // 5. Touch with the text tool on a note moves it.
    if (isTouchInput() && currentToolType_ == ToolType::text && as<CalloutAnnotation>(hit)) {
        startGroupMove({hit}, p, f);
        return;
    }
    // 6. Double click on a note (a single click with the text tool) edits it.
    if (!state_->isSelectingMultiple() && (f.raw & 0x1E0000) == 0 &&
        ((clickCount == 2 && (currentToolType_ == ToolType::select || isDrawingType(currentToolType_))) ||
         currentToolType_ == ToolType::text)) {
        if (auto note = as<CalloutAnnotation>(hit)) {
            beginTextEditing(note, p, note->bubbleOrigin);
            return;
        }
    }
    // 7. Multi-select mode.
    if (state_->isSelectingMultiple() && currentToolType_ == ToolType::select) {
        if (auto access = currentTool_->selectionAccess()) {
            access->selectAtPoint(p, f, *this);
            syncSelectedAnnotation();
        }
        return;
    }
    // 8. Start of a gesture.
    if (!isTouchInput()) isTrackingPointerHistory_ = true;
    lastDragPoint_.reset();
    pendingDirectMoveStart_.reset();
    pendingDrawingClick_.reset();
    // 9. Drawing tools.
    if (isDrawingType(currentToolType_)) {
        auto x = hitTestForPress(p);
        // With the arrow tool a note under the press is the arrow's source, and Option there detaches
        // the arrow instead of moving the note.
        bool arrowFromNote = currentToolType_ == ToolType::arrow && as<CalloutAnnotation>(x);
        if (f.has(ModifierFlags::option) && x && x->isSelectable() && !arrowFromNote) {
            bool own = sameID(x, selectedAnnotation_) || (selectedAnnotation_ && hasHandleAtPoint(*selectedAnnotation_, p));
            if (!own) {
                startGroupMove({x}, p, f);
                return;
            }
        }
        if (selectedAnnotation_ && selectedAnnotation_->isSelectable()) {
            auto pen = as<PenAnnotation>(selectedAnnotation_);
            bool singlePoint = pen && std::all_of(pen->points().begin(), pen->points().end(),
                                                  [&](Point q) { return q == pen->points().front(); });
            bool onHandle = !singlePoint && hasHandleAtPoint(*selectedAnnotation_, p);
            if (onHandle) {
                directEditTool_ = makeSelectionTool({selectedAnnotation_});
                directEditPressActive_ = true;
                directEditTool_->mouseDown(p, f, *this);
                releaseDirectEditTool();
                return;
            }
            if (sameID(hit, selectedAnnotation_)) {
                startGroupMove({selectedAnnotation_}, p, f);
                return;
            }
        }
        if (currentToolType_ == ToolType::arrow && !isTouchInput() && (f.raw & 0x1A0000) == 0 &&
            selectedAnnotations().size() < 2) {
            if (auto end = arrowEndAtPoint(p)) {
                clearSelection();
                directEditTool_ = makeSelectionTool({end->first});
                setSelectedAnnotation(end->first);
                directEditPressActive_ = true;
                directEditTool_->mouseDown(p, f, *this);
                releaseDirectEditTool();
                return;
            }
        }
        bool h = x && shapeOutlineHitTest(*x, p, 6 / effectiveMagnification());
        bool handwriting = false;
        if (currentToolType_ == ToolType::pen && lastPenStroke_) {
            Rect b = lastPenStroke_->bounds;
            double side = std::max(b.width(), b.height());
            handwriting = side * effectiveMagnification() <= 120 && now() - lastPenStroke_->end < 1 &&
                          Rect(b.minX() - side, b.minY() - side, b.width() + 2 * side, b.height() + 2 * side).contains(p);
        }
        if (handwriting && (!x || (as<PenAnnotation>(x) && !h))) {
            clearSelection();
        } else if (x) {
            if (x->isSelectable() || s0 > 0) {
                clearSelection();
                pendingDrawingClick_ = PendingDrawingClick{x->isSelectable() ? std::optional<Uuid>(x->id()) : std::nullopt,
                                                           p, f, {}};
                return;
            }
        } else if (s0 > 0) {
            clearSelection();
            pendingDrawingClick_ = PendingDrawingClick{std::nullopt, p, f, {}};
            return;
        }
    } else if (s0 > 0) {
        // 10. Other tools with a selection.
        if (!hit) {
            if (currentToolType_ == ToolType::counter) {
                clearSelection();
            } else if (currentToolType_ == ToolType::blur || currentToolType_ == ToolType::spotlight ||
                       currentToolType_ == ToolType::highlight) {
                clearSelection();
                pendingDrawingClick_ = PendingDrawingClick{std::nullopt, p, f, {}};
                return;
            }
        }
    }
    // 11. Start the tool.
    if (!directEditTool_ && currentToolType_ != ToolType::crop && currentToolType_ != ToolType::select &&
        currentToolType_ != ToolType::text) {
        UuidSet ids;
        for (auto& a : annotations_) ids.insert(a->id());
        drawingStartedIDs_ = std::move(ids);
    }
    DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
    gestureKeepsUndoSteps_ = !directEditTool_ && pressKeepsUndoStep(currentToolType_);
    tool->mouseDown(p, f, *this);
    if (isTouchInput())
        if (auto access = tool->selectionAccess(); access && access->isDragging()) pendingDirectMoveStart_ = p;
    releaseDirectEditTool();
}

bool CanvasController::handleToggleSelectionPress(ModifierFlags toggle, ModifierFlags flags, Point p) {
    if (toggle.raw == 0 || pendingCropRect_ || currentToolType_ == ToolType::crop || state_->isSelectingMultiple())
        return false;
    if (auto access = selectionToolInUse(); access && access->hasArrowGesture()) return false;
    auto target = hitTestForPress(p);
    bool shift = toggle.has(ModifierFlags::shift), command = toggle.has(ModifierFlags::command);
    auto selection = selectedAnnotations();
    if (shift && !command && selection.size() == 1) {
        if ((!target || sameID(target, selection.front())) && hasHandleAtPoint(*selection.front(), p)) return false;
    }
    if (!target && !(command || (shift && currentToolType_ == ToolType::select))) return false;
    (void)flags;
    SelectionToolAccess* access = currentTool_->selectionAccess();
    if (!access) {
        directEditTool_ = makeSelectionTool(selection);
        access = directEditTool_->selectionAccess();
    } else {
        access->setSelection(selection);
    }
    access->selectAtPoint(p, toggle, *this);
    isTogglingSelection_ = true;
    pendingDrawingClick_.reset();
    pendingDirectMoveStart_.reset();
    lastDragPoint_.reset();
    host_->becomeFirstResponder();
    syncSelectedAnnotation();
    return true;
}

void CanvasController::handleDrag(ModifierFlags flags, Point p) {
    dragModifiers_ = flags.deviceIndependent();
    if (state_->isSelectingMultiple() || isTogglingSelection_) return;
    if (state_->constrainShape() &&
        (currentToolType_ == ToolType::rect || currentToolType_ == ToolType::ellipse || currentToolType_ == ToolType::arrow))
        flags = flags.with(ModifierFlags::shift);
    lastDragPoint_ = p;
    if (pendingDrawingClick_) {
        advancePendingDrawingClick(flags, p);
        return;
    }
    if (pendingDirectMoveStart_) {
        if (distance(p, *pendingDirectMoveStart_) <= 8 / effectiveMagnification()) return;
        pendingDirectMoveStart_.reset();
    }
    DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
    tool->mouseDragged(p, flags, *this);
    syncSelectedAnnotation();
    if (!isTouchInput() && currentToolType_ == ToolType::arrow && !directEditTool_) {
        setCursor(ToolCursor::of(ToolCursor::Kind::blank));
        arrowHidesCursor_ = true;
    }
}

bool CanvasController::advancePendingDrawingClick(ModifierFlags flags, Point p) {
    if (!pendingDrawingClick_) return false;
    pendingDrawingClick_->samples.emplace_back(p, flags);
    double threshold = (isTouchInput() ? 8.0 : 4.0) / effectiveMagnification();
    if (distance(p, pendingDrawingClick_->start) <= threshold) return true;
    auto click = std::move(*pendingDrawingClick_);
    pendingDrawingClick_.reset();
    clearSelection();
    UuidSet ids;
    for (auto& a : annotations_) ids.insert(a->id());
    drawingStartedIDs_ = std::move(ids);
    gestureKeepsUndoSteps_ = pressKeepsUndoStep(currentToolType_);
    currentTool_->mouseDown(click.start, click.modifiers, *this);
    for (auto& [q, m] : click.samples) currentTool_->mouseDragged(q, m, *this);
    return true;
}

void CanvasController::handleMouseUp(Point p) {
    auto finish = [&] { dragModifiers_ = ModifierFlags{}; };
    if (isTogglingSelection_) {
        isTogglingSelection_ = false;
        releaseDirectEditTool();
        return finish();
    }
    if (state_->isSelectingMultiple()) return finish();
    if (pendingDirectMoveStart_) {
        handleDrag(touchModifiers_, p);
        pendingDirectMoveStart_.reset();
        lastDragPoint_.reset();
    }
    if (pendingDrawingClick_) {
        ModifierFlags m = pendingDrawingClick_->samples.empty() ? pendingDrawingClick_->modifiers
                                                                : pendingDrawingClick_->samples.back().second;
        advancePendingDrawingClick(m, p);
        if (pendingDrawingClick_) {
            auto id = pendingDrawingClick_->annotationID;
            pendingDrawingClick_.reset();
            AnnotationPtr target = id ? findByID(annotations_, *id) : nullptr;
            if (target) selectAnnotations({target});
            else setSelectedAnnotation(nullptr);
            pressBroughtWindowForward_ = false;
            drawingStartedIDs_.reset();
            host_->becomeFirstResponder();
            setNeedsDisplay();
            return finish();
        }
    }
    // The tool takes its final geometry from one more drag at the release point.
    if (lastDragPoint_) {
        handleDrag(dragModifiers_, p);
    }
    DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
    tool->mouseUp(p, *this);
    lastDragPoint_.reset();
    if (drawingStartedIDs_) {
        AnnotationPtr newest;
        for (auto it = annotations_.rbegin(); it != annotations_.rend(); ++it)
            if (!drawingStartedIDs_->count((*it)->id())) {
                newest = *it;
                break;
            }
        if (newest) {
            clearSelection();
            setJustDrawnID(newest->id());
            if (currentToolType_ == ToolType::arrow || currentToolType_ == ToolType::pen) {
                auto top = as<ArrowAnnotation>(annotations_.empty() ? nullptr : annotations_.back());
                if (top && !drawingStartedIDs_->count(top->id()) && !top->sourceNoteID()) completedArrowLabelID_ = top->id();
            }
        }
    }
    bool newLast = drawingStartedIDs_ && !annotations_.empty() && !drawingStartedIDs_->count(annotations_.back()->id());
    drawingStartedIDs_.reset();
    if (pressBroughtWindowForward_ || (pressEndedLabelWork_ && newLast)) removeDotStroke();
    pressEndedLabelWork_ = false;
    if (arrowHidesCursor_) {
        arrowHidesCursor_ = false;
        setCursor(toolCursor());
    }
    pressBroughtWindowForward_ = false;
    directEditPressActive_ = false;
    releaseDirectEditTool();
    if (arrowNeedingConnectionChrome()) {
        host_->becomeFirstResponder();
        updateConnectionChrome();
    }
    if (pendingCropRect_) {
        host_->becomeFirstResponder();
        updateCursor(p);
    }
    finish();
}

void CanvasController::removeDotStroke() {
    if (currentToolType_ != ToolType::pen || annotations_.empty()) return;
    auto pen = as<PenAnnotation>(annotations_.back());
    if (!pen || pen->points().empty()) return;
    Point first = pen->points().front();
    double r = 3 / effectiveMagnification();
    for (Point q : pen->points())
        if (!(distance(q, first) < r)) return;
    removeAnnotation(pen);
    if (sameID(selectedAnnotation_, pen)) setSelectedAnnotation(nullptr);
    if (justDrawnID_ == pen->id()) setJustDrawnID(std::nullopt);
    if (!undoStack_.empty()) {
        undoStack_.pop_back();
        if (!cropUndo_.empty()) cropUndo_.pop_back();
        alignUndoStacks();
        publishUndoAvailability();
    }
}

void CanvasController::flagsChanged(ModifierFlags modifiers) {
    if (touchTransaction_) touchModifiers_ = modifiers;
    if (lastDragPoint_) handleDrag(modifiers, *lastDragPoint_);
}

// --- touch ---------------------------------------------------------------------------------------------

// Touch input: CanvasTouch.cpp. Cursor and hover: CanvasHover.cpp.

} // namespace quillora::canvas

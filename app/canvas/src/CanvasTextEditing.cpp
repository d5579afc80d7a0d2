// In-place text editing of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- text editing ---------------------------------------------------------------------------------------

void CanvasController::zoomForTextEditing(Point point) {
    if (state_->isWhiteboard() || magnification_ >= 1) return;
    host_->animateZoom(point, 1);
}

void CanvasController::beginTextEditing(std::shared_ptr<CalloutAnnotation> note, std::optional<Point> caretPoint,
                                        Point bubbleOrigin, std::optional<double> width) {
    // New text on a zoomed-out capture is typed at 100 %, so the letters are readable.
    const bool newText = !note && !pendingLabelArrowID_;
    if (newText) zoomForTextEditing(caretPoint.value_or(bubbleOrigin));
    if (textEditor_) {
        // A previous editor is torn down without committing; its note goes back unchanged.
        if (editingAnnotation_) insertAt(editingAnnotationIndex_.value_or(annotations_.size()), editingAnnotation_);
        textEditor_.reset();
        editingAnnotation_.reset();
        editingAnnotationIndex_.reset();
        host_->textEditorClosed();
    }
    // The arrow the text labels: the pending label's arrow, else the one arrow drawn out of the note.
    std::shared_ptr<ArrowAnnotation> anchor;
    if (pendingLabelArrowID_) anchor = as<ArrowAnnotation>(findByID(annotations_, *pendingLabelArrowID_));
    if (!anchor && note) {
        std::vector<std::shared_ptr<ArrowAnnotation>> attached;
        for (auto& a : annotations_)
            if (auto arrow = as<ArrowAnnotation>(a); arrow && arrow->sourceNoteID() == note->id()) attached.push_back(arrow);
        if (attached.size() == 1) anchor = attached.front();
    }
    TextEditorModel model;
    if (note) {
        auto it = std::find_if(annotations_.begin(), annotations_.end(), [&](auto& a) { return a->id() == note->id(); });
        if (it != annotations_.end()) {
            editingAnnotationIndex_ = static_cast<size_t>(it - annotations_.begin());
            auto old = annotations_;
            annotations_.erase(std::remove_if(annotations_.begin(), annotations_.end(),
                                              [&](auto& a) { return a->id() == note->id(); }),
                               annotations_.end());
            annotationsDidChange(old);
        }
        editingAnnotation_ = note;
        // The note being edited is out of the list: nothing stays selected, and no direct edit
        // of it can go on.
        if (auto access = selectionToolInUse()) {
            access->selectedAnnotations().clear();
            access->selectedPointerIndex().reset();
        }
        directEditTool_.reset();
        directEditPressActive_ = false;
        setSelectedAnnotation(nullptr);
    } else {
        model.createsAnnotation = true;
    }
    // Sizes, colours and the bubble drawn behind the text.
    BubbleEditorOpening opening;
    opening.fontSize = note ? note->fontSize : pointSize(state_->calloutFontTier());
    if (note) opening.editedBubble = note->bubbleRect();
    else opening.givenWidth = width;
    opening.isArrowLabel = pendingLabelArrowID_.has_value();
    opening.referenceWidth = imageRect_.width() > 0 ? imageRect_.width() : canvasSize_.width;
    opening.origin = bubbleOrigin;
    Rect frame;
    model.geometry = openBubbleEditor(opening, frame);
    model.geometry.alignment = note ? note->textAlignment
                                    : (pendingLabelArrowID_ ? NoteAlignment::center : NoteAlignment::left);
    model.fontSize = opening.fontSize;
    model.origin = frame.origin;
    model.size = frame.size;
    const CalloutShape newShape =
        state_->calloutShape() == CalloutShape::plainLabel ? CalloutShape::plainLabel : CalloutShape::note;
    const bool plainLabel = note ? note->shape == CalloutShape::plainLabel : newShape == CalloutShape::plainLabel;
    const Color fill = note ? note->color() : (anchor ? anchor->color() : state_->currentColor());
    model.bubbleColor = plainLabel ? Color::clear() : fill;
    model.textColor = note ? note->effectiveTextColor() : (plainLabel ? fill : contrastTextColor(fill));
    model.text = note ? note->text : std::string();
    // A click into the text puts the caret there; an edited note opened otherwise has it at the end.
    model.caretPoint = caretPoint;
    if (note) {
        model.backgroundAnnotation = as<CalloutAnnotation>(note->copy());
    } else {
        model.backgroundAnnotation = std::make_shared<CalloutAnnotation>(
            frame.origin, frame.size, "", model.fontSize, model.bubbleColor, std::nullopt, std::vector<Point>{},
            TailStyle::straight, newShape);
        model.backgroundAnnotation->setStrokeWidth(0);
    }
    textEditor_ = std::move(model);
    relayoutTextEditor();
    // An arrow label keeps the edge that faces the arrow on the arrow's start while it grows.
    if (anchor) {
        textEditor_->anchorArrowID = anchor->id();
        const CalloutShape shape = note ? note->shape : newShape;
        const Point origin = note ? note->bubbleOrigin
                                  : makeNoteForArrow(shape, *anchor, textEditor_->size, textEditor_->fontSize);
        textEditor_->geometry.labelOutline = labelOutlineFor(shape, origin, textEditor_->size, textEditor_->fontSize,
                                                             fill, anchor->startPoint());
        relayoutTextEditor();
    }
    host_->textEditorOpened();
    refreshSelectionChrome();
    // New text is a selection-tool edit from here on; an arrow label typed right after drawing
    // keeps the drawing tool so that the next arrow can follow.
    if (!note && state_->currentToolType() != ToolType::select) {
        const ToolType t = state_->currentToolType();
        const bool keepsDrawingTool = pendingLabelArrowID_ && (t == ToolType::pen || t == ToolType::rect ||
                                                               t == ToolType::ellipse || t == ToolType::arrow ||
                                                               t == ToolType::counter || t == ToolType::highlight);
        if (!keepsDrawingTool) state_->selectTool(ToolType::select);
    }
    setNeedsDisplay();
}

void CanvasController::setEditorText(const std::string& text) {
    if (!textEditor_ || textEditor_->text == text) return;
    textEditor_->undoTexts.push_back(textEditor_->text);
    textEditor_->redoTexts.clear();
    textEditor_->text = text;
    relayoutTextEditor();
}

void CanvasController::commitTextEditing(int reason) {
    if (!textEditor_) return;
    relayoutTextEditor(); // fitted once more: the note takes this frame
    auto old = editingAnnotation_;
    bool selectAfter = reason == 1;
    if (reason == 2) {
        ToolType t = currentToolType_;
        selectAfter = !pendingLabelArrowID_ || t == ToolType::select || t == ToolType::text || t == ToolType::blur ||
                      t == ToolType::spotlight || t == ToolType::crop;
    }
    TextEditorModel editor = std::move(*textEditor_);
    textEditor_.reset();
    host_->textEditorClosed();
    auto selectOnly = [&](const AnnotationPtr& a) {
        if (auto access = selectionToolInUse()) access->setSelection({a});
        setSelectedAnnotation(a);
    };
    auto oldNote = as<CalloutAnnotation>(old);
    if (oldNote && oldNote->text == editor.text) {
        insertAt(editingAnnotationIndex_.value_or(annotations_.size()), old);
        editingAnnotation_.reset();
        editingAnnotationIndex_.reset();
        pendingLabelArrowID_.reset();
        if (selectAfter) selectOnly(old);
        refreshAfterToolEdit();
        host_->becomeFirstResponder();
        return;
    }
    std::string trim = trimmed(editor.text);
    if (!trim.empty()) {
        editingAnnotation_.reset();
        auto index = editingAnnotationIndex_;
        editingAnnotationIndex_.reset();
        size_t position = index ? std::min(annotations_.size(), *index) : 0;
        // The undo step holds the note with its old text. The new note keeps the old one's id, so
        // the arrows drawn out of it stay attached: it is taken out without detaching them.
        auto takeOut = [&](const Uuid& id) {
            auto before = annotations_;
            annotations_.erase(std::remove_if(annotations_.begin(), annotations_.end(),
                                              [&](auto& a) { return a->id() == id; }),
                               annotations_.end());
            annotationsDidChange(before);
        };
        if (old && index) {
            insertAt(position, old);
            pushUndoSnapshot();
            takeOut(old->id());
        } else if (old) {
            pushUndoSnapshot();
            takeOut(old->id());
        } else {
            pushUndoSnapshot();
        }
        auto note = layoutCallout(old, editor.text, editor.textColor, editor.bubbleColor, editor.origin, editor.size,
                                  editor.fontSize);
        if (editor.anchorArrowID)
            if (auto arrow = as<ArrowAnnotation>(findByID(annotations_, *editor.anchorArrowID))) {
                if (pendingLabelArrowID_) note->arrowStrokeWidth = arrow->strokeWidth();
                arrow->setSourceNoteID(note->id());
                arrow->setSourceLabelFrame(note->bubbleRect());
            }
        if (!index) appendAnnotation(note);
        else insertAt(std::min(position, annotations_.size()), note);
        if (pendingLabelArrowID_)
            if (auto arrow = as<ArrowAnnotation>(findByID(annotations_, *pendingLabelArrowID_))) {
                if (arrow->sourceNoteID() != note->id()) arrow->setSourceNoteID(note->id());
                reattachNoteArrows(annotations_);
            }
        if (selectAfter) {
            if (!old && currentToolType_ != ToolType::select) {
                state_->selectTool(ToolType::select);
                if (!currentTool_->selectionAccess()) resetInteractionState();
            }
            selectOnly(note);
            refreshAfterToolEdit();
        } else {
            if (auto access = selectionToolInUse()) {
                access->selectedAnnotations().clear();
                access->selectedPointerIndex().reset();
            }
            directEditTool_.reset();
            setSelectedAnnotation(nullptr);
        }
    } else if (old) {
        editingAnnotation_.reset();
        insertAt(editingAnnotationIndex_.value_or(annotations_.size()), old);
        editingAnnotationIndex_.reset();
        if (selectAfter) selectOnly(old);
    }
    pendingLabelArrowID_.reset();
    refreshAfterToolEdit();
    host_->becomeFirstResponder();
}

void CanvasController::discardTextEditor() {
    if (textEditor_) {
        textEditor_.reset();
        host_->textEditorClosed();
    }
    editingAnnotation_.reset();
    editingAnnotationIndex_.reset();
    if (auto access = selectionToolInUse()) {
        access->selectedAnnotations().clear();
        access->selectedPointerIndex().reset();
    }
    directEditTool_.reset();
    setSelectedAnnotation(nullptr);
}

void CanvasController::editSelectedText() {
    rollBackInputTransaction();
    if (textEditor_) return;
    auto selection = selectedAnnotations();
    if (selection.size() != 1) return;
    if (auto note = as<CalloutAnnotation>(selectedAnnotation_)) beginTextEditing(note, std::nullopt, note->bubbleOrigin);
}

void CanvasController::clearCompletedArrowLabel() {
    if (!completedArrowLabelID_) return;
    completedArrowLabelID_.reset();
    // The label's placeholder goes with its arrow's hover.
    hover_.hoveredArrow.reset();
    hover_.hoveredArrowEnd.reset();
    updateConnectionChrome();
}

} // namespace quillora::canvas

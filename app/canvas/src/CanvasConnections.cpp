// Arrows drawn out of notes: the connections of the canvas controller.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

// --- connections ------------------------------------------------------------------------------------------

void CanvasController::beginArrowFromNote(const std::shared_ptr<CalloutAnnotation>& note, SelectionToolAccess& tool,
                                          Point point) {
    resetConnectionState();
    tool.setSelection({note});
    tool.selectedPointerIndex().reset();
    setSelectedAnnotation(note);
    tool.setArrowSource(note->id(), false);
    tool.setDragStart(point);
    Point start = note->edgeAttachPoint(point);
    // A plain label has no bubble: its arrows take the colour of its text.
    const Color color = note->shape == CalloutShape::plainLabel ? note->effectiveTextColor() : note->color();
    connectionPreview_ = std::make_shared<ArrowAnnotation>(start, point, std::nullopt, std::nullopt, color,
                                                           arrowStrokeWidthForNote(note.get(), annotations_,
                                                                                   state_->scaledStrokeWidth()));
    connectionPreview_->setSourceNoteID(note->id());
    connectionHint_ = "Drag to add an arrow";
    layoutSelectionChrome();
    setNeedsDisplay();
}

void CanvasController::handleArrowPlacementClick(SelectionToolAccess& tool, Point point) {
    if (!tool.arrowSourceID() || !connectionPreview_) return;
    if (!tool.awaitingArrowDestination()) {
        // A press on the handle without a drag: the arrow waits for the click that places its end.
        tool.setArrowSource(tool.arrowSourceID(), true);
        connectionHint_ = "Click to place \u00B7 Esc to cancel";
        refreshAfterToolEdit();
        return;
    }
    if (connectionPreview_->endPoint() != point) {
        connectionPreview_->setEndPoint(point);
        if (auto note = as<CalloutAnnotation>(findByID(annotations_, *tool.arrowSourceID())))
            connectionPreview_->setStartPoint(note->edgeAttachPoint(point));
    }
    finishArrowFromNote(tool);
}

void CanvasController::finishArrowFromNote(SelectionToolAccess& tool) {
    if (auto preview = connectionPreview_) {
        bool onOwnNote = false;
        if (auto source = tool.arrowSourceID())
            if (auto note = as<CalloutAnnotation>(findByID(annotations_, *source)))
                onOwnNote = note->bubbleRect().standardized().contains(preview->endPoint());
        // Released on its own bubble, or too short to see: nothing is added.
        if (!onOwnNote && distance(preview->startPoint(), preview->endPoint()) > 8 / effectiveMagnification()) {
            pushUndoSnapshot();
            appendAnnotation(preview);
            if (auto id = preview->sourceNoteID()) flashConnectionConfirmation(*id);
        }
    }
    resetConnectionState();
    refreshAfterToolEdit();
}

std::optional<TextHandleEdge> CanvasController::textEdgeHandleAtPoint(Point p, const Rect& bubble) const {
    const bool touch = isTouchInput();
    const double m = effectiveMagnification(), s = (touch ? 22.0 : 12.0) / m;
    Rect r = bubble.standardized();
    if (touch && (r.width() < 2 * s || r.height() < 2 * s) && r.insetBy(r.width() / 4, r.height() / 4).contains(p))
        return std::nullopt;
    double dl = distance(p, Point{r.minX() - 2 / m, r.midY()}), dr = distance(p, Point{r.maxX() + 2 / m, r.midY()});
    if (touch && dr <= s && dr < dl) return TextHandleEdge::right;
    if (dl <= s) return TextHandleEdge::left;
    if (dr <= s) return TextHandleEdge::right;
    return std::nullopt;
}

void CanvasController::renderPixelation(const Rect& rect) {
    Rect r = rect.standardized();
    auto pixels = pixelate(image_.get(), imageRect_, r, backingScale, canvasColor);
    if (!pixels) return;
    auto blur = std::make_shared<BlurAnnotation>(r);
    blur->pixelatedImage = std::make_shared<const platform::RgbaImage>(std::move(*pixels));
    blur->setColor(Color::clear());
    blur->setStrokeWidth(0);
    appendAnnotation(blur);
}

void CanvasController::resetConnectionState() {
    connectionPreview_.reset();
    connectionTargetID_.reset();
    connectionHint_.reset();
    removingConnection_ = false;
    alignmentGuides_.clear();
    for (DrawingTool* tool : {directEditTool_.get(), currentTool_.get()})
        if (auto access = tool ? tool->selectionAccess() : nullptr) {
            access->resetArrowGesture();
            access->resetDragState();
        }
    refreshAfterToolEdit(); // the hint and the inspector follow
}

void CanvasController::flashConnectionConfirmation(const Uuid& noteID) {
    confirmedConnectionID_ = noteID;
    auto token = ++connectionConfirmationToken_;
    setNeedsDisplay();
    std::weak_ptr<bool> alive = alive_;
    scheduler_->schedule(0.2, [this, alive, token] {
        if (alive.expired() || token != connectionConfirmationToken_) return;
        confirmedConnectionID_.reset();
        setNeedsDisplay();
    });
}

} // namespace quillora::canvas

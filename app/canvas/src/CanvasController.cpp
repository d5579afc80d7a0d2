// The canvas controller: construction and the shared value helpers.
#include "CanvasControllerParts.h"

namespace quillora::canvas {

bool CropSnapshot::operator==(const CropSnapshot& other) const {
    if (!optionalRectsEqual(rect, other.rect)) return false;
    if (!annotationIDs || !other.annotationIDs) return !annotationIDs && !other.annotationIDs;
    return *annotationIDs == *other.annotationIDs;
}

void renumberCounters(const AnnotationList& annotations) {
    std::int64_t n = 1;
    for (auto& a : annotations)
        if (auto c = as<CounterAnnotation>(a)) c->number = n++;
}

// --- construction -----------------------------------------------------------------------------

CanvasController::CanvasController(std::shared_ptr<AnnotationState> state, std::shared_ptr<Scheduler> scheduler,
                                   std::shared_ptr<tools::text::HighlightTextDetector> highlightDetector)
    : state_(std::move(state)), scheduler_(std::move(scheduler)), highlightDetector_(std::move(highlightDetector)) {
    currentToolType_ = state_->currentToolType();
    lastSeenToolType_ = currentToolType_;
    observedColor_ = state_->currentColor();
    observedWidth_ = state_->currentWidth();
    observedContentScale_ = state_->contentScale();
    currentTool_ = makeTool(currentToolType_);
    cursor_ = currentTool_->cursor();
    std::weak_ptr<bool> alive = alive_;
    stateObserver_ = state_->objectWillChange.subscribe([this, alive] {
        if (alive.expired()) return;
        // The tool reaches the canvas on a later turn, once the change that announced it (and the
        // gesture around it) has completed: a gesture that changes the tool itself (a tap that opens
        // a note switches to the selection tool) is not rolled back by that change. A press that
        // comes first takes the new tool at once (mouseDown, beginTouchInteraction).
        const bool toolChanged = state_->currentToolType() != lastSeenToolType_;
        lastSeenToolType_ = state_->currentToolType();
        if (toolChanged && lastSeenToolType_ != currentToolType_) toolChangeSeen_ = true;
        if (toolChanged && !toolDeliveryPending_) {
            toolDeliveryPending_ = true;
            scheduler_->schedule(0, [this, alive] {
                if (auto token = alive.lock(); token && *token) deliverPendingTool();
            });
        }
        const bool colorChanged = state_->currentColor() != observedColor_;
        const bool widthChanged = state_->currentWidth() != observedWidth_;
        const bool scaleChanged = state_->contentScale() != observedContentScale_;
        observedColor_ = state_->currentColor();
        observedWidth_ = state_->currentWidth();
        observedContentScale_ = state_->contentScale();
        // Colour and width reach the targets one turn later, after the change that announced them
        // (and whatever else the control changes alongside it) has completed.
        auto later = [this, alive](void (CanvasController::*deliver)()) {
            scheduler_->schedule(0, [this, alive, deliver] {
                if (auto token = alive.lock(); token && *token) (this->*deliver)();
            });
        };
        if (colorChanged) later(&CanvasController::applyStateColorToTargets);
        if (widthChanged) later(&CanvasController::applyStateWidthToTargets);
        // A new content scale changes the width new tools draw with: the tool is built anew.
        if (scaleChanged) later(&CanvasController::resetInteractionState);
    });
    publishUndoAvailability();
    installStateActions();
}

void CanvasController::installStateActions() {
    if (state_->canRemoveCrop()) state_->set(state_->canRemoveCrop, false);
    // The toolbar and the selection menu call these through the shared state, which may outlive
    // the canvas: each checks that this canvas still exists before it touches it.
    std::weak_ptr<bool> alive = alive_;
    auto action = [this, alive](void (*run)(CanvasController&)) {
        return [this, alive, run] {
            if (auto token = alive.lock(); token && *token) run(*this);
        };
    };
    state_->onRemoveCrop = action([](CanvasController& c) { c.removeCrop(); });
    state_->onEditSelectedText = action([](CanvasController& c) { c.editSelectedText(); });
    state_->onDuplicateSelection = action([](CanvasController& c) { c.duplicateActionTargets(); });
    state_->onDeleteSelection = action([](CanvasController& c) { c.deleteActionTargets(); });
    state_->onSelectAll = action([](CanvasController& c) { c.selectAll(); });
    state_->onKeepAsDrawing = action([](CanvasController& c) { c.keepAsDrawing(); });
}

void CanvasController::finishPointerHistory() {
    isTrackingPointerHistory_ = false;
    if (pointerHistoryTransaction_) {
        auto t = std::move(*pointerHistoryTransaction_);
        pointerHistoryTransaction_.reset();
        // A region or highlighter press keeps its undo step even when the gesture made nothing.
        if (!gestureKeepsUndoSteps_) finishInputTransaction(t);
    }
    gestureKeepsUndoSteps_ = false;
}

bool CanvasController::pressKeepsUndoStep(ToolType type) {
    return type == ToolType::blur || type == ToolType::spotlight || type == ToolType::highlight;
}

CanvasController::~CanvasController() {
    *alive_ = false;
    if (pendingShapeTimer_) scheduler_->cancel(*pendingShapeTimer_);
}

void CanvasController::setToolFactory(DrawingToolFactory factory) {
    factory_ = std::move(factory);
    currentTool_->cancel(*this);
    auto kept = selectedAnnotations();
    currentTool_ = makeTool(currentToolType_);
    handOverSelection(kept);
}

void CanvasController::setImage(std::shared_ptr<const platform::RgbaImage> image, Size canvasSize, Rect imageRect) {
    image_ = std::move(image);
    canvasSize_ = canvasSize;
    imageRect_ = imageRect;
    if (visibleRect_.isEmpty() || visibleRect_.width() > canvasSize.width) visibleRect_ = Rect(Point{}, canvasSize);
    setNeedsDisplay();
    startTextDetection();
}

void CanvasController::setImageSize(Size size) {
    const Size r{std::round(size.width), std::round(size.height)};
    const Size c{std::max(r.width + 2000, 3000.0), std::max(r.height + 2000, 3000.0)};
    canvasSize_ = c;
    imageRect_ = Rect(std::round((c.width - r.width) / 2), std::round((c.height - r.height) / 2), r.width, r.height);
    if (visibleRect_.isEmpty() || visibleRect_.width() > c.width) visibleRect_ = Rect(Point{}, c);
    const double k = size.width > 0 && size.height > 0
                         ? std::min(std::max(std::min(size.width, size.height) / 1500, 0.25), 2.5)
                         : 1.0;
    setNeedsDisplay();
    if (state_->contentScale() == k) return;
    // Published on a later turn: whoever laid the canvas out finishes first, then the tools follow.
    std::weak_ptr<editor::AnnotationState> state = state_;
    scheduler_->schedule(0, [state, k] {
        if (auto s = state.lock()) s->setContentScale(k);
    });
}

void CanvasController::setViewport(double magnification, Rect visibleRect) {
    magnification_ = magnification;
    visibleRect_ = visibleRect;
}

std::unique_ptr<DrawingTool> CanvasController::makeTool(ToolType type) {
    if (factory_)
        if (auto tool = factory_(type, *this)) return tool;
    return makeBuiltinTool(type, *this);
}

std::unique_ptr<DrawingTool> CanvasController::makeSelectionTool(const AnnotationList& selection) {
    auto tool = makeTool(ToolType::select);
    if (auto access = tool->selectionAccess()) access->setSelection(selection);
    return tool;
}

SelectionToolAccess* CanvasController::selectionToolInUse() const {
    if (directEditTool_) return directEditTool_->selectionAccess();
    return currentTool_ ? currentTool_->selectionAccess() : nullptr;
}

bool CanvasController::smartShapesEnabled() const {
    return state_->smartShapes() && state_->smartShapes()->isEnabled();
}

bool CanvasController::isObjectSnappingActive() const {
    return state_->objectSnapping() && state_->objectSnapping()->isEnabled() &&
           !dragModifiers_.has(ModifierFlags::command);
}

double CanvasController::slop() const { return (isTouchInput() ? 22.0 : 15.0) / effectiveMagnification(); }

Point CanvasController::canvasPoint(Point p) const {
    return {std::clamp(p.x, 0.0, canvasSize_.width), std::clamp(p.y, 0.0, canvasSize_.height)};
}

void CanvasController::notify(CanvasHost::Notice notice) const { host_->accessibilityNotice(notice); }

void CanvasController::setNeedsDisplay() { host_->needsDisplay(); }

void CanvasController::setCursor(ToolCursor cursor) {
    if (cursor == cursor_) return;
    cursor_ = cursor;
    host_->cursorChanged(cursor_);
}

} // namespace quillora::canvas

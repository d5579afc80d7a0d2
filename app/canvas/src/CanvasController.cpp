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
    observedColor_ = state_->currentColor();
    observedWidth_ = state_->currentWidth();
    currentTool_ = makeTool(currentToolType_);
    cursor_ = currentTool_->cursor();
    std::weak_ptr<bool> alive = alive_;
    stateObserver_ = state_->objectWillChange.subscribe([this, alive] {
        if (alive.expired()) return;
        if (state_->currentToolType() != currentToolType_) switchTool();
        const bool colorChanged = state_->currentColor() != observedColor_;
        const bool widthChanged = state_->currentWidth() != observedWidth_;
        observedColor_ = state_->currentColor();
        observedWidth_ = state_->currentWidth();
        // Colour and width reach the targets one turn later, after the change that announced them
        // (and whatever else the control changes alongside it) has completed.
        auto later = [this, alive](void (CanvasController::*deliver)()) {
            scheduler_->schedule(0, [this, alive, deliver] {
                if (auto token = alive.lock(); token && *token) (this->*deliver)();
            });
        };
        if (colorChanged) later(&CanvasController::applyStateColorToTargets);
        if (widthChanged) later(&CanvasController::applyStateWidthToTargets);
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
    double scale = std::clamp(std::min(imageRect.width(), imageRect.height()) / 1500, 0.25, 2.5);
    if (!imageRect.isEmpty() && scale != state_->contentScale()) state_->setContentScale(scale);
    setNeedsDisplay();
    startTextDetection();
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

#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/BubbleGeometry.h"
#include "quillora/canvas/HighlightPreview.h"
#include "quillora/canvas/Pixelation.h"

#include "quillora/canvas/BuiltinTools.h"
#include "quillora/editor/AnnotationRecord.h"
#include "quillora/editor/CalloutGeometry.h"
#include "quillora/platform/RgbaImage.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

constexpr std::uint32_t maskA = 0xFF5D0000; // arrow keys: Shift, numeric pad and function allowed
constexpr std::uint32_t maskD = 0xFF5E0000; // Caps Lock, numeric pad and function allowed
constexpr std::uint32_t maskI = 0xFF5C0000; // as D, and Shift allowed

bool sameID(const AnnotationPtr& a, const AnnotationPtr& b) {
    if (!a || !b) return !a && !b;
    return a->id() == b->id();
}

AnnotationPtr findByID(const AnnotationList& list, const Uuid& id) {
    for (auto& a : list)
        if (a->id() == id) return a;
    return nullptr;
}

bool isDrawingType(ToolType t) {
    return t == ToolType::pen || t == ToolType::rect || t == ToolType::ellipse || t == ToolType::arrow;
}

bool optionalRectsEqual(const std::optional<Rect>& a, const std::optional<Rect>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

bool isArrowKey(int code) {
    return code == KeyCode::leftArrow || code == KeyCode::rightArrow || code == KeyCode::downArrow ||
           code == KeyCode::upArrow;
}

Point arrowVector(int code, double step) {
    switch (code) {
    case KeyCode::leftArrow: return {-step, 0};
    case KeyCode::rightArrow: return {step, 0};
    case KeyCode::downArrow: return {0, step};
    default: return {0, -step};
    }
}

std::string upperCased(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    const char* ws = " \t\n\r\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

} // namespace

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

// --- tools ------------------------------------------------------------------------------------

void CanvasController::switchTool() {
    finishPointerHistory();
    settlePendingShape();
    pendingDirectMoveStart_.reset();
    pendingDrawingClick_.reset();
    auto kept = selectedAnnotations();
    bool wasCrop = currentToolType_ == ToolType::crop;
    if (directEditTool_) {
        resetConnectionState();
        directEditTool_.reset();
    }
    currentTool_->cancel(*this);
    currentToolType_ = state_->currentToolType();
    currentTool_ = makeTool(currentToolType_);
    bool isCrop = currentToolType_ == ToolType::crop;
    if (isCrop && !wasCrop && cropRect_ && !pendingCropRect_) {
        setPendingCropRect(cropRect_);
        host_->showWholeImage();
    } else if (wasCrop && !isCrop) {
        leaveCropTool();
    }
    if (isCrop) kept.clear();
    handOverSelection(kept);
    requestTextDetectionForHighlighter();
    setCursor(toolCursor());
    setNeedsDisplay();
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
    hoveredOutlineID_.reset();
    finishPointerHistory();
    rollBackInputTransaction();
    pendingDirectMoveStart_.reset();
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
    setCursor(toolCursor());
}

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
    if (directEditTool_ && directEditTool_->selectionAccess() == &tool) directEditTool_.reset();
    setSelectedAnnotation(nullptr);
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
    hoveredOutlineID_.reset();
    lastDragPoint_.reset();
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
    return hitTestAnnotation(point, slop());
}

std::shared_ptr<CalloutAnnotation> CanvasController::calloutAtPoint(Point point) const {
    auto list = hittableAnnotations(point);
    double t = 15 / effectiveMagnification();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (auto note = as<CalloutAnnotation>(*it); note && note->hitTest(point, t)) return note;
    return nullptr;
}

// resizeHandleAtPoint, arrowEndAtPoint, lineEndAtPoint and hasHandleAtPoint: CanvasHandleHitTests.cpp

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
        if (cropRect_ && currentToolType_ == ToolType::crop) {
            state_->selectTool(ToolType::select);
            resetInteractionState();
            host_->cropApplied();
        }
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
    setCursor(toolCursor());
    setNeedsDisplay();
}

// --- pointer input ------------------------------------------------------------------------------------

void CanvasController::mouseDown(Point location, ModifierFlags modifiers, int clickCount, bool firstMouse) {
    hoveredOutlineID_.reset();
    if (touchTransaction_ || isTouchNavigating_) return;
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
    pressEndedLabelWork_ = false;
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

// --- keys --------------------------------------------------------------------------------------------

bool CanvasController::isTypedText(const std::string& text) {
    // Decode UTF-8 and look for one character that is neither a control character nor in the
    // private-use range where special keys live.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0) { cp = c & 0x07; len = 4; }
        else if (c >= 0xE0) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xC0) { cp = c & 0x1F; len = 2; }
        for (size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        bool special = cp >= 0xF700 && cp <= 0xF8FF;
        if (!control && !special) return true;
    }
    return false;
}

bool CanvasController::selectPinnedColor(long n) {
    if (textEditor_) return false;
    if (n < 1 || n > static_cast<long>(state_->pinnedSlots().size())) return false;
    state_->setCurrentColor(state_->pinnedSlots()[static_cast<size_t>(n - 1)]);
    state_->saveModeDefaults();
    return true;
}

bool CanvasController::cancelPendingArrowPlacement() {
    auto access = selectionToolInUse();
    if (!access || !access->hasArrowGesture()) return false;
    resetConnectionState();
    directEditTool_.reset();
    return true;
}

bool CanvasController::cancelSelectionOnEscape() {
    if (textEditor_ || pendingCropRect_) return false;
    if (auto access = selectionToolInUse(); access && access->hasArrowGesture()) return false;
    bool selected = selectedAnnotation_ || !selectedAnnotations().empty();
    if (selected) {
        clearSelection();
        if (currentToolType_ == ToolType::select) {
            setNeedsDisplay();
            return true;
        }
    } else if (currentToolType_ == ToolType::select) {
        return false;
    } else {
        clearSelection();
    }
    state_->selectTool(ToolType::select);
    resetInteractionState();
    setNeedsDisplay();
    return true;
}

bool CanvasController::handleEditorKeyEvent(const KeyEvent& event) {
    if (handleTypingOrPaste(event, [this] { return host_->pasteboardString(); })) return true;
    if (event.keyCode == KeyCode::escape) {
        if (cancelPendingArrowPlacement()) return true;
        return cancelSelectionOnEscape();
    }
    auto access = selectionToolInUse();
    if (!access) return false;
    if (access->hasArrowGesture() && connectionPreview_) {
        if (isArrowKey(event.keyCode) && (event.modifiers.raw & maskA) == 0) {
            double step = event.modifiers.has(ModifierFlags::shift) ? 10 : 1;
            if (access->awaitingArrowDestination())
                access->updateArrowPlacement(connectionPreview_->endPoint() +
                                                 arrowVector(event.keyCode, step) / effectiveMagnification(),
                                             *this);
            return true;
        }
        if (event.keyCode == KeyCode::returnKey || event.keyCode == KeyCode::keypadEnter) {
            DrawingTool* tool = directEditTool_ ? directEditTool_.get() : currentTool_.get();
            tool->mouseDown(connectionPreview_->endPoint(), ModifierFlags{}, *this);
            releaseDirectEditTool();
            return true;
        }
    }
    return false;
}

bool CanvasController::keyDown(const KeyEvent& event) {
    settlePendingShape();
    if (textEditor_) {
        // The editor's text field has focus in the widget; Escape there commits.
        if (event.keyCode == KeyCode::escape) {
            commitTextEditing(1);
            return true;
        }
        return false;
    }
    const auto flags = event.modifiers.raw;
    if (event.keyCode == KeyCode::tab && (flags & 0x1C0000) == 0) return true;
    if (handleEditorKeyEvent(event)) return true;
    // A pending crop: arrows move it, Return applies it, anything else drops it.
    if (pendingCropRect_) {
        if (isArrowKey(event.keyCode) && (flags & maskA) == 0) {
            double step = event.modifiers.has(ModifierFlags::shift) ? 10 : 1;
            Point v = arrowVector(event.keyCode, step);
            setPendingCropRect(pendingCropRect_->offsetBy(v.x, v.y));
            setNeedsDisplay();
            return true;
        }
        if (event.keyCode == KeyCode::returnKey || event.keyCode == KeyCode::keypadEnter) {
            applyPendingCrop();
            return true;
        }
        discardPendingCrop();
        return true;
    }
    if (event.keyCode == KeyCode::returnKey || event.keyCode == KeyCode::keypadEnter) {
        auto selection = selectedAnnotations();
        if (selection.size() <= 1 && (as<SpotlightAnnotation>(selectedAnnotation_) || as<BlurAnnotation>(selectedAnnotation_))) {
            clearSelection();
            setNeedsDisplay();
            return true;
        }
    }
    if (event.keyCode == KeyCode::deleteKey || event.keyCode == KeyCode::forwardDelete) {
        if (!actionTargets().empty() && (flags & 0x1C0000) == 0) deleteActionTargets();
        return true;
    }
    if (isArrowKey(event.keyCode) && (flags & maskA) == 0) {
        AnnotationPtr target = selectedAnnotation_ ? selectedAnnotation_ : justDrawnAnnotation();
        if (target && target->isSelectable()) {
            double step = event.modifiers.has(ModifierFlags::shift) ? 10 : 1;
            Point v = arrowVector(event.keyCode, step);
            nudgeSelection(v.x, v.y);
            return true;
        }
    }
    if ((flags & maskD) == 0 && event.charactersIgnoringModifiers.size() == 1) {
        char c = event.charactersIgnoringModifiers[0];
        if (c >= '1' && c <= '9' && selectPinnedColor(c - '0')) return true;
    }
    if ((flags & maskI) == 0 && event.charactersIgnoringModifiers.size() == 1 &&
        (event.charactersIgnoringModifiers[0] == 'i' || event.charactersIgnoringModifiers[0] == 'I')) {
        state_->sampleScreenColor();
        return true;
    }
    if ((flags & maskD) == 0 && !as<CalloutAnnotation>(selectedAnnotation_) &&
        (event.charactersIgnoringModifiers == "[" || event.charactersIgnoringModifiers == "]") &&
        handleSizeStepKey(event.charactersIgnoringModifiers))
        return true;
    return false;
}

void CanvasController::nudgeSelection(double dx, double dy) {
    auto targets = selectedAnnotations();
    if (targets.empty())
        if (auto a = justDrawnAnnotation()) targets = {a};
    if (targets.empty()) return;
    double t = now();
    if (t - lastNudgeTimestamp_ > 0.5) pushUndoSnapshot();
    lastNudgeTimestamp_ = t;
    for (auto& a : targets) a->move(dx, dy);
    refreshAfterToolEdit();
}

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

// --- text editing ---------------------------------------------------------------------------------------

void CanvasController::zoomForTextEditing(Point point) {
    if (state_->isWhiteboard() || magnification_ >= 1) return;
    host_->animateZoom(point, 1);
}

void CanvasController::beginTextEditing(std::shared_ptr<CalloutAnnotation> note, Point pressPoint, Point bubbleOrigin,
                                        std::optional<double> width) {
    // New text on a zoomed-out capture is typed at 100 %, so the letters are readable.
    const bool newText = !note && !pendingLabelArrowID_;
    if (newText) zoomForTextEditing(pressPoint);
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
        // The note being edited is out of the list: nothing stays selected.
        if (auto access = selectionToolInUse()) {
            access->selectedAnnotations().clear();
            access->selectedPointerIndex().reset();
        }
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
        if (old && index) {
            insertAt(position, old);
            pushUndoSnapshot();
            removeAnnotation(old);
        } else if (old) {
            pushUndoSnapshot();
            removeAnnotation(old);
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
    if (auto note = as<CalloutAnnotation>(selectedAnnotation_)) beginTextEditing(note, note->bubbleOrigin, note->bubbleOrigin);
}

void CanvasController::clearCompletedArrowLabel() {
    if (completedArrowLabelID_) completedArrowLabelID_.reset();
}

// --- connections ------------------------------------------------------------------------------------------

void CanvasController::beginArrowFromNote(const std::shared_ptr<CalloutAnnotation>& note, SelectionToolAccess& tool,
                                          Point point) {
    resetConnectionState();
    tool.setSelection({note});
    tool.selectedPointerIndex().reset();
    setSelectedAnnotation(note);
    tool.setArrowSource(note->id(), false);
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
    if (directEditTool_)
        if (auto access = directEditTool_->selectionAccess()) access->resetArrowGesture();
    if (auto access = currentTool_ ? currentTool_->selectionAccess() : nullptr) access->resetArrowGesture();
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

// --- documents ---------------------------------------------------------------------------------------------

EditableImageDocument CanvasController::makeEditableDocument(double pixelScale, std::optional<Bytes> originalImageData) {
    settlePendingShape();
    commitTextEditing(0);
    // Nothing half made goes into the file: a note arrow being placed and the tool's own gesture are
    // dropped, and arrows follow their notes as they stand now.
    cancelPendingArrowPlacement();
    if (directEditTool_) directEditTool_->cancel(*this);
    else currentTool_->cancel(*this);
    reattachNoteArrows(annotations_);
    EditableImageDocument doc;
    doc.pixelScale = pixelScale;
    doc.originalImageData = std::move(originalImageData);
    doc.imageRect = imageRect_;
    doc.canvasSize = canvasSize_;
    doc.backgroundColor = colorComponents(canvasColor);
    doc.cropRect = cropRect_ ? std::optional<Rect>(cropRect_->standardized()) : std::nullopt;
    for (auto& a : annotations_) doc.annotations.emplace_back(*a);
    // Annotations deleted since the crop was applied leave the set: the file names only what it holds.
    if (cropRect_) doc.croppedAnnotationIDs = liveCropSet(annotations_);
    return doc;
}

void CanvasController::restore(const EditableImageDocument& document) {
    document.validate();
    AnnotationList list;
    for (auto& r : document.annotations) list.push_back(r.makeAnnotation());
    rollBackInputTransaction();
    discardTextEditor();
    discardPendingShape();
    clearSelection();
    canvasSize_ = document.canvasSize;
    imageRect_ = document.imageRect;
    canvasColor = colorFromComponents(document.backgroundColor);
    setAnnotations(std::move(list));
    reattachNoteArrows(annotations_);
    setPendingCropRect(std::nullopt);
    setCropRect(document.cropRect);
    croppedAnnotationIDs_ = document.croppedAnnotationIDs;
    undoStack_.clear();
    redoStack_.clear();
    cropUndo_.clear();
    cropRedo_.clear();
    convertedOriginals_.clear();
    publishUndoAvailability();
    markSaved();
    setNeedsDisplay();
}

std::optional<UuidSet> CanvasController::liveCropSet(const AnnotationList& list) const {
    auto set = cropSetFor(list, cropRect_, croppedAnnotationIDs_);
    if (!set) return set;
    UuidSet live;
    for (const auto& a : list)
        if (set->count(a->id())) live.insert(a->id());
    return live;
}

void CanvasController::markSaved() {
    std::vector<AnnotationRecord> records;
    for (auto& a : annotations_) {
        try {
            records.emplace_back(*a);
        } catch (const std::exception&) {
            savedRecords_.reset();
            return;
        }
    }
    savedRecords_ = std::move(records);
    savedCrop_ = cropRect_;
    savedCroppedIDs_ = cropRect_ && croppedAnnotationIDs_ ? liveCropSet(annotations_) : std::nullopt;
    savedColor_ = colorComponents(canvasColor);
}

bool CanvasController::hasUnsavedChanges() const {
    // Typed text counts once it holds more than white space, and for a note only when it differs.
    if (textEditor_) {
        const std::string& text = textEditor_->text;
        const bool blank = std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        if (!blank) {
            auto note = editingAnnotation_ ? as<CalloutAnnotation>(editingAnnotation_) : nullptr;
            if (!note || text != note->text) return true;
        }
    }
    // A pending crop is a change when applying it would change something.
    if (pendingCropRect_) {
        if (!cropRect_ || !(pendingCropRect_->standardized() == cropRect_->standardized())) return true;
        UuidSet all;
        for (const auto& a : annotations_) all.insert(a->id());
        if (!croppedAnnotationIDs_ || *croppedAnnotationIDs_ != all) return true;
    }
    AnnotationList list = annotations_;
    if (editingAnnotation_) {
        const size_t at = std::min(editingAnnotationIndex_.value_or(list.size()), list.size());
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), editingAnnotation_);
    }
    if (!savedRecords_) return !list.empty() || cropRect_.has_value();
    if (savedRecords_->size() != list.size() || !optionalRectsEqual(savedCrop_, cropRect_)) return true;
    for (size_t i = 0; i < list.size(); ++i) {
        try {
            if (!(AnnotationRecord(*list[i]) == (*savedRecords_)[i])) return true;
        } catch (const std::exception&) {
            return true;
        }
    }
    std::optional<UuidSet> cropped;
    if (croppedAnnotationIDs_) {
        cropped.emplace();
        for (const auto& a : list)
            if (croppedAnnotationIDs_->count(a->id())) cropped->insert(a->id());
    }
    if (cropped != savedCroppedIDs_) return true;
    return colorComponents(canvasColor) != savedColor_;
}

// --- drawing -------------------------------------------------------------------------------------------------

Path CanvasController::annotationOutlinePath(const ShapeAnnotation& annotation) const {
    Path path;
    if (auto arrow = dynamic_cast<const ArrowAnnotation*>(&annotation)) {
        path.moveTo(arrow->startPoint());
        if (auto c = arrow->controlPoint()) {
            if (auto c2 = arrow->controlPoint2()) path.cubicTo(*c, *c2, arrow->endPoint());
            else path.quadTo(*c, arrow->endPoint());
        } else {
            path.lineTo(arrow->endPoint());
        }
    } else if (auto r = dynamic_cast<const RectAnnotation*>(&annotation)) {
        Rect b = Rect(r->origin, r->size).standardized();
        if (r->cornerRadius > 0) path.addRoundedRect(b, r->cornerRadius + r->strokeWidth() / 2);
        else path.addRect(b);
    } else if (auto e = dynamic_cast<const EllipseAnnotation*>(&annotation)) {
        path.addEllipse(Rect(e->origin, e->size).standardized());
    } else if (auto c = dynamic_cast<const CounterAnnotation*>(&annotation)) {
        path.addEllipse(c->bounds());
    } else if (auto pen = dynamic_cast<const PenAnnotation*>(&annotation)) {
        const auto& pts = pen->points();
        if (!pts.empty() && std::all_of(pts.begin(), pts.end(), [&](Point q) { return q == pts.front(); }))
            path.addEllipse(pen->bounds());
        else
            path = pen->smoothedPath();
    } else if (auto note = dynamic_cast<const CalloutAnnotation*>(&annotation)) {
        Rect b = note->bubbleRect().standardized();
        if (note->shape == CalloutShape::plainLabel) path.addRect(b);
        else path.addRoundedRect(b, std::min(std::max(note->fontSize / 2, 4.0), std::min(b.width(), b.height()) / 2));
    } else {
        path.addRect(annotation.bounds());
    }
    return path;
}

void CanvasController::drawAnnotation(const ShapeAnnotation& annotation, Painter& painter, bool forExport,
                                      AnnotationPaintCache* cache) const {
    auto clip = cropClipRect(annotation, forExport);
    painter.save();
    if (clip) painter.clipToRect(*clip);
    // The stroke that a divider preview would replace fades back behind the preview.
    if (!forExport && dividerPreview_ && dividerStrokeID_ == annotation.id()) painter.setAlpha(0.18);
    if (!forExport && morph_ && morph_->id == annotation.id()) {
        double t = std::clamp((now() - morph_->start) / 0.15, 0.0, 1.0);
        painter.save();
        painter.setAlpha(1 - t);
        morph_->ghost->draw(painter, 1);
        painter.restore();
        painter.setAlpha(t);
    }
    if (cache && !forExport)
        cache->paint(annotation, painter, [&annotation](Painter& p) { annotation.draw(p, 1); });
    else
        annotation.draw(painter, 1);
    painter.restore();
}

void CanvasController::drawAnnotations(Painter& painter, const Rect& dirty, bool forExport,
                                       AnnotationPaintCache* cache) const {
    auto visible = visibleAnnotations();
    auto drawPass = [&](auto&& belongs) {
        for (auto& a : visible) {
            if (!belongs(a)) continue;
            Rect b = a->bounds();
            // Notes paint a shadow beyond their bounds; a small margin keeps it.
            Rect grown(b.minX() - 24, b.minY() - 24, b.width() + 48, b.height() + 48);
            if (!dirty.isNull() && !grown.intersects(dirty) && !as<SpotlightAnnotation>(a)) continue;
            drawAnnotation(*a, painter, forExport, cache);
        }
    };
    if (forExport) {
        drawPass([](const AnnotationPtr&) { return true; });
        return;
    }
    drawWhiteboardFrame(painter);
    // Blurs lie under every other annotation, spotlights over blurs, whatever the list order;
    // the arrow being placed is drawn as the preview instead.
    drawPass([](const AnnotationPtr& a) { return as<BlurAnnotation>(a) != nullptr; });
    drawPass([](const AnnotationPtr& a) { return as<SpotlightAnnotation>(a) != nullptr; });
    drawPass([this](const AnnotationPtr& a) {
        return !as<BlurAnnotation>(a) && !as<SpotlightAnnotation>(a) &&
               !(connectionPreview_ && connectionPreview_->id() == a->id());
    });
    drawDividerPreview(painter);
    drawCanvasChrome(painter);
}

std::optional<Rect> CanvasController::selectionChromeRect() const {
    auto selection = selectedAnnotations();
    if (selection.empty()) return std::nullopt;
    Rect r = Rect::null();
    for (auto& a : selection) r = r.united(a->frame());
    return r;
}

double CanvasController::backgroundLuminance(const Rect& rect) const {
    if (!image_ || imageRect_.isEmpty()) {
        return 0.299 * canvasColor.red + 0.587 * canvasColor.green + 0.114 * canvasColor.blue;
    }
    Rect r = rect.standardized().intersection(imageRect_);
    if (r.isNull() || r.isEmpty()) return 1;
    double sx = image_->width / imageRect_.width(), sy = image_->height / imageRect_.height();
    int x0 = std::clamp(static_cast<int>((r.minX() - imageRect_.minX()) * sx), 0, image_->width - 1);
    int y0 = std::clamp(static_cast<int>((r.minY() - imageRect_.minY()) * sy), 0, image_->height - 1);
    int x1 = std::clamp(static_cast<int>(std::ceil((r.maxX() - imageRect_.minX()) * sx)), x0 + 1, image_->width);
    int y1 = std::clamp(static_cast<int>(std::ceil((r.maxY() - imageRect_.minY()) * sy)), y0 + 1, image_->height);
    double sr = 0, sg = 0, sb = 0;
    long n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto* px = &image_->pixels[(static_cast<size_t>(y) * image_->width + x) * 4];
            sr += px[0];
            sg += px[1];
            sb += px[2];
            ++n;
        }
    if (n == 0) return 1;
    return (0.299 * sr + 0.587 * sg + 0.114 * sb) / (255.0 * n);
}

// --- accessibility ---------------------------------------------------------------------------------------------

std::string CanvasController::accessibilityLabel() const {
    return imageRect_.isEmpty() ? "Whiteboard canvas" : "Annotation canvas";
}

std::vector<AnnotationAccessibility> CanvasController::accessibilityChildren() const {
    std::vector<AnnotationAccessibility> out;
    auto selection = selectedAnnotations();
    for (auto& a : visibleAnnotations()) {
        AnnotationAccessibility e;
        e.id = a->id();
        e.frame = a->frame();
        e.role = a->isSelectable() ? "button" : "image";
        e.selected = findByID(selection, a->id()) != nullptr;
        e.identifier = "annotation-" + upperCased(a->id().toString());
        e.help = a->isSelectable() ? "Select to move with arrow keys or use the annotation controls."
                                   : "Use Undo to remove the most recent annotation.";
        if (auto note = as<CalloutAnnotation>(a)) e.label = "Note: " + note->text;
        else if (as<PenAnnotation>(a)) e.label = "Pen stroke";
        else if (as<RectAnnotation>(a)) e.label = "Rectangle";
        else if (as<EllipseAnnotation>(a)) e.label = "Ellipse";
        else if (as<ArrowAnnotation>(a)) e.label = "Arrow";
        else if (auto c = as<CounterAnnotation>(a)) e.label = "Counter " + std::to_string(c->number);
        else if (as<BlurAnnotation>(a)) e.label = "Blur";
        else if (as<SpotlightAnnotation>(a)) e.label = "Spotlight";
        else e.label = "Highlight";
        out.push_back(std::move(e));
    }
    return out;
}

bool CanvasController::accessibilityPress(const Uuid& id) { return selectAnnotationByID(id, false); }

} // namespace quillora::canvas

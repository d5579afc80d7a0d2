// Direct touch on the canvas: one-finger strokes replayed as press, drag and release inside a
// touch transaction (so that a stroke taken back leaves no trace), and two-finger panning and
// pinching of the enclosing scroll view.
#include "quillora/canvas/CanvasController.h"

#include <algorithm>
#include <cmath>

namespace quillora::canvas {

using namespace editor;

namespace {

constexpr std::uint32_t anyModifierKey =
    ModifierFlags::shift | ModifierFlags::control | ModifierFlags::option | ModifierFlags::command;

double pointDistance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

} // namespace

// --- recognisers ------------------------------------------------------------------------------------

CanvasTouchInput& CanvasController::touchInput() {
    if (!touch_) {
        touch_ = std::make_unique<CanvasTouchInput>();
        touch_->stroke.action = [this] { trackTouch(touch_->stroke); };
        touch_->viewport.action = [this] { trackViewportTouch(touch_->viewport); };
    }
    return *touch_;
}

void CanvasController::setTouchHost(TouchInputHost* host) {
    auto& input = touchInput();
    input.host = host;
    input.viewport.hasScrollView = host && host->scrollView();
}

TouchStrokeRecognizer& CanvasController::touchStrokeRecognizer() { return touchInput().stroke; }
TouchViewportRecognizer& CanvasController::viewportTouchRecognizer() { return touchInput().viewport; }

std::optional<TouchViewportRecognizer::Frame> CanvasController::previousViewportTouch() const {
    return touch_ ? touch_->previousViewportTouch : std::nullopt;
}

void CanvasController::handleTouchEvent(const TouchEvent& event) {
    auto& input = touchInput();
    input.stroke.handleTouchEvent(event);
    input.viewport.handleTouchEvent(event);
}

void CanvasController::handleTouchCancel() {
    auto& input = touchInput();
    input.stroke.handleTouchCancel();
    input.viewport.handleTouchCancel();
}

// --- one finger -------------------------------------------------------------------------------------

void CanvasController::trackTouch(TouchStrokeRecognizer& recognizer) {
    if (recognizer.state() == GestureState::cancelled || recognizer.state() == GestureState::failed) {
        rollBackInputTransaction();
        return;
    }
    TouchInputHost* host = touchInput().host;
    auto toCanvas = [&](Point window) { return host ? host->canvasPointFromWindow(window) : window; };
    auto modifiers = [&] { return host ? host->currentModifierFlags() : ModifierFlags{}; };
    for (const auto& sample : recognizer.takeSamples()) {
        switch (sample.kind) {
        case TouchStrokeRecognizer::Sample::Kind::begin: touchBegan(toCanvas(sample.point), modifiers()); break;
        case TouchStrokeRecognizer::Sample::Kind::move:
            // A stroke that began during navigation never draws.
            if (touchTransaction_) touchMoved(toCanvas(sample.point), modifiers());
            break;
        case TouchStrokeRecognizer::Sample::Kind::end: touchEnded(toCanvas(sample.point)); break;
        case TouchStrokeRecognizer::Sample::Kind::cancel: rollBackInputTransaction(); break;
        }
    }
}

void CanvasController::beginTouchInteraction() {
    // A new gesture starts with the tool the state names, even before the queued delivery runs.
    deliverPendingTool();
    setHoveredOutlineID(std::nullopt);
    finishPointerHistory();
    // A touch stroke that never ended is undone.
    rollBackInputTransaction();
    if (CanvasScrollView* scroll = touchInput().host ? touchInput().host->scrollView() : nullptr) {
        scroll->discardPreviousMomentum();
        scroll->clearWheelLimit();
    }
    commitTextEditing(2);
    lastNudgeTimestamp_ = 0;
    touchTransaction_ = makeInputTransaction(copyAnnotations(annotations_));
    pressBroughtWindowForward_ = false;
    host_->becomeFirstResponder();
}

void CanvasController::endTouchInteraction() {
    if (!touchTransaction_) return;
    auto t = std::move(*touchTransaction_);
    touchTransaction_.reset();
    if (!gestureKeepsUndoSteps_) finishInputTransaction(t);
    gestureKeepsUndoSteps_ = false;
}

void CanvasController::touchBegan(Point location, ModifierFlags modifiers) {
    if (isTouchNavigating_) return;
    // A pen tap that closes a label or a note leaves no dot (the release removes it).
    const bool endsLabelWork = currentToolType_ == ToolType::pen && (justFinishedLabelArrow() || textEditor_);
    beginTouchInteraction();
    touchModifiers_ = modifiers;
    handlePress(modifiers, 1, canvasPoint(location));
    if (endsLabelWork) pressEndedLabelWork_ = true;
}

void CanvasController::touchMoved(Point location, ModifierFlags modifiers) {
    if (!touchTransaction_) return;
    touchModifiers_ = modifiers;
    handleDrag(modifiers, canvasPoint(location));
}

void CanvasController::touchEnded(Point location) {
    if (!touchTransaction_) return;
    const Point p = canvasPoint(location);
    const double m = effectiveMagnification();
    // A tap on a note that was already selected opens its text; a tap that selects it does not
    // (unless the text tool is current).
    std::optional<Uuid> editTarget;
    auto note = as<CalloutAnnotation>(selectedAnnotation_);
    if (pendingDirectMoveStart_ && pointDistance(p, *pendingDirectMoveStart_) <= 8 / m &&
        (touchModifiers_.raw & anyModifierKey) == 0 && !state_->isSelectingMultiple() && note &&
        selectedAnnotations().size() == 1 && note->bubbleRect().standardized().contains(p)) {
        auto hit = hitTestAnnotation(p, 22 / m);
        const auto& began = touchTransaction_->selection;
        const bool selectedBefore = began.size() == 1 && began.front() == note->id();
        if (hit && hit->id() == note->id() && (selectedBefore || currentToolType_ == ToolType::text))
            editTarget = note->id();
    }
    handleMouseUp(p);
    endTouchInteraction();
    if (!editTarget) return;
    for (const auto& a : annotations_)
        if (auto callout = as<CalloutAnnotation>(a); callout && callout->id() == *editTarget) {
            beginTextEditing(callout, p, callout->bubbleOrigin);
            return;
        }
}

void CanvasController::touchCancelled() { rollBackInputTransaction(); }

void CanvasController::cancelTouchInput() {
    finishPointerHistory();
    // Leaving the window, sleep or a lock ends the input under way: an open touch gesture is taken
    // back, and a just-drawn arrow stops waiting for typed label text and a pending drawing click
    // is dropped, so keys or a click after the return do not land in work the user has left.
    rollBackInputTransaction();
    endTouchNavigation();
    touchInput().stroke.dropTouches();
}

// --- two fingers ------------------------------------------------------------------------------------

void CanvasController::beginTouchNavigation() {
    // Drawing and navigating never overlap: a stroke in progress is taken back.
    rollBackInputTransaction();
    if (CanvasScrollView* scroll = touchInput().host ? touchInput().host->scrollView() : nullptr) {
        scroll->discardPreviousMomentum();
        scroll->clearWheelLimit();
    }
    isTouchNavigating_ = true;
}

void CanvasController::endTouchNavigation() {
    auto& input = touchInput();
    if (isTouchNavigating_) {
        isTouchNavigating_ = false;
        input.previousViewportTouch.reset();
        if (input.host) input.host->magnificationDidChange();
    }
    input.viewport.dropTouches();
}

void CanvasController::trackViewportTouch(TouchViewportRecognizer& recognizer) {
    auto& input = touchInput();
    auto finishNavigation = [&] {
        if (!isTouchNavigating_) return;
        isTouchNavigating_ = false;
        input.previousViewportTouch.reset();
        if (input.host) input.host->magnificationDidChange();
    };
    if (recognizer.state() == GestureState::cancelled || recognizer.state() == GestureState::failed) {
        finishNavigation();
        return;
    }
    for (const auto& sample : recognizer.takeSamples()) {
        switch (sample.kind) {
        case TouchViewportRecognizer::Sample::Kind::begin:
            beginTouchNavigation();
            input.previousViewportTouch = sample.frame;
            break;
        case TouchViewportRecognizer::Sample::Kind::move: {
            CanvasScrollView* scroll = input.host ? input.host->scrollView() : nullptr;
            if (!isTouchNavigating_ || !input.previousViewportTouch || !scroll) break;
            const auto previous = *input.previousViewportTouch;
            const auto& frame = sample.frame;
            // The content point under the fingers' centre stays under it while they pan and pinch.
            const Point before = scroll->clipPointFromWindow(previous.center);
            const double factor = frame.span > 1 && previous.span > 1 ? frame.span / previous.span : 1;
            const double low = scroll->minimumMagnification(), high = scroll->maximumMagnification();
            const double target = std::max(low, std::min(high, scroll->magnification() * factor));
            if (target != scroll->magnification()) scroll->setMagnification(target);
            const Point after = scroll->clipPointFromWindow(frame.center);
            const Point origin = scroll->clipBoundsOrigin();
            scroll->scrollClipTo(Point{origin.x + before.x - after.x, origin.y + before.y - after.y});
            input.previousViewportTouch = frame;
            break;
        }
        case TouchViewportRecognizer::Sample::Kind::pause: input.previousViewportTouch.reset(); break;
        case TouchViewportRecognizer::Sample::Kind::end:
            input.previousViewportTouch.reset();
            finishNavigation();
            break;
        }
    }
}

} // namespace quillora::canvas

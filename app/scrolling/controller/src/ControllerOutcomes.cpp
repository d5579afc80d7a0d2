// Pauses and outcomes: the pill's titles and texts, the end of the page, no progress, the cover
// over the area and where the pointer rests.
#include "ControllerParts.h"

namespace quillora::scrolling::controller {

std::string pauseTitle(PauseReason reason) {
    switch (reason) {
    case PauseReason::dimensionsChanged: return "Window resized";
    case PauseReason::ambiguousOverlap:
    case PauseReason::insufficientContent: return "Can\u2019t match";
    case PauseReason::contentChanged:
    case PauseReason::directionChanged: return "Back to last spot";
    case PauseReason::pixelLimit: return "Image size limit";
    }
    return "Can\u2019t match";
}

// ------------------------------------------------------------------ outcomes

void ScrollingCaptureController::logPauseState(const std::string& reason) {
    if (!lastPauseState_ || *lastPauseState_ != reason) {
        log("paused state=" + reason);
        lastPauseState_ = reason;
    }
    testStates_.push_back(reason);
}

void ScrollingCaptureController::pause(const std::string& title, const std::string& reason) {
    logPauseState(reason);
    automatic_ = false;
    if (scroller_) scroller_->resetRequest();
    // From here the capture follows the user's own scrolling: the hold would keep their wheel,
    // keys and pointer from the very page they are asked to scroll.
    endScrollHold();
    showStatus({title, CaptureStatus::Tone::held, std::nullopt});
}

void ScrollingCaptureController::holdWithStatus(const std::string& title, const std::string& reason) {
    logPauseState(reason);
    if (scroller_) scroller_->resetRequest();
    showStatus({title, CaptureStatus::Tone::held, std::nullopt});
}

void ScrollingCaptureController::endReached() {
    endedByItself_ = true;
    if (scroller_) scroller_->stop();
    pause("Saving image", "end_reached");
    showStatus({"Saving", CaptureStatus::Tone::saving, std::nullopt});
    finish();
}

void ScrollingCaptureController::noProgressOutcome() {
    // The page stopped moving for longer than allowed: after joins it reached its end unless its
    // bar stands short of it; before any join the user is asked to scroll by hand.
    Loop& l = *loop_;
    if (scroller_) scroller_->stop();
    auto stopBeforeEnd = [&] {
        l.noProgressSince.reset();
        l.movedRows = 0;
        stoppedBeforeEnd();
    };
    if (l.hasJoined) {
        if (barBeforeEnd()) {
            stopBeforeEnd();
        } else if (keysEndUnproven()) {
            // Keys that no longer move the page after a refused join, or with the count past the
            // joined rows, prove no end: the capture stops early instead, its image not verified.
            log("keys_end_unproven by=standstill");
            keysStopUnproven();
        } else {
            endReached();
        }
    } else if (handTookOver()) {
        stopBeforeEnd();
    } else if (captureDirection_ == 1 && probeMovedUpWhole_ && !probeMovedDown_) {
        // The probes moved the page up as a whole and never down: it stands at its end, and the
        // screen already joined is all there is below. Asking for the hand would wait for ever.
        alreadyAtEnd();
    } else {
        pointerWhenStuck();
        endScrollHold();
        pause("Scroll by hand", "no_movement");
    }
}

void ScrollingCaptureController::alreadyAtEnd() {
    log("already_at_end");
    endReached();
}

void ScrollingCaptureController::stoppedBeforeEnd() {
    pointerWhenStuck();
    holdWithStatus("Not scrolling", "stopped_before_end");
    placePointer(restPoint());
}

void ScrollingCaptureController::pointerWhenStuck() {
    const auto p = options_.desktop->pointer();
    bool overPill = false;
    if (p && stage_)
        if (auto pill = stage_->pillRect()) overPill = pill->contains(*p);
    const bool inArea = p && screenRect_.insetBy(-16, -16).contains(*p);
    const cr::GPoint at = p.value_or(cr::GPoint{0, 0});
    log(fmt("pointer_when_stuck ours=%s overPill=%s inArea=%s x=%ld y=%ld", boolWord(!handTookOver()), boolWord(overPill), boolWord(inArea),
            static_cast<long>(at.x - screenRect_.minX()), static_cast<long>(at.y - screenRect_.minY())));
}

void ScrollingCaptureController::readBar(std::uint64_t generation, std::function<void(const BarReading&)> then) {
    if (!scrollBar_) return;
    std::weak_ptr<bool> alive = alive_;
    scrollBar_->readLater([this, alive, post = options_.postToOwner, generation, then = std::move(then)](BarReading reading) mutable {
        post([this, alive, generation, then = std::move(then), reading] {
            if (auto a = alive.lock(); !a || !*a) return;
            if (barReadOnItsWay_ == generation) barReadOnItsWay_.reset();
            if (generation != generation_) return;
            barReading_ = reading;
            if (then) then(reading);
        });
    });
}

void ScrollingCaptureController::refreshBar(std::uint64_t generation) {
    if (!scrollBar_ || barReadOnItsWay_ == generation) return;
    // A look every quarter of a second at most: each is a few calls the application answers.
    const double now = options_.clock->now();
    if (now - barRefreshedAt_ < 0.25) return;
    barRefreshedAt_ = now;
    barReadOnItsWay_ = generation;
    readBar(generation, {});
}

bool ScrollingCaptureController::barGone(std::uint64_t generation) {
    refreshBar(generation);
    return barReading_ && barReading_->gone;
}

// The end checks go by the bar's last reading (the loop refreshes it every pass).
bool ScrollingCaptureController::barAtEnd() {
    if (captureDirection_ != 1 || !scrollBar_) return false;
    const auto v = lastReadBarValue();
    return v && *v >= 0.995;
}

bool ScrollingCaptureController::barBeforeEnd() {
    if (captureDirection_ != 1 || !scrollBar_) return false;
    const auto v = lastReadBarValue();
    return v && *v < 0.995;
}

double ScrollingCaptureController::noProgressLimit(bool joined) {
    if (!joined) return 2.5;
    const auto v = scrollBar_ ? lastReadBarValue() : std::nullopt;
    if (v) return *v >= 0.995 ? 0.7 : 6;
    return captureDirection_ < 0 ? 6 : 2;
}

void ScrollingCaptureController::showStatus(const CaptureStatus& status) {
    if (stage_) stage_->updateStatus(status);
}

void ScrollingCaptureController::showLiveStatus() {
    if (!stage_) return;
    if (automatic_) {
        if (auto v = scrollBar_ ? lastReadBarValue() : std::nullopt) showStatus(CaptureStatus::capturing(*v));
        else showStatus({"Capturing\u2026", CaptureStatus::Tone::live, std::nullopt});
    } else if (lastPauseState_ && *lastPauseState_ == "key_tap_disabled") {
        // The keys are still another program's: the pill keeps asking for its buttons.
        showStatus({"Use the buttons", CaptureStatus::Tone::held, std::nullopt});
    } else {
        showStatus({"Scroll by hand", CaptureStatus::Tone::held, std::nullopt});
    }
}

void ScrollingCaptureController::showJoin(bool startStack) {
    showLiveStatus();
    if (!stage_ || !stage_->hasStack()) return;
    if (startStack) stage_->beginStack(captureDirection_ < 0);
    addLivePiece(false, nullptr);
}

void ScrollingCaptureController::addLivePiece(bool final, Step then) {
    if (!stage_ || !stage_->hasStack() || !worker_) {
        if (then) then();
        return;
    }
    const std::uint64_t generation = generation_;
    onWorker<std::optional<PreviewPiece>>(
        [final](ScrollWorker& w) -> std::optional<PreviewPiece> {
            try {
                auto piece = w.engine.remainderBelowBox(400, final);
                if (piece && w.flipped) piece->frame = piece->frame.flippedVertically();
                return piece;
            } catch (...) {
                return std::nullopt; // the preview is only a picture: a failed piece is skipped
            }
        },
        [this, generation, final, then](std::optional<PreviewPiece> piece) {
            if (generation == generation_ && stage_ && piece)
                stage_->addPiece(frameImage(piece->frame), piece->fromRow, piece->toRow, final);
            if (then) then();
        });
}

void ScrollingCaptureController::showCoverOfArea() {
    if (!stage_ || !source_) return;
    if (auto frame = source_->latestFrame()) stage_->showCover(frameImage(*frame), screenRect_);
}

// The page moves only once the cover hides it: a busy GUI thread may paint the new cover a while
// after it was shown, and the user would see the page jump meanwhile. Half a second at most.
void ScrollingCaptureController::afterCoverDrawn(int looks, Step then) {
    if (!stage_ || stage_->coverDrawn() || looks >= 25) {
        then();
        return;
    }
    after(0.02, [this, looks, then = std::move(then)]() mutable { afterCoverDrawn(looks + 1, std::move(then)); });
}

void ScrollingCaptureController::removeCover() {
    if (stage_) stage_->removeCover();
}

void ScrollingCaptureController::refreshHoldExempt() {
    if (!scrollHoldActive_) return;
    std::optional<cr::GRect> exempt;
    if (stage_)
        if (const auto pill = stage_->pillRect()) {
            const double s = lastScale_;
            exempt = cr::GRect{pill->x * s, pill->y * s, pill->width * s, pill->height * s};
        }
    options_.desktop->holdExempt(exempt);
}

bool ScrollingCaptureController::targetWindowBounds() {
    const auto bounds = options_.desktop->windowBounds(targetWindowID_);
    return bounds && *bounds == targetFrame_;
}

ScrollingCaptureController::WindowCheck ScrollingCaptureController::checkTargetWindow() {
    const WindowPresence w = options_.desktop->windowPresence(targetWindowID_);
    switch (w.state) {
    case WindowPresence::State::gone: return WindowCheck::closed;
    case WindowPresence::State::hidden: return WindowCheck::hidden;
    case WindowPresence::State::shown: break;
    }
    if (w.bounds == targetFrame_) return WindowCheck::inPlace;
    if (w.bounds.width != targetFrame_.width || w.bounds.height != targetFrame_.height) return WindowCheck::resized;
    return WindowCheck::moved;
}

const char* ScrollingCaptureController::windowChangeTitle(WindowCheck check) {
    return check == WindowCheck::resized ? "Window resized" : "Window moved";
}

void ScrollingCaptureController::targetWindowClosed() {
    // The page went with its window: nothing more can be joined, and waiting would wait for ever.
    pageGone_ = true;
    if (scroller_) scroller_->stop();
    pause("Content changed", "page_gone");
    finishEarly("Stopped, the content changed");
}

bool ScrollingCaptureController::areaCovered() {
    return options_.desktop->areaCovered(targetWindowID_, cr::GPoint{screenRect_.midX(), screenRect_.midY()});
}

std::optional<cr::GPoint> ScrollingCaptureController::pointerInArea() {
    const auto p = options_.desktop->pointer();
    if (p && screenRect_.insetBy(-16, -16).contains(*p)) return p;
    return std::nullopt;
}

cr::GPoint ScrollingCaptureController::restPoint() const {
    const cr::GRect home = scrollHome_.isEmpty() ? screenRect_ : scrollHome_;
    static constexpr double fractions[] = {0.15, 0.30, 0.50};
    return {home.midX(), home.y + fractions[std::clamp(pointerPlanIndex_, 0, 2)] * home.height};
}

void ScrollingCaptureController::placePointer(cr::GPoint point) {
    if (handTookOver()) return;
    hand_->ownMove(options_.clock->now());
    if (loop_) loop_->lastPointer = point;
    options_.desktop->movePointer(point);
}

bool ScrollingCaptureController::pointerParked() {
    const auto p = options_.desktop->pointer();
    if (!p) return false;
    if (stage_)
        if (auto pill = stage_->pillRect(); pill && pill->contains(*p)) return true;
    const auto spot = parkPointSpot();
    return spot && std::hypot(p->x - spot->x, p->y - spot->y) < 40;
}

void ScrollingCaptureController::ensurePointerPlaced(std::uint64_t generation, Step then) {
    // A hand that had only gone to the pill or the park spot has not taken the page over.
    if (pointerParked()) hand_->rearm();
    if (!returnPointerTo_) returnPointerTo_ = options_.desktop->pointer();
    auto place = [this, generation, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        placePointer(restPoint());
        pointerPlaced_ = true;
        log("pointer_placed");
        after(0.3, [this, generation, then = std::move(then)] {
            if (!isCurrentStep(generation)) return;
            then();
        });
    };
    // The rest point is chosen once a capture; later calls only put the pointer back on it.
    if (!restProbed_) {
        restProbed_ = true;
        if (handTookOver()) pointerWhenStuck();
        chooseRestPoint(generation, std::move(place));
        return;
    }
    place();
}

void ScrollingCaptureController::parkPointerIfInArea() {
    if (usesPosition_ || handTookOver()) return;
    const auto p = options_.desktop->pointer();
    if (!p || !screenRect_.insetBy(-16, -16).contains(*p)) return;
    if (!stage_) return;
    if (auto pill = stage_->pillRect(); pill && pill->contains(*p)) return;
    if (auto spot = parkPointSpot()) placePointer(*spot);
}

} // namespace quillora::scrolling::controller

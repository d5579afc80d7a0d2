// Where the pointer rests while the wheel moves the page: each candidate probed until one moves
// the page as a whole; the wheel's steps, the hold on the scroll and what is given back at the end.
#include "ControllerParts.h"

namespace quillora::scrolling::controller {

// ------------------------------------------------------------------ rest point choice

struct ScrollingCaptureController::RestChoice {
    int tried = 1;
    bool passed = false;
    int narrow = 0;
    bool preScrolled = false;
    std::vector<int> directions;
    std::size_t next = 0;
    // The rest area's columns in frame pixels.
    std::int64_t fromColumn = 0, toColumn = 0;
};

bool restProbePasses(bool wide, std::optional<std::int64_t> offset, double scale) {
    // The page moved as a whole by at least 70 % of the 60-point probe step.
    return wide && offset && std::llabs(*offset) * 100 >= static_cast<std::int64_t>(std::trunc(scale * 60)) * 70;
}

int ScrollingCaptureController::notchesFor(double points) const {
    const double perNotch = pixelsPerNotch_ > 0 ? pixelsPerNotch_ : 60 / lastScale_;
    return std::max(1, static_cast<int>(std::lround(points / perNotch)));
}

void ScrollingCaptureController::postProbeNotches(int notches) {
    // The wheel's own rule: only with the pointer over the area.
    const auto p = options_.desktop->pointer();
    if (p && screenRect_.insetBy(-16, -16).contains(*p)) options_.desktop->postWheelNotches(notches);
}

// Tries the rest points down the area one after another, nudging the page one probe step each way
// and watching the frames, until one moves the page as a whole by most of the step; the pointer
// stays on the last one tried.
void ScrollingCaptureController::chooseRestPoint(std::uint64_t generation, Step then) {
    if (handTookOver()) {
        then();
        return;
    }
    auto choice = std::make_shared<RestChoice>();
    const cr::GRect area = scrollHome_.isEmpty() ? screenRect_ : scrollHome_;
    choice->fromColumn = roundAway((area.minX() - screenRect_.minX()) * lastScale_);
    choice->toColumn = std::max(choice->fromColumn, roundAway((area.maxX() - screenRect_.minX()) * lastScale_));
    tryRestCandidate(generation, choice, std::move(then));
}

void ScrollingCaptureController::tryRestCandidate(std::uint64_t generation, std::shared_ptr<RestChoice> choice, Step then) {
    placePointer(restPoint());
    after(isDocumentPage_ ? 0.15 : 0.5, [this, generation, choice, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        choice->narrow = 0;
        choice->passed = false;
        choice->next = 0;
        // Once the first frame is joined the page must come back where it was after every probe:
        // only before that may the probe leave it moved (or turn the capture upward).
        const bool started = loop_ && loop_->firstFrame;
        choice->preScrolled = pageWasChosen_ && !started && canPositionScroll();
        if (!choice->preScrolled) {
            choice->directions = {1, -1};
            probeRestDirection(generation, choice, std::move(then));
            return;
        }
        // Toward the top first, three times: the probe down then always has room to move.
        choice->directions = {1};
        preScrollStep(generation, choice, 3, std::move(then));
    });
}

void ScrollingCaptureController::preScrollStep(std::uint64_t generation, std::shared_ptr<RestChoice> choice, int left, Step then) {
    if (left <= 0) {
        probeRestDirection(generation, choice, std::move(then));
        return;
    }
    postProbeNotches(-notchesFor(1000));
    restProbeScrolled_ = true;
    after(0.45, [this, generation, choice, left, then = std::move(then)]() mutable {
        if (isCurrentStep(generation)) preScrollStep(generation, choice, left - 1, std::move(then));
    });
}

void ScrollingCaptureController::probeRestDirection(std::uint64_t generation, std::shared_ptr<RestChoice> choice, Step then) {
    if (choice->next >= choice->directions.size()) {
        restCandidateDone(generation, choice, std::move(then));
        return;
    }
    const int direction = choice->directions[choice->next++];
    auto before = source_ ? source_->latestFrame() : std::nullopt;
    if (!before) {
        // No picture to compare: this candidate fails without further probes.
        choice->next = choice->directions.size();
        restCandidateDone(generation, choice, std::move(then));
        return;
    }
    const int notches = notchesFor(60);
    postProbeNotches(direction * notches);
    after(0.32, [this, generation, choice, direction, notches, before = std::move(*before), then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        auto moved = source_ ? source_->latestFrame() : std::nullopt;
        if (!moved || *moved == before) {
            if (choice->preScrolled) ++choice->narrow;
            probeRestDirection(generation, choice, std::move(then));
            return;
        }
        restProbeScrolled_ = true;
        auto measure = [this, generation, choice, direction, notches, before = std::move(before), moved = std::move(*moved),
                        then = std::move(then)]() mutable {
            if (!isCurrentStep(generation)) return;
            const std::int64_t from = choice->fromColumn, to = choice->toColumn;
            onWorker<std::pair<bool, std::optional<std::int64_t>>>(
                [before = std::move(before), moved = std::move(moved), from, to](ScrollWorker&) {
                    auto cut = [from, to](const PixelFrame& f) {
                        const std::int64_t a = std::clamp<std::int64_t>(from, 0, f.width()), d = std::clamp<std::int64_t>(to, 0, f.width());
                        if (!(a > 0 || d < f.width())) return f;
                        try {
                            return f.columns(a, d);
                        } catch (...) {
                            return f;
                        }
                    };
                    const PixelFrame a = cut(before), b = cut(moved);
                    const FrameRef ra(a.width(), a.height(), a.rgba().data()), rb(b.width(), b.height(), b.rgba().data());
                    return std::make_pair(wideChange(ra, rb), scrollOffsetBetween(ra, rb));
                },
                [this, generation, choice, direction, notches, then = std::move(then)](std::pair<bool, std::optional<std::int64_t>> r) mutable {
                    if (!isCurrentStep(generation)) return;
                    const auto [wide, offset] = r;
                    // The page moved as a whole: that is how far a notch moves it.
                    if (wide && offset && *offset != 0) pixelsPerNotch_ = double(std::llabs(*offset)) / lastScale_ / notches;
                    if (direction > 0 && (wide || offset)) probeMovedDown_ = true;
                    if (restProbePasses(wide, offset, lastScale_)) {
                        if (direction < 0) probeMovedUpWhole_ = true;
                        choice->passed = true;
                        if (!choice->preScrolled && pageWasChosen_ && !(loop_ && loop_->firstFrame)) captureDirection_ = direction;
                        choice->next = choice->directions.size();
                    } else if (wide || offset) {
                        ++choice->narrow;
                    }
                    probeRestDirection(generation, choice, std::move(then));
                });
        };
        if (choice->preScrolled) {
            measure();
            return;
        }
        // Undone before the frames are measured, so the page is back where it was.
        postProbeNotches(-direction * notches);
        after(0.32, std::move(measure));
    });
}

void ScrollingCaptureController::restCandidateDone(std::uint64_t generation, std::shared_ptr<RestChoice> choice, Step then) {
    auto decide = [this, generation, choice, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        if (!(choice->passed && choice->narrow == 0) && pointerPlanIndex_ < 2) {
            ++pointerPlanIndex_;
            if (handTookOver()) {
                then();
                return;
            }
            ++choice->tried;
            tryRestCandidate(generation, choice, std::move(then));
            return;
        }
        log(fmt("rest_point_chosen tried=%d wide=%d narrow=%d index=%d direction=%d", choice->tried, choice->passed ? 1 : 0, choice->narrow,
                pointerPlanIndex_, captureDirection_));
        then();
    };
    if (captureDirection_ >= 0) {
        decide();
        return;
    }
    // Upward: the worker builds the image from the bottom.
    onWorker<int>(
        [](ScrollWorker& w) {
            w.flipped = true;
            w.engine.outputFlipped = true;
            return 0;
        },
        [decide = std::move(decide)](int) mutable { decide(); });
}

std::optional<double> ScrollingCaptureController::scrollOffsetPixels() {
    if (keyMover_) return keyMover_->travelled * lastScale_;
    // A bar is never read here (this thread does not wait on the bus): its last reading.
    if (!scrollBar_ || !barReading_) return std::nullopt;
    return offsetPixels(*barReading_, lastScale_);
}

double ScrollingCaptureController::postWheelStep(int points) {
    const auto p = options_.desktop->pointer();
    if (!p || !screenRect_.insetBy(-16, -16).contains(*p)) return 0;
    // A wheel moves in notches: points wait until they make a whole one. Until the probe has
    // measured a notch, a common toolkit's three lines of 20 pixels stand in.
    const double perNotch = pixelsPerNotch_ > 0 ? pixelsPerNotch_ : 60 / lastScale_;
    wheelCarry_ += points;
    // Whole notches either way (a side pane is wheeled back to its top with negative points).
    const int notches = static_cast<int>(std::trunc(wheelCarry_ / perNotch));
    if (notches == 0) return 0;
    wheelCarry_ -= notches * perNotch;
    options_.desktop->postWheelNotches(notches * captureDirection_);
    return notches * perNotch;
}

void ScrollingCaptureController::restartFromTheReturn(double now) {
    Loop& l = *loop_;
    l.lastMovedAt = now;
    l.moverBusyAt = now;
    l.pausedSince.reset();
    l.noProgressSince.reset();
    l.movedRows = 0;
    if (scroller_) scroller_->resetRequest();
}

bool ScrollingCaptureController::returnToJoin() {
    if (captureDirection_ != 1 || returnsToJoin_ > 5 || !startTop_) return false;
    if (keyMover_) {
        // A browser's page has no bar to write: Up presses take it back. How far it stands past the
        // joined rows is what its elements say when they tell it (a burst may run further than
        // counted, or fall short), else the count.
        const double counted = keyMover_->travelled - (*startTop_ + joinedPixels_) / lastScale_;
        const double beyond = keyMover_->travelSinceJoin().value_or(counted);
        const int presses = static_cast<int>(std::lround(beyond / keyMover_->pointsPerPress));
        if (presses < 1) return false;
        ++returnsToJoin_;
        log(fmt("returned_to_join count=%d", returnsToJoin_));
        keyMover_->sendBack(presses);
        // The count starts again from the joined rows; the elements as the join saw them stay the
        // measure, should this return fall short too.
        keyMover_->travelled = (*startTop_ + joinedPixels_) / lastScale_;
        return true;
    }
    // The bar as the join that asked for the return read it; the write is asked without waiting
    // (the mover's next read comes after it in the bar's order).
    if (!scrollBar_ || !barReading_ || !barReading_->settable) return false;
    const auto h = barReading_->scrollableHeight;
    if (!h || *h <= 0) return false;
    ++returnsToJoin_;
    log(fmt("returned_to_join count=%d", returnsToJoin_));
    scrollBar_->setValueLater(std::clamp((*startTop_ + joinedPixels_) / (lastScale_ * *h), 0.0, 1.0), [](bool) {});
    return true;
}

void ScrollingCaptureController::endScrollHold() {
    if (!scrollHoldActive_) return;
    scrollHoldActive_ = false;
    const auto counts = options_.desktop->stopScrollHold();
    log(fmt("scroll_hold_ended blocked=%ld passed=%ld", counts ? counts->first : 0L, counts ? counts->second : 0L));
}

void ScrollingCaptureController::restoreScrollAndPointer() {
    endScrollHold();
    // Put back without waiting: the answer changes nothing, whenever it comes.
    if (returnScrollTo_ && scrollBar_) scrollBar_->setValueLater(*returnScrollTo_, [](bool) {});
    if (returnPointerTo_ && !handTookOver()) options_.desktop->movePointer(*returnPointerTo_);
    returnScrollTo_.reset();
    returnPointerTo_.reset();
    options_.desktop->releaseTargetAccessibility();
}

} // namespace quillora::scrolling::controller

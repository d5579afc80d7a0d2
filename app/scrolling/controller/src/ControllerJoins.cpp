// The loop's join requests: what a frame is joined with (the mover's count or the frames alone),
// what the engine's answer does to the loop, and the joins sent to the worker.
#include "ControllerParts.h"

namespace quillora::scrolling::controller {

void ScrollingCaptureController::joinRequest(std::uint64_t generation, PixelFrame frame, int boxHeight) {
    // Where the bar stands is read without waiting; the join goes on from the answer.
    if (scrollBar_ && !keyMover_) {
        readBar(generation, [this, generation, frame, boxHeight](const BarReading& reading) {
            if (isCurrentStep(generation) && loop_) joinWithReading(generation, frame, boxHeight, reading);
        });
        return;
    }
    joinWithReading(generation, std::move(frame), boxHeight, {});
}

void ScrollingCaptureController::joinWithReading(std::uint64_t generation, PixelFrame frame, int boxHeight, const BarReading& reading) {
    Loop& l = *loop_;
    const double now = options_.clock->now();
    const bool settled = scroller_ && !scroller_->isBusy();
    const std::optional<double> barValue = reading.value;
    const bool scrolled = barValue && l.lastBarValue + 0.0001 < *barValue;
    const std::optional<double> pagePosition = keyMover_ ? scrollOffsetPixels() : offsetPixels(reading, lastScale_);
    AddHints hints;
    std::optional<double> nextReturn = l.returnPosition;
    bool withPosition = false;
    // A return to the join that could not be made (no bar write, the keys route, an upward
    // capture, the returns used up) leaves the last return's spot as the page's known spot.
    bool returnRefused = false;
    long lead = 0;
    if (pagePosition && startTop_) {
        withPosition = true;
        lead = roundAway(*pagePosition - *startTop_) - joinedPixels_;
        if (settled) {
            const bool off = lead >= boxHeight || (lead < -(boxHeight / 4) && now - l.moverBusyAt > 0.3);
            if (off) {
                if (l.returnPosition && std::abs(*pagePosition - *l.returnPosition) < 4) {
                    showStatus({"Waiting\u2026", CaptureStatus::Tone::held, std::nullopt});
                    after(0.3, [this, generation, frame] {
                        if (loop_) loop_->lastJoinFrame = frame;
                        pass(generation, false);
                    });
                    return;
                }
                if (returnToJoin()) {
                    if (keyMover_) ++l.returnsSinceJoin;
                    if (keyMover_ && keyMover_->lastWasPage) stopPaging("returned");
                    restartFromTheReturn(now);
                    after(0.2, [this, generation, frame, pagePosition] {
                        if (!loop_) return;
                        loop_->returnPosition = pagePosition;
                        loop_->lastStepPosition.reset();
                        loop_->lastJoinFrame = frame;
                        loop_->movedFrame = frame;
                        pass(generation, false);
                    });
                    return;
                }
                returnRefused = true;
            }
        }
    }
    // The keys route's first join measures what a press really moves: browsers step by their own
    // line height, so the count is not taken as known before it.
    if (keyMover_ && !l.hasJoined) withPosition = false;
    if (!withPosition) {
        if (settled && now - l.moverBusyAt > 1 && joinedPixels_ > l.firstFrame->height() && l.reportedAtJoin > 0) {
            const double e = l.reportedTotal * joinedPixels_ / l.reportedAtJoin;
            hints.estimate = static_cast<std::int64_t>(e) - joinedPixels_;
        }
    } else {
        // A scroll bar's position bounds the travel; a count of key presses does not (a browser
        // may run a burst further, or later, than counted), so the frames are searched unbounded.
        if (!keyMover_) {
            hints.maxTravel = lead + 32;
            if (l.lastStepPosition) hints.minTravel = roundAway(*l.lastStepPosition - *startTop_) - joinedPixels_ - 32;
        }
        if (settled && (usesPosition_ || now - l.moverBusyAt > 0.3)) hints.known = lead;
        if (!returnRefused) nextReturn.reset();
    }
    hints.expected = std::max(l.movedRows, 0);
    hints.noExpectation = l.movedRows < 1;
    hints.settled = settled;
    hints.live = true;
    hints.scrolled = scrolled;
    // A travel short of the count may be a glide still on its way, held a while; a page step's
    // frame has stood still (or shown its travel) before it is joined, and one short of its count
    // is the page's end, whose rows are taken at once.
    // So is the burst that takes back the rows a page step left below the end: it is counted a
    // press past them on purpose.
    hints.holdShort = usesPosition_ && now - l.lastMovedAt < 1.2 && !(keyMover_ && (keyMover_->lastWasPage || (l.endNearRows && *l.endNearRows > 0)));
    hints.recheckShort = keyMover_ != nullptr;
    const double joinStartedAt = now;
    // While the keys page, the next page step's Up presses are looked at on the worker right
    // behind a join that lays rows, before the answer goes back.
    std::optional<std::pair<double, double>> pageAhead;
    if (keyMover_ && l.pagingAllowed) pageAhead = std::pair{keyMover_->pointsPerPage * lastScale_, keyMover_->pointsPerPress * lastScale_};
    ++joinsInFlight_;
    // What the worker hands back with a loop join's result.
    struct Answer {
        StitchResult result;
        long height = 0, delta = 0, refusedForDistance = 0;
        bool heldForSparse = false;
        int ups = -1;  // the next page step's Up presses, where looked at
        int box = -1;  // the box's height, once there is one
    };
    onWorker<Answer>(
        [frame, hints, pageAhead](ScrollWorker& w) {
            // The join's bookkeeping for later joins and the image waits until its answer is on
            // its way (the worker settles it before its next job): the next step starts sooner.
            w.engine.deferRecording = true;
            Answer a;
            a.result = w.engine.add(w.engineFrame(frame), hints);
            w.engine.deferRecording = false;
            if (pageAhead && a.result.kind == StitchResult::Kind::appended)
                a.ups = upPressesForPageStep(w.engine, pageAhead->first, pageAhead->second);
            if (w.engine.box) a.box = static_cast<int>(w.engine.box->height);
            a.height = static_cast<long>(w.engine.outputHeight());
            a.delta = static_cast<long>(w.engine.lastDelta);
            a.refusedForDistance = static_cast<long>(w.engine.refusedForDistance);
            a.heldForSparse = w.engine.heldForSparse;
            return a;
        },
        [this, generation, frame, settled, pagePosition, barValue, nextReturn, joinStartedAt, pageAhead](Answer a) {
            const StitchResult& result = a.result;
            if (generation == generation_) joinLanded(generation, result);
            if (!loop_) return;
            Loop& l = *loop_;
            if (a.box >= 0 && isCurrentStep(generation)) {
                l.boxRows = a.box;
                l.boxFromJoin = true;
            }
            if (pageAhead && a.ups >= 0 && isCurrentStep(generation))
                l.pageLessAhead = Loop::PageLessAhead{joinedPixels_ + static_cast<int>(result.pixels), pageAhead->first, pageAhead->second, a.ups};
            const long ms = static_cast<long>((options_.clock->now() - joinStartedAt) * 1000);
            if (a.heldForSparse) l.cautiousSteps = std::max(l.cautiousSteps, 3);
            if (result.kind == StitchResult::Kind::appended) {
                const double position = barValue.value_or(-1.0);
                log(fmt("stitch result=appended height=%ld delta=%ld requested=%ld ms=%ld position=%f speed=%f", a.height, a.delta,
                        long(l.movedRows), ms, position, l.paceFactor));
            } else if (!(result == l.lastStitchResult)) {
                log(fmt("stitch result=%s height=%ld delta=%ld requested=%ld refusedForDistance=%ld ms=%ld speed=%f", toString(result).c_str(),
                        a.height, a.delta, long(l.movedRows), a.refusedForDistance, ms, l.paceFactor));
            }
            if (!isCurrentStep(generation)) return;
            joinStep(generation, frame, result, settled, pagePosition, barValue, nextReturn);
        });
}

void ScrollingCaptureController::joinStep(std::uint64_t generation, PixelFrame frame, StitchResult result, bool settled,
                                          std::optional<double> pagePosition, std::optional<double> barValue,
                                          std::optional<double> nextReturnPosition) {
    Loop& l = *loop_;
    const double now = options_.clock->now();
    auto next = [this, generation] { after(0, [this, generation] { pass(generation, false); }); };
    // Only an appended join shows the page stood where the last read of its elements found it.
    if (keyMover_ && result.kind != StitchResult::Kind::appended) keyMover_->forgetRead();
    if (l.retakenFirstFrame) {
        // Whether the first frame taken again differs from the one it replaced: the page had
        // changed under the first one (true), or the refused step had another cause (false).
        log(fmt("keys_first_frame_retaken changed=%s", boolWord(!l.firstFrame || !(*l.firstFrame == *l.retakenFirstFrame))));
        l.retakenFirstFrame.reset();
    }
    if (keyMover_ && !l.burstTimed && l.timedBurstAt == keyMover_->burstStartedAt && std::isfinite(l.timedBurstAt)) {
        // Where a step's time goes: milliseconds from the burst's first press to the last press
        // sent, the frames' first change, the settle, the end of the read of the page's elements
        // (-1 when the step had none) and the join's answer.
        const auto ms = [t0 = l.timedBurstAt](std::optional<double> t) { return t ? static_cast<long>((*t - t0) * 1000) : -1L; };
        const bool read = keyMover_->readEndedAt >= l.timedBurstAt;
        log(fmt("keys_timing presses=%d sent=%ld changed=%ld settled=%ld read=%ld read_ms=%ld joined=%ld", keyMover_->burstPresses,
                ms(keyMover_->burstSentAt >= l.timedBurstAt ? std::optional<double>(keyMover_->burstSentAt) : std::nullopt), ms(l.firstChangeAt),
                ms(l.settledAt), ms(read ? std::optional<double>(keyMover_->readEndedAt) : std::nullopt),
                read ? static_cast<long>((keyMover_->readEndedAt - keyMover_->readStartedAt) * 1000) : -1L, ms(now)));
        l.burstTimed = true;
    }
    auto bookkeeping = [&] {
        l.lastStitchResult = result;
        l.lastJoinFrame = frame;
        l.lastStepPosition = pagePosition;
        l.returnPosition = nextReturnPosition;
        if (result.kind == StitchResult::Kind::appended) l.reportedAtJoin = l.reportedTotal;
    };
    switch (result.kind) {
    case StitchResult::Kind::appended: {
        if (!l.hasJoined) log(fmt("first_join ms=%ld", static_cast<long>((now - l.loopStartedAt) * 1000)));
        joinedPixels_ += static_cast<int>(result.pixels);
        l.refusedSinceJoin = false;
        endUnproven_ = false;
        if (keyMover_) {
            l.lastStepJoined = result.pixels;
            // The first join measures what a press moves; a later one only where the page went
            // further than counted (a shorter step is the page's end, or frames behind the page).
            const double ratio = l.movedRows > 0 ? double(result.pixels) / l.movedRows : 1;
            // Only a join right after its burst measures a press: after refused joins, a frame
            // caught moving or a return the rows joined also hold travel the count no longer has.
            const bool measure = !l.hasJoined ? std::abs(ratio - 1) > 0.05 : ratio > 1.05 && result.pixels - l.movedRows >= 2;
            // Nor does a join whose count holds more than one burst: a first burst the page
            // dropped (it was still gliding to its top) while its elements, read behind the
            // glide, told a move, made the first join halve the press and every later burst
            // run twice as far as counted.
            const bool direct = !l.pausedSince && l.returnsSinceJoin == 0 && keyMover_->bursts - l.burstsAtJoin <= 1 &&
                                (!l.hasJoined || l.lastStitchResult.kind == StitchResult::Kind::appended);
            l.returnsSinceJoin = 0;
            l.burstsAtJoin = keyMover_->bursts;
            // A page step taken back by Up presses is no page step of its own: its join measures
            // no page and tells no end.
            const bool backedOff = l.pageBackedOff > 0;
            if (l.pageBackedOff > 0) {
                // The page step taken back by a press or two was proven: later steps leave the
                // frames those rows from the start.
                keyMover_->pageLessLearned = std::min(keyMover_->pageLessLearned + l.pageBackedOff, maxPageLessPresses);
                log(fmt("keys_page_step_shortened presses=%d", keyMover_->pageLessLearned));
                l.pageBackedOff = 0;
            }
            if (l.endNearRows && (!keyMover_->lastWasPage || backedOff)) {
                // Rows past what the Up presses took back: the page was not at its end after all
                // (it grew, or the Page Down fell short for a reason of its own), and the end is
                // told by bursts as before.
                const int left = *l.endNearRows - static_cast<int>(result.pixels);
                if (left < -8) {
                    l.endNearRows.reset();
                    log("keys_end_near_off");
                    if (l.pageShortRows > 0 && l.pagingResumed < maxPagingResumes) {
                        // The short page step was no end: the Page Down moved what its frames
                        // showed (a count measured a press too far, on a busy machine where the Up
                        // presses behind a Page Down land late). Its count goes by that step, and
                        // the steps page again instead of bursting to the end.
                        keyMover_->pointsPerPage -= l.pageShortRows / lastScale_;
                        l.pageShortRows = 0;
                        ++l.pagingResumed;
                        l.pagingAllowed = true;
                        log(fmt("keys_paging_on reason=not_the_end points=%f", keyMover_->pointsPerPage));
                    }
                } else {
                    l.endNearRows = std::max(left, 0);
                    // The burst's last press moved nothing: the burst ran into the end.
                    const double pressRows = keyMover_->pointsPerPress * lastScale_;
                    l.endProbeStopped = left <= 0 && l.movedRows - static_cast<double>(result.pixels) >= pressRows / 2;
                }
            }
            if (keyMover_->lastWasPage && !backedOff) {
                // A Page Down's count is seven eighths of the area until the frames measured one;
                // a shorter page step than counted is taken only from the first (a later one is
                // the page's end). Later, a row or two more than counted is the join before
                // caught with its glide's last rows still to come: the count stays (the settle
                // allows for that much), where taking it would step the count up a little at
                // each such join.
                const bool differs = l.pagesJoined == 0 ? result.pixels != l.movedRows
                                                        : std::abs(result.pixels - l.movedRows) > pageCountSlackRows;
                if (l.movedRows > 0 && direct && differs && ratio < 1.25 && (ratio > 1 || (l.pagesJoined == 0 && ratio > 0.8))) {
                    keyMover_->pointsPerPage += (result.pixels - l.movedRows) / lastScale_;
                    log(fmt("keys_page_measured points=%f", keyMover_->pointsPerPage));
                }
                // A later page step that fell short is the page's end: what is left is less than a
                // page, and a Page Down with its Up presses behind it would take the page there and
                // back again. Bursts of Down take the rest and tell the end as they do.
                if (l.pagesJoined > 0 && l.movedRows > 0 && result.pixels + 8 < l.movedRows) {
                    stopPaging("short_step");
                    l.pageShortRows = l.movedRows - static_cast<int>(result.pixels);
                    // The Up presses behind the Page Down took the page back from its end by
                    // their rows: that is what is left below.
                    l.endNearRows = static_cast<int>(std::lround(keyMover_->pageLessPresses * keyMover_->pointsPerPress * lastScale_));
                    log(fmt("keys_end_near rows=%d", *l.endNearRows));
                }
                ++l.pagesJoined;
            } else if (l.movedRows > 0 && direct && measure && ratio > 0.25 && ratio < 4) {
                keyMover_->pointsPerPress *= ratio;
                log(fmt("keys_press_measured points=%f", keyMover_->pointsPerPress));
            }
            // The count goes on from what was joined: where the frames told a travel other than
            // the count, the next burst's count starts from there.
            keyMover_->setTravelled(joinedPixels_ / lastScale_);
        }
        l.noProgressSince.reset();
        l.movedRows = 0;
        l.cautiousSteps = l.pausedSince ? 3 : std::max(0, l.cautiousSteps - 1);
        l.pausedSince.reset();
        if (l.moverWorked && !pagePosition) l.paceFactor = std::max(0.35, l.paceFactor * 0.8);
        l.hasJoined = true;
        bookkeeping();
        showJoin(false);
        endCheck(generation, barValue);
        l.moverWorked = false;
        if (barValue) l.lastBarValue = *barValue;
        if (keyMover_ && l.endProbeStopped) {
            l.endProbeStopped = false;
            log("keys_end_probe stopped_short");
            keysEndLook(generation, l.boxRows);
            return;
        }
        next();
        return;
    }
    case StitchResult::Kind::paused: {
        if (result.reason == PauseReason::pixelLimit) {
            if (scroller_) scroller_->stop();
            pause(pauseTitle(result.reason), "pixelLimit");
            finishEarly("Stopped at the size limit");
            bookkeeping();
            next();
            return;
        }
        if (usesPosition_ && l.movedRows == 0) {
            next();
            return;
        }
        if (keyMover_ && !l.hasJoined && result.reason == PauseReason::contentChanged && l.firstFrameRetakes < maxFirstFrameRetakes) {
            // Nothing is joined yet and the first step's frame matches nothing of the first frame:
            // the first frame may show the page before it had drawn itself (a browser on a busy
            // machine paints a large image late, after the frames stood still long enough for
            // the start). Every later frame would be held against it and refused; the page is
            // taken back to its top and the capture starts from a first frame taken there again.
            keysRetakeFirstFrame(generation);
            return;
        }
        if (keyMover_) {
            l.refusedSinceJoin = true;
            l.refusedReason = result.reason;
        }
        if (keyMover_ && l.pagingAllowed && l.pageBackedOff < maxPageBackOffPresses && (keyMover_->lastWasPage || l.pageBackedOff > 0)) {
            // A page step whose frames the join could not prove (the rows left to join on may all
            // look alike): an Up press gives the frames more rows to agree on, and the join tries
            // again from there; a second one where that was not enough. One at a time, so a page
            // whose join needs one press's rows more does not page two presses short for the rest
            // of the capture.
            keyMover_->backOffPage(1);
            l.movedRows = std::max(0, l.movedRows - static_cast<int>(std::lround(keyMover_->pointsPerPress * lastScale_)));
            ++l.pageBackedOff;
            l.backOffFrom = frame;
            l.lastStitchResult = result;
            log(fmt("keys_page_backed_off presses=%d reason=%s", l.pageBackedOff, std::string(rawValue(result.reason)).c_str()));
            next();
            return;
        }
        if (keyMover_ && l.pageBackedOff > 0) {
            // Not even then: bursts for the rest of the capture.
            l.pageBackedOff = 0;
            stopPaging(std::string(rawValue(result.reason)));
        }
        if (!l.pausedSince) l.pausedSince = now;
        if (l.cautiousSteps == 0) l.cautiousSteps = 3;
        if (settled) {
            if (pagePosition) {
                if (now - *l.pausedSince >= 2) showStatus({"Waiting\u2026", CaptureStatus::Tone::held, std::nullopt});
                if (now - l.travelResetAt > 3 && now - l.moverBusyAt > 2) {
                    l.movedRows = 0;
                    l.travelResetAt = now;
                }
                if (now - l.pageLagLoggedAt >= 1 && startTop_) {
                    l.pageLagLoggedAt = now;
                    log(fmt("page_lag moved=%ld joined=%ld waited=%ld", static_cast<long>(*pagePosition - *startTop_), long(joinedPixels_),
                            static_cast<long>(now - *l.pausedSince)));
                }
            }
            const double limit = pagePosition ? 30 : 2;
            if (now - l.moverBusyAt >= 1 && now - *l.pausedSince >= limit) {
                if (scroller_) scroller_->stop();
                pause(pauseTitle(result.reason), std::string(rawValue(result.reason)));
                l.pausedSince.reset();
                finishEarly("Stopped early, the content kept changing");
            }
        }
        bookkeeping();
        next();
        return;
    }
    case StitchResult::Kind::unchanged: {
        if (!l.noProgressSince) l.noProgressSince = now;
        const double t = now - *l.noProgressSince;
        if (!l.hasJoined && barAtEnd() && t >= noProgressLimit(true)) {
            alreadyAtEnd();
        } else if (t >= noProgressLimit(l.hasJoined)) {
            noProgressOutcome();
        }
        bookkeeping();
        next();
        return;
    }
    case StitchResult::Kind::started:
    case StitchResult::Kind::moving:
        bookkeeping();
        next();
        return;
    }
}

void ScrollingCaptureController::keysRetakeFirstFrame(std::uint64_t generation) {
    Loop& l = *loop_;
    const int retakes = l.firstFrameRetakes + 1;
    std::optional<PixelFrame> replaced = l.firstFrame;
    log(fmt("keys_first_frame_retake count=%d", retakes));
    // The engine holds the first frame and the box the refused join set from it: a fresh one takes
    // the new first frame (nothing else was joined, so nothing is lost).
    onWorker<int>(
        [](ScrollWorker& w) {
            const bool flipped = w.engine.outputFlipped;
            w.engine = ProvenEngine(w.engine.givenScrollbar, w.engine.scale);
            w.engine.outputFlipped = flipped;
            return 0;
        },
        [this, generation, retakes, replaced = std::move(replaced)](int) mutable {
            if (!isCurrentStep(generation) || !loop_ || !keyMover_) return;
            // A fresh mover: its count, its reads and its first short bursts start again from the
            // top. What the old one still has on its way is dropped when it answers.
            auto mover = std::make_shared<KeyMover>(targetPID_, scrollHome_, options_.desktop, options_.clock, options_.postToOwner);
            mover->webArea = keyMover_->webArea;
            mover->pointsPerPage = keyMover_->pointsPerPage;
            keyMover_->stop();
            keyMover_ = mover;
            scroller_ = mover;
            loop_ = std::make_unique<Loop>();
            loop_->generation = generation;
            loop_->firstFrameRetakes = retakes;
            loop_->retakenFirstFrame = std::move(replaced);
            showLiveStatus();
            const auto before = source_ ? source_->latestFrame() : std::nullopt;
            keysTopPresses_ = 1;
            commandUpToTop();
            keysTopWait(generation, before, options_.clock->now(), [this, generation] { beginStartGate(generation); });
        });
}

// ------------------------------------------------------------------ joins

void ScrollingCaptureController::joinLanded(std::uint64_t generation, const StitchResult& result) {
    --joinsInFlight_;
    // After Save image or Return the loop no longer acts on its joins, but a join that was on the
    // worker then still laid its rows: they count for the last join's known travel.
    if (!isCurrentStep(generation) && result.kind == StitchResult::Kind::appended) joinedPixels_ += static_cast<int>(result.pixels);
}

void ScrollingCaptureController::joinFrame(PixelFrame frame, std::optional<int> requested, bool settled, std::optional<StitchResult> previous,
                                           std::function<void(StitchResult)> then, AddHints hints) {
    hints.settled = settled;
    if (requested) hints.expected = *requested;
    else hints.noExpectation = true;
    // This join may set or widen the box: the next look asks the worker for it.
    if (loop_) loop_->boxFromJoin = false;
    onWorker<std::pair<StitchResult, std::array<double, 4>>>(
        [frame, hints](ScrollWorker& w) {
            const StitchResult r = w.engine.add(w.engineFrame(frame), hints);
            return std::make_pair(r, std::array<double, 4>{double(w.engine.outputHeight()), double(w.engine.lastDelta), w.engine.lastConfidence,
                                                           double(w.engine.refusedForDistance)});
        },
        [this, requested, previous, then](std::pair<StitchResult, std::array<double, 4>> out) {
            const auto& [result, v] = out;
            if (!previous || !(*previous == result))
                log(fmt("stitch result=%s height=%ld delta=%ld confidence=%f requested=%ld refusedForDistance=%ld", toString(result).c_str(),
                        long(v[0]), long(v[1]), v[2], long(requested.value_or(-1)), long(v[3])));
            then(result);
        });
}

} // namespace quillora::scrolling::controller

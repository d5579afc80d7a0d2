// The auto-scroll loop: one pass at a time on the owner's clock, each step asked of the page's
// mover, its settling checked, and a pass while the capture is paused.
#include "ControllerParts.h"

namespace quillora::scrolling::controller {

// ------------------------------------------------------------------ one pass

void ScrollingCaptureController::pass(std::uint64_t generation, bool restoreLiveStatus) {
    if (!isCurrentStep(generation) || !loop_) {
        if (scroller_) scroller_->stop();
        return;
    }
    Loop& l = *loop_;
    auto& desktop = *options_.desktop;
    const double now = options_.clock->now();
    if (now - l.loopStartedAt > 300) pause("5-minute limit", "time_limit");
    if (!automatic_) {
        pendingRequested_.reset();
        scrolledByHand_ = true;
        after(0.06, [this, generation] { pausedPass(generation); });
        return;
    }
    // While a burst's frames are watched the window is asked about less often; before a burst it
    // is asked each pass.
    const bool watching = keyMover_ && l.movedRows >= 1;
    if (!watching || now - l.windowsCheckedAt >= watchedWindowCheckSeconds) {
        WindowCheck window = checkTargetWindow();
        if (window == WindowCheck::closed) {
            targetWindowClosed();
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        // A window coming back from another desktop or from being minimised glides into its place
        // (the window manager's own animation): for a second it is still returning, not moved.
        if (window == WindowCheck::hidden) l.returningUntil = now + 1.0;
        else if (window != WindowCheck::inPlace && now < l.returningUntil) window = WindowCheck::hidden;
        if (window == WindowCheck::moved || window == WindowCheck::resized) {
            if (scroller_) scroller_->resetRequest();
            pause(windowChangeTitle(window), "target_changed");
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        // A window on another desktop, or minimised, is out of the user's sight as when another
        // application is in front: the capture waits until it is back.
        if (window == WindowCheck::hidden || desktop.frontmostPid() != targetPID_) {
            if (scroller_) scroller_->resetRequest();
            // The user is typing elsewhere: the page keys are theirs until the target is back in front.
            desktop.holdKeys(false);
            holdWithStatus("Switch back", "target_unfocused");
            after(0.1, [this, generation, restoreLiveStatus] { pass(generation, restoreLiveStatus); });
            return;
        }
        desktop.holdKeys(true);
        if (areaCovered()) {
            if (scroller_) scroller_->resetRequest();
            if (!l.coveredSince) l.coveredSince = now;
            if (now - *l.coveredSince >= 1.5) holdWithStatus("Window covered", "target_obstructed");
            after(0.1, [this, generation, restoreLiveStatus] { pass(generation, restoreLiveStatus); });
            return;
        }
        l.coveredSince.reset();
        l.windowsCheckedAt = now;
        // The user may have dragged the pill: the hold lets the pointer through where it is now.
        refreshHoldExempt();
    }
    if (scrollBar_ && barGone(generation)) {
        pageGone_ = true;
        if (scroller_) scroller_->stop();
        pause("Content changed", "page_gone");
        finishEarly("Stopped, the content changed");
        after(0, [this, generation] { pass(generation, false); });
        return;
    }
    pointerAndStatus(generation, restoreLiveStatus);
}

void ScrollingCaptureController::pointerAndStatus(std::uint64_t generation, bool restoreLiveStatus) {
    Loop& l = *loop_;
    const double now = options_.clock->now();
    const bool wheel = !usesPosition_;
    // The loop does not take the pointer while the user is moving it near the pill or the park spot.
    if (handBusyNearPark()) {
        after(0.1, [this, generation, restoreLiveStatus] { pass(generation, restoreLiveStatus); });
        return;
    }
    if (!pointerPlaced_) {
        ensurePointerPlaced(generation, [this, generation, restoreLiveStatus] {
            if (!isCurrentStep(generation) || !loop_) return;
            pointerAndStatus(generation, restoreLiveStatus);
        });
        return;
    }
    const auto pointer = options_.desktop->pointer();
    if (pointer && (!l.lastPointer || std::hypot(pointer->x - l.lastPointer->x, pointer->y - l.lastPointer->y) > 1)) {
        // Not where the capture put it (beyond rounding): the hand moved it, also where the hold
        // cannot watch the pointer itself.
        if (l.lastPointer) hand_->moved(*pointer, now);
        l.lastPointer = pointer;
    }
    if (wheel && stage_ && pointer) {
        if (auto pill = stage_->pillRect(); pill && pill->contains(*pointer)) {
            if (scroller_) scroller_->resetRequest();
            l.noProgressSince.reset();
            showStatus({"Paused", CaptureStatus::Tone::held, std::nullopt});
            after(0.1, [this, generation] { pass(generation, true); });
            return;
        }
    }
    if (wheel && !pointerInArea()) {
        if (scroller_) scroller_->resetRequest();
        // The wheel cannot reach the page while the pointer is away: that time is no standstill
        // of the page's (counted on, it ended the capture as the page's end once the hand let go).
        l.noProgressSince.reset();
        if (hand_->stillFor(1.5, now)) {
            hand_->rearm();
            ensurePointerPlaced(generation, [this, generation] { pass(generation, true); });
        } else {
            showStatus({"Paused", CaptureStatus::Tone::held, std::nullopt});
            after(0.1, [this, generation] { pass(generation, true); });
        }
        return;
    }
    if (restoreLiveStatus) showLiveStatus();
    // Before the first frame there is nothing to step from, even while the feed shows life.
    if (source_ && (source_->secondsSinceLastFrame() > 1.0 || source_->frameCount() == 0)) {
        if (scroller_) scroller_->resetRequest();
        // Held, not waiting: the capture so far can still be saved while the feed is silent.
        showStatus({"Waiting\u2026", CaptureStatus::Tone::held, std::nullopt});
        after(0.2, [this, generation] { pass(generation, false); });
        return;
    }
    stepRequest(generation);
}

namespace {
struct StepLook {
    std::optional<std::int64_t> box;
    // The fewest Up presses behind a Page Down that leave rows able to prove the step.
    std::optional<int> pageLess;
};
} // namespace

void ScrollingCaptureController::stepRequest(std::uint64_t generation) {
    // The rows a page step leaves to join on are those at the foot of the last joined frame: they
    // are looked at once a join, before the next page step. A Page Down alone leaves the fewest;
    // Up presses behind it (each costs the glide a press's time) only where those rows could not
    // prove the step: a blank margin, a block of one colour, rows that repeat.
    std::optional<std::pair<double, double>> pageLook;
    if (keyMover_ && loop_ && loop_->hasJoined && loop_->pagingAllowed && loop_->pageLessLookedAt != joinedPixels_)
        pageLook = std::pair{keyMover_->pointsPerPage * lastScale_, keyMover_->pointsPerPress * lastScale_};
    auto onLook = [this, generation, looked = joinedPixels_](StepLook look) {
        if (!isCurrentStep(generation) || !loop_) return;
        Loop& l = *loop_;
        const std::optional<std::int64_t> box = look.box;
        if (keyMover_ && look.pageLess) {
            l.pageLessLookedAt = looked;
            const int presses = std::min(*look.pageLess + keyMover_->pageLessLearned, maxPageLessPresses);
            if (presses != keyMover_->pageLessPresses) log(fmt("keys_page_up_presses n=%d", presses));
            keyMover_->pageLessPresses = presses;
        }
        const int boxHeight = box ? static_cast<int>(*box) : static_cast<int>(l.firstFrame->height());
        l.boxRows = boxHeight;
        l.boxFromJoin = box.has_value();
        // The keys route moves as far as the next join can prove: most of a view, keeping the
        // overlap the frames are matched on (a browser runs a burst further or shorter than
        // counted, and the join goes by the frames, not the count). Until the first join has
        // measured a press its steps stay short.
        const bool longKeys = keyMover_ && l.hasJoined;
        const int percent = l.cautiousSteps > 0 ? 25 : longKeys ? keysStepPercent : usesPosition_ ? 25 : 45;
        int stepRows = boxHeight * percent / 100;
        // After a return to the last join the same burst from there would land on the same
        // spot the join could not take: each return makes the step a different, shorter one.
        if (keyMover_ && l.returnsSinceJoin > 0) stepRows = stepRows * 2 / (2 + l.returnsSinceJoin);
        // Once the frames have been joined, a step is one Page Down where the join can
        // measure it (the Up presses behind it keep it inside what the join proves).
        if (keyMover_) {
            const int pageRows = static_cast<int>(std::lround(keyMover_->pageStepPoints() * lastScale_));
            const int provable = provableStepRows(boxHeight);
            keyMover_->paging = longKeys && l.pagingAllowed && l.cautiousSteps == 0 && l.returnsSinceJoin == 0 && pageRows >= 1 &&
                                pageRows <= provable;
            if (keyMover_->paging) stepRows = pageRows;
            // After a page step met the end, one burst takes back what the Up presses behind
            // it gave, and one press more (half a press over, so the count of presses is not
            // rounded down): at the end that press moves nothing, and the burst itself shows
            // the page stands there. A Page Down with no Up presses behind it left nothing
            // below: the burst is that one press.
            if (!keyMover_->paging && l.endNearRows)
                stepRows = *l.endNearRows + static_cast<int>(std::lround(keyMover_->pointsPerPress * lastScale_ * 3 / 2));
            keyMover_->unreadBursts = !keyMover_->paging && l.endNearRows && l.hasJoined;
            // A page step taken back a little waits for its join; no further keys meanwhile.
            if (l.pageBackedOff) stepRows = l.movedRows;
        }
        const int travelAtRequest = l.movedRows;
        if (l.movedRows + 8 < stepRows) {
            if (scroller_) {
                const double distance = (stepRows - l.movedRows) / lastScale_;
                const double x = boxHeight / lastScale_ * 0.45;
                const double c = x < 180 ? 180 : std::min(x, 420.0);
                scroller_->move(l.paceFactor * c, distance);
            }
        } else if (scroller_) {
            l.moverWorked = l.moverWorked || scroller_->isBusy();
            scroller_->resetRequest();
        }
        // A page step's glide is watched closely: its frames are joined as soon as one shows
        // the step, and the next step waits on that look (the feed reads a change as the
        // window draws it, up to 60 a second; a look every 70 ms saw the glide's end up to
        // 0.1 s late, each step, and one
        // every 10 ms met the glide's last frame 13 ms after the feed had it, on average, where
        // one every 4 ms meets it after 7). A look costs little between the feed's frames (the
        // frame in hand is the one looked at last). The next Page Down still waits for the
        // window to stop drawing (pageKeyAfterGlideSeconds): sent as soon as the glide's last
        // frame was met, the browser dropped it now and then.
        const bool glide = keyMover_ && keyMover_->lastWasPage && l.movedRows >= 1;
        // A burst of presses settles at a time the mover set: it is looked at then, not up
        // to a look's length after (its read of the page's elements and its join wait on it).
        // While it settles its frames are watched at the feed's pace: one that shows its whole
        // count and stands ends the settle.
        double nextLook = glide ? 0.004 : 0.07;
        if (keyMover_ && !glide && keyMover_->isSettling())
            nextLook = std::clamp(keyMover_->settleUntil - options_.clock->now(), 0.01, l.movedRows >= 1 ? 0.025 : nextLook);
        after(nextLook, [this, generation, boxHeight, stepRows, travelAtRequest] {
            settleCheck(generation, boxHeight, stepRows, travelAtRequest);
        });
    };
    // The box as the last join's answer brought it: the look goes on without a round trip to the
    // worker while a burst's frames are watched (the foot's rows were looked at), or where the Up
    // presses were looked at right behind the join that set these rows.
    if (keyMover_ && loop_ && loop_->boxFromJoin) {
        const auto& ahead = loop_->pageLessAhead;
        const bool aheadFits =
            pageLook && ahead && ahead->joined == joinedPixels_ && ahead->page == pageLook->first && ahead->press == pageLook->second;
        if ((!pageLook && loop_->movedRows >= 1) || aheadFits) {
            StepLook look;
            look.box = loop_->boxRows;
            if (aheadFits) look.pageLess = ahead->presses;
            onLook(look);
            return;
        }
    }
    onWorker<StepLook>([pageLook](ScrollWorker& w) {
        StepLook look;
        if (!w.engine.box) return look;
        look.box = static_cast<std::int64_t>(w.engine.box->height);
        if (pageLook) {
            look.pageLess = upPressesForPageStep(w.engine, pageLook->first, pageLook->second);
        }
        return look;
    },
                       onLook);
}

void ScrollingCaptureController::settleCheck(std::uint64_t generation, int boxHeight, int stepRows, int travelAtRequest) {
    if (!isCurrentStep(generation) || !automatic_ || !loop_) {
        after(0, [this, generation] { pass(generation, false); });
        return;
    }
    Loop& l = *loop_;
    const double now = options_.clock->now();
    double moved = 0;
    if (scroller_) {
        if (scroller_->isBusy()) l.moverBusyAt = now;
        moved = scroller_->drainMoved();
    }
    const int rows = static_cast<int>(roundAway(moved * lastScale_));
    l.movedRows += rows;
    pendingRequested_ = l.movedRows;
    l.reportedTotal += moved * lastScale_;
    // When the feed last looked at the screen, asked before the frame: a frame that came after
    // this look is the one read below, so the look never vouches for a frame it did not see.
    const double feedLookedAt = source_ ? now - source_->secondsSinceLastFrame() : now;
    auto frame = source_ ? source_->latestFrame() : std::nullopt;
    if (!frame) {
        pause("Screen stopped", "stream_stalled");
        after(0, [this, generation] { pass(generation, false); });
        return;
    }
    if (keyMover_) {
        if (moved > 0) l.lastMovedAt = now;
        if (l.timedBurstAt != keyMover_->burstStartedAt) {
            l.timedBurstAt = keyMover_->burstStartedAt;
            l.firstChangeAt.reset();
            l.settledAt.reset();
            l.burstTimed = false;
            l.pagePollFrame.reset();
        }
        // A back-off's Up press moves the page from the frame its refused join showed; a step
        // from the last join.
        const bool backingOff = keyMover_->lastWasPage && l.pageBackedOff > 0 && l.backOffFrom;
        PixelFrame& from = backingOff ? *l.backOffFrom : *l.lastJoinFrame;
        const bool changed = !(*frame == from);
        // The feed may bring the same pixels in a new buffer: kept as the one in hand, the next
        // look at that buffer compares at once instead of byte by byte.
        if (!changed) from = *frame;
        if (!l.firstChangeAt && changed) {
            l.firstChangeAt = now;
            // The frame came when the feed delivered it, which may be well before this look.
            const auto drawnAt = source_ ? source_->latestFrameAt() : std::nullopt;
            l.slowestReaction = std::max(l.slowestReaction, (drawnAt ? std::min(*drawnAt, now) : now) - l.timedBurstAt);
        }
        // Still for pageStillSeconds as the feed saw it: from the check that first met this frame
        // to the feed's last look, which finds the window undamaged or brings the same pixels. On a
        // busy machine the feed looks less often and the wait grows with it; a check that meets
        // one frame twice between the feed's looks proves nothing.
        const bool same = l.pagePollFrame && *l.pagePollFrame == *frame;
        if (same) l.pagePollFrame = *frame;
        const bool still = same && feedLookedAt - l.pagePollSince >= pageStillSeconds;
        if (keyMover_->lastWasPage && !same) {
            l.pagePollFrame = *frame;
            l.pagePollSince = now;
            l.pagePollTravelAsked = false;
            l.pagePollNearCount = false;
        }
        // A burst of presses settles by the time the mover gave it, made for a browser that
        // moves later or further than counted. A browser's line glide ends on its count: a frame
        // that shows the burst's whole counted travel and stands for a look of the feed's past
        // the one that brought it (a glide still on its way draws again within that) ends the
        // wait; the burst is judged as it would be at its settle time.
        if (!keyMover_->lastWasPage && l.movedRows >= 1 && keyMover_->settlingByTimeAlone() && changed) {
            if (!same) {
                l.pagePollFrame = *frame;
                l.pagePollSince = now;
                l.pagePollTravelAsked = false;
            } else if (!l.pagePollTravelAsked && feedLookedAt - l.pagePollSince >= pageSecondLookSeconds) {
                l.pagePollTravelAsked = true;
                const PixelFrame f = *frame;
                const int travel = l.movedRows;
                const double burst = keyMover_->burstStartedAt;
                onWorker<std::optional<std::int64_t>>(
                    [f, travel](ScrollWorker& w) { return w.engine.travelShown(w.engineFrame(f), travel, 0); },
                    [this, generation, boxHeight, stepRows, travelAtRequest, burst, travel](std::optional<std::int64_t> shown) {
                        if (!isCurrentStep(generation) || !loop_ || !keyMover_) return;
                        if (shown == travel && keyMover_->burstStartedAt == burst && keyMover_->settlingByTimeAlone()) {
                            keyMover_->endSettle();
                            log("keys_burst_settled by=travel");
                            settleCheck(generation, boxHeight, stepRows, travelAtRequest);
                            return;
                        }
                        after(0, [this, generation] { pass(generation, false); });
                    });
                return;
            }
        }
        if (keyMover_->isSettling()) {
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        // A page step's glide may begin late and run long on a busy machine: it counts as settled
        // once its frames have changed and then stood still, or a good while after the key (a page
        // that took no Page Down, or one that keeps changing, is then judged as it stands).
        // A back-off's Up press the frames have not shown in the time any key of this capture had
        // to show (six times the slowest, half a second to a second), counted from when it went
        // out (it may have waited for keys the user held), was not taken: a browser drops now and
        // then a key that reaches it as a glide ends. It goes again below.
        const bool backOffLost = backingOff && !changed && keyMover_->burstSentAt >= keyMover_->burstStartedAt &&
                                 now - keyMover_->burstSentAt >= endLookSeconds(l.slowestReaction);
        if (keyMover_->lastWasPage && l.movedRows >= 1 && !(changed && still) && !backOffLost && now - keyMover_->burstStartedAt < 1.5) {
            // A frame a row or two off the count may be the glide's last frame but one: it is
            // joined once the feed has looked again and found it unchanged.
            if (same && l.pagePollNearCount && feedLookedAt - l.pagePollSince >= pageSecondLookSeconds) {
                log("keys_page_settled by=travel_second_look");
                pageStepSettled(generation, *frame, boxHeight);
                return;
            }
            // A glide ends on its step: a frame that shows the last join moved by exactly the
            // counted page needs no still wait (the join still goes by what the frames show). A
            // count learned on a busy machine can be a row or two off the page's step; a frame
            // that shows the travel there waits for the feed's next look instead.
            if (changed && !l.pagePollTravelAsked) {
                l.pagePollTravelAsked = true;
                const PixelFrame f = *frame;
                const int travel = l.movedRows;
                const double burst = keyMover_->burstStartedAt;
                onWorker<std::optional<std::int64_t>>(
                    [f, travel](ScrollWorker& w) { return w.engine.travelShown(w.engineFrame(f), travel, pageCountSlackRows); },
                    [this, generation, f, boxHeight, burst, travel](std::optional<std::int64_t> shown) {
                        if (!isCurrentStep(generation) || !loop_ || !keyMover_) return;
                        const bool current = keyMover_->lastWasPage && keyMover_->burstStartedAt == burst && !keyMover_->isSettling();
                        if (current && shown == travel) {
                            log("keys_page_settled by=travel");
                            // The frame may be the glide's last, drawn as the browser ends it:
                            // the next Page Down waits until the window has drawn nothing for
                            // a while (the feed brings a frame each time it draws).
                            const double now = options_.clock->now();
                            const auto drawnAt = source_ ? source_->latestFrameAt() : std::nullopt;
                            keyMover_->pageNotBefore = (drawnAt ? std::min(*drawnAt, now) : now) + pageKeyAfterGlideSeconds;
                            // A frame that shows the last join moved by the step has changed: it
                            // goes to its join without another round on the worker to ask.
                            if (!loop_->settledAt) loop_->settledAt = options_.clock->now();
                            keysCheck(generation, f, boxHeight, false);
                            return;
                        }
                        if (current && shown && loop_->pagePollFrame && *loop_->pagePollFrame == f) loop_->pagePollNearCount = true;
                        after(0, [this, generation] { pass(generation, false); });
                    });
                return;
            }
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        if (l.movedRows < 1) {
            l.keysWithoutEffect = 0;
            joinRequest(generation, *frame, boxHeight);
            return;
        }
        const PixelFrame f = *frame;
        if (backingOff && !changed && l.backOffResends < maxBackOffResends) {
            // The page never showed the back-off's Up press in the time its keys take to show: it
            // did not take it (a key the user pressed at that moment went in its place, or the
            // browser dropped it). Joined as it stands, the frame would be held against a count
            // one press short, which a sparse page cannot prove. The press goes again, counted
            // once.
            ++l.backOffResends;
            l.settledAt.reset();
            log("keys_back_off_resent");
            keyMover_->resendBackOff();
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        if (keyMover_->lastWasPage) {
            pageStepSettled(generation, f, boxHeight);
            return;
        }
        if (!l.settledAt) l.settledAt = now;
        if (keyMover_->lastUnread) {
            // At the page's end the frames alone judge the burst.
            keysCheckFrame(generation, f, boxHeight);
            return;
        }
        // The burst is judged once the page's elements are in.
        readPageThen(generation, [this, generation, f, boxHeight] { keysCheckFrame(generation, f, boxHeight); });
        return;
    }
    if (usesPosition_) {
        if (moved > 0) {
            l.lastMovedAt = now;
            l.movedFrame = l.lastJoinFrame;
        }
        if (scroller_ && scroller_->isBusy()) {
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        if (!(!l.returnPosition && l.movedRows < 1)) {
            if (l.movedFrame && *frame == *l.movedFrame && now - l.lastMovedAt < 1.5) {
                after(0, [this, generation] { pass(generation, false); });
                return;
            }
        }
    }
    if (!(*frame == *l.lastJoinFrame)) {
        joinRequest(generation, *frame, boxHeight);
        return;
    }
    if (!scroller_ || scroller_->isBusy()) standstill(generation);
    else if (travelAtRequest + 8 >= stepRows) joinRequest(generation, *frame, boxHeight);
    else if (!l.pausedSince) standstill(generation);
    else joinRequest(generation, *frame, boxHeight);
}

// A page step that stands is judged and joined by its frame alone; the page's elements are not
// read (the next page step waits for no read, and a way back to the join goes by the count).
void ScrollingCaptureController::pageStepSettled(std::uint64_t generation, PixelFrame f, int boxHeight) {
    Loop& l = *loop_;
    if (!l.settledAt) l.settledAt = options_.clock->now();
    // A page step that stood still short of its count, on a page that has taken Page Downs: where
    // its frame shows the page moved back by just its Up presses (or not at all, without them), the
    // browser dropped the Page Down and took the rest. The Page Down goes again, alone: from where
    // the page stands it lands where the step was counted to, and the step is judged as before.
    const int ups = keyMover_->lastPageUps;
    if (ups >= 0 && l.pagesJoined > 0 && l.pagingAllowed && l.pageResends < maxPageResends) {
        const auto upRows = static_cast<std::int64_t>(std::lround(ups * keyMover_->pointsPerPress * lastScale_));
        const double burst = keyMover_->burstStartedAt;
        struct Look {
            bool dropped = false, unchanged = false;
            // Rows the page stands above the last join, fewer than the Up presses' rows: the Page
            // Down met the end within them.
            std::optional<std::int64_t> metEndBack;
        };
        onWorker<Look>(
            [f, upRows](ScrollWorker& w) {
                const CaptureFrame frame = w.engineFrame(f);
                Look look;
                look.unchanged = w.engine.frameUnchanged(frame);
                look.dropped = upRows == 0 ? look.unchanged : w.engine.travelBackShown(frame, upRows, pageCountSlackRows).has_value();
                if (!look.dropped && !look.unchanged && upRows > 2 * pageCountSlackRows)
                    look.metEndBack = w.engine.travelBackShown(frame, upRows / 2, upRows / 2 - 1);
                return look;
            },
            [this, generation, f, boxHeight, burst, ups, upRows](Look look) {
                if (!isCurrentStep(generation) || !loop_ || !keyMover_) return;
                const bool current = keyMover_->burstStartedAt == burst && !keyMover_->isSettling();
                if (look.dropped && current) {
                    ++loop_->pageResends;
                    loop_->settledAt.reset();
                    log(fmt("keys_page_dropped ups=%d", ups));
                    keyMover_->resendPage();
                    after(0, [this, generation] { pass(generation, false); });
                    return;
                }
                if (look.metEndBack && current) {
                    // The Page Down met the page's end short of the Up presses' rows, and they
                    // took the page back above the last join: what the Page Down moved is all
                    // there is below that join. The step is no step; bursts take those rows and
                    // show the end, as after a page step that fell short.
                    Loop& l = *loop_;
                    const auto back = *look.metEndBack;
                    keyMover_->takeBackTravel((l.movedRows + static_cast<double>(back)) / lastScale_);
                    l.movedRows = 0;
                    l.settledAt.reset();
                    stopPaging("met_end");
                    l.pageShortRows = 0;
                    l.endNearRows = static_cast<int>(upRows - back);
                    log(fmt("keys_page_met_end back=%ld rows=%d", static_cast<long>(back), *l.endNearRows));
                    after(0, [this, generation] { pass(generation, false); });
                    return;
                }
                keysCheck(generation, f, boxHeight, look.unchanged);
            });
        return;
    }
    keysCheckFrame(generation, f, boxHeight);
}

// The burst is judged by whether its frame still shows what the last join took (asked of the worker).
void ScrollingCaptureController::keysCheckFrame(std::uint64_t generation, PixelFrame f, int boxHeight) {
    onWorker<bool>([f](ScrollWorker& w) { return w.engine.frameUnchanged(w.engineFrame(f)); },
                   [this, generation, f, boxHeight](bool unchanged) {
                       if (!isCurrentStep(generation) || !loop_) return;
                       keysCheck(generation, f, boxHeight, unchanged);
                   });
}

// A burst next to the page's end moved nothing, looked at twice: the page stands at its end. What
// the burst counted is taken back, as it moved nothing.
void ScrollingCaptureController::keysEndConfirmed(std::uint64_t generation, PixelFrame frame) {
    keyMover_->takeBackTravel(loop_->movedRows / lastScale_);
    loop_->movedRows = 0;
    if (keysEndUnproven()) {
        keysEndRefused(generation, std::move(frame));
        return;
    }
    log("keys_end_confirmed");
    keysEnd(generation, std::move(frame));
}

// The frames are looked at once more a while after the burst's last press (endLookSeconds):
// unchanged, the page stands at its end; changed, the burst was drawn late and its frame is judged
// as any other. The look is at the feed's latest frame also where that while has passed: the frame
// in hand was read when the burst settled, which may have been well within it.
void ScrollingCaptureController::keysEndLook(std::uint64_t generation, int boxHeight) {
    const double waited = options_.clock->now() - keyMover_->burstSentAt;
    const double look = endLookSeconds(loop_->slowestReaction);
    log(fmt("keys_end_look ms=%ld", static_cast<long>(std::lround(look * 1000))));
    after(std::max(0.0, look - waited), [this, generation, boxHeight] {
        if (!isCurrentStep(generation) || !loop_ || !keyMover_) return;
        auto latest = source_ ? source_->latestFrame() : std::nullopt;
        if (!latest) {
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        const PixelFrame f = *latest;
        onWorker<bool>([f](ScrollWorker& w) { return w.engine.frameUnchanged(w.engineFrame(f)); },
                       [this, generation, f, boxHeight](bool unchanged) {
                           if (!isCurrentStep(generation) || !loop_) return;
                           if (unchanged) keysEndConfirmed(generation, f);
                           else keysCheck(generation, f, boxHeight, false);
                       });
    });
}

// Frames that stopped changing prove the page's end only where everything the keys moved was
// joined: a frame refused since the last join left rows out of the image, and a count of presses
// standing past the joined rows (the bursts that moved nothing already taken back) says the page
// went on where the frames did not follow (its keys or its drawing stopped, not its page).
bool ScrollingCaptureController::keysEndUnproven() const {
    if (!loop_ || !keyMover_) return false;
    if (loop_->refusedSinceJoin) return true;
    if (!startTop_) return false;
    return keyMover_->travelled * lastScale_ - *startTop_ - joinedPixels_ > 8;
}

// What looked like the page's end is not proven: the page is taken back to the last joined spot
// (Up presses, as after a burst that ran away), where the bursts start again shorter; once no
// return is left, or there is nothing to go back by, the capture stops early as for joins refused
// for too long, paused for the refused join's reason. Its image is not verified unless its last
// screen is joined.
void ScrollingCaptureController::keysEndRefused(std::uint64_t generation, PixelFrame frame) {
    if (keyMover_ && keyMover_->lastUnread) {
        // The way back goes by where the page's elements stand: bursts at the end went without a
        // read, so they are read first.
        readPageThen(generation, [this, generation, frame = std::move(frame)]() mutable { keysEndRefused(generation, std::move(frame)); });
        return;
    }
    Loop& l = *loop_;
    const double now = options_.clock->now();
    const long ahead = startTop_ ? roundAway(keyMover_->travelled * lastScale_ - *startTop_) - joinedPixels_ : 0L;
    log(fmt("keys_end_unproven joined=%d ahead=%ld refused=%s", joinedPixels_, ahead,
            l.refusedSinceJoin ? std::string(rawValue(l.refusedReason)).c_str() : "none"));
    if (returnToJoin()) {
        ++l.returnsSinceJoin;
        l.keysWithoutEffect = 0;
        restartFromTheReturn(now);
        after(0.2, [this, generation, frame] {
            if (!loop_) return;
            loop_->lastJoinFrame = frame;
            pass(generation, false);
        });
        return;
    }
    keysStopUnproven();
    after(0, [this, generation] { pass(generation, false); });
}

void ScrollingCaptureController::keysStopUnproven() {
    Loop& l = *loop_;
    endUnproven_ = true;
    const PauseReason reason = l.refusedSinceJoin ? l.refusedReason : PauseReason::ambiguousOverlap;
    if (scroller_) scroller_->stop();
    pause(pauseTitle(reason), std::string(rawValue(reason)));
    l.pausedSince.reset();
    finishEarly("Stopped early, the content kept changing");
}

// Whether the last burst of keys did anything: the picture changed, or the page's elements moved.
void ScrollingCaptureController::keysCheck(std::uint64_t generation, PixelFrame frame, int boxHeight, bool unchanged) {
    Loop& l = *loop_;
    auto next = [this, generation] { after(0, [this, generation] { pass(generation, false); }); };
    if (!keyMover_) {
        next();
        return;
    }
    const bool page = keyMover_->lastWasPage;
    // Once the rows a page step's Up presses gave back below the end are joined, the frames alone
    // judge a burst: the page's elements may still show the glide of the burst before (a
    // browser's accessibility tree follows its scrolling late), which is no move of this one.
    const bool endRowsJoined = l.endNearRows && *l.endNearRows == 0 && l.hasJoined;
    // A burst that went without reads is owed the rows the Up presses behind the page step gave
    // back: frames that show none of them show a screen that stopped, not the end (the join,
    // held against the count, refuses them; the bursts after that refusal tell no end).
    const bool movedByCount = keyMover_->lastUnread && l.endNearRows && *l.endNearRows > 0 && !l.refusedSinceJoin;
    if (!unchanged || (!page && !endRowsJoined && (movedByCount || keyMover_->pageMoved()))) {
        if (l.movedRows >= 1) {
            l.lastStepRequested = l.movedRows / lastScale_;
            // A page step is measured by the join alone.
            l.lastStepMeasured = page ? std::nullopt : keyMover_->measureTravel();
            l.lastStepJoined.reset();
            log(fmt("keys_step counted=%ld measured=%ld", roundAway(*l.lastStepRequested), l.lastStepMeasured ? roundAway(*l.lastStepMeasured) : -1L));
        }
        l.keysWithoutEffect = 0;
        joinRequest(generation, std::move(frame), boxHeight);
        return;
    }
    if (page && l.pagingAllowed) {
        // The page took no Page Down (it may hold the key for a control of its own, or stand at
        // its end): bursts of Down go on from here and tell which.
        keyMover_->takeBackTravel(l.movedRows / lastScale_);
        l.movedRows = 0;
        stopPaging("no_effect");
        next();
        return;
    }
    if (l.endNearRows && l.hasJoined) {
        // A page step met the end and the keys since moved the page as counted: a burst that now
        // moves nothing stands at the end, with the focus the page had a moment ago. A busy
        // browser may draw a burst late (a page step can also fall short mid-page there), so the
        // frames are looked at once more a second after the last press before the end is taken.
        keysEndLook(generation, boxHeight);
        return;
    }
    const int n = l.keysWithoutEffect + 1;
    if (n <= 2) {
        // The page may have lost the keyboard focus: take it again and press once more.
        keyMover_->focusPage();
        l.keysWithoutEffect = n;
        next();
        return;
    }
    keyMover_->takeBackTravel(l.movedRows / lastScale_);
    l.movedRows = 0;
    if (l.hasJoined) {
        if (keysEndUnproven()) keysEndRefused(generation, std::move(frame));
        else keysEnd(generation, std::move(frame));
        return;
    }
    // Keys never moved this page: the wheel takes over for the rest of the capture.
    log("route=wheel keys_did_nothing");
    keyMover_.reset();
    usesPosition_ = false;
    startTop_.reset();
    pointerPlaced_ = false;
    restProbed_ = false;
    makeWheelScroller();
    next();
}

// Three bursts in a row moved nothing after rows were joined: the page is at its end. A last
// burst that moved less than it was counted may leave rows at the image's end that the page never
// showed: where its join took the count (the frames did not tell), the engine takes the excess
// off when its own measure agrees. A join that measured the frames added the page's real travel
// already; held against the count it would look short and lose rows that are right.
void ScrollingCaptureController::keysEnd(std::uint64_t generation, PixelFrame frame) {
    Loop& l = *loop_;
    auto done = [this, generation] {
        if (keyMover_) keyMover_->setTravelled(joinedPixels_ / lastScale_);
        endReached();
        after(0, [this, generation] { pass(generation, false); });
    };
    if (!l.lastStepRequested || !l.lastStepMeasured) {
        done();
        return;
    }
    const double added = l.lastStepJoined ? double(*l.lastStepJoined) : *l.lastStepRequested * lastScale_;
    const auto shortRows = static_cast<std::int64_t>(roundAway(added - *l.lastStepMeasured * lastScale_));
    if (shortRows <= 0) {
        done();
        return;
    }
    ++joinsInFlight_;
    onWorker<std::int64_t>([shortRows, frame](ScrollWorker& w) { return w.engine.trimShortLastStep(shortRows, w.engineFrame(frame)); },
                           [this, generation, done](std::int64_t trimmed) {
                               if (generation != generation_) return;
                               // The engine took the rows off whether or not the capture goes on.
                               --joinsInFlight_;
                               joinedPixels_ -= static_cast<int>(trimmed);
                               if (!isCurrentStep(generation) || !loop_) return;
                               log(fmt("last_step_short rows=%ld", static_cast<long>(trimmed)));
                               done();
                           });
}

void ScrollingCaptureController::stopPaging(const std::string& reason) {
    if (!loop_ || !loop_->pagingAllowed) return;
    loop_->pagingAllowed = false;
    if (keyMover_) keyMover_->paging = false;
    log(fmt("keys_paging_off reason=%s", reason.c_str()));
}

void ScrollingCaptureController::standstill(std::uint64_t generation) {
    Loop& l = *loop_;
    const double now = options_.clock->now();
    if (!l.noProgressSince) l.noProgressSince = now;
    const double t = now - *l.noProgressSince;
    auto next = [this, generation] { after(0, [this, generation] { pass(generation, false); }); };
    if (!l.hasJoined) {
        if (barAtEnd() && t >= noProgressLimit(true)) {
            alreadyAtEnd();
            next();
            return;
        }
        if (t >= 1 && !handTookOver() && pointerPlanIndex_ + 1 <= 2) {
            ++pointerPlanIndex_;
            l.noProgressSince.reset();
            l.movedRows = 0;
            ensurePointerPlaced(generation, [this, generation] { pass(generation, false); });
            return;
        }
    }
    if (t < noProgressLimit(l.hasJoined)) {
        next();
        return;
    }
    noProgressOutcome();
    next();
}

void ScrollingCaptureController::endCheck(std::uint64_t generation, std::optional<double>) {
    if (!scrollBar_ || !scroller_) return;
    // The bar is read after the join without waiting; the loop goes on meanwhile.
    readBar(generation, [this, generation](const BarReading& reading) {
        if (!isCurrentStep(generation) || !loop_ || !scroller_) return;
        if (reading.value && *reading.value >= 0.9999 && scroller_->endConfirmed()) endReached();
    });
}

void ScrollingCaptureController::pausedPass(std::uint64_t generation) {
    if (!isCurrentStep(generation) || !loop_) return;
    Loop& l = *loop_;
    const double now = options_.clock->now();
    auto next = [this, generation] { after(0, [this, generation] { pass(generation, false); }); };
    // A closed window ends a capture by hand too, whether or not the page moves.
    const WindowCheck window = checkTargetWindow();
    if (window == WindowCheck::closed) {
        targetWindowClosed();
        next();
        return;
    }
    auto frame = source_ ? source_->latestFrame() : std::nullopt;
    if (!frame) {
        next();
        return;
    }
    bool join = false, settled = false;
    if (l.lastSeenFrame && *frame == *l.lastSeenFrame) {
        l.frameChangingSince.reset();
    } else {
        if (!l.frameChangingSince) l.frameChangingSince = now;
        l.lastSeenFrame = *frame;
        if (now - *l.frameChangingSince <= 1.0) join = true;
    }
    if (!join) {
        if (l.lastSettledFrame && *frame == *l.lastSettledFrame) {
            next();
            return;
        }
        join = settled = true;
    }
    if (window != WindowCheck::inPlace) {
        // Put back where it was, the window's frames are joined again.
        if (window != WindowCheck::hidden) pause(windowChangeTitle(window), "target_changed");
        next();
        return;
    }
    const PixelFrame f = *frame;
    ++joinsInFlight_;
    joinFrame(f, std::nullopt, settled, l.lastStitchResult, [this, generation, f, settled](StitchResult result) {
        if (generation == generation_) joinLanded(generation, result);
        if (!isCurrentStep(generation) || !loop_) return;
        Loop& l = *loop_;
        if (settled) l.lastSettledFrame = f;
        if (result.kind == StitchResult::Kind::appended) {
            joinedPixels_ += static_cast<int>(result.pixels);
            l.refusedSinceJoin = false;
            endUnproven_ = false;
            showJoin(false);
            l.hasJoined = true;
        } else if (result.kind == StitchResult::Kind::paused && settled) {
            pause(pauseTitle(result.reason), std::string(rawValue(result.reason)));
        }
        l.lastStitchResult = result;
        after(0, [this, generation] { pass(generation, false); });
    });
}

} // namespace quillora::scrolling::controller

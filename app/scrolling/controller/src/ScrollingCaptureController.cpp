// The controller's life, the user's pick and the stage, the live feed's start, and the keys and
// the hand while a capture runs.
#include "ControllerParts.h"

namespace quillora::scrolling::controller {

ScrollingCaptureController::ScrollingCaptureController(ControllerOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = std::make_shared<QtLoopClock>();
    if (!options_.reaper) options_.reaper = std::make_shared<platform::OwnedThreads>();
    if (!options_.postToOwner) options_.postToOwner = [](std::function<void()> f) { f(); };
    // The selector holds the receiver; it forwards to us only while we exist.
    class Forward final : public ScrollTargetReceiver {
    public:
        Forward(ScrollingCaptureController* c, std::weak_ptr<bool> alive) : c_(c), alive_(std::move(alive)) {}
        void targetChosen(const cr::GRect& rect, const std::optional<cr::CaptureTarget>& target) override {
            if (auto a = alive_.lock(); a && *a) c_->targetChosen(rect, target);
        }
        void selectionCancelled() override {
            if (auto a = alive_.lock(); a && *a) c_->selectionCancelled();
        }

    private:
        ScrollingCaptureController* c_;
        std::weak_ptr<bool> alive_;
    };
    receiverHandle_ = std::make_shared<Forward>(this, alive_);
    corners_ = std::make_unique<WindowCornerReader>(
        [desktop = options_.desktop](std::uint32_t window) -> std::optional<double> {
            return desktop ? desktop->windowCornerRadius(window) : std::nullopt;
        },
        options_.postToOwner, options_.reaper);
}

ScrollingCaptureController::~ScrollingCaptureController() {
    *alive_ = false;
    // Whatever state the capture is in, the desktop gets its grabs, pointer and bar back.
    if (capturing_ || finishing_) {
        if (scroller_) scroller_->stop();
        restoreScrollAndPointer();
    }
    endScrollHold();
    removeKeyTap();
    if (selector_) selector_->close();
    // The feed's thread is let go without waiting for the screen read in hand: it is joined on
    // the reaper.
    if (source_) source_->stop();
    if (stage_) stage_->close();
    // The engine's thread is let go without waiting for the job in hand (the owner's thread never
    // waits on a join): queued jobs are dropped now, the thread is joined by the reaper, and answers
    // still on their way find the controller gone and do nothing.
    ScrollWorker::retire(std::move(worker_), *options_.reaper);
    ScrollWorker::retire(std::move(resolver_), *options_.reaper);
}

void ScrollingCaptureController::log(const std::string& line) const { logDefault(line); }

void ScrollingCaptureController::after(double seconds, Step step) {
    std::weak_ptr<bool> alive = alive_;
    options_.clock->after(seconds, [alive, step = std::move(step)] {
        if (auto a = alive.lock(); a && *a) step();
    });
}

// ------------------------------------------------------------------ request and pick

void ScrollingCaptureController::requestSelection() {
    log(fmt("selection_requested screenPermission=%s accessibility=%s", boolWord(true),
            boolWord(options_.desktop && options_.desktop->accessibilityTrusted())));
    if (capturing_ || finishing_ || resolving_) return;
    ++generation_;
    selectionMade_ = false;
    if (onSelectionWillStart) onSelectionWillStart();
    if (!options_.makeSelector) {
        if (onMessage) onMessage(QStringLiteral("Could not start screen capture. Check Screen Recording permission and try again."));
        return;
    }
    if (options_.desktop && options_.desktop->accessibilityTrusted()) options_.desktop->askForAccessibilityTrees();
    selector_ = options_.makeSelector(receiverHandle_);
    if (selector_ && options_.desktop) {
        // The windows' corners are read while the user picks: the selector's highlights and a
        // whole window's stage follow them.
        corners_->onRead = [this] { cornerRadiiRead(); };
        std::vector<std::uint32_t> ids;
        for (const auto& w : options_.desktop->windows())
            if (options_.ownPid == 0 || w.pid != options_.ownPid) ids.push_back(w.id);
        corners_->read(std::move(ids));
    }
    // A selector that is not up 8 s after the request (none could be made, or it never came on
    // screen) ends the request; a late pick then does nothing.
    const std::uint64_t generation = generation_;
    after(8, [this, generation] {
        if (generation != generation_ || (selector_ && selector_->isShowing()) || selectionMade_ || capturing_ || finishing_) return;
        ++generation_;
        // The request is over: a pick that still comes (from a selector late to show) is not taken.
        selectionMade_ = true;
        if (selector_) {
            selector_->close();
            selector_.reset();
        }
        if (onMessage) onMessage(QStringLiteral("Screen capture did not become ready. Try again."));
    });
    if (!selector_) {
        if (onMessage) onMessage(QStringLiteral("Could not start screen capture. Check Screen Recording permission and try again."));
    }
}

void ScrollingCaptureController::targetChosen(const cr::GRect& rect, const std::optional<cr::CaptureTarget>& target) {
    if (selectionMade_ || capturing_) return;
    selectionMade_ = true;
    selectedTarget_ = target;
    const std::uint64_t generation = generation_;
    targetSelected(rect, target, generation);
    if (selector_) {
        selector_->close();
        selector_.reset();
    }
}

void ScrollingCaptureController::selectionCancelled() { cancel(); }

void ScrollingCaptureController::targetSelected(cr::GRect area, std::optional<cr::CaptureTarget> target, std::uint64_t generation) {
    if (generation != generation_ || capturing_ || finishing_ || resolving_) return;
    auto& desktop = *options_.desktop;
    // The scale of the screen the area was picked on: frames are that screen's pixels.
    double scale = options_.screenScale ? options_.screenScale(area) : options_.scale;
    if (!(scale > 0)) scale = options_.scale > 0 ? options_.scale : 1;
    pickedScale_ = scale;
    if (scale * scale * area.width * area.height > 24000000) {
        if (onMessage) onMessage(QStringLiteral("Select a smaller area. Each frame is limited to 24 million pixels."));
        return;
    }
    screenRect_ = area;
    const cr::GPoint centre{area.midX(), area.midY()};
    std::optional<cr::TargetWindow> atCentre, chosen;
    centreWindowID_.reset();
    const auto windows = desktop.windows();
    for (const auto& w : windows) {
        if (options_.ownPid != 0 && w.pid == options_.ownPid) continue;
        // Only an ordinary window: never a panel, dock, menu or a window kept above the others.
        if (w.frame.contains(centre) && desktop.onNormalLayer(w.id)) {
            atCentre = w;
            break;
        }
    }
    if (target && target->windowID)
        for (const auto& w : windows)
            if (w.id == *target->windowID) chosen = w;
    if (!chosen) chosen = atCentre;
    if (atCentre) centreWindowID_ = atCentre->id;
    if (!chosen || chosen->pid == 0 || !chosen->frame.contains(area)) {
        if (onMessage) onMessage(QStringLiteral("Select an area inside a single app window."));
        return;
    }
    targetPID_ = chosen->pid;
    targetWindowID_ = chosen->id;
    targetFrame_ = chosen->frame;

    // The scroll area under the centre and its bar are looked up over the accessibility bus, which
    // a busy application can keep waiting: on a thread of the look-up's own, the start going on
    // when it answers. Escape cancels meanwhile, and a late answer then does nothing.
    resolving_ = true;
    takeFinishKeys(false);
    ScrollWorker::retire(std::move(resolver_), *options_.reaper);
    resolver_ = std::make_unique<ScrollWorker>(std::nullopt, scale, options_.workerThread);
    std::weak_ptr<bool> alive = alive_;
    resolver_->submit([this, alive, post = options_.postToOwner, lookUp = options_.desktop, trusted = desktop.accessibilityTrusted(),
                       window = *chosen, centre, target, generation] {
        Resolved found;
        found.target = target;
        if (!found.target && trusted) found.target = lookUp->resolveTarget(window, centre);
        found.bar = found.target ? lookUp->scrollPositionOf(*found.target) : nullptr;
        found.barFrame = found.bar ? found.bar->frame() : std::nullopt;
        post([this, alive, target, found = std::move(found), generation]() mutable {
            if (auto a = alive.lock(); a && *a) targetResolved(std::move(target), std::move(found), generation);
        });
    });
}

void ScrollingCaptureController::targetResolved(std::optional<cr::CaptureTarget> target, Resolved found, std::uint64_t generation) {
    if (generation != generation_ || !resolving_) return;
    resolving_ = false;
    auto& desktop = *options_.desktop;
    const double scale = pickedScale_;
    const std::optional<cr::CaptureTarget>& resolved = found.target;
    scrollBar_ = found.bar;
    barReading_.reset();
    barReadOnItsWay_.reset();
    barRefreshedAt_ = -1e9;
    scrollArea_ = resolved ? resolved->scrollArea : std::nullopt;
    scrollHome_ = screenRect_;
    if (scrollArea_) {
        const cr::GRect meet = scrollArea_->intersected(screenRect_);
        if (!meet.isEmpty()) scrollHome_ = meet;
    }
    pageWasChosen_ = target.has_value();
    isDocumentPage_ = target && target->choice.documentIndex.has_value();
    captureDirection_ = 1;
    endedByItself_ = false;
    returnScrollTo_.reset();
    returnPointerTo_.reset();
    lastPauseState_.reset();
    pointerPlanIndex_ = 0;
    scrolledByHand_ = pageGone_ = endUnproven_ = startUnproven_ = guessedTailChecked_ = restProbed_ = restProbeScrolled_ = tookOver_ = false;
    hand_ = std::make_shared<HandTracker>();
    probeMovedDown_ = probeMovedUpWhole_ = false;
    returnsToJoin_ = 0;
    joinedPixels_ = 0;
    joinsInFlight_ = 0;
    startTop_.reset();
    finishNote_.reset();
    barFrame_ = found.barFrame;

    ScrollWorker::retire(std::move(worker_), *options_.reaper);
    // The bar's columns are counted on the area the frames cover. The feed reads the selected area
    // whole and cuts nothing off its frames (a whole window's frames keep the window manager's
    // border at their sides): counted on the area less that border, the columns would be off by
    // its width against every frame.
    worker_ = std::make_unique<ScrollWorker>(scrollBarColumn(barFrame_, screenRect_, scale), scale, options_.workerThread);
    // No job has reached the new worker yet: its engine is set before the first.
    if (options_.imageRowLimit) worker_->engine.assembler.maxLength = *options_.imageRowLimit;
    lastScale_ = scale;
    pendingRequested_.reset();
    pointerPlaced_ = false;
    source_ = std::make_shared<ScrollFrameSource>(desktop.makeFrameFeed(), options_.clock, options_.reaper);
    capturing_ = true;
    // Scrolling by itself needs only synthetic input here; reading the page needs the bus.
    automatic_ = desktop.canPostInput();
    loopStarted_ = false;

    const char* kind = !target ? "area"
                       : target->choice.kind == cr::ScrollTargetChoice::Kind::page ? "page"
                       : target->choice.kind == cr::ScrollTargetChoice::Kind::pane ? "pane"
                                                                                   : "window";
    log(fmt("target_selected automatic=%s width=%f height=%f kind=%s areaWidth=%f areaHeight=%f barKnown=%s", boolWord(automatic_),
            screenRect_.width, screenRect_.height, kind, scrollHome_.width, scrollHome_.height, boolWord(scrollBar_ != nullptr)));

    if (options_.makeStage) {
        std::weak_ptr<bool> alive = alive_;
        // A whole window's stage rings it with the window's own corners, when they were read.
        double corner = 0;
        if (target && target->choice.kind == cr::ScrollTargetChoice::Kind::window)
            if (const auto r = corners_->radius(targetWindowID_)) corner = *r;
        stage_ = options_.makeStage(
            screenRect_, corner, [this, alive] { if (auto a = alive.lock(); a && *a) finish(); },
            [this, alive] { if (auto a = alive.lock(); a && *a) cancel(); });
    }
    if (selector_) {
        selector_->close();
        selector_.reset();
    }
    // The target's application is made the active one in every case; its window is raised only
    // when it is not already the window in front at the area's centre. (No activation of our own
    // comes first: the window manager takes the request from us as from a pager.)
    const bool wasFront = desktop.frontmostPid() == targetPID_;
    desktop.activate(targetWindowID_);
    if (centreWindowID_ != targetWindowID_) desktop.raise(targetWindowID_);
    installKeyTap();
    if (stage_) stage_->updateStatus({"Getting ready", CaptureStatus::Tone::waiting, std::nullopt});
    runStreamStartWatchdog(generation);
    windowShots_.reset();
    Step stream = [this, generation] { startStream(generation); };
    if (target && target->choice.kind == cr::ScrollTargetChoice::Kind::window) {
        // A whole window gets its own frame back in the image: its shots are taken in front,
        // before the stream starts.
        Step shots = [this, generation, wasFront, stream] {
            takeWindowShots(generation, [this, generation, wasFront, stream] {
                if (wasFront) stream();
                else activationWait(generation, 0, stream);
            });
        };
        if (wasFront) shots();
        else activationWait(generation, 0, shots);
        return;
    }
    if (wasFront) stream();
    else activationWait(generation, 0, stream);
}

void ScrollingCaptureController::activationWait(std::uint64_t generation, int sleeps, Step then) {
    if (generation != generation_ || !capturing_) {
        if (source_) source_->stop();
        return;
    }
    if (options_.desktop->frontmostPid() == targetPID_ || sleeps >= 12) {
        then();
        return;
    }
    options_.desktop->activate(targetWindowID_);
    after(0.05, [this, generation, sleeps, then] { activationWait(generation, sleeps + 1, then); });
}

void ScrollingCaptureController::takeWindowShots(std::uint64_t generation, Step then) {
    if (generation != generation_ || !capturing_) {
        if (source_) source_->stop();
        return;
    }
    onWorker<std::optional<cr::WindowShots>>(
        [desktop = options_.desktop, window = targetWindowID_, pid = targetPID_, frame = targetFrame_](ScrollWorker&) {
            return desktop->windowShots(window, pid, frame);
        },
        [this, generation, then](std::optional<cr::WindowShots> shots) {
            if (generation != generation_ || !capturing_) {
                if (source_) source_->stop();
                return;
            }
            log(fmt("window_shots taken=%s", boolWord(shots.has_value())));
            windowShots_ = std::move(shots);
            then();
        });
}

void ScrollingCaptureController::startStream(std::uint64_t generation) {
    if (generation != generation_ || !capturing_) {
        if (source_) source_->stop();
        return;
    }
    const double s = lastScale_;
    const platform::x11::Rect pixels{static_cast<int>(std::lround(screenRect_.x * s)), static_cast<int>(std::lround(screenRect_.y * s)),
                                     static_cast<int>(std::lround(screenRect_.width * s)),
                                     static_cast<int>(std::lround(screenRect_.height * s))};
    // The scroll area may reach below the capture area (a bar fixed at a pane's foot): the feed
    // reads those rows too, so that a capture which ends by itself keeps them below its image.
    areaRestRows_ = 0;
    if (!selectedTarget_ || selectedTarget_->choice.kind != cr::ScrollTargetChoice::Kind::window)
        areaRestRows_ = areaRestRows(scrollArea_, targetFrame_, screenRect_, s).value_or(0);
    const platform::x11::Rect window{static_cast<int>(std::lround(targetFrame_.x * s)), static_cast<int>(std::lround(targetFrame_.y * s)),
                                     static_cast<int>(std::lround(targetFrame_.width * s)),
                                     static_cast<int>(std::lround(targetFrame_.height * s))};
    if (!source_->start(pixels, targetWindowID_, areaRestRows_, window)) {
        scrollCaptureLogger().error("stream_start_failed code=" + std::to_string(source_->startError()));
        cancel();
        if (onMessage) onMessage(QStringLiteral("Could not start the live stream. Try selecting the area again."));
        return;
    }
    loopStarted_ = true;
    after(0, [this, generation] { runLoop(generation); });
}

void ScrollingCaptureController::runStreamStartWatchdog(std::uint64_t generation) {
    after(8, [this, generation] {
        if (generation != generation_ || !capturing_ || loopStarted_) return;
        cancel();
        if (onMessage) onMessage(QStringLiteral("The live stream did not start. No capture was saved."));
    });
}

// ------------------------------------------------------------------ keys and the hand

void ScrollingCaptureController::installKeyTap() {
    removeKeyTap();
    std::weak_ptr<bool> alive = alive_;
    auto post = options_.postToOwner;
    HandEvents events;
    events.foreignWheel = [this, alive, post] {
        post([this, alive] {
            if (auto a = alive.lock(); a && *a) userTookOver();
        });
    };
    // Called on the hold's thread: the tracker takes the move under its own lock; only the log
    // line of a take-over goes to the owner's thread.
    events.handMoved = [this, alive, post, hand = hand_, clock = options_.clock](cr::GPoint at) {
        if (auto distance = hand->moved(at, clock->now()))
            post([this, alive, d = *distance] {
                if (auto a = alive.lock(); a && *a) log(fmt("hand_took_over distance=%ld", d));
            });
    };
    handWatched_ = options_.desktop->startHandWatch(std::move(events));
    // The hold keeps the user's hand off the page only while the capture moves it by itself. It
    // reaches 16 points past the area, as far as the capture's own steps may land.
    if (automatic_) {
        const double s = lastScale_;
        const cr::GRect held = screenRect_.insetBy(-16, -16);
        scrollHoldActive_ = options_.desktop->startScrollHold(cr::GRect{held.x * s, held.y * s, held.width * s, held.height * s});
        log(scrollHoldActive_ ? "scroll_hold_started" : "scroll_hold_unavailable");
        if (scrollHoldActive_) refreshHoldExempt();
    }
    if (scrollHoldActive_) {
        // A hold that does not see our own probe would withhold nothing: let it go.
        options_.desktop->probeScrollHold();
        awaitHoldProbe(generation_, 0);
    }
    takeFinishKeys(true);
}

// The probe goes through the display server and back to the hold's thread, which a busy machine
// may take a while to run: the hold is let go only when it has still not seen the probe after
// three seconds. One that cannot tell is kept.
void ScrollingCaptureController::awaitHoldProbe(std::uint64_t generation, int looks) {
    after(0.25, [this, generation, looks] {
        if (generation != generation_ || !scrollHoldActive_) return;
        const std::optional<bool> saw = options_.desktop->scrollHoldSawProbe();
        if (saw != false) return;
        if (looks + 1 < 12) {
            awaitHoldProbe(generation, looks + 1);
            return;
        }
        log("scroll_hold_dropped");
        scrollHoldActive_ = false;
        options_.desktop->stopScrollHold();
    });
}

void ScrollingCaptureController::takeFinishKeys(bool takeReturn) {
    std::weak_ptr<bool> alive = alive_;
    auto post = options_.postToOwner;
    keyTapInstalled_ = options_.desktop->startFinishKeys(
        [this, alive, post](bool isReturn) {
            post([this, alive, isReturn] {
                if (auto a = alive.lock(); a && *a) finishKeyPressed(isReturn);
            });
        },
        takeReturn,
        [this, alive, post](bool ours) {
            post([this, alive, ours] {
                if (auto a = alive.lock(); a && *a) finishKeysReach(ours);
            });
        });
}

void ScrollingCaptureController::finishKeysReach(bool ours) {
    if (!keyTapInstalled_) return;
    if (ours) {
        log("key_tap_enabled");
        // Return and Escape work again; the capture stays paused, by hand from here.
        if (capturing_ && lastPauseState_ && *lastPauseState_ == "key_tap_disabled") {
            lastPauseState_.reset();
            showLiveStatus();
        }
        return;
    }
    // While the image is made the desktop keeps grabbing the keys again by itself; the image is
    // on its way whatever happens to them.
    if (finishing_) {
        log("key_tap_disabled finishing=true");
    } else if (capturing_) {
        // Another program holds the keyboard: Return and Escape cannot reach the capture, so it
        // stops moving the page and says so; the pill's buttons still save and cancel.
        pause("Use the buttons", "key_tap_disabled");
    }
}

void ScrollingCaptureController::removeKeyTap() {
    if (handWatched_) options_.desktop->stopHandWatch();
    handWatched_ = false;
    if (keyTapInstalled_) options_.desktop->stopFinishKeys();
    keyTapInstalled_ = false;
}

void ScrollingCaptureController::finishKeyPressed(bool isReturn) {
    if (isReturn) {
        if (capturing_ && !finishing_) finish();
    } else if (capturing_ || finishing_ || resolving_) {
        cancel();
    }
}

void ScrollingCaptureController::cornerRadiiRead() {
    if (selector_) selector_->showCorners([this](std::uint32_t window) { return corners_->radius(window); });
    if (!selectedTarget_ || selectedTarget_->choice.kind != cr::ScrollTargetChoice::Kind::window || !stage_) return;
    if (const auto r = corners_->radius(targetWindowID_)) stage_->setCornerRadius(*r);
}

void ScrollingCaptureController::userTookOver() {
    if (!capturing_ || !automatic_) return;
    tookOver_ = true;
    // The hand has the page now: nothing is withheld from it any more.
    endScrollHold();
    pause("Scroll by hand", "user_took_over");
}

} // namespace quillora::scrolling::controller

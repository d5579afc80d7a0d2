// Before the first step: the page brought to where the capture starts (its top, or its end for an
// upward capture), the start wait, and the choice of the route that moves it.
#include "ControllerParts.h"

namespace quillora::scrolling::controller {

// ------------------------------------------------------------------ loop entry

bool ScrollingCaptureController::isCurrentStep(std::uint64_t generation) const { return capturing_ && generation == generation_; }

void ScrollingCaptureController::runLoop(std::uint64_t generation) {
    if (!isCurrentStep(generation)) return;
    loop_ = std::make_unique<Loop>();
    loop_->generation = generation;
    // Whether the bar takes writes and how far the page reaches are read first, without waiting.
    if (scrollBar_) {
        readBar(generation, [this, generation](const BarReading&) { loopFromReading(generation); });
        return;
    }
    loopFromReading(generation);
}

void ScrollingCaptureController::loopFromReading(std::uint64_t generation) {
    if (!isCurrentStep(generation) || !loop_) return;
    chooseStartRoute();
    if (automatic_) {
        // Out of the way while the first frame is read: beside the pill on the position route,
        // above the area (or beside the pill) for the wheel.
        std::optional<cr::GPoint> spot;
        if (usesPosition_) {
            if (stage_) spot = stage_->spotBesidePill();
        } else {
            // The park spot, so that the pointer watch counts the pointer as parked there.
            spot = parkPointSpot();
        }
        if (spot) {
            returnPointerTo_ = options_.desktop->pointer();
            placePointer(*spot);
        }
    }
    auto wait = [this, generation] { beginStartGate(generation); };
    if (automatic_) preparePage(generation, wait);
    else wait();
}

void ScrollingCaptureController::beginStartGate(std::uint64_t generation) {
    if (!isCurrentStep(generation) || !loop_) return;
    const double now = options_.clock->now();
    // After Ctrl+Home the page may still be gliding to its top when the gate begins.
    // A page that stood still since Ctrl+Home has been still that long already.
    loop_->gate = keyMover_ ? StartGate(loop_->keysStillSince.value_or(now), StartGate::keysDeadline) : StartGate(now);
    // Frames seen still since Ctrl+Home may open the gate at its first look.
    startWait(generation, loop_->keysStillSince ? 0.0 : 0.06);
}

// A chosen page that cannot be positioned is wheeled to its bottom first (a page that loads as it
// is shown loads now): when from there only the wheel up moves it, it is captured upward from its
// end; otherwise it is brought to its top by the keys or the wheel. A page the keys move is never
// turned upward there: its rest point was settled when the keys were chosen, so nothing probes
// it, and Ctrl+Home takes it back to its top for a capture downward.
void ScrollingCaptureController::preparePage(std::uint64_t generation, Step then) {
    if (!pageWasChosen_ || canPositionScroll()) {
        preparePageFromTop(generation, std::move(then));
        return;
    }
    wheelToBottom(generation, [this, generation, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        // Choosing the rest point probes both ways: from the bottom only the wheel up moves the page.
        ensurePointerPlaced(generation, [this, generation, then = std::move(then)]() mutable {
            if (!isCurrentStep(generation)) return;
            if (captureDirection_ > 0) {
                // The capture runs down from the top: the road to the bottom proves nothing of it.
                startUnproven_ = false;
                preparePageFromTop(generation, std::move(then));
                return;
            }
            log("capture_upward");
            after(restProbeScrolled_ ? 1.5 : 0, [this, generation, then = std::move(then)] {
                if (!isCurrentStep(generation)) return;
                if (auto spot = parkPointSpot()) placePointer(*spot);
                pointerPlaced_ = false;
                then();
            });
        });
    });
}

bool ScrollingCaptureController::canPositionScroll() {
    return isDocumentPage_ || (scrollBar_ && options_.desktop->accessibilityTrusted() && barReading_ && barReading_->settable);
}

// Out of the picture: above the area when the window leaves room there, else beside the pill.
std::optional<cr::GPoint> ScrollingCaptureController::parkPointSpot() const {
    const double gap = screenRect_.y - targetFrame_.y;
    if (gap >= 24) return cr::GPoint{screenRect_.x + std::min(screenRect_.width * 0.5, 40.0), screenRect_.y - std::min(gap * 0.5, 16.0)};
    if (stage_) return stage_->spotBesidePill();
    return std::nullopt;
}

void ScrollingCaptureController::wheelToBottom(std::uint64_t generation, Step then) {
    auto frame = source_ ? source_->latestFrame() : std::nullopt;
    if (!frame) {
        // The first picture may still be on its way: 25 looks, 40 ms apart.
        awaitFirstFrame(generation, 0, [this, generation, then = std::move(then)]() mutable {
            if (!(source_ && source_->latestFrame())) {
                then();
                return;
            }
            wheelToBottom(generation, std::move(then));
        });
        return;
    }
    showStatus({"Getting ready", CaptureStatus::Tone::waiting, std::nullopt});
    showCoverOfArea();
    if (!returnPointerTo_) returnPointerTo_ = options_.desktop->pointer();
    placePointer(restPoint());
    auto road = std::make_shared<WheelRoad>(WheelRoad{options_.clock->now(), 0, 0, std::move(*frame)});
    after(0.5, [this, generation, road, then = std::move(then)]() mutable {
        afterCoverDrawn(0, [this, generation, road, then = std::move(then)]() mutable {
            road->t0 = options_.clock->now();
            wheelBottomStep(generation, road, std::move(then));
        });
    });
}

// Every way out of the road goes through wheelBottomEnd, also when the capture ended meanwhile:
// its line is written then too.
void ScrollingCaptureController::wheelBottomStep(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then) {
    if (!keepPreparing(generation) || options_.clock->now() - road->t0 >= 8) {
        wheelBottomEnd(generation, road, std::move(then));
        return;
    }
    const auto p = options_.desktop->pointer();
    if (p && screenRect_.insetBy(-16, -16).contains(*p)) {
        const double perNotch = pixelsPerNotch_ > 0 ? pixelsPerNotch_ : 60 / lastScale_;
        const double step = std::trunc(0.6 * screenRect_.height);
        options_.desktop->postWheelNotches(std::max(1, static_cast<int>(std::floor(step / perNotch))) * road->reach);
    }
    after(0.15, [this, generation, road, then = std::move(then)]() mutable {
        auto newest = source_ ? source_->latestFrame() : std::nullopt;
        if (!keepPreparing(generation) || !newest) {
            if (!keepPreparing(generation) || road->still > 9) wheelBottomEnd(generation, road, std::move(then));
            else wheelBottomStep(generation, road, std::move(then));
            return;
        }
        PixelFrame next = std::move(*newest);
        auto rest = std::make_shared<Step>(std::move(then));
        pageMovedBetween(
            generation, road->previous, next,
            [this, generation, road, next, rest](bool moved) mutable {
                if (!keepPreparing(generation)) {
                    if (moved) ++road->steps;
                    wheelBottomEnd(generation, road, std::move(*rest));
                    return;
                }
                road->previous = std::move(next);
                road->reach = moved ? std::min(road->reach * 2, 16) : 1;
                if (moved) {
                    ++road->steps;
                    road->still = 0;
                } else if (++road->still > 9) {
                    // Ten looks in a row without motion: the page is at its end.
                    road->stood = true;
                    wheelBottomEnd(generation, road, std::move(*rest));
                    return;
                }
                wheelBottomStep(generation, road, std::move(*rest));
            },
            [this, generation, road, rest] { wheelBottomEnd(generation, road, std::move(*rest)); });
    });
}

void ScrollingCaptureController::pageMovedBetween(std::uint64_t generation, const PixelFrame& before, const PixelFrame& after,
                                                  std::function<void(bool)> then, Step dropped) {
    // A comparison of two whole frames takes long on a large area: it runs on the worker (idle
    // while the page is prepared) so the pill and the stage keep answering meanwhile. An answer
    // that comes back after the capture ended or was cancelled is dropped (`dropped` runs instead).
    auto compare = [before, after] {
        return contentMovedBetween(FrameRef(before.width(), before.height(), before.rgba().data()),
                                   FrameRef(after.width(), after.height(), after.rgba().data()));
    };
    if (!worker_) {
        then(compare());
        return;
    }
    onWorker<bool>([compare](ScrollWorker&) { return compare(); },
                   [this, generation, then = std::move(then), dropped = std::move(dropped)](bool moved) {
                       if (isCurrentStep(generation)) then(moved);
                       else if (dropped) dropped();
                   });
}

void ScrollingCaptureController::wheelBottomEnd(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then) {
    if (road->ended) return;
    road->ended = true;
    if (road->steps >= 1) restProbeScrolled_ = true;
    log(fmt("wheeled_to_bottom steps=%d ms=%ld", road->steps, static_cast<long>((options_.clock->now() - road->t0) * 1000)));
    // A capture that ended or was cancelled meanwhile took the cover away itself (a newer
    // capture's cover is not this road's to remove).
    if (!isCurrentStep(generation)) return;
    // Out of time while the page still moved: an upward capture from here may lack the page's end.
    startUnproven_ = automatic_ && !road->stood;
    if (startUnproven_) log("start_unproven road=bottom");
    removeCover();
    then();
}

void ScrollingCaptureController::preparePageFromTop(std::uint64_t generation, Step then) {
    if (pageWasChosen_ && keyMover_) {
        keysRoad(generation, std::move(then));
        return;
    }
    if (pageWasChosen_ && !usesPosition_) {
        wheelToTop(generation, 0, std::move(then));
        return;
    }
    if (!pageWasChosen_ || !usesPosition_ || !scrollBar_) {
        then();
        return;
    }
    readBar(generation, [this, generation, then = std::move(then)](const BarReading& reading) mutable {
        if (!isCurrentStep(generation)) return;
        glideFrom(generation, reading.value, std::move(then));
    });
}

void ScrollingCaptureController::glideFrom(std::uint64_t generation, std::optional<double> s0, Step then) {
    if (!s0) {
        // A bar whose value cannot be read cannot be glided and put back: the wheel brings the
        // page to its top instead.
        wheelToTop(generation, 0, std::move(then));
        return;
    }
    returnScrollTo_ = *s0;
    glidesDone_ = 0;
    showStatus({"Getting ready", CaptureStatus::Tone::waiting, std::nullopt});
    // The first picture of the page may still be on its way: 25 looks, 40 ms apart.
    awaitFirstFrame(generation, 0, [this, generation, start = *s0, then = std::move(then)]() mutable {
        // The user sees the page as it was while it is moved to its start.
        showCoverOfArea();
        then = [this, then = std::move(then)] {
            removeCover();
            then();
        };
        // The page glides to its end first (pages that load as they are shown load now), up to
        // three times while it keeps reading short of the end, then jumps back to its top.
        auto road = std::make_shared<GlideRoad>();
        road->t0 = road->glideStart = options_.clock->now();
        road->origin = start;
        road->atTop = start <= 0.002;
        road->startFrame = source_ ? source_->latestFrame() : std::nullopt;
        afterCoverDrawn(0, [this, generation, road, then = std::move(then)]() mutable { glide(generation, road, std::move(then)); });
    });
}

// A browser's page: focus it and press Ctrl+Home, the keyboard's way to its top.
void ScrollingCaptureController::keysRoad(std::uint64_t generation, Step then) {
    std::weak_ptr<bool> alive = alive_;
    std::shared_ptr<KeyMover> mover = keyMover_;
    mover->findPage([this, alive, generation, then = std::move(then)]() mutable {
        if (auto a = alive.lock(); !a || !*a) return;
        if (!isCurrentStep(generation)) return;
        const auto before = source_ ? source_->latestFrame() : std::nullopt;
        keysTopPresses_ = 1;
        commandUpToTop();
        keysTopWait(generation, before, options_.clock->now(), std::move(then));
    });
}

void ScrollingCaptureController::keysTopAgain(std::uint64_t generation, Step then) {
    ++keysTopPresses_;
    log(fmt("keys_top_pressed_again presses=%d", keysTopPresses_));
    const auto still = source_ ? source_->latestFrame() : std::nullopt;
    if (loop_) loop_->keysStillSince.reset();
    commandUpToTop();
    keysTopWait(generation, still, options_.clock->now(), std::move(then));
}

// After Ctrl+Home: frames that change show the page gliding to its top; the wait runs its bound
// and the start gate then waits for them to stand still. Frames the feed kept seeing as they were
// at the press for keysTopQuietSeconds show a page that stood at its top already (a browser's
// glide begins well within that), or one that never took the press (a browser busy with the
// gesture before drops one now and then, or ends that gesture's glide after it): the still frames
// count as the gate's still time, and once the gate has opened the page's elements tell which. A
// page still below its top is sent Ctrl+Home again, up to keysTopPresses in all. Without frames to
// compare, the wait is the bound.
void ScrollingCaptureController::keysTopWait(std::uint64_t generation, std::optional<PixelFrame> before, double pressedAt, Step then) {
    after(0.03, [this, generation, before = std::move(before), pressedAt, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation) || !loop_) return;
        const double now = options_.clock->now();
        // When the feed last looked, asked before the frame: the look saw what is read below.
        const double feedLookedAt = source_ ? now - source_->secondsSinceLastFrame() : now;
        const auto frame = source_ ? source_->latestFrame() : std::nullopt;
        // A glide: the wait runs its whole bound, as a browser's glide may stall a moment on
        // its way (the gate then waits for the frames to stand still).
        if (before && frame && !(*frame == *before)) before.reset();
        if (before && frame && feedLookedAt - pressedAt >= keysTopReadSeconds) beginTopRead(generation, pressedAt);
        if (before && frame && feedLookedAt - pressedAt >= keysTopQuietSeconds) {
            loop_->previous = *before;
            loop_->keysStillSince = pressedAt;
            then();
            return;
        }
        if (now - pressedAt >= keysTopWaitSeconds) {
            then();
            return;
        }
        keysTopWait(generation, std::move(before), pressedAt, std::move(then));
    });
}

// Reads the page's elements for frames that have stood still since `since`; once in, what waits for
// the read runs. One read at a time, and one for each still stretch.
void ScrollingCaptureController::beginTopRead(std::uint64_t generation, double since) {
    if (!loop_ || !keyMover_) return;
    Loop& l = *loop_;
    if (l.topReadFor == since || (l.topReadFor && !l.topReadDone)) return;
    l.topReadFor = since;
    l.topReadDone = false;
    l.topReadThen = nullptr;
    readPageThen(generation, [this] {
        loop_->topReadDone = true;
        if (auto then = std::move(loop_->topReadThen)) {
            loop_->topReadThen = nullptr;
            then();
        }
    });
}

// Reads the page's elements off this thread; `then` runs once they are in, while this step is still
// the current one.
void ScrollingCaptureController::readPageThen(std::uint64_t generation, std::function<void()> then) {
    if (!keyMover_) return;
    std::weak_ptr<bool> alive = alive_;
    keyMover_->readTree([this, alive, generation, then = std::move(then)] {
        if (auto a = alive.lock(); !a || !*a) return;
        if (!isCurrentStep(generation) || !loop_ || !keyMover_) return;
        then();
    });
}

bool ScrollingCaptureController::pageStandsBelowItsTop() const {
    if (!keyMover_) return false;
    // Most elements of a page at its top are in view or below it; a sticky header's stay in
    // view. More than two well above the area is a page scrolled down. So is one within a few
    // views above it: a page of tall elements (a browser leaves empty blocks out of its tree)
    // whose glide to the top stood still a couple of elements short, on a busy machine, showed
    // no more than two, and its capture began there. Elements hidden far above (a link moved off
    // the page) do not count.
    const double top = keyMover_->area.y - 40;
    const double near = keyMover_->area.y - 3 * std::max(1.0, double(keyMover_->area.height));
    const auto& tree = keyMover_->treeNow;
    return std::count_if(tree.begin(), tree.end(), [top](const auto& e) { return e.second < top; }) > 2 ||
           std::any_of(tree.begin(), tree.end(), [top, near](const auto& e) { return e.second < top && e.second > near; });
}

bool ScrollingCaptureController::keysRouteAllowed() {
    return options_.desktop->accessibilityTrusted() && isKeysRouteBrowser(options_.desktop->windowClass(targetWindowID_));
}

bool ScrollingCaptureController::commandUpToTop() {
    if (!isKeysRouteBrowser(options_.desktop->windowClass(targetWindowID_))) return false;
    options_.desktop->postKey("Home", {"Control_L"});
    return true;
}

void ScrollingCaptureController::awaitFirstFrame(std::uint64_t generation, int turn, Step then) {
    if (!isCurrentStep(generation)) return;
    if (turn >= 25 || (source_ && source_->latestFrame())) {
        then();
        return;
    }
    after(0.04, [this, generation, turn, then = std::move(then)]() mutable { awaitFirstFrame(generation, turn + 1, std::move(then)); });
}

void ScrollingCaptureController::glide(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then) {
    if (!keepPreparing(generation)) {
        if (isCurrentStep(generation)) then();
        return;
    }
    road->glideStart = options_.clock->now();
    ++road->glides;
    glideTick(generation, road, std::move(then));
}

void ScrollingCaptureController::glideTick(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then) {
    // 0.22 s a screen of the picker's count (1.76 s without one), never below 0.8 s or above 4 s.
    const double screens = selectedTarget_ && selectedTarget_->screens ? double(*selectedTarget_->screens) : 8.0;
    const double duration = std::clamp(0.22 * screens, 0.8, 4.0);
    bool more = false;
    if (keepPreparing(generation)) {
        const double f = (options_.clock->now() - road->glideStart) / duration;
        if (road->writing) {
            // The bar has not taken the last write yet: writes do not pile up behind a slow
            // application, and the glide's last one is still to come.
            more = true;
        } else {
            road->writing = true;
            std::weak_ptr<bool> alive = alive_;
            // The road goes back to the owner's thread with the answer: none of it is let go on
            // the bus's thread.
            scrollBar_->setValueLater(road->origin + (1 - road->origin) * std::min(f, 1.0), [alive, road, post = options_.postToOwner](bool) mutable {
                post([alive, road = std::move(road)] {
                    if (auto a = alive.lock(); a && *a) road->writing = false;
                });
            });
            more = f < 1;
        }
    }
    if (more) {
        after(0.016, [this, generation, road, then = std::move(then)]() mutable { glideTick(generation, road, std::move(then)); });
        return;
    }
    after(0.35, [this, generation, road, then = std::move(then)]() mutable {
        if (!keepPreparing(generation)) {
            if (isCurrentStep(generation)) then();
            return;
        }
        readBar(generation, [this, generation, road, then = std::move(then)](const BarReading& reading) mutable {
            if (!keepPreparing(generation)) {
                if (isCurrentStep(generation)) then();
                return;
            }
            const auto v = reading.value;
            if (v && *v < 0.98 && road->glides < 3) {
                road->origin = *v;
                glide(generation, road, std::move(then));
                return;
            }
            glidesDone_ = road->glides;
            std::weak_ptr<bool> alive = alive_;
            // The wait for the top begins once the bar took the write.
            auto top = std::make_shared<Step>([this, generation, road, then = std::move(then)]() mutable {
                if (isCurrentStep(generation)) waitForTop(generation, road, std::move(then));
            });
            scrollBar_->setValueLater(0, [alive, top, post = options_.postToOwner](bool) mutable {
                post([alive, top = std::move(top)] {
                    if (auto a = alive.lock(); a && *a) (*top)();
                });
            });
        });
    });
}

void ScrollingCaptureController::waitForTop(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then) {
    const double t1 = options_.clock->now();
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, generation, t1, road, then = std::move(then), weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
        if (!isCurrentStep(generation)) return;
        const auto v = lastReadBarValue();
        if (keepPreparing(generation) && v && *v > 0.002 && options_.clock->now() - t1 < 1.5) {
            // The next look at the bar is asked now and seen on the poll after its answer came.
            if (auto p = weakPoll.lock()) {
                readBar(generation, [this, p](const BarReading&) { after(0.03, [p] { (*p)(); }); });
            }
            return;
        }
        waitForStartView(generation, road, options_.clock->now(), [this, generation, road, then] {
            if (!isCurrentStep(generation)) return;
            if (keepPreparing(generation))
                log(fmt("page_prepared passes=%d ms=%ld", road->glides, static_cast<long>((options_.clock->now() - road->t0) * 1000)));
            then();
        });
    };
    (*poll)();
}

void ScrollingCaptureController::waitForStartView(std::uint64_t generation, std::shared_ptr<GlideRoad> road, double t0, Step then) {
    // The view follows the bar a little later. A page that stood at its top is back when the bar's
    // own columns look as they did then; otherwise a flat wait for the first frames of the top.
    // The columns are those of the frames, which cover the whole area (see the capture's start).
    const auto columns = road->atTop && road->startFrame ? scrollBarColumn(barFrame_, screenRect_, lastScale_) : std::nullopt;
    if (!columns) {
        after(1.5, then);
        return;
    }
    if (!keepPreparing(generation) || options_.clock->now() - t0 >= 2.5) {
        then();
        return;
    }
    after(0.1, [this, generation, road, t0, columns, then] {
        if (!isCurrentStep(generation)) return;
        const PixelFrame& start = *road->startFrame;
        const auto newest = source_ ? source_->latestFrame() : std::nullopt;
        bool back = newest && newest->width() == start.width() && newest->height() == start.height() && start.width() >= columns->upper;
        for (std::int64_t r = 0; back && r < start.height(); r += 2)
            for (std::int64_t c = columns->lower; back && c < columns->upper; ++c) {
                const std::uint8_t* a = start.row(r) + c * 4;
                const std::uint8_t* b = newest->row(r) + c * 4;
                back = std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) <= 12;
            }
        if (back) then();
        else waitForStartView(generation, road, t0, then);
    });
}

bool ScrollingCaptureController::keepPreparing(std::uint64_t generation) const { return isCurrentStep(generation) && automatic_; }

void ScrollingCaptureController::wheelToTop(std::uint64_t generation, int turn, Step then) {
    if (!isCurrentStep(generation)) return;
    auto frame = source_ ? source_->latestFrame() : std::nullopt;
    if (!frame) {
        // The first frame may still be on its way: 25 looks, 40 ms apart.
        if (turn < 25) {
            after(0.04, [this, generation, turn, then = std::move(then)]() mutable { wheelToTop(generation, turn + 1, std::move(then)); });
            return;
        }
        log("wheel_to_top_skipped reason=no_frame");
        // The page was not brought to its top: the capture starts wherever it stands.
        startUnproven_ = true;
        log("start_unproven road=top");
        then();
        return;
    }
    showStatus({"Getting ready", CaptureStatus::Tone::waiting, std::nullopt});
    showCoverOfArea();
    then = [this, then = std::move(then)] {
        removeCover();
        then();
    };
    // The wheel only reaches the page with the pointer over it.
    afterCoverDrawn(0, [this, generation, first = std::move(*frame), then = std::move(then)]() mutable {
        ensurePointerPlaced(generation, [this, generation, first = std::move(first), then = std::move(then)]() mutable {
            if (!isCurrentStep(generation)) return;
            // A browser also takes Ctrl+Home; the wheel then finds the page at its top at once.
            const bool key = commandUpToTop();
            auto road = std::make_shared<WheelRoad>(WheelRoad{options_.clock->now(), 0, 0, std::move(first), key});
            wheelTopStep(generation, road, std::move(then));
        });
    });
}

void ScrollingCaptureController::wheelTopStep(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then) {
    if (!keepPreparing(generation) || options_.clock->now() - road->t0 >= 8) {
        wheelTopEnd(generation, road, std::move(then));
        return;
    }
    // After six quick steps that moved nothing, one slow step: a page may answer late.
    const bool slow = road->still >= 6;
    after(slow ? 0.4 : 0, [this, generation, road, slow, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        const auto p = options_.desktop->pointer();
        if (p && screenRect_.insetBy(-16, -16).contains(*p)) {
            const double perNotch = pixelsPerNotch_ > 0 ? pixelsPerNotch_ : 60 / lastScale_;
            const double step = std::trunc(0.6 * screenRect_.height);
            options_.desktop->postWheelNotches(-std::max(1, static_cast<int>(std::floor(step / perNotch))) * road->reach);
        }
        after(slow ? 0.35 : 0.11, [this, generation, road, then = std::move(then)]() mutable {
            if (!isCurrentStep(generation)) return;
            auto newest = source_ ? source_->latestFrame() : std::nullopt;
            if (!newest) {
                wheelTopStep(generation, road, std::move(then));
                return;
            }
            PixelFrame next = std::move(*newest);
            pageMovedBetween(generation, road->previous, next, [this, generation, road, next, then = std::move(then)](bool moved) mutable {
                road->reach = moved ? std::min(road->reach * 2, 16) : 1;
                if (moved) {
                    ++road->steps;
                    if (keepPreparing(generation)) {
                        road->still = 0;
                        road->previous = std::move(next);
                        wheelTopStep(generation, road, std::move(then));
                        return;
                    }
                } else if (road->still <= 5 && keepPreparing(generation)) {
                    ++road->still;
                    road->previous = std::move(next);
                    wheelTopStep(generation, road, std::move(then));
                    return;
                } else {
                    // Six quick looks and a slow one without motion: the page is at its top.
                    road->stood = true;
                }
                wheelTopEnd(generation, road, std::move(then));
            });
        });
    });
}

void ScrollingCaptureController::wheelTopEnd(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then) {
    if (!keepPreparing(generation)) {
        then();
        return;
    }
    log(fmt("wheeled_to_top key=%s steps=%d ms=%ld", boolWord(road->key), road->steps, static_cast<long>((options_.clock->now() - road->t0) * 1000)));
    // Out of time while the page still moved: the capture may start below the page's top.
    startUnproven_ = !road->stood;
    if (startUnproven_) log("start_unproven road=top");
    // A page that moved may still be drawing its top; then the pointer leaves the picture and is
    // placed again by the loop.
    after(road->steps > 0 || restProbeScrolled_ ? 1.5 : 0, [this, generation, then = std::move(then)] {
        if (!isCurrentStep(generation)) return;
        if (auto spot = parkPointSpot()) placePointer(*spot);
        pointerPlaced_ = false;
        then();
    });
}

void ScrollingCaptureController::chooseStartRoute() {
    usesPosition_ = false;
    if (automatic_ && captureDirection_ == 1 && scrollBar_ && options_.desktop->accessibilityTrusted() && barReading_ && barReading_->settable) {
        const auto h = barReading_->scrollableHeight;
        usesPosition_ = h && *h > 0;
    }
    keyMover_.reset();
    // A web page without a bar we can write moves by keys in the browsers that take them.
    if (automatic_ && !usesPosition_ && captureDirection_ == 1 && pageWasChosen_ && !scrollBar_ && keysRouteAllowed()) {
        // The keys act on the page's own view, not on the whole window picked around it: a
        // browser pages by its view's height, and the page is looked up at that view's middle.
        keyMover_ = std::make_shared<KeyMover>(targetPID_, scrollHome_, options_.desktop, options_.clock, options_.postToOwner);
        usesPosition_ = true;
        // The keys need no rest point: none is probed for, before the page is prepared or after.
        pointerPlaced_ = true;
        restProbed_ = true;
        route_ = "keys";
        log("route=keys");
    }
}

void ScrollingCaptureController::startWait(std::uint64_t generation, double firstLook) {
    after(firstLook, [this, generation] {
        if (!isCurrentStep(generation) || !loop_) return;
        auto frame = source_ ? source_->latestFrame() : std::nullopt;
        if (!frame) {
            startWait(generation);
            return;
        }
        Loop& l = *loop_;
        const bool changed = !l.previous || !(*l.previous == *frame);
        const bool frontmost = options_.desktop->frontmostPid() == targetPID_;
        const double now = options_.clock->now();
        if (!l.gate.update(changed, frontmost, now)) {
            l.previous = *frame;
            // Frames that have stood still a while after Ctrl+Home have the page's elements read
            // while the rest of the gate's still time runs.
            if (keyMover_ && keysTopPresses_ >= 1 && keysTopPresses_ < keysTopPresses && now - l.gate.quietSince() >= keysTopReadSeconds)
                beginTopRead(generation, l.gate.quietSince());
            startWait(generation);
            return;
        }
        if (keyMover_ && !l.gate.openedByDeadline() && keysTopPresses_ >= 1 && keysTopPresses_ < keysTopPresses) {
            // The page stands still after Ctrl+Home: where, its elements tell (one that still
            // glides at the deadline is taken as it is).
            auto judge = [this, generation, first = *frame]() {
                if (!isCurrentStep(generation) || !loop_) return;
                if (!pageStandsBelowItsTop()) {
                    takeFirstFrame(generation, first, options_.clock->now());
                    return;
                }
                keysTopAgain(generation, [this, generation] { beginStartGate(generation); });
            };
            // A read begun while the frames stood as they stand now, and have stood since, tells
            // as well as one begun now.
            const bool earlyRead = l.topReadFor && *l.topReadFor == l.gate.quietSince();
            if (earlyRead && l.topReadDone) {
                judge();
                return;
            }
            if (earlyRead) {
                l.topReadThen = std::move(judge);
                return;
            }
            auto read = [this, generation, judge = std::move(judge)]() mutable { readPageThen(generation, std::move(judge)); };
            // One read at a time: a read of an earlier look still on its way goes first.
            if (l.topReadFor && !l.topReadDone) l.topReadThen = std::move(read);
            else read();
            return;
        }
        takeFirstFrame(generation, *frame, now);
    });
}

void ScrollingCaptureController::takeFirstFrame(std::uint64_t generation, const PixelFrame& frame, double now) {
    Loop& l = *loop_;
    log(fmt("start_gate opened=%s ms=%ld", l.gate.openedByDeadline() ? "deadline" : "still", static_cast<long>((now - l.gate.began()) * 1000)));
    const PixelFrame first = frame;
    firstJoinAt_ = now;
    joinFrame(first, std::nullopt, true, std::nullopt, [this, generation, first](StitchResult result) {
        if (!isCurrentStep(generation)) return;
        afterFirstJoin(generation, result, first);
    });
}

void ScrollingCaptureController::afterFirstJoin(std::uint64_t generation, StitchResult first, PixelFrame frame) {
    Loop& l = *loop_;
    l.lastStitchResult = first;
    l.firstFrame = l.lastJoinFrame = l.lastSettledFrame = l.lastSeenFrame = frame;
    showJoin(true);
    routeChoice(generation);
}

void ScrollingCaptureController::routeChoice(std::uint64_t generation) {
    // Where the page starts and how far it reaches are read off the bar without waiting; the
    // route is chosen from the answer.
    if (scrollBar_ && !keyMover_) {
        readBar(generation, [this, generation](const BarReading& reading) {
            if (isCurrentStep(generation) && loop_) routeChosen(generation, reading);
        });
        return;
    }
    routeChosen(generation, {});
}

void ScrollingCaptureController::routeChosen(std::uint64_t generation, const BarReading& reading) {
    Loop& l = *loop_;
    const double now = options_.clock->now();
    l.coveredSince.reset();
    l.noProgressSince.reset();
    l.pausedSince.reset();
    l.lastBarValue = reading.value.value_or(0);
    l.movedRows = 0;
    startTop_ = keyMover_ ? scrollOffsetPixels() : offsetPixels(reading, lastScale_);
    joinedPixels_ = 0;
    l.moverBusyAt = l.travelResetAt = l.lastMovedAt = now;
    l.pageLagLoggedAt = -infinity;
    l.paceFactor = 1;
    const std::optional<double> range = reading.scrollableHeight;
    if (keyMover_) {
        scroller_ = keyMover_;
        pointerPlaced_ = true;
        restProbed_ = true;
    } else if (usesPosition_ && scrollBar_ && range) {
        scroller_ = std::make_unique<PositionMover>(scrollBar_, *range, captureDirection_, options_.clock, options_.postToOwner);
        pointerPlaced_ = true;
        restProbed_ = true;
        route_ = "position";
        log("route=position");
    } else {
        usesPosition_ = false;
        makeWheelScroller();
        log("route=wheel");
    }
    l.loopStartedAt = now;
    l.frameChangingSince.reset();
    if (!isCurrentStep(generation)) {
        scroller_->stop();
        return;
    }
    if (automatic_ && !usesPosition_ && !restProbed_) {
        firstPlacement(generation);
        return;
    }
    pass(generation, false);
}

void ScrollingCaptureController::firstPlacement(std::uint64_t generation) {
    if (!isCurrentStep(generation) || !loop_) return;
    if (handBusyNearPark()) {
        after(0.1, [this, generation] { firstPlacement(generation); });
        return;
    }
    // The rest point is chosen by probing, which also measures how far a notch moves this page.
    ensurePointerPlaced(generation, [this, generation] {
        if (isCurrentStep(generation) && loop_) pass(generation, false);
    });
}

bool ScrollingCaptureController::handBusyNearPark() {
    return !usesPosition_ && !pointerPlaced_ && pointerParked() && hand_->movedRecently(options_.clock->now());
}

void ScrollingCaptureController::makeWheelScroller() {
    std::weak_ptr<bool> alive = alive_;
    scroller_ = std::make_shared<SmoothScroller>(options_.clock, [this, alive](int points) -> double {
        auto a = alive.lock();
        if (!a || !*a) return 0;
        return postWheelStep(points);
    });
    route_ = "wheel";
}

} // namespace quillora::scrolling::controller

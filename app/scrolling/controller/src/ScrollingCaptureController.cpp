#include "quillora/scrolling/controller/ScrollingCaptureController.h"

#include "quillora/scrolling/FrameChecks.h"
#include "quillora/scrolling/ScrollLog.h"
#include "quillora/platform/PngCodec.h"

#include <QBuffer>
#include <array>
#include <cstdarg>
#include <cstring>
#include <QImage>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillora::scrolling::controller {

namespace {
// A frame of the feed as a picture for the stage (the rows are copied).
QImage frameImage(const PixelFrame& frame) {
    QImage image(reinterpret_cast<const uchar*>(frame.rgba().data()), int(frame.width()), int(frame.height()), int(frame.width() * 4),
                 QImage::Format_RGBA8888);
    return image.copy();
}
} // namespace

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

long roundAway(double v) { return static_cast<long>(std::round(v)); }

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

const char* boolWord(bool b) { return b ? "true" : "false"; }

} // namespace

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

std::optional<QString> resultNote(const std::optional<std::string>& finishNote, std::int64_t estimatedRows) {
    if (finishNote) return QString::fromStdString(*finishNote);
    if (estimatedRows > 0) return QStringLiteral("A few rows may be off where videos were playing");
    return std::nullopt;
}

namespace {

// The scroll bar's columns inside the capture area, when the bar lies on the area's right edge.
std::optional<Range> scrollBarColumn(const std::optional<cr::GRect>& bar, const cr::GRect& area, double scale) {
    if (!bar) return std::nullopt;
    if (!(bar->width > 0 && bar->width <= 24)) return std::nullopt;
    if (bar->minX() < area.minX() || std::abs(bar->maxX() - area.maxX()) > 2) return std::nullopt;
    const auto column = static_cast<std::int64_t>(std::floor(scale * (bar->minX() - area.minX())));
    const auto width = static_cast<std::int64_t>(std::round(scale * area.width));
    if (column >= 1 && column < width) return Range{column, width};
    return std::nullopt;
}

} // namespace

struct ScrollingCaptureController::Loop {
    std::uint64_t generation = 0;
    double loopStartedAt = 0;
    // start wait
    StartGate gate{0};
    std::optional<PixelFrame> previous;
    // passes
    std::optional<double> coveredSince, noProgressSince, pausedSince, frameChangingSince;
    double moverBusyAt = 0, travelResetAt = 0, lastMovedAt = 0, pageLagLoggedAt = -infinity;
    int movedRows = 0;
    double paceFactor = 1;
    int cautiousSteps = 0;
    double reportedTotal = 0, reportedAtJoin = 0;
    std::optional<double> lastStepPosition, returnPosition;
    // keys route: idle bursts in a row, and the last moving burst as counted and as measured
    // (points), and the rows the join after it added
    int keysWithoutEffect = 0;
    std::optional<double> lastStepRequested, lastStepMeasured;
    std::optional<std::int64_t> lastStepJoined;
    bool hasJoined = false, moverWorked = false;
    std::optional<PixelFrame> firstFrame, lastJoinFrame, lastSettledFrame, lastSeenFrame, movedFrame;
    double lastBarValue = 0;
    StitchResult lastStitchResult = StitchResult::started();
    // pointer watch: the user's hand seen as pointer moves we did not make
    std::optional<cr::GPoint> lastPointer;
};

ScrollingCaptureController::ScrollingCaptureController(ControllerOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = std::make_shared<QtLoopClock>();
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
    if (source_) source_->stop();
    if (stage_) stage_->close();
    // The engine's thread is let go without waiting for the job in hand (the owner's thread never
    // waits on a join): queued jobs are dropped now, the thread is joined by the reaper, and answers
    // still on their way find the controller gone and do nothing.
    ScrollWorker::retire(std::move(worker_));
}

void ScrollingCaptureController::log(const std::string& line) const { logDefault(line); }

void ScrollingCaptureController::after(double seconds, Step step) {
    std::weak_ptr<bool> alive = alive_;
    options_.clock->after(seconds, [alive, step = std::move(step)] {
        if (auto a = alive.lock(); a && *a) step();
    });
}

template <class R>
void ScrollingCaptureController::onWorker(std::function<R(ScrollWorker&)> job, std::function<void(R)> then) {
    std::weak_ptr<bool> alive = alive_;
    // A plain reference: the worker outlives every job it runs (its owner joins it), and a job
    // that kept it alive would end up destroying it on its own thread.
    ScrollWorker* worker = worker_.get();
    auto post = options_.postToOwner;
    worker->submit([alive, worker, job = std::move(job), then = std::move(then), post]() mutable {
        auto result = std::make_shared<R>(job(*worker));
        // The answer and its callback go to the owner's thread together; nothing of them stays
        // behind on the worker to be released there.
        post([alive, result, then = std::move(then)] {
            if (auto a = alive.lock(); a && *a) then(std::move(*result));
        });
    });
}

// ------------------------------------------------------------------ request and pick

void ScrollingCaptureController::requestSelection() {
    log(fmt("selection_requested screenPermission=%s accessibility=%s", boolWord(true),
            boolWord(options_.desktop && options_.desktop->accessibilityTrusted())));
    if (capturing_ || finishing_) return;
    ++generation_;
    selectionMade_ = false;
    if (!options_.makeSelector) {
        if (onMessage) onMessage(QStringLiteral("Could not start screen capture. Check Screen Recording permission and try again."));
        return;
    }
    selector_ = options_.makeSelector(receiverHandle_);
    // A selector that is not up 8 s after the request (none could be made) ends the request; a
    // late pick then does nothing.
    const std::uint64_t generation = generation_;
    after(8, [this, generation] {
        if (generation != generation_ || selector_ || selectionMade_ || capturing_ || finishing_) return;
        ++generation_;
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
    if (generation != generation_ || capturing_ || finishing_) return;
    auto& desktop = *options_.desktop;
    const double scale = options_.scale > 0 ? options_.scale : 1;
    if (scale * scale * area.width * area.height > 24000000) {
        if (onMessage) onMessage(QStringLiteral("Select a smaller area. Each frame is limited to 24 million pixels."));
        return;
    }
    screenRect_ = area;
    const cr::GPoint centre{area.midX(), area.midY()};
    std::optional<cr::TargetWindow> atCentre, chosen;
    const auto windows = desktop.windows();
    for (const auto& w : windows) {
        if (options_.ownPid != 0 && w.pid == options_.ownPid) continue;
        if (w.frame.contains(centre)) {
            atCentre = w;
            break;
        }
    }
    if (target && target->windowID)
        for (const auto& w : windows)
            if (w.id == *target->windowID) chosen = w;
    if (!chosen) chosen = atCentre;
    if (!chosen || chosen->pid == 0 || !chosen->frame.contains(area)) {
        if (onMessage) onMessage(QStringLiteral("Select an area inside a single app window."));
        return;
    }
    targetPID_ = chosen->pid;
    targetWindowID_ = chosen->id;
    targetFrame_ = chosen->frame;

    std::optional<cr::CaptureTarget> resolved = target;
    if (!resolved && desktop.accessibilityTrusted()) resolved = desktop.resolveTarget(*chosen, centre);
    scrollBar_ = resolved ? desktop.scrollPositionOf(*resolved) : nullptr;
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
    scrolledByHand_ = pageGone_ = restProbed_ = restProbeScrolled_ = tookOver_ = false;
    hand_ = std::make_shared<HandTracker>();
    probeMovedDown_ = probeMovedUpWhole_ = false;
    returnsToJoin_ = 0;
    joinedPixels_ = 0;
    joinsInFlight_ = 0;
    startTop_.reset();
    finishNote_.reset();
    barFrame_ = scrollBar_ ? scrollBar_->frame() : std::nullopt;

    ScrollWorker::retire(std::move(worker_));
    worker_ = std::make_unique<ScrollWorker>(scrollBarColumn(barFrame_, screenRect_, scale), scale, options_.workerThread);
    lastScale_ = scale;
    pendingRequested_.reset();
    pointerPlaced_ = false;
    source_ = std::make_shared<ScrollFrameSource>(desktop.makeFrameFeed(), options_.clock);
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
        stage_ = options_.makeStage(
            screenRect_, [this, alive] { if (auto a = alive.lock(); a && *a) finish(); },
            [this, alive] { if (auto a = alive.lock(); a && *a) cancel(); });
    }
    if (selector_) {
        selector_->close();
        selector_.reset();
    }
    const bool wasFront = desktop.frontmostPid() == targetPID_;
    desktop.activate(targetWindowID_);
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
    if (!source_->start(pixels, targetWindowID_, areaRestRows_)) {
        scrollCaptureLogger().error("stream_start_failed code=1");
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
    const double s = lastScale_;
    scrollHoldActive_ = options_.desktop->startScrollHold(cr::GRect{screenRect_.x * s, screenRect_.y * s, screenRect_.width * s, screenRect_.height * s});
    log(scrollHoldActive_ ? "scroll_hold_started" : "scroll_hold_unavailable");
    if (scrollHoldActive_) {
        // A hold that does not see our own probe would withhold nothing: let it go.
        options_.desktop->probeScrollHold();
        const std::uint64_t generation = generation_;
        after(0.25, [this, generation] {
            if (generation != generation_ || !scrollHoldActive_) return;
            if (options_.desktop->scrollHoldSawProbe() == false) {
                log("scroll_hold_dropped");
                scrollHoldActive_ = false;
                options_.desktop->stopScrollHold();
            }
        });
    }
    takeFinishKeys(true);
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
        takeReturn);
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
    } else if (capturing_ || finishing_) {
        cancel();
    }
}

void ScrollingCaptureController::userTookOver() {
    if (!capturing_ || !automatic_) return;
    tookOver_ = true;
    // The hand has the page now: nothing is withheld from it any more.
    endScrollHold();
    pause("Scroll by hand", "user_took_over");
}

// ------------------------------------------------------------------ loop entry

bool ScrollingCaptureController::isCurrentStep(std::uint64_t generation) const { return capturing_ && generation == generation_; }

void ScrollingCaptureController::runLoop(std::uint64_t generation) {
    if (!isCurrentStep(generation)) return;
    loop_ = std::make_unique<Loop>();
    loop_->generation = generation;
    chooseStartRoute();
    if (automatic_) {
        // Out of the way while the first frame is read: beside the pill on the position route,
        // above the area (or beside the pill) for the wheel.
        std::optional<cr::GPoint> spot;
        if (usesPosition_) {
            if (stage_) spot = stage_->spotBesidePill();
        } else if (screenRect_.y - targetFrame_.y >= 24) {
            spot = cr::GPoint{screenRect_.midX(), screenRect_.y - 12};
        } else if (stage_) {
            spot = stage_->spotBesidePill();
        }
        if (spot) {
            returnPointerTo_ = options_.desktop->pointer();
            placePointer(*spot);
        }
    }
    auto wait = [this, generation] {
        if (!isCurrentStep(generation) || !loop_) return;
        const double now = options_.clock->now();
        loop_->gate = StartGate(now);
        startWait(generation);
    };
    if (automatic_) preparePage(generation, wait);
    else wait();
}

// A chosen page that cannot be positioned is wheeled to its bottom first: when from there only the
// wheel up moves it, it is captured upward from its end; otherwise it is brought to its top.
void ScrollingCaptureController::preparePage(std::uint64_t generation, Step then) {
    if (!pageWasChosen_ || keyMover_ || canPositionScroll()) {
        preparePageFromTop(generation, std::move(then));
        return;
    }
    wheelToBottom(generation, [this, generation, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        // Choosing the rest point probes both ways: from the bottom only the wheel up moves the page.
        ensurePointerPlaced(generation, [this, generation, then = std::move(then)]() mutable {
            if (!isCurrentStep(generation)) return;
            if (captureDirection_ > 0) {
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
    return isDocumentPage_ || (scrollBar_ && options_.desktop->accessibilityTrusted() && scrollBar_->settable());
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
    after(0.5, [this, generation, first = std::move(*frame), then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        auto road = std::make_shared<WheelRoad>(WheelRoad{options_.clock->now(), 0, 0, std::move(first)});
        wheelBottomStep(generation, road, std::move(then));
    });
}

void ScrollingCaptureController::wheelBottomStep(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then) {
    if (!keepPreparing(generation) || options_.clock->now() - road->t0 >= 8) {
        wheelBottomEnd(road, std::move(then));
        return;
    }
    const auto p = options_.desktop->pointer();
    if (p && screenRect_.insetBy(-16, -16).contains(*p)) {
        const double perNotch = pixelsPerNotch_ > 0 ? pixelsPerNotch_ : 60 / lastScale_;
        const double step = std::trunc(0.6 * screenRect_.height);
        options_.desktop->postWheelNotches(std::max(1, static_cast<int>(std::floor(step / perNotch))));
    }
    after(0.15, [this, generation, road, then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        auto newest = source_ ? source_->latestFrame() : std::nullopt;
        if (!newest) {
            if (!keepPreparing(generation) || road->still > 9) wheelBottomEnd(road, std::move(then));
            else wheelBottomStep(generation, road, std::move(then));
            return;
        }
        const bool moved = contentMovedBetween(FrameRef(road->previous.width(), road->previous.height(), road->previous.rgba().data()),
                                               FrameRef(newest->width(), newest->height(), newest->rgba().data()));
        if (!keepPreparing(generation)) {
            if (moved) ++road->steps;
            wheelBottomEnd(road, std::move(then));
            return;
        }
        road->previous = std::move(*newest);
        if (moved) {
            ++road->steps;
            road->still = 0;
        } else if (++road->still > 9) {
            // Ten looks in a row without motion: the page is at its end.
            wheelBottomEnd(road, std::move(then));
            return;
        }
        wheelBottomStep(generation, road, std::move(then));
    });
}

void ScrollingCaptureController::wheelBottomEnd(std::shared_ptr<WheelRoad> road, Step then) {
    if (road->steps >= 1) restProbeScrolled_ = true;
    log(fmt("wheeled_to_bottom steps=%d ms=%ld", road->steps, static_cast<long>((options_.clock->now() - road->t0) * 1000)));
    removeCover();
    if (capturing_) then();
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
    const auto s0 = scrollBar_->value();
    if (!s0) {
        then();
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
        glide(generation, road, std::move(then));
    });
}

// A browser's page: focus it and press Ctrl+Home, the keyboard's way to its top.
void ScrollingCaptureController::keysRoad(std::uint64_t generation, Step then) {
    std::weak_ptr<bool> alive = alive_;
    std::shared_ptr<KeyMover> mover = keyMover_;
    mover->findPage([this, alive, generation, then = std::move(then)]() mutable {
        if (auto a = alive.lock(); !a || !*a) return;
        if (!isCurrentStep(generation)) return;
        commandUpToTop();
        after(0.8, [this, generation, then = std::move(then)] {
            if (isCurrentStep(generation)) then();
        });
    });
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
        scrollBar_->setValue(road->origin + (1 - road->origin) * std::min(f, 1.0));
        more = f < 1;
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
        const auto v = scrollBar_->value();
        if (v && *v < 0.98 && road->glides < 3) {
            road->origin = *v;
            glide(generation, road, std::move(then));
            return;
        }
        glidesDone_ = road->glides;
        scrollBar_->setValue(0);
        waitForTop(generation, road, std::move(then));
    });
}

void ScrollingCaptureController::waitForTop(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then) {
    const double t1 = options_.clock->now();
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, generation, t1, road, then = std::move(then), weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
        if (!isCurrentStep(generation)) return;
        const auto v = scrollBar_->value();
        if (keepPreparing(generation) && v && *v > 0.002 && options_.clock->now() - t1 < 1.5) {
            if (auto p = weakPoll.lock()) after(0.03, [p] { (*p)(); });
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
    ensurePointerPlaced(generation, [this, generation, first = std::move(*frame), then = std::move(then)]() mutable {
        if (!isCurrentStep(generation)) return;
        // A browser also takes Ctrl+Home; the wheel then finds the page at its top at once.
        const bool key = commandUpToTop();
        auto road = std::make_shared<WheelRoad>(WheelRoad{options_.clock->now(), 0, 0, std::move(first), key});
        wheelTopStep(generation, road, std::move(then));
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
            options_.desktop->postWheelNotches(-std::max(1, static_cast<int>(std::floor(step / perNotch))));
        }
        after(slow ? 0.35 : 0.11, [this, generation, road, then = std::move(then)]() mutable {
            if (!isCurrentStep(generation)) return;
            auto newest = source_ ? source_->latestFrame() : std::nullopt;
            if (!newest) {
                wheelTopStep(generation, road, std::move(then));
                return;
            }
            const bool moved = contentMovedBetween(FrameRef(road->previous.width(), road->previous.height(), road->previous.rgba().data()),
                                                   FrameRef(newest->width(), newest->height(), newest->rgba().data()));
            if (moved) {
                ++road->steps;
                if (keepPreparing(generation)) {
                    road->still = 0;
                    road->previous = std::move(*newest);
                    wheelTopStep(generation, road, std::move(then));
                    return;
                }
            } else if (road->still <= 5 && keepPreparing(generation)) {
                ++road->still;
                road->previous = std::move(*newest);
                wheelTopStep(generation, road, std::move(then));
                return;
            }
            wheelTopEnd(generation, road, std::move(then));
        });
    });
}

void ScrollingCaptureController::wheelTopEnd(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then) {
    if (!keepPreparing(generation)) {
        then();
        return;
    }
    log(fmt("wheeled_to_top key=%s steps=%d ms=%ld", boolWord(road->key), road->steps, static_cast<long>((options_.clock->now() - road->t0) * 1000)));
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
    if (automatic_ && captureDirection_ == 1 && scrollBar_ && options_.desktop->accessibilityTrusted() && scrollBar_->settable()) {
        const auto h = scrollBar_->scrollableHeight();
        usesPosition_ = h && *h > 0;
    }
    keyMover_.reset();
    // A web page without a bar we can write moves by keys in the browsers that take them.
    if (automatic_ && !usesPosition_ && captureDirection_ == 1 && pageWasChosen_ && !scrollBar_ && keysRouteAllowed()) {
        keyMover_ = std::make_shared<KeyMover>(targetPID_, screenRect_, options_.desktop, options_.clock);
        usesPosition_ = true;
        route_ = "keys";
        log("route=keys");
    }
}

void ScrollingCaptureController::startWait(std::uint64_t generation) {
    after(0.06, [this, generation] {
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
            startWait(generation);
            return;
        }
        const PixelFrame first = *frame;
        firstJoinAt_ = now;
        joinFrame(first, std::nullopt, true, std::nullopt, [this, generation, first](StitchResult result) {
            if (!isCurrentStep(generation)) return;
            afterFirstJoin(generation, result, first);
        });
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
    Loop& l = *loop_;
    const double now = options_.clock->now();
    l.coveredSince.reset();
    l.noProgressSince.reset();
    l.pausedSince.reset();
    l.lastBarValue = scrollBar_ ? scrollBar_->value().value_or(0) : 0;
    l.movedRows = 0;
    startTop_ = scrollOffsetPixels();
    joinedPixels_ = 0;
    l.moverBusyAt = l.travelResetAt = l.lastMovedAt = now;
    l.pageLagLoggedAt = -infinity;
    l.paceFactor = 1;
    std::optional<double> range = scrollBar_ ? scrollBar_->scrollableHeight() : std::nullopt;
    if (keyMover_) {
        scroller_ = keyMover_;
        pointerPlaced_ = true;
        restProbed_ = true;
    } else if (usesPosition_ && scrollBar_ && range) {
        scroller_ = std::make_unique<PositionMover>(scrollBar_, *range, captureDirection_, options_.clock);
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
    if (!targetWindowBounds()) {
        if (scroller_) scroller_->resetRequest();
        pause("Window moved", "target_changed");
        after(0, [this, generation] { pass(generation, false); });
        return;
    }
    if (desktop.frontmostPid() != targetPID_) {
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
    if (scrollBar_ && scrollBar_->gone()) {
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
    if (source_ && source_->secondsSinceLastFrame() > 1.0) {
        if (scroller_) scroller_->resetRequest();
        // Held, not waiting: the capture so far can still be saved while the feed is silent.
        showStatus({"Waiting\u2026", CaptureStatus::Tone::held, std::nullopt});
        after(0.2, [this, generation] { pass(generation, false); });
        return;
    }
    stepRequest(generation);
}

void ScrollingCaptureController::stepRequest(std::uint64_t generation) {
    onWorker<std::optional<std::int64_t>>(
        [](ScrollWorker& w) -> std::optional<std::int64_t> {
            if (!w.engine.box) return std::nullopt;
            return static_cast<std::int64_t>(w.engine.box->height);
        },
        [this, generation](std::optional<std::int64_t> box) {
            if (!isCurrentStep(generation) || !loop_) return;
            Loop& l = *loop_;
            const int boxHeight = box ? static_cast<int>(*box) : static_cast<int>(l.firstFrame->height());
            const int percent = (l.cautiousSteps > 0 || usesPosition_) ? 25 : 45;
            const int stepRows = boxHeight * percent / 100;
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
            after(0.07, [this, generation, boxHeight, stepRows, travelAtRequest] {
                settleCheck(generation, boxHeight, stepRows, travelAtRequest);
            });
        });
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
    auto frame = source_ ? source_->latestFrame() : std::nullopt;
    if (!frame) {
        pause("Screen stopped", "stream_stalled");
        after(0, [this, generation] { pass(generation, false); });
        return;
    }
    if (keyMover_) {
        if (moved > 0) l.lastMovedAt = now;
        if (keyMover_->isSettling()) {
            after(0, [this, generation] { pass(generation, false); });
            return;
        }
        if (l.movedRows < 1) {
            l.keysWithoutEffect = 0;
            joinRequest(generation, *frame, boxHeight);
            return;
        }
        const PixelFrame f = *frame;
        onWorker<bool>([f](ScrollWorker& w) { return w.engine.frameUnchanged(w.engineFrame(f)); },
                       [this, generation, f, boxHeight](bool unchanged) {
                           if (!isCurrentStep(generation) || !loop_) return;
                           keysCheck(generation, f, boxHeight, unchanged);
                       });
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

// Whether the last burst of keys did anything: the picture changed, or the page's elements moved.
void ScrollingCaptureController::keysCheck(std::uint64_t generation, PixelFrame frame, int boxHeight, bool unchanged) {
    Loop& l = *loop_;
    auto next = [this, generation] { after(0, [this, generation] { pass(generation, false); }); };
    if (!keyMover_) {
        next();
        return;
    }
    if (!unchanged || keyMover_->pageMoved()) {
        if (l.movedRows >= 1) {
            l.lastStepRequested = l.movedRows / lastScale_;
            l.lastStepMeasured = keyMover_->measureTravel();
            l.lastStepJoined.reset();
            log(fmt("keys_step counted=%ld measured=%ld", roundAway(*l.lastStepRequested), l.lastStepMeasured ? roundAway(*l.lastStepMeasured) : -1L));
        }
        l.keysWithoutEffect = 0;
        joinRequest(generation, std::move(frame), boxHeight);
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
        keysEnd(generation, std::move(frame));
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

void ScrollingCaptureController::joinRequest(std::uint64_t generation, PixelFrame frame, int boxHeight) {
    Loop& l = *loop_;
    const double now = options_.clock->now();
    const bool settled = scroller_ && !scroller_->isBusy();
    const std::optional<double> barValue = scrollBar_ ? scrollBar_->value() : std::nullopt;
    const bool scrolled = barValue && l.lastBarValue + 0.0001 < *barValue;
    const std::optional<double> pagePosition = scrollOffsetPixels();
    AddHints hints;
    std::optional<double> nextReturn = l.returnPosition;
    bool withPosition = false;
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
                    l.lastMovedAt = now;
                    l.pausedSince.reset();
                    if (scroller_) scroller_->resetRequest();
                    l.noProgressSince.reset();
                    l.movedRows = 0;
                    l.moverBusyAt = now;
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
        nextReturn.reset();
    }
    hints.expected = std::max(l.movedRows, 0);
    hints.noExpectation = l.movedRows < 1;
    hints.settled = settled;
    hints.live = true;
    hints.scrolled = scrolled;
    hints.holdShort = usesPosition_ && now - l.lastMovedAt < 1.2;
    hints.recheckShort = keyMover_ != nullptr;
    const double joinStartedAt = now;
    ++joinsInFlight_;
    onWorker<std::pair<StitchResult, std::array<double, 5>>>(
        [frame, hints](ScrollWorker& w) {
            const StitchResult r = w.engine.add(w.engineFrame(frame), hints);
            return std::make_pair(r, std::array<double, 5>{double(w.engine.outputHeight()), double(w.engine.lastDelta), w.engine.lastConfidence,
                                                           double(w.engine.refusedForDistance), w.engine.heldForSparse ? 1.0 : 0.0});
        },
        [this, generation, frame, settled, pagePosition, barValue, nextReturn, joinStartedAt](std::pair<StitchResult, std::array<double, 5>> out) {
            const auto& [result, v] = out;
            if (generation == generation_) joinLanded(generation, result);
            if (!loop_) return;
            Loop& l = *loop_;
            const long ms = static_cast<long>((options_.clock->now() - joinStartedAt) * 1000);
            if (v[4] > 0) l.cautiousSteps = std::max(l.cautiousSteps, 3);
            if (result.kind == StitchResult::Kind::appended) {
                const double position = barValue.value_or(-1.0);
                log(fmt("stitch result=appended height=%ld delta=%ld requested=%ld ms=%ld position=%f speed=%f", long(v[0]), long(v[1]),
                        long(l.movedRows), ms, position, l.paceFactor));
            } else if (!(result == l.lastStitchResult)) {
                log(fmt("stitch result=%s height=%ld delta=%ld requested=%ld refusedForDistance=%ld ms=%ld speed=%f", toString(result).c_str(),
                        long(v[0]), long(v[1]), long(l.movedRows), long(v[3]), ms, l.paceFactor));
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
        if (keyMover_) {
            l.lastStepJoined = result.pixels;
            // The first join measures what a press moves; a later one only where the page went
            // further than counted (a shorter step is the page's end, or frames behind the page).
            const double ratio = l.movedRows > 0 ? double(result.pixels) / l.movedRows : 1;
            const bool measure = !l.hasJoined ? std::abs(ratio - 1) > 0.05 : ratio > 1.05 && result.pixels - l.movedRows >= 2;
            if (l.movedRows > 0 && measure && ratio > 0.25 && ratio < 4) {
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

void ScrollingCaptureController::endCheck(std::uint64_t, std::optional<double>) {
    if (!scrollBar_ || !scroller_) return;
    const auto v = scrollBar_->value();
    if (v && *v >= 0.9999 && scroller_->endConfirmed()) endReached();
}

void ScrollingCaptureController::pausedPass(std::uint64_t generation) {
    if (!isCurrentStep(generation) || !loop_) return;
    Loop& l = *loop_;
    const double now = options_.clock->now();
    auto next = [this, generation] { after(0, [this, generation] { pass(generation, false); }); };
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
    if (!targetWindowBounds()) {
        pause("Window moved", "target_changed");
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
            showJoin(false);
            l.hasJoined = true;
        } else if (result.kind == StitchResult::Kind::paused && settled) {
            pause(pauseTitle(result.reason), std::string(rawValue(result.reason)));
        }
        l.lastStitchResult = result;
        after(0, [this, generation] { pass(generation, false); });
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
        if (barBeforeEnd()) stopBeforeEnd();
        else endReached();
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

bool ScrollingCaptureController::barAtEnd() {
    if (captureDirection_ != 1 || !scrollBar_) return false;
    const auto v = scrollBar_->value();
    return v && *v >= 0.995;
}

bool ScrollingCaptureController::barBeforeEnd() {
    if (captureDirection_ != 1 || !scrollBar_) return false;
    const auto v = scrollBar_->value();
    return v && *v < 0.995;
}

double ScrollingCaptureController::noProgressLimit(bool joined) {
    if (!joined) return 2.5;
    const auto v = scrollBar_ ? scrollBar_->value() : std::nullopt;
    if (v) return *v >= 0.995 ? 0.7 : 6;
    return captureDirection_ < 0 ? 6 : 2;
}

void ScrollingCaptureController::showStatus(const CaptureStatus& status) {
    if (stage_) stage_->updateStatus(status);
}

void ScrollingCaptureController::showLiveStatus() {
    if (!stage_) return;
    if (automatic_) {
        if (auto v = scrollBar_ ? scrollBar_->value() : std::nullopt) showStatus(CaptureStatus::capturing(*v));
        else showStatus({"Capturing\u2026", CaptureStatus::Tone::live, std::nullopt});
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

void ScrollingCaptureController::removeCover() {
    if (stage_) stage_->removeCover();
}

bool ScrollingCaptureController::targetWindowBounds() {
    const auto bounds = options_.desktop->windowBounds(targetWindowID_);
    return bounds && *bounds == targetFrame_;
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
    if (!scrollBar_) return std::nullopt;
    const auto v = scrollBar_->value();
    const auto h = scrollBar_->scrollableHeight();
    if (!v || !h) return std::nullopt;
    return *v * *h * lastScale_;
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

bool ScrollingCaptureController::returnToJoin() {
    if (captureDirection_ != 1 || returnsToJoin_ > 5 || !scrollBar_ || !scrollBar_->settable() || !startTop_) return false;
    const auto h = scrollBar_->scrollableHeight();
    if (!h || *h <= 0) return false;
    ++returnsToJoin_;
    log(fmt("returned_to_join count=%d", returnsToJoin_));
    return scrollBar_->setValue(std::clamp((*startTop_ + joinedPixels_) / (lastScale_ * *h), 0.0, 1.0));
}

void ScrollingCaptureController::endScrollHold() {
    if (!scrollHoldActive_) return;
    scrollHoldActive_ = false;
    const auto counts = options_.desktop->stopScrollHold();
    log(fmt("scroll_hold_ended blocked=%ld passed=%ld", counts ? counts->first : 0L, counts ? counts->second : 0L));
}

void ScrollingCaptureController::restoreScrollAndPointer() {
    endScrollHold();
    if (returnScrollTo_ && scrollBar_) scrollBar_->setValue(*returnScrollTo_);
    if (returnPointerTo_ && !handTookOver()) options_.desktop->movePointer(*returnPointerTo_);
    returnScrollTo_.reset();
    returnPointerTo_.reset();
    options_.desktop->releaseTargetAccessibility();
}

// ------------------------------------------------------------------ finish and cancel

void ScrollingCaptureController::finishEarly(const std::string& note) {
    finishNote_ = note;
    log("finished_early");
    finish();
}

void ScrollingCaptureController::finish() {
    if (!capturing_ || finishing_) return;
    log("finish_requested");
    finishing_ = true;
    automatic_ = false;
    capturing_ = false;
    if (scroller_) scroller_->stop();
    if (handWatched_) options_.desktop->stopHandWatch();
    handWatched_ = false;
    // While the image is made Return belongs to the application in front again; Escape still
    // cancels.
    if (keyTapInstalled_) takeFinishKeys(false);
    std::shared_ptr<ScrollFrameSource> feed = std::move(source_);
    source_.reset();
    showStatus({"Saving", CaptureStatus::Tone::saving, std::nullopt});
    const std::uint64_t generation = generation_;
    after(0, [this, generation, feed] { buildImage(generation, feed); });
}

void ScrollingCaptureController::buildImage(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed) {
    auto stale = [this, generation, feed] {
        if (generation == generation_) return false;
        if (feed) feed->stop();
        return true;
    };
    if (stale()) return;
    // A pointer resting on the page may light up what lies under it: out of the picture first.
    parkPointerIfInArea();
    // The page comes to rest before the last screen is taken.
    after(1.2, [this, generation, feed, stale] {
        if (stale()) return;
        if (!feed) {
            finalJoin(generation, feed, std::nullopt);
            return;
        }
        waitForSteadyFrame(generation, feed, [this, generation, feed, stale](std::optional<PixelFrame> steady) {
            if (stale()) return;
            log(fmt("final_frame steady=%s", boolWord(steady.has_value())));
            if (!steady) steady = feed->latestFrame();
            finalJoin(generation, feed, std::move(steady));
        });
    });
}

void ScrollingCaptureController::waitForSteadyFrame(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed,
                                                    std::function<void(std::optional<PixelFrame>)> then) {
    if (!targetWindowBounds()) {
        then(std::nullopt);
        return;
    }
    const double deadline = options_.clock->now() + 2.0;
    std::optional<PixelFrame> candidate = feed->latestFrame();
    steadyPoll(generation, std::move(feed), deadline, std::move(candidate), std::move(then));
}

void ScrollingCaptureController::steadyPoll(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, double deadline,
                                            std::optional<PixelFrame> candidate, std::function<void(std::optional<PixelFrame>)> then) {
    after(0.15, [this, generation, feed, deadline, candidate = std::move(candidate), then = std::move(then)]() mutable {
        if (options_.clock->now() > deadline || generation != generation_ || !targetWindowBounds()) {
            then(std::nullopt);
            return;
        }
        std::optional<PixelFrame> next = feed->latestFrame();
        if (next && candidate && next->width() == candidate->width() && next->height() == candidate->height() &&
            next->rgba().size() == candidate->rgba().size() &&
            std::memcmp(next->rgba().data(), candidate->rgba().data(), next->rgba().size()) == 0) {
            then(std::move(next));
            return;
        }
        if (next) candidate = std::move(next);
        steadyPoll(generation, feed, deadline, std::move(candidate), std::move(then));
    });
}

void ScrollingCaptureController::finalJoin(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed,
                                           std::optional<PixelFrame> last) {
    auto stale = [this, generation, feed] {
        if (generation == generation_) return false;
        if (feed) feed->stop();
        return true;
    };
    if (stale()) return;
    // The last join measures the page's position against the rows joined so far: a loop join
    // still on its way back from the worker is counted first, or its rows would be taken for
    // travel still to come and laid a second time.
    if (joinsInFlight_ > 0) {
        after(0.02, [this, generation, feed, last = std::move(last)]() mutable { finalJoin(generation, feed, std::move(last)); });
        return;
    }
    if (!last || pageGone_) {
        deliverImage(generation, feed, false, std::nullopt);
        return;
    }
    if (scrolledByHand_) {
        // A page the hand threw past its end may have sprung back since its last join: the rows
        // it gave back come off the tail before the last screen is measured against it.
        const PixelFrame frame = *last;
        checkSprangBack(frame, [this, generation, feed, frame](std::int64_t) {
            if (generation != generation_) {
                if (feed) feed->stop();
                return;
            }
            joinLast(generation, feed, frame);
        });
        return;
    }
    joinLast(generation, feed, *last);
}

void ScrollingCaptureController::checkSprangBack(const PixelFrame& frame, std::function<void(std::int64_t)> then) {
    onWorker<std::int64_t>(
        [frame](ScrollWorker& w) -> std::int64_t {
            // A bottom-up capture never asks: its rows run the other way.
            if (w.flipped) return 0;
            return w.engine.undoSpringBack(w.engineFrame(frame));
        },
        [this, then = std::move(then)](std::int64_t rows) {
            if (rows > 0) {
                joinedPixels_ -= static_cast<int>(rows);
                log(fmt("sprang_back rows=%ld", static_cast<long>(rows)));
            }
            then(rows);
        });
}

void ScrollingCaptureController::joinLast(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, PixelFrame last) {
    AddHints hints;
    if (auto position = scrollOffsetPixels(); position && startTop_)
        hints.known = roundAway(*position - *startTop_) - joinedPixels_;
    // On the keys route the known travel is a count of presses: the engine lays it only where
    // the frames cannot tell otherwise.
    hints.recheckShort = keyMover_ != nullptr;
    const PixelFrame frame = std::move(last);
    joinFrame(
        frame, pendingRequested_, true, std::nullopt,
        [this, generation, feed, frame](StitchResult result) {
            if (result.kind == StitchResult::Kind::paused) {
                // The last screen was not joined: it is not the final screen, and nothing of
                // the area is laid below it.
                deliverImage(generation, feed, false, std::nullopt);
                return;
            }
            if (result.kind == StitchResult::Kind::appended) joinedPixels_ += static_cast<int>(result.pixels);
            // Verified only when every join was proven by the frames: a join laid at a travel
            // they did not confirm may repeat or lose rows.
            onWorker<std::int64_t>(
                [frame](ScrollWorker& w) {
                    w.engine.noteFinalFrame(w.engineFrame(frame));
                    return w.engine.unprovenJoins;
                },
                [this, generation, feed](std::int64_t unproven) {
                    if (generation != generation_) {
                        if (feed) feed->stop();
                        return;
                    }
                    if (unproven > 0) log(fmt("joins_unproven count=%ld", static_cast<long>(unproven)));
                    std::optional<PixelFrame> rest;
                    if (feed && endedByItself_ && captureDirection_ == 1) rest = addAreaRest(feed);
                    deliverImage(generation, feed, unproven == 0, std::move(rest));
                });
        },
        hints);
}

std::optional<PixelFrame> ScrollingCaptureController::addAreaRest(const std::shared_ptr<ScrollFrameSource>& feed) {
    if (selectedTarget_ && selectedTarget_->choice.kind == cr::ScrollTargetChoice::Kind::window) return std::nullopt;
    if (areaRestRows_ > 0 && feed) {
        if (auto rest = feed->latestRest()) {
            log(fmt("area_rest rows=%ld", static_cast<long>(rest->height())));
            return rest;
        }
    }
    log(fmt("area_rest none scrollKnown=%s", boolWord(scrollArea_.has_value())));
    return std::nullopt;
}

void ScrollingCaptureController::updateLivePreview(const PixelFrame& rest, int height, int width) {
    if (!stage_ || !stage_->hasStack() || width <= 0) return;
    const double k = 400.0 / width;
    stage_->addPiece(frameImage(rest), roundAway(k * height), roundAway(k * (height + rest.height())), true);
}

void ScrollingCaptureController::deliverImage(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, bool verified,
                                              std::optional<PixelFrame> rest) {
    auto stale = [this, generation, feed] {
        if (generation == generation_) return false;
        if (feed) feed->stop();
        return true;
    };
    if (stale()) return;
    addLivePiece(true, nullptr);
    captureSidePanels(generation, feed, [this, generation, feed, stale, verified, rest = std::move(rest)] {
        if (stale()) return;
        if (feed) feed->stop();
        restoreScrollAndPointer();
        // The engine's image, then off this thread the window's own frame around it (a whole
        // window) and the rest of the area below it, each kept only when it could be made.
        struct Built {
            std::optional<std::vector<std::uint8_t>> png;
            std::int64_t estimatedRows = 0; // rows the engine had to estimate, as under a playing video
            bool framed = false, frameLeftOut = false, restAdded = false, restLeftOut = false;
            int heightBefore = 0, widthBefore = 0; // the image the rest went below
        };
        std::optional<cr::WindowShots> shots = windowShots_;
        onWorker<Built>(
            [shots = std::move(shots), rest](ScrollWorker& w) -> Built {
                Built out;
                out.estimatedRows = w.engine.estimatedRows;
                try {
                    out.png = w.engine.finishedPNG();
                } catch (...) {
                    return out;
                }
                if (!out.png || out.png->empty() || (!shots && !rest)) return out;
                platform::RgbaImage image;
                try {
                    image = platform::decodePng(out.png->data(), out.png->size());
                } catch (const std::exception&) {
                    return out; // the GUI thread's own decode reports it
                }
                if (shots) {
                    if (auto framed = frameWindow(image, *shots)) {
                        image = std::move(framed->image);
                        out.png = std::move(framed->png);
                        out.framed = true;
                    } else {
                        out.frameLeftOut = true;
                    }
                }
                if (rest) {
                    out.heightBefore = image.height;
                    out.widthBefore = image.width;
                    if (auto joined = appendAreaRest(pictureOf(*rest), image)) {
                        out.png = std::move(joined->png);
                        out.restAdded = true;
                    } else {
                        out.restLeftOut = true;
                    }
                }
                return out;
            },
            [this, generation, verified, rest](Built built) {
                if (generation != generation_) return;
                if (!built.png || built.png->empty()) {
                    imageFailed(3);
                    return;
                }
                if (built.frameLeftOut) log("window_frame_left_out");
                if (built.restLeftOut) log("area_rest_left_out");
                ScrollingCaptureResult result;
                result.png = QByteArray(reinterpret_cast<const char*>(built.png->data()), static_cast<qsizetype>(built.png->size()));
                if (!result.image.loadFromData(result.png, "PNG")) {
                    imageFailed(1);
                    return;
                }
                if (built.restAdded && rest) updateLivePreview(*rest, built.heightBefore, built.widthBefore);
                result.verified = verified;
                result.note = resultNote(finishNote_, built.estimatedRows);
                finishNote_.reset();
                windowShots_.reset();
                finishing_ = false;
                removeKeyTap();
                log(fmt("image_built width=%d height=%d verified=%s framed=%s", result.image.width(), result.image.height(), boolWord(verified),
                        boolWord(built.framed)));
                if (onFinished) onFinished(result);
            });
    });
}

void ScrollingCaptureController::imageFailed(int code) {
    finishing_ = false;
    restoreScrollAndPointer();
    removeKeyTap();
    scrollCaptureLogger().error("image_failed code=" + std::to_string(code));
    if (stage_) {
        stage_->close();
        stage_.reset();
    }
    if (onMessage) onMessage(QStringLiteral("Could not build the image from this capture. Select an area and try again."));
}

void ScrollingCaptureController::cancel() {
    log("cancel_requested");
    ++generation_;
    const bool wasRunning = capturing_ || finishing_;
    capturing_ = automatic_ = finishing_ = false;
    windowShots_.reset();
    if (scroller_) scroller_->stop();
    if (wasRunning) restoreScrollAndPointer();
    endScrollHold();
    removeKeyTap();
    if (selector_) {
        selector_->close();
        selector_.reset();
    }
    if (stage_) {
        stage_->close();
        stage_.reset();
    }
    if (source_) {
        source_->stop();
        source_.reset();
    }
    loop_.reset();
    joinsInFlight_ = 0;
    if (onCancelled) onCancelled();
}

} // namespace quillora::scrolling::controller

#pragma once
// One scrolling capture from the user's pick to the stitched image: the page selector's choice
// comes in through ScrollTargetReceiver, the controller checks it, shows the stage, takes Return
// and Escape, starts the live feed and runs the auto-scroll loop in passes on the owner's event
// loop (every wait on the injected clock), hands each frame to the worker that owns the
// stitching engine, and ends with exactly one of onFinished, onMessage or onCancelled.
#include "quillora/scrolling/controller/CaptureStageStandIn.h"
#include "quillora/scrolling/controller/FinalImagePieces.h"
#include "quillora/scrolling/controller/HandTracker.h"
#include "quillora/scrolling/controller/LoopClock.h"
#include "quillora/scrolling/controller/PageMovers.h"
#include "quillora/scrolling/controller/ScrollDesktop.h"
#include "quillora/scrolling/controller/ScrollFrameSource.h"
#include "quillora/scrolling/controller/ScrollWorker.h"
#include "quillora/scrolling/controller/SidePanelCapture.h"
#include "quillora/scrolling/controller/WindowCornerReader.h"
#include "scrolling/services/ScrollingServices.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::scrolling::controller {

// The page selector while it is up.
class PageSelector {
public:
    virtual ~PageSelector() = default;
    virtual void close() = 0;
    // Whether any of its panels came on screen.
    virtual bool isShowing() const { return true; }
    // Windows' corner radii were read: highlights are drawn with them from now on (`radius` for a
    // window id, none while unknown).
    virtual void showCorners(std::function<std::optional<double>(std::uint32_t window)> radius) { (void)radius; }
};

struct ControllerOptions {
    std::shared_ptr<ScrollDesktop> desktop;
    std::shared_ptr<LoopClock> clock;
    // Hands work finished on other threads back to the owner's thread.
    std::function<void(std::function<void()>)> postToOwner;
    // Engine work on a thread of its own (false: inline, for headless tests).
    bool workerThread = true;
    // Where the threads a capture lets go (its engine's worker after the job in hand, its live
    // feed after the read in hand) are joined, so the owner's thread never waits for them. The
    // application owns it and joins it at quit. None: the controller keeps one of its own, and
    // letting the controller go waits for them.
    std::shared_ptr<platform::OwnedThreads> reaper;
    // Shows the selector on every screen and hands the choice to the receiver.
    std::function<std::unique_ptr<PageSelector>(std::shared_ptr<ScrollTargetReceiver> receiver)> makeSelector;
    // The stage for a capture area on its screen, its hole rounded by `cornerRadius` (0: square);
    // none: no stage.
    std::function<std::unique_ptr<ScrollStage>(cr::GRect area, double cornerRadius, std::function<void()> save, std::function<void()> cancel)>
        makeStage;
    // The screen's backing scale (points to pixels).
    double scale = 1;
    // The backing scale of the screen an area was picked on (the one holding its centre), where
    // screens differ; unset: `scale` for every area.
    std::function<double(cr::GRect area)> screenScale;
    // This process (its windows are never the target).
    int ownPid = 0;
    // The longest image a capture may join, in rows (none: the engine's own limit). Tests set a
    // short one to reach it.
    std::optional<std::int64_t> imageRowLimit;
};

// The pill's title for an engine pause ("Window resized", "Can’t match", "Back to last spot",
// "Image size limit").
std::string pauseTitle(PauseReason reason);

// When the live frames are steady enough for the first step: after 0.3 s in which the frame did
// not change while the target stayed in front, and at the latest `deadline` seconds (1.5 unless
// told) after waiting began. Once open it stays open. Times are the loop clock's seconds.
class StartGate {
public:
    // A page sent to its top by keys glides there at the browser's pace, which may take seconds:
    // a first frame taken on the way holds rows that the next frames show changed.
    static constexpr double keysDeadline = 4.0;

    explicit StartGate(double now, double deadline = 1.5) : began_(now), quietSince_(now), deadline_(deadline) {}
    // One poll that found a live frame: whether it differs from the one before (or is the first),
    // whether the target's application is in front. Answers whether the gate is open.
    bool update(bool changed, bool frontmost, double now) {
        if (open_) return true;
        if (changed || !frontmost) quietSince_ = now;
        if (now - quietSince_ >= 0.3) {
            open_ = true;
        } else {
            open_ = now - began_ >= deadline_;
            byDeadline_ = open_;
        }
        return open_;
    }
    bool open() const { return open_; }
    // It opened because the deadline passed, not because the frames stood still.
    bool openedByDeadline() const { return byDeadline_; }
    double began() const { return began_; }
    // Since when the frames have stood still (and the application stood in front).
    double quietSince() const { return quietSince_; }

private:
    double began_;
    double quietSince_;
    double deadline_;
    bool open_ = false;
    bool byDeadline_ = false;
};

// The result's note: an early stop's own words when the capture stopped early, else the remark
// that rows laid where the frames kept changing (a playing video) may be off, else none.
std::optional<QString> resultNote(const std::optional<std::string>& finishNote, std::int64_t estimatedRows);

// The code an image that could not be made is logged with: an engine error's case by its place
// (invalidDimensions 0, invalidPixels 1, invalidRange 2, empty 3), ENOMEM where memory ran out,
// else invalidPixels.
int imageFailureCode(std::exception_ptr failure);

// Whether a rest-point probe moved the page as a whole by most of its 60-point step (`offset` in
// frame pixels, `scale` pixels per point).
bool restProbePasses(bool wide, std::optional<std::int64_t> offset, double scale);

class ScrollingCaptureController final : public scrolling::ScrollingCaptureController, public ScrollTargetReceiver {
public:
    explicit ScrollingCaptureController(ControllerOptions options);
    ~ScrollingCaptureController() override;

    // ---- what the shell uses
    bool wantsRecording() const override { return wantsRecording_; }
    void setWantsRecording(bool value) override { wantsRecording_ = value; }
    scrolling::CaptureStage* stage() const override { return stage_.get(); }
    void clearStage() override { stage_.reset(); }
    void requestSelection() override;

    // ---- the selector's hand-off
    void targetChosen(const cr::GRect& rect, const std::optional<cr::CaptureTarget>& target) override;
    void selectionCancelled() override;

    // ---- actions
    void finish();
    void cancel();
    void finishEarly(const std::string& note);

    // ---- state tests read
    bool capturing() const { return capturing_; }
    bool finishing() const { return finishing_; }
    bool automatic() const { return automatic_; }
    const std::vector<std::string>& testStates() const { return testStates_; }
    std::string route() const { return route_; }
    int joinedPixels() const { return joinedPixels_; }
    // Glides to the page's end made by the last preparation (0 when it made none).
    int preparationGlides() const { return glidesDone_; }
    double pixelsPerNotch() const { return pixelsPerNotch_; }
    // When the start wait let the first frame through (clock seconds).
    std::optional<double> firstJoinAt() const { return firstJoinAt_; }
    ScrollStage* scrollStage() const { return stage_.get(); }
    // The engine's worker has nothing queued or running.
    bool workerIdle() const { return (!worker_ || worker_->idle()) && (!resolver_ || resolver_->idle()); }
    // The picked area's scroll area and bar are being looked up (off the owner's thread).
    bool resolving() const { return resolving_; }

private:
    struct Loop;
    using Step = std::function<void()>;

    // target selection and start
    void targetSelected(cr::GRect area, std::optional<cr::CaptureTarget> target, std::uint64_t generation);
    // What the look-up of targetSelected found: the target (the one picked, or the scroll area
    // under the area's centre), its bar and the bar's frame.
    struct Resolved {
        std::optional<cr::CaptureTarget> target;
        std::shared_ptr<ScrollPosition> bar;
        std::optional<cr::GRect> barFrame;
    };
    void targetResolved(std::optional<cr::CaptureTarget> target, Resolved resolved, std::uint64_t generation);
    // Waits up to 0.6 s for the target's application to come to the front, then runs `then`.
    void activationWait(std::uint64_t generation, int sleeps, Step then);
    // A whole-window target's shots, taken on the worker; then `then`.
    void takeWindowShots(std::uint64_t generation, Step then);
    void startStream(std::uint64_t generation);
    void installKeyTap();
    // Return and Escape (or Escape alone while the image is made) through the desktop's key grab.
    void takeFinishKeys(bool takeReturn);
    void awaitHoldProbe(std::uint64_t generation, int looks);
    void removeKeyTap();
    void finishKeyPressed(bool isReturn);
    // The finish keys reach the capture (again), or no longer do.
    void finishKeysReach(bool ours);
    void runStreamStartWatchdog(std::uint64_t generation);
    void userTookOver();
    // The corner reader measured windows: the selector redraws, and a whole window's stage takes
    // its window's radius.
    void cornerRadiiRead();

    // the loop
    bool isCurrentStep(std::uint64_t generation) const;
    void runLoop(std::uint64_t generation);
    // The loop's start once the bar (if any) was read.
    void loopFromReading(std::uint64_t generation);
    void chooseStartRoute();
    void preparePage(std::uint64_t generation, Step then);
    void preparePageFromTop(std::uint64_t generation, Step then);
    bool canPositionScroll();
    void wheelToBottom(std::uint64_t generation, Step then);
    
    std::optional<cr::GPoint> parkPointSpot() const;
    void parkPointerIfInArea();
    struct GlideRoad {
        double t0 = 0;
        double glideStart = 0;
        double origin = 0;
        int glides = 0;
        bool atTop = false; // the page stood at its top when the road began
        bool writing = false; // a write of the glide is on its way to the bar
        std::optional<PixelFrame> startFrame;
    };
    // The chosen page's preparation from the bar's position `s0` when it was read (none: nothing
    // to prepare).
    void glideFrom(std::uint64_t generation, std::optional<double> s0, Step then);
    void awaitFirstFrame(std::uint64_t generation, int turn, Step then);
    void glide(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then);
    void glideTick(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then);
    void waitForTop(std::uint64_t generation, std::shared_ptr<GlideRoad> road, Step then);
    void waitForStartView(std::uint64_t generation, std::shared_ptr<GlideRoad> road, double t0, Step then);
    struct WheelRoad {
        double t0 = 0;
        int steps = 0;
        int still = 0;
        PixelFrame previous;
        bool key = false; // Ctrl+Home was pressed first
        // Steps in a row the page kept moving grow the next one (1, 2, 4 ... 16 times the
        // step): a long page (a terminal's scroll-back of thousands of lines) reaches its end
        // well within the road's time, where steps of 0.6 views each ran out of it.
        int reach = 1;
        // The road ended because the page stood still under the wheel (the page's top or end is
        // proven), not because its time ran out while the page still moved.
        bool stood = false;
        // The road's end ran (its line is logged once, whichever way the road ended).
        bool ended = false;
    };
    bool keepPreparing(std::uint64_t generation) const;
    // Whether the page moved between two frames, asked of the worker; `then` on the owner's thread,
    // only while the capture that asked is still the current one.
    void pageMovedBetween(std::uint64_t generation, const PixelFrame& before, const PixelFrame& after, std::function<void(bool)> then,
                          Step dropped = {});
    void wheelBottomStep(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then);
    void wheelBottomEnd(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then);
    void wheelToTop(std::uint64_t generation, int turn, Step then);
    void wheelTopStep(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then);
    void wheelTopEnd(std::uint64_t generation, std::shared_ptr<WheelRoad> road, Step then);
    // The start gate begins (its still time counted from a Ctrl+Home the page stood still since), then startWait.
    void beginStartGate(std::uint64_t generation);
    // Polls the start gate, the first time after `firstLook` seconds, then every 60 ms.
    void startWait(std::uint64_t generation, double firstLook = 0.06);
    // The gate is open: `frame` is the capture's first.
    void takeFirstFrame(std::uint64_t generation, const PixelFrame& frame, double now);
    void afterFirstJoin(std::uint64_t generation, StitchResult first, PixelFrame frame);
    void routeChoice(std::uint64_t generation);
    void routeChosen(std::uint64_t generation, const BarReading& reading);
    bool keysRouteAllowed();
    bool commandUpToTop();
    void findPaneKeys(cr::GRect panel, int attempt, std::function<void(std::vector<std::shared_ptr<PanelMover>>)> found);
    void keysRoad(std::uint64_t generation, Step then);
    void keysTopWait(std::uint64_t generation, std::optional<PixelFrame> before, double pressedAt, Step then);
    void beginTopRead(std::uint64_t generation, double since);
    void readPageThen(std::uint64_t generation, std::function<void()> then);
    // Ctrl+Home once more, then the wait after it and `then` (see keysTopWait).
    void keysTopAgain(std::uint64_t generation, Step then);
    // Whether the page's elements, as last read, stand above the area: the page is not at its top.
    bool pageStandsBelowItsTop() const;
    void pageStepSettled(std::uint64_t generation, PixelFrame frame, int boxHeight);
    void keysCheck(std::uint64_t generation, PixelFrame frame, int boxHeight, bool unchanged);
    void keysCheckFrame(std::uint64_t generation, PixelFrame frame, int boxHeight);
    void keysEnd(std::uint64_t generation, PixelFrame frame);
    void keysEndConfirmed(std::uint64_t generation, PixelFrame frame);
    void keysEndLook(std::uint64_t generation, int boxHeight);
    bool keysEndUnproven() const;
    void keysEndRefused(std::uint64_t generation, PixelFrame frame);
    void keysStopUnproven();
    // The first step's frame matched nothing of the first frame and nothing is joined yet: the page
    // is taken back to its top and the first frame taken again, with a fresh engine, loop and mover.
    void keysRetakeFirstFrame(std::uint64_t generation);
    // The keys route's steps go back to bursts of Down for the rest of the capture; logged.
    void stopPaging(const std::string& reason);
    void makeWheelScroller();
    void pass(std::uint64_t generation, bool restoreLiveStatus);
    void pointerAndStatus(std::uint64_t generation, bool restoreLiveStatus);
    void stepRequest(std::uint64_t generation);
    void settleCheck(std::uint64_t generation, int boxHeight, int stepRows, int travelAtRequest);
    void standstill(std::uint64_t generation);
    void joinRequest(std::uint64_t generation, PixelFrame frame, int boxHeight);
    void joinWithReading(std::uint64_t generation, PixelFrame frame, int boxHeight, const BarReading& reading);
    void joinStep(std::uint64_t generation, PixelFrame frame, StitchResult result, bool settled, std::optional<double> pagePosition,
                  std::optional<double> barValue, std::optional<double> nextReturnPosition);
    void pausedPass(std::uint64_t generation);
    void endCheck(std::uint64_t generation, std::optional<double> barValue);

    // outcomes
    void pause(const std::string& title, const std::string& reason);
    void holdWithStatus(const std::string& title, const std::string& reason);
    void logPauseState(const std::string& reason);
    void endReached();
    void noProgressOutcome();
    void alreadyAtEnd();
    void stoppedBeforeEnd();
    void pointerWhenStuck();
    bool barAtEnd();
    bool barBeforeEnd();
    double noProgressLimit(bool joined);
    void showStatus(const CaptureStatus& status);
    void showLiveStatus();
    // The pill's status after a join and the rows the live stack has not shown yet (the stack
    // starts afresh with the first join).
    void showJoin(bool startStack);
    void addLivePiece(bool final, Step then);
    void showCoverOfArea();
    void afterCoverDrawn(int looks, Step then);
    void removeCover();
    bool targetWindowBounds();
    // The target window as a pass finds it: in place, moved, resized, not shown (another desktop,
    // minimised) or closed.
    enum class WindowCheck { inPlace, moved, resized, hidden, closed };
    WindowCheck checkTargetWindow();
    // The pill's words for a window that is no longer where the capture began.
    static const char* windowChangeTitle(WindowCheck check);
    // The target window closed: the capture ends with what it has, its last screen not verified.
    void targetWindowClosed();
    bool areaCovered();
    std::optional<cr::GPoint> pointerInArea();
    // The pointer is over the pill or less than 40 points from the park spot.
    bool pointerParked();
    // On the wheel route before the pointer is placed: the hand is moving it near the pill or the
    // park spot, so the loop leaves it alone for now.
    bool handBusyNearPark();
    void firstPlacement(std::uint64_t generation);
    // The user took the page over: a hand on the wheel, or the pointer carried away from its rest.
    bool handTookOver() const { return tookOver_ || hand_->tookOver(); }
    cr::GPoint restPoint() const;
    void placePointer(cr::GPoint point);
    void ensurePointerPlaced(std::uint64_t generation, Step then);
    struct RestChoice;
    void chooseRestPoint(std::uint64_t generation, Step then);
    void tryRestCandidate(std::uint64_t generation, std::shared_ptr<RestChoice> choice, Step then);
    void preScrollStep(std::uint64_t generation, std::shared_ptr<RestChoice> choice, int left, Step then);
    void probeRestDirection(std::uint64_t generation, std::shared_ptr<RestChoice> choice, Step then);
    void restCandidateDone(std::uint64_t generation, std::shared_ptr<RestChoice> choice, Step then);
    int notchesFor(double points) const;
    void postProbeNotches(int notches);
    std::optional<double> scrollOffsetPixels();
    double postWheelStep(int points);
    bool returnToJoin();
    // After a return to the last join: the loop waits afresh for the page to move from there.
    void restartFromTheReturn(double now);

    // joins and the image
    // A loop join came back from the worker (the in-flight count drops; rows of a join that the
    // loop no longer takes, after Save image or Return, are counted here).
    void joinLanded(std::uint64_t generation, const StitchResult& result);
    void joinFrame(PixelFrame frame, std::optional<int> requested, bool settled, std::optional<StitchResult> previous,
                   std::function<void(StitchResult)> then, AddHints hints = {});
    void buildImage(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed);
    // Answers the first frame that two reads 0.15 s apart agree on byte for byte, or none when
    // the window moved, the capture was superseded or 2 s passed.
    void waitForSteadyFrame(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed,
                            std::function<void(std::optional<PixelFrame>)> then);
    void finalJoin(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, std::optional<PixelFrame> last);
    // After a hand scroll: takes the rows the page gave back since its last join off the tail
    // (none on a bottom-up capture) and runs `then` with their count.
    void checkSprangBack(const PixelFrame& frame, std::function<void(std::int64_t)> then);
    void joinLast(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, PixelFrame last);
    // The same once where the page stands (pixels below its top) is known.
    void joinLastAt(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, PixelFrame last, std::optional<double> position);
    // The rest of the selected area below the scrolled part, from the feed's newest read; none for
    // a whole-window target or when the feed read none.
    std::optional<PixelFrame> addAreaRest(const std::shared_ptr<ScrollFrameSource>& feed);
    // The last pieces, side panels, the engine's image, the window frame and the area's rest, and
    // the result.
    void deliverImage(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, bool verified, std::optional<PixelFrame> rest);
    // Shows the area's rest on the live stack below an image `height` x `width` pixels.
    void updateLivePreview(const PixelFrame& rest, int height, int width);
    void steadyPoll(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, double deadline,
                    std::optional<PixelFrame> candidate, std::function<void(std::optional<PixelFrame>)> then);
    // Panes beside the scrolled column, captured whole before the image is made (a capture that
    // ended by itself at the page's end, downwards, of a picked target); `then` runs after.
    void captureSidePanels(std::uint64_t generation, std::shared_ptr<ScrollFrameSource> feed, Step then);
    void imageFailed(int code);
    void restoreScrollAndPointer();
    void endScrollHold();
    // The hold lets the user's pointer through over the pill, where it stands now.
    void refreshHoldExempt();

    // The bar is read over the bus, which a slow application can hold: this thread never waits
    // on it. readBar asks one look without waiting; `then` (may be empty) runs on the owner's
    // thread with its answer, which also becomes the last reading, unless the capture moved on
    // meanwhile (then it is dropped). refreshBar asks one when none of this capture is on its way.
    void readBar(std::uint64_t generation, std::function<void(const BarReading&)> then);
    void refreshBar(std::uint64_t generation);
    // The page gone under the bar, as the last reading found it (a fresh look is asked).
    bool barGone(std::uint64_t generation);
    // The bar's position as last read; none before a reading or when it was unreadable.
    std::optional<double> lastReadBarValue() const { return barReading_ ? barReading_->value : std::nullopt; }

    // helpers
    void after(double seconds, Step step);
    template <class R>
    void onWorker(std::function<R(ScrollWorker&)> job, std::function<void(R)> then);
    void log(const std::string& line) const;

    ControllerOptions options_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<ScrollTargetReceiver> receiverHandle_;

    bool wantsRecording_ = false;
    // A whole-window target's own pictures, taken before its stream starts; they frame the image.
    std::optional<cr::WindowShots> windowShots_;
    // Rows of the scroll area below the capture area that the feed reads beside each frame.
    int areaRestRows_ = 0;
    std::unique_ptr<PageSelector> selector_;
    // Measures the on-screen windows' corners while the selector is up.
    std::unique_ptr<WindowCornerReader> corners_;
    bool selectionMade_ = false;
    std::optional<cr::CaptureTarget> selectedTarget_;
    std::shared_ptr<ScrollPosition> scrollBar_;
    // The bar's last reading, and the capture whose read of it is on its way (none: no read).
    std::optional<BarReading> barReading_;
    std::optional<std::uint64_t> barReadOnItsWay_;
    double barRefreshedAt_ = -1e9; // when the loop last asked a look (clock seconds)
    cr::GRect scrollHome_;
    std::optional<cr::GRect> scrollArea_;
    std::optional<double> returnScrollTo_;
    bool pageWasChosen_ = false;
    std::optional<std::string> finishNote_;
    bool endedByItself_ = false;
    int captureDirection_ = 1;
    bool isDocumentPage_ = false;
    std::optional<double> startTop_;
    std::optional<cr::GRect> barFrame_;
    int joinedPixels_ = 0;
    // Loop joins (and trims) sent to the worker whose answers have not come back yet.
    int joinsInFlight_ = 0;
    std::optional<cr::GPoint> returnPointerTo_;
    std::unique_ptr<ScrollStage> stage_;
    std::shared_ptr<ScrollFrameSource> source_;
    // Owned here alone and joined when the controller goes; jobs hold a plain reference.
    std::unique_ptr<ScrollWorker> worker_;
    // Runs the start's look-up of the scroll area and its bar (it talks to the bus); let go like
    // the worker once it answered or the start was cancelled.
    std::unique_ptr<ScrollWorker> resolver_;
    bool resolving_ = false;
    std::uint64_t generation_ = 1;
    bool automatic_ = false;
    std::shared_ptr<PageMover> scroller_;
    std::shared_ptr<KeyMover> keyMover_; // the keys route's mover, also in scroller_ while it runs
    bool usesPosition_ = false;
    bool pointerPlaced_ = false;
    int pointerPlanIndex_ = 0;
    bool restProbed_ = false;
    bool restProbeScrolled_ = false; // the wheel moved the page while it was being prepared
    // Ctrl+Home presses sent to bring the page to its top.
    int keysTopPresses_ = 0;
    // What the rest-point probes saw: the page moved at all on a probe down, as a whole on one up.
    bool probeMovedDown_ = false;
    bool probeMovedUpWhole_ = false;
    std::optional<int> pendingRequested_;
    std::vector<std::string> testStates_;
    double lastScale_ = 2;
    bool capturing_ = false;
    bool finishing_ = false;
    int targetPID_ = 0;
    std::uint32_t targetWindowID_ = 0;
    // The ordinary window in front at the picked area's centre, when there was one.
    std::optional<std::uint32_t> centreWindowID_;
    // The backing scale of the screen the area was picked on.
    double pickedScale_ = 1;
    int glidesDone_ = 0;
    cr::GRect targetFrame_;
    cr::GRect screenRect_;
    bool keyTapInstalled_ = false;
    bool handWatched_ = false;
    bool scrollHoldActive_ = false;
    bool tookOver_ = false;
    // Where the hand keeps the pointer; fed on the hold's thread, read here.
    std::shared_ptr<HandTracker> hand_ = std::make_shared<HandTracker>();
    std::optional<std::string> lastPauseState_;
    bool pageGone_ = false;
    // Set where the keys route stopped at what looked like the page's end without proving it (a
    // frame after the last join was refused, or the count stands past the joined rows); an appended
    // join clears it. While set, a saved image is not verified unless its last screen was joined.
    bool endUnproven_ = false;
    // Set where the wheel's road to the capture's first row (the page's top, or its end for an
    // upward capture) ran out of time while the page still moved: the image may lack the rows
    // beyond, so it is never verified, however well its joins were proven.
    bool startUnproven_ = false;
    // The finish has dropped the rows guesses laid since the last proven join (once a capture).
    bool guessedTailChecked_ = false;
    bool scrolledByHand_ = false;
    int returnsToJoin_ = 0;
    bool loopRunning_ = false;
    bool loopStarted_ = false;
    std::string route_;
    double pixelsPerNotch_ = 0; // learned; 0 until the probe measured it
    double wheelCarry_ = 0;
    std::optional<double> firstJoinAt_;
    std::unique_ptr<Loop> loop_;
    std::unique_ptr<SidePanelCapture> sidePanels_;
};

} // namespace quillora::scrolling::controller

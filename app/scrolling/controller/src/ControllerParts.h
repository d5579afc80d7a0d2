#pragma once
// What the parts of ScrollingCaptureController share inside the controller library: their includes,
// the loop's state, the hand-off of engine work to the worker and small helpers for the log.
#include "quillora/scrolling/controller/ScrollingCaptureController.h"

#include "quillora/scrolling/FrameChecks.h"
#include "quillora/scrolling/ScrollLog.h"
#include "quillora/platform/PngCodec.h"

#include <QBuffer>
#include <algorithm>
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
inline QImage frameImage(const PixelFrame& frame) {
    QImage image(reinterpret_cast<const uchar*>(frame.rgba().data()), int(frame.width()), int(frame.height()), int(frame.width() * 4),
                 QImage::Format_RGBA8888);
    return image.copy();
}
} // namespace

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

inline long roundAway(double v) { return static_cast<long>(std::round(v)); }

inline std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

inline const char* boolWord(bool b) { return b ? "true" : "false"; }

// How far the page stands below its top by a reading of its bar, in pixels at `scale`.
inline std::optional<double> offsetPixels(const BarReading& reading, double scale) {
    if (!reading.value || !reading.scrollableHeight) return std::nullopt;
    return *reading.value * *reading.scrollableHeight * scale;
}

// The keys route's step, in percent of the content box: the frames are joined on the rest.
constexpr int keysStepPercent = 45;
// How long a page step's frames must stand still, as the feed saw them, before it is joined: a
// few of the feed's looks (up to 60 a second) past the last frame of a browser's paging glide.
constexpr double pageStillSeconds = 0.15;
// How many Up presses a page step the join could not prove is taken back by, one at a time,
// before the bursts take over.
constexpr int maxPageBackOffPresses = 2;
// Up presses behind a Page Down at most: a page step keeps at least half a view's travel.
constexpr int maxPageLessPresses = 4;
// The most rows a step may travel in a box `box` rows tall and still be proved by the join: the
// frames are matched over at most nine tenths of the box (and 16 rows less than it), and the
// step stays a little inside that.
inline int provableStepRows(int box) { return std::min(box - 16, 9 * box / 10) - 8; }
// The fewest Up presses behind a Page Down of `page` rows (`press` rows each) that keep the step
// within what the join can prove in a box `box` rows tall; -1 where none up to the most allowed
// does (a box far shorter than the page's view).
inline int upPressesToFit(double page, double press, int box) {
    for (int k = 0; k <= maxPageLessPresses; ++k)
        if (std::lround(page - k * press) <= provableStepRows(box)) return k;
    return -1;
}
// The fewest Up presses behind a Page Down of `page` rows (`press` rows each) that leave the foot of
// the last joined frame able to prove the step. A box shorter than the page's view (a whole window
// picked with the browser's bars in it, a header that stays put) starts from those that make the
// step fit it. Where no count tells the travel, the fewest that fit (the join decides).
inline int upPressesForPageStep(const ProvenEngine& engine, double page, double press) {
    const int fit = engine.box ? std::max(0, upPressesToFit(page, press, static_cast<int>(engine.box->height))) : 0;
    for (int k = fit; k <= maxPageLessPresses; ++k)
        if (engine.rowsTellTravel(std::lround(page - k * press))) return k;
    return fit;
}
// How many times a capture sends a page step's Page Down again where the browser took only the Up
// presses behind it (a busy browser drops now and then a key that meets the end of a glide).
constexpr int maxPageResends = 3;
// How many times a capture sends a back-off's Up press again where the page never showed it.
constexpr int maxBackOffResends = 3;
// How many times a capture pages again after a short page step proved no end (a page whose Page
// Down falls short now and then bursts on after that).
constexpr int maxPagingResumes = 2;
// How many times a keys capture that has joined nothing yet goes back to the page's top and takes
// its first frame again, where the first step's frame matched nothing of the first one.
constexpr int maxFirstFrameRetakes = 2;
// How far a page step's count may be off the travel its frame shows, in rows, for the frame to
// be joined without the still wait; and how long the feed must then have seen that frame unchanged
// (a look of the feed's past the one that brought it).
constexpr int pageCountSlackRows = 2;
constexpr double pageSecondLookSeconds = 0.05;
// How long after the window last drew (the frame that shows a page step's whole travel, or a
// later one) the next Page Down may go. Chromium drops a key that reaches it as it ends a glide:
// seen as a Page Down that moved nothing while the Up presses behind it took the page back, when
// the key went out some 15 ms after the glide's last frame was met.
constexpr double pageKeyAfterGlideSeconds = 0.03;
// How long after its last press a burst that moved nothing next to the page's end is looked at
// again before the end is taken: a busy browser draws late. The wait is six times the longest a
// key of this capture took to show in the frames (a browser that showed every key within 80 ms
// has had six times that to show this one), at least half a second and at most a second; a
// second where no key has shown yet.
constexpr double endConfirmSeconds = 1.0;
// While a burst of keys is out and its frames are watched (a look every few milliseconds), how
// often the target window's place, the focus and the windows over the area are asked: each is a
// round trip to the X server, which on a busy machine stretches every look. They are asked afresh
// before any burst goes out.
constexpr double watchedWindowCheckSeconds = 0.05;
constexpr double endConfirmLeastSeconds = 0.5;
constexpr double endConfirmReactions = 6;
inline double endLookSeconds(double slowestReaction) {
    if (!(slowestReaction > 0)) return endConfirmSeconds;
    return std::clamp(endConfirmReactions * slowestReaction, endConfirmLeastSeconds, endConfirmSeconds);
}
// After Ctrl+Home, how long the feed must see the frames as they were at the press before the page
// is taken to stand at its top already, and the longest wait for the frames to tell either way.
// The first is the start gate's own still time. Chromium's glide shows in its frames about 70 ms
// after a key; a page that took the press later than this is still caught: its elements, read as
// the gate opens, show it below its top.
constexpr double keysTopQuietSeconds = 0.3;
// Frames that have stood still this long after Ctrl+Home have the page's elements read while the
// rest of the still time runs: the gate then opens on a read that is in (the elements show where
// a page stands whose frames have not changed since the read began).
constexpr double keysTopReadSeconds = 0.15;
constexpr double keysTopWaitSeconds = 0.8;
// Ctrl+Home presses at the start at most: a browser busy with the gesture before may drop one.
constexpr int keysTopPresses = 3;

} // namespace

namespace {

// The scroll bar's columns inside the capture area, when the bar lies on the area's right edge.
inline std::optional<Range> scrollBarColumn(const std::optional<cr::GRect>& bar, const cr::GRect& area, double scale) {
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
    // keys route: since when the frames stood as they were at Ctrl+Home, when they never changed
    std::optional<double> keysStillSince;
    // keys route: the read of the page's elements begun while the frames stood still after
    // Ctrl+Home (for the stretch of still frames since that time), whether it is in, and what
    // waits for it
    std::optional<double> topReadFor;
    bool topReadDone = false;
    std::function<void()> topReadThen;
    // passes
    std::optional<double> coveredSince, noProgressSince, pausedSince, frameChangingSince;
    // Until when a target window that was out of sight counts as still coming back.
    double returningUntil = -infinity;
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
    // keys route: the timing of the burst in hand (owner's clock): when it began, when the frames
    // first showed a change, when it counted as settled
    double timedBurstAt = -infinity;
    std::optional<double> firstChangeAt, settledAt;
    bool burstTimed = false;
    // keys route: the longest any burst of this capture took from its first press to the frame
    // that first showed it (the feed's time of that frame); the end's second look waits by it.
    double slowestReaction = 0;
    // keys route: returns to the last join since rows were last appended; each makes the next
    // bursts shorter, so they do not land where the burst that missed did
    int returnsSinceJoin = 0;
    // The key mover's bursts when the last join landed: a press is measured only from a join whose
    // count is one burst's (a burst the page dropped would halve the measure).
    int burstsAtJoin = 0;
    // keys route: whether steps may be one Page Down; cleared for the rest of the capture where a
    // page step did nothing or its frames could not be joined (the bursts take over).
    bool pagingAllowed = true;
    int pagesJoined = 0;
    // keys route: Page Downs sent again after the browser dropped one (at most maxPageResends).
    int pageResends = 0;
    // keys route: the Up presses a page step the join could not prove was taken back by (one at
    // a time, at most maxPageBackOffPresses); the join tries the frames from there before the loop
    // moves on.
    int pageBackedOff = 0;
    // keys route: the frame of the refused join a back-off's Up press takes the page back from;
    // the press has settled only once the page has shown it (or the glide's time is up). Up
    // presses sent again where it never did (at most maxBackOffResends).
    std::optional<PixelFrame> backOffFrom;
    int backOffResends = 0;
    // keys route: the joined height at which the rows of the last join were looked at for the next
    // page step's Up presses (the last joined frame changes only with a join).
    int pageLessLookedAt = -1;
    // keys route: those Up presses as the worker found them right behind the join that set the
    // rows (at the joined height that join made, for that page's and press's rows), so the next
    // page step needs no look of its own.
    struct PageLessAhead {
        int joined = -1;
        double page = 0, press = 0;
        int presses = 0;
    };
    std::optional<PageLessAhead> pageLessAhead;
    // keys route: set once a page step fell short of its count (the Page Down met the page's end):
    // the rows the Up presses sent behind it took back, which one burst of Down takes. While set, a
    // burst that moves nothing is the end: the page has just shown it takes the keys, so the
    // presses that try the focus again are not needed.
    std::optional<int> endNearRows;
    // keys route: the burst that took those rows back ran into the end (it moved a good part of a
    // press less than counted): it stands for the burst that moves nothing, and the end is looked
    // for without another.
    bool endProbeStopped = false;
    // The box's height at the last step request (rows), for checks that come back to the loop.
    int boxRows = 0;
    // Whether boxRows is the box as the last join left it (a join sets the box, and may widen it
    // later): true once a loop join's answer brought it, false while another join may change it.
    bool boxFromJoin = false;
    // When the target window's place, the focus and the windows over the area were last found as
    // the capture needs them.
    double windowsCheckedAt = -1e9;
    // keys route: a frame since the last appended join was refused, and for which reason. Its rows
    // are not in the image, so frames that stop changing after it prove no end.
    bool refusedSinceJoin = false;
    PauseReason refusedReason = PauseReason::ambiguousOverlap;
    // keys route: how far the page step that set it fell short of its count (rows), and how many
    // times the steps paged again after such a step proved no end
    int pageShortRows = 0;
    int pagingResumed = 0;
    // keys route: the frame the last settle check of a page step (or of a burst of presses while
    // it settles by its time) saw, to tell a glide that still runs (or has not begun) from a page
    // that stands; reset with each burst
    std::optional<PixelFrame> pagePollFrame;
    double pagePollSince = 0;
    // whether that frame was asked if it shows the step's whole travel, and whether it showed a
    // travel a row or two off a page step's count (joined once the feed has looked again and
    // found it)
    bool pagePollTravelAsked = false;
    bool pagePollNearCount = false;
    bool hasJoined = false, moverWorked = false;
    // keys route: how many times the first frame was taken again (a retake starts a new loop, which
    // carries the count over), and the first frame the last retake replaced
    int firstFrameRetakes = 0;
    std::optional<PixelFrame> retakenFirstFrame;
    std::optional<PixelFrame> firstFrame, lastJoinFrame, lastSettledFrame, lastSeenFrame, movedFrame;
    double lastBarValue = 0;
    StitchResult lastStitchResult = StitchResult::started();
    // pointer watch: the user's hand seen as pointer moves we did not make
    std::optional<cr::GPoint> lastPointer;
};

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

} // namespace quillora::scrolling::controller

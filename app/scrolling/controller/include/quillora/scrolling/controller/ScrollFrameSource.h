#pragma once
// The live frame feed of one capture: the newest frame, whether the feed failed and when the
// last frame came, all under one lock because the feed's thread writes them. The feed's thread
// writes into state it shares with the source, so the source can let the feed go without waiting
// for the read in hand: with a reaper the feed is stopped and joined on one of its threads.
#include "quillora/platform/OwnedThreads.h"
#include "quillora/platform/x11/scrolling/FrameFeed.h"
#include "quillora/scrolling/PixelFrame.h"
#include "quillora/scrolling/controller/LoopClock.h"

#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace quillora::scrolling::controller {

class ScrollFrameSource {
public:
    // `reaper`: where the feed is stopped and joined once the source lets it go; none: in place.
    ScrollFrameSource(std::unique_ptr<platform::x11::FrameFeed> feed, std::shared_ptr<LoopClock> clock,
                      std::shared_ptr<platform::OwnedThreads> reaper = nullptr);
    ~ScrollFrameSource();
    ScrollFrameSource(const ScrollFrameSource&) = delete;
    ScrollFrameSource& operator=(const ScrollFrameSource&) = delete;

    // Starts the feed over `area` (root pixels) of `window`; false when it cannot start. With
    // `restRows` the feed also reads that many rows below the area: they are kept apart as the
    // newest rest (the part of the selected scroll area below the scrolled strip), never in frames.
    // `windowFrame`: where the window stands on the screen (root pixels), the picture the area is
    // cut from; its start line tells it.
    bool start(platform::x11::Rect area, unsigned window, int restRows = 0, std::optional<platform::x11::Rect> windowFrame = std::nullopt);
    // Why the last start failed (an errno value), 0 when it did not.
    int startError() const { return startError_; }
    // Ends the feed: from then on it has failed and holds no frame. With a reaper this returns at
    // once and the feed's thread is joined there (after at most the read in hand); a feed that has
    // not let go 2 s later is logged as unanswered. Each stop is logged with the feed's counts,
    // also that of a feed that never started.
    void stop();
    // Logs the feed's counts: frames handed in (and idle looks), frames kept, the last status,
    // whether it failed and how long ago it last showed life.
    void mailboxSnapshot() const;

    // The newest frame, none when there is none or the feed failed.
    std::optional<PixelFrame> latestFrame() const;
    // The rows below the area read with the newest frame; none when none were asked for, none came
    // yet or the feed failed.
    std::optional<PixelFrame> latestRest() const;
    bool failed() const;
    // Since the feed last showed life: a frame, or a look that found nothing new (infinite before
    // the first).
    double secondsSinceLastFrame() const;
    // When (the clock's time) the newest frame came: the feed reads only what the window drew,
    // so a window still drawing keeps moving this on. None before the first.
    std::optional<double> latestFrameAt() const;
    std::uint64_t frameCount() const;

    // Hands a frame in as the feed's thread does (tests feed a fake page through here).
    void deliver(PixelFrame frame);
    // The feed saw nothing change: the stream is alive, the newest frame stands.
    void idle();
    void fail();

private:
    // Ends the feed; `asked` logs the stop (a source let go unstopped ends it silently).
    void end(bool asked);
    // What the feed's thread writes and the owner reads; the feed's callbacks hold it alive.
    struct State {
        std::shared_ptr<LoopClock> clock;
        mutable std::mutex lock;
        std::optional<PixelFrame> latest;
        std::optional<PixelFrame> latestRest;
        bool failed = false;
        bool ended = false; // stopped: frames still on their way are dropped
        double lastSeen = -std::numeric_limits<double>::infinity();
        double deliveredAt = -std::numeric_limits<double>::infinity();
        std::uint64_t count = 0;
        double started = 0;
        bool running = false;
        std::uint64_t samples = 0; // frames and idle looks the feed reported
        int lastStatus = -1;       // 0 a frame came, 1 the feed looked and nothing had changed
        void deliver(PixelFrame frame, std::optional<PixelFrame> rest);
        void idle();
        void fail();
        // Counts the feed's report and keeps its status (under the lock); true when the status
        // changed, to be logged once the lock is let go.
        bool noteStatus(int status);
    };

    std::unique_ptr<platform::x11::FrameFeed> feed_;
    std::shared_ptr<State> state_;
    std::shared_ptr<platform::OwnedThreads> reaper_;
    int startError_ = 0;
};

} // namespace quillora::scrolling::controller

#include "quillora/scrolling/controller/ScrollFrameSource.h"

#include "quillora/scrolling/ScrollLog.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace quillora::scrolling::controller {

ScrollFrameSource::ScrollFrameSource(std::unique_ptr<platform::x11::FrameFeed> feed, std::shared_ptr<LoopClock> clock,
                                     std::shared_ptr<platform::OwnedThreads> reaper)
    : feed_(std::move(feed)), state_(std::make_shared<State>()), reaper_(std::move(reaper)) {
    state_->clock = std::move(clock);
}

ScrollFrameSource::~ScrollFrameSource() { end(false); }

bool ScrollFrameSource::start(platform::x11::Rect area, unsigned window, int restRows, std::optional<platform::x11::Rect> windowFrame) {
    if (!feed_) {
        startError_ = ENODEV;
        return false;
    }
    if (restRows < 0) restRows = 0;
    const int areaHeight = area.height;
    area.height += restRows;
    {
        std::lock_guard guard(state_->lock);
        state_->started = state_->clock->now();
        state_->running = true;
    }
    std::shared_ptr<State> state = state_;
    {
        // The picture the feed reads (the window where it stands on the screen, else the area
        // alone), the part of it cut out (the area with any rows below it), and whether the
        // window's place on the screen was given.
        const platform::x11::Rect whole = windowFrame.value_or(area);
        char line[160];
        std::snprintf(line, sizeof line, "stream_start width=%d height=%d cropWidth=%f cropHeight=%f byScreen=%s", whole.width, whole.height,
                      double(area.width), double(area.height), windowFrame ? "true" : "false");
        logDefault(line);
    }
    feed_->setIdleHandler([state] { state->idle(); });
    const bool started = feed_->start(
        area, window,
        [state, areaHeight, restRows](platform::x11::FeedFrame&& f) {
            try {
                if (restRows > 0 && f.height == areaHeight + restRows) {
                    const std::size_t split = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(areaHeight) * 4;
                    std::vector<std::uint8_t> rest(f.rgba.begin() + static_cast<std::ptrdiff_t>(split), f.rgba.end());
                    f.rgba.resize(split);
                    PixelFrame restFrame(f.width, restRows, std::move(rest));
                    state->deliver(PixelFrame(f.width, areaHeight, std::move(f.rgba)), std::move(restFrame));
                    return;
                }
                state->deliver(PixelFrame(f.width, f.height, std::move(f.rgba)), std::nullopt);
            } catch (...) {
                scrollCaptureLogger().error("frame_conversion_failed");
                state->fail();
            }
        },
        [state](int code) {
            // The feed ends when its display connection breaks or its reads keep failing; the code
            // is the X error or the connection's.
            scrollCaptureLogger().error("stream_failed code=" + std::to_string(code));
            state->fail();
        });
    if (started) logDefault("stream_started");
    else startError_ = feed_->startError();
    return started;
}

void ScrollFrameSource::mailboxSnapshot() const {
    std::uint64_t samples = 0, converted = 0;
    int status = -1;
    bool failed = false;
    long ageMs = -1;
    {
        std::lock_guard guard(state_->lock);
        samples = state_->samples;
        converted = state_->count;
        status = state_->lastStatus;
        failed = state_->failed;
        if (std::isfinite(state_->lastSeen)) ageMs = static_cast<long>((state_->clock->now() - state_->lastSeen) * 1000);
    }
    char line[160];
    std::snprintf(line, sizeof line, "mailbox samples=%llu converted=%llu status=%d failed=%s ageMs=%ld", static_cast<unsigned long long>(samples),
                  static_cast<unsigned long long>(converted), status, failed ? "true" : "false", ageMs);
    logDefault(line);
}

void ScrollFrameSource::stop() { end(true); }

void ScrollFrameSource::end(bool asked) {
    std::uint64_t frames = 0;
    double seconds = 0;
    bool wasRunning = false;
    {
        std::lock_guard guard(state_->lock);
        wasRunning = state_->running;
    }
    if (asked) {
        logDefault("stream_stop_requested");
        mailboxSnapshot();
    }
    {
        std::lock_guard guard(state_->lock);
        state_->ended = true;
        state_->running = false;
        frames = state_->count;
        seconds = state_->clock->now() - state_->started;
        // A stopped feed has nothing more to give: readers see no frame, and it counts as failed.
        state_->latest.reset();
        state_->latestRest.reset();
        state_->failed = true;
    }
    if (feed_) {
        if (reaper_ && wasRunning) {
            // The feed's thread may be in the middle of a screen read: it is joined on the reaper,
            // and what it still hands in finds the state ended. One that has not let go 2 s later
            // is noted.
            std::shared_ptr<platform::x11::FrameFeed> going(std::move(feed_));
            auto answered = std::make_shared<std::atomic<bool>>(false);
            reaper_->start("scroll-feed", [going, answered]() mutable {
                going->stop();
                going.reset();
                *answered = true;
            });
            state_->clock->after(2, [answered] {
                if (!*answered) logDefault("stream_stop_unanswered");
            });
        } else {
            // Stopped here: without a reaper, or a feed never started (no thread to wait for,
            // so it answers at once).
            feed_->stop();
            feed_.reset();
        }
    }
    if (!wasRunning) return;
    // The feed's own rate over the capture, for the benchmarks that set the stage beside its stand-in.
    char line[96];
    std::snprintf(line, sizeof line, "feed_stopped frames=%llu seconds=%.2f", static_cast<unsigned long long>(frames), seconds);
    logDefault(line);
}

std::optional<PixelFrame> ScrollFrameSource::latestFrame() const {
    std::lock_guard guard(state_->lock);
    if (state_->failed) return std::nullopt;
    return state_->latest;
}

std::optional<PixelFrame> ScrollFrameSource::latestRest() const {
    std::lock_guard guard(state_->lock);
    if (state_->failed) return std::nullopt;
    return state_->latestRest;
}

bool ScrollFrameSource::failed() const {
    std::lock_guard guard(state_->lock);
    return state_->failed;
}

double ScrollFrameSource::secondsSinceLastFrame() const {
    std::lock_guard guard(state_->lock);
    // A look that found nothing new counts from the start, before any frame: the feed is alive.
    // Infinite until the first look.
    return state_->clock->now() - state_->lastSeen;
}

std::optional<double> ScrollFrameSource::latestFrameAt() const {
    std::lock_guard guard(state_->lock);
    if (state_->count == 0) return std::nullopt;
    return state_->deliveredAt;
}

std::uint64_t ScrollFrameSource::frameCount() const {
    std::lock_guard guard(state_->lock);
    return state_->count;
}

void ScrollFrameSource::deliver(PixelFrame frame) { state_->deliver(std::move(frame), std::nullopt); }

void ScrollFrameSource::idle() { state_->idle(); }

void ScrollFrameSource::fail() { state_->fail(); }

bool ScrollFrameSource::State::noteStatus(int status) {
    ++samples;
    if (status == lastStatus) return false;
    lastStatus = status;
    return true;
}

void ScrollFrameSource::State::idle() {
    const double now = clock->now();
    bool statusChanged = false;
    {
        std::lock_guard guard(lock);
        if (ended) return;
        statusChanged = noteStatus(1);
        lastSeen = now;
    }
    // Logged outside the lock: the owner's reads never wait on the log.
    if (statusChanged) logDefault("frame_status value=1");
}

void ScrollFrameSource::State::deliver(PixelFrame frame, std::optional<PixelFrame> rest) {
    const double now = clock->now();
    const std::int64_t width = frame.width(), height = frame.height();
    bool statusChanged = false, first = false;
    {
        std::lock_guard guard(lock);
        if (ended) return;
        statusChanged = noteStatus(0);
        if (rest) latestRest = std::move(rest);
        latest = std::move(frame);
        lastSeen = now;
        deliveredAt = now;
        first = ++count == 1;
    }
    if (statusChanged) logDefault("frame_status value=0");
    if (first) logDefault("first_frame width=" + std::to_string(width) + " height=" + std::to_string(height));
}

void ScrollFrameSource::State::fail() {
    std::lock_guard guard(lock);
    failed = true;
}

} // namespace quillora::scrolling::controller

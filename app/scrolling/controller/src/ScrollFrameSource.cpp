#include "quillora/scrolling/controller/ScrollFrameSource.h"

#include "quillora/scrolling/ScrollLog.h"

#include <cstdio>

namespace quillora::scrolling::controller {

ScrollFrameSource::ScrollFrameSource(std::unique_ptr<platform::x11::FrameFeed> feed, std::shared_ptr<LoopClock> clock,
                                     std::shared_ptr<platform::OwnedThreads> reaper)
    : feed_(std::move(feed)), state_(std::make_shared<State>()), reaper_(std::move(reaper)) {
    state_->clock = std::move(clock);
}

ScrollFrameSource::~ScrollFrameSource() { stop(); }

bool ScrollFrameSource::start(platform::x11::Rect area, unsigned window, int restRows) {
    if (!feed_) return false;
    if (restRows < 0) restRows = 0;
    const int areaHeight = area.height;
    area.height += restRows;
    {
        std::lock_guard guard(state_->lock);
        state_->started = state_->clock->now();
        state_->running = true;
    }
    std::shared_ptr<State> state = state_;
    feed_->setIdleHandler([state] { state->idle(); });
    return feed_->start(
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
                state->fail();
            }
        },
        [state] { state->fail(); });
}

void ScrollFrameSource::stop() {
    std::uint64_t frames = 0;
    double seconds = 0;
    bool wasRunning = false;
    {
        std::lock_guard guard(state_->lock);
        state_->ended = true;
        wasRunning = state_->running;
        state_->running = false;
        frames = state_->count;
        seconds = state_->clock->now() - state_->started;
    }
    if (feed_) {
        if (reaper_) {
            // The feed's thread may be in the middle of a screen read: it is joined on the reaper,
            // and what it still hands in finds the state ended.
            std::shared_ptr<platform::x11::FrameFeed> going(std::move(feed_));
            reaper_->start("scroll-feed", [going]() mutable {
                going->stop();
                going.reset();
            });
        } else {
            feed_->stop();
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
    if (state_->count == 0) return std::numeric_limits<double>::infinity();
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

void ScrollFrameSource::State::idle() {
    const double now = clock->now();
    std::lock_guard guard(lock);
    if (ended) return;
    lastSeen = now;
}

void ScrollFrameSource::State::deliver(PixelFrame frame, std::optional<PixelFrame> rest) {
    const double now = clock->now();
    std::lock_guard guard(lock);
    if (ended) return;
    if (rest) latestRest = std::move(rest);
    latest = std::move(frame);
    lastSeen = now;
    deliveredAt = now;
    ++count;
}

void ScrollFrameSource::State::fail() {
    std::lock_guard guard(lock);
    failed = true;
}

} // namespace quillora::scrolling::controller

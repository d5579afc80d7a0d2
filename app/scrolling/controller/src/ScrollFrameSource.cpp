#include "quillora/scrolling/controller/ScrollFrameSource.h"

#include "quillora/scrolling/ScrollLog.h"

#include <cstdio>

namespace quillora::scrolling::controller {

ScrollFrameSource::ScrollFrameSource(std::unique_ptr<platform::x11::FrameFeed> feed, std::shared_ptr<LoopClock> clock)
    : feed_(std::move(feed)), clock_(std::move(clock)) {}

ScrollFrameSource::~ScrollFrameSource() { stop(); }

bool ScrollFrameSource::start(platform::x11::Rect area, unsigned window, int restRows) {
    if (!feed_) return false;
    if (restRows < 0) restRows = 0;
    const int areaHeight = area.height;
    area.height += restRows;
    {
        std::lock_guard guard(lock_);
        started_ = clock_->now();
        running_ = true;
    }
    feed_->setIdleHandler([this] { idle(); });
    return feed_->start(
        area, window,
        [this, areaHeight, restRows](platform::x11::FeedFrame&& f) {
            try {
                if (restRows > 0 && f.height == areaHeight + restRows) {
                    const std::size_t split = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(areaHeight) * 4;
                    std::vector<std::uint8_t> rest(f.rgba.begin() + static_cast<std::ptrdiff_t>(split), f.rgba.end());
                    f.rgba.resize(split);
                    PixelFrame restFrame(f.width, restRows, std::move(rest));
                    {
                        std::lock_guard guard(lock_);
                        latestRest_ = std::move(restFrame);
                    }
                    deliver(PixelFrame(f.width, areaHeight, std::move(f.rgba)));
                    return;
                }
                deliver(PixelFrame(f.width, f.height, std::move(f.rgba)));
            } catch (...) {
                fail();
            }
        },
        [this] { fail(); });
}

void ScrollFrameSource::stop() {
    if (feed_) feed_->stop();
    std::uint64_t frames = 0;
    double seconds = 0;
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
        running_ = false;
        frames = count_;
        seconds = clock_->now() - started_;
    }
    // The feed's own rate over the capture, for the benchmarks that set the stage beside its stand-in.
    char line[96];
    std::snprintf(line, sizeof line, "feed_stopped frames=%llu seconds=%.2f", static_cast<unsigned long long>(frames), seconds);
    logDefault(line);
}

std::optional<PixelFrame> ScrollFrameSource::latestFrame() const {
    std::lock_guard guard(lock_);
    if (failed_) return std::nullopt;
    return latest_;
}

std::optional<PixelFrame> ScrollFrameSource::latestRest() const {
    std::lock_guard guard(lock_);
    if (failed_) return std::nullopt;
    return latestRest_;
}

bool ScrollFrameSource::failed() const {
    std::lock_guard guard(lock_);
    return failed_;
}

double ScrollFrameSource::secondsSinceLastFrame() const {
    std::lock_guard guard(lock_);
    if (count_ == 0) return std::numeric_limits<double>::infinity();
    return clock_->now() - lastSeen_;
}

std::uint64_t ScrollFrameSource::frameCount() const {
    std::lock_guard guard(lock_);
    return count_;
}

void ScrollFrameSource::idle() {
    const double now = clock_->now();
    std::lock_guard guard(lock_);
    lastSeen_ = now;
}

void ScrollFrameSource::deliver(PixelFrame frame) {
    const double now = clock_->now();
    std::lock_guard guard(lock_);
    latest_ = std::move(frame);
    lastSeen_ = now;
    ++count_;
}

void ScrollFrameSource::fail() {
    std::lock_guard guard(lock_);
    failed_ = true;
}

} // namespace quillora::scrolling::controller

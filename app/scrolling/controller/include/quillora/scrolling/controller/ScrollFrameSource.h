#pragma once
// The live frame feed of one capture: the newest frame, whether the feed failed and when the
// last frame came, all under one lock because the feed's thread writes them.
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
    ScrollFrameSource(std::unique_ptr<platform::x11::FrameFeed> feed, std::shared_ptr<LoopClock> clock);
    ~ScrollFrameSource();

    // Starts the feed over `area` (root pixels) of `window`; false when it cannot start. With
    // `restRows` the feed also reads that many rows below the area: they are kept apart as the
    // newest rest (the part of the selected scroll area below the scrolled strip), never in frames.
    bool start(platform::x11::Rect area, unsigned window, int restRows = 0);
    // Ends the feed; the newest frame stays readable.
    void stop();

    // The newest frame, none when there is none or the feed failed.
    std::optional<PixelFrame> latestFrame() const;
    // The rows below the area read with the newest frame; none when none were asked for, none came
    // yet or the feed failed.
    std::optional<PixelFrame> latestRest() const;
    bool failed() const;
    double secondsSinceLastFrame() const;
    std::uint64_t frameCount() const;

    // Hands a frame in as the feed's thread does (tests feed a fake page through here).
    void deliver(PixelFrame frame);
    // The feed saw nothing change: the stream is alive, the newest frame stands.
    void idle();
    void fail();

private:
    std::unique_ptr<platform::x11::FrameFeed> feed_;
    std::shared_ptr<LoopClock> clock_;
    mutable std::mutex lock_;
    std::optional<PixelFrame> latest_;
    std::optional<PixelFrame> latestRest_;
    bool failed_ = false;
    double lastSeen_ = -std::numeric_limits<double>::infinity();
    std::uint64_t count_ = 0;
    double started_ = 0;
    bool running_ = false;
};

} // namespace quillora::scrolling::controller

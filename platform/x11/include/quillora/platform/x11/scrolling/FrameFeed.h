#pragma once
// A live feed of one screen area's pixels for the scrolling capture. The real feed reads on a
// thread of its own, at most `maxRate` times a second, through an X connection of its own: from
// the target window's own Composite pixmap when the server can name one (so windows of ours lying
// over the area never reach a frame), else from the root window. Frames are RGBA, alpha 255.
// Reading the window's pixmap where the server has DAMAGE, a period in which the window drew
// nothing is reported as idle instead of read again (a read still comes every half second).
#include "quillora/platform/x11/Displays.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::platform::x11 {

struct FeedFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba; // width x 4 bytes a row, top row first
};

class FrameFeed {
public:
    virtual ~FrameFeed() = default;
    // `area` in root coordinates; `window` the target's client window (0: read the root).
    // Callbacks run on the feed's thread; `onFailed` ends the feed with the error's code (see
    // X11FrameFeed). False when it cannot start (`startError` tells why).
    virtual bool start(Rect area, unsigned window, std::function<void(FeedFrame&&)> onFrame, std::function<void(int code)> onFailed) = 0;
    // Why the last start failed: an errno value (EINVAL for an empty area), 0 after a start.
    virtual int startError() const { return 0; }
    // Ends the feed and joins its thread; no callback runs after it returns.
    virtual void stop() = 0;
    // Called on the feed's thread for a period in which nothing in the area changed (the feed
    // skipped its read); set before `start`. Feeds that always read never call it.
    virtual void setIdleHandler(std::function<void()> onIdle) { (void)onIdle; }
};

// Looks at the area `maxRate` times a second and reads it where something was drawn; where the
// server reports changes (DAMAGE), a change is read as soon as it is drawn, no sooner than a
// period after the last read.
class X11FrameFeed final : public FrameFeed {
public:
    explicit X11FrameFeed(std::string display = {}, double maxRate = 20);
    ~X11FrameFeed() override;
    // `onFailed` gets the X protocol error code of the last read the server refused, else the
    // connection's own error (xcb's XCB_CONN_ERROR and its kin) when the display went away, else
    // EIO for reads that kept coming back short.
    bool start(Rect area, unsigned window, std::function<void(FeedFrame&&)> onFrame, std::function<void(int code)> onFailed) override;
    int startError() const override { return startError_; }
    void stop() override;
    void setIdleHandler(std::function<void()> onIdle) override { onIdle_ = std::move(onIdle); }

    // Whether the frames come from the window's own pixmap (after start).
    bool readsWindowPixmap() const { return fromWindow_.load(); }
    // Milliseconds the last read and conversion took.
    double lastGrabMilliseconds() const { return lastGrabMs_.load(); }
    // Whether the server reports changes (DAMAGE), so still periods skip their reads (after start).
    bool watchesDamage() const { return watchesDamage_.load(); }
    // Reads made and periods skipped as idle since the start.
    long reads() const { return reads_.load(); }
    long idlePeriods() const { return idle_.load(); }
    // Reads made as soon as a change was reported, before the period's look.
    long earlyReads() const { return earlyReads_.load(); }

private:
    void run(Rect area, unsigned window, std::function<void(FeedFrame&&)> onFrame, std::function<void(int code)> onFailed);

    std::string display_;
    double maxRate_;
    std::thread thread_;
    std::mutex lock_;
    bool quit_ = false;
    // Written by stop(): wakes the feed's thread from its wait on the server's connection.
    int wakeFd_ = -1;
    std::atomic<bool> fromWindow_{false};
    std::atomic<double> lastGrabMs_{0};
    std::atomic<bool> watchesDamage_{false};
    std::atomic<long> reads_{0}, idle_{0}, earlyReads_{0};
    std::function<void()> onIdle_;
    int startError_ = 0;
};

// BGRX rows as the server delivers them to RGBA rows with alpha 255.
void convertBgrxToRgba(const std::uint8_t* source, std::size_t sourceStride, int width, int height, std::uint8_t* target);

} // namespace quillora::platform::x11

#pragma once
// The user's hand on the pointer while a capture runs: where the pointer rested when tracking
// began, when the hand last moved it, and whether it carried it far enough (120 points) from that
// rest to count as taking the capture over. Moves arrive on the scroll hold's thread (and from the
// loop's own pointer reads); the loop asks on its own thread. Every field is under one lock.
// Times are the loop clock's seconds.
#include "quillora/capture/region/ScrollTarget.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

namespace quillora::scrolling::controller {

class HandTracker {
public:
    static constexpr double takeOverDistance = 120;

    // A pointer move not made by the capture. Answers the distance (whole points) when this move
    // is the one that took over; none otherwise, so the take-over is logged once.
    std::optional<long> moved(capture::region::GPoint at, double now) {
        std::lock_guard guard(lock_);
        if (now < ignoringUntil_) return std::nullopt;
        lastHandMove_ = now;
        if (!restingAt_) {
            restingAt_ = at;
            return std::nullopt;
        }
        if (tookOver_) return std::nullopt;
        const double distance = std::hypot(at.x - restingAt_->x, at.y - restingAt_->y);
        if (distance < takeOverDistance) return std::nullopt;
        tookOver_ = true;
        return static_cast<long>(distance);
    }
    // The capture is about to move the pointer itself: moves in the next 0.2 s are its own, and
    // the rest point is learned afresh after them.
    void ownMove(double now) {
        std::lock_guard guard(lock_);
        ignoringUntil_ = now + 0.2;
        restingAt_.reset();
    }
    // The hand moved the pointer less than half a second ago.
    bool movedRecently(double now) const {
        std::lock_guard guard(lock_);
        return now - lastHandMove_ < 0.5;
    }
    // At least `seconds` since the hand last moved the pointer.
    bool stillFor(double seconds, double now) const {
        std::lock_guard guard(lock_);
        return seconds <= now - lastHandMove_;
    }
    // Tracking starts over: no rest point, not taken over.
    void rearm() {
        std::lock_guard guard(lock_);
        restingAt_.reset();
        tookOver_ = false;
    }
    bool tookOver() const {
        std::lock_guard guard(lock_);
        return tookOver_;
    }

private:
    mutable std::mutex lock_;
    std::optional<capture::region::GPoint> restingAt_;
    bool tookOver_ = false;
    double lastHandMove_ = -std::numeric_limits<double>::infinity();
    double ignoringUntil_ = -std::numeric_limits<double>::infinity();
};

} // namespace quillora::scrolling::controller

#include "quillora/recording/session/RecordingCountdown.h"

#include "quillora/platform/Logger.h"

namespace quillora::recording::session {

namespace {
const platform::Logger& logger() {
    static const platform::Logger log("com.quillora.recording", "countdown");
    return log;
}
} // namespace

RecordingCountdown::RecordingCountdown(Schedule schedule, EscTapFactory escTap)
    : schedule_(std::move(schedule)), escTapFactory_(std::move(escTap)) {}

RecordingCountdown::~RecordingCountdown() {
    *alive_ = false;
    stopTap();
}

void RecordingCountdown::start() {
    // A countdown still running stops silently: it starts again from 3.
    cancel(false);
    ++generation_;
    active_ = true;
    if (escTapFactory_) {
        std::weak_ptr<bool> alive = alive_;
        const unsigned long generation = generation_;
        escTap_ = escTapFactory_([this, alive, generation] {
            // A queued Esc after the countdown ended, or behind another one, does nothing.
            auto strong = alive.lock();
            if (!strong || !*strong || !active_ || generation != generation_) return;
            cancel(true);
        });
    }
    logger().info("Countdown started");
    // From here on Esc cancels (tests wait for this line before pressing it).
    logger().info(std::string("countdown_armed esc=") + (escTap_ ? "1" : "0"));
    step(generation_, 3);
}

void RecordingCountdown::step(unsigned long generation, int value) {
    if (!active_ || generation != generation_) return;
    if (value == 0) {
        active_ = false;
        stopTap();
        if (onTick) onTick(std::nullopt);
        if (onComplete) onComplete();
        return;
    }
    if (onTick) onTick(value);
    std::weak_ptr<bool> alive = alive_;
    schedule_(1.0, [this, alive, generation, value] {
        auto strong = alive.lock();
        if (!strong || !*strong) return;
        step(generation, value - 1);
    });
}

void RecordingCountdown::cancel(bool notify) {
    const bool wasActive = active_;
    active_ = false;
    ++generation_;
    stopTap();
    if (onTick) onTick(std::nullopt);
    if (notify && wasActive) {
        logger().info("Countdown cancelled");
        if (onCancel) onCancel();
    }
}

void RecordingCountdown::stopTap() { escTap_.reset(); }

} // namespace quillora::recording::session

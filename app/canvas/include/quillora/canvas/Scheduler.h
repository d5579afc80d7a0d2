#pragma once
// Time and one-shot timers for the canvas controller. The widget runs them on the Qt event loop;
// tests use ManualScheduler and move time by hand.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

namespace quillora::canvas {

class Scheduler {
public:
    using TimerID = std::uint64_t;
    virtual ~Scheduler() = default;
    virtual double now() const = 0; // seconds, monotonic
    virtual TimerID schedule(double delaySeconds, std::function<void()> action) = 0;
    virtual void cancel(TimerID id) = 0;
};

class ManualScheduler final : public Scheduler {
public:
    double now() const override { return now_; }
    TimerID schedule(double delaySeconds, std::function<void()> action) override {
        TimerID id = ++nextID_;
        timers_[id] = Timer{now_ + delaySeconds, std::move(action)};
        return id;
    }
    void cancel(TimerID id) override { timers_.erase(id); }
    // Moves the clock forward, firing due timers in time order.
    void advance(double seconds) {
        double target = now_ + seconds;
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.at <= target && (due == timers_.end() || it->second.at < due->second.at)) due = it;
            if (due == timers_.end()) break;
            now_ = std::max(now_, due->second.at);
            auto action = std::move(due->second.action);
            timers_.erase(due);
            action();
        }
        now_ = target;
    }
    size_t pendingCount() const { return timers_.size(); }

private:
    struct Timer {
        double at;
        std::function<void()> action;
    };
    double now_ = 1000;
    TimerID nextID_ = 0;
    std::map<TimerID, Timer> timers_;
};

} // namespace quillora::canvas

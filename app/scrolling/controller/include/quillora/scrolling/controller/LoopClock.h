#pragma once
// The clock behind every wait of a scrolling capture: the Qt event loop's timers in the app, a
// virtual clock in headless tests, so every timing rule can be checked without waiting for it.
#include <QObject>

#include <functional>
#include <map>
#include <memory>

namespace quillora::scrolling::controller {

class LoopClock {
public:
    virtual ~LoopClock() = default;
    // Seconds on a steady clock.
    virtual double now() const = 0;
    // Runs `step` once, `seconds` from now, on the owner's thread.
    virtual void after(double seconds, std::function<void()> step) = 0;
};

// Timers of the Qt event loop; pending steps die with the clock.
class QtLoopClock final : public LoopClock {
public:
    QtLoopClock();
    ~QtLoopClock() override;
    double now() const override;
    void after(double seconds, std::function<void()> step) override;

private:
    std::unique_ptr<QObject> context_;
};

// Time that moves only when the test moves it; steps due at the same time run in the order given.
class VirtualClock final : public LoopClock {
public:
    double now() const override { return now_; }
    void after(double seconds, std::function<void()> step) override;
    // Runs every step due within `seconds`, moving the time to each step's moment in turn.
    void advance(double seconds);
    // Advances in steps of `tick` until `done` holds or `limit` seconds have passed; true when it held.
    bool runUntil(const std::function<bool()>& done, double limit, double tick = 0.01);
    std::size_t pending() const { return steps_.size(); }

private:
    double now_ = 1000;
    unsigned long long order_ = 0;
    std::multimap<std::pair<double, unsigned long long>, std::function<void()>> steps_;
};

} // namespace quillora::scrolling::controller

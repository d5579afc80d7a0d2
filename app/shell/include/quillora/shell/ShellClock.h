#pragma once
// Time for the shell's timing rules (toast deadlines, glide and fade completions, status icon
// reverts). The app runs on the system clock; tests drive a fake one so that every rule is checked
// to the millisecond without waiting.
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>

namespace quillora::shell {

class ShellClock {
public:
    using TimerId = std::uint64_t;
    virtual ~ShellClock() = default;
    // Seconds since an arbitrary origin, never going back.
    virtual double now() const = 0;
    // Runs `action` once, on the GUI thread, after `seconds` (at once on the next turn when <= 0).
    virtual TimerId schedule(double seconds, std::function<void()> action) = 0;
    // Drops a pending action; an unknown or finished id is ignored.
    virtual void cancel(TimerId id) = 0;

    static ShellClock& system();
};

// Monotonic time and QTimer-backed actions.
class SystemClock final : public ShellClock {
public:
    SystemClock();
    ~SystemClock() override;
    double now() const override;
    TimerId schedule(double seconds, std::function<void()> action) override;
    void cancel(TimerId id) override;

private:
    QObject context_;
    std::map<TimerId, QObject*> timers_;
    TimerId next_ = 1;
};

// A clock that moves only when told: `advance` runs the due actions in deadline order (actions
// scheduled meanwhile run too when they fall inside the step).
class FakeClock final : public ShellClock {
public:
    double now() const override { return now_; }
    TimerId schedule(double seconds, std::function<void()> action) override;
    void cancel(TimerId id) override { pending_.erase(id); }
    void advance(double seconds);
    bool isPending(TimerId id) const { return pending_.count(id) != 0; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Pending {
        double due;
        std::function<void()> action;
    };
    double now_ = 1000.0;
    std::map<TimerId, Pending> pending_;
    TimerId next_ = 1;
};

} // namespace quillora::shell

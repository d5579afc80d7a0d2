#pragma once
// Three, two, one, one second apart, before a recording commits. It only keeps time and reports;
// the widget shows the numbers. Esc cancels it through a key tap that keeps that Esc from the
// application in front.
#include <functional>
#include <memory>
#include <optional>

namespace quillora::recording::session {

class RecordingCountdown {
public:
    // Runs `fire` once after `seconds` on the GUI thread.
    using Schedule = std::function<void(double seconds, std::function<void()> fire)>;
    // Installs the Esc tap: while the answered object lives, every Esc press runs `pressed` on
    // the GUI thread (queued, never inside the tap). None when no tap can be made.
    using EscTapFactory = std::function<std::shared_ptr<void>(std::function<void()> pressed)>;

    RecordingCountdown(Schedule schedule, EscTapFactory escTap);
    ~RecordingCountdown();

    std::function<void(std::optional<int>)> onTick;
    std::function<void()> onComplete;
    std::function<void()> onCancel;

    // Restarts from 3 when already counting (without onCancel).
    void start();
    void cancel(bool notify);
    bool isActive() const { return active_; }
    bool hasEscTap() const { return escTap_ != nullptr; }

private:
    void step(unsigned long generation, int value);
    void stopTap();

    Schedule schedule_;
    EscTapFactory escTapFactory_;
    std::shared_ptr<void> escTap_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    unsigned long generation_ = 0;
    bool active_ = false;
};

} // namespace quillora::recording::session

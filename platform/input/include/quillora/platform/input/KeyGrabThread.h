#pragma once
// The Space key, watched and grabbed on an input thread with an X connection of its own.
//
// While grabbing, a Space press freezes the keyboard until this thread has decided: swallow it
// (the press and its release then come only to us) or replay it to the focused window. The
// decision is taken here, never on the GUI thread, so a busy GUI can never hold the keyboard.
// XInput2 raw key events tell whether Space is physically down and show releases of presses
// that went elsewhere (raw events arrive whoever holds the keyboard).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillora::platform::input {

struct SpaceEvent {
    bool press = true;
    bool repeat = false;
    bool grabbed = false;         // delivered through our grab (its answer counts)
    std::uint64_t modifiers = 0;  // 0x20000 Shift, 0x80000 Alt, 0x100000 Ctrl
    unsigned buttons = 0;         // bit 0 = left button
};

class KeyGrabThread {
public:
    // `decide` runs on the input thread; true swallows a grabbed press.
    explicit KeyGrabThread(std::function<bool(const SpaceEvent&)> decide, std::string display = {});
    ~KeyGrabThread();
    KeyGrabThread(const KeyGrabThread&) = delete;
    KeyGrabThread& operator=(const KeyGrabThread&) = delete;

    // Connects and starts the thread; false when no display or the extension is missing.
    bool start();
    // Grab Space or let it go; applied on the input thread. Safe from any thread.
    void setGrabbing(bool on);
    bool isGrabbing() const { return applied_.load(); }
    bool isSpaceDown() const { return spaceDown_.load(); }

private:
    struct Impl;
    void run();
    void wake();

    std::function<bool(const SpaceEvent&)> decide_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<bool> wanted_{false};
    std::atomic<bool> applied_{false};
    std::atomic<bool> spaceDown_{false};
    std::atomic<bool> quit_{false};
};

} // namespace quillora::platform::input

#pragma once
// The Space key, watched and grabbed on an input thread with an X connection of its own.
//
// Every physical Space press and release is seen through XInput2 raw key events, which arrive
// whoever holds the keyboard (a picker helper's active keyboard grab included), and is handed to
// `decide` once, when its raw event arrives. Key repeats have no raw event: they are handed over
// when they come through our grab. Raw events of other keys are handed over too, as `space`
// false, for taps that end on any other key.
//
// While grabbing, a Space press freezes the keyboard until this thread has applied the answer
// that `decide` gave for it: swallow it (the press and its release then come only to us) or
// replay it to the focused window. The answer is given here, never on the GUI thread, so a busy
// GUI can never hold the keyboard.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quillora::platform::input {

struct SpaceEvent {
    bool press = true;
    bool repeat = false;          // a key repeat of a Space press that is still down
    bool space = true;            // false: another key, seen only through its raw event
    std::uint64_t modifiers = 0;  // 0x20000 Shift, 0x80000 Alt, 0x100000 Ctrl
    unsigned buttons = 0;         // bit 0 = left button
};

class KeyGrabThread {
public:
    // `decide` runs on the input thread; true swallows a Space press while grabbing (its answer
    // for releases and other keys only ends the hand-over, nothing can be swallowed there).
    explicit KeyGrabThread(std::function<bool(const SpaceEvent&)> decide, std::string display = {});
    ~KeyGrabThread();
    KeyGrabThread(const KeyGrabThread&) = delete;
    KeyGrabThread& operator=(const KeyGrabThread&) = delete;

    // Connects and starts the thread; false when no display or XInput 2.1 is missing.
    bool start();
    // Starts the thread at once and connects on it: the caller never waits on the display. Until
    // the connection is made no event is handed over; a grab asked for meanwhile is applied once
    // it is. `state()` tells how the connection went.
    void startInBackground();
    enum class State { idle, connecting, running, failed };
    State state() const { return state_.load(); }
    // Grab Space or let it go; applied on the input thread. Safe from any thread.
    void setGrabbing(bool on);
    // Hand events to `decide` or not (nobody listens: the pointer is not read for them).
    void setListening(bool on) { listening_ = on; }
    bool isGrabbing() const { return applied_.load(); }
    bool isSpaceDown() const { return spaceDown_.load(); }

private:
    struct Impl;
    // The connection and what is learned on it before any event; false when it is unusable.
    bool connect(Impl& impl);
    void run();
    void wake();

    std::function<bool(const SpaceEvent&)> decide_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<bool> wanted_{false};
    std::atomic<bool> applied_{false};
    std::atomic<bool> listening_{false};
    std::atomic<bool> spaceDown_{false};
    std::atomic<bool> quit_{false};
    std::atomic<State> state_{State::idle};
};

} // namespace quillora::platform::input

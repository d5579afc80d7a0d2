#pragma once
// Holds the user's wheel off a capture area: synchronous passive grabs of the wheel buttons on the
// root window (per lock-modifier combination), decided on a thread of its own so a busy GUI never
// holds the pointer. A turn the owner recognises as its own is replayed to the window under the
// pointer; anyone else's turn over the area is withheld; elsewhere it passes and is reported.
// With `setKeys`, the keys that scroll a page (Space, the arrows, Home, End, Page Up and Page
// Down) are grabbed alike: ours are replayed to the focused window, anyone else's are withheld
// wherever the pointer is while keys are held. With `setMotions`, raw pointer motion is watched
// too, so the owner can post a zero-length motion of its own and see whether the hold gets events.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillora::platform::input {

class ScrollHoldGrab {
public:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // `ours(down)` claims an own turn (from the poster's ledger); `foreignPassed` reports a turn
    // of someone else's that was let through (outside the area). Both run on the hold's thread.
    ScrollHoldGrab(std::function<bool(bool down)> ours, std::function<void()> foreignPassed, std::string display = {});
    ~ScrollHoldGrab();
    ScrollHoldGrab(const ScrollHoldGrab&) = delete;
    ScrollHoldGrab& operator=(const ScrollHoldGrab&) = delete;

    // `ourKey(code)` claims an own press of that key code (from the poster's ledger); call before
    // `start`.
    void setKeys(std::function<bool(std::uint8_t code)> ourKey) { ourKey_ = std::move(ourKey); }
    // `ourMotion()` claims an own pointer motion (from the poster's ledger); call before `start`.
    // The hold then watches raw pointer motion, so a probe motion of ours shows it sees events.
    void setMotions(std::function<bool()> ourMotion) { ourMotion_ = std::move(ourMotion); }
    // With motions watched: `moved(x, y)` gets where the pointer is after a motion that is not
    // ours (the user's hand, or another tool), at most every 15 ms; runs on the hold's thread.
    // Call before `start`.
    void setHandMotion(std::function<void(int x, int y)> moved) { handMoved_ = std::move(moved); }
    // Own motions seen since the start; -1 when the hold cannot watch motion (no XInput 2.1).
    long motionsSeen() const { return watchesMotion_.load() ? motionsSeen_.load() : -1; }
    // Withhold other keys (true at every start) or let them through.
    void setKeysHeld(bool held) { keysHeld_ = held; }
    // False when no display answers or no grab could be made.
    bool start(Area area);
    // Releases the grabs and joins the thread.
    void stop();
    // Turns and presses withheld, and those let through.
    long blocked() const { return blocked_.load(); }
    long passed() const { return passed_.load(); }

private:
    struct Impl;
    std::function<bool(bool)> ours_;
    std::function<void()> foreignPassed_;
    std::function<bool(std::uint8_t)> ourKey_;
    std::function<bool()> ourMotion_;
    std::function<void(int, int)> handMoved_;
    std::atomic<bool> watchesMotion_{false};
    std::atomic<long> motionsSeen_{0};
    std::atomic<bool> keysHeld_{true};
    std::string display_;
    std::unique_ptr<Impl> impl_;
    std::atomic<long> blocked_{0}, passed_{0};
};

} // namespace quillora::platform::input

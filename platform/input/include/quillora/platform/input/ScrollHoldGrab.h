#pragma once
// Holds the user's hand off a capture area while the capture moves the page, decided on a thread
// and X connection of its own so a busy GUI never holds the pointer:
// - the wheel: synchronous passive grabs of the wheel buttons on the root window with any
//   modifiers. A turn the owner recognises as its own goes on to the window under the pointer;
//   anyone else's turn over the area is withheld; elsewhere it passes.
// - the pointer: an input-only window of ours (the veil) over the area, shaped to leave out the
//   exempt area (the pill), so the page beneath sees no hover while the pointer is over it. A press
//   of any button on the veil is grabbed and handed on to what lies beneath (the veil lets it
//   through for that one event): clicks and drags, and our own wheel turns, still reach the page.
// - with `setKeys`, the keys that scroll a page (Space, the arrows, Home, End, Page Up and Page
//   Down) with any modifiers: ours are replayed to the focused window, anyone else's are withheld
//   wherever the pointer is while keys are held.
// - with `setMotions`, raw pointer motion is watched too, so the owner can post a zero-length
//   motion of its own and see whether the hold gets events, and learn where the hand moves it.
// Raw wheel presses are watched beside the grabs: a turn the grabs never saw (another program
// holds that wheel and modifier combination, or holds the pointer) reached something past the
// hold, and is reported.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::platform::input {

class ScrollHoldGrab {
public:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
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
    // `reached()` gets a wheel turn that went past the hold (none of its grabs saw it) and was not
    // ours; runs on the hold's thread. Call before `start`.
    void setUnseenTurns(std::function<void()> reached) { unseen_ = std::move(reached); }
    // Own motions seen since the start; -1 when the hold cannot watch motion (no XInput 2.1).
    long motionsSeen() const { return watchesMotion_.load() ? motionsSeen_.load() : -1; }
    // Withhold other keys (true at every start) or let them through.
    void setKeysHeld(bool held) { keysHeld_ = held; }
    // Where over the area the pointer reaches what lies beneath (root pixels); none: nowhere.
    // Callable from any thread, before or after `start` but not during `stop`; a change returns
    // once the server has it.
    void setExempt(std::optional<Area> exempt);
    // False when no display answers or no wheel grab could be made. The veil goes up with the
    // grabs; without the SHAPE extension there is none (the pointer is then not held).
    bool start(Area area);
    // Releases the grabs, takes the veil down and joins the thread.
    void stop();
    // Turns and presses withheld, and the turns of ours let through (our keys and anyone's
    // input outside the area pass uncounted).
    long blocked() const { return blocked_.load(); }
    long passed() const { return passed_.load(); }
    // Whether the pointer is held (the veil is up), and the wheel and key grabs made.
    bool holdsPointer() const { return veilUp_.load(); }
    int wheelGrabs() const { return wheelGrabs_.load(); }
    int keyGrabs() const { return keyGrabs_.load(); }
    // The veil's window id (0 without one), for tests.
    std::uint32_t veil() const { return veilId_.load(); }

private:
    struct Impl;
    // The veil's input shape: the area less the exempt part (none: the whole area); with
    // `open`, nothing (the pointer's events go to what lies beneath). Under shapeLock_.
    void shapeVeil(bool open);
    std::function<bool(bool)> ours_;
    std::function<void()> foreignPassed_;
    std::function<bool(std::uint8_t)> ourKey_;
    std::function<bool()> ourMotion_;
    std::function<void(int, int)> handMoved_;
    std::function<void()> unseen_;
    std::atomic<bool> watchesMotion_{false};
    std::atomic<long> motionsSeen_{0};
    std::atomic<bool> keysHeld_{true};
    std::atomic<bool> veilUp_{false};
    std::atomic<int> wheelGrabs_{0}, keyGrabs_{0};
    std::atomic<std::uint32_t> veilId_{0};
    std::string display_;
    // Guards the veil's shape and the exempt area: the hold's thread opens the veil around each
    // press it hands on while other threads move the exempt area.
    std::mutex shapeLock_;
    std::optional<Area> exempt_;
    std::unique_ptr<Impl> impl_;
    std::atomic<long> blocked_{0}, passed_{0};
};

} // namespace quillora::platform::input

#pragma once
// Keys taken from whatever window has the focus: passive grabs on the root window, on an X
// connection and thread of their own. With `anyModifier` each key is grabbed whatever modifiers
// are held (Ctrl+W counts as W); otherwise once per combination of the lock modifiers (Caps Lock,
// Num Lock), so a combination another client holds leaves the others in force. A grabbed key never
// reaches the focused application. The connection can be made ahead (`connect`) and is kept from
// one start to the next, so that a start only grabs.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillora::platform::input {

class RootKeyGrab {
public:
    struct KeyPress {
        unsigned keysym = 0;   // the grabbed key's symbol as it was asked for
        unsigned modifiers = 0; // X modifier state at the press
        bool repeat = false;
    };
    // `pressed` runs on the grab's thread for every press of a grabbed key.
    RootKeyGrab(std::vector<unsigned> keysyms, bool anyModifier, std::function<void(const KeyPress&)> pressed,
                std::string display = {});
    // Keys by their place on the keyboard instead of their symbol: X key codes, grabbed whatever
    // the active layout prints on them. Everywhere below (`KeyPress::keysym`, `start`'s `leaveOut`,
    // `take`) a key is then named by its key code.
    struct KeyCodes {
        std::vector<unsigned> codes;
    };
    RootKeyGrab(KeyCodes keys, bool anyModifier, std::function<void(const KeyPress&)> pressed, std::string display = {});
    ~RootKeyGrab();
    RootKeyGrab(const RootKeyGrab&) = delete;
    RootKeyGrab& operator=(const RootKeyGrab&) = delete;

    // Opens the connection and learns the keys' codes, grabbing nothing yet; true when it is open
    // (at once when it already was). A wait on the display: call it where waiting is allowed.
    bool connect();
    // Grabs the keys but those in `leaveOut` (connecting first when `connect` was not called);
    // false when no display answers or no grab at all could be made.
    bool start(const std::vector<unsigned>& leaveOut = {});
    // While it runs: grabs one of the keys too, or lets it go, the others staying grabbed
    // throughout (no moment without them). False when it is not running or the key could not be
    // grabbed at all.
    bool take(unsigned keysym, bool taken);
    // Releases the grabs and joins the thread, keeping the connection for the next start, which
    // drops a press the thread had not handed over yet. Safe to call more than once.
    // connect, start and stop are called from one thread at a time.
    void stop();
    // Whether the keys reach no one's grab of ours now: another client holds the whole keyboard
    // (an active grab: a menu, a locker, a remote desktop), so a grabbed key goes to it instead.
    // Asked without taking the keyboard (a grab on a window that is never shown only tells who
    // holds it). None while a key is down, as a passive grab of any client (ours among them) is
    // active for as long as its key is held: that says nothing about the keys once it is up.
    // Connects first when needed; none when no display answers. From the thread that calls start.
    std::optional<bool> keyboardHeldElsewhere();
    int grabCount() const { return grabs_.load(); }

private:
    struct Impl;
    bool grabKey(unsigned keysym);
    std::vector<unsigned> keysyms_;
    bool byKeyCode_ = false;
    bool anyModifier_;
    std::function<void(const KeyPress&)> pressed_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    bool running_ = false;
    std::atomic<int> grabs_{0};
};

} // namespace quillora::platform::input

#pragma once
// Synthetic input the scrolling capture posts into the target through XTEST: wheel notches,
// key presses and pointer moves. Every event posted is entered in a ledger first, so a watcher of
// raw input that sees an XTEST event not in the ledger (xdotool, another tool) knows it is not ours.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quillora::platform::x11 {

class X11Connection;

// What we posted and have not yet seen come back; entries older than a second are dropped.
// Keys are entered by key code, and only those a watcher can see come back: a key pressed on its
// own. A chord (Ctrl+Home) reaches no grab of the bare key, so an entry for it would stay behind
// and let someone else's press of that key pass as ours.
class EventLedger {
public:
    enum class Kind { wheelDown, wheelUp, key, motion };
    void note(Kind kind, int count = 1);
    void noteKey(std::uint8_t code);
    // Takes one matching entry; false when the event was not ours.
    bool claim(Kind kind);
    bool claimKey(std::uint8_t code);

private:
    struct Entry {
        Kind kind;
        std::chrono::steady_clock::time_point at;
        std::uint8_t code = 0;
    };
    bool take(Kind kind, std::uint8_t code);
    void prune(std::chrono::steady_clock::time_point now);
    std::mutex lock_;
    std::deque<Entry> entries_;
};

class PageInput {
public:
    // Opens its own connection; throws X11Error when no display answers or XTEST is missing.
    explicit PageInput(std::string display = {});
    ~PageInput();

    // Notches of the vertical wheel at the pointer: positive scrolls down the page (button 5).
    void wheel(int notches);
    // Presses and releases a key ("Down", "Home") with optional modifiers ("Control_L").
    void key(const std::string& keysym, const std::vector<std::string>& modifiers = {});
    void movePointer(int x, int y);
    // A motion to where the pointer already is: shows whether our events still reach the server.
    void probeMotion();
    std::optional<std::pair<int, int>> pointer() const;

    const std::shared_ptr<EventLedger>& ledger() const { return ledger_; }

private:
    std::unique_ptr<X11Connection> connection_;
    std::shared_ptr<EventLedger> ledger_ = std::make_shared<EventLedger>();
};

} // namespace quillora::platform::x11

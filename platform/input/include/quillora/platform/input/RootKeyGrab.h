#pragma once
// Keys taken from whatever window has the focus: passive grabs on the root window, on an X
// connection and thread of their own. With `anyModifier` each key is grabbed whatever modifiers
// are held (Ctrl+W counts as W); otherwise once per combination of the lock modifiers (Caps Lock,
// Num Lock), so a combination another client holds leaves the others in force. A grabbed key never
// reaches the focused application.
#include <atomic>
#include <functional>
#include <memory>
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
    ~RootKeyGrab();
    RootKeyGrab(const RootKeyGrab&) = delete;
    RootKeyGrab& operator=(const RootKeyGrab&) = delete;

    // Grabs the keys; false when no display answers or no grab at all could be made.
    bool start();
    // Releases the grabs and joins the thread. Safe to call more than once.
    void stop();
    int grabCount() const { return grabs_.load(); }

private:
    struct Impl;
    std::vector<unsigned> keysyms_;
    bool anyModifier_;
    std::function<void(const KeyPress&)> pressed_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<int> grabs_{0};
};

} // namespace quillora::platform::input

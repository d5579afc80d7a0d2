#pragma once
// Return and Escape taken from whatever window has the focus while a capture runs: passive key
// grabs on the root window, on an X connection and thread of their own. Each key is grabbed once
// per combination of the lock modifiers (Caps Lock, Num Lock), so a combination another client
// holds (a window manager's Alt+Escape) leaves the others in force. The connection can be made
// ahead (`connect`) and is kept from one start to the next.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quillora::platform::input {

class FinishKeyGrab {
public:
    enum class Key { returnKey, escapeKey };
    // `pressed` runs on the grab's thread for every press of either key.
    explicit FinishKeyGrab(std::function<void(Key)> pressed, std::string display = {});
    ~FinishKeyGrab();
    FinishKeyGrab(const FinishKeyGrab&) = delete;
    FinishKeyGrab& operator=(const FinishKeyGrab&) = delete;

    // Opens the connection without grabbing; true when it is open. A wait on the display.
    bool connect();
    // Grabs both keys; false when no display answers or no grab at all could be made.
    bool start();
    // Releases the grabs and joins the thread, keeping the connection; a press not handed over
    // yet is dropped. Safe to call more than once. All three from one thread at a time.
    void stop();
    // How many key and modifier combinations are grabbed.
    int grabCount() const { return grabs_.load(); }

private:
    struct Impl;
    std::function<void(Key)> pressed_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> grabs_{0};
};

} // namespace quillora::platform::input

#pragma once
// Presses and releases of chosen keys anywhere on the display, as they happen: XInput2 raw key
// events on a thread and X connection of its own. Nothing is taken from the application in front,
// and nothing wakes while the keys stay as they are (polling the keymap woke the app many times a
// second for a key held only now and then).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillora::platform::input {

class KeyWatch {
public:
    // `changed(keysym, pressed)` runs on the watch's thread for every press and release of one of
    // `keysyms` (key repeat gives further presses).
    KeyWatch(std::vector<unsigned> keysyms, std::function<void(unsigned keysym, bool pressed)> changed,
             std::string display = {});
    ~KeyWatch();
    KeyWatch(const KeyWatch&) = delete;
    KeyWatch& operator=(const KeyWatch&) = delete;

    // False when no display answers or XInput 2.1 is missing.
    bool start();
    // Joins the thread; safe to call more than once.
    void stop();

private:
    struct Impl;
    std::vector<unsigned> keysyms_;
    std::function<void(unsigned, bool)> changed_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::platform::input

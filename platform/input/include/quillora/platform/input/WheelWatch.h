#pragma once
// Every turn of a vertical wheel, whoever's it is, seen through XInput2 raw button events on a
// thread and X connection of its own (raw events reach us whoever holds the pointer).
#include <functional>
#include <memory>
#include <string>

namespace quillora::platform::input {

class WheelWatch {
public:
    // `turned(true)` for a notch towards the end of the page (button 5); runs on the watch's thread.
    explicit WheelWatch(std::function<void(bool down)> turned, std::string display = {});
    ~WheelWatch();
    WheelWatch(const WheelWatch&) = delete;
    WheelWatch& operator=(const WheelWatch&) = delete;

    // False when no display answers or XInput 2.1 is missing.
    bool start();
    // Joins the thread; safe to call more than once.
    void stop();

private:
    struct Impl;
    std::function<void(bool)> turned_;
    std::string display_;
    std::unique_ptr<Impl> impl_;
};

} // namespace quillora::platform::input

#include "quillora/capture/region/X11KeyTapSource.h"

#include "quillora/platform/input/KeyGrabThread.h"

#include <algorithm>

namespace quillora::capture::region {

std::shared_ptr<X11KeyTapSource> X11KeyTapSource::shared() {
    // Kept to the end of the process: its input thread may still be delivering an event at exit.
    static auto* source = new std::shared_ptr<X11KeyTapSource>(new X11KeyTapSource);
    return *source;
}

X11KeyTapSource::X11KeyTapSource() {
    thread_ = std::make_unique<platform::input::KeyGrabThread>([this](const platform::input::SpaceEvent& e) {
        std::vector<std::intptr_t> taps;
        {
            std::lock_guard guard(lock_);
            taps.assign(installed_.rbegin(), installed_.rend());
        }
        const auto type = e.press ? TapEvent::Type::keyDown : TapEvent::Type::keyUp;
        const TapEvent event{type, SpaceKeyTap::spaceKeyCode, e.repeat, e.modifiers, e.buttons};
        bool swallow = false;
        for (auto info : taps)
            if (EventTapContext::tapCallback(type, &event, info) == nullptr) {
                swallow = true;
                break;
            }
        return swallow;
    });
}

X11KeyTapSource::~X11KeyTapSource() = default;

bool X11KeyTapSource::install(std::intptr_t userInfo) {
    std::lock_guard guard(lock_);
    if (!started_) started_ = thread_->start();
    if (!started_) return false;
    installed_.push_back(userInfo);
    thread_->setGrabbing(true);
    return true;
}

void X11KeyTapSource::remove(std::intptr_t userInfo) {
    std::lock_guard guard(lock_);
    installed_.erase(std::remove(installed_.begin(), installed_.end(), userInfo), installed_.end());
    if (installed_.empty() && started_) thread_->setGrabbing(false);
}

bool X11KeyTapSource::isSpaceDown() { return thread_->isSpaceDown(); }

} // namespace quillora::capture::region

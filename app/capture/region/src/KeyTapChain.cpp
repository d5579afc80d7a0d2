/*
 * Keeps the installed taps in order of arrival and offers an event to the newest first, until one
 * swallows it by returning null.
 */
#include "quillora/capture/region/KeyTapChain.h"

#include <algorithm>

namespace quillora::capture::region {

void KeyTapChain::add(std::intptr_t userInfo, Mode mode) {
    std::lock_guard guard(lock_);
    entries_.push_back({userInfo, mode});
}

void KeyTapChain::remove(std::intptr_t userInfo) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [userInfo](const Entry& e) { return e.userInfo == userInfo; });
}

bool KeyTapChain::empty() const {
    std::lock_guard guard(lock_);
    return entries_.empty();
}

bool KeyTapChain::anyGrabbing() const {
    std::lock_guard guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.mode == Mode::grab; });
}

bool KeyTapChain::dispatch(TapEvent::Type type, const TapEvent& event) const {
    // Copied so that the taps run without the lock and may add or remove entries. A tap removed
    // meanwhile stays in this copy, but once its context is unregistered its number finds no
    // handler and the event moves on.
    std::vector<Entry> chain;
    {
        std::lock_guard guard(lock_);
        chain.assign(entries_.rbegin(), entries_.rend());
    }
    for (const auto& e : chain)
        if (EventTapContext::tapCallback(type, &event, e.userInfo) == nullptr) return true;
    return false;
}

} // namespace quillora::capture::region

#pragma once
// The taps installed on one key event source, newest first. A key event goes down the chain and
// stops at the first tap that swallows it, whether that tap grabs the key or only watches it, as
// event taps at the head of a session do: while the area picker shows, its own tap (the newest)
// takes the Space releases and the region flow's older tap never sees them, so one release never
// reaches the picker twice.
#include "quillora/capture/region/EventTapContext.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace quillora::capture::region {

class KeyTapChain {
public:
    // A grabbing tap can keep Space from the focused window; a watching tap sees Space while
    // another client holds the keyboard, and its answer only ends the chain.
    enum class Mode { grab, watch };

    void add(std::intptr_t userInfo, Mode mode);
    void remove(std::intptr_t userInfo);
    bool empty() const;
    bool anyGrabbing() const;

    // Hands the event to each tap's context, newest first, until one swallows it; true then.
    // Taps may be added or removed meanwhile (the chain is copied first).
    bool dispatch(TapEvent::Type type, const TapEvent& event) const;

private:
    struct Entry {
        std::intptr_t userInfo;
        Mode mode;
    };
    mutable std::mutex lock_;
    std::vector<Entry> entries_; // oldest first
};

} // namespace quillora::capture::region

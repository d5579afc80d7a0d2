#pragma once
// A key tap of the recording session: the given keys grabbed on the physical keyboard whatever
// modifiers are held, every press handed through the process-wide tap registry to its owner's
// handler, and the owner's action queued to the GUI thread. A press queued after the tap was
// removed does nothing.
#include "quillora/capture/region/EventTapContext.h"

#include <functional>
#include <memory>
#include <vector>

namespace quillora::platform::input {
class RootKeyGrab;
}

namespace quillora::recording::session {

// Virtual key codes of the keys the session listens to (physical positions, ANSI layout).
constexpr int keyCodeF = 3, keyCodeW = 13, keyCodeEscape = 53;

class SessionKeyTap {
public:
    // `swallow` runs on the input thread and answers whether the key is the owner's; `action`
    // then runs on the GUI thread (queued) while the tap is still installed.
    static std::shared_ptr<SessionKeyTap> install(std::vector<int> keyCodes, std::function<void(int keyCode)> action);
    ~SessionKeyTap();
    bool installed() const { return grab_ != nullptr; }

private:
    SessionKeyTap() = default;
    std::shared_ptr<capture::region::EventTapContext> context_;
    std::unique_ptr<platform::input::RootKeyGrab> grab_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

} // namespace quillora::recording::session

#pragma once
// Whether a key is physically held right now (QueryKeymap on a connection of this thread's own),
// for modifier keys that are polled rather than grabbed.
#include <cstdint>
#include <functional>
#include <string>

namespace quillora::platform::input {

class KeyState {
public:
    explicit KeyState(std::string display = {});
    ~KeyState();
    KeyState(const KeyState&) = delete;
    KeyState& operator=(const KeyState&) = delete;

    // False when no display answers or the key has no code on this keymap.
    bool isHeld(unsigned keysym);
    // Whether any key is held (false when no display answers).
    bool anyHeld();

private:
    // One look at the keyboard: `test` reads its 32 bytes, a bit a key code.
    bool heldWhere(const std::function<bool(const std::uint8_t*)>& test);
    struct Impl;
    Impl* impl_;
};

// Key symbols of the polled trigger keys: "fn" is Right Control here, "leftControl" Left Control.
constexpr unsigned rightControlKeysym = 0xffe4;
constexpr unsigned leftControlKeysym = 0xffe3;

} // namespace quillora::platform::input

#pragma once
// A key combination: an X11 key symbol and modifier flags. The flag values are the app's own
// (stored in settings and compared across names): Shift 0x20000, Ctrl 0x40000, Alt 0x80000 and
// Super 0x100000, which global shortcuts use where other systems use their command key.
#include <cstdint>
#include <optional>
#include <string>

namespace quillora::platform {

struct Shortcut {
    static constexpr std::uint32_t shift = 0x20000;
    static constexpr std::uint32_t control = 0x40000;
    static constexpr std::uint32_t alt = 0x80000;
    static constexpr std::uint32_t super = 0x100000;
    static constexpr std::uint32_t capsLock = 0x10000;
    // The modifier bits that take part in matching (device-independent part).
    static constexpr std::uint32_t deviceIndependentMask = 0xFFFF0000;

    std::uint32_t keysym = 0;
    std::uint32_t modifiers = 0;

    bool operator==(const Shortcut&) const = default;

    // "Shift+Super+1": modifier names in the order Ctrl, Alt, Shift, Super, then the key's name.
    std::string displayText() const;
    // The stored form, the same text as displayText; parse accepts it back.
    std::string text() const { return displayText(); }
    static std::optional<Shortcut> parse(const std::string& text);
};

// The names shown for modifiers, in display order.
inline constexpr const char* kModifierNames[] = {"Ctrl", "Alt", "Shift", "Super"};

} // namespace quillora::platform

#pragma once
// Input values of the canvas controller. Modifier flags keep the device-independent mask values of
// the stored shortcut tables; the widget translates Qt's keys and modifiers into them exactly once
// (Ctrl -> command, Alt -> option, Meta -> control) so nothing past the edge knows about Qt.
#include "quillora/editor/Geometry.h"

#include <cstdint>
#include <string>

namespace quillora::canvas {

using editor::Point;
using editor::Rect;
using editor::Size;

struct ModifierFlags {
    static constexpr std::uint32_t capsLock = 0x10000;
    static constexpr std::uint32_t shift = 0x20000;
    static constexpr std::uint32_t control = 0x40000;
    static constexpr std::uint32_t option = 0x80000;
    static constexpr std::uint32_t command = 0x100000;
    static constexpr std::uint32_t numericPad = 0x200000;
    static constexpr std::uint32_t function = 0x800000;
    static constexpr std::uint32_t deviceIndependentMask = 0xFFFF0000;

    std::uint32_t raw = 0;

    constexpr ModifierFlags() = default;
    constexpr explicit ModifierFlags(std::uint32_t bits) : raw(bits) {}
    constexpr bool has(std::uint32_t bit) const { return (raw & bit) != 0; }
    constexpr ModifierFlags with(std::uint32_t bit) const { return ModifierFlags(raw | bit); }
    constexpr ModifierFlags without(std::uint32_t bit) const { return ModifierFlags(raw & ~bit); }
    constexpr ModifierFlags deviceIndependent() const { return ModifierFlags(raw & deviceIndependentMask); }
    constexpr bool operator==(const ModifierFlags&) const = default;
};

// Where a gesture comes from. Touch gets wider slops and its own rollback rules.
enum class InputKind { mouse, touch };

// Key codes of the editor's key tables (the stored shortcut values); the widget maps Qt keys onto
// them once: Backspace -> deleteKey, Delete -> forwardDelete.
namespace KeyCode {
inline constexpr int a = 0, s = 1, d = 2, c = 8, v = 9, z = 6, x = 7;
inline constexpr int returnKey = 36, tab = 48, space = 49, deleteKey = 51, escape = 53;
inline constexpr int keypadEnter = 76, forwardDelete = 117;
inline constexpr int leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126;
inline constexpr int unknown = -1;
} // namespace KeyCode

struct KeyEvent {
    int keyCode = KeyCode::unknown;
    ModifierFlags modifiers;
    std::string characters;                   // the typed text, case as produced
    std::string charactersIgnoringModifiers;  // the key's text without modifiers
    bool isRepeat = false;
};

} // namespace quillora::canvas

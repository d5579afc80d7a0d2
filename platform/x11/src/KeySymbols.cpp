#include "quillora/platform/x11/KeySymbols.h"

#include <array>
#include <cctype>
#include <utility>

namespace quillora::platform::x11 {
namespace {

// Named keys beyond letters, digits and function keys (X11 keysym values).
constexpr std::array<std::pair<const char*, std::uint32_t>, 20> kNamed{{
    {"Space", 0x20},        {"Return", 0xff0d},   {"Escape", 0xff1b},  {"Tab", 0xff09},
    {"Backspace", 0xff08},  {"Delete", 0xffff},   {"Home", 0xff50},    {"End", 0xff57},
    {"Left", 0xff51},       {"Up", 0xff52},       {"Right", 0xff53},   {"Down", 0xff54},
    {"PageUp", 0xff55},     {"PageDown", 0xff56}, {"Print", 0xff61},   {"Minus", 0x2d},
    {"Equal", 0x3d},        {"Comma", 0x2c},      {"Period", 0x2e},    {"Slash", 0x2f},
}};

} // namespace

std::optional<std::uint32_t> keysymForName(const std::string& name) {
    if (name.size() == 1) {
        unsigned char ch = static_cast<unsigned char>(name[0]);
        if (std::isdigit(ch)) return ch;
        // Key maps list the lower-case symbol first; that is the one that names the physical key.
        if (std::isalpha(ch)) return static_cast<std::uint32_t>(std::tolower(ch));
    }
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && std::isdigit(static_cast<unsigned char>(name[1]))) {
        int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 35) return 0xffbe + static_cast<std::uint32_t>(n - 1);
    }
    for (const auto& [text, sym] : kNamed)
        if (name == text) return sym;
    return std::nullopt;
}

std::string nameForKeysym(std::uint32_t keysym) {
    if (keysym >= '0' && keysym <= '9') return std::string(1, static_cast<char>(keysym));
    if (keysym >= 'a' && keysym <= 'z') return std::string(1, static_cast<char>(std::toupper(static_cast<int>(keysym))));
    if (keysym >= 'A' && keysym <= 'Z') return std::string(1, static_cast<char>(keysym));
    if (keysym >= 0xffbe && keysym <= 0xffbe + 34) return "F" + std::to_string(keysym - 0xffbe + 1);
    for (const auto& [text, sym] : kNamed)
        if (keysym == sym) return text;
    return {};
}

} // namespace quillora::platform::x11

#pragma once
// Keys named the way the app stores and shows them, and their X11 key symbols.
#include <cstdint>
#include <optional>
#include <string>

namespace quillora::platform::x11 {

// The X11 key symbol of a key name ("1", "D", "F5", "Space", "Return", ...); none when unknown.
std::optional<std::uint32_t> keysymForName(const std::string& name);
// The name of a key symbol as shown to people ("D", "1", "F5", "Space"); empty when unknown.
std::string nameForKeysym(std::uint32_t keysym);

} // namespace quillora::platform::x11

/*
 * Converts a key combination to text such as "Shift+Super+1" and back, which is how shortcuts are
 * shown and stored.
 */
#include "quillora/platform/Shortcut.h"

#include "quillora/platform/x11/KeySymbols.h"

#include <sstream>
#include <vector>

namespace quillora::platform {
namespace {
// Must keep the order of kModifierNames, because both conversions use one index for the two
// arrays.
constexpr std::uint32_t kFlags[] = {Shortcut::control, Shortcut::alt, Shortcut::shift, Shortcut::super};
}

std::string Shortcut::displayText() const {
    std::string out;
    for (int i = 0; i < 4; ++i)
        if (modifiers & kFlags[i]) {
            out += kModifierNames[i];
            out += '+';
        }
    out += x11::nameForKeysym(keysym);
    return out;
}

std::optional<Shortcut> Shortcut::parse(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '+')) parts.push_back(part);
    // "Shift++" would name the plus key; the app never stores it, so it is refused.
    if (parts.empty() || parts.back().empty()) return std::nullopt;
    Shortcut s;
    // Every part but the last must be a modifier name, spelled exactly; order and repeats do not
    // matter. "Shift+Super+1" gives 0x20000 | 0x100000 = 0x120000 and the key "1". A lone key name
    // parses with no modifiers.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        bool known = false;
        for (int m = 0; m < 4; ++m)
            if (parts[i] == kModifierNames[m]) {
                s.modifiers |= kFlags[m];
                known = true;
            }
        if (!known) return std::nullopt;
    }
    auto sym = x11::keysymForName(parts.back());
    if (!sym) return std::nullopt;
    s.keysym = *sym;
    return s;
}

} // namespace quillora::platform

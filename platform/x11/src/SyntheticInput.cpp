#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/KeySymbols.h"

#include "quillora/platform/x11/X11Connection.h"

#include <cstdlib>
#include <stdexcept>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace quillora::platform::x11 {
namespace {

std::uint32_t keysymByName(const std::string& name) {
    static const std::pair<const char*, std::uint32_t> table[] = {
        {"Shift_L", 0xffe1}, {"Shift_R", 0xffe2}, {"Control_L", 0xffe3}, {"Control_R", 0xffe4},
        {"Alt_L", 0xffe9},   {"Alt_R", 0xffea},   {"Super_L", 0xffeb},   {"Super_R", 0xffec},
        {"Return", 0xff0d},  {"Escape", 0xff1b},  {"space", 0x20},       {"Space", 0x20},
    };
    for (const auto& [n, s] : table)
        if (name == n) return s;
    if (name.size() == 1) {
        char ch = name[0];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return static_cast<unsigned char>(ch);
    }
    // Named keys beyond the modifiers (Home, End, the arrows...) as the shortcut parser knows them.
    if (const auto named = keysymForName(name)) return *named;
    throw std::invalid_argument("unknown key " + name);
}

} // namespace

SyntheticInput::SyntheticInput(const X11Connection& connection) : connection_(connection) {}

void SyntheticInput::pressChord(const std::vector<std::string>& keysymNames) {
    xcb_connection_t* c = connection_.get();
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    std::vector<xcb_keycode_t> codes;
    for (const auto& name : keysymNames) {
        xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols, keysymByName(name));
        if (!found || found[0] == XCB_NO_SYMBOL) {
            std::free(found);
            xcb_key_symbols_free(symbols);
            throw std::runtime_error("no key code for " + name);
        }
        codes.push_back(found[0]);
        std::free(found);
    }
    xcb_key_symbols_free(symbols);
    for (auto code : codes) xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        xcb_test_fake_input(c, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    sync();
}

void SyntheticInput::movePointer(int x, int y) {
    xcb_test_fake_input(connection_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, connection_.rootWindow(),
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
    sync();
}

void SyntheticInput::click(int button) {
    xcb_test_fake_input(connection_.get(), XCB_BUTTON_PRESS, static_cast<uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_.get(), XCB_BUTTON_RELEASE, static_cast<uint8_t>(button), XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    sync();
}

void SyntheticInput::sync() { std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr)); }

} // namespace quillora::platform::x11

#include "quillora/platform/input/KeyState.h"

#include <cstdlib>
#include <map>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quillora::platform::input {

struct KeyState::Impl {
    xcb_connection_t* c = nullptr;
    xcb_key_symbols_t* symbols = nullptr;
    std::map<unsigned, xcb_keycode_t> codes;
};

KeyState::KeyState(std::string display) : impl_(new Impl) {
    impl_->c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    if (xcb_connection_has_error(impl_->c)) {
        xcb_disconnect(impl_->c);
        impl_->c = nullptr;
        return;
    }
    impl_->symbols = xcb_key_symbols_alloc(impl_->c);
}

KeyState::~KeyState() {
    if (impl_->symbols) xcb_key_symbols_free(impl_->symbols);
    if (impl_->c) xcb_disconnect(impl_->c);
    delete impl_;
}

bool KeyState::isHeld(unsigned keysym) {
    if (!impl_->c || !impl_->symbols) return false;
    auto found = impl_->codes.find(keysym);
    if (found == impl_->codes.end()) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(impl_->symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        found = impl_->codes.emplace(keysym, code == XCB_NO_SYMBOL ? 0 : code).first;
    }
    const xcb_keycode_t code = found->second;
    if (!code) return false;
    return heldWhere([code](const std::uint8_t* keys) { return ((keys[code / 8] >> (code % 8)) & 1) != 0; });
}

bool KeyState::anyHeld() {
    if (!impl_->c) return false;
    return heldWhere([](const std::uint8_t* keys) {
        for (int i = 0; i < 32; ++i)
            if (keys[i]) return true;
        return false;
    });
}

bool KeyState::heldWhere(const std::function<bool(const std::uint8_t*)>& test) {
    xcb_query_keymap_reply_t* reply = xcb_query_keymap_reply(impl_->c, xcb_query_keymap(impl_->c), nullptr);
    if (!reply) return false;
    const bool held = test(reply->keys);
    std::free(reply);
    return held;
}

} // namespace quillora::platform::input

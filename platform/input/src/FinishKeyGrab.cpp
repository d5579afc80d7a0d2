#include "quillora/platform/input/FinishKeyGrab.h"

#include "EventThread.h"

#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quillora::platform::input {

struct FinishKeyGrab::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    EventThread events;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabbed;
    xcb_keycode_t returnCode = 0, escapeCode = 0;

    ~Impl() {
        events.stop();
        if (c) {
            for (auto [code, mods] : grabbed) xcb_ungrab_key(c, code, root, mods);
            xcb_flush(c);
            xcb_disconnect(c);
        }
    }
};

FinishKeyGrab::FinishKeyGrab(std::function<void(Key)> pressed, std::string display)
    : pressed_(std::move(pressed)), display_(std::move(display)) {}

FinishKeyGrab::~FinishKeyGrab() { stop(); }

bool FinishKeyGrab::start() {
    if (impl_) return true;
    auto impl = std::make_unique<Impl>();
    impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (!impl->c || xcb_connection_has_error(impl->c)) return false;
    impl->root = xcb_setup_roots_iterator(xcb_get_setup(impl->c)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(impl->c);
    auto codeOf = [&](xcb_keysym_t sym) -> xcb_keycode_t {
        xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, sym) : nullptr;
        xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        return code == XCB_NO_SYMBOL ? 0 : code;
    };
    impl->returnCode = codeOf(0xff0d);
    impl->escapeCode = codeOf(0xff1b);
    if (symbols) xcb_key_symbols_free(symbols);
    // Caps Lock is Lock; Num Lock is Mod2 on practically every keymap.
    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    for (xcb_keycode_t code : {impl->returnCode, impl->escapeCode}) {
        if (!code) continue;
        for (std::uint16_t mods : locks) {
            auto cookie = xcb_grab_key_checked(impl->c, 1, impl->root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (xcb_generic_error_t* error = xcb_request_check(impl->c, cookie)) {
                std::free(error); // another client holds this one; the rest still count
                continue;
            }
            impl->grabbed.emplace_back(code, mods);
        }
    }
    grabs_ = static_cast<int>(impl->grabbed.size());
    if (impl->grabbed.empty()) return false;
    Impl* state = impl.get();
    const bool started = impl->events.start(impl->c, [this, state](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS || !pressed_) return;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        if (key->detail == state->returnCode) pressed_(Key::returnKey);
        else if (key->detail == state->escapeCode) pressed_(Key::escapeKey);
    });
    if (!started) return false;
    impl_ = std::move(impl);
    return true;
}

void FinishKeyGrab::stop() {
    if (!impl_) return;
    impl_->events.stop();
    impl_.reset();
    grabs_ = 0;
}

} // namespace quillora::platform::input

#include "quillora/platform/input/FinishKeyGrab.h"

#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quillora::platform::input {

struct FinishKeyGrab::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    int wakeRead = -1, wakeWrite = -1;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabbed;
    xcb_keycode_t returnCode = 0, escapeCode = 0;

    ~Impl() {
        if (c) {
            for (auto [code, mods] : grabbed) xcb_ungrab_key(c, code, root, mods);
            xcb_flush(c);
            xcb_disconnect(c);
        }
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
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
    int fds[2];
    if (::pipe(fds) != 0) return false;
    impl->wakeRead = fds[0];
    impl->wakeWrite = fds[1];
    impl_ = std::move(impl);
    Impl* state = impl_.get();
    thread_ = std::thread([this, state] {
        pollfd fds[2] = {{xcb_get_file_descriptor(state->c), POLLIN, 0}, {state->wakeRead, POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(state->c)) {
                if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
                    if (pressed_) {
                        if (key->detail == state->returnCode) pressed_(Key::returnKey);
                        else if (key->detail == state->escapeCode) pressed_(Key::escapeKey);
                    }
                }
                std::free(event);
            }
            if (xcb_connection_has_error(state->c)) return;
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
        }
    });
    return true;
}

void FinishKeyGrab::stop() {
    if (!impl_) return;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(impl_->wakeWrite, &byte, 1);
    if (thread_.joinable()) thread_.join();
    impl_.reset();
    grabs_ = 0;
}

} // namespace quillora::platform::input

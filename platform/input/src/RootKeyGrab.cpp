#include "quillora/platform/input/RootKeyGrab.h"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace quillora::platform::input {

struct RootKeyGrab::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_window_t probe = 0; // never mapped: a keyboard grab on it only tells who holds the keyboard
    int wakeRead = -1, wakeWrite = -1;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabbed;
    std::vector<std::pair<xcb_keycode_t, unsigned>> codes; // key code → asked symbol
    xcb_keycode_t lastDown = 0;

    bool used = false; // grabbed before: what those grabs brought may still be unread

    // Lets every grab go, waiting on nothing.
    void release() {
        if (!c) return;
        for (auto [code, mods] : grabbed) xcb_ungrab_key(c, code, root, mods);
        grabbed.clear();
        lastDown = 0;
        xcb_flush(c);
        used = true;
    }
    // Drops whatever earlier grabs brought that their thread did not read, so that a press from
    // before a stop never reaches the next start's owner.
    void forgetEarlierPresses() {
        if (!used) return;
        // The reply comes after every event the server sent before it.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
        used = false;
    }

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

RootKeyGrab::RootKeyGrab(std::vector<unsigned> keysyms, bool anyModifier, std::function<void(const KeyPress&)> pressed,
                         std::string display)
    : keysyms_(std::move(keysyms)), anyModifier_(anyModifier), pressed_(std::move(pressed)), display_(std::move(display)) {}

RootKeyGrab::RootKeyGrab(KeyCodes keys, bool anyModifier, std::function<void(const KeyPress&)> pressed, std::string display)
    : keysyms_(std::move(keys.codes)), byKeyCode_(true), anyModifier_(anyModifier), pressed_(std::move(pressed)),
      display_(std::move(display)) {}

RootKeyGrab::~RootKeyGrab() {
    stop();
    impl_.reset();
}

bool RootKeyGrab::connect() {
    // A connection the display dropped (the server restarted) is made anew.
    if (impl_ && !xcb_connection_has_error(impl_->c)) return true;
    impl_.reset();
    auto impl = std::make_unique<Impl>();
    impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (!impl->c || xcb_connection_has_error(impl->c)) return false;
    impl->root = xcb_setup_roots_iterator(xcb_get_setup(impl->c)).data->root;
    if (byKeyCode_) {
        // A key code outside the server's range is left out, as a symbol without a key is.
        const xcb_setup_t* setup = xcb_get_setup(impl->c);
        for (unsigned code : keysyms_)
            if (code >= setup->min_keycode && code <= setup->max_keycode) impl->codes.emplace_back(xcb_keycode_t(code), code);
    } else {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(impl->c);
        for (unsigned sym : keysyms_) {
            xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, sym) : nullptr;
            const xcb_keycode_t code = codes ? codes[0] : 0;
            std::free(codes);
            if (code && code != XCB_NO_SYMBOL) impl->codes.emplace_back(code, sym);
        }
        if (symbols) xcb_key_symbols_free(symbols);
    }
    impl->probe = xcb_generate_id(impl->c);
    xcb_create_window(impl->c, 0, impl->probe, impl->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return false;
    impl->wakeRead = fds[0];
    impl->wakeWrite = fds[1];
    impl_ = std::move(impl);
    return true;
}

bool RootKeyGrab::grabKey(unsigned keysym) {
    Impl* state = impl_.get();
    // Caps Lock is Lock; Num Lock is Mod2 on practically every keymap.
    const std::vector<std::uint16_t> locks{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    auto grab = [&](xcb_keycode_t code, std::uint16_t mods) {
        auto cookie = xcb_grab_key_checked(state->c, 1, state->root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t* error = xcb_request_check(state->c, cookie)) {
            std::free(error); // another client holds this one; the rest still count
            return false;
        }
        state->grabbed.emplace_back(code, mods);
        return true;
    };
    bool any = false;
    for (auto [code, sym] : state->codes) {
        if (sym != keysym) continue;
        if (anyModifier_ && grab(code, XCB_MOD_MASK_ANY)) {
            any = true;
            continue;
        }
        // One combination is held elsewhere (a window manager's Alt+Escape): every other one of
        // the usual modifiers is taken one by one.
        const std::vector<std::uint16_t> held =
            anyModifier_ ? std::vector<std::uint16_t>{0, XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_CONTROL, XCB_MOD_MASK_1,
                                                      XCB_MOD_MASK_4, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL}
                         : std::vector<std::uint16_t>{0};
        for (std::uint16_t h : held)
            for (std::uint16_t lock : locks) any = grab(code, std::uint16_t(h | lock)) || any;
    }
    return any;
}

bool RootKeyGrab::take(unsigned keysym, bool taken) {
    if (!running_) return false;
    Impl* state = impl_.get();
    std::vector<xcb_keycode_t> codes;
    for (auto [code, sym] : state->codes)
        if (sym == keysym) codes.push_back(code);
    const auto isThis = [&](const std::pair<xcb_keycode_t, std::uint16_t>& g) {
        return std::find(codes.begin(), codes.end(), g.first) != codes.end();
    };
    const bool held = std::any_of(state->grabbed.begin(), state->grabbed.end(), isThis);
    bool ok = true;
    if (taken && !held) {
        ok = grabKey(keysym);
    } else if (!taken && held) {
        for (const auto& g : state->grabbed)
            if (isThis(g)) xcb_ungrab_key(state->c, g.first, state->root, g.second);
        state->grabbed.erase(std::remove_if(state->grabbed.begin(), state->grabbed.end(), isThis), state->grabbed.end());
        // A round trip, as the grab has: once this returns the key reaches the focused window, even
        // a press another client sends at once.
        std::free(xcb_get_input_focus_reply(state->c, xcb_get_input_focus(state->c), nullptr));
    }
    grabs_ = static_cast<int>(state->grabbed.size());
    return ok;
}

bool RootKeyGrab::start(const std::vector<unsigned>& leaveOut) {
    if (running_) return true;
    if (!connect()) return false;
    Impl* state = impl_.get();
    state->forgetEarlierPresses();
    for (unsigned sym : keysyms_)
        if (std::find(leaveOut.begin(), leaveOut.end(), sym) == leaveOut.end()) grabKey(sym);
    grabs_ = static_cast<int>(state->grabbed.size());
    if (state->grabbed.empty()) return false;
    running_ = true;
    thread_ = std::thread([this, state] {
        pollfd fds[2] = {{xcb_get_file_descriptor(state->c), POLLIN, 0}, {state->wakeRead, POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(state->c)) {
                const int type = event->response_type & 0x7f;
                if (type == XCB_KEY_PRESS) {
                    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
                    for (auto [code, sym] : state->codes)
                        if (code == key->detail && pressed_) pressed_({sym, key->state, state->lastDown == key->detail});
                    state->lastDown = key->detail;
                } else if (type == XCB_KEY_RELEASE) {
                    state->lastDown = 0;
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

std::optional<bool> RootKeyGrab::keyboardHeldElsewhere() {
    if (!connect()) return std::nullopt;
    Impl* state = impl_.get();
    // The server answers "already grabbed" for another client's grab before it looks at the
    // window; with none, it refuses the unviewable window and nothing is grabbed.
    auto* reply = xcb_grab_keyboard_reply(
        state->c, xcb_grab_keyboard(state->c, 0, state->probe, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    if (!reply) return std::nullopt;
    const std::uint8_t status = reply->status;
    std::free(reply);
    if (status == XCB_GRAB_STATUS_SUCCESS) {
        // Cannot happen on a window that is not shown; should it, the keyboard is let go at once.
        xcb_ungrab_keyboard(state->c, XCB_CURRENT_TIME);
        xcb_flush(state->c);
        return false;
    }
    if (status != XCB_GRAB_STATUS_ALREADY_GRABBED && status != XCB_GRAB_STATUS_FROZEN) return false;
    auto* keys = xcb_query_keymap_reply(state->c, xcb_query_keymap(state->c), nullptr);
    if (!keys) return std::nullopt;
    bool down = false;
    for (std::uint8_t byte : keys->keys) down = down || byte != 0;
    std::free(keys);
    if (down) return std::nullopt;
    return true;
}

void RootKeyGrab::stop() {
    if (!running_) return;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(impl_->wakeWrite, &byte, 1);
    if (thread_.joinable()) thread_.join();
    // The wake-up is read back, so that the next start's thread does not end at once.
    char back = 0;
    [[maybe_unused]] auto read = ::read(impl_->wakeRead, &back, 1);
    impl_->release();
    running_ = false;
    grabs_ = 0;
}

} // namespace quillora::platform::input

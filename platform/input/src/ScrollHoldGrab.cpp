#include "quillora/platform/input/ScrollHoldGrab.h"

#include "EventThread.h"

#include <cstdlib>
#include <optional>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

namespace quillora::platform::input {

struct ScrollHoldGrab::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    EventThread events;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> grabbed;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> grabbedKeys;
    Area area;
    std::optional<xcb_timestamp_t> lastHandQuery;
    ~Impl() {
        events.stop();
        if (c) {
            for (auto [button, mods] : grabbed) xcb_ungrab_button(c, button, root, mods);
            for (auto [key, mods] : grabbedKeys) xcb_ungrab_key(c, key, root, mods);
            // Never leave the pointer or the keyboard frozen behind us.
            xcb_allow_events(c, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
            xcb_allow_events(c, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            xcb_flush(c);
            xcb_disconnect(c);
        }
    }
};

ScrollHoldGrab::ScrollHoldGrab(std::function<bool(bool)> ours, std::function<void()> foreignPassed, std::string display)
    : ours_(std::move(ours)), foreignPassed_(std::move(foreignPassed)), display_(std::move(display)) {}

ScrollHoldGrab::~ScrollHoldGrab() { stop(); }

bool ScrollHoldGrab::start(Area area) {
    if (impl_) return true;
    auto impl = std::make_unique<Impl>();
    impl->area = area;
    std::uint8_t xiOpcode = 0;
    watchesMotion_ = false;
    motionsSeen_ = 0;
    if (ourMotion_) impl->c = connectForRawEvents(display_, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION, xiOpcode);
    watchesMotion_ = impl->c != nullptr;
    if (!impl->c) impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (!impl->c || xcb_connection_has_error(impl->c)) return false;
    impl->root = xcb_setup_roots_iterator(xcb_get_setup(impl->c)).data->root;
    const std::uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    for (std::uint8_t button : {std::uint8_t(4), std::uint8_t(5)})
        for (std::uint16_t mods : locks) {
            auto cookie = xcb_grab_button_checked(impl->c, 0, impl->root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                                  XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, button, mods);
            if (xcb_generic_error_t* error = xcb_request_check(impl->c, cookie)) {
                std::free(error);
                continue;
            }
            impl->grabbed.emplace_back(button, mods);
        }
    if (impl->grabbed.empty()) return false;
    keysHeld_ = true;
    if (ourKey_) {
        // Space, Left, Up, Right, Down, Home, Page Up, Page Down, End.
        const std::uint32_t scrollKeys[] = {0x20, 0xff51, 0xff52, 0xff53, 0xff54, 0xff50, 0xff55, 0xff56, 0xff57};
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(impl->c);
        for (std::uint32_t sym : scrollKeys) {
            xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, sym) : nullptr;
            const xcb_keycode_t code = codes ? codes[0] : 0;
            std::free(codes);
            if (!code || code == XCB_NO_SYMBOL) continue;
            for (std::uint16_t mods : locks) {
                auto cookie = xcb_grab_key_checked(impl->c, 0, impl->root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
                if (xcb_generic_error_t* error = xcb_request_check(impl->c, cookie)) {
                    std::free(error); // someone else holds this one; the rest still count
                    continue;
                }
                impl->grabbedKeys.emplace_back(code, mods);
            }
        }
        if (symbols) xcb_key_symbols_free(symbols);
    }
    Impl* s = impl.get();
    const bool started = impl->events.start(impl->c, [this, s, xiOpcode](xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_GE_GENERIC) {
            auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            if (!(watchesMotion_ && ge->extension == xiOpcode && ge->event_type == XCB_INPUT_RAW_MOTION)) return;
            if (ourMotion_ && ourMotion_()) {
                ++motionsSeen_;
                return;
            }
            if (!handMoved_) return;
            // Raw motion carries no position: ask where the pointer is now, at most every 15 ms
            // (a fast mouse sends a thousand motions a second).
            const auto* raw = reinterpret_cast<xcb_input_raw_motion_event_t*>(event);
            if (s->lastHandQuery && raw->time - *s->lastHandQuery < 15) return;
            s->lastHandQuery = raw->time;
            if (auto* where = xcb_query_pointer_reply(s->c, xcb_query_pointer(s->c, s->root), nullptr)) {
                handMoved_(where->root_x, where->root_y);
                std::free(where);
            }
            return;
        }
        if (type == XCB_KEY_PRESS) {
            auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
            std::uint8_t mode = XCB_ALLOW_REPLAY_KEYBOARD;
            if (!(ourKey_ && ourKey_(k->detail)) && keysHeld_) {
                mode = XCB_ALLOW_ASYNC_KEYBOARD; // withheld: the press and its release stay with us
                ++blocked_;
            } else {
                ++passed_;
            }
            xcb_allow_events(s->c, mode, k->time);
            xcb_flush(s->c);
            return;
        }
        if (type != XCB_BUTTON_PRESS) return;
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
        const bool down = b->detail == 5;
        const bool inArea = b->root_x >= s->area.x && b->root_y >= s->area.y && b->root_x < s->area.x + s->area.width &&
                            b->root_y < s->area.y + s->area.height;
        std::uint8_t mode;
        if (ours_ && ours_(down)) {
            mode = XCB_ALLOW_REPLAY_POINTER;
            ++passed_;
        } else if (inArea) {
            mode = XCB_ALLOW_ASYNC_POINTER; // withheld: the press and its release stay with us
            ++blocked_;
        } else {
            mode = XCB_ALLOW_REPLAY_POINTER;
            ++passed_;
            if (foreignPassed_) foreignPassed_();
        }
        xcb_allow_events(s->c, mode, b->time);
        xcb_flush(s->c);
    });
    if (!started) return false;
    impl_ = std::move(impl);
    return true;
}

void ScrollHoldGrab::stop() {
    if (!impl_) return;
    impl_->events.stop();
    impl_.reset();
}

} // namespace quillora::platform::input

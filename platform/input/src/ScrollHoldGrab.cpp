#include "quillora/platform/input/ScrollHoldGrab.h"

#include "EventThread.h"

#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>

namespace quillora::platform::input {

struct ScrollHoldGrab::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    EventThread events;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> grabbed;
    Area area;
    ~Impl() {
        events.stop();
        if (c) {
            for (auto [button, mods] : grabbed) xcb_ungrab_button(c, button, root, mods);
            // Never leave the pointer frozen behind us.
            xcb_allow_events(c, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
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
    impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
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
    Impl* s = impl.get();
    const bool started = impl->events.start(impl->c, [this, s](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_BUTTON_PRESS) return;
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

#include "quillora/platform/input/WheelWatch.h"

#include "EventThread.h"

#include <cstdlib>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace quillora::platform::input {

struct WheelWatch::Impl {
    xcb_connection_t* c = nullptr;
    std::uint8_t xiOpcode = 0;
    EventThread events;
    std::vector<std::uint8_t> buttonMap;
    ~Impl() {
        events.stop();
        if (c) xcb_disconnect(c);
    }
};

WheelWatch::WheelWatch(std::function<void(bool)> turned, std::string display) : turned_(std::move(turned)), display_(std::move(display)) {}

WheelWatch::~WheelWatch() { stop(); }

bool WheelWatch::start() {
    if (impl_) return true;
    auto impl = std::make_unique<Impl>();
    impl->c = connectForRawEvents(display_, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS, impl->xiOpcode);
    if (!impl->c) return false;
    if (auto* map = xcb_get_pointer_mapping_reply(impl->c, xcb_get_pointer_mapping(impl->c), nullptr)) {
        const uint8_t* m = xcb_get_pointer_mapping_map(map);
        impl->buttonMap.assign(m, m + xcb_get_pointer_mapping_map_length(map));
        std::free(map);
    }
    xcb_flush(impl->c);
    Impl* s = impl.get();
    const bool started = impl->events.start(impl->c, [this, s](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension != s->xiOpcode || ge->event_type != XCB_INPUT_RAW_BUTTON_PRESS) return;
        auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
        unsigned button = raw->detail;
        if (button >= 1 && button <= s->buttonMap.size()) button = s->buttonMap[button - 1];
        if ((button == 4 || button == 5) && turned_) turned_(button == 5);
    });
    if (!started) return false;
    impl_ = std::move(impl);
    return true;
}

void WheelWatch::stop() {
    if (!impl_) return;
    impl_->events.stop();
    impl_.reset();
}

} // namespace quillora::platform::input

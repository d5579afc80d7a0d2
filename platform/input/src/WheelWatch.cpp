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
    impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (!impl->c || xcb_connection_has_error(impl->c)) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(impl->c)).data->root;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(impl->c, &xcb_input_id);
    if (!xi || !xi->present) return false;
    impl->xiOpcode = xi->major_opcode;
    auto* version = xcb_input_xi_query_version_reply(impl->c, xcb_input_xi_query_version(impl->c, 2, 2), nullptr);
    const bool recent = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    std::free(version);
    if (!recent) return false;
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    xcb_input_xi_select_events(impl->c, root, 1, &selection.head);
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

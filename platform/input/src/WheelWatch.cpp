#include "quillora/platform/input/WheelWatch.h"

#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace quillora::platform::input {

struct WheelWatch::Impl {
    xcb_connection_t* c = nullptr;
    std::uint8_t xiOpcode = 0;
    int wakeRead = -1, wakeWrite = -1;
    std::vector<std::uint8_t> buttonMap;
    ~Impl() {
        if (c) xcb_disconnect(c);
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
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
    int fds[2];
    if (::pipe(fds) != 0) return false;
    impl->wakeRead = fds[0];
    impl->wakeWrite = fds[1];
    impl_ = std::move(impl);
    Impl* s = impl_.get();
    thread_ = std::thread([this, s] {
        pollfd fds[2] = {{xcb_get_file_descriptor(s->c), POLLIN, 0}, {s->wakeRead, POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(s->c)) {
                if ((event->response_type & 0x7f) == XCB_GE_GENERIC) {
                    auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                    if (ge->extension == s->xiOpcode && ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                        auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
                        unsigned button = raw->detail;
                        if (button >= 1 && button <= s->buttonMap.size()) button = s->buttonMap[button - 1];
                        if ((button == 4 || button == 5) && turned_) turned_(button == 5);
                    }
                }
                std::free(event);
            }
            if (xcb_connection_has_error(s->c)) return;
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
        }
    });
    return true;
}

void WheelWatch::stop() {
    if (!impl_) return;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(impl_->wakeWrite, &byte, 1);
    if (thread_.joinable()) thread_.join();
    impl_.reset();
}

} // namespace quillora::platform::input

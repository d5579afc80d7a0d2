#include "quillora/platform/input/KeyWatch.h"

#include "EventThread.h"

#include <cstdlib>
#include <map>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

namespace quillora::platform::input {

struct KeyWatch::Impl {
    xcb_connection_t* c = nullptr;
    std::uint8_t xiOpcode = 0;
    EventThread events;
    std::map<xcb_keycode_t, unsigned> watched; // key code → the key symbol asked for
    ~Impl() {
        events.stop();
        if (c) xcb_disconnect(c);
    }
};

KeyWatch::KeyWatch(std::vector<unsigned> keysyms, std::function<void(unsigned, bool)> changed, std::string display)
    : keysyms_(std::move(keysyms)), changed_(std::move(changed)), display_(std::move(display)) {}

KeyWatch::~KeyWatch() { stop(); }

bool KeyWatch::start() {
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
    if (xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(impl->c)) {
        for (unsigned sym : keysyms_) {
            xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
            for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code) impl->watched.emplace(*code, sym);
            std::free(codes);
        }
        xcb_key_symbols_free(symbols);
    }
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_input_xi_select_events(impl->c, root, 1, &selection.head);
    xcb_flush(impl->c);
    Impl* s = impl.get();
    const bool started = impl->events.start(impl->c, [this, s](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension != s->xiOpcode) return;
        if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) return;
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
        const auto found = s->watched.find(static_cast<xcb_keycode_t>(raw->detail));
        if (found == s->watched.end() || !changed_) return;
        changed_(found->second, ge->event_type == XCB_INPUT_RAW_KEY_PRESS);
    });
    if (!started) return false;
    impl_ = std::move(impl);
    return true;
}

void KeyWatch::stop() {
    if (!impl_) return;
    impl_->events.stop();
    impl_.reset();
}

} // namespace quillora::platform::input

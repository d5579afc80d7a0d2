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
    impl->c = connectForRawEvents(display_, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE,
                                  impl->xiOpcode);
    if (!impl->c) return false;
    if (xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(impl->c)) {
        for (unsigned sym : keysyms_) {
            xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
            for (xcb_keycode_t* code = codes; code && *code != XCB_NO_SYMBOL; ++code) impl->watched.emplace(*code, sym);
            std::free(codes);
        }
        xcb_key_symbols_free(symbols);
    }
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

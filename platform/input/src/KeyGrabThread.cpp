#include "quillora/platform/input/KeyGrabThread.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a field after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillora::platform::input {

struct KeyGrabThread::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_keycode_t space = 0;
    uint8_t xiOpcode = 0;
    int wakeFd = -1;
    bool seenDown = false; // a core press of Space without its release yet
    ~Impl() {
        if (c) xcb_disconnect(c);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

namespace {
std::uint64_t modifierFlags(uint16_t state) {
    std::uint64_t f = 0;
    if (state & XCB_MOD_MASK_SHIFT) f |= 0x20000;
    if (state & XCB_MOD_MASK_1) f |= 0x80000;
    if (state & XCB_MOD_MASK_CONTROL) f |= 0x100000;
    return f;
}
unsigned buttonsOf(uint16_t state) { return (state >> 8) & 0x1f; }
} // namespace

KeyGrabThread::KeyGrabThread(std::function<bool(const SpaceEvent&)> decide, std::string display)
    : decide_(std::move(decide)), display_(std::move(display)) {}

KeyGrabThread::~KeyGrabThread() {
    quit_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

void KeyGrabThread::wake() {
    if (impl_ && impl_->wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(impl_->wakeFd, &one, sizeof one);
    }
}

bool KeyGrabThread::start() {
    if (thread_.joinable()) return true;
    auto impl = std::make_unique<Impl>();
    int screenNumber = 0;
    impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
    if (xcb_connection_has_error(impl->c)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    impl->root = it.data->root;

    const xcb_setup_t* setup = xcb_get_setup(impl->c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    if (auto* map = xcb_get_keyboard_mapping_reply(impl->c, xcb_get_keyboard_mapping(impl->c, setup->min_keycode, uint8_t(count)), nullptr)) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        for (int i = 0; i < count && !impl->space; ++i)
            if (syms[i * map->keysyms_per_keycode] == 0x20) impl->space = xcb_keycode_t(setup->min_keycode + i);
        free(map);
    }
    if (!impl->space) return false;

    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(impl->c, &xcb_input_id);
    if (!xi || !xi->present) return false;
    impl->xiOpcode = xi->major_opcode;
    auto* version = xcb_input_xi_query_version_reply(impl->c, xcb_input_xi_query_version(impl->c, 2, 2), nullptr);
    const bool recent = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    free(version);
    if (!recent) return false; // raw events reach us during others' grabs only from XInput 2.1 on
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_input_xi_select_events(impl->c, impl->root, 1, &selection.head);

    // Held keys repeat as presses only, so one release ends one press.
    if (auto* use = xcb_xkb_use_extension_reply(impl->c, xcb_xkb_use_extension(impl->c, 1, 0), nullptr)) {
        if (use->supported) {
            const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
            free(xcb_xkb_per_client_flags_reply(impl->c, xcb_xkb_per_client_flags(impl->c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        }
        free(use);
    }
    xcb_flush(impl->c);
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_ = std::move(impl);
    thread_ = std::thread([this] { run(); });
    return true;
}

void KeyGrabThread::setGrabbing(bool on) {
    wanted_ = on;
    wake();
}

void KeyGrabThread::run() {
    Impl& s = *impl_;
    pollfd fds[2] = {{xcb_get_file_descriptor(s.c), POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    while (!quit_) {
        if (wanted_.load() != applied_.load()) {
            if (wanted_) {
                auto* error = xcb_request_check(s.c, xcb_grab_key_checked(s.c, 0, s.root, XCB_MOD_MASK_ANY, s.space,
                                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
                applied_ = error == nullptr;
                free(error);
                if (!applied_) wanted_ = false; // another client holds Space: no tap, as when a tap cannot be made
            } else {
                xcb_ungrab_key(s.c, s.space, s.root, XCB_MOD_MASK_ANY);
                xcb_flush(s.c);
                applied_ = false;
            }
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(s.c)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
                SpaceEvent e{true, s.seenDown, true, modifierFlags(k->state), buttonsOf(k->state)};
                s.seenDown = true;
                const bool swallow = decide_ && decide_(e);
                xcb_allow_events(s.c, swallow ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, k->time);
                xcb_flush(s.c);
            } else if (type == XCB_KEY_RELEASE) {
                auto* k = reinterpret_cast<xcb_key_release_event_t*>(event);
                s.seenDown = false;
                if (decide_) decide_(SpaceEvent{false, false, true, modifierFlags(k->state), buttonsOf(k->state)});
            } else if (type == XCB_GE_GENERIC) {
                auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                if (ge->extension == s.xiOpcode) {
                    auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
                    if (raw->detail == s.space) {
                        if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) {
                            spaceDown_ = true;
                        } else if (ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
                            spaceDown_ = false;
                            // A release we do not hold the grab for went to someone else: report it.
                            if (s.seenDown) {
                                // our core release follows; it reports
                            } else if (decide_) {
                                decide_(SpaceEvent{false, false, false, 0, 0});
                            }
                        }
                    }
                }
            }
            free(event);
        }
        if (xcb_connection_has_error(s.c)) return;
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(s.wakeFd, &n, sizeof n);
        }
    }
}

} // namespace quillora::platform::input

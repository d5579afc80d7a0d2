#include "quillora/platform/input/KeyGrabThread.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a field after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>
#include <vector>
#include <utility>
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
    // The answer given for the last raw Space press, applied when the same press (same server
    // time) comes through our grab.
    struct Pending {
        xcb_timestamp_t time;
        bool swallow;
    };
    std::optional<Pending> pending;
    xcb_timestamp_t lastRelease = 0; // server time of the last Space release handed over
    std::map<xcb_keycode_t, uint16_t> modifierKeys; // Shift, Ctrl, Alt... and their state bits: not key events here
    // Modifier and button state as of the event being handled, kept from the raw events in their
    // order (reading it from the server when an event is handled could see a later state).
    std::set<xcb_keycode_t> heldModifiers;
    uint16_t initialModifiers = 0; // held when the thread started, until a modifier key changes
    std::vector<uint8_t> buttonMap; // physical button -> logical button
    unsigned buttons = 0;           // bit 0 = left button
    uint16_t modifierState() const {
        uint16_t state = initialModifiers;
        for (auto k : heldModifiers) state |= modifierKeys.at(k);
        return state;
    }
    void modifierKey(xcb_keycode_t key, bool press) {
        if (!modifierKeys.count(key)) return;
        initialModifiers = 0;
        if (press) heldModifiers.insert(key);
        else heldModifiers.erase(key);
    }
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
    if (!connect(*impl)) {
        state_ = State::failed;
        return false;
    }
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_ = std::move(impl);
    state_ = State::running;
    thread_ = std::thread([this] { run(); });
    return true;
}

void KeyGrabThread::startInBackground() {
    if (thread_.joinable()) return;
    // The wake-up exists before the thread, so that a grab or a quit asked while it connects
    // reaches it; the connection is the thread's own from the start.
    impl_ = std::make_unique<Impl>();
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_ = State::connecting;
    thread_ = std::thread([this] {
        if (!connect(*impl_)) {
            state_ = State::failed;
            return;
        }
        state_ = State::running;
        run();
    });
}

bool KeyGrabThread::connect(Impl& impl) {
    int screenNumber = 0;
    impl.c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
    if (xcb_connection_has_error(impl.c)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl.c));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    impl.root = it.data->root;

    const xcb_setup_t* setup = xcb_get_setup(impl.c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    if (auto* map = xcb_get_keyboard_mapping_reply(impl.c, xcb_get_keyboard_mapping(impl.c, setup->min_keycode, uint8_t(count)), nullptr)) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        for (int i = 0; i < count && !impl.space; ++i)
            if (syms[i * map->keysyms_per_keycode] == 0x20) impl.space = xcb_keycode_t(setup->min_keycode + i);
        free(map);
    }
    if (!impl.space) return false;
    if (auto* mods = xcb_get_modifier_mapping_reply(impl.c, xcb_get_modifier_mapping(impl.c), nullptr)) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
        const int perModifier = mods->keycodes_per_modifier;
        for (int i = 0; i < xcb_get_modifier_mapping_keycodes_length(mods); ++i)
            if (codes[i]) impl.modifierKeys[codes[i]] |= uint16_t(1u << (i / perModifier));
        free(mods);
    }

    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(impl.c, &xcb_input_id);
    if (!xi || !xi->present) return false;
    impl.xiOpcode = xi->major_opcode;
    auto* version = xcb_input_xi_query_version_reply(impl.c, xcb_input_xi_query_version(impl.c, 2, 2), nullptr);
    const bool recent = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 1));
    free(version);
    if (!recent) return false; // raw events reach us during others' grabs only from XInput 2.1 on
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                                                      XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    xcb_input_xi_select_events(impl.c, impl.root, 1, &selection.head);
    // The state before the first raw event; raw events keep it from then on.
    if (auto* map = xcb_get_pointer_mapping_reply(impl.c, xcb_get_pointer_mapping(impl.c), nullptr)) {
        const uint8_t* m = xcb_get_pointer_mapping_map(map);
        impl.buttonMap.assign(m, m + xcb_get_pointer_mapping_map_length(map));
        free(map);
    }
    if (auto* p = xcb_query_pointer_reply(impl.c, xcb_query_pointer(impl.c, impl.root), nullptr)) {
        impl.buttons = buttonsOf(p->mask);
        impl.initialModifiers = p->mask & 0xff;
        free(p);
    }

    // Held keys repeat as presses only, so one release ends one press.
    if (auto* use = xcb_xkb_use_extension_reply(impl.c, xcb_xkb_use_extension(impl.c, 1, 0), nullptr)) {
        if (use->supported) {
            const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
            free(xcb_xkb_per_client_flags_reply(impl.c, xcb_xkb_per_client_flags(impl.c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
        }
        free(use);
    }
    xcb_flush(impl.c);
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
                // One grab per modifier combination rather than one for any modifier: a window
                // manager that holds one combination (openbox: Alt+Space) refuses only that one,
                // and every other Space still comes through our grab instead of reaching the
                // focused window as well. The refusals arrive as errors and are ignored.
                for (unsigned modifiers = 0; modifiers < 256; ++modifiers)
                    xcb_grab_key(s.c, 0, s.root, uint16_t(modifiers), s.space, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
                free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
                applied_ = true;
            } else {
                xcb_ungrab_key(s.c, s.space, s.root, XCB_MOD_MASK_ANY);
                xcb_flush(s.c);
                applied_ = false;
            }
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(s.c)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                // Key events come here only through our grab. While it is active the server
                // sends us no raw events, so these are handed over here instead.
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
                const bool press = type == XCB_KEY_PRESS;
                uint8_t mode;
                if (k->detail != s.space) {
                    // Another key while Space is held: seen, then given back to the focused
                    // window (our grab ends; the key reaches the picker, an Escape too).
                    s.modifierKey(k->detail, press);
                    if (listening_ && decide_ && !s.modifierKeys.count(k->detail)) decide_(SpaceEvent{press, false, false, 0, 0});
                    mode = XCB_ALLOW_REPLAY_KEYBOARD;
                } else if (press) {
                    // The answer its raw event got, or for a key repeat (no raw event) its own.
                    bool swallow;
                    if (s.pending && s.pending->time == k->time) swallow = s.pending->swallow;
                    else swallow = listening_ && decide_ && decide_(SpaceEvent{true, spaceDown_.load(), true, modifierFlags(k->state), buttonsOf(k->state)});
                    s.pending.reset();
                    s.seenDown = true;
                    // Swallowed: only the next key event comes to us frozen, so another key can
                    // still be given back.
                    mode = swallow ? XCB_ALLOW_SYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD;
                } else {
                    s.seenDown = false;
                    spaceDown_ = false;
                    if (s.lastRelease != k->time && listening_ && decide_)
                        decide_(SpaceEvent{false, false, true, modifierFlags(k->state), buttonsOf(k->state)});
                    s.lastRelease = k->time;
                    mode = XCB_ALLOW_ASYNC_KEYBOARD;
                }
                xcb_allow_events(s.c, mode, k->time);
                xcb_flush(s.c);
            } else if (type == XCB_GE_GENERIC) {
                auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
                const bool press = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
                if (ge->extension != s.xiOpcode) {
                    // not ours
                } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
                    auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
                    unsigned button = raw->detail;
                    if (button >= 1 && button <= s.buttonMap.size()) button = s.buttonMap[button - 1];
                    if (button >= 1 && button <= 5) {
                        if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) s.buttons |= 1u << (button - 1);
                        else s.buttons &= ~(1u << (button - 1));
                    }
                } else if (press || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
                    auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
                    const bool listening = listening_ && decide_;
                    if (raw->detail == s.space) {
                        const bool repeat = press && spaceDown_.exchange(true);
                        if (!press) {
                            spaceDown_ = false;
                            s.lastRelease = raw->time;
                        }
                        bool swallow = false;
                        if (listening) swallow = decide_(SpaceEvent{press, repeat, true, modifierFlags(s.modifierState()), s.buttons});
                        if (press) s.pending = Impl::Pending{raw->time, swallow};
                    } else if (s.modifierKeys.count(xcb_keycode_t(raw->detail))) {
                        s.modifierKey(xcb_keycode_t(raw->detail), press);
                    } else if (listening) {
                        decide_(SpaceEvent{press, false, false, 0, 0});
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

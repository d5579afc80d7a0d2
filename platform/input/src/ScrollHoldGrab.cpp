#include "quillora/platform/input/ScrollHoldGrab.h"

#include "EventThread.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>

namespace quillora::platform::input {

namespace {

// The wheel's buttons: up, down, left and right.
bool isWheel(unsigned button) { return button >= 4 && button <= 7; }

// Every combination of the eight modifier bits, for a grab another program keeps from having
// with AnyModifier (it holds one combination of its own): each combination is then taken
// alone, and those it holds stay its.
template <typename Grab>
int grabEveryCombination(xcb_connection_t* c, Grab grab, std::vector<std::uint16_t>& taken) {
    auto any = grab(XCB_MOD_MASK_ANY);
    if (xcb_generic_error_t* error = xcb_request_check(c, any)) {
        std::free(error);
    } else {
        taken.push_back(XCB_MOD_MASK_ANY);
        return 1;
    }
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(256);
    for (unsigned mods = 0; mods < 256; ++mods) cookies.push_back(grab(static_cast<std::uint16_t>(mods)));
    int made = 0;
    for (unsigned mods = 0; mods < 256; ++mods) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookies[mods])) {
            std::free(error);
            continue;
        }
        taken.push_back(static_cast<std::uint16_t>(mods));
        ++made;
    }
    return made;
}

} // namespace

struct ScrollHoldGrab::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    EventThread events;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> grabbed;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> grabbedKeys;
    xcb_window_t veil = XCB_WINDOW_NONE;
    Area area;
    std::optional<xcb_timestamp_t> lastHandQuery;
    std::vector<std::uint8_t> buttonMap;
    // A raw wheel press whose grabbed press has not come yet: its time and logical button.
    std::optional<std::pair<xcb_timestamp_t, unsigned>> rawPending;
    // The time of a turn of ours the root's grab just let through.
    std::optional<xcb_timestamp_t> ourReplay;
    ~Impl() {
        events.stop();
        if (c) {
            for (auto [button, mods] : grabbed) xcb_ungrab_button(c, button, root, mods);
            for (auto [key, mods] : grabbedKeys) xcb_ungrab_key(c, key, root, mods);
            if (veil != XCB_WINDOW_NONE) xcb_destroy_window(c, veil);
            // Never leave the pointer or the keyboard frozen behind us.
            xcb_allow_events(c, XCB_ALLOW_ASYNC_POINTER, XCB_CURRENT_TIME);
            xcb_allow_events(c, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            xcb_flush(c);
            xcb_disconnect(c);
        }
    }
    unsigned logical(unsigned button) const { return button >= 1 && button <= buttonMap.size() ? buttonMap[button - 1] : button; }
};

ScrollHoldGrab::ScrollHoldGrab(std::function<bool(bool)> ours, std::function<void()> foreignPassed, std::string display)
    : ours_(std::move(ours)), foreignPassed_(std::move(foreignPassed)), display_(std::move(display)) {}

ScrollHoldGrab::~ScrollHoldGrab() { stop(); }

void ScrollHoldGrab::setExempt(std::optional<Area> exempt) {
    xcb_connection_t* c = nullptr;
    {
        std::lock_guard guard(shapeLock_);
        if (exempt_ == exempt) return;
        exempt_ = exempt;
        shapeVeil(false);
        if (impl_ && impl_->veil != XCB_WINDOW_NONE) c = impl_->c;
    }
    // Back once the server has the new shape: input that comes after this call meets it.
    if (c) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void ScrollHoldGrab::shapeVeil(bool open) {
    if (!impl_ || impl_->veil == XCB_WINDOW_NONE) return;
    const Area& a = impl_->area;
    std::vector<xcb_rectangle_t> rects;
    if (!open) {
        // The area less the exempt part, in the veil's own coordinates: at most four bands.
        const int x0 = 0, y0 = 0, x1 = a.width, y1 = a.height;
        if (!exempt_) {
            rects.push_back({0, 0, static_cast<std::uint16_t>(a.width), static_cast<std::uint16_t>(a.height)});
        } else {
            const int ex0 = std::max(x0, exempt_->x - a.x), ey0 = std::max(y0, exempt_->y - a.y);
            const int ex1 = std::min(x1, exempt_->x + exempt_->width - a.x), ey1 = std::min(y1, exempt_->y + exempt_->height - a.y);
            const auto band = [&](int rx0, int ry0, int rx1, int ry1) {
                if (rx1 > rx0 && ry1 > ry0)
                    rects.push_back({static_cast<std::int16_t>(rx0), static_cast<std::int16_t>(ry0), static_cast<std::uint16_t>(rx1 - rx0),
                                     static_cast<std::uint16_t>(ry1 - ry0)});
            };
            if (ex1 <= ex0 || ey1 <= ey0) {
                band(x0, y0, x1, y1); // the exempt part lies outside the area
            } else {
                band(x0, y0, x1, ey0);   // above it
                band(x0, ey1, x1, y1);   // below it
                band(x0, ey0, ex0, ey1); // left of it
                band(ex1, ey0, x1, ey1); // right of it
            }
        }
    }
    xcb_shape_rectangles(impl_->c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, impl_->veil, 0, 0,
                         static_cast<std::uint32_t>(rects.size()), rects.data());
    if (!open) {
        // Over everything again: a window raised since (the target, activated) would take the
        // pointer's events from under the veil.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(impl_->c, impl_->veil, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    xcb_flush(impl_->c);
}

bool ScrollHoldGrab::start(Area area) {
    if (impl_) return true;
    auto impl = std::make_unique<Impl>();
    impl->area = area;
    std::uint8_t xiOpcode = 0;
    watchesMotion_ = false;
    motionsSeen_ = 0;
    wheelGrabs_ = keyGrabs_ = 0;
    veilUp_ = false;
    veilId_ = 0;
    std::uint32_t raw = XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE;
    if (ourMotion_) raw |= XCB_INPUT_XI_EVENT_MASK_RAW_MOTION;
    impl->c = connectForRawEvents(display_, raw, xiOpcode);
    const bool rawEvents = impl->c != nullptr;
    watchesMotion_ = rawEvents && ourMotion_;
    if (!impl->c) impl->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (!impl->c || xcb_connection_has_error(impl->c)) return false;
    xcb_connection_t* c = impl->c;
    impl->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (auto* map = xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr)) {
        const uint8_t* m = xcb_get_pointer_mapping_map(map);
        impl->buttonMap.assign(m, m + xcb_get_pointer_mapping_map_length(map));
        std::free(map);
    }
    // The wheel, with any modifiers: Ctrl+wheel (a browser's zoom) and Shift+wheel are turns too.
    for (std::uint8_t button : {std::uint8_t(4), std::uint8_t(5), std::uint8_t(6), std::uint8_t(7)}) {
        std::vector<std::uint16_t> taken;
        wheelGrabs_ += grabEveryCombination(
            c,
            [&](std::uint16_t mods) {
                return xcb_grab_button_checked(c, 0, impl->root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
                                               XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, button, mods);
            },
            taken);
        for (std::uint16_t mods : taken) impl->grabbed.emplace_back(button, mods);
    }
    if (impl->grabbed.empty()) return false;
    keysHeld_ = true;
    if (ourKey_) {
        // Space, Left, Up, Right, Down, Home, Page Up, Page Down, End, with any modifiers
        // (Shift+Space, Ctrl+End).
        const std::uint32_t scrollKeys[] = {0x20, 0xff51, 0xff52, 0xff53, 0xff54, 0xff50, 0xff55, 0xff56, 0xff57};
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
        for (std::uint32_t sym : scrollKeys) {
            xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, sym) : nullptr;
            const xcb_keycode_t code = codes ? codes[0] : 0;
            std::free(codes);
            if (!code || code == XCB_NO_SYMBOL) continue;
            std::vector<std::uint16_t> taken;
            keyGrabs_ += grabEveryCombination(
                c, [&](std::uint16_t mods) { return xcb_grab_key_checked(c, 0, impl->root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC); },
                taken);
            for (std::uint16_t mods : taken) impl->grabbedKeys.emplace_back(code, mods);
        }
        if (symbols) xcb_key_symbols_free(symbols);
    }
    // The veil over the area: input only, above every window, passing nothing on by itself.
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
    bool inputShapes = false;
    if (shape && shape->present) {
        if (auto* v = xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr)) {
            inputShapes = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 1);
            std::free(v);
        }
    }
    if (inputShapes && area.width > 0 && area.height > 0) {
        impl->veil = xcb_generate_id(c);
        // Override-redirect, and nothing it gets goes on to the windows around it (the root's
        // clicks open a window manager's menus).
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                               XCB_EVENT_MASK_BUTTON_MOTION};
        auto made = xcb_create_window_checked(c, 0, impl->veil, impl->root, static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                                              static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), 0,
                                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_DONT_PROPAGATE,
                                              values);
        // Every press on the veil is held until it is handed on to what lies beneath.
        auto grab = xcb_grab_button_checked(c, 0, impl->veil, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
                                            XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_ANY, XCB_MOD_MASK_ANY);
        xcb_generic_error_t* madeError = xcb_request_check(c, made);
        xcb_generic_error_t* grabError = xcb_request_check(c, grab);
        if (madeError || grabError) {
            if (!madeError) xcb_destroy_window(c, impl->veil);
            impl->veil = XCB_WINDOW_NONE;
        }
        std::free(madeError);
        std::free(grabError);
    }
    Impl* s = impl.get();
    impl_ = std::move(impl);
    if (s->veil != XCB_WINDOW_NONE) {
        {
            std::lock_guard guard(shapeLock_);
            shapeVeil(false);
        }
        xcb_map_window(c, s->veil);
        xcb_flush(c);
        veilId_ = s->veil;
        veilUp_ = true;
    }
    const bool started = s->events.start(c, [this, s, xiOpcode](xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_GE_GENERIC) {
            auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
            if (ge->extension != xiOpcode) return;
            if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
                const auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event);
                const unsigned button = s->logical(raw->detail);
                if (!isWheel(button)) return;
                // A wheel press the grabs never saw, by the time its release (or the next press)
                // comes: it went to another program's grab or past the hold.
                if (s->rawPending) {
                    const bool down = s->rawPending->second == 5;
                    s->rawPending.reset();
                    if (!(ours_ && ours_(down)) && unseen_) unseen_();
                }
                if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) s->rawPending = std::make_pair(raw->time, button);
                return;
            }
            if (!(watchesMotion_ && ge->event_type == XCB_INPUT_RAW_MOTION)) return;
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
            }
            xcb_allow_events(s->c, mode, k->time);
            xcb_flush(s->c);
            return;
        }
        if (type != XCB_BUTTON_PRESS) return;
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
        // A grab of the hold's saw this press (the root's, or the veil's).
        if (s->rawPending && s->rawPending->first == b->time) s->rawPending.reset();
        if (s->veil != XCB_WINDOW_NONE && b->event == s->veil) {
            // A click or a drag on the veil, or a turn of ours the root's grab let through: handed
            // on to what lies beneath, the veil opened for it alone. Anyone else's turn that reached
            // the veil without the root's grab (a press the server had queued while the pointer
            // was held) is withheld like the others over the area.
            const bool ourTurn = s->ourReplay == b->time || (isWheel(b->detail) && ours_ && (b->detail == 4 || b->detail == 5) && ours_(b->detail == 5));
            s->ourReplay.reset();
            if (isWheel(b->detail) && !ourTurn) {
                ++blocked_;
                xcb_allow_events(s->c, XCB_ALLOW_ASYNC_POINTER, b->time);
                xcb_flush(s->c);
                return;
            }
            std::lock_guard guard(shapeLock_);
            shapeVeil(true);
            xcb_allow_events(s->c, XCB_ALLOW_REPLAY_POINTER, b->time);
            shapeVeil(false);
            return;
        }
        const bool down = b->detail == 5;
        const bool inArea = b->root_x >= s->area.x && b->root_y >= s->area.y && b->root_x < s->area.x + s->area.width &&
                            b->root_y < s->area.y + s->area.height;
        std::uint8_t mode;
        if (ours_ && (b->detail == 4 || b->detail == 5) && ours_(down)) {
            mode = XCB_ALLOW_REPLAY_POINTER;
            ++passed_;
            s->ourReplay = b->time; // the veil's grab meets it next, and lets it through
        } else if (inArea) {
            mode = XCB_ALLOW_ASYNC_POINTER; // withheld: the press and its release stay with us
            ++blocked_;
        } else {
            mode = XCB_ALLOW_REPLAY_POINTER;
            if (foreignPassed_) foreignPassed_();
        }
        xcb_allow_events(s->c, mode, b->time);
        xcb_flush(s->c);
    });
    if (!started) {
        impl_.reset();
        veilUp_ = false;
        veilId_ = 0;
        return false;
    }
    return true;
}

void ScrollHoldGrab::stop() {
    if (!impl_) return;
    impl_->events.stop();
    {
        std::lock_guard guard(shapeLock_);
        impl_.reset();
    }
    veilUp_ = false;
    veilId_ = 0;
}

} // namespace quillora::platform::input

#pragma once
// XTEST input for the region capture's tests on their private display: pointer moves, button and
// key presses sent one event at a time (a held button or key is part of what they test), and a
// wait that keeps the test's own event loop running.
#include "quillora/testing/Process.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace quillora::shell::region::testing {

struct XTest {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    ~XTest() { xcb_disconnect(c); }
    void send(uint8_t type, uint8_t detail, int x = 0, int y = 0) {
        xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root, int16_t(x), int16_t(y), 0);
        xcb_flush(c);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    void move(int x, int y) { send(XCB_MOTION_NOTIFY, 0, x, y); }
    uint8_t keycode(uint32_t sym) {
        const xcb_setup_t* s = xcb_get_setup(c);
        const int n = s->max_keycode - s->min_keycode + 1;
        auto* m = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(n)), nullptr);
        uint8_t out = 0;
        for (int i = 0; i < n && !out; ++i)
            if (xcb_get_keyboard_mapping_keysyms(m)[i * m->keysyms_per_keycode] == sym) out = uint8_t(s->min_keycode + i);
        std::free(m);
        return out;
    }
};

inline bool spin(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return quillora::testing::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return condition();
    }, deadline, std::chrono::milliseconds(5));
}

} // namespace quillora::shell::region::testing

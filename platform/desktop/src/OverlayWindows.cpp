#include "quillora/platform/desktop/OverlayWindows.h"

#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <xcb/shape.h>
#include <xcb/xfixes.h>
#include <xcb/xcb.h>

namespace quillora::platform::desktop {
namespace {

xcb_connection_t* qtConnection() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

} // namespace

void makeClickThrough(QWidget* window) {
    if (!window) return;
    window->setAttribute(Qt::WA_TransparentForMouseEvents);
    window->setWindowFlag(Qt::WindowTransparentForInput);
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    // The flag takes effect when Qt makes the native window; setting the empty input shape here
    // as well keeps the window click-through whatever order Qt applies its flags in.
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0, nullptr);
    xcb_flush(c);
}

void setClickThrough(QWidget* window, bool clickThrough) {
    if (!window) return;
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    if (clickThrough) {
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0, nullptr);
    } else {
        // The whole window, stated outright: a shaped window's default input is only its shape.
        const qreal scale = window->devicePixelRatioF();
        const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(window->width() * scale),
                                  static_cast<std::uint16_t>(window->height() * scale)};
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 1, &all);
    }
    xcb_flush(c);
}

void setPointerHidden(QWidget* window, bool hidden) {
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    static bool versionAsked = false;
    if (!versionAsked) {
        // XFixes needs the client to announce its version before the cursor requests.
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        versionAsked = true;
    }
    (void)window; // the pointer is one for all screens: every root gets the request
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
        if (hidden) xcb_xfixes_hide_cursor(c, it.data->root);
        else xcb_xfixes_show_cursor(c, it.data->root);
    }
    xcb_flush(c);
}

void syncWithServer() {
    xcb_connection_t* c = qtConnection();
    if (!c) return;
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool passesClicksThrough(unsigned long window) {
    xcb_connection_t* c = qtConnection();
    if (!c || window == 0) return false;
    xcb_shape_get_rectangles_reply_t* reply = xcb_shape_get_rectangles_reply(
        c, xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(window), XCB_SHAPE_SK_INPUT), nullptr);
    if (!reply) return false;
    const bool empty = reply->rectangles_len == 0;
    std::free(reply);
    return empty;
}

} // namespace quillora::platform::desktop

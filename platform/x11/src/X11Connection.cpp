#include "quillora/platform/x11/X11Connection.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {

X11Connection::X11Connection(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!connection_ || xcb_connection_has_error(connection_)) {
        if (connection_) xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error("cannot connect to the X display");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    if (!screen_) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw X11Error("the X display has no screen");
    }
}

X11Connection::~X11Connection() {
    if (connection_) xcb_disconnect(connection_);
}

unsigned X11Connection::rootWindow() const { return screen_->root; }

bool X11Connection::hasExtension(const char* name) const {
    auto cookie = xcb_query_extension(connection_, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection_, cookie, nullptr);
    bool present = reply && reply->present;
    std::free(reply);
    return present;
}

bool displayAvailable() {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    try {
        X11Connection c;
        return true;
    } catch (const X11Error&) {
        return false;
    }
}

} // namespace quillora::platform::x11

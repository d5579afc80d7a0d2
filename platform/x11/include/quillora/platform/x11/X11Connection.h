#pragma once
// An owned connection to the X server. Each service opens its own so that a slow grab never
// waits behind the GUI thread's traffic.
#include <memory>
#include <stdexcept>
#include <string>

struct xcb_connection_t;
struct xcb_screen_t;

namespace quillora::platform::x11 {

class X11Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class X11Connection {
public:
    // Connects to $DISPLAY (or `display` when given). Throws X11Error when no server answers.
    explicit X11Connection(const std::string& display = {});
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    unsigned rootWindow() const;
    // Whether the server speaks an extension (by name, e.g. "MIT-SHM").
    bool hasExtension(const char* name) const;

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// Whether an X display can be reached at all (DISPLAY set and answering).
bool displayAvailable();

} // namespace quillora::platform::x11

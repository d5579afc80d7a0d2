#pragma once
// The event loop the input watchers share: one X connection's events handed to a handler on a
// thread of its own, until `stop` wakes the thread through a pipe and joins it.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <xcb/xcb.h>

namespace quillora::platform::input {

class EventThread {
public:
    EventThread() = default;
    ~EventThread() { stop(); }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Starts handing the connection's events (each freed after the call); false when the wake
    // pipe cannot be made. The thread ends on `stop` or when the connection breaks.
    bool start(xcb_connection_t* connection, std::function<void(xcb_generic_event_t*)> handle);
    // Wakes and joins the thread; the connection stays open. Callable more than once.
    void stop();

private:
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::thread thread_;
};

// A connection of its own to `display` (empty: $DISPLAY) on which the root window's XInput2 raw
// events of `rawEventMask` are selected for every master device, with the extension's opcode in
// `opcode`. Null, with nothing left open, when no display answers or XInput 2.1 is missing.
xcb_connection_t* connectForRawEvents(const std::string& display, std::uint32_t rawEventMask, std::uint8_t& opcode);

} // namespace quillora::platform::input

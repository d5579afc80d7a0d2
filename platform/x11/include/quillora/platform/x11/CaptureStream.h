#pragma once
// A live stream of screen pixels: a thread of its own grabs the source through MIT-SHM on a steady
// monotonic schedule (30 or 60 ticks a second) and hands on BGRA frames stamped with their capture
// time. A tick that comes too late, or finds every buffer still in use downstream, is a dropped
// frame; the schedule never drifts to make up for it. A display whose pixels and cursor have not
// changed since the last tick (as XDamage reports) is not grabbed again: the last frame, the very
// same buffer, is handed on with the new time.
//
// Display source: an area of the root window with the cursor pasted in (a root grab has none), and
// our own windows left out: windows marked as left out of captures and the excepted windows are
// replaced by what lies beneath them, read from the windows below (kept whole by the compositing
// manager), so the recording never shows the app's controls.
//
// Window source: the top-level frame of one window, wherever it moves, placed in the fixed stream
// size (scaled down when it grows, centred horizontally, flush with the top), black around it.
#include "quillora/platform/x11/Displays.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quillora::platform::x11 {

struct CapturedFrame {
    std::shared_ptr<const void> owner; // keeps the pixels alive; the buffer returns to the pool when released
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    std::int64_t captureTime = 0; // CLOCK_MONOTONIC nanoseconds of the grab
    // Window source: where the window's frame was (root coordinates) and where it went in the picture.
    Rect windowFrame;
    Rect placed;
    bool windowFound = true;
};

class CaptureStream {
public:
    struct Options {
        std::string display;           // empty: $DISPLAY
        // Display source: the area in root coordinates. Window source: `window` != 0 and the stream
        // size in `area.width` × `area.height`.
        Rect area;
        unsigned window = 0;
        int fps = 30;
        bool showCursor = true;
        std::vector<unsigned> exceptedWindows; // left out like marked windows (display source)
        size_t bufferCount = 12;
    };

    using FrameHandler = std::function<void(const CapturedFrame&)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    CaptureStream(Options options, FrameHandler onFrame, ErrorHandler onError = {});
    ~CaptureStream(); // stops
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Connects, sets up the shared buffers and starts the thread. Throws X11Error.
    void start();
    // Ends the thread and waits for it. Safe to call twice.
    void stop();

    long long framesCaptured() const { return captured_.load(); }
    long long framesDropped() const { return dropped_.load(); }
    // Frames handed on again because the screen had not changed (counted in framesCaptured too).
    long long framesRepeated() const { return repeated_.load(); }
    int width() const { return options_.area.width; }
    int height() const { return options_.area.height; }

private:
    struct Impl;
    Options options_;
    FrameHandler onFrame_;
    ErrorHandler onError_;
    std::unique_ptr<Impl> impl_;
    std::atomic<long long> captured_{0}, dropped_{0}, repeated_{0};
};

// Marks one of our windows as left out of every display capture (the widget, the mode chooser).
// The mark is a property on the window, so capture streams in any of our processes honour it; the
// call returns once the server has carried it out. Mark a window before it is first mapped, over the
// connection that maps it (the toolkit's): a capture then never sees it unmarked.
// The window also joins this process's list of left-out windows, which every display stream of the
// process leaves out whether the mark has reached the window or not (a request that failed, a map
// that overtook it); unmarking takes it off the list.
void markLeftOutOfCaptures(xcb_connection_t* connection, unsigned window, bool leftOut = true);
void markLeftOutOfCaptures(const X11Connection& connection, unsigned window, bool leftOut = true);
// The window is gone: it leaves the process's list without a request (its id may come back for
// another window, which must not be left out).
void forgetLeftOutWindow(unsigned window);
// The name of that property.
inline constexpr const char* kLeftOutOfCapturesProperty = "_QUILLORA_LEFT_OUT_OF_CAPTURES";

// The top-level window (a child of the root: the window manager's frame, or the client itself) that
// holds `window`; none when the window does not exist.
std::optional<unsigned> topLevelOf(const X11Connection& connection, unsigned window);

// Where the window's top-level frame is now (root coordinates, decorations included); none when the
// window does not exist or is not viewable (closed, minimised, on another desktop).
std::optional<Rect> windowFrameOnScreen(const X11Connection& connection, unsigned window);

// The top pixel row of the window's top-level frame as 8-bit alpha (0 transparent … 255 opaque):
// outside a bounding shape (round corners) 0, inside it the window's own alpha when it has one (a
// 32-bit window redirected by a compositor), else 255. `width`, `height`: the frame's size.
struct WindowTopRow {
    int width = 0, height = 0;
    std::vector<std::uint8_t> alpha; // `width` values
};
// Throws std::runtime_error when the window does not exist or is not viewable.
WindowTopRow windowTopRowAlpha(const X11Connection& connection, unsigned window);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonicNanoseconds();

} // namespace quillora::platform::x11

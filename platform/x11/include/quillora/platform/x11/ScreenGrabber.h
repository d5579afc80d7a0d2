#pragma once
// Takes the pixels of an area of the root window in one request. With MIT-SHM the server writes
// straight into a shared segment that becomes the image's own memory, so no copy is made.
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/x11/Displays.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace quillora::platform::x11 {

// Pixels as the server delivers them on a 24/32-bit TrueColor screen: B, G, R, X per pixel.
// The fourth byte is undefined and treated as opaque. The pixels are read-only: a grab through
// shared memory is mapped read-only in this process.
class Grab {
public:
    Grab(int width, int height, size_t stride, std::uint8_t* data, std::function<void()> release);
    ~Grab();
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    size_t stride() const { return stride_; }
    const std::uint8_t* data() const { return data_; }
    RgbaView view() const { return RgbaView{data_, width_, height_, stride_, true, true}; }
    // An RGBA copy (alpha 255).
    RgbaImage toRgba() const;

private:
    int width_, height_;
    size_t stride_;
    std::uint8_t* data_;
    std::function<void()> release_;
};

class ScreenGrabber {
public:
    explicit ScreenGrabber(const X11Connection& connection);
    // Grabs `area` of the root window (clipped to it). Throws X11Error when the server refuses.
    std::shared_ptr<Grab> grab(Rect area) const;
    // The same pixels of any window, read from that window's drawable (for composited window shots).
    std::shared_ptr<Grab> grabDrawable(unsigned drawable, Rect area) const;
    bool usesSharedMemory() const { return shm_; }
    // The X protocol error code of the last read the server refused (BadDrawable, BadMatch ...),
    // 0 when it gave none.
    int lastErrorCode() const { return lastError_; }

private:
    const X11Connection& connection_;
    bool shm_ = false;
    mutable int lastError_ = 0;
};

// The shared memory of the last released grab is kept for the next one (a fresh segment costs a
// page fault per 4 KiB on both sides). This drops it when no grab has taken it for `idleFor`;
// true when something was released. The app calls it once captures have stopped for a while.
bool releaseIdleGrabMemory(std::chrono::steady_clock::duration idleFor);

} // namespace quillora::platform::x11

#include "quillora/platform/x11/ScreenGrabber.h"

#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {

Grab::Grab(int width, int height, size_t stride, std::uint8_t* data, std::function<void()> release)
    : width_(width), height_(height), stride_(stride), data_(data), release_(std::move(release)) {}

Grab::~Grab() {
    if (release_) release_();
}

RgbaImage Grab::toRgba() const {
    RgbaImage out(width_, height_);
    for (int y = 0; y < height_; ++y) {
        const std::uint8_t* s = data_ + stride_ * y;
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < width_; ++x, s += 4, d += 4) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255;
        }
    }
    return out;
}

namespace {

bool supportsZPixmap32(const X11Connection& connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    if (connection.screen()->root_depth != 24 && connection.screen()->root_depth != 32) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == connection.screen()->root_depth) return it.data->bits_per_pixel == 32;
    return false;
}

Rect clipToRoot(const X11Connection& connection, Rect area) {
    const int w = connection.screen()->width_in_pixels, h = connection.screen()->height_in_pixels;
    int x0 = std::max(0, area.x), y0 = std::max(0, area.y);
    int x1 = std::min(w, area.x + area.width), y1 = std::min(h, area.y + area.height);
    if (x1 <= x0 || y1 <= y0) throw X11Error("the area lies outside the screen");
    return {x0, y0, x1 - x0, y1 - y0};
}

// The shared-memory segment of the last grab, kept for the next one while nobody holds it: a
// fresh segment costs a page fault per 4 KiB on both sides of every capture. One segment at most
// is kept (bounded memory); it is dropped when a grab needs a different size class or when it
// has been idle for a while.
struct Segment {
    int id = -1;
    void* memory = nullptr;
    size_t size = 0;
};

class SegmentCache {
public:
    static SegmentCache& shared() {
        // Never destroyed: a grab released during exit still finds it.
        static SegmentCache* cache = new SegmentCache;
        return *cache;
    }

    // A segment of at least `size` bytes, attached here; none when shared memory fails.
    std::optional<Segment> take(size_t size) {
        std::optional<Segment> old;
        {
            std::lock_guard lock(mutex_);
            if (idle_) {
                const bool fresh = std::chrono::steady_clock::now() - idleSince_ < keepIdle;
                if (fresh && idle_->size >= size && idle_->size / 2 <= size) {
                    Segment segment = *idle_;
                    idle_.reset();
                    return segment;
                }
                old = idle_;
                idle_.reset();
            }
        }
        if (old) shmdt(old->memory);
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return std::nullopt;
        // Read-only on this side (the server attaches it for writing): nothing here writes into a
        // grab, and on paravirtualised machines a writable shared mapping of pages another
        // process has just written costs several times more to read for the first time (measured
        // on a 1920x1080 grab: about 20-30 ms of CPU writable, 6-10 ms read-only).
        void* memory = shmat(id, nullptr, SHM_RDONLY);
        // Marked for removal at once: the segment goes away when both sides have detached,
        // even if this process dies mid-grab.
        shmctl(id, IPC_RMID, nullptr);
        if (memory == reinterpret_cast<void*>(-1)) return std::nullopt;
        return Segment{id, memory, size};
    }

    // Keeps the segment for the next grab, replacing an older idle one.
    void give(Segment segment) {
        std::optional<Segment> old;
        {
            std::lock_guard lock(mutex_);
            old = idle_;
            idle_ = segment;
            idleSince_ = std::chrono::steady_clock::now();
        }
        if (old) shmdt(old->memory);
    }

    static void drop(const Segment& segment) { shmdt(segment.memory); }

    bool releaseIfIdle(std::chrono::steady_clock::duration idleFor) {
        std::optional<Segment> old;
        {
            std::lock_guard lock(mutex_);
            if (!idle_ || std::chrono::steady_clock::now() - idleSince_ < idleFor) return false;
            old = idle_;
            idle_.reset();
        }
        shmdt(old->memory);
        return true;
    }

private:
    static constexpr std::chrono::seconds keepIdle{30};
    std::mutex mutex_;
    std::optional<Segment> idle_;
    std::chrono::steady_clock::time_point idleSince_;
};

} // namespace

bool releaseIdleGrabMemory(std::chrono::steady_clock::duration idleFor) {
    return SegmentCache::shared().releaseIfIdle(idleFor);
}

ScreenGrabber::ScreenGrabber(const X11Connection& connection) : connection_(connection) {
    if (!supportsZPixmap32(connection)) throw X11Error("unsupported screen depth (24 or 32 bits expected)");
    auto cookie = xcb_shm_query_version(connection.get());
    if (auto* reply = xcb_shm_query_version_reply(connection.get(), cookie, nullptr)) {
        shm_ = true;
        std::free(reply);
    }
}

std::shared_ptr<Grab> ScreenGrabber::grab(Rect area) const {
    return grabDrawable(connection_.rootWindow(), clipToRoot(connection_, area));
}

std::shared_ptr<Grab> ScreenGrabber::grabDrawable(unsigned drawable, Rect area) const {
    xcb_connection_t* c = connection_.get();
    lastError_ = 0;
    const size_t stride = static_cast<size_t>(area.width) * 4;
    const size_t size = stride * area.height;
    if (shm_) {
        if (auto segment = SegmentCache::shared().take(size)) {
            // The attach and the grab go out together and only the grab is waited for: one round
            // trip instead of two (each costs a turn of the X server, which a busy machine makes
            // long). A refused attach makes the grab fail with it; the plain grab below then runs.
            xcb_shm_seg_t seg = xcb_generate_id(c);
            xcb_void_cookie_t attach = xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(segment->id), 0);
            auto cookie = xcb_shm_get_image(c, drawable, static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                                            static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0);
            xcb_generic_error_t* err = nullptr;
            xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, cookie, &err);
            // Answered by now: the attach came before the grab.
            xcb_generic_error_t* attachError = xcb_request_check(c, attach);
            if (!attachError) xcb_shm_detach(c, seg);
            xcb_flush(c);
            if (reply && !attachError) {
                std::free(reply);
                // The segment goes back to the cache when the last holder of the grab lets go.
                return std::make_shared<Grab>(area.width, area.height, stride, static_cast<std::uint8_t*>(segment->memory),
                                              [segment = *segment] { SegmentCache::shared().give(segment); });
            }
            std::free(reply);
            lastError_ = err ? err->error_code : 0;
            std::free(err);
            SegmentCache::drop(*segment);
            if (!attachError) throw X11Error("the X server refused the screen grab");
            std::free(attachError);
        }
    }
    // Plain GetImage: the reply carries the pixels, which become the grab's memory.
    auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<int16_t>(area.x),
                                static_cast<int16_t>(area.y), static_cast<uint16_t>(area.width),
                                static_cast<uint16_t>(area.height), ~0u);
    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, &err);
    if (!reply) {
        lastError_ = err ? err->error_code : 0;
        std::free(err);
        throw X11Error("the X server refused the screen grab");
    }
    if (static_cast<size_t>(xcb_get_image_data_length(reply)) < size) {
        std::free(reply);
        throw X11Error("short screen grab");
    }
    return std::make_shared<Grab>(area.width, area.height, stride, xcb_get_image_data(reply), [reply] { std::free(reply); });
}

} // namespace quillora::platform::x11

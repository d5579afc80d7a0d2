#include "quillora/platform/x11/CaptureStream.h"

#include "quillora/platform/x11/X11Connection.h"

#include "LeftOutWindows.h"
#include "XcbSupport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>
#include <time.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

namespace quillora::platform::x11 {

std::int64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

using detail::Reply;
using detail::Segment;

namespace {

// Frame buffers handed downstream; a buffer comes back when the last holder lets go, which may be
// after the stream has stopped, so the pool lives as long as any buffer does.
struct BufferPool {
    std::mutex mutex;
    std::vector<Segment> segments;
    std::vector<int> freeList;
    ~BufferPool() {
        for (auto& s : segments) shmdt(s.memory);
    }
    int acquire() {
        std::lock_guard lock(mutex);
        if (freeList.empty()) return -1;
        int i = freeList.back();
        freeList.pop_back();
        return i;
    }
    void release(int i) {
        std::lock_guard lock(mutex);
        freeList.push_back(i);
    }
};

} // namespace

struct CaptureStream::Impl {
    std::unique_ptr<X11Connection> connection;
    std::shared_ptr<BufferPool> pool;
    Segment scratch; // window pixels (display: what lies beneath; window source: the frame)
    bool xfixes = false;
    bool composite = false;
    std::unique_ptr<detail::LeftOutWindows> leftOut; // display source

    // Display source: the screen's changes. While nothing has changed on the screen and the cursor
    // has neither moved nor changed its shape, the last frame is handed on again instead of a new
    // grab (the encoder sees the same buffer and need not convert it again).
    xcb_damage_damage_t damage = 0;
    std::uint8_t damageNotify = 0; // the event code of the extension's notification
    bool damaged = true;
    CapturedFrame previous;
    struct CursorKey {
        int x = 0, y = 0;
        std::uint32_t serial = 0;
        bool operator==(const CursorKey&) const = default;
    } previousCursor;

    // Reads what the server sent on its own: change reports, and the errors of requests sent
    // without a check (a window closed while our windows were being painted over).
    void readEvents() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c())) {
            if (damageNotify && (e->response_type & 0x7f) == damageNotify) {
                damaged = true;
                if (leftOut) leftOut->rearm(e);
            } else if (leftOut) {
                leftOut->handle(e);
            }
            std::free(e);
        }
        if (xcb_connection_has_error(c())) throw X11Error("the connection to the X server broke");
    }

    // A tick that meant to grab but could not: the next one grabs whatever the reports say.
    void grabMissed() {
        damaged = true;
        previousCursor = {INT_MIN, INT_MIN, 0};
    }

    // Whether the screen changed since the last grab; re-arms the report when it did.
    bool screenChanged() {
        if (!damaged) return false;
        damaged = false;
        // Ahead of the grab on the same connection: a change made while the grab runs is reported again.
        xcb_damage_subtract(c(), damage, XCB_NONE, XCB_NONE);
        return true;
    }
    xcb_window_t windowTop = 0;

    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;

    ~Impl() {
        if (scratch.memory) shmdt(scratch.memory);
    }

    xcb_connection_t* c() const { return connection->get(); }

    bool shmGet(xcb_drawable_t drawable, const Segment& into, Rect area, size_t offset = 0) {
        return detail::shmGetImage(c(), drawable, into, area, offset);
    }

    using CursorImage = Reply<xcb_xfixes_get_cursor_image_reply_t>;
    CursorImage cursorImage() {
        if (!xfixes) return CursorImage(nullptr);
        return CursorImage(xcb_xfixes_get_cursor_image_reply(c(), xcb_xfixes_get_cursor_image(c()), nullptr));
    }

    // The cursor image at its place; `origin` and `scale` map root coordinates into the frame.
    void pasteCursor(const CursorImage& cursor, std::uint8_t* frame, size_t stride, int width, int height, int originX,
                     int originY, double scale) {
        if (!cursor) return;
        const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.value);
        const int left = cursor->x - cursor->xhot, top = cursor->y - cursor->yhot;
        for (int cy = 0; cy < cursor->height; ++cy) {
            for (int cx = 0; cx < cursor->width; ++cx) {
                const std::uint32_t p = pixels[cy * cursor->width + cx];
                const unsigned a = p >> 24;
                if (a == 0) continue;
                const int fx = originX + static_cast<int>((left + cx) * scale);
                const int fy = originY + static_cast<int>((top + cy) * scale);
                if (fx < 0 || fy < 0 || fx >= width || fy >= height) continue;
                std::uint8_t* d = frame + stride * fy + static_cast<size_t>(fx) * 4;
                // Premultiplied ARGB over the opaque frame.
                d[0] = static_cast<std::uint8_t>((p & 0xff) + d[0] * (255 - a) / 255);
                d[1] = static_cast<std::uint8_t>(((p >> 8) & 0xff) + d[1] * (255 - a) / 255);
                d[2] = static_cast<std::uint8_t>(((p >> 16) & 0xff) + d[2] * (255 - a) / 255);
                d[3] = 255;
            }
        }
    }

    bool waitUntil(std::int64_t deadline) {
        std::unique_lock lock(mutex);
        const auto now = monotonicNanoseconds();
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<std::int64_t>(0, deadline - now));
        wake.wait_until(lock, until, [&] { return stopRequested; });
        return !stopRequested;
    }
};

CaptureStream::CaptureStream(Options options, FrameHandler onFrame, ErrorHandler onError)
    : options_(std::move(options)), onFrame_(std::move(onFrame)), onError_(std::move(onError)) {}

CaptureStream::~CaptureStream() { stop(); }

void CaptureStream::start() {
    if (impl_) return;
    if (options_.fps <= 0 || options_.area.width <= 0 || options_.area.height <= 0)
        throw X11Error("nothing to capture");
    auto impl = std::make_unique<Impl>();
    impl->connection = std::make_unique<X11Connection>(options_.display);
    xcb_connection_t* c = impl->connection->get();
    if (!impl->connection->hasExtension("MIT-SHM")) throw X11Error("the X server does not share memory (MIT-SHM)");
    if (impl->connection->screen()->root_depth != 24 && impl->connection->screen()->root_depth != 32)
        throw X11Error("unsupported screen depth (24 or 32 bits expected)");
    Reply shmVersion(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    if (!shmVersion) throw X11Error("the X server does not share memory (MIT-SHM)");
    if (impl->connection->hasExtension("XFIXES")) {
        Reply v(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        impl->xfixes = static_cast<bool>(v);
    }
    if (impl->connection->hasExtension("Composite")) {
        Reply v(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        impl->composite = static_cast<bool>(v);
    }
    const int rootW = impl->connection->screen()->width_in_pixels, rootH = impl->connection->screen()->height_in_pixels;
    if (options_.window == 0) {
        const Rect clipped = detail::intersect(options_.area, {0, 0, rootW, rootH});
        if (!(clipped == options_.area)) throw X11Error("the area lies outside the screen");
        impl->leftOut = std::make_unique<detail::LeftOutWindows>(*impl->connection, options_.area);
        impl->leftOut->watch();
        if (impl->connection->hasExtension("DAMAGE")) {
            Reply v(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
            if (v && ext && ext->present) {
                impl->damage = xcb_generate_id(c);
                impl->damageNotify = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
                if (xcb_generic_error_t* e = xcb_request_check(
                        c, xcb_damage_create_checked(c, impl->damage, impl->connection->rootWindow(),
                                                     XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
                    std::free(e);
                    impl->damage = 0;
                } else {
                    impl->leftOut->reportChangesBeneath(impl->damageNotify);
                }
            }
        }
    } else {
        auto top = topLevelOf(*impl->connection, options_.window);
        if (!top) throw X11Error("the window does not exist");
        impl->windowTop = *top;
    }
    const size_t frameBytes = static_cast<size_t>(options_.area.width) * options_.area.height * 4;
    impl->pool = std::make_shared<BufferPool>();
    for (size_t i = 0; i < std::max<size_t>(2, options_.bufferCount); ++i) {
        impl->pool->segments.push_back(detail::makeSegment(c, frameBytes));
        impl->pool->freeList.push_back(static_cast<int>(i));
    }
    impl->scratch = detail::makeSegment(c, static_cast<size_t>(rootW) * rootH * 4);
    impl_ = std::move(impl);

    impl_->thread = std::thread([this, rootW, rootH] {
        Impl& s = *impl_;
        const std::int64_t period = 1'000'000'000LL / options_.fps;
        std::int64_t next = monotonicNanoseconds();
        const Rect& area = options_.area;
        const size_t stride = static_cast<size_t>(area.width) * 4;
        try {
            while (s.waitUntil(next)) {
                const std::int64_t now = monotonicNanoseconds();
                if (now - next >= period) {
                    const std::int64_t missed = (now - next) / period;
                    dropped_ += missed;
                    next += missed * period;
                }
                next += period;
                const Impl::CursorImage cursor =
                    options_.window == 0 && options_.showCursor ? s.cursorImage() : Impl::CursorImage(nullptr);
                if (options_.window == 0) {
                    s.readEvents();
                    const Impl::CursorKey key =
                        cursor ? Impl::CursorKey{cursor->x, cursor->y, cursor->cursor_serial} : Impl::CursorKey{};
                    const bool cursorMoved = !(key == s.previousCursor);
                    s.previousCursor = key;
                    const bool changed = !s.damage || s.screenChanged();
                    if (s.previous.owner && !changed && !cursorMoved) {
                        CapturedFrame again = s.previous;
                        again.captureTime = monotonicNanoseconds();
                        ++captured_;
                        ++repeated_;
                        if (onFrame_) onFrame_(again);
                        continue;
                    }
                }
                const int index = s.pool->acquire();
                if (index < 0) {
                    ++dropped_;
                    s.grabMissed();
                    continue;
                }
                auto pool = s.pool;
                std::shared_ptr<const void> owner(s.pool->segments[index].memory,
                                                  [pool, index](const void*) { pool->release(index); });
                const Segment& seg = s.pool->segments[index];
                auto* pixels = static_cast<std::uint8_t*>(seg.memory);
                CapturedFrame frame;
                frame.owner = owner;
                frame.data = pixels;
                frame.width = area.width;
                frame.height = area.height;
                frame.stride = stride;
                frame.captureTime = monotonicNanoseconds();
                if (options_.window == 0) {
                    if (!s.shmGet(s.connection->rootWindow(), seg, area)) {
                        ++dropped_;
                        s.grabMissed();
                        continue;
                    }
                    // What happened to the windows up to the grab has been reported by the time
                    // its answer came: a window of ours that showed just before is in this look.
                    s.readEvents();
                    s.leftOut->refresh(frame.captureTime, options_.exceptedWindows);
                    if (s.leftOut->any()) s.leftOut->paint(pixels, stride, s.scratch);
                    if (options_.showCursor) s.pasteCursor(cursor, pixels, stride, area.width, area.height, -area.x, -area.y, 1.0);
                } else {
                    // Where the window's frame is now.
                    Reply geo(xcb_get_geometry_reply(s.c(), xcb_get_geometry(s.c(), s.windowTop), nullptr));
                    Reply attrs(xcb_get_window_attributes_reply(s.c(), xcb_get_window_attributes(s.c(), s.windowTop), nullptr));
                    if (!geo || !attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) {
                        // Gone or hidden: no complete frame to give.
                        if (!geo || !attrs) {
                            if (auto top = topLevelOf(*s.connection, options_.window)) s.windowTop = *top;
                        }
                        continue;
                    }
                    const Rect windowRect{geo->x + geo->border_width, geo->y + geo->border_width, geo->width, geo->height};
                    const int fw = std::min<int>(windowRect.width, rootW), fh = std::min<int>(windowRect.height, rootH);
                    bool got = false;
                    if (s.composite) {
                        xcb_pixmap_t pixmap = xcb_generate_id(s.c());
                        if (xcb_generic_error_t* e =
                                xcb_request_check(s.c(), xcb_composite_name_window_pixmap_checked(s.c(), s.windowTop, pixmap))) {
                            std::free(e);
                        } else {
                            got = s.shmGet(pixmap, s.scratch, {0, 0, fw, fh});
                            xcb_free_pixmap(s.c(), pixmap);
                        }
                    }
                    if (!got) got = s.shmGet(s.windowTop, s.scratch, {0, 0, fw, fh});
                    if (!got) continue;
                    // Scale to fit, centred horizontally, flush with the top; black around.
                    const double scale = std::min(double(area.width) / fw, double(area.height) / fh);
                    const int pw = std::max(1, std::min(area.width, static_cast<int>(fw * scale + 0.5)));
                    const int ph = std::max(1, std::min(area.height, static_cast<int>(fh * scale + 0.5)));
                    const int ox = (area.width - pw) / 2;
                    std::memset(pixels, 0, stride * area.height);
                    const auto* src = static_cast<const std::uint8_t*>(s.scratch.memory);
                    const size_t srcStride = static_cast<size_t>(fw) * 4;
                    if (pw == fw && ph == fh) {
                        for (int y = 0; y < ph; ++y)
                            std::memcpy(pixels + stride * y + static_cast<size_t>(ox) * 4, src + srcStride * y, srcStride);
                    } else {
                        for (int y = 0; y < ph; ++y) {
                            const int sy = std::min(fh - 1, static_cast<int>(y / scale));
                            auto* d = reinterpret_cast<std::uint32_t*>(pixels + stride * y) + ox;
                            const auto* srow = reinterpret_cast<const std::uint32_t*>(src + srcStride * sy);
                            for (int x = 0; x < pw; ++x) d[x] = srow[std::min(fw - 1, static_cast<int>(x / scale))];
                        }
                    }
                    for (int y = 0; y < ph; ++y) {
                        auto* d = pixels + stride * y + static_cast<size_t>(ox) * 4;
                        for (int x = 0; x < pw; ++x) d[x * 4 + 3] = 255;
                    }
                    if (options_.showCursor)
                        s.pasteCursor(s.cursorImage(), pixels, stride, area.width, area.height, ox - static_cast<int>(windowRect.x * scale),
                                      -static_cast<int>(windowRect.y * scale), scale);
                    frame.windowFrame = windowRect;
                    frame.placed = {ox, 0, pw, ph};
                }
                ++captured_;
                if (options_.window == 0 && s.damage) s.previous = frame;
                if (onFrame_) onFrame_(frame);
            }
        } catch (const std::exception& e) {
            if (onError_) onError_(e.what());
        }
    });
}

void CaptureStream::stop() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
    xcb_connection_t* c = impl_->c();
    for (auto& s : impl_->pool->segments) xcb_shm_detach(c, s.seg);
    if (impl_->scratch.memory) xcb_shm_detach(c, impl_->scratch.seg);
    impl_->leftOut.reset();
    impl_->previous = CapturedFrame{};
    if (impl_->damage) xcb_damage_destroy(c, impl_->damage);
    xcb_flush(c);
    impl_.reset();
}

void markLeftOutOfCaptures(xcb_connection_t* c, unsigned window, bool leftOut) {
    // On the list first: a stream of this process that sees the window mapped already finds it there.
    if (leftOut) detail::ownLeftOutWindows().add(window);
    else detail::ownLeftOutWindows().remove(window);
    const xcb_atom_t a = detail::internAtom(c, kLeftOutOfCapturesProperty);
    if (leftOut) {
        const std::uint32_t one = 1;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, a, XCB_ATOM_CARDINAL, 32, 1, &one);
    } else {
        xcb_delete_property(c, window, a);
    }
    // A round trip, not a flush: requests on other connections after this call (the map of a
    // window marked over a connection of its own) reach the server after the mark.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void markLeftOutOfCaptures(const X11Connection& connection, unsigned window, bool leftOut) {
    markLeftOutOfCaptures(connection.get(), window, leftOut);
}

void forgetLeftOutWindow(unsigned window) { detail::ownLeftOutWindows().remove(window); }

WindowTopRow windowTopRowAlpha(const X11Connection& connection, unsigned window) {
    xcb_connection_t* c = connection.get();
    const auto top = topLevelOf(connection, window);
    if (!top) throw std::runtime_error("the window is gone");
    Reply geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, *top), nullptr));
    Reply attrs(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *top), nullptr));
    if (!geo || !attrs) throw std::runtime_error("the window is gone");
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) throw std::runtime_error("the window is not on screen");
    WindowTopRow row;
    row.width = geo->width;
    row.height = geo->height;
    row.alpha.assign(static_cast<size_t>(row.width), 255);
    if (row.width == 0) return row;
    // The window's own alpha, from the pixmap a compositor keeps for a 32-bit window.
    if (geo->depth == 32 && connection.hasExtension("Composite")) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        if (xcb_generic_error_t* e = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, *top, pixmap))) {
            std::free(e);
        } else {
            Reply image(xcb_get_image_reply(c,
                                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, int16_t(geo->border_width),
                                                          int16_t(geo->border_width), geo->width, 1, ~0u),
                                            nullptr));
            if (image && xcb_get_image_data_length(image.value) >= row.width * 4) {
                const auto* bytes = xcb_get_image_data(image.value);
                for (int x = 0; x < row.width; ++x) row.alpha[static_cast<size_t>(x)] = bytes[x * 4 + 3];
            }
            xcb_free_pixmap(c, pixmap);
        }
    }
    // Outside the bounding shape nothing shows.
    if (connection.hasExtension("SHAPE")) {
        Reply extents(xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, *top), nullptr));
        if (extents && extents->bounding_shaped) {
            Reply rects(xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, *top, XCB_SHAPE_SK_BOUNDING), nullptr));
            if (rects) {
                std::vector<bool> inside(static_cast<size_t>(row.width), false);
                const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(rects.value);
                for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(rects.value); ++k) {
                    if (!(r[k].y <= 0 && r[k].y + r[k].height > 0)) continue;
                    for (int x = std::max<int>(0, r[k].x); x < std::min<int>(row.width, r[k].x + r[k].width); ++x)
                        inside[static_cast<size_t>(x)] = true;
                }
                for (int x = 0; x < row.width; ++x)
                    if (!inside[static_cast<size_t>(x)]) row.alpha[static_cast<size_t>(x)] = 0;
            }
        }
    }
    return row;
}

std::optional<unsigned> topLevelOf(const X11Connection& connection, unsigned window) {
    xcb_connection_t* c = connection.get();
    const xcb_window_t root = connection.rootWindow();
    xcb_window_t w = window;
    for (int depth = 0; depth < 32; ++depth) {
        Reply tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return w;
        w = tree->parent;
    }
    return std::nullopt;
}

std::optional<Rect> windowFrameOnScreen(const X11Connection& connection, unsigned window) {
    xcb_connection_t* c = connection.get();
    Reply attrs(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    const auto top = topLevelOf(connection, window);
    if (!top) return std::nullopt;
    Reply geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, *top), nullptr));
    if (!geo) return std::nullopt;
    return Rect{geo->x + geo->border_width, geo->y + geo->border_width, geo->width, geo->height};
}

} // namespace quillora::platform::x11

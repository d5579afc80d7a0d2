#include "quillora/platform/x11/scrolling/FrameFeed.h"

#include "quillora/platform/x11/ScreenGrabber.h"
#include "quillora/platform/x11/X11Connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

namespace quillora::platform::x11 {

void convertBgrxToRgba(const std::uint8_t* source, std::size_t sourceStride, int width, int height, std::uint8_t* target) {
    // Whole words, so the loop vectorises: B G R X in memory is 0xXXRRGGBB, RGBA is 0xAABBGGRR.
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = source + sourceStride * static_cast<std::size_t>(y);
        std::uint8_t* t = target + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
        for (int x = 0; x < width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, s + 4 * x, 4);
            const std::uint32_t out = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
            std::memcpy(t + 4 * x, &out, 4);
        }
    }
}

namespace {

// The child of the root that holds `window` (the window manager's frame, or the window itself).
xcb_window_t topLevelOf(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    xcb_window_t w = window;
    for (int depth = 0; depth < 16; ++depth) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!tree) return XCB_WINDOW_NONE;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE) return w;
        w = parent;
    }
    return XCB_WINDOW_NONE;
}

// The top-level window redirected off screen and its pixmap named, for reads unaffected by what
// lies over it. Undone on destruction.
struct WindowPixmap {
    xcb_connection_t* c = nullptr;
    xcb_window_t top = XCB_WINDOW_NONE;
    xcb_pixmap_t pixmap = XCB_PIXMAP_NONE;
    int originX = 0, originY = 0; // the top-level's drawable origin in root coordinates
    int width = 0, height = 0;     // the pixmap's size
    bool redirected = false;

    // Whether the pixmap holds all of `area` (root coordinates).
    bool holds(const Rect& area) const {
        return area.x >= originX && area.y >= originY && area.x + area.width <= originX + width && area.y + area.height <= originY + height;
    }

    ~WindowPixmap() {
        if (!c) return;
        if (pixmap != XCB_PIXMAP_NONE) xcb_free_pixmap(c, pixmap);
        if (redirected) xcb_composite_unredirect_window(c, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c);
    }

    bool open(const X11Connection& connection, xcb_window_t window) {
        c = connection.get();
        if (!connection.hasExtension("Composite")) return false;
        auto* version = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
        if (!version) return false;
        const bool usable = version->major_version > 0 || version->minor_version >= 2;
        std::free(version);
        if (!usable) return false;
        top = topLevelOf(c, connection.rootWindow(), window);
        if (top == XCB_WINDOW_NONE) return false;
        if (auto* error = xcb_request_check(c, xcb_composite_redirect_window_checked(c, top, XCB_COMPOSITE_REDIRECT_AUTOMATIC))) {
            std::free(error);
            return false;
        }
        redirected = true;
        pixmap = xcb_generate_id(c);
        if (auto* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap))) {
            std::free(error);
            pixmap = XCB_PIXMAP_NONE;
            return false;
        }
        auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr);
        auto* tr = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, top, connection.rootWindow(), 0, 0), nullptr);
        const bool ok = geo && tr;
        if (ok) {
            // The pixmap includes the border; the window's origin is inside it.
            originX = tr->dst_x - geo->border_width;
            originY = tr->dst_y - geo->border_width;
            width = geo->width + 2 * geo->border_width;
            height = geo->height + 2 * geo->border_width;
        }
        std::free(geo);
        std::free(tr);
        return ok;
    }
};

// Change reports for one drawable through DAMAGE: `changed` answers whether anything was drawn
// since the last call (and starts a new count). Without the extension or a drawable everything
// counts as changed.
class DamageWatch {
public:
    DamageWatch(const X11Connection& connection, xcb_drawable_t drawable) : c_(connection.get()) {
        if (drawable == XCB_WINDOW_NONE) return;
        // Moves, resizes, unmaps and remaps of the window: each gives it a new pixmap or place.
        const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, drawable, XCB_CW_EVENT_MASK, &structure);
        window_ = drawable;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_damage_id);
        if (!ext || !ext->present) return;
        auto* version = xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr);
        if (!version) return;
        std::free(version);
        damage_ = xcb_generate_id(c_);
        if (auto* error = xcb_request_check(c_, xcb_damage_create_checked(c_, damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
            std::free(error);
            damage_ = 0;
            return;
        }
        notify_ = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
    }
    ~DamageWatch() {
        if (damage_) {
            xcb_damage_destroy(c_, damage_);
            xcb_flush(c_);
        }
    }
    bool active() const { return damage_ != 0; }
    // Whether a change was reported since the last `changed` (takes in what the server sent, without
    // waiting).
    bool pending() {
        takeEvents();
        if (!damage_) return true;
        return pending_;
    }
    // Whether the window was moved, resized, unmapped, mapped or destroyed since the last call.
    bool restructured() {
        takeEvents();
        const bool any = restructured_;
        restructured_ = false;
        return any;
    }
    bool changed() {
        if (!damage_) return true;
        const bool any = pending();
        pending_ = false;
        // Emptied before the read, so whatever is drawn during it is reported next time.
        if (any) {
            xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
            xcb_flush(c_);
        }
        return any;
    }

private:
    void takeEvents() {
        if (window_ == XCB_WINDOW_NONE) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (damage_ && type == notify_) pending_ = true;
            else if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY)
                restructured_ = true;
            std::free(event);
        }
    }
    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t notify_ = 0;
    bool pending_ = false;
    bool restructured_ = false;
};

} // namespace

X11FrameFeed::X11FrameFeed(std::string display, double maxRate)
    : display_(std::move(display)), maxRate_(maxRate > 0 ? maxRate : 20), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11FrameFeed::~X11FrameFeed() {
    stop();
    if (wakeFd_ >= 0) close(wakeFd_);
}

bool X11FrameFeed::start(Rect area, unsigned window, std::function<void(FeedFrame&&)> onFrame, std::function<void(int code)> onFailed) {
    stop();
    startError_ = 0;
    if (area.width <= 0 || area.height <= 0) {
        startError_ = EINVAL;
        return false;
    }
    {
        std::lock_guard guard(lock_);
        quit_ = false;
    }
    if (wakeFd_ >= 0) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const auto got = read(wakeFd_, &drained, sizeof drained);
    }
    try {
        thread_ = std::thread([this, area, window, onFrame = std::move(onFrame), onFailed = std::move(onFailed)] {
            run(area, window, onFrame, onFailed);
        });
    } catch (const std::system_error& e) {
        // No thread to be had (the process is at its limit): a failed start, not a crash.
        startError_ = e.code().value();
        return false;
    }
    return true;
}

void X11FrameFeed::stop() {
    {
        std::lock_guard guard(lock_);
        quit_ = true;
    }
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto put = write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

void X11FrameFeed::run(Rect area, unsigned window, std::function<void(FeedFrame&&)> onFrame, std::function<void(int code)> onFailed) {
    using clock = std::chrono::steady_clock;
    std::unique_ptr<X11Connection> connection;
    try {
        connection = std::make_unique<X11Connection>(display_);
    } catch (const X11Error&) {
        // No server answered: xcb's own code for a connection that could not be made.
        if (onFailed) onFailed(XCB_CONN_ERROR);
        return;
    }
    ScreenGrabber grabber(*connection);
    auto source = std::make_unique<WindowPixmap>();
    fromWindow_ = window != 0 && source->open(*connection, window);
    // Once the window's own pixmap was read, the feed stays with it: while the window is away
    // (another desktop, minimised) or no longer holds the area (resized past it) the feed waits for
    // it, still alive, instead of reading what lies there in its place or giving up.
    const bool followsWindow = fromWindow_;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / maxRate_));
    auto next = clock::now();
    int failures = 0;
    reads_ = 0;
    idle_ = 0;
    earlyReads_ = 0;
    // Change reports come for the target's own window; reads of the root stay unconditional.
    const auto watch = [&] { return std::make_unique<DamageWatch>(*connection, fromWindow_ ? source->top : xcb_window_t(XCB_WINDOW_NONE)); };
    auto damage = watch();
    watchesDamage_ = damage->active();
    // A change the server did not report must not go unseen for long.
    const auto longestIdle = std::chrono::milliseconds(500);
    auto lastRead = clock::now() - longestIdle;
    bool readBefore = false;
    // Sleeps until the next look: the period's tick, or sooner a change the server reports once
    // the last read is a period old (a change is read as it is drawn, not up to a period later,
    // and reads stay at most `maxRate_` a second). False once stop() asks.
    bool early = false;
    const auto waitForLook = [&]() -> bool {
        early = false;
        const int serverFd = xcb_get_file_descriptor(connection->get());
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (quit_) return false;
            }
            const auto now = clock::now();
            // A broken connection answers at once: the read fails and says so.
            if (now >= next || xcb_connection_has_error(connection->get())) return true;
            const bool drawn = readBefore && damage->active() && damage->pending();
            if (drawn && now >= lastRead + period) {
                early = true;
                return true;
            }
            const auto until = drawn ? std::min(next, lastRead + period) : next;
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
            // Without the eventfd (-1, which ppoll passes over) stop() is seen at the next look.
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {serverFd, POLLIN, 0}};
            const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            ppoll(fds, drawn || !damage->active() ? 1 : 2, &timeout, nullptr);
        }
    };
    const auto reopen = [&] {
        damage.reset();
        source = std::make_unique<WindowPixmap>();
        fromWindow_ = source->open(*connection, window);
        damage = watch();
        watchesDamage_ = damage->active();
        readBefore = false;
    };
    for (;;) {
        if (!waitForLook()) return;
        const auto began = clock::now();
        next = began + period;
        if (followsWindow) {
            // A window moved, resized or mapped again has a new pixmap or place: named afresh.
            if (!fromWindow_ || damage->restructured()) reopen();
            if (!fromWindow_ || !source->holds(area)) {
                // Looked at again every tenth of a second while it is away.
                next = began + std::max(period, std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(100)));
                ++idle_;
                if (onIdle_) onIdle_();
                continue;
            }
        }
        const bool changed = damage->changed();
        if (readBefore && !changed && began - lastRead < longestIdle) {
            ++idle_;
            if (onIdle_) onIdle_();
            continue;
        }
        std::shared_ptr<Grab> grab;
        try {
            if (fromWindow_)
                grab = grabber.grabDrawable(source->pixmap, Rect{area.x - source->originX, area.y - source->originY, area.width, area.height});
            else
                grab = grabber.grab(area);
        } catch (const X11Error&) {
            grab.reset();
        }
        if (!grab || grab->width() != area.width || grab->height() != area.height) {
            // A busy server or a window that was just remapped (its pixmap renamed) can refuse a
            // read or two; only a feed that keeps failing has failed.
            if (++failures >= 10) {
                int code = grabber.lastErrorCode();
                if (code == 0) code = xcb_connection_has_error(connection->get());
                if (code == 0) code = EIO;
                if (onFailed) onFailed(code);
                return;
            }
            if (fromWindow_) reopen();
            readBefore = false;
            continue;
        }
        failures = 0;
        readBefore = true;
        lastRead = began;
        ++reads_;
        if (early) ++earlyReads_;
        FeedFrame frame;
        frame.width = grab->width();
        frame.height = grab->height();
        frame.rgba.resize(static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4);
        convertBgrxToRgba(grab->data(), grab->stride(), frame.width, frame.height, frame.rgba.data());
        grab.reset();
        lastGrabMs_ = std::chrono::duration<double, std::milli>(clock::now() - began).count();
        if (onFrame) onFrame(std::move(frame));
    }
}

} // namespace quillora::platform::x11

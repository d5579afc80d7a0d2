#pragma once
// Keeps our own windows out of display frames. The windows marked as left out of captures (and the
// excepted ones a caller names) are found a few times a second; in every frame their area is painted
// over with what the other windows show there: the desktop background, then every other viewable
// top-level from the bottom of the stack up, each drawn with XRender from the pixmap the compositing
// manager keeps for it (so a covered window still has all its pixels, and translucent windows blend
// as on screen). Windows above ours that are not left out (panels, overlays) stay in.
#include "XcbSupport.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>
#include <xcb/render.h>

namespace quillora::platform::x11::detail {

// The windows this process has marked as left out, by id (client windows as marked, not frames).
// Kept small: a process marks a handful of panels and forgets each when it goes; past the cap the
// oldest leaves (a window closed without being forgotten).
class OwnLeftOutWindows {
public:
    void add(unsigned window);
    void remove(unsigned window);
    std::vector<unsigned> list() const;

private:
    static constexpr size_t kCap = 64;
    mutable std::mutex mutex_;
    std::vector<unsigned> windows_;
};
OwnLeftOutWindows& ownLeftOutWindows();

class LeftOutWindows {
public:
    // `area`: the captured part of the root window.
    LeftOutWindows(const X11Connection& connection, Rect area);
    ~LeftOutWindows();
    LeftOutWindows(const LeftOutWindows&) = delete;
    LeftOutWindows& operator=(const LeftOutWindows&) = delete;

    // Finds the marked, this process's own left-out and the excepted windows again when the last
    // look is older than a quarter second or something that may concern them happened since (see
    // `handle`).
    void refresh(std::int64_t now, const std::vector<unsigned>& excepted);
    // Asks the server to report what the next look must not miss: windows created, mapped or
    // reparented under the root, and the mark set on any window. The reports arrive as events on
    // the connection; the owner passes each one to `handle` before it grabs.
    void watch();
    void handle(const xcb_generic_event_t* event);
    // With XDamage: the windows drawn in place of ours get change reports of their own (a change
    // hidden behind our window changes nothing on the screen, yet the frame shows it). Their
    // notifications carry `damageNotify`; `rearm` takes each one.
    void reportChangesBeneath(std::uint8_t damageNotify) { damageNotify_ = damageNotify; }
    // Whether the notification was for one of those windows; re-arms its report.
    bool rearm(const xcb_generic_event_t* event);
    bool any() const { return !leftOut_.empty(); }
    // Replaces the left-out windows inside the area of `frame` (the area's pixels, `stride` bytes a
    // row). `scratch` is a segment at least as large as the area. Errors of requests sent without a
    // check (a window closed meanwhile) arrive among the connection's events; the owner reads them.
    void paint(std::uint8_t* frame, size_t stride, const Segment& scratch);

private:
    struct Format {
        xcb_visualid_t visual = 0;
        xcb_render_pictformat_t format = 0;
        bool alpha = false;
    };
    struct TopLevel {
        xcb_window_t id = 0;
        Rect outer;   // with the border: the extent of its pixmap
        Rect inner;   // without
        xcb_visualid_t visual = 0;
        bool leftOut = false;
        // Where the window shows, in root coordinates: its bounding shape's rectangles for a shaped
        // (round, ring) window, else the outer rectangle alone.
        std::vector<Rect> shape;
    };
    std::vector<TopLevel> stacking() const;
    std::optional<Format> formatOf(xcb_visualid_t visual) const;
    // Where `window` (one of `windows`, bottom to top) lies beneath a left-out window above it, in
    // canvas coordinates inside the area.
    std::vector<xcb_rectangle_t> hiddenByOursAbove(const std::vector<TopLevel>& windows, const TopLevel& window) const;
    void ensureCanvas();
    // The desktop's colour as the screen shows it at a place no window covers, when no background
    // picture is set (a colour set with xsetroot, or the compositor's own); black when every place
    // is covered.
    void sampleDesktopColour(const std::vector<TopLevel>& windows, const std::uint8_t* frame, size_t stride);

    const X11Connection& connection_;
    xcb_connection_t* c_;
    Rect area_;
    xcb_atom_t leftOutAtom_ = XCB_ATOM_NONE, rootPixmapAtom_ = XCB_ATOM_NONE;
    bool render_ = false, composite_ = false, shapeExtension_ = false;
    xcb_render_color_t desktopColour_{0, 0, 0, 0xffff};
    std::vector<Format> formats_;
    xcb_render_pictformat_t canvasFormat_ = 0;
    xcb_pixmap_t canvas_ = 0;
    xcb_render_picture_t canvasPicture_ = 0;
    xcb_render_picture_t background_ = 0; // the desktop background's picture, when one is set
    std::vector<xcb_window_t> leftOut_;
    std::int64_t lastScan_ = 0;
    bool scanned_ = false;
    std::uint8_t damageNotify_ = 0;
    std::vector<std::pair<xcb_window_t, std::uint32_t>> beneathDamage_; // window, its damage object
    bool watching_ = false;
};

} // namespace quillora::platform::x11::detail

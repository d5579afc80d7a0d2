#pragma once
// What a scrolling capture asks the window manager about its target, through EWMH: one geometry
// source for a window's bounds (the same outer frame the window list reports, so two readings
// compare exactly), the frontmost application's process, activation, and whether another
// window lies over a point of the target.
#include "quillora/platform/x11/Displays.h"

#include <optional>
#include <string>

namespace quillora::platform::x11 {

class X11Connection;

class DesktopWindows {
public:
    explicit DesktopWindows(const X11Connection& connection);

    // The outer frame of a mapped client window; none when it is gone or unmapped.
    std::optional<Rect> windowBounds(unsigned window) const;
    // The client window of _NET_ACTIVE_WINDOW, when the window manager names one.
    std::optional<unsigned> activeWindow() const;
    // The process of the active window (0 when it cannot be told).
    std::optional<int> frontmostPid() const;
    // The process owning a client window: _NET_WM_PID, else the X-Resource extension's client id.
    int pidOf(unsigned window) const;
    // WM_CLASS's class part ("" when unset).
    std::string className(unsigned window) const;
    // Asks the window manager to make the window the active one (most also raise it then).
    void activate(unsigned window) const;
    // Puts the window above its siblings.
    void raise(unsigned window) const;
    // Whether the point is covered: the front-most mapped window holding it, skipping windows of
    // `ownPid` and those that pass over pages (below), is not `target`. No window there counts as
    // covered.
    bool covered(unsigned target, int x, int y, int ownPid) const;
    // A window that never covers a page: a dock, panel, notification, tooltip, menu or drag icon,
    // or one drawn fully transparent (_NET_WM_WINDOW_OPACITY 0 on it or its frame).
    bool passesOver(unsigned window, unsigned frame) const;
    // Whether the window sits on the normal layer: no dock, panel, menu, tooltip, notification,
    // splash or desktop type, and not kept above or below the other windows.
    bool onNormalLayer(unsigned window) const;

private:
    const X11Connection& connection_;
};

} // namespace quillora::platform::x11

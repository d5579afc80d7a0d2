#pragma once
// The displays of the X screen, in global coordinates (origin at the top-left of the root window,
// y downwards), and the pointer location.
#include <optional>
#include <string>
#include <vector>

namespace quillora::platform::x11 {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    bool operator==(const Rect&) const = default;
};

struct Display {
    unsigned id = 0;      // RandR output or monitor number; 0 for the whole screen without RandR
    std::string name;     // e.g. "DP-1"
    Rect frame;           // in pixels of the root window
    bool primary = false;
};

struct Point {
    int x = 0, y = 0;
};

class X11Connection;

// Active displays, primary first when there is one. Falls back to the whole root window when
// RandR lists no monitor.
std::vector<Display> activeDisplays(const X11Connection& connection);
std::optional<Point> pointerLocation(const X11Connection& connection);
// The display whose frame holds the point; none when the point lies outside every display.
std::optional<Display> displayContaining(const std::vector<Display>& displays, Point p);

} // namespace quillora::platform::x11

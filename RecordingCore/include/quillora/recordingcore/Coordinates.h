#pragma once
// The two coordinate spaces of recording code, kept apart by type so a number from one is never
// read in the other by accident:
// - ScreenSpace: screens, panels, views and the pointer; origin at the bottom-left corner of the
//   primary screen, y grows upwards.
// - DisplaySpace: the window server and the capture stream; origin at the top-left corner of the
//   primary display, y grows downwards.
// Conversions flip y with the height of the screen the caller names.
#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

struct ScreenSpace {};
struct DisplaySpace {};

template <typename Space>
struct PointIn {
    double x = 0;
    double y = 0;
    bool operator==(const PointIn&) const = default;
};

template <typename Space>
struct SizeIn {
    double width = 0;
    double height = 0;
    bool operator==(const SizeIn&) const = default;
};

template <typename Space>
struct RectIn {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const RectIn&) const = default;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // Minimum edges included, maximum edges excluded; an empty rectangle contains nothing.
    bool contains(PointIn<Space> p) const {
        if (!(width > 0) || !(height > 0))
            return false;
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
};

using ScreenPoint = PointIn<ScreenSpace>;
using ScreenRect = RectIn<ScreenSpace>;
using DisplayPoint = PointIn<DisplaySpace>;
using DisplayRect = RectIn<DisplaySpace>;
using DisplaySize = SizeIn<DisplaySpace>;

inline DisplayPoint toDisplay(ScreenPoint p, double screenHeight) { return {p.x, screenHeight - p.y}; }
inline ScreenPoint toScreen(DisplayPoint p, double screenHeight) { return {p.x, screenHeight - p.y}; }
inline DisplayRect toDisplay(const ScreenRect& r, double screenHeight) {
    return {r.x, screenHeight - r.y - r.height, r.width, r.height};
}
inline ScreenRect toScreen(const DisplayRect& r, double screenHeight) {
    return {r.x, screenHeight - r.y - r.height, r.width, r.height};
}

} // namespace quillora::recordingcore

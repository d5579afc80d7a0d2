#pragma once
// What the final image gets after the engine composed it, on plain pictures and off the GUI
// thread: the window's own frame around a whole-window capture, and the rest of the selected
// area below the scrolled part; and where that rest lies.
#include "quillora/capture/region/Geometry.h"
#include "quillora/capture/region/WindowShots.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/scrolling/PixelFrame.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillora::scrolling::controller {

namespace cr = capture::region;

// A finished picture and its PNG bytes.
struct FramedCapture {
    platform::RgbaImage image;
    std::vector<std::uint8_t> png;
};

// PNG bytes of a picture; none when it cannot be encoded (empty or oversize).
std::optional<std::vector<std::uint8_t>> encodePNG(const platform::RgbaImage& image);

// The stitched picture of a whole window rebuilt with the window's frame, corners and shadow from
// its shots, and encoded; none when the shots do not fit the picture or the encoding fails.
std::optional<FramedCapture> frameWindow(const platform::RgbaImage& image, const cr::WindowShots& shots);

// `rest` laid below `image` and encoded; none when the widths differ, the rest is empty or the
// encoding fails.
std::optional<FramedCapture> appendAreaRest(const platform::RgbaImage& rest, const platform::RgbaImage& image);

// The rows (pixels) of the scroll area that lie below the capture area inside the window, when
// they come to at least 2 points; none without a scroll area or when less is left. Rectangles
// are screen points; `scale` pixels a point.
std::optional<int> areaRestRows(std::optional<cr::GRect> scrollArea, cr::GRect window, cr::GRect area, double scale);

// A frame as a plain picture (its bytes copied).
platform::RgbaImage pictureOf(const PixelFrame& frame);

} // namespace quillora::scrolling::controller

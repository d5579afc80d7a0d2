// The capture frame's crop and equality.
#include "quillora/scrolling/CaptureFrame.h"

#include <cmath>
#include <cstring>

namespace quillora::scrolling {

std::string_view toString(ScrollAxis axis) { return axis == ScrollAxis::vertical ? "vertical" : "horizontal"; }

// The match is exact and case-sensitive; other text, the empty string included, gives nullopt.
std::optional<ScrollAxis> scrollAxisFromString(std::string_view raw) {
    if (raw == "vertical") return ScrollAxis::vertical;
    if (raw == "horizontal") return ScrollAxis::horizontal;
    return std::nullopt;
}

// Rounds the rectangle outward to whole pixels, then cuts it to the frame: x from 1.2 to 3.5 in a
// frame 10 wide becomes columns 1 up to 4, so the result is 3 wide. A rectangle with no area
// inside the frame gives nullopt, not an empty frame.
std::optional<CaptureFrame> CaptureFrame::crop(const Rect& rect) const {
    double fx0 = std::floor(rect.minX()), fy0 = std::floor(rect.minY());
    double fx1 = std::ceil(rect.maxX()), fy1 = std::ceil(rect.maxY());
    // Tested before the clamps, which would turn an infinite edge into a valid one, and before the
    // integer casts, which have no defined result for NaN.
    if (!std::isfinite(fx0) || !std::isfinite(fy0) || !std::isfinite(fx1) || !std::isfinite(fy1)) return std::nullopt;
    fx0 = std::max(fx0, 0.0);
    fy0 = std::max(fy0, 0.0);
    fx1 = std::min(fx1, static_cast<double>(width));
    fy1 = std::min(fy1, static_cast<double>(height));
    if (fx0 >= fx1 || fy0 >= fy1) return std::nullopt;
    const auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
    const auto x1 = static_cast<std::int64_t>(fx1), y1 = static_cast<std::int64_t>(fy1);
    CaptureFrame out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.colorSpace = colorSpace;
    if (x0 == 0 && y0 == 0 && x1 == width && y1 == height) {
        out.pixels = pixels; // the whole frame: share its bytes
        return out;
    }
    const std::size_t outRow = static_cast<std::size_t>(out.width) * 4;
    if (x0 == 0 && x1 == width) {
        // Whole rows lie together in the frame's bytes: share them.
        out.pixels = pixels.slice(static_cast<std::size_t>(y0) * outRow, outRow * static_cast<std::size_t>(out.height));
        return out;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(outRow * static_cast<std::size_t>(out.height));
    // A narrower cut leaves gaps between its rows in the source, so the bytes are copied row by
    // row, at 4 bytes a pixel, from column x0 on.
    for (std::int64_t r = 0; r < out.height; ++r) bytes.insert(bytes.end(), row(y0 + r) + x0 * 4, row(y0 + r) + x0 * 4 + outRow);
    out.pixels = SharedBytes(std::move(bytes));
    return out;
}

bool captureFramesEqual(const CaptureFrame& a, const CaptureFrame& b) {
    return a.width == b.width && a.height == b.height && a.colorSpace == b.colorSpace && a.pixels == b.pixels;
}

} // namespace quillora::scrolling

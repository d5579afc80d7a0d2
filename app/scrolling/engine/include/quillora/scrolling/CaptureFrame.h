#pragma once
// The engine's frame with its colour space, the scrolling axis, and the
// rectangle type that stands in for the platform's CGRect.
#include "quillora/scrolling/SharedBytes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillora::scrolling {

// The colour space a frame's bytes are in. The engine makes every frame in sRGB; two spaces are
// equal when they are the same named space (the platform's object equality).
enum class ColorSpace { sRGB, displayP3, genericRGB };

enum class ScrollAxis { vertical, horizontal };
std::string_view toString(ScrollAxis axis);
std::optional<ScrollAxis> scrollAxisFromString(std::string_view raw);

// Double-precision rectangle in frame pixels, row 0 at the top (origin x, origin y, width, height).
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    double minX() const { return std::min(x, x + width); }
    double maxX() const { return std::max(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxY() const { return std::max(y, y + height); }
    bool isEmpty() const { return width == 0 || height == 0; }
    Rect united(const Rect& o) const {
        double x0 = std::min(minX(), o.minX()), y0 = std::min(minY(), o.minY());
        double x1 = std::max(maxX(), o.maxX()), y1 = std::max(maxY(), o.maxY());
        return {x0, y0, x1 - x0, y1 - y0};
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Half-open range lower ..< upper of signed 64-bit integers (rows or columns).
struct Range {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool isEmpty() const { return lower == upper; }
    std::int64_t count() const { return upper - lower; }
    bool contains(std::int64_t v) const { return v >= lower && v < upper; }
    friend bool operator==(const Range&, const Range&) = default;
};

struct CaptureFrame {
    std::int64_t width = 0;
    std::int64_t height = 0;
    SharedBytes pixels;
    ColorSpace colorSpace = ColorSpace::sRGB;

    const std::uint8_t* row(std::int64_t y) const { return pixels.data() + static_cast<std::size_t>(y * width * 4); }
    // The rectangle's floor/ceil bounds clamped to the frame; none when nothing is left.
    std::optional<CaptureFrame> crop(const Rect& rect) const;
};

// A borrowed view of a frame's size and RGBA bytes (the "width, height, pixels" arguments of the Parts).
// Rows lie `stride` bytes apart: a view of a frame's left columns is its rows read short.
struct FrameRef {
    std::int64_t width = 0;
    std::int64_t height = 0;
    const std::uint8_t* pixels = nullptr;
    std::int64_t stride = 0;

    FrameRef() = default;
    FrameRef(std::int64_t w, std::int64_t h, const std::uint8_t* p) : width(w), height(h), pixels(p), stride(w * 4) {}
    FrameRef(const CaptureFrame& f) : width(f.width), height(f.height), pixels(f.pixels.data()), stride(f.width * 4) {}
    const std::uint8_t* row(std::int64_t y) const { return pixels + static_cast<std::size_t>(y * stride); }
    bool sameSize(const FrameRef& o) const { return width == o.width && height == o.height; }
    // The columns 0 ..< columns of this view, without a copy. Only for readers that reach the
    // pixels through row(): the bytes of such a view do not lie together.
    FrameRef leftColumns(std::int64_t columns) const {
        FrameRef out = *this;
        out.width = std::clamp<std::int64_t>(columns, 0, width);
        return out;
    }
    // The rows top ..< height of this view, without a copy.
    FrameRef below(std::int64_t top) const {
        FrameRef out = *this;
        top = std::clamp<std::int64_t>(top, 0, height);
        out.pixels = pixels ? row(top) : nullptr;
        out.height = height - top;
        return out;
    }
};

// Width, height, bytes and colour space equal.
bool captureFramesEqual(const CaptureFrame& a, const CaptureFrame& b);

} // namespace quillora::scrolling

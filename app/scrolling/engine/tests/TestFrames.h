#pragma once
// Small frame builders for the table tests.
#include "quillora/scrolling/CaptureFrame.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quillora::scrolling::test {

inline std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | std::uint32_t(a) << 24;
}

inline std::uint32_t noise(std::uint64_t x, std::uint64_t y, std::uint64_t seed = 0) {
    std::uint64_t h = (x * 0x9E3779B97F4A7C15ULL) ^ (y * 0xC2B2AE3D27D4EB4FULL) ^ (seed * 0x165667B19E3779F9ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return static_cast<std::uint32_t>(h);
}

inline CaptureFrame makeFrame(std::int64_t w, std::int64_t h, const std::function<std::uint32_t(std::int64_t, std::int64_t)>& f) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4));
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const std::uint32_t v = f(x, y);
            std::uint8_t* p = bytes.data() + (y * w + x) * 4;
            p[0] = v & 255;
            p[1] = (v >> 8) & 255;
            p[2] = (v >> 16) & 255;
            p[3] = (v >> 24) & 255;
        }
    return CaptureFrame{w, h, SharedBytes(std::move(bytes)), ColorSpace::sRGB};
}

inline CaptureFrame solidFrame(std::int64_t w, std::int64_t h, std::uint32_t colour) {
    return makeFrame(w, h, [colour](std::int64_t, std::int64_t) { return colour; });
}

// A textured "page" of distinct rows: grey values from a hash of (x / 3, row), opaque.
inline std::uint32_t pagePixel(std::int64_t x, std::int64_t row, std::uint64_t seed = 1) {
    const std::uint32_t n = noise(static_cast<std::uint64_t>(x / 3), static_cast<std::uint64_t>(row), seed);
    const std::uint8_t v = static_cast<std::uint8_t>(40 + n % 180);
    return rgb(v, static_cast<std::uint8_t>(v ^ 0x15), static_cast<std::uint8_t>(255 - v));
}

// The page seen through a w x h window scrolled by `offset` rows.
inline CaptureFrame pageFrame(std::int64_t w, std::int64_t h, std::int64_t offset, std::uint64_t seed = 1) {
    return makeFrame(w, h, [=](std::int64_t x, std::int64_t y) { return pagePixel(x, y + offset, seed); });
}

inline std::uint32_t pixelAt(const CaptureFrame& f, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p = f.pixels.data() + (y * f.width + x) * 4;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace quillora::scrolling::test

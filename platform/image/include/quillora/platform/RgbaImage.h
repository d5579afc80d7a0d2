#pragma once
// A plain 8-bit RGBA image in sRGB, rows top to bottom, tightly packed unless `stride` says otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillora::platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4 bytes

    RgbaImage() = default;
    RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {}

    bool empty() const { return width <= 0 || height <= 0; }
    size_t stride() const { return static_cast<size_t>(width) * 4; }
    std::uint8_t* row(int y) { return pixels.data() + stride() * y; }
    const std::uint8_t* row(int y) const { return pixels.data() + stride() * y; }
    bool operator==(const RgbaImage&) const = default;
};

// A borrowed view of pixels in memory (for encoders that must not copy a screen grab).
struct RgbaView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;  // bytes per row
    bool bgra = false;  // X11 grabs arrive as BGRX; the encoder swaps while filtering
    bool opaque = false; // ignore the alpha byte and write it as 255 (X11 leaves it undefined)

    static RgbaView of(const RgbaImage& image) {
        return {image.pixels.data(), image.width, image.height, image.stride(), false, false};
    }
};

} // namespace quillora::platform

#pragma once
// Shared fixtures of the document benchmarks: a screenshot-like 5K image and its document.
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/EditableImageDocument.h"

#include <algorithm>
#include <random>

namespace quillora::editor::bench {

// Flat panels, text-like speckles and a gradient: compresses like a real screen capture.
inline platform::RgbaImage screenshotLike(int width, int height) {
    platform::RgbaImage image(width, height);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = row + x * 4;
            bool panel = (x / 640 + y / 360) % 2 == 0;
            std::uint8_t base = panel ? 236 : std::uint8_t(30 + (x * 60) / width);
            bool glyph = (y % 24) > 6 && (y % 24) < 18 && (random() % 7) == 0 && (x % 400) < 300;
            std::uint8_t v = glyph ? std::uint8_t(255 - base) : base;
            p[0] = v, p[1] = v, p[2] = std::uint8_t(std::min(255, v + 8)), p[3] = 255;
        }
    }
    // Flattened annotations: a red frame and a yellow highlight band.
    for (int y = 400; y < std::min(1600, height); ++y)
        for (int x = 800; x < std::min(2400, width); ++x)
            if (y < 412 || y >= 1588 || x < 812 || x >= 2388) {
                std::uint8_t* p = image.row(y) + x * 4;
                p[0] = 255, p[1] = 59, p[2] = 48;
            }
    for (int y = 2000; y < std::min(2040, height); ++y)
        for (int x = 300; x < std::min(3000, width); ++x) {
            std::uint8_t* p = image.row(y) + x * 4;
            p[2] = std::uint8_t(p[2] * 0.22);
        }
    return image;
}

inline EditableImageDocument documentFor(int pixelWidth, int pixelHeight, double scale) {
    EditableImageDocument d;
    d.pixelScale = scale;
    d.imageRect = Rect(0, 0, pixelWidth / scale, pixelHeight / scale);
    d.canvasSize = {pixelWidth / scale, pixelHeight / scale};
    CalloutAnnotation note({400, 300}, {240, 60}, "Check this value", 18, defaultAnnotationRed, std::nullopt,
                           {{900, 700}}, TailStyle::straight, CalloutShape::rounded);
    d.annotations.emplace_back(note);
    d.annotations.emplace_back(RectAnnotation({400, 200}, {800, 600}, defaultAnnotationRed, 6, 0, std::nullopt));
    return d;
}

} // namespace quillora::editor::bench

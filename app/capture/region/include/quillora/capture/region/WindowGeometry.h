#pragma once
// Arithmetic between a selection in points and pictures of one window in pixels, the measured
// corner radius of a window shot, and the checks and corner boxes of a rebuilt window frame.
#include "quillora/capture/region/Geometry.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quillora::capture::region {

class InvalidDimensions : public std::runtime_error {
public:
    InvalidDimensions() : std::runtime_error("invalid dimensions") {}
};

struct WindowOutline {
    int left = 0, right = 0, top = 0, bottom = 0;
    static WindowOutline zero() { return {}; }
    static WindowOutline of(GRect window, GRect area, double scale);
    GRect inset(GRect rect, double scale) const;
    bool operator==(const WindowOutline&) const = default;
};

struct WindowCaptureGeometry {
    int width = 0, height = 0;
    GRect pixelCrop;
    WindowOutline outline;

    static constexpr double maxSide = 16384;
    static constexpr double maxPixels = 24'000'000;

    // Throws InvalidDimensions.
    static WindowCaptureGeometry make(GRect window, GRect area, double scale);
    static WindowCaptureGeometry forArea(GRect area, double scale);
};

std::optional<GRect> windowImageCropRect(double pictureWidth, double pictureHeight, GRect rect, double windowWidth,
                                         double windowHeight);

struct AreaRemainder {
    static std::optional<GRect> rect(std::optional<double> bottom, int pictureHeight, GRect content, double scale);
};

struct WindowCorners {
    // Corner radius in points from the alpha of a window picture (row 0 at the top), or none.
    static std::optional<double> radius(const std::vector<std::uint8_t>& alpha, int width, int height, double scale);
};

struct WindowFrame {
    struct Corner {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Corner&) const = default;
    };
    // The border thickness cut from a stitched picture `stitchedWidth` wide of a window `windowWidth`
    // wide, or none when the two cannot belong together.
    static std::optional<int> outlineFor(int stitchedWidth, int stitchedHeight, int windowWidth, int windowHeight,
                                         int shadowedWidth, int shadowedHeight);
    // Canvas size for a stitched picture `stitchedHeight` high (width, height).
    static std::pair<int, int> canvasSize(int shadowedWidth, int shadowedHeight, int windowHeight, int stitchedHeight,
                                          int outline);
    static std::optional<std::vector<Corner>> findCorners(const std::vector<std::uint8_t>& mask, int width, int height,
                                                          int margin);
};

} // namespace quillora::capture::region

#include "quillora/scrolling/controller/FinalImagePieces.h"

#include "quillora/capture/region/WindowGeometry.h"
#include "quillora/platform/PngCodec.h"

#include <cmath>
#include <stdexcept>

namespace quillora::scrolling::controller {

std::optional<std::vector<std::uint8_t>> encodePNG(const platform::RgbaImage& image) {
    if (image.empty()) return std::nullopt;
    try {
        // A capture's encode, as a screenshot's: the user waits on it, and the quick deflate
        // takes about a third of the thorough one's CPU for a file a fifth larger.
        auto bytes = platform::encodePng(image, {.effort = platform::PngEffort::quick});
        if (bytes.empty()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<FramedCapture> frameWindow(const platform::RgbaImage& image, const cr::WindowShots& shots) {
    auto framed = cr::WindowFrame::rebuild(image, shots.shadowed, shots.shape, shots.buttons);
    if (!framed) return std::nullopt;
    auto png = encodePNG(*framed);
    if (!png) return std::nullopt;
    return FramedCapture{std::move(*framed), std::move(*png)};
}

std::optional<FramedCapture> appendAreaRest(const platform::RgbaImage& rest, const platform::RgbaImage& image) {
    auto joined = cr::AreaRemainder::append(rest, image);
    if (!joined) return std::nullopt;
    auto png = encodePNG(*joined);
    if (!png) return std::nullopt;
    return FramedCapture{std::move(*joined), std::move(*png)};
}

std::optional<int> areaRestRows(std::optional<cr::GRect> scrollArea, cr::GRect window, cr::GRect area, double scale) {
    if (!scrollArea || !(window.height > 0) || !(scale > 0)) return std::nullopt;
    // In pixels of the window's picture: its height, the capture area inside it, and how far down
    // the scroll area reaches.
    const int pictureHeight = static_cast<int>(std::lround(window.height * scale));
    const cr::GRect crop{std::round((area.x - window.x) * scale), std::round((area.y - window.y) * scale), std::round(area.width * scale),
                         std::round(area.height * scale)};
    const double bottom = scale * (scrollArea->maxY() - window.y);
    const auto rest = cr::AreaRemainder::rect(bottom, pictureHeight, crop, scale);
    if (!rest) return std::nullopt;
    return static_cast<int>(rest->height);
}

platform::RgbaImage pictureOf(const PixelFrame& frame) {
    platform::RgbaImage out;
    out.width = static_cast<int>(frame.width());
    out.height = static_cast<int>(frame.height());
    out.pixels.assign(frame.rgba().data(), frame.rgba().data() + frame.rgba().size());
    return out;
}

} // namespace quillora::scrolling::controller

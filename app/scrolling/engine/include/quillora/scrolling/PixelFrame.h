#pragma once
// The frame type of the scrolling capture and its errors.
#include "quillora/platform/RgbaImage.h"
#include "quillora/scrolling/SharedBytes.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quillora::scrolling {

enum class FrameError { invalidDimensions, invalidPixels, invalidRange, empty };

const char* toString(FrameError error);

// Thrown by frame operations; carries the enumeration case.
class FrameException : public std::runtime_error {
public:
    explicit FrameException(FrameError error);
    FrameError error() const { return error_; }

private:
    FrameError error_;
};

// One captured screen area: RGBA8, alpha premultiplied, sRGB, top row first, rows without gaps.
// Immutable; copies share the bytes.
class PixelFrame {
public:
    static constexpr std::int64_t maxWidth = 16384;
    static constexpr std::int64_t maxHeight = 100000;
    static constexpr std::int64_t conversionPixelLimit = 24000000;

    // Throws FrameException(invalidDimensions / invalidPixels).
    PixelFrame(std::int64_t width, std::int64_t height, SharedBytes rgba);
    PixelFrame(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> rgba)
        : PixelFrame(width, height, SharedBytes(std::move(rgba))) {}

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const SharedBytes& rgba() const { return rgba_; }
    const std::uint8_t* row(std::int64_t y) const { return rgba_.data() + static_cast<std::size_t>(y * width_ * 4); }

    friend bool operator==(const PixelFrame& a, const PixelFrame& b) {
        return a.width_ == b.width_ && a.height_ == b.height_ && a.rgba_ == b.rgba_;
    }

    PixelFrame flippedVertically() const;
    // Half-open row range; throws invalidRange for from < 0, from == to, to > height, or from > to.
    PixelFrame rows(std::int64_t from, std::int64_t to) const;
    PixelFrame columns(std::int64_t from, std::int64_t to) const;
    PixelFrame opaqueRowRange() const;

    // The platform image of this system is a plain RGBA buffer (platform::RgbaImage).
    platform::RgbaImage makeCGImage() const;
    std::vector<std::uint8_t> pngData() const;
    static PixelFrame fromCGImage(const platform::RgbaImage& image);
    static PixelFrame fromCGImage(platform::RgbaImage&& image);

private:
    std::int64_t width_;
    std::int64_t height_;
    SharedBytes rgba_;
};

} // namespace quillora::scrolling

// Pixel frames.
#include "quillora/scrolling/PixelFrame.h"

#include "quillora/platform/PngCodec.h"

#include <cstring>

namespace quillora::scrolling {

// Holds RGBA frames and cuts, flips, fills and converts them. The PixelFrame constructor checks
// the size limits and the exact byte count, and the operations below build their results through
// it, so they can index rows directly. They leave the frame itself unchanged and return it as it
// is where there is nothing to do. Failures surface as FrameException, including those from the
// PNG encoder, and a value outside the enum reads as invalidPixels.
const char* toString(FrameError error) {
    switch (error) {
    case FrameError::invalidDimensions: return "invalidDimensions";
    case FrameError::invalidPixels: return "invalidPixels";
    case FrameError::invalidRange: return "invalidRange";
    case FrameError::empty: return "empty";
    }
    return "invalidPixels";
}

FrameException::FrameException(FrameError error) : std::runtime_error(toString(error)), error_(error) {}

PixelFrame::PixelFrame(std::int64_t width, std::int64_t height, SharedBytes rgba)
    : width_(width), height_(height), rgba_(std::move(rgba)) {
    // Dimensions are judged before the bytes, so the product below is formed only for sizes within
    // the limits.
    if (width < 1 || height < 1 || width > maxWidth || height > maxHeight)
        throw FrameException(FrameError::invalidDimensions);
    // Rows are packed without padding: 100 x 50 needs exactly 20000 bytes.
    if (static_cast<std::int64_t>(rgba_.size()) != width * height * 4) throw FrameException(FrameError::invalidPixels);
}

PixelFrame PixelFrame::flippedVertically() const {
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    std::vector<std::uint8_t> out(rgba_.size());
    for (std::int64_t r = 0; r < height_; ++r)
        std::memcpy(out.data() + r * rowBytes, row(height_ - 1 - r), rowBytes);
    // Size and byte count are the same as in this frame, so the checks should pass again. The
    // catch falls back to the unflipped frame.
    try {
        return PixelFrame(width_, height_, std::move(out));
    } catch (const FrameException&) {
        return *this;
    }
}

// Takes the half-open range from, to. Rows lie one after another, so a single block copy is
// enough, and the full range returns the frame itself.
PixelFrame PixelFrame::rows(std::int64_t from, std::int64_t to) const {
    // A reversed range is refused as well (guard beyond the Part's three conditions).
    if (from < 0 || from == to || to > height_ || from > to) throw FrameException(FrameError::invalidRange);
    if (from == 0 && to == height_) return *this;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    std::vector<std::uint8_t> bytes(rgba_.data() + from * rowBytes, rgba_.data() + to * rowBytes);
    return PixelFrame(width_, to - from, std::move(bytes));
}

// Columns are not contiguous in memory, so each row contributes its own piece. An empty, reversed
// or outside range throws, as in rows.
PixelFrame PixelFrame::columns(std::int64_t from, std::int64_t to) const {
    if (from < 0 || from == to || to > width_ || from > to) throw FrameException(FrameError::invalidRange);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>((to - from) * height_ * 4));
    for (std::int64_t i = 0; i < height_; ++i) {
        const std::uint8_t* r = row(i);
        bytes.insert(bytes.end(), r + from * 4, r + to * 4);
    }
    return PixelFrame(to - from, height_, std::move(bytes));
}

// Extends the outermost opaque pixels of each row to its edges. In a row of 10 with alpha 255 from
// x = 2 to 7, pixels 0 and 1 take the value of pixel 2, and pixels 8 and 9 that of pixel 7.
// Non-opaque pixels between the two ends stay.
PixelFrame PixelFrame::opaqueRowRange() const {
    std::vector<std::uint8_t> out;
    bool changed = false;
    for (std::int64_t y = 0; y < height_; ++y) {
        const std::uint8_t* r = row(y);
        if (r[3] == 255 && r[(width_ - 1) * 4 + 3] == 255) continue;
        std::int64_t left = -1;
        for (std::int64_t x = 0; x < width_; ++x)
            if (r[x * 4 + 3] == 255) {
                left = x;
                break;
            }
        // A row with no opaque pixel has no colour to extend and stays as it is.
        if (left < 0) continue;
        std::int64_t right = left;
        for (std::int64_t x = width_ - 1; x >= 0; --x)
            if (r[x * 4 + 3] == 255) {
                right = x;
                break;
            }
        if (left == 0 && right == width_ - 1) continue;
        // The copy is made at the first row that needs it. Later rows still read from the original
        // and write to the copy.
        if (!changed) {
            out = rgba_.copy();
            changed = true;
        }
        std::uint8_t* o = out.data() + y * width_ * 4;
        for (std::int64_t x = 0; x < left; ++x) std::memcpy(o + x * 4, r + left * 4, 4);
        for (std::int64_t x = right + 1; x < width_; ++x) std::memcpy(o + x * 4, r + right * 4, 4);
    }
    if (!changed) return *this;
    try {
        return PixelFrame(width_, height_, std::move(out));
    } catch (const FrameException&) {
        return *this;
    }
}

// The image gets its own copy of the bytes, so changing it does not touch this frame.
platform::RgbaImage PixelFrame::makeCGImage() const {
    platform::RgbaImage image;
    image.width = static_cast<int>(width_);
    image.height = static_cast<int>(height_);
    image.pixels = rgba_.copy();
    if (image.pixels.size() != static_cast<std::size_t>(width_ * height_ * 4)) throw FrameException(FrameError::invalidPixels);
    return image;
}

std::vector<std::uint8_t> PixelFrame::pngData() const {
    try {
        // The view borrows this frame's bytes for the length of the call, which spares the copy
        // that makeCGImage makes.
        platform::RgbaView view{rgba_.data(), static_cast<int>(width_), static_cast<int>(height_),
                                static_cast<std::size_t>(width_) * 4, false, false};
        return platform::encodePng(view);
    } catch (const platform::PngError&) {
        throw FrameException(FrameError::invalidPixels);
    }
}

namespace {
// Adds a limit on the total pixel count to the constructor's own checks. The product is taken in
// 64 bits, since the image stores its sides as int.
void checkConvertible(const platform::RgbaImage& image) {
    const std::int64_t w = image.width, h = image.height;
    if (w < 1 || w > PixelFrame::maxWidth || h < 1 || h > PixelFrame::maxHeight || w * h > PixelFrame::conversionPixelLimit)
        throw FrameException(FrameError::invalidDimensions);
    if (image.pixels.size() != static_cast<std::size_t>(w * h * 4)) throw FrameException(FrameError::invalidPixels);
}
} // namespace

PixelFrame PixelFrame::fromCGImage(const platform::RgbaImage& image) {
    checkConvertible(image);
    return PixelFrame(image.width, image.height, image.pixels);
}

PixelFrame PixelFrame::fromCGImage(platform::RgbaImage&& image) {
    // Checked before the pixels are moved out, so an image refused here still has its data.
    checkConvertible(image);
    const int w = image.width, h = image.height;
    return PixelFrame(w, h, std::move(image.pixels));
}

} // namespace quillora::scrolling

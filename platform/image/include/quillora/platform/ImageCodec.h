#pragma once
// Whole-image decoding of PNG, JPEG and HEIC bytes (upright: the stored orientation applied) and
// JPEG encoding. Re-encoding decoded pixels carries no metadata over.
#include "quillora/platform/RgbaImage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillora::platform {

enum class EncodedImageKind { png, jpeg, heic };

// What the bytes are by their signature; none for anything else.
std::optional<EncodedImageKind> encodedImageKind(const std::uint8_t* data, size_t size);

// The upright pixel size without decoding the pixels; none when the bytes are no image read here.
struct PixelSize {
    int width = 0;
    int height = 0;
};
std::optional<PixelSize> encodedImagePixelSize(const std::uint8_t* data, size_t size);

// Image 0, upright; none when the bytes are no complete image of a kind read here, or when it
// holds more than `maxPixels` pixels (checked before pixel memory is taken).
std::optional<RgbaImage> decodeImage(const std::uint8_t* data, size_t size, size_t maxPixels = size_t(1) << 28);

// Baseline JPEG of the pixels (alpha dropped) at `quality` 1 to 100; none when encoding fails.
std::optional<std::vector<std::uint8_t>> encodeJpeg(const RgbaImage& image, int quality);

} // namespace quillora::platform

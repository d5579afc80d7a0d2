#pragma once
// Reduced decodes of PNG and JPEG files: the platform layer's "image source" and "thumbnail of
// image 0". A thumbnail is always made from the full image (never from a thumbnail embedded in
// the file), upright (the EXIF orientation applied) and no larger than the asked long side. It is
// decoded at that size directly: PNG rows are averaged into the reduced rows as they are decoded,
// JPEG is decoded at the nearest larger DCT scale first, so the full-size pixels are never held.
#include "quillora/platform/RgbaImage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora::platform {

enum class ImageFormat { png, jpeg };

struct ImageInfo {
    ImageFormat format = ImageFormat::png;
    int width = 0;       // as stored
    int height = 0;
    int orientation = 1; // EXIF orientation, 1 to 8 (1 when the file says nothing)
    // The size once upright: width and height swap for the orientations that turn by 90 degrees.
    int uprightWidth() const { return orientation >= 5 ? height : width; }
    int uprightHeight() const { return orientation >= 5 ? width : height; }
};

// Whether the bytes open as an image source we read (PNG or JPEG), with its header's facts;
// none when they do not.
std::optional<ImageInfo> readImageInfo(const std::uint8_t* data, size_t size);

// Image 0 of the bytes, upright, scaled down (never up) so that its longer side is at most
// `maxPixelSize` (the result keeps the image's proportions, each side at least 1 pixel). None
// when the bytes are no image we read or are damaged, or when `maxPixelSize` is below 1.
std::optional<RgbaImage> decodeImageThumbnail(const std::uint8_t* data, size_t size, int maxPixelSize);
std::optional<RgbaImage> decodeImageThumbnail(const std::string& bytes, int maxPixelSize);
// The same from a file; none when it cannot be read.
std::optional<RgbaImage> decodeImageThumbnailFile(const std::filesystem::path& path, int maxPixelSize);

} // namespace quillora::platform

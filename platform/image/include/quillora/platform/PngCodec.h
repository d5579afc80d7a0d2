#pragma once
#include "quillora/platform/RgbaImage.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::platform {

class PngError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PngEncodeOptions {
    // Worker threads for the parallel deflate; 0 means one per core that no other task is using
    // at the moment of the call (see pngWorkersFor).
    unsigned threads = 0;
    // zlib level for each strip: 3 keeps files within about a tenth of the default level at a
    // fraction of its time.
    int level = 3;
    // Write an RGB file (no alpha channel) when every pixel is opaque or the view says so.
    bool dropOpaqueAlpha = true;
    // Pixel density written as a pHYs chunk (dots per metre); 0 leaves it out.
    unsigned pixelsPerMetre = 0;
};

// Encodes pixels to PNG bytes. Throws PngError on an empty or oversize image.
std::vector<std::uint8_t> encodePng(const RgbaView& view, const PngEncodeOptions& options = {});
inline std::vector<std::uint8_t> encodePng(const RgbaImage& image, const PngEncodeOptions& options = {}) {
    return encodePng(RgbaView::of(image), options);
}

// Workers an encode starts by default: the usable cores less the other tasks that are runnable
// machine-wide at the moment (`runnable` counts the caller too; none: unknown, use every core).
unsigned pngWorkersFor(unsigned usableCores, std::optional<unsigned> runnable);

struct PngInfo {
    int width = 0;
    int height = 0;
};

// Reads only the header; none when the bytes are not a PNG.
std::optional<PngInfo> readPngInfo(const std::uint8_t* data, size_t size);

// Decodes any PNG to 8-bit RGBA. `maxPixels` caps width*height before any pixel memory is taken.
// Throws PngError on bad data or an image over the cap.
RgbaImage decodePng(const std::uint8_t* data, size_t size, size_t maxPixels = size_t(1) << 30);
RgbaImage decodePngFile(const std::filesystem::path& path, size_t maxPixels = size_t(1) << 30);

} // namespace quillora::platform

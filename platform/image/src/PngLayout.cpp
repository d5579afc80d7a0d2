#include "PngLayout.h"

#include "quillora/platform/ImageLimits.h"

#include <cstring>

namespace quillora::platform::detail {

namespace {
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

bool kept(const std::uint8_t* type) {
    // Critical chunks have an upper-case first letter; tRNS is the one ancillary chunk a decode uses.
    return (type[0] & 0x20) == 0 || std::memcmp(type, "tRNS", 4) == 0;
}

// Samples per pixel of a PNG colour type; 0 for a type PNG does not have.
int channels(std::uint8_t colorType) {
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

// Walks the chunks after the signature; `visit(at, length, type)` for each whole one. Returns
// whether IEND was reached; stops early (false) at a chunk that runs past the end.
template <typename Visit> bool walk(const std::uint8_t* data, std::size_t size, Visit visit) {
    std::size_t at = 8;
    while (at + 12 <= size) {
        const std::size_t length = be32(data + at);
        if (length > size - at - 12) return false;
        visit(at, length, data + at + 4);
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}
} // namespace

std::optional<PngLayout> scanPng(const std::uint8_t* data, std::size_t size) {
    if (!data || size < 33 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0 || be32(data + 8) != 13 ||
        std::memcmp(data + 12, "IHDR", 4) != 0)
        return std::nullopt;
    PngLayout layout;
    layout.width = be32(data + 16);
    layout.height = be32(data + 20);
    layout.bitDepth = data[24];
    layout.colorType = data[25];
    layout.interlaced = data[28] == 1;
    const int samples = channels(layout.colorType);
    if (layout.width == 0 || layout.height == 0 || layout.width > 0x7fffffffu || layout.height > 0x7fffffffu ||
        samples == 0 || (layout.bitDepth != 1 && layout.bitDepth != 2 && layout.bitDepth != 4 && layout.bitDepth != 8 &&
                         layout.bitDepth != 16))
        return std::nullopt;
    const std::uint64_t rowBytes = (std::uint64_t(layout.width) * samples * layout.bitDepth + 7) / 8;
    layout.rawBytes = (rowBytes + 1) * layout.height;
    layout.complete = walk(data, size, [&](std::size_t, std::size_t length, const std::uint8_t* type) {
        if (std::memcmp(type, "IDAT", 4) == 0) layout.idatBytes += length;
    });
    return layout;
}

bool pngWithinLimits(const PngLayout& layout, std::size_t maxPixels) {
    if (layout.width > std::uint32_t(ImageLimits::maxSide) || layout.height > std::uint32_t(ImageLimits::maxSide))
        return false;
    const std::uint64_t pixels = std::uint64_t(layout.width) * layout.height;
    if (pixels > maxPixels || pixels > ImageLimits::maxPixels) return false;
    if (layout.interlaced && pixels > ImageLimits::maxBufferedPixels) return false;
    // Deflate's best case is a 258-byte match in two bits; the slack covers the zlib header and
    // tiny images.
    return layout.rawBytes <= layout.idatBytes * 1032 + 1024;
}

std::vector<std::uint8_t> essentialPngChunks(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    if (!data || size < 8) return out;
    out.reserve(size);
    out.insert(out.end(), data, data + 8);
    walk(data, size, [&](std::size_t at, std::size_t length, const std::uint8_t* type) {
        if (kept(type)) out.insert(out.end(), data + at, data + at + 12 + length);
    });
    return out;
}

} // namespace quillora::platform::detail

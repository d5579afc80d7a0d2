#pragma once
// What a PNG declares, read from its chunk list without inflating anything, and the copy of it a
// decoder is given: the signature, the critical chunks and tRNS. Every other ancillary chunk
// (compressed text, colour profiles, EXIF) is left out, so no decoder spends time or memory on
// data nothing here uses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillora::platform::detail {

// Memory libspng may keep for ancillary chunks; only PLTE and tRNS reach it.
constexpr std::size_t chunkCacheLimit = std::size_t(1) << 20;

struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t colorType = 0;
    bool interlaced = false;
    std::uint64_t idatBytes = 0;   // compressed image data, all IDAT chunks together
    std::uint64_t rawBytes = 0;    // what the image data inflates to (filter bytes included), at least
    bool complete = false;         // IEND reached with every chunk whole
};

// The chunk walk; none when the bytes are not a PNG, a chunk runs past the end or the header is
// not a valid IHDR.
std::optional<PngLayout> scanPng(const std::uint8_t* data, std::size_t size);

// Whether the declared size is within the caps and the compressed data can hold it: deflate
// never inflates more than about 1032 bytes per byte, so a few bytes declaring gigabytes of
// pixels are refused before anything is allocated.
bool pngWithinLimits(const PngLayout& layout, std::size_t maxPixels);

// The bytes a decoder gets (see above).
std::vector<std::uint8_t> essentialPngChunks(const std::uint8_t* data, std::size_t size);

} // namespace quillora::platform::detail

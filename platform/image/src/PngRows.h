#pragma once
// Row work of the PNG encoder: turning source pixels into packed rows, choosing each row's
// filter, and mapping pixels to palette indices. Compiled at -O3 for the vectoriser.
#include "quillora/platform/RgbaImage.h"

#include <cstddef>
#include <cstdint>

namespace quillora::platform::detail {

// The colour of one source pixel as a number: its four bytes in memory order, with the fourth
// cleared when the view says the alpha byte is meaningless.
inline std::uint32_t pixelKey(const std::uint8_t* p, std::uint32_t mask) {
    return (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24) & mask;
}

inline std::uint32_t keyMaskOf(const RgbaView& v) { return v.opaque ? 0x00ffffffu : 0xffffffffu; }

// Converts one source row into packed RGB (channels 3) or RGBA (channels 4).
void packRow(const RgbaView& v, int y, int channels, std::uint8_t* dst);

// Writes the filter type byte and the filtered row to `out` (bytes + 1 long), the filter chosen
// by the smallest sum of absolute residuals. `prev` is the packed row above, or null for the
// first row of the image. `scratch` holds 3 * bytes. Returns the number of zero bytes in the
// filtered row, the measure of how much of it is flat.
std::size_t filterRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t bytes, int bpp,
                      std::uint8_t* out, std::uint8_t* scratch);

// CRC-32 of `bytes` as a PNG chunk (and zlib's crc32 from 0) has it: ISA-L's carry-less multiply
// code, several times faster than zlib's tables on the megabytes of a capture's image data.
std::uint32_t crc32Of(const std::uint8_t* bytes, std::size_t size);

// Adler-32 of `bytes` (zlib's checksum, started at 1): vector code where the processor has
// SSSE3, zlib's own elsewhere.
std::uint32_t adler32Of(const std::uint8_t* bytes, std::size_t size);

} // namespace quillora::platform::detail

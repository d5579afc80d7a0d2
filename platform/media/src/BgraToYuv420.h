#pragma once
// Screen pixels (B, G, R, X bytes) to 8-bit 4:2:0 planes with the BT.709 matrix in studio range, as
// the recordings are tagged. Written for the live encoder: one pass over the source, vectorised, a
// fifth of the general-purpose scaler's time on a full-HD frame.
#include <cstddef>
#include <cstdint>

namespace quillora::media::detail {

struct YuvPlanes {
    std::uint8_t* y;
    std::uint8_t* u;
    std::uint8_t* v;
    size_t yStride, uStride, vStride;
};

// `width` and `height` even. Each chroma sample is the average of its 2 × 2 block.
void bgraToYuv420(const std::uint8_t* bgra, size_t stride, int width, int height, const YuvPlanes& out);

} // namespace quillora::media::detail

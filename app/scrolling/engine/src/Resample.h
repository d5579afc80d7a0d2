#pragma once
// Area-averaging resampler for RGBA8 buffers: the "high-quality interpolation" draws of the Parts
// (halved frames, live-preview pieces, the pasteable image).
#include <cstdint>
#include <vector>

namespace quillora::scrolling {

std::vector<std::uint8_t> resampleArea(const std::uint8_t* src, std::int64_t srcWidth, std::int64_t srcHeight,
                                       std::int64_t srcStride, std::int64_t dstWidth, std::int64_t dstHeight);

} // namespace quillora::scrolling

#pragma once
// The caps every decoder of outside image data applies to the sizes a file declares, before it
// allocates or inflates anything. A file beyond them is refused as if it were damaged.
#include <cstddef>

namespace quillora::platform {

struct ImageLimits {
    // Longest side: above the tallest scrolling capture (100,000 rows) with room to spare; JPEG
    // stops at 65,535 by itself.
    static constexpr int maxSide = 1 << 17;
    // Pixels of one image (width x height).
    static constexpr std::size_t maxPixels = std::size_t(1) << 28;
    // Pixels of an image whose decoder holds the whole image before reducing it (interlaced PNG,
    // progressive or multi-scan JPEG, whose coefficients are all kept until the last scan).
    static constexpr std::size_t maxBufferedPixels = std::size_t(32) << 20;
};

} // namespace quillora::platform

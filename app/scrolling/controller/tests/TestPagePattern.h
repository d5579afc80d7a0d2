#pragma once
// The tests' generated page: rows of blocks whose colours come from a hash of (block row, block
// column), so no two windows of it look alike and every shift is unambiguous; a plain right
// margin, as pages have, with thin rules running across it.
#include <cstdint>
#include <vector>

namespace quillora::scrolling::controller::testing {

inline std::vector<std::uint8_t> generatePage(int width, int height) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned h = static_cast<unsigned>(y / 7) * 2654435761u ^ static_cast<unsigned>(x / 13) * 40503u;
            h ^= h >> 15;
            h *= 2246822519u;
            h ^= h >> 13;
            const bool rule = (y % 97) == 0 || (x % 211) == 0;
            const bool margin = x >= width - 40;
            std::uint8_t* p = &page[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = rule ? 20 : margin ? 245 : static_cast<std::uint8_t>(80 + (h & 0x7f));
            p[1] = rule ? 20 : margin ? 245 : static_cast<std::uint8_t>(80 + ((h >> 8) & 0x7f));
            p[2] = rule ? 20 : margin ? 245 : static_cast<std::uint8_t>(80 + ((h >> 16) & 0x7f));
            p[3] = 255;
        }
    return page;
}

} // namespace quillora::scrolling::controller::testing

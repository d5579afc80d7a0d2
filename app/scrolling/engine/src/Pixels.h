#pragma once
// Pixel helpers shared by the engine's sources: RGBA8 pixels read as 32-bit words with red in
// the low byte, and the colour distance of the Overview.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillora::scrolling::px {

inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Pixel x of a row of RGBA bytes.
inline std::uint32_t at(const std::uint8_t* row, std::int64_t x) { return load(row + x * 4); }
inline void put(std::uint8_t* row, std::int64_t x, std::uint32_t v) { store(row + x * 4, v); }

// |dR| + |dG| + |dB|, alpha ignored.
inline int diff(std::uint32_t a, std::uint32_t b) {
    int r = static_cast<int>(a & 255) - static_cast<int>(b & 255);
    int g = static_cast<int>((a >> 8) & 255) - static_cast<int>((b >> 8) & 255);
    int bl = static_cast<int>((a >> 16) & 255) - static_cast<int>((b >> 16) & 255);
    return std::abs(r) + std::abs(g) + std::abs(bl);
}
// Alike: equal or a difference of at most 12. Different: 13 or more.
inline bool alike(std::uint32_t a, std::uint32_t b) { return a == b || diff(a, b) <= 12; }
inline bool different(std::uint32_t a, std::uint32_t b) { return !alike(a, b); }
// R + G + B
inline int sum3(std::uint32_t a) {
    return static_cast<int>(a & 255) + static_cast<int>((a >> 8) & 255) + static_cast<int>((a >> 16) & 255);
}
// Largest absolute channel difference of R, G and B.
inline int maxChannelDiff(std::uint32_t a, std::uint32_t b) {
    int r = std::abs(static_cast<int>(a & 255) - static_cast<int>(b & 255));
    int g = std::abs(static_cast<int>((a >> 8) & 255) - static_cast<int>((b >> 8) & 255));
    int bl = std::abs(static_cast<int>((a >> 16) & 255) - static_cast<int>((b >> 16) & 255));
    return std::max(r, std::max(g, bl));
}

// Rounds half away from zero.
inline std::int64_t roundHalfAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

} // namespace quillora::scrolling::px

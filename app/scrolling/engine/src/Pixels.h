#pragma once
// Pixel helpers shared by the engine's sources: RGBA8 pixels read as 32-bit words with red in
// the low byte, and the colour distance of the Overview.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Whether columns [x0, x1) of a row hold a pixel that differs from the first by more than 12 (a
// textured band, as the travel search samples a row in sixteen of them).
inline bool bandTextured(const std::uint8_t* row, std::int64_t x0, std::int64_t x1) {
    if (x1 <= x0) return false;
    const std::uint32_t first = at(row, x0);
    for (std::int64_t x = x0 + 1; x < x1; ++x)
        if (diff(at(row, x), first) > 12) return true;
    return false;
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

// Four pixels (16 bytes) equal.
inline bool same4(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

#if defined(__SSE2__)
// The distance of each byte of p from its byte in q: two saturating subtractions, one of them 0.
inline __m128i byteDistances(__m128i p, __m128i q) { return _mm_or_si128(_mm_subs_epu8(p, q), _mm_subs_epu8(q, p)); }

// Lanes (32-bit, -1 or 0) where four pixels of p and q differ by more than 12: per-byte distances,
// the three colour bytes of each pixel summed in its lane.
inline __m128i differLanes(__m128i p, __m128i q) {
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF), low = _mm_set1_epi32(0xFF);
    p = _mm_and_si128(p, colour);
    q = _mm_and_si128(q, colour);
    const __m128i d = byteDistances(p, q);
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(d, low), _mm_and_si128(_mm_srli_epi32(d, 8), low)), _mm_srli_epi32(d, 16));
    return _mm_cmpgt_epi32(sum, _mm_set1_epi32(12));
}
#endif

// out[x] = 1 when pixel x of a and b differ by more than 12, else 0. Sixteen pixels a step with
// SSE2 (part of every x86-64), the lanes packed down to bytes.
inline void differFlags(const std::uint8_t* a, const std::uint8_t* b, std::int64_t n, std::uint8_t* __restrict out) {
    std::int64_t x = 0;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    auto four = [&](std::int64_t at) {
        return differLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at * 4)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at * 4)));
    };
    for (; x + 16 <= n; x += 16) {
        const __m128i lo = _mm_packs_epi32(four(x), four(x + 4)), hi = _mm_packs_epi32(four(x + 8), four(x + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(_mm_packs_epi16(lo, hi), one));
    }
#endif
    for (; x < n; ++x) {
        std::uint32_t p, q;
        std::memcpy(&p, a + x * 4, 4);
        std::memcpy(&q, b + x * 4, 4);
        const int d = std::abs(static_cast<int>(p & 255) - static_cast<int>(q & 255)) +
                      std::abs(static_cast<int>((p >> 8) & 255) - static_cast<int>((q >> 8) & 255)) +
                      std::abs(static_cast<int>((p >> 16) & 255) - static_cast<int>((q >> 16) & 255));
        out[x] = d > 12;
    }
}

// Eight flags at once are all zero.
inline bool noFlags8(const std::uint8_t* f) {
    std::uint64_t v;
    std::memcpy(&v, f, 8);
    return v == 0;
}

// Rounds half away from zero.
inline std::int64_t roundHalfAway(double v) { return static_cast<std::int64_t>(std::round(v)); }

} // namespace quillora::scrolling::px

// Travel measurement.
#include "quillora/scrolling/ProvenEngine.h"

#include "Pixels.h"

#include <bit>
#include <cstring>
#include <vector>

#include <algorithm>

namespace quillora::scrolling {

namespace {

inline bool differs(std::uint32_t a, std::uint32_t b) { return px::diff(a, b) > 12; }

// The sixteen bands of a row: band k spans columns [k * W / 16, (k + 1) * W / 16).
struct Bands {
    std::int64_t x0[16], x1[16];
    explicit Bands(std::int64_t W) {
        for (std::int64_t k = 0; k < 16; ++k) {
            x0[k] = k * W / 16;
            x1[k] = (k + 1) * W / 16;
        }
    }
};

// Whether any pixel of [x0, x1) of rows a and b differ by more than 12.
inline bool bandDisagrees(const std::uint8_t* a, const std::uint8_t* b, std::int64_t x0, std::int64_t x1) {
    std::int64_t x = x0;
#if defined(__SSE2__)
    for (; x + 4 <= x1; x += 4) {
        const __m128i d = px::differLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x * 4)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x * 4)));
        if (_mm_movemask_epi8(d) != 0) return true;
    }
#endif
    for (; x < x1; ++x)
        if (differs(px::at(a, x), px::at(b, x))) return true;
    return false;
}

// Which bands of each row of A are textured (some pixel differs from the band's first by more
// than 12), one bit a band. A row's bands are the same whatever offset they are sampled at, so
// they are looked at once for all offsets (from row `from`, the least offset: no row above it is
// sampled).
std::vector<std::uint16_t> texturedBands(const FrameRef& A, const Bands& bands, std::int64_t from) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(A.height), 0);
    for (std::int64_t y = std::max<std::int64_t>(from, 0); y < A.height; ++y) {
        const std::uint8_t* a = A.row(y);
        std::uint16_t bits = 0;
        for (std::int64_t k = 0; k < 16; ++k) {
            const std::int64_t x0 = bands.x0[k], x1 = bands.x1[k];
            if (x1 <= x0) continue;
            const std::uint32_t first = px::at(a, x0);
            for (std::int64_t x = x0 + 1; x < x1; ++x)
                if (differs(px::at(a, x), first)) {
                    bits = static_cast<std::uint16_t>(bits | (1u << k));
                    break;
                }
        }
        out[static_cast<std::size_t>(y)] = bits;
    }
    return out;
}

// Band sampling of one offset; a candidate when it has at least 32 samples. A band where the
// frames disagree is a sample; one where they agree is a sample, and an agreeing one, when it is
// textured; an agreeing flat band says nothing.
std::optional<TravelCandidate> sampleOffset(const FrameRef& A, const FrameRef& B, std::int64_t o, const Bands& bands,
                                            const std::vector<std::uint16_t>& textured) {
    const std::int64_t W = A.width, H = A.height;
    if (H - o < 1 || o < 0) return std::nullopt;
    std::int64_t samples = 0, agreeing = 0;
    for (std::int64_t r = 0; r < H - o; r += 3) {
        const std::uint8_t* a = A.row(r + o);
        const std::uint8_t* b = B.row(r);
        const std::uint16_t tex = textured[static_cast<std::size_t>(r + o)];
        // Equal rows (most of a page's margins and blank lines) agree in every band.
        if (std::memcmp(a, b, static_cast<std::size_t>(W) * 4) == 0) {
            const int n = std::popcount(tex);
            samples += n;
            agreeing += n;
            continue;
        }
        for (std::int64_t k = 0; k < 16; ++k) {
            const std::int64_t x0 = bands.x0[k], x1 = bands.x1[k];
            if (x1 <= x0) continue;
            if (bandDisagrees(a, b, x0, x1)) ++samples;
            else if (tex & (1u << k)) {
                ++samples;
                ++agreeing;
            }
        }
    }
    if (samples < 32) return std::nullopt;
    return TravelCandidate{o, static_cast<double>(agreeing) / static_cast<double>(samples), samples, agreeing};
}

std::vector<TravelCandidate> sortedCandidates(const FrameRef& A, const FrameRef& B, std::int64_t lo, std::int64_t hi) {
    std::vector<TravelCandidate> out;
    if (lo > hi) return out;
    const Bands bands(A.width);
    const auto textured = texturedBands(A, bands, lo);
    for (std::int64_t o = lo; o <= hi; ++o)
        if (auto c = sampleOffset(A, B, o, bands, textured)) out.push_back(*c);
    std::stable_sort(out.begin(), out.end(), [](const TravelCandidate& a, const TravelCandidate& b) { return a.ratio > b.ratio; });
    return out;
}

} // namespace

std::optional<std::vector<TravelCandidate>> ProvenEngine::travelCandidates(const FrameRef& A, const FrameRef& B, std::int64_t lo,
                                                                           std::int64_t hi) {
    if (!A.sameSize(B)) return std::nullopt;
    auto c = sortedCandidates(A, B, lo, hi);
    if (c.empty()) return std::nullopt;
    return c;
}

std::optional<Placement> ProvenEngine::measureTravel(std::int64_t t, const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B)) return std::nullopt;
    const std::int64_t H = A.height;
    const std::int64_t lo = t > 9 ? (2 * t) / 5 : 4;
    const std::int64_t hi = std::min((17 * t) / 10 + 8, (9 * H) / 10);
    if (lo >= hi) return std::nullopt;
    const auto candidates = sortedCandidates(A, B, lo, hi);
    if (candidates.empty()) return Placement::nothingToCompare();
    const TravelCandidate& best = candidates.front();
    auto rivalAtLeast = [&](double ratio) {
        for (std::size_t i = 1; i < candidates.size(); ++i)
            if (std::llabs(candidates[i].offset - best.offset) >= 3 && candidates[i].ratio >= ratio) return true;
        return false;
    };
    if (best.ratio >= 0.97) return rivalAtLeast(best.ratio - 0.002) ? Placement::ambiguous() : Placement::exact(best.offset);
    if (best.ratio >= 0.3 && best.samples >= 64 && !rivalAtLeast(0.7 * best.ratio)) return Placement::exact(best.offset);
    // Agreement vote.
    const TravelCandidate* voted = &candidates.front();
    for (const TravelCandidate& c : candidates)
        if (c.agreeing > voted->agreeing) voted = &c;
    const std::int64_t o2 = voted->offset, a2 = voted->agreeing;
    if (a2 < 40) return std::nullopt;
    std::int64_t b = 0;
    for (const TravelCandidate& c : candidates)
        if (std::llabs(c.offset - o2) >= 3) b = std::max(b, c.agreeing);
    if (a2 >= 3 * b) return Placement::exact(o2);
    if (std::llabs(o2 - t) > (t > 399 ? t / 50 : 8)) return std::nullopt;
    if (100 * a2 >= 115 * b) return Placement::exact(o2);
    return std::nullopt;
}

std::optional<Placement> ProvenEngine::travelNear(std::int64_t t, const FrameRef& A, const FrameRef& B, bool tight) {
    if (tight && A.sameSize(B)) {
        const std::int64_t d = t > 319 ? t / 20 + 2 : 18;
        std::int64_t lo = t - d;
        if (lo <= 4) lo = 4;
        const std::int64_t hi = std::min(t + d, (9 * A.height) / 10);
        if (lo < hi) {
            const auto candidates = sortedCandidates(A, B, lo, hi);
            if (!candidates.empty() && candidates.front().ratio >= 0.97) {
                const TravelCandidate& best = candidates.front();
                bool rival = false;
                for (std::size_t i = 1; i < candidates.size() && !rival; ++i)
                    rival = std::llabs(candidates[i].offset - best.offset) >= 3 && candidates[i].ratio >= best.ratio - 0.002;
                if (!rival) return Placement::exact(best.offset);
            }
        }
    }
    return measureTravel(t, A, B);
}

double ProvenEngine::shiftAgreement(const FrameRef& A, const FrameRef& B, std::int64_t d) {
    if (d < 0 || d >= B.height - 16 || !A.sameSize(B)) return 0;
    const std::int64_t W = A.width, H = A.height;
    if (H - d < 1) return 1;
    std::int64_t counted = 0, agreeing = 0;
    for (std::int64_t e = 0; e < H - d; e += 2) {
        const std::uint8_t* a = A.row(e + d);
        const std::uint8_t* b = B.row(e);
        std::int64_t x = 1;
#if defined(__SSE2__)
        // Eight pixels a step: the odd columns and their left neighbours split out of two loads.
        for (; x + 7 <= W; x += 8) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (x - 1) * 4));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + (x + 3) * 4));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + (x - 1) * 4));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + (x + 3) * 4));
            auto odd = [](__m128i lo, __m128i hi) {
                return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
            };
            auto left = [](__m128i lo, __m128i hi) {
                return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
            };
            const __m128i p = odd(a0, a1), q = odd(b0, b1);
            const __m128i flat = _mm_and_si128(_mm_cmpeq_epi32(p, left(a0, a1)), _mm_cmpeq_epi32(q, left(b0, b1)));
            const int flatBits = _mm_movemask_ps(_mm_castsi128_ps(flat));
            const int matchBits = ~_mm_movemask_ps(_mm_castsi128_ps(px::differLanes(p, q))) & 15;
            counted += std::popcount(static_cast<unsigned>(~(flatBits & matchBits) & 15));
            agreeing += std::popcount(static_cast<unsigned>(matchBits & ~flatBits & 15));
        }
#endif
        for (; x < W; x += 2) {
            const std::uint32_t p = px::at(a, x), q = px::at(b, x);
            const bool flat = p == px::at(a, x - 1) && q == px::at(b, x - 1);
            if (flat && p == q) continue;
            const bool match = p == q || !differs(p, q);
            if (flat && match) continue;
            ++counted;
            if (match) ++agreeing;
        }
    }
    return counted ? static_cast<double>(agreeing) / static_cast<double>(counted) : 1.0;
}

double ProvenEngine::meanDifference(const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B)) return 1.0;
    std::int64_t total = 0, count = 0;
    for (std::int64_t r = 0; r < A.height; r += 4) {
        const std::uint8_t* a = A.row(r);
        const std::uint8_t* b = B.row(r);
        for (std::int64_t x = 0; x < A.width; x += 4) {
            total += px::diff(px::at(a, x), px::at(b, x));
            ++count;
        }
    }
    return count ? static_cast<double>(total) / (765.0 * static_cast<double>(count)) : 0.0;
}

bool ProvenEngine::isMostlyFlat(const FrameRef& f, std::int64_t from, std::int64_t end) {
    std::int64_t counted = 0, varied = 0;
    for (std::int64_t r = 0; r < f.height; r += 4) {
        ++counted;
        if (from >= end) continue;
        const std::uint8_t* row = f.row(r);
        const std::uint32_t base = px::at(row, from);
        for (std::int64_t x = from; x < end; x += 6)
            if (differs(px::at(row, x), base)) {
                ++varied;
                break;
            }
    }
    return counted > 2 * varied;
}

bool ProvenEngine::isBlank(const FrameRef& cut, const FixedColumns* columns) {
    std::int64_t from = 0, end = cut.width;
    if (columns) {
        from = columns->leftBandWidth();
        const Range right = columns->rightBand();
        end = right.isEmpty() ? cut.width : columns->width() - right.count();
    }
    end = std::min(end, cut.width);
    if (end - from <= 32) return false;
    return isMostlyFlat(cut, from, end);
}

} // namespace quillora::scrolling

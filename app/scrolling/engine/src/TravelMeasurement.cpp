// Travel measurement.
#include "quillora/scrolling/ProvenEngine.h"

#include "Pixels.h"
#include "quillora/platform/OwnedThreads.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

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

// The least and the greatest red, green and blue of each band of each row in [from, to) (packed
// as a pixel is, alpha left out). Against a band of one colour they settle most comparisons of
// two bands at once: a channel of the other band that strays more than 12 from that colour makes
// a pixel that differs, and channels that together stray no more than 12 make none. Most of a
// page's bands are margins, blank lines and blocks of one colour, and an offset is sampled across
// hundreds of candidates.
struct BandRanges {
    std::int64_t from = 0;
    std::vector<std::uint32_t> least, greatest; // 16 a row
    bool has(std::int64_t y) const { return y >= from && (y - from) * 16 < static_cast<std::int64_t>(least.size()); }
};

BandRanges bandRanges(const FrameRef& F, const Bands& bands, std::int64_t from, std::int64_t to) {
    BandRanges out;
    out.from = std::max<std::int64_t>(from, 0);
    const std::int64_t end = std::min<std::int64_t>(to, F.height);
    if (end <= out.from) return out;
    out.least.assign(static_cast<std::size_t>(end - out.from) * 16, 0);
    out.greatest.assign(static_cast<std::size_t>(end - out.from) * 16, 0);
    for (std::int64_t y = out.from; y < end; ++y) {
        const std::uint8_t* row = F.row(y);
        const std::size_t at = static_cast<std::size_t>(y - out.from) * 16;
        for (std::int64_t k = 0; k < 16; ++k) {
            const std::int64_t x0 = bands.x0[k], x1 = bands.x1[k];
            if (x1 <= x0) continue;
            std::uint32_t lo = px::at(row, x0) & 0xFFFFFFu, hi = lo;
            std::int64_t x = x0 + 1;
#if defined(__SSE2__)
            if (x + 4 <= x1) {
                __m128i l = _mm_set1_epi32(static_cast<int>(lo)), h = l;
                for (; x + 4 <= x1; x += 4) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 4));
                    l = _mm_min_epu8(l, v);
                    h = _mm_max_epu8(h, v);
                }
                // Fold the four lanes into one.
                l = _mm_min_epu8(l, _mm_shuffle_epi32(l, _MM_SHUFFLE(1, 0, 3, 2)));
                l = _mm_min_epu8(l, _mm_shuffle_epi32(l, _MM_SHUFFLE(2, 3, 0, 1)));
                h = _mm_max_epu8(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
                h = _mm_max_epu8(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
                lo = static_cast<std::uint32_t>(_mm_cvtsi128_si32(l)) & 0xFFFFFFu;
                hi = static_cast<std::uint32_t>(_mm_cvtsi128_si32(h)) & 0xFFFFFFu;
            }
#endif
            for (; x < x1; ++x) {
                const std::uint32_t v = px::at(row, x);
                for (int c = 0; c < 24; c += 8) {
                    const std::uint32_t ch = (v >> c) & 255u;
                    if (ch < ((lo >> c) & 255u)) lo = (lo & ~(255u << c)) | (ch << c);
                    if (ch > ((hi >> c) & 255u)) hi = (hi & ~(255u << c)) | (ch << c);
                }
            }
            out.least[at + static_cast<std::size_t>(k)] = lo;
            out.greatest[at + static_cast<std::size_t>(k)] = hi;
        }
    }
    return out;
}

// Whether two bands at the same columns disagree (some pair of pixels differs by more than 12),
// told by their ranges where one band is of one colour: 1 yes, 0 no, -1 the ranges cannot tell.
inline int rangesDisagree(std::uint32_t leastA, std::uint32_t greatestA, std::uint32_t leastB, std::uint32_t greatestB) {
    const bool oneA = leastA == greatestA, oneB = leastB == greatestB;
    if (oneA && oneB) return differs(leastA, leastB) ? 1 : 0;
    if (!oneA && !oneB) return -1;
    const std::uint32_t colour = oneA ? leastA : leastB;
    const std::uint32_t lo = oneA ? leastB : leastA, hi = oneA ? greatestB : greatestA;
    int stray = 0;
    for (int c = 0; c < 24; c += 8) {
        const int v = static_cast<int>((colour >> c) & 255u);
        const int below = v - static_cast<int>((lo >> c) & 255u), above = static_cast<int>((hi >> c) & 255u) - v;
        // One pixel holds this channel's extreme: more than 12 away is a difference by itself.
        if (below > 12 || above > 12) return 1;
        stray += std::max(0, std::max(below, above));
    }
    return stray <= 12 ? 0 : -1;
}

// A range of this many offsets or more is searched on several threads, at most this many.
constexpr std::int64_t candidateThreadMinimum = 96;
constexpr int candidateThreadMost = 4;

// Which bands of each row of A are textured (some pixel differs from the band's first by more
// than 12), one bit a band: told by the band's ranges where they can, else pixel by pixel. A row's
// bands are the same whatever offset they are sampled at, so they are looked at once for all
// offsets (from the first row `ranges` hold, the least offset: no row above it is sampled).
std::vector<std::uint16_t> texturedBands(const FrameRef& A, const Bands& bands, const BandRanges& ranges) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(A.height), 0);
    for (std::int64_t y = ranges.from; ranges.has(y); ++y) {
        const std::uint8_t* a = A.row(y);
        const std::size_t at = static_cast<std::size_t>(y - ranges.from) * 16;
        std::uint16_t bits = 0;
        for (std::int64_t k = 0; k < 16; ++k) {
            const std::int64_t x0 = bands.x0[k], x1 = bands.x1[k];
            if (x1 <= x0) continue;
            const std::uint32_t colour = px::at(a, x0) & 0xFFFFFFu;
            const int told = rangesDisagree(colour, colour, ranges.least[at + k], ranges.greatest[at + k]);
            if (told > 0 || (told < 0 && px::bandTextured(a, x0, x1))) bits = static_cast<std::uint16_t>(bits | (1u << k));
        }
        out[static_cast<std::size_t>(y)] = bits;
    }
    return out;
}

// Bits set in the low four bits of v: the hardware's count is not part of every x86-64.
inline int bitsIn4(unsigned v) {
    static constexpr std::uint8_t count[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return count[v & 15];
}
inline int bitsIn16(std::uint16_t v) { return bitsIn4(v) + bitsIn4(v >> 4) + bitsIn4(v >> 8) + bitsIn4(v >> 12); }

// Band sampling of one offset; a candidate when it has at least 32 samples. A band where the
// frames disagree is a sample; one where they agree is a sample, and an agreeing one, when it is
// textured; an agreeing flat band says nothing.
std::optional<TravelCandidate> sampleOffset(const FrameRef& A, const FrameRef& B, std::int64_t o, const Bands& bands,
                                            const std::vector<std::uint16_t>& textured, const BandRanges& rangesA,
                                            const BandRanges& rangesB) {
    const std::int64_t W = A.width, H = A.height;
    if (H - o < 1 || o < 0) return std::nullopt;
    std::int64_t samples = 0, agreeing = 0;
    for (std::int64_t r = 0; r < H - o; r += 3) {
        const std::uint8_t* a = A.row(r + o);
        const std::uint8_t* b = B.row(r);
        const std::uint16_t tex = textured[static_cast<std::size_t>(r + o)];
        const bool ranged = rangesA.has(r + o) && rangesB.has(r);
        const std::size_t atA = ranged ? static_cast<std::size_t>(r + o - rangesA.from) * 16 : 0;
        const std::size_t atB = ranged ? static_cast<std::size_t>(r - rangesB.from) * 16 : 0;
        // Rows whose bands differ in their ranges cannot be equal; rows of bands of one colour
        // each, the same in both, add nothing whether or not their alpha is equal too.
        bool mayBeEqual = true;
        if (ranged) {
            const std::uint32_t *leastA = &rangesA.least[atA], *greatestA = &rangesA.greatest[atA];
            const std::uint32_t *leastB = &rangesB.least[atB], *greatestB = &rangesB.greatest[atB];
            bool sameRanges = true, oneColour = true;
            for (int k = 0; k < 16; ++k) {
                sameRanges = sameRanges && leastA[k] == leastB[k] && greatestA[k] == greatestB[k];
                oneColour = oneColour && leastA[k] == greatestA[k];
            }
            mayBeEqual = sameRanges;
            if (sameRanges && oneColour) continue;
        }
        // Equal rows (most of a page's margins and blank lines) agree in every band.
        if (mayBeEqual && std::memcmp(a, b, static_cast<std::size_t>(W) * 4) == 0) {
            const int n = bitsIn16(tex);
            samples += n;
            agreeing += n;
            continue;
        }
        for (std::int64_t k = 0; k < 16; ++k) {
            const std::int64_t x0 = bands.x0[k], x1 = bands.x1[k];
            if (x1 <= x0) continue;
            const int told = ranged ? rangesDisagree(rangesA.least[atA + k], rangesA.greatest[atA + k], rangesB.least[atB + k],
                                                     rangesB.greatest[atB + k])
                                    : -1;
            if (told > 0 || (told < 0 && bandDisagrees(a, b, x0, x1))) ++samples;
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
    // Rows of A from the least offset down, of B from its top to above the least offset's end.
    const BandRanges rangesA = bandRanges(A, bands, lo, A.height);
    const BandRanges rangesB = bandRanges(B, bands, 0, B.height - lo);
    const auto textured = texturedBands(A, bands, rangesA);
    // Each offset is sampled on its own: a long range is shared among a few threads, every one
    // joined before this returns (a join's wide search is on the path to the next step; on a
    // busy machine more threads also get it more of the machine). Laid back in offset order, the
    // candidates are those one thread finds.
    const std::int64_t count = hi - lo + 1;
    const int threads = count >= candidateThreadMinimum ? std::min(candidateThreadMost, static_cast<int>(platform::usableCores())) : 1;
    if (threads <= 1) {
        for (std::int64_t o = lo; o <= hi; ++o)
            if (auto c = sampleOffset(A, B, o, bands, textured, rangesA, rangesB)) out.push_back(*c);
    } else {
        std::vector<std::vector<TravelCandidate>> parts(static_cast<std::size_t>(threads));
        platform::runOnThreads(threads, static_cast<int>(count), [&](int i, int worker) {
            if (auto c = sampleOffset(A, B, lo + i, bands, textured, rangesA, rangesB)) parts[static_cast<std::size_t>(worker)].push_back(*c);
        });
        for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        std::sort(out.begin(), out.end(), [](const TravelCandidate& a, const TravelCandidate& b) { return a.offset < b.offset; });
    }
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

namespace {
// The sampled rows are every third: a shift a row or two off the best may agree with them as well
// (a stroke of a glyph is the same a row lower). Where one does, the frames' exact agreement
// decides between them, or nothing does; the first of the tie in the candidates' order is no
// answer (it laid a row twice or left one out, and the join counted as proven).
std::optional<std::int64_t> withoutNearTie(const std::vector<TravelCandidate>& candidates, const FrameRef& A, const FrameRef& B) {
    const TravelCandidate& best = candidates.front();
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::int64_t apart = std::llabs(candidates[i].offset - best.offset);
        if (apart >= 1 && apart <= 2 && candidates[i].ratio >= best.ratio - 0.002)
            return ProvenEngine::singledOut(A, B, best.offset - 2, best.offset + 2);
    }
    return best.offset;
}
} // namespace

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
    if (best.ratio >= 0.97) {
        if (rivalAtLeast(best.ratio - 0.002)) return Placement::ambiguous();
        const auto single = withoutNearTie(candidates, A, B);
        return single ? Placement::exact(*single) : Placement::ambiguous();
    }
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
                if (!rival)
                    if (const auto single = withoutNearTie(candidates, A, B)) return Placement::exact(*single);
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
            counted += bitsIn4(static_cast<unsigned>(~(flatBits & matchBits)));
            agreeing += bitsIn4(static_cast<unsigned>(matchBits & ~flatBits));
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

std::optional<std::int64_t> ProvenEngine::singledOut(const FrameRef& a, const FrameRef& b, std::int64_t from, std::int64_t to) {
    if (!a.sameSize(b)) return std::nullopt;
    // The best agreement within the range; a tie is no answer (the frames tell no one travel).
    std::int64_t best = 0;
    double at = 0;
    bool tie = false;
    for (std::int64_t t = std::max<std::int64_t>(from, 1); t <= to; ++t) {
        const double agreement = shiftAgreement(a, b, t);
        if (agreement > at) {
            at = agreement;
            best = t;
            tie = false;
        } else if (agreement == at) {
            tie = true;
        }
    }
    if (best < 1 || tie || at < 0.97) return std::nullopt;
    // It must stand out from the shifts a row or two either way, also those past the range.
    for (std::int64_t d = 1; d <= 2; ++d)
        if (shiftAgreement(a, b, best - d) >= at || shiftAgreement(a, b, best + d) >= at) return std::nullopt;
    return best;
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

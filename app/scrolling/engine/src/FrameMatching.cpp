// Frame matching.
#include "quillora/scrolling/FrameMatching.h"

#include "Pixels.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>

namespace quillora::scrolling {
namespace {

// Compares two equally sized frames of a scrolling area and works out how far the content moved
// between them. matchFrames drives the work: matchFrameLines gives it a difference curve over all
// offsets for each of 20 regions, it picks the offset the moving regions share, refines it, checks
// for sideways motion and lets the regions vote. Row q of the second frame is compared with row q
// + T of the first, so T is the distance the content travelled towards the start. findDetailBand
// and cutToDetailBand stand apart and narrow a pair of frames to the strip holding detail.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pixel access along and across the axis.
struct AxisView {
    const std::uint8_t* pixels;
    std::int64_t along;  // L
    std::int64_t across; // X
    std::int64_t alongStride;
    std::int64_t acrossStride;

    // Vertical scrolling makes rows the along direction, so one step along is a whole frame width
    // of pixels; horizontal scrolling swaps the strides. The view only borrows the pixel pointer,
    // so the frame's pixels must outlive it.
    AxisView(const FrameRef& f, ScrollAxis axis)
        : pixels(f.pixels), along(axis == ScrollAxis::vertical ? f.height : f.width),
          across(axis == ScrollAxis::vertical ? f.width : f.height), alongStride(axis == ScrollAxis::vertical ? f.width : 1),
          acrossStride(axis == ScrollAxis::vertical ? 1 : f.width) {}

    // Strides count pixels, hence the factor of four for bytes. There is no bounds check: callers
    // keep a below along and c below across.
    std::uint32_t at(std::int64_t a, std::int64_t c) const { return px::load(pixels + (a * alongStride + c * acrossStride) * 4); }
};

// Sample positions with the band each belongs to. Positions grow strictly and bands never
// decrease, which matchFrameLines relies on to stop early and to treat a band as one run.
struct Grid {
    std::int64_t n = 0, m = 0;
    std::vector<std::int64_t> alongPos, alongBand, acrossPos, acrossBand;
};

// Samples sit at the centres of equal cells: with L = 960 there are 96 cells of 10 rows and the
// positions are 5, 15, 25 and so on. A side shorter than the cap is sampled at every position.
Grid makeGrid(std::int64_t L, std::int64_t X) {
    Grid g;
    g.n = std::min<std::int64_t>(L, 96);
    g.m = std::min<std::int64_t>(X, 48);
    for (std::int64_t i = 0; i < g.n; ++i) {
        g.alongPos.push_back(std::min<std::int64_t>(L - 1, static_cast<std::int64_t>((i + 0.5) / g.n * L)));
        g.alongBand.push_back(4 * i / g.n);
    }
    for (std::int64_t k = 0; k < g.m; ++k) {
        g.acrossPos.push_back(std::min<std::int64_t>(X - 1, static_cast<std::int64_t>((k + 0.5) / g.m * X)));
        // With 48 samples the five bands get 10, 10, 9, 10 and 9 of them, so code that needs a
        // band's size must count it rather than assume m / 5.
        g.acrossBand.push_back(5 * k / g.m);
    }
    return g;
}

// Index of the smallest finite value (lowest on ties); -1 when none is finite.
std::int64_t argminFinite(const double* values, std::int64_t count) {
    std::int64_t best = -1;
    for (std::int64_t i = 0; i < count; ++i)
        if (std::isfinite(values[i]) && (best < 0 || values[i] < values[best])) best = i;
    return best;
}

// Distinct minimum of a curve: its argmin, provided every finite value more than 2 away exceeds it
// by more than 0.005.
std::optional<std::int64_t> distinctMinimum(const double* values, std::int64_t count) {
    std::int64_t a = argminFinite(values, count);
    if (a < 0) return std::nullopt;
    // Neighbours within 2 are left out because a true minimum is usually flanked by values nearly
    // as low. With 0.020 at offset 7 and 0.024 at offset 12 the gap is only 0.004, so the result
    // is empty. If nothing finite lies further away, this stays infinite and the minimum counts as
    // distinct.
    double other = kInf;
    for (std::int64_t i = 0; i < count; ++i)
        if (std::llabs(i - a) > 2 && std::isfinite(values[i])) other = std::min(other, values[i]);
    if (other - values[a] > 0.005) return a;
    return std::nullopt;
}

} // namespace

const char* toString(FrameMatchError error) {
    switch (error) {
    case FrameMatchError::noReliableMotion: return "noReliableMotion";
    case FrameMatchError::ambiguousMotion: return "ambiguousMotion";
    case FrameMatchError::crossAxisMotion: return "crossAxisMotion";
    case FrameMatchError::outputLimitExceeded: return "outputLimitExceeded";
    }
    // Reached only for a value outside the enumeration; the switch has no default, so compilers
    // can still warn about an unhandled enumerator.
    return "noReliableMotion";
}

const char* description(FrameMatchError error) {
    switch (error) {
    case FrameMatchError::noReliableMotion: return "The area doesn't scroll. Click inside the page or table and start again.";
    case FrameMatchError::ambiguousMotion: return "Frames couldn't be aligned.";
    case FrameMatchError::crossAxisMotion: return "Frames couldn't be aligned.";
    case FrameMatchError::outputLimitExceeded: return "The scrolling image reached the configured size limit.";
    }
    return "";
}

// The user-facing sentence becomes what(), while the error code is kept separately for callers
// that must tell apart the two errors sharing one sentence.
FrameMatchException::FrameMatchException(FrameMatchError error) : std::runtime_error(description(error)), error_(error) {}

// Finds the range across the axis that holds all columns with visible variation, and returns it
// only when it is narrower than a third of the frame. A column counts as detail when its
// brightness varies along the axis, so evenly coloured columns are passed over. Frames under 40
// along or 60 across give no band.
std::optional<Range> findDetailBand(const FrameRef& frame, ScrollAxis axis) {
    AxisView v(frame, axis);
    const std::int64_t L = v.along, X = v.across;
    if (L < 40 || X < 60) return std::nullopt;
    // Keeps the number of samples a column in the hundreds: L = 1000 gives a step of 3 and 334
    // samples.
    const std::int64_t s = L >= 300 ? L / 300 : 1;
    // Columns are evaluated in order, in blocks of 16 read row by row (cache friendly), so that
    // the walk can stop as soon as the detail is known not to be narrow.
    std::int64_t samples = 0;
    for (std::int64_t a = 0; a < L; a += s) ++samples;
    std::int64_t f = -1, g = -1;
    std::int64_t sum[16], sq[16];
    for (std::int64_t e0 = 0; e0 < X; e0 += 16) {
        const std::int64_t count = std::min<std::int64_t>(16, X - e0);
        std::fill(sum, sum + 16, 0);
        std::fill(sq, sq + 16, 0);
        for (std::int64_t a = 0; a < L; a += s)
            for (std::int64_t j = 0; j < count; ++j) {
                const std::int64_t b = px::sum3(v.at(a, e0 + j));
                sum[j] += b;
                sq[j] += b * b;
            }
        for (std::int64_t j = 0; j < count; ++j) {
            const std::int64_t e = e0 + j;
            const double mean = static_cast<double>(sum[j]) / 765.0 / samples;
            const double meanSq = static_cast<double>(sq[j]) / (765.0 * 765.0) / samples;
            // Standard deviation from the mean and the mean of squares, on a 0 to 1 scale.
            // Rounding can push the variance of a flat column slightly below zero, and the clamp
            // keeps the square root from returning NaN, which would slip past the next test.
            const double sd = std::sqrt(std::max(0.0, meanSq - mean * mean));
            if (sd < 0.015) continue;
            if (f < 0) f = e;
            // 17 is the detail column itself plus the margins of 8 on either side. With X = 1200
            // the walk ends once detail columns lie 383 or more apart, since the band would then
            // reach 400.
            if (3 * (e - f + 17) >= X) return std::nullopt;
            g = e;
        }
    }
    if (f < 0) return std::nullopt;
    // The end is exclusive, so g + 9 leaves 8 columns after the last detail column. Both ends are
    // clamped to the frame.
    const std::int64_t start = std::max<std::int64_t>(0, f - 8), end = std::min<std::int64_t>(X, g + 9);
    if (3 * (end - start) >= X) return std::nullopt;
    return Range{start, end};
}

// The band is found in the first frame alone and the same rectangle is cut from both, so the two
// crops stay aligned across the axis. They keep their full length along it, which leaves scroll
// offsets measured on the crops valid for the whole frames.
std::optional<DetailBandCut> cutToDetailBand(const CaptureFrame& first, const CaptureFrame& second, ScrollAxis axis) {
    if (first.width != second.width || first.height != second.height) return std::nullopt;
    auto band = findDetailBand(first, axis);
    if (!band) return std::nullopt;
    Rect r = axis == ScrollAxis::vertical
                 ? Rect{static_cast<double>(band->lower), 0, static_cast<double>(band->count()), static_cast<double>(first.height)}
                 : Rect{0, static_cast<double>(band->lower), static_cast<double>(first.width), static_cast<double>(band->count())};
    auto a = first.crop(r);
    auto b = second.crop(r);
    if (!a || !b) return std::nullopt;
    return DetailBandCut{band->lower, band->upper, std::move(*a), std::move(*b)};
}

// Builds the table by trying every offset from 0 to maxOffset: each sample row of the second frame
// is compared with the row t further on in the first, and the differences are gathered for each
// region. The first frame therefore needs samples at all L positions, the second only at its n
// grid rows. Both frames must have the same size, because the grid and all positions come from the
// first.
RegionTable matchFrameLines(const FrameRef& first, const FrameRef& second, ScrollAxis axis, std::int64_t maxOffset) {
    AxisView v1(first, axis), v2(second, axis);
    const std::int64_t L = v1.along, X = v1.across;
    const Grid grid = makeGrid(L, X);
    const std::int64_t n = grid.n, m = grid.m;
    RegionTable table;
    table.maxOffset = std::max<std::int64_t>(maxOffset, 0);
    const std::size_t cells = 20 * static_cast<std::size_t>(table.maxOffset + 1);
    // Six accumulators a cell: difference, count, brightness and squared brightness of both pixels.
    // Every cell is written below before it is read, so the buffer is kept by the thread between
    // matches and not cleared (at 2560x1800 it is over a megabyte).
    thread_local std::vector<std::int64_t> accumulators;
    if (accumulators.size() < cells * 6) accumulators.resize(cells * 6);
    std::int64_t* acc = accumulators.data();

    // Channels of the first frame's samples at every along-position and of the second frame's at the
    // sample rows, as separate byte arrays so that the differences vectorise; brightness sums per
    // across-band are taken once per position instead of once per offset.
    // Each channel's run of samples is padded with zeros to whole 16-byte blocks (equal in both
    // frames, so they add nothing to a difference).
    const std::int64_t ms = (m + 15) / 16 * 16;
    std::vector<std::uint8_t> c1(static_cast<std::size_t>(L * ms * 3)), c2(static_cast<std::size_t>(n * ms * 3));
    std::vector<std::int64_t> f1Bright(static_cast<std::size_t>(L * 5 * 2), 0), s2Bright(static_cast<std::size_t>(n * 5 * 2), 0);
    auto fill = [&](const AxisView& v, std::int64_t along, std::uint8_t* ch, std::int64_t* bright) {
        for (std::int64_t k = 0; k < m; ++k) {
            const std::uint32_t px = v.at(along, grid.acrossPos[k]);
            ch[k] = static_cast<std::uint8_t>(px);
            ch[ms + k] = static_cast<std::uint8_t>(px >> 8);
            ch[2 * ms + k] = static_cast<std::uint8_t>(px >> 16);
            const std::int64_t b = px::sum3(px);
            bright[grid.acrossBand[k] * 2] += b;
            bright[grid.acrossBand[k] * 2 + 1] += b * b;
        }
    };
    for (std::int64_t p = 0; p < L; ++p) fill(v1, p, &c1[static_cast<std::size_t>(p * ms * 3)], &f1Bright[static_cast<std::size_t>(p * 10)]);
    for (std::int64_t i = 0; i < n; ++i)
        fill(v2, grid.alongPos[i], &c2[static_cast<std::size_t>(i * ms * 3)], &s2Bright[static_cast<std::size_t>(i * 10)]);
    // The across-bands are contiguous runs of samples.
    std::int64_t bandStart[6] = {0, 0, 0, 0, 0, m};
    // Walking backwards leaves the lowest sample index of each band as the last one written.
    for (std::int64_t k = m - 1; k >= 0; --k) bandStart[grid.acrossBand[k]] = k;
    // Going downwards means the next band is already settled. With m = 3 only bands 0, 1 and 3
    // have samples, and the starts become 0, 1, 2, 2, 3, 3, so bands 2 and 4 span nothing.
    for (int b = 4; b >= 1; --b)
        if (bandStart[b] == 0) bandStart[b] = bandStart[b + 1]; // a band without samples is empty
    std::int64_t bandCount[5];
    for (int b = 0; b < 5; ++b) bandCount[b] = bandStart[b + 1] - bandStart[b];

#if defined(__SSE2__)
    // Each across-band's samples as byte masks over the 16-byte blocks they fall in: a band's sum
    // of differences is then the sum of absolute differences of the masked blocks, three channels.
    const std::int64_t blocks = ms / 16;
    struct BandBlock {
        int band;
        std::int64_t block;
        __m128i mask;
    };
    std::vector<BandBlock> bandBlocks;
    for (int ab = 0; ab < 5; ++ab)
        for (std::int64_t j = 0; j < blocks; ++j) {
            alignas(16) std::uint8_t bytes[16];
            bool any = false;
            for (std::int64_t q = 0; q < 16; ++q) {
                const std::int64_t k = 16 * j + q;
                const bool in = k >= bandStart[ab] && k < bandStart[ab + 1];
                bytes[q] = in ? 0xff : 0;
                any = any || in;
            }
            if (any) bandBlocks.push_back({ab, j, _mm_load_si128(reinterpret_cast<const __m128i*>(bytes))});
        }
#else
    std::vector<std::uint16_t> d(static_cast<std::size_t>(m));
#endif
    for (std::int64_t t = 0; t <= table.maxOffset; ++t) {
        std::int64_t local[20][6] = {};
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t p = grid.alongPos[i] + t;
            // Sample rows pushed past the end of the first frame have no partner. The later
            // along-bands therefore lose samples first as t grows, which is why each cell keeps
            // its own count.
            if (p >= L) break; // along-positions only grow
            const std::int64_t band = grid.alongBand[i];
            const std::uint8_t* a = &c1[static_cast<std::size_t>(p * ms * 3)];
            const std::uint8_t* b = &c2[static_cast<std::size_t>(i * ms * 3)];
            std::int64_t sums[5] = {};
#if defined(__SSE2__)
            {
                // Nine blocks are enough because the grid takes at most 48 samples across: three
                // blocks for each of three channels. Raising that cap in makeGrid requires a
                // larger array here.
                __m128i diff[9];
                for (std::int64_t c = 0; c < 3; ++c)
                    for (std::int64_t j = 0; j < blocks; ++j) {
                        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c * ms + 16 * j));
                        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c * ms + 16 * j));
                        diff[c * blocks + j] = px::byteDistances(va, vb);
                    }
                for (const BandBlock& bb : bandBlocks) {
                    __m128i s = _mm_sad_epu8(_mm_and_si128(diff[bb.block], bb.mask), _mm_setzero_si128());
                    s = _mm_add_epi64(s, _mm_sad_epu8(_mm_and_si128(diff[blocks + bb.block], bb.mask), _mm_setzero_si128()));
                    s = _mm_add_epi64(s, _mm_sad_epu8(_mm_and_si128(diff[2 * blocks + bb.block], bb.mask), _mm_setzero_si128()));
                    // The instruction leaves one partial sum in each 64-bit half; both are added.
                    // Each is at most 8 * 255 * 3 = 6120, so reading the low 32 bits loses
                    // nothing.
                    sums[bb.band] += _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
                }
            }
#else
            for (std::int64_t k = 0; k < m; ++k) {
                const int dr = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
                const int dg = a[ms + k] > b[ms + k] ? a[ms + k] - b[ms + k] : b[ms + k] - a[ms + k];
                const int db = a[2 * ms + k] > b[2 * ms + k] ? a[2 * ms + k] - b[2 * ms + k] : b[2 * ms + k] - a[2 * ms + k];
                d[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(dr + dg + db);
            }
            for (int ab = 0; ab < 5; ++ab)
                for (std::int64_t k = bandStart[ab]; k < bandStart[ab + 1]; ++k) sums[ab] += d[static_cast<std::size_t>(k)];
#endif
            const std::int64_t* fb = &f1Bright[static_cast<std::size_t>(p * 10)];
            const std::int64_t* sb = &s2Bright[static_cast<std::size_t>(i * 10)];
            for (int ab = 0; ab < 5; ++ab) {
                const std::int64_t sum = sums[ab];
                std::int64_t* cell = local[band * 5 + ab];
                cell[0] += sum;
                cell[1] += bandCount[ab];
                cell[2] += fb[ab * 2];
                cell[3] += fb[ab * 2 + 1];
                cell[4] += sb[ab * 2];
                cell[5] += sb[ab * 2 + 1];
            }
        }
        // All 20 regions are written for each offset, including those that got no samples, since
        // the reused buffer may still hold values from an earlier match.
        for (int r = 0; r < 20; ++r)
            for (int j = 0; j < 6; ++j) acc[table.cell(r, t) * 6 + j] = local[r][j];
    }

    // About a quarter of a full region's samples. With a 96 by 48 grid this is 24 * 9 / 4 = 54, so
    // a region with 10 samples a row needs 6 of its 24 rows to overlap.
    table.minimumCount = std::max<std::int64_t>(16, (n / 4) * (m / 5)) / 4;
    table.sum.assign(cells, 0);
    table.count.assign(cells, 0);
    table.mean.assign(cells, kInf);
    table.textured.assign(cells, false);
    for (std::size_t c = 0; c < cells; ++c) {
        const std::int64_t* a = &acc[c * 6];
        const std::int64_t count = a[1];
        table.sum[c] = static_cast<double>(a[0]) / 765.0;
        table.count[c] = count;
        // Cells with too few samples keep an infinite mean, so searches for a minimum skip them
        // instead of trusting a handful of pixels.
        if (count >= table.minimumCount && count > 0) table.mean[c] = table.sum[c] / static_cast<double>(count);
        if (count > 0) {
            auto sd = [count](std::int64_t s, std::int64_t q) {
                const double mean = static_cast<double>(s) / 765.0 / count;
                const double meanSq = static_cast<double>(q) / (765.0 * 765.0) / count;
                return std::sqrt(std::max(0.0, meanSq - mean * mean));
            };
            // Detail in either frame is enough. A flat region matches itself at almost any offset
            // and would otherwise count as evidence for all of them.
            table.textured[c] = std::max(sd(a[2], a[3]), sd(a[4], a[5])) >= 0.015;
        }
    }
    return table;
}

// Holds the along offset T fixed and tries shifts of up to d either way across the axis, sampling
// roughly 48 rows by 24 columns. The returned difference is per channel on a 0 to 255 scale,
// unlike the 0 to 1 scale of the region table, and is infinite when nothing could be compared.
CrossAxisShift crossAxisShift(const FrameRef& first, const FrameRef& second, ScrollAxis axis, std::int64_t T,
                              std::int64_t shiftLimit) {
    AxisView v1(first, axis), v2(second, axis);
    const std::int64_t L = v1.along, X = v1.across;
    const std::int64_t d = std::min(X / 4, shiftLimit);
    if (d <= 0) return {0, kInf};
    auto differenceAt = [&](std::int64_t s) -> std::optional<double> {
        if (L - T < 1) return std::nullopt;
        const std::int64_t st = std::max<std::int64_t>(1, (L - T) / 48);
        // Limits c so that both c and c + s stay inside the frame: s = -5 starts at 5, s = 5 ends
        // at X - 5.
        const std::int64_t c0 = std::max<std::int64_t>(0, -s), c1 = std::min(X - s, X);
        if (c1 <= c0) return std::nullopt;
        const std::int64_t step = std::max<std::int64_t>(1, (c1 - c0) / 24);
        std::int64_t total = 0, pairs = 0;
        for (std::int64_t q = 0; q < L - T; q += st)
            for (std::int64_t c = c0; c < c1; c += step) {
                total += px::diff(v1.at(q + T, c + s), v2.at(q, c));
                ++pairs;
            }
        if (pairs == 0) return std::nullopt;
        return static_cast<double>(total) / (3.0 * static_cast<double>(pairs));
    };
    auto base = differenceAt(0);
    if (!base) return {0, kInf};
    std::int64_t bestShift = 0;
    double best = kInf;
    for (std::int64_t s = -d; s <= d; ++s) {
        if (s == 0) continue;
        auto value = differenceAt(s);
        if (value && *value < best) {
            best = *value;
            bestShift = s;
        }
    }
    // A shift must beat no shift by 2 levels and also by a quarter. From a base of 10, a best of 7
    // is taken while 7.8 is not; the first condition matters for small bases, where a quarter is
    // mere noise.
    if (bestShift != 0 && best <= *base - 2 && best <= 0.75 * *base) return {bestShift, best};
    return {0, *base};
}

// Returns the offset with its confidence and region votes, or throws FrameMatchException with the
// reason. Later steps depend on earlier ones: the pooled curve uses the moving regions, and
// everything from step 6 on uses the refined T.
FrameMatch matchFrames(const FrameRef& first, const FrameRef& second, ScrollAxis axis, std::int64_t offsetCap,
                       double minimumConfidence) {
    // 1. Sizes.
    if (!first.sameSize(second)) throw FrameMatchException(FrameMatchError::noReliableMotion);
    AxisView v1(first, axis), v2(second, axis);
    const std::int64_t L = v1.along, X = v1.across;
    // At least a quarter of the frame must overlap, so L = 1000 allows offsets up to 750.
    const std::int64_t maxOffset = std::min(3 * L / 4, offsetCap);
    if (maxOffset < 2) throw FrameMatchException(FrameMatchError::noReliableMotion);

    // 2. Statistics.
    const RegionTable table = matchFrameLines(first, second, axis, maxOffset);
    const std::int64_t offsets = maxOffset + 1;
    const std::int64_t g = table.minimumCount;
    // One region's values for successive offsets lie next to each other in the table, so a pointer
    // to offset 0 can be indexed by offset.
    auto curve = [&](int r) { return &table.mean[table.cell(r, 0)]; };

    // 3. Moving regions.
    double bestOf[20];
    std::vector<int> moving;
    for (int r = 0; r < 20; ++r) {
        const double* c = curve(r);
        const std::int64_t a = argminFinite(c, offsets);
        bestOf[r] = a >= 0 ? c[a] : kInf;
        // No offset explains this region well, for example because its content changed, so it has
        // no say in the motion.
        if (a < 0 || bestOf[r] > 0.03) continue;
        double still = kInf;
        for (int t = 0; t <= 2 && t < offsets; ++t)
            if (std::isfinite(c[t])) still = std::min(still, c[t]);
        // A region moves only when a larger offset fits clearly better than offsets 0 to 2. A
        // blank area fits equally well everywhere and stays out, and so does a fixed toolbar. A
        // scroll of 1 or 2 pixels therefore yields no moving region.
        if (still - bestOf[r] > 0.005) moving.push_back(r);
    }
    if (moving.empty()) throw FrameMatchException(FrameMatchError::noReliableMotion);

    // 4. Pooled curve.
    std::vector<double> P(static_cast<std::size_t>(offsets), kInf);
    for (std::int64_t t = 1; t <= maxOffset; ++t) {
        double s = 0;
        std::int64_t count = 0;
        for (int r : moving) {
            const std::size_t c = table.cell(r, t);
            if (table.count[c] >= g) {
                s += table.sum[c];
                count += table.count[c];
            }
        }
        // Sums are pooled before dividing, so a region with only part of its samples left at this
        // offset weighs accordingly less.
        if (count > 0) P[t] = s / static_cast<double>(count);
    }
    std::int64_t T = 0;
    for (std::int64_t t = 1; t <= maxOffset; ++t)
        if (P[t] < P[T]) T = t;
    if (!std::isfinite(P[T]) || P[T] >= 0.2) throw FrameMatchException(FrameMatchError::noReliableMotion);

    // 5. Refinement on whole rows.
    bool isMoving[20] = {};
    for (int r : moving) isMoving[r] = true;
    const Grid grid = makeGrid(L, X);
    // Uses every overlapping row instead of the 96 sample rows, but only the moving regions. The
    // result is a raw sum over three channels, so it may be compared with other results of this
    // function but not with P.
    auto exact = [&](std::int64_t t) {
        if (t >= L) return kInf;
        std::int64_t total = 0, count = 0;
        for (std::int64_t p = 0; p < L - t; ++p) {
            const std::int64_t band = std::min<std::int64_t>(3, 4 * p / L);
            for (std::int64_t k = 0; k < grid.m; ++k) {
                if (!isMoving[band * 5 + grid.acrossBand[k]]) continue;
                total += px::diff(v1.at(p + t, grid.acrossPos[k]), v2.at(p, grid.acrossPos[k]));
                ++count;
            }
        }
        return count ? static_cast<double>(total) / static_cast<double>(count) : kInf;
    };
    {
        double bestE = exact(T);
        const std::int64_t T0 = T;
        for (std::int64_t t = std::max<std::int64_t>(1, T0 - 2); t <= std::min(T0 + 2, maxOffset); ++t) {
            if (t == T0) continue;
            const double e = exact(t);
            // Equal values keep the pooled choice, since only a strictly lower difference moves T,
            // and by at most 2.
            if (e < bestE) {
                bestE = e;
                T = t;
            }
        }
    }

    // 6. Sideways motion.
    const CrossAxisShift shift = crossAxisShift(first, second, axis, T, std::min<std::int64_t>(X / 10, 20));
    // Shifts below 4 are tolerated as noise, and a larger one counts only if the shifted frames
    // really match; a poor best shift says nothing about sideways motion.
    if (std::llabs(shift.shift) >= 4 && shift.difference < 12) throw FrameMatchException(FrameMatchError::crossAxisMotion);

    // 7. Region votes.
    std::int64_t agreeing = 0, distinct = 0, nearCount = 0, sticking = 0, conflicting = 0;
    double I = 0;
    // Grows with the distance: T = 100 allows 4 pixels, while T = 30 rounds to 1 and is raised to
    // 2.
    const std::int64_t tolerance = std::max<std::int64_t>(2, px::roundHalfAway(0.04 * static_cast<double>(T)));
    for (int r : moving) {
        const double* c = curve(r);
        const double K = c[T];
        if (!std::isfinite(K)) continue;
        // The region need not have its minimum exactly at T; it agrees if T is nearly as good as
        // its own best.
        if (K - bestOf[r] <= 0.005) {
            ++agreeing;
            double second = kInf;
            for (std::int64_t t = 0; t < offsets; ++t)
                if (std::llabs(t - T) > 2 && std::isfinite(c[t])) second = std::min(second, c[t]);
            if (second - K > 0.005) {
                ++distinct;
                // The floor of 0.015 damps ratios of tiny values: 0.008 against 0.001 gives 0.47
                // instead of 0.88, while 0.05 against 0.01 gives 0.8.
                if (std::isfinite(second)) I = std::max(I, (second - K) / std::max(second, 0.015));
            }
        } else {
            auto a = distinctMinimum(c, offsets);
            if (!a) continue;
            if (std::llabs(*a - T) <= tolerance) ++nearCount;
            else if (*a >= 1 && *a < T - tolerance) ++sticking;
            else ++conflicting;
        }
    }
    // 8.
    if (!(distinct >= 2 && conflicting == 0)) {
        conflicting += sticking;
        sticking = 0;
    }
    // 9. Pooled margin.
    double O = kInf;
    for (std::int64_t t = 1; t <= maxOffset; ++t)
        if (std::llabs(t - T) > 2 && std::isfinite(P[t])) O = std::min(O, P[t]);
    // Without a rival offset the margin is measured against a difference of 1.0, the top of the
    // scale.
    if (!std::isfinite(O)) O = 1.0;
    const double M = (O - P[T]) / std::max(O, 0.015);

    // 10. Acceptance.
    std::int64_t c = 0, good = 0, excellent = 0;
    // All textured regions are judged here, moving or not, so a fixed header that no longer
    // matches at T lowers the share of good ones.
    for (int r = 0; r < 20; ++r) {
        const std::size_t cell = table.cell(r, T);
        if (!std::isfinite(table.mean[cell]) || !table.textured[cell]) continue;
        ++c;
        if (table.mean[cell] <= 0.03) ++good;
        if (table.mean[cell] <= 0.002) ++excellent;
    }
    const std::int64_t movingCount = static_cast<std::int64_t>(moving.size());
    // Needs a good fit, an offset that stands out in one region or in the pooled curve, and few
    // contradictions: one for up to 4 moving regions, then a fifth of them, so 10 allow 2.
    const bool accepted = c >= 1 && (excellent >= 3 || good >= c / 2) && (distinct >= 1 || M >= 0.5) &&
                          (movingCount > 4 ? conflicting <= movingCount / 5 : conflicting <= 1);
    if (!accepted) throw FrameMatchException(FrameMatchError::ambiguousMotion);

    // 11. Confidence.
    const double D = std::max(M, I);
    // Distinctness gives up to 0.45 and closeness of the match up to 0.55. D = 0.8 with P[T] =
    // 0.02 gives 0.36 + 0.539 = 0.899.
    const double confidence = std::min(1.0, 0.45 * std::min(1.0, std::max(0.0, D)) + 0.55 * (1 - P[T]));
    if (confidence < minimumConfidence) throw FrameMatchException(FrameMatchError::ambiguousMotion);

    // 12. Standing regions.
    FrameMatch match;
    // Collects textured regions that clearly match best at offset 0 to 2. None of them can also be
    // in the moving list, which requires a better fit beyond offset 2.
    for (int r = 0; r < 20; ++r) {
        if (!table.textured[table.cell(r, 0)]) continue;
        auto a = distinctMinimum(curve(r), offsets);
        if (a && *a <= 2 && curve(r)[*a] <= 0.03) match.standing.insert(r);
    }
    match.offset = T;
    match.confidence = confidence;
    match.independentRegions = agreeing;
    match.near = nearCount;
    match.sticking = sticking;
    return match;
}

} // namespace quillora::scrolling

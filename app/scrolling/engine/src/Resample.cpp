/*
 * Scales a four-channel byte image by weighted averages, one axis at a time. The weights for both
 * axes are worked out once up front; each destination row then blends horizontally resampled
 * source rows in float and rounds at the very end. Shrinking weights source pixels by the area
 * covered, while enlarging interpolates between two neighbours.
 */
#include "Resample.h"

#include <algorithm>
#include <cmath>

namespace quillora::scrolling {
namespace {

// For each destination index, the source indices it covers with their weights (summing to 1).
struct Taps {
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> count;
    std::vector<float> weights; // count entries per destination index, packed
    std::vector<std::int64_t> offset;
};

Taps makeTaps(std::int64_t src, std::int64_t dst) {
    Taps taps;
    const double scale = static_cast<double>(src) / static_cast<double>(dst);
    for (std::int64_t d = 0; d < dst; ++d) {
        double a = d * scale, b = (d + 1) * scale;
        // Pixel centres are aligned, hence the half offsets. From 2 to 4 pixels, destination 1 has
        // centre 0.25 and takes 0.75 of pixel 0 and 0.25 of pixel 1. Destinations 0 and 3 fall
        // beyond the outer centres and copy the edge pixel.
        if (scale < 1) { // enlarging: a tent around the centre, at least one source pixel
            const double centre = (d + 0.5) * scale - 0.5;
            a = std::floor(centre);
            const double frac = centre - a;
            std::int64_t i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(a), 0, src - 1);
            std::int64_t i1 = std::clamp<std::int64_t>(i0 + 1, 0, src - 1);
            taps.first.push_back(i0);
            taps.offset.push_back(static_cast<std::int64_t>(taps.weights.size()));
            if (i1 == i0 || centre < 0) {
                taps.count.push_back(1);
                taps.weights.push_back(1.0f);
            } else {
                taps.count.push_back(2);
                taps.weights.push_back(static_cast<float>(1 - frac));
                taps.weights.push_back(static_cast<float>(frac));
            }
            continue;
        }
        std::int64_t i0 = static_cast<std::int64_t>(std::floor(a));
        std::int64_t i1 = std::min<std::int64_t>(src, static_cast<std::int64_t>(std::ceil(b)));
        taps.first.push_back(i0);
        taps.offset.push_back(static_cast<std::int64_t>(taps.weights.size()));
        taps.count.push_back(i1 - i0);
        // Each weight is the overlap of [a, b) with pixel i, divided by scale. From 5 to 2 pixels,
        // destination 0 covers 0 to 2.5 and gets 0.4, 0.4 and 0.2.
        for (std::int64_t i = i0; i < i1; ++i) {
            double lo = std::max<double>(a, static_cast<double>(i)), hi = std::min<double>(b, static_cast<double>(i + 1));
            taps.weights.push_back(static_cast<float>((hi - lo) / scale));
        }
    }
    return taps;
}

} // namespace

std::vector<std::uint8_t> resampleArea(const std::uint8_t* src, std::int64_t sw, std::int64_t sh, std::int64_t stride,
                                       std::int64_t dw, std::int64_t dh) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(dw * dh * 4));
    // This has to come before makeTaps, which divides by dst and clamps to src - 1.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return out;
    const Taps tx = makeTaps(sw, dw), ty = makeTaps(sh, dh);
    // Each destination row sums the horizontally resampled source rows it covers.
    std::vector<float> line(static_cast<std::size_t>(dw * 4)), acc(static_cast<std::size_t>(dw * 4));
    // Overwrites the shared line buffer, so the result must be added to acc before the next call.
    // stride is in bytes and may include row padding; the output has none.
    auto resampleRow = [&](std::int64_t y) {
        const std::uint8_t* s = src + y * stride;
        for (std::int64_t x = 0; x < dw; ++x) {
            float a[4] = {0, 0, 0, 0};
            const float* w = &tx.weights[static_cast<std::size_t>(tx.offset[x])];
            for (std::int64_t k = 0; k < tx.count[x]; ++k) {
                const std::uint8_t* p = s + (tx.first[x] + k) * 4;
                for (int c = 0; c < 4; ++c) a[c] += w[k] * p[c];
            }
            for (int c = 0; c < 4; ++c) line[static_cast<std::size_t>(x * 4 + c)] = a[c];
        }
    };
    for (std::int64_t y = 0; y < dh; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = &ty.weights[static_cast<std::size_t>(ty.offset[y])];
        for (std::int64_t k = 0; k < ty.count[y]; ++k) {
            resampleRow(ty.first[y] + k);
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * line[i];
        }
        std::uint8_t* o = out.data() + y * dw * 4;
        // Rounding waits until both axes are summed, so no error builds up between the passes. The
        // clamp catches float sums that land just outside a byte.
        for (std::size_t i = 0; i < acc.size(); ++i) o[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
    return out;
}

} // namespace quillora::scrolling

#include "quillora/annotation/ShadowBlur.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quillora::annotation {

int boxBlurRadius(double sigma) {
    if (!(sigma > 0.25)) return 0;
    // Three box passes of this width approximate the Gaussian.
    return std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
}

namespace {

// The variance (pixels squared) of one box pass of radius r.
double passVariance(int r) { return r * (r + 1.0) / 3; }

// The three box passes a shadow is blurred with, and the grid they run on.
struct ShadowBlurPlan {
    int factor = 1;
    std::array<int, 3> radii{};
    int spread() const { return (radii[0] + radii[1] + radii[2] + 1) * factor; }
};

// A coarse grid and three pass radii (each r or r + 1, so the spread can be matched finely) whose
// blur, with the block means that make the grid and the bilinear stretch back, spreads as far as
// the three full-resolution passes would (variances within 5 %): the largest such grid keeping a
// radius of at least two of its pixels, else full resolution.
ShadowBlurPlan planFor(double sigma) {
    const int full = boxBlurRadius(sigma);
    ShadowBlurPlan plan{1, {full, full, full}};
    if (full == 0 || !std::isfinite(sigma)) return plan;
    const double target = 3 * passVariance(full);
    for (int factor = std::min(16, int(sigma / 2)); factor >= 2; --factor) {
        const double f2 = double(factor) * factor;
        const double extra = (3 * f2 - 1) / 12; // block means, then the bilinear tent
        const double wanted = (target - extra) / f2;
        if (wanted <= 0) continue;
        // Equal passes of radius r have variance r (r + 1): the largest r not above the wanted.
        const int r = int(std::floor((std::sqrt(4 * wanted + 1) - 1) / 2));
        if (r < 2) continue;
        for (int larger = 0; larger <= 3; ++larger) {
            const double variance = (3 - larger) * passVariance(r) + larger * passVariance(r + 1);
            if (std::abs(f2 * variance + extra - target) <= 0.05 * target) {
                plan.factor = factor;
                plan.radii = {r + (larger >= 3), r + (larger >= 2), r + (larger >= 1)};
                return plan;
            }
        }
    }
    return plan;
}

} // namespace

int shadowGridFactor(double sigma) { return planFor(sigma).factor; }

int shadowReach(double sigma) { return planFor(sigma).spread(); }

namespace {

// Division by the window as a multiplication: a box sum is at most 255 windows, so sum * 65536 /
// window stays within 32 bits, and the rounded-down multiplier never lifts a mean past 255.
struct WindowMean {
    explicit WindowMean(int window) : multiplier(65536u / std::uint32_t(window)) {}
    std::uint32_t multiplier;
};

void transpose(const std::uint8_t* in, std::uint8_t* out, int width, int height) {
    constexpr int tile = 32; // stays in the cache both ways
    for (int ty = 0; ty < height; ty += tile)
        for (int tx = 0; tx < width; tx += tile)
            for (int y = ty; y < std::min(height, ty + tile); ++y)
                for (int x = tx; x < std::min(width, tx + tile); ++x)
                    out[size_t(x) * size_t(height) + size_t(y)] = in[size_t(y) * size_t(width) + size_t(x)];
}

// The vertical pass runs along rows with one running sum per column, so it reads memory in order
// and each row's work is a few vectorised loops.
void boxColumns(const std::uint8_t* in, std::uint8_t* out, int width, int height, int radius,
                std::vector<std::uint32_t>& sums) {
    const std::uint32_t multiplier = WindowMean(2 * radius + 1).multiplier;
    sums.assign(size_t(width), 0);
    std::uint32_t* sum = sums.data();
    for (int y = 0; y <= std::min(radius, height - 1); ++y) {
        const std::uint8_t* src = in + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) sum[x] += src[x];
    }
    for (int y = 0; y < height; ++y) {
        std::uint8_t* dst = out + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) dst[x] = std::uint8_t((sum[x] * multiplier + 32768u) >> 16);
        const bool leaves = y - radius >= 0, enters = y + radius + 1 < height;
        const std::uint8_t* leaving = in + size_t(std::max(0, y - radius)) * size_t(width);
        const std::uint8_t* entering = in + size_t(std::min(height - 1, y + radius + 1)) * size_t(width);
        if (leaves && enters) {
            for (int x = 0; x < width; ++x) sum[x] = sum[x] + entering[x] - leaving[x];
        } else if (leaves) {
            for (int x = 0; x < width; ++x) sum[x] -= leaving[x];
        } else if (enters) {
            for (int x = 0; x < width; ++x) sum[x] += entering[x];
        }
    }
}

void blurPasses(std::vector<std::uint8_t>& plane, int width, int height, const std::array<int, 3>& radii) {
    if (width <= 0 || height <= 0) return;
    std::vector<std::uint8_t> scratch(plane.size());
    std::vector<std::uint32_t> sums;
    // Passes run down the columns, whose inner loop over a row vectorises; the horizontal ones
    // on the plane turned on its side.
    for (int r : radii) {
        if (r <= 0) continue;
        boxColumns(plane.data(), scratch.data(), width, height, r, sums);
        plane.swap(scratch);
    }
    transpose(plane.data(), scratch.data(), width, height);
    plane.swap(scratch);
    for (int r : radii) {
        if (r <= 0) continue;
        boxColumns(plane.data(), scratch.data(), height, width, r, sums);
        plane.swap(scratch);
    }
    transpose(plane.data(), scratch.data(), height, width);
    plane.swap(scratch);
}

} // namespace

void blurPlane(std::vector<std::uint8_t>& plane, int width, int height, int radius) {
    if (radius > 0) blurPasses(plane, width, height, {radius, radius, radius});
}

ShadowRaster makeShadow(const QImage& caster, const QColor& color, double sigma, int gridFactor) {
    ShadowRaster shadow;
    if (caster.isNull()) return shadow;
    const QImage source = caster.format() == QImage::Format_ARGB32_Premultiplied
                              ? caster
                              : caster.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ShadowBlurPlan plan = planFor(sigma);
    if (gridFactor > 0 && gridFactor != plan.factor) {
        const int r = boxBlurRadius(sigma / gridFactor);
        plan = ShadowBlurPlan{gridFactor, {r, r, r}};
    }
    const int factor = plan.factor;
    const int pad = plan.spread() / factor;
    const int cw = (source.width() + factor - 1) / factor, ch = (source.height() + factor - 1) / factor;
    const int width = cw + 2 * pad, height = ch + 2 * pad;
    std::vector<std::uint8_t> plane(size_t(width) * size_t(height), 0);
    // Each coarse pixel holds the mean coverage of its block (beyond the caster counts as clear).
    std::vector<int> row(static_cast<size_t>(cw));
    const int area = factor * factor;
    const int sw = source.width(), sh = source.height();
    for (int by = 0; by < ch; ++by) {
        std::fill(row.begin(), row.end(), 0);
        for (int y = by * factor; y < std::min(sh, (by + 1) * factor); ++y) {
            const auto* px = reinterpret_cast<const std::uint32_t*>(source.constScanLine(y));
            for (int bx = 0, x = 0; bx < cw; ++bx) {
                int sum = 0;
                for (const int end = std::min(sw, x + factor); x < end; ++x) sum += int(px[x] >> 24);
                row[size_t(bx)] += sum;
            }
        }
        std::uint8_t* out = plane.data() + size_t(by + pad) * size_t(width) + pad;
        for (int bx = 0; bx < cw; ++bx) out[bx] = std::uint8_t((row[size_t(bx)] + area / 2) / area);
    }
    blurPasses(plane, width, height, plan.radii);
    shadow.image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    const double a = color.alphaF(), r = color.redF(), g = color.greenF(), b = color.blueF();
    std::uint32_t table[256];
    for (int i = 0; i < 256; ++i) {
        const double k = a * i / 255.0;
        auto byte = [](double v) { return std::uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        table[i] = (byte(k) << 24) | (byte(r * k) << 16) | (byte(g * k) << 8) | byte(b * k);
    }
    for (int y = 0; y < height; ++y) {
        auto* dst = reinterpret_cast<std::uint32_t*>(shadow.image.scanLine(y));
        const std::uint8_t* src = plane.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) dst[x] = table[src[x]];
    }
    shadow.rect = QRectF(-pad * factor, -pad * factor, width * factor, height * factor);
    return shadow;
}

} // namespace quillora::annotation

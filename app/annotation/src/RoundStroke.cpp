/*
 * Draws round-ended strokes as 8-bit coverage and turns that coverage into colour.
 * rasterizeRoundStroke sizes the mask, cuts the polylines into short pieces and hands each to
 * stampSegment, which walks the rows and passes pixel runs to scalar, four-wide or eight-wide
 * code. All pieces write into the same mask and a pixel keeps its highest coverage, so joints and
 * self-crossings of a translucent stroke do not darken. Colour enters only afterwards, through a
 * 256-entry table that blendCoverage uses to composite onto an existing image and coverageImage
 * uses to fill a new one.
 */
#include "quillora/annotation/RoundStroke.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
// Set for any x86 build: the functions below carry their own target attribute, so the choice
// between them and the narrower code is left to run time.
#define QUILLORA_ROUND_STROKE_AVX2 1
#include <immintrin.h>
#endif

namespace quillora::annotation {

namespace {

// Coverage of the pixels xa..xb of one row against segment a-b (a at the origin, pixel centres
// px = x + 0.5 - ax, py = cy - ay), merged into the row by maximum.
void coverRun(std::uint8_t* row, int xa, int xb, float ax, float py, float dx, float dy, float inv, float outer) {
    // Each pixel centre is projected on the segment, t is clamped to 0..1 so that points past an
    // end measure to that end (the round cap), and coverage is outer minus the distance, clamped
    // to 0..1. With radius 2, outer is 2.5; a centre at distance 2 gives 0.5, stored as 128.
    int x = xa;
#if defined(__SSE2__)
    // Four pixels at a time: the same arithmetic as the scalar loop below.
    const __m128 vdx = _mm_set1_ps(dx), vdy = _mm_set1_ps(dy), vinv = _mm_set1_ps(inv);
    const __m128 vpy = _mm_set1_ps(py), vouter = _mm_set1_ps(outer);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f),
                 half = _mm_set1_ps(0.5f), four = _mm_set1_ps(4.0f);
    // py is the same for the whole run, so this half of the dot product is computed once.
    const __m128 pyDy = _mm_mul_ps(vpy, vdy);
    __m128 px = _mm_setr_ps(float(x) + 0.5f - ax, float(x) + 1.5f - ax, float(x) + 2.5f - ax, float(x) + 3.5f - ax);
    auto four_at = [&](int at, __m128 px) {
        __m128 t = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(px, vdx), pyDy), vinv);
        t = _mm_min_ps(_mm_max_ps(t, zero), one);
        const __m128 ex = _mm_sub_ps(px, _mm_mul_ps(t, vdx));
        const __m128 ey = _mm_sub_ps(vpy, _mm_mul_ps(t, vdy));
        __m128 c = _mm_sub_ps(vouter, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(ex, ex), _mm_mul_ps(ey, ey))));
        c = _mm_min_ps(_mm_max_ps(c, zero), one);
        // Adding a half before truncation rounds to nearest. The values already lie in 0..255, so
        // the two saturating packs below only narrow them.
        const __m128i v32 = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half));
        const __m128i v16 = _mm_packs_epi32(v32, v32);
        const __m128i v8 = _mm_packus_epi16(v16, v16);
        std::int32_t old;
        // Exactly four bytes are read and written back, with no alignment needed and nothing
        // touched beyond the block.
        std::memcpy(&old, row + at, 4);
        const std::int32_t merged = _mm_cvtsi128_si32(_mm_max_epu8(v8, _mm_cvtsi32_si128(old)));
        std::memcpy(row + at, &merged, 4);
    };
    // Shorter runs must go to the scalar loop, because the overlapping last block would start
    // before xa and write outside the run.
    if (xb - xa + 1 >= 4) {
        for (; x + 3 <= xb; x += 4, px = _mm_add_ps(px, four)) four_at(x, px);
        if (x <= xb) {
            // The last four pixels again: merging by maximum makes the overlap harmless.
            const int at = xb - 3;
            // The offsets are rebuilt from `at`, since this block usually does not start on the
            // stride px follows. For a run 10..15 the loop does 10..13 and this call does 12..15.
            four_at(at, _mm_setr_ps(float(at) + 0.5f - ax, float(at) + 1.5f - ax, float(at) + 2.5f - ax,
                                    float(at) + 3.5f - ax));
            return;
        }
    }
#endif
    for (; x <= xb; ++x) {
        const float px = float(x) + 0.5f - ax;
        float t = (px * dx + py * dy) * inv;
        t = std::min(std::max(t, 0.0f), 1.0f);
        const float ex = px - t * dx, ey = py - t * dy;
        float c = outer - std::sqrt(ex * ex + ey * ey);
        c = std::min(std::max(c, 0.0f), 1.0f);
        const auto v = std::uint8_t(c * 255.0f + 0.5f);
        row[x] = std::max(row[x], v);
    }
}

#if defined(QUILLORA_ROUND_STROKE_AVX2)
// Eight pixels at a time where the processor has AVX2: the arithmetic of coverRun.
__attribute__((target("avx2,fma"))) void coverEight(std::uint8_t* row, int at, float ax, __m256 vdx, __m256 vdy,
                                                    __m256 vinv, __m256 vpy, __m256 pyDy, __m256 vouter) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 px = _mm256_add_ps(_mm256_set1_ps(float(at) - ax), _mm256_setr_ps(0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f));
    __m256 t = _mm256_mul_ps(_mm256_fmadd_ps(px, vdx, pyDy), vinv);
    t = _mm256_min_ps(_mm256_max_ps(t, zero), one);
    const __m256 ex = _mm256_fnmadd_ps(t, vdx, px);
    const __m256 ey = _mm256_fnmadd_ps(t, vdy, vpy);
    __m256 c = _mm256_sub_ps(vouter, _mm256_sqrt_ps(_mm256_fmadd_ps(ex, ex, _mm256_mul_ps(ey, ey))));
    c = _mm256_min_ps(_mm256_max_ps(c, zero), one);
    const __m256i v32 = _mm256_cvttps_epi32(_mm256_fmadd_ps(c, _mm256_set1_ps(255.0f), _mm256_set1_ps(0.5f)));
    // The two 128-bit halves are taken apart and packed together so that the eight results stay in
    // pixel order.
    const __m128i v16 = _mm_packs_epi32(_mm256_castsi256_si128(v32), _mm256_extracti128_si256(v32, 1));
    const __m128i v8 = _mm_packus_epi16(v16, v16);
    const __m128i merged = _mm_max_epu8(v8, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + at), merged);
}

// Needs a run of at least eight pixels, or the closing block would begin before xa, and a
// processor with AVX2 and FMA. coverRow checks both before calling.
__attribute__((target("avx2,fma"))) void coverRunWide(std::uint8_t* row, int xa, int xb, float ax, float py, float dx,
                                                      float dy, float inv, float outer) {
    const __m256 vdx = _mm256_set1_ps(dx), vdy = _mm256_set1_ps(dy), vinv = _mm256_set1_ps(inv);
    const __m256 vpy = _mm256_set1_ps(py), vouter = _mm256_set1_ps(outer);
    const __m256 pyDy = _mm256_mul_ps(vpy, vdy);
    int x = xa;
    for (; x + 7 <= xb; x += 8) coverEight(row, x, ax, vdx, vdy, vinv, vpy, pyDy, vouter);
    // The last eight pixels again: merging by maximum makes the overlap harmless.
    if (x <= xb) coverEight(row, xb - 7, ax, vdx, vdy, vinv, vpy, pyDy, vouter);
}

bool hasWideVectors() {
    // The processor is queried once, and later calls reuse the stored answer.
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return wide;
}
#endif

// The x range, on the horizontal line y = cy, of the capsule of segment a-b grown to `reach`: its
// ends lie on the two end circles or on the two offset sides, so it spans their crossings.
bool capsuleSpan(float ax, float ay, float bx, float by, float nx, float ny, float reach, float cy, float& lo, float& hi) {
    // Starts as an empty range, so lo stays above hi and the result is false if the row crosses
    // nothing.
    lo = INFINITY, hi = -INFINITY;
    auto circle = [&](float px, float py) {
        // Half the chord that the row cuts from the circle, squared; it is negative when the row
        // passes above or below the circle.
        const float dy = cy - py, h2 = reach * reach - dy * dy;
        if (h2 < 0) return;
        const float h = std::sqrt(h2);
        lo = std::min(lo, px - h), hi = std::max(hi, px + h);
    };
    circle(ax, ay);
    circle(bx, by);
    // For a horizontal segment the sides run parallel to the row and the end circles alone give
    // the range.
    if (const float dy = by - ay; dy != 0) {
        for (const float side : {reach, -reach}) {
            // Solves for the point where the side, shifted by `side` along the unit normal,
            // reaches height cy; t outside 0..1 lies beyond the side's ends. For a vertical
            // segment from (0,0) to (0,10) with reach 3.5 and cy 5, both circles miss, t is 0.5
            // and the sides give -3.5 to 3.5.
            const float t = (cy - ay - side * ny) / dy;
            if (t < 0 || t > 1) continue;
            const float x = ax + t * (bx - ax) + side * nx;
            lo = std::min(lo, x), hi = std::max(hi, x);
        }
    }
    return lo <= hi;
}

void coverRow(std::uint8_t* row, int xa, int xb, float ax, float py, float dx, float dy, float inv, float outer) {
    // Empty runs are normal here: stampSegment passes them when the solid middle reaches the edge
    // of the box.
    if (xa > xb) return;
#if defined(QUILLORA_ROUND_STROKE_AVX2)
    if (xb - xa + 1 >= 8 && hasWideVectors()) return coverRunWide(row, xa, xb, ax, py, dx, dy, inv, outer);
#endif
    coverRun(row, xa, xb, ax, py, dx, dy, inv, outer);
}

void stampSegment(CoverageMask& mask, QPointF a, QPointF b, float radius) {
    // Half a pixel beyond the radius is where coverage falls to zero, so the edge ramp is one
    // pixel wide and centred on the true outline.
    const float outer = radius + 0.5f;
    const float ax = float(a.x()), ay = float(a.y()), bx = float(b.x()), by = float(b.y());
    const float dx = bx - ax, dy = by - ay;
    const float len2 = dx * dx + dy * dy;
    // A zero-length segment gets 0, which holds t at 0 in the coverage code, so distances are
    // measured to the point and a round dot results.
    const float inv = len2 > 0 ? 1 / len2 : 0;
    const QRect& r = mask.rect;
    // Segments are short (long ones arrive cut), so their box is little more than their capsule,
    // and a box row costs a few four-pixel steps.
    const int x0 = std::max(r.left(), int(std::floor(std::min(ax, bx) - outer)));
    const int x1 = std::min(r.right(), int(std::ceil(std::max(ax, bx) + outer)));
    const int y0 = std::max(r.top(), int(std::floor(std::min(ay, by) - outer)));
    const int y1 = std::min(r.bottom(), int(std::ceil(std::max(ay, by) + outer)));
    if (x0 > x1) return;
    const int width = r.width();
    // A wide stroke's rows are mostly inside it: centres within radius - 0.5 of the segment are
    // wholly covered, so only the run's two edges need their distances.
    const float inner = radius - 0.5f;
    // Below this radius the solid middle is short, and each row is simply computed in full. The
    // bound also keeps `inner` positive.
    const bool skipsInside = radius >= 4;
    float nx = 0, ny = 0;
    if (skipsInside && len2 > 0) {
        const float len = std::sqrt(len2);
        nx = -dy / len, ny = dx / len;
    }
    for (int y = y0; y <= y1; ++y) {
        // Shifted back by the left edge so that the row is indexed with the same absolute x as the
        // segment's coordinates.
        std::uint8_t* row = mask.coverage.data() + size_t(y - r.top()) * size_t(width) - r.left();
        const float cy = float(y) + 0.5f, py = cy - ay;
        float lo, hi;
        if (skipsInside && capsuleSpan(ax, ay, bx, by, nx, ny, inner, cy, lo, hi)) {
            // Keeps the pixels whose centres x + 0.5 fall within lo..hi: for 10.2 to 20.7 that is
            // 10 to 20, with centres 10.5 and 20.5.
            const int i0 = std::max(x0, int(std::ceil(lo - 0.5f))), i1 = std::min(x1, int(std::floor(hi - 0.5f)));
            if (i0 <= i1) {
                // 255 is the highest coverage, so overwriting gives the same result as merging by
                // maximum.
                std::memset(row + i0, 255, size_t(i1 - i0 + 1));
                coverRow(row, x0, i0 - 1, ax, py, dx, dy, inv, outer);
                coverRow(row, i1 + 1, x1, ax, py, dx, dy, inv, outer);
                continue;
            }
        }
        coverRow(row, x0, x1, ax, py, dx, dy, inv, outer);
    }
}

// Premultiplied ARGB of `color` at every coverage, opacity included.
std::array<std::uint32_t, 256> coverageColors(const QColor& color, double opacity) {
    std::array<std::uint32_t, 256> table{};
    const double a = color.alphaF() * std::clamp(opacity, 0.0, 1.0);
    const double r = color.redF(), g = color.greenF(), b = color.blueF();
    for (int i = 0; i < 256; ++i) {
        // Colour channels are scaled by this unrounded alpha and rounded once. Opaque red at
        // coverage 128 becomes 0x80800000, and entry 0 is always fully transparent.
        const double k = a * i / 255.0;
        auto byte = [](double v) { return std::uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        table[size_t(i)] = (byte(k) << 24) | (byte(r * k) << 16) | (byte(g * k) << 8) | byte(b * k);
    }
    return table;
}

} // namespace

CoverageMask rasterizeRoundStroke(const std::vector<std::vector<QPointF>>& polylines, double width,
                                  const QRect& limit) {
    CoverageMask mask;
    const double radius = std::abs(width) / 2;
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const auto& line : polylines)
        for (const QPointF& p : line)
            minX = std::min(minX, p.x()), minY = std::min(minY, p.y()), maxX = std::max(maxX, p.x()),
            maxY = std::max(maxY, p.y());
    // With no points the bounds are still inverted infinities, which must not reach the integer
    // conversions below.
    if (!(minX <= maxX) || !(minY <= maxY)) return mask;
    // Slightly more than the radius + 0.5 at which coverage ends, so the mask does not cut off the
    // soft edge.
    const double reach = radius + 1;
    const QRect extent(QPoint(int(std::floor(minX - reach)), int(std::floor(minY - reach))),
                       QPoint(int(std::ceil(maxX + reach)), int(std::ceil(maxY + reach))));
    mask.rect = extent.intersected(limit);
    if (mask.rect.isEmpty()) return mask;
    mask.coverage.assign(size_t(mask.rect.width()) * size_t(mask.rect.height()), 0);
    // Long segments are cut so that each piece's capsule stays compact.
    const double longest = std::max(4.0, 2 * radius);
    // A segment whose own bounds lie outside this grown rectangle cannot colour any pixel of the
    // mask and is skipped before cutting.
    const QRectF reachable = QRectF(mask.rect).adjusted(-reach, -reach, reach, reach);
    for (const auto& line : polylines) {
        // A lone point has no segment to draw, so it is stamped as a zero-length one and shows as
        // a dot.
        if (line.size() == 1) {
            stampSegment(mask, line[0], line[0], float(radius));
            continue;
        }
        for (size_t i = 1; i < line.size(); ++i) {
            const QPointF a = line[i - 1], b = line[i];
            if (std::max(a.x(), b.x()) < reachable.left() || std::min(a.x(), b.x()) > reachable.right() ||
                std::max(a.y(), b.y()) < reachable.top() || std::min(a.y(), b.y()) > reachable.bottom())
                continue;
            const double dx = b.x() - a.x(), dy = b.y() - a.y();
            const double length = std::sqrt(dx * dx + dy * dy);
            // At least one piece, so two coinciding points still leave a dot.
            const int pieces = std::max(1, int(std::ceil(length / longest)));
            QPointF from = a;
            for (int k = 1; k <= pieces; ++k) {
                // The last piece ends on b itself rather than on an interpolated point, so
                // rounding cannot shift the end.
                const QPointF to = k == pieces ? b : a + (b - a) * (double(k) / pieces);
                stampSegment(mask, from, to, float(radius));
                from = to;
            }
        }
    }
    return mask;
}

// `origin` is the mask-space position of the target's top left pixel. Pixels are read and written
// as 32-bit premultiplied ARGB, so the target has to use a matching layout.
void blendCoverage(QImage& target, QPoint origin, const CoverageMask& mask, const QColor& color, double opacity) {
    const QRect area = mask.rect.translated(-origin).intersected(target.rect());
    if (area.isEmpty()) return;
    const auto table = coverageColors(color, opacity);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        auto* dst = reinterpret_cast<std::uint32_t*>(target.scanLine(y));
        // Shifted so that cov[x] takes the target's x: it adds the origin and removes the mask's
        // left edge.
        const std::uint8_t* cov = mask.coverage.data() +
                                  size_t(y + origin.y() - mask.rect.top()) * size_t(mask.rect.width()) -
                                  (mask.rect.left() - origin.x());
        for (int x = area.left(); x <= area.right(); ++x) {
            // Most of a stroke's box is clear: skip eight clear pixels at a time.
            if (x + 8 <= area.right() + 1) {
                std::uint64_t eight;
                std::memcpy(&eight, cov + x, 8);
                if (!eight) {
                    // The loop's own increment supplies the eighth step.
                    x += 7;
                    continue;
                }
            }
            const std::uint8_t c = cov[x];
            if (!c) continue;
            const std::uint32_t s = table[c];
            const std::uint32_t inverse = 255 - (s >> 24);
            // A fully opaque source hides what is below, so the blend is not needed.
            if (inverse == 0) {
                dst[x] = s;
                continue;
            }
            const std::uint32_t d = dst[x];
            if (d == 0) {
                dst[x] = s; // onto clear pixels (a fresh raster): the source itself
                continue;
            }
            // Per channel: s + d * (1 - sa), rounded as QPainter's source-over does.
            auto mul = [inverse](std::uint32_t v) {
                // Divides v * inverse by 255 with rounding, using only shifts. For v 200 and
                // inverse 127: 25400 + 128 = 25528, plus 99 is 25627, and shifting gives 100, the
                // rounded value of 99.6.
                std::uint32_t t = v * inverse + 128;
                return (t + (t >> 8)) >> 8;
            };
            std::uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8)
                out |= std::min<std::uint32_t>(255, ((s >> shift) & 255) + mul((d >> shift) & 255)) << shift;
            dst[x] = out;
        }
    }
}

QImage coverageImage(const CoverageMask& mask, const QColor& color) {
    // The new image's pixels start uninitialised; the loops below write every one, clear pixels
    // included. The colour's own alpha still applies, as only the extra opacity is fixed at 1.
    QImage image(mask.rect.size(), QImage::Format_ARGB32_Premultiplied);
    const auto table = coverageColors(color, 1);
    for (int y = 0; y < image.height(); ++y) {
        auto* dst = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        const std::uint8_t* cov = mask.coverage.data() + size_t(y) * size_t(mask.rect.width());
        for (int x = 0; x < image.width(); ++x) dst[x] = table[cov[x]];
    }
    return image;
}

} // namespace quillora::annotation

// Seam choice.
#include "quillora/scrolling/ScrollSeam.h"

#include "Pixels.h"

#include <vector>

namespace quillora::scrolling::ScrollSeam {

// Sums px::diff over neighbouring pixels and averages it over three channels and pixelsPerRow. The
// two strides let one loop walk either a picture row or a picture column. A single pixel has no
// neighbour and gives 0.
float rowVariation(const std::uint8_t* pixels, std::int64_t row, std::int64_t bytesPerRow, std::int64_t pixelsPerRow,
                   std::int64_t bytesPerPixelStep) {
    if (pixelsPerRow <= 0) return 0;
    const std::uint8_t* base = pixels + row * bytesPerRow;
    std::int64_t total = 0;
    for (std::int64_t k = 0; k + 1 < pixelsPerRow; ++k)
        total += px::diff(px::load(base + k * bytesPerPixelStep), px::load(base + (k + 1) * bytesPerPixelStep));
    return static_cast<float>(static_cast<double>(total) / (3.0 * static_cast<double>(pixelsPerRow)));
}

// Row i of F is compared with row i + t of the last frame, so the seam is sought within the E rows
// both share. The middle m is the default answer. The search moves off it only when m disagrees,
// an agreeing run exists above it and the detail test passes.
Choice choose(const CaptureFrame& F, const std::optional<CaptureFrame>& last, std::int64_t t, std::int64_t lastSkip,
              double scale, ScrollAxis axis) {
    const bool vertical = axis == ScrollAxis::vertical;
    const std::int64_t L = vertical ? F.height : F.width;
    const std::int64_t W = vertical ? F.width : F.height; // pixels in a "row" across the axis
    const std::int64_t E = L - t;
    const std::int64_t m = E / 2;
    if (!last || last->width != F.width || last->height != F.height || E < 1) return {m, Reason::middleAgrees()};
    const CaptureFrame& P = *last;
    // Row r along the axis: start byte offset and step between its pixels.
    const std::int64_t rowBytes = vertical ? F.width * 4 : 4;
    // When scrolling sideways a "row" is a picture column: rows start 4 bytes apart and their
    // pixels lie a full picture line apart. This relies on lines without padding.
    const std::int64_t step = vertical ? 4 : F.width * 4;
    auto pixel = [&](const CaptureFrame& f, std::int64_t r, std::int64_t k) {
        return px::load(f.pixels.data() + r * rowBytes + k * step);
    };

    std::vector<float> cache(static_cast<std::size_t>(E), -1.0f);
    // Row differences are computed on first use and kept, since the upward search can ask for a
    // row twice. The -1 marks a row not yet computed.
    auto d = [&](std::int64_t i) -> float {
        float& c = cache[static_cast<std::size_t>(i)];
        if (c >= 0) return c;
        std::int64_t total = 0;
        for (std::int64_t k = 0; k < W; ++k) total += px::diff(pixel(F, i, k), pixel(P, i + t, k));
        c = static_cast<float>(static_cast<double>(total) / (3.0 * static_cast<double>(W)));
        return c;
    };
    auto agrees = [&](std::int64_t i) { return d(i) <= 2; };

    // 2.
    if (agrees(m)) return {m, Reason::middleAgrees()};
    // 3. Lowest allowed row.
    std::int64_t H = std::max<std::int64_t>(0, std::max<std::int64_t>(lastSkip, 15 * L / 100) - t);
    // 4. Fixed content above the middle.
    if (E >= 2) {
        // Walks up from the middle and stops at the first row where at least 1% of the pixels
        // stand still on screen, do not match the scrolled position and contrast with their
        // neighbour. With W = 1200 that takes 12 pixels. Rows up to and including it are barred.
        for (std::int64_t i = m - 1; i >= 0; --i) {
            std::int64_t count = 0;
            for (std::int64_t k = 0; k + 1 < W; ++k) {
                const std::uint32_t f = pixel(F, i, k);
                if (px::maxChannelDiff(f, pixel(P, i, k)) > 8) continue;
                if (px::maxChannelDiff(f, pixel(P, i + t, k)) <= 8) continue;
                if (px::maxChannelDiff(f, pixel(F, i, k + 1)) < 25) continue;
                ++count;
            }
            if (count * 100 >= W) {
                H = std::max(H, i + 1);
                break;
            }
        }
    }
    // 5. Agreeing run above the middle.
    const std::int64_t R = std::max<std::int64_t>(1, px::roundHalfAway(8 * scale));
    Reason reason = Reason::floor();
    std::int64_t i = m - 1;
    std::int64_t p = 0;
    if (i < H) return {m, reason};
    for (;;) {
        // b. Move up to the first agreeing row.
        while (!agrees(i)) {
            // Stepping to H - 1 signals that the allowed rows are used up, and breaking at once
            // keeps agrees() from being called with -1 when H is 0.
            if (i <= H) {
                --i;
                break;
            }
            --i;
        }
        // c.
        if (i < H) return {m, reason};
        // d. Check the run.
        bool restarted = false;
        // Needs R agreeing rows in a line, for example 16 at scale 2. A broken run resumes the
        // search at the failing row, which lies above i because i itself agreed, so each restart
        // makes progress.
        for (std::int64_t r = i; r >= i - R + 1; --r) {
            if (r < H) return {m, Reason::floor()};
            if (!agrees(r)) {
                reason = Reason::noRun();
                i = r;
                restarted = true;
                break;
            }
        }
        if (!restarted) {
            p = i;
            break;
        }
    }
    // 6. The disagreeing band below the middle.
    std::int64_t q = m;
    if (m + 1 < E) {
        std::int64_t r = m + 1;
        while (r < E && !agrees(r)) ++r;
        q = r - 1;
    }
    // 7. Detail test.
    double Vn = 0, Vo = 0;
    for (std::int64_t r = p + 1; r <= q; ++r) {
        if (vertical) {
            Vn += rowVariation(F.pixels.data(), r, rowBytes, W, step);
            Vo += rowVariation(P.pixels.data(), r + t, rowBytes, W, step);
        } else {
            Vn += rowVariation(F.pixels.data(), r, rowBytes, W, step);
            Vo += rowVariation(P.pixels.data(), r + t, rowBytes, W, step);
        }
    }
    // Keeps the middle if the old frame shows over three times the detail of the new one in the
    // band: Vn = 2 and Vo = 7 gives 6 < 7. A nearly flat new band uses a fixed limit instead.
    const bool details = Vn <= 0.001 ? Vo > 0.003 : 3 * Vn < Vo;
    if (details) return {m, Reason::details()};
    return {p, Reason::makeMoved(m - p)};
}

} // namespace quillora::scrolling::ScrollSeam

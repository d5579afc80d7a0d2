// Content box detection.
#include "quillora/scrolling/ProvenEngine.h"

#include "Pixels.h"

namespace quillora::scrolling {

std::optional<Rect> ProvenEngine::changedRows(const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B)) return std::nullopt;
    const std::int64_t W = A.width, H = A.height;
    std::int64_t first = H, last = -1;
    for (std::int64_t r = 0; r < H; ++r) {
        const std::uint8_t *a = A.row(r), *b = B.row(r);
        for (std::int64_t x = 0; x < W; x += 2)
            if (px::diff(px::at(a, x), px::at(b, x)) > 15) {
                first = std::min(first, r);
                last = r;
                break;
            }
    }
    if (last - first < 40) return std::nullopt;
    return Rect{0, static_cast<double>(first), static_cast<double>(W), static_cast<double>(last - first + 1)};
}

Range ProvenEngine::changedColumns(const FrameRef& A, const FrameRef& B) {
    const std::int64_t W = A.width, H = A.height;
    if (!A.sameSize(B)) return {0, W};
    const std::int64_t n = H > 959 ? H / 120 : 8;
    std::int64_t first = W, last = -1;
    for (std::int64_t c = 0; c < W; c += 4) {
        std::int64_t count = 0;
        for (std::int64_t r = 0; r < H && count < n; r += 2)
            if (px::diff(px::at(A.row(r), c), px::at(B.row(r), c)) >= 13) ++count;
        if (count >= n) {
            first = std::min(first, c);
            last = c;
        }
    }
    if (last - first < W / 4) return {0, W};
    return {first, std::min(last + 4, W)};
}

namespace {

// Sum of pixel differences of row ra of X and row rb of Y over the sampled columns.
std::int64_t rowDifference(const FrameRef& X, std::int64_t ra, const FrameRef& Y, std::int64_t rb, std::int64_t c0, std::int64_t end) {
    const std::uint8_t *x = X.row(ra), *y = Y.row(rb);
    std::int64_t total = 0;
    for (std::int64_t c = c0; c < end; c += 4) total += px::diff(px::at(y, c), px::at(x, c));
    return total;
}

} // namespace

Rect ProvenEngine::findBox(const FrameRef& A, const FrameRef& B, std::int64_t t, double scale) {
    const std::int64_t W = A.width, H = A.height;
    const Range changed = changedColumns(A, B);
    const std::int64_t c0 = changed.lower, c1 = changed.upper;
    const std::int64_t zoneEnd = W - static_cast<std::int64_t>(40 * scale);
    const std::int64_t end = zoneEnd - c0 < W / 4 ? c1 : std::min(zoneEnd, c1);
    const double d = end - c0 <= 3 ? 1.0 : static_cast<double>((end - c0) / 4);
    const std::int64_t n = H / 4;
    enum class Kind { fixed, moving, undecided, alone };
    double s = 0;
    auto test = [&](std::int64_t r) {
        s = static_cast<double>(rowDifference(A, r, B, r, c0, end)) / d;
        if (r + t >= H || r + t < 0) return Kind::alone;
        const double m = static_cast<double>(rowDifference(A, r + t, B, r, c0, end)) / d;
        if (m > 1.0 && 2 * s < m) return Kind::fixed;
        if (s > 1.0 && 2 * m < s) return Kind::moving;
        return Kind::undecided;
    };
    std::int64_t top = 0, bottom = H;
    if (H >= 4) {
        std::int64_t movingCount = 0, g = -1;
        for (std::int64_t r = 0; r < n; ++r) {
            const Kind k = test(r);
            if (k == Kind::fixed) {
                g = r;
                movingCount = 0;
            } else if (k == Kind::moving) {
                if (++movingCount > 11) break;
            } else if (k == Kind::alone && g >= 0 && s < 0.5) {
                g = r;
            }
        }
        top = g < 0 ? 0 : std::min(g + 25, n);
    }
    {
        std::int64_t movingCount = 0, g = -1;
        for (std::int64_t r = H - 1 - t, scanned = 0; r >= 0 && scanned < n; --r, ++scanned) {
            const Kind k = test(r);
            if (k == Kind::fixed) {
                g = r;
                movingCount = 0;
            } else if (k == Kind::moving) {
                if (++movingCount > 11) break;
            }
        }
        bottom = g < 0 ? H : std::max(g - 24, H - n);
    }
    return Rect{0, static_cast<double>(top), static_cast<double>(W), static_cast<double>(bottom - top)};
}

std::optional<Rect> ProvenEngine::findWiderBox(const FrameRef& A, const FrameRef& B, std::int64_t t, const Rect& box, double scale) {
    const std::int64_t W = A.width, H = A.height;
    if (!A.sameSize(B) || t <= 0 || H < 2 * t) return std::nullopt;
    const std::int64_t top = static_cast<std::int64_t>(box.minY()), bottom = static_cast<std::int64_t>(box.maxY());
    if (top <= 0 && bottom >= H) return std::nullopt;
    const Range changed = changedColumns(A, B);
    const std::int64_t c0 = changed.lower, c1 = changed.upper;
    const double d = c1 - c0 <= 3 ? 1.0 : static_cast<double>((c1 - c0) / 4);
    std::int64_t headerFollowed = 0, footerFollowed = 0;
    for (std::int64_t i = 0; i < top && i + t < H; ++i) {
        const double S = static_cast<double>(rowDifference(A, i, B, i, c0, c1));
        const double M = static_cast<double>(rowDifference(A, i + t, B, i, c0, c1));
        if (S / d > 1 && 2 * M < S) ++headerFollowed;
    }
    for (std::int64_t i = std::max<std::int64_t>(bottom, 0); i < H; ++i) {
        if (i - t < 0) continue;
        const double S = static_cast<double>(rowDifference(A, i, B, i, c0, c1));
        const double M = static_cast<double>(rowDifference(B, i - t, A, i, c0, c1));
        if (S / d > 1 && 2 * M < S) ++footerFollowed;
    }
    double newTop = box.minY(), newBottom = box.maxY();
    std::optional<Rect> found;
    if (headerFollowed > 11) {
        found = findBox(A, B, t, scale);
        newTop = std::min(std::max(static_cast<double>(15 * H / 100), found->minY()), box.minY());
    }
    if (footerFollowed > 11) {
        if (!found) found = findBox(A, B, t, scale);
        newBottom = std::max(box.maxY(), found->maxY());
    }
    if (newTop < box.minY() - 4 || newBottom > box.maxY() + 4)
        return Rect{0, newTop, static_cast<double>(W), newBottom - newTop};
    return std::nullopt;
}

} // namespace quillora::scrolling

/*
 * Keeps an image together with successively halved copies, so that drawing it much smaller
 * averages its pixels instead of skipping them. Level 0 is the full image, and each later level is
 * made from the one before it. Drawing takes source rectangles in level 0 pixels, picks a level
 * from the scale and maps the rectangle onto it. Without built levels, level 0 serves every scale.
 */
#include "quillora/canvas/BackgroundPyramid.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillora::canvas {

BackgroundPyramid::BackgroundPyramid(const QImage& image, bool withLevels) {
    // The pixel loops read each pixel as one 32-bit word with alpha in the top byte, so other
    // formats are converted first.
    levels_.push_back(image.format() == QImage::Format_ARGB32_Premultiplied
                          ? image
                          : image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    if (withLevels) buildLevels();
}

bool BackgroundPyramid::canReduce(const QImage& image) {
    return std::max(image.width(), image.height()) > smallestSide;
}

void BackgroundPyramid::buildLevels() {
    if (isNull()) return;
    const QImage& image = levels_.front();
    opaque_ = true;
    for (int y = 0; y < image.height() && opaque_; ++y) {
        const auto* px = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        // ANDing a row together leaves the top byte at 0xFF only if each alpha in it is 0xFF; the
        // first row that fails ends the scan.
        std::uint32_t all = 0xFF000000u;
        for (int x = 0; x < image.width(); ++x) all &= px[x];
        opaque_ = (all & 0xFF000000u) == 0xFF000000u;
    }
    // Dropping all but level 0 lets a repeated call rebuild the chain rather than extend it.
    levels_.resize(1);
    while (canReduce(levels_.back())) levels_.push_back(halved(levels_.back()));
}

QImage BackgroundPyramid::halved(const QImage& source) {
    // Sizes round up, so 5 pixels become 3 and no edge pixel is lost.
    const int w = std::max(1, (source.width() + 1) / 2), h = std::max(1, (source.height() + 1) / 2);
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        const int y0 = 2 * y, y1 = std::min(2 * y + 1, source.height() - 1);
        const auto* a = reinterpret_cast<const std::uint32_t*>(source.constScanLine(y0));
        const auto* b = reinterpret_cast<const std::uint32_t*>(source.constScanLine(y1));
        auto* dst = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int x0 = 2 * x, x1 = std::min(2 * x + 1, source.width() - 1);
            // A block cut by an odd edge repeats its last row or column: the mean is that of what it holds.
            const std::uint32_t p[4] = {a[x0], a[x1], b[x0], b[x1]};
            std::uint32_t result = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                // Starting at 2 rounds the mean to nearest: 1, 2, 2, 2 gives 9 >> 2 = 2, not 1.
                std::uint32_t sum = 2;
                for (std::uint32_t q : p) sum += (q >> shift) & 255;
                result |= (sum >> 2) << shift;
            }
            dst[x] = result;
        }
    }
    return out;
}

int BackgroundPyramid::levelFor(double targetPixelsPerPixel) const {
    // The negated test also sends NaN to level 0.
    if (!(targetPixelsPerPixel > 0) || levels_.size() < 2) return 0;
    const double base = levels_.front().width();
    int chosen = 0;
    // With widths 1000, 500 and 250, a scale of 0.3 accepts 0.5, stops at 0.25 and returns 1.
    for (int k = 1; k < int(levels_.size()); ++k) {
        // Level k has width_k / width_0 of level 0's pixels: enough while that is at least the scale.
        if (double(levels_[size_t(k)].width()) / base + 1e-9 < targetPixelsPerPixel) break;
        chosen = k;
    }
    return chosen;
}

void BackgroundPyramid::draw(QPainter& painter, const QRectF& target, const QRectF& source, bool nearest) const {
    if (isNull() || target.isEmpty() || source.isEmpty()) return;
    const double scale = std::min(target.width() / source.width(), target.height() / source.height());
    const int k = levelFor(scale);
    const QImage& image = levels_[size_t(k)];
    // Each axis needs its own ratio because odd sizes round up: 5x4 halves to 3x2, giving 0.6 and
    // 0.5.
    const double rx = double(image.width()) / levels_.front().width();
    const double ry = double(image.height()) / levels_.front().height();
    const QRectF from(source.x() * rx, source.y() * ry, source.width() * rx, source.height() * ry);
    auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
    if (std::abs(target.width() - from.width()) < 1e-6 && std::abs(target.height() - from.height()) < 1e-6 &&
        whole(target.x()) && whole(target.y()) && whole(from.x()) && whole(from.y()) && whole(from.width()) &&
        whole(from.height())) {
        // One level pixel per target pixel, on whole pixels: a copy.
        painter.drawImage(target.topLeft().toPoint(), image, from.toRect());
        return;
    }
    painter.save();
    // Reduced levels are smoothed even when nearest is asked for; it takes effect only at level 0.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !nearest || k > 0);
    painter.drawImage(target, image, from);
    painter.restore();
}

} // namespace quillora::canvas

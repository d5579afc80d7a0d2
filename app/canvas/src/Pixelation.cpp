#include "quillora/canvas/Pixelation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillora::canvas {

std::optional<platform::RgbaImage> pixelate(const platform::RgbaImage* image, const editor::Rect& imageRect,
                                            const editor::Rect& rectIn, double scale, const editor::Color& canvasColor) {
    const editor::Rect rect = rectIn.standardized();
    const double pwd = scale * rect.width(), phd = scale * rect.height();
    // Guard the bitmap size: a huge rect (or a bogus scale) must not allocate without bound.
    if (!(pwd >= 1) || !(phd >= 1) || pwd * phd > 64.0 * 1024 * 1024) return std::nullopt;
    const int pw = static_cast<int>(pwd), ph = static_cast<int>(phd);

    auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255), 0L, 255L)); };
    const std::uint8_t bg[4] = {byte(canvasColor.red), byte(canvasColor.green), byte(canvasColor.blue), byte(canvasColor.alpha)};
    const bool hasImage = image && !image->empty() && imageRect.width() > 0 && imageRect.height() > 0;

    // The source bitmap: every pixel samples the capture at its centre.
    platform::RgbaImage source(pw, ph);
    for (int y = 0; y < ph; ++y) {
        std::uint8_t* row = source.row(y);
        const double cy = rect.minY() + (y + 0.5) / scale;
        for (int x = 0; x < pw; ++x) {
            const double cx = rect.minX() + (x + 0.5) / scale;
            const std::uint8_t* px = bg;
            if (hasImage && imageRect.contains(editor::Point{cx, cy})) {
                int ix = std::clamp(static_cast<int>((cx - imageRect.minX()) * image->width / imageRect.width()), 0, image->width - 1);
                int iy = std::clamp(static_cast<int>((cy - imageRect.minY()) * image->height / imageRect.height()), 0, image->height - 1);
                px = image->row(iy) + ix * 4;
            }
            std::copy(px, px + 4, row + x * 4);
        }
    }

    // Cells averaged over what they cover; the grid is centred so border cells are cut equally.
    const double cell = std::max(std::max(pw, ph) / 40.0, 10.0);
    auto edges = [&](int size) {
        std::vector<int> e;
        const double centre = size / 2.0;
        double start = centre - std::ceil(centre / cell) * cell;
        for (double v = start; v < size; v += cell) e.push_back(std::clamp(static_cast<int>(std::lround(v)), 0, size));
        e.push_back(size);
        e.erase(std::unique(e.begin(), e.end()), e.end());
        return e;
    };
    const auto xs = edges(pw), ys = edges(ph);
    platform::RgbaImage out(pw, ph);
    for (size_t j = 0; j + 1 < ys.size(); ++j)
        for (size_t i = 0; i + 1 < xs.size(); ++i) {
            double sum[4] = {0, 0, 0, 0};
            long n = 0;
            for (int y = ys[j]; y < ys[j + 1]; ++y)
                for (int x = xs[i]; x < xs[i + 1]; ++x, ++n)
                    for (int c = 0; c < 4; ++c) sum[c] += source.row(y)[x * 4 + c];
            if (n == 0) continue;
            std::uint8_t avg[4];
            for (int c = 0; c < 4; ++c) avg[c] = static_cast<std::uint8_t>(std::lround(sum[c] / n));
            for (int y = ys[j]; y < ys[j + 1]; ++y)
                for (int x = xs[i]; x < xs[i + 1]; ++x) std::copy(avg, avg + 4, out.row(y) + x * 4);
        }
    return out;
}

} // namespace quillora::canvas

#include "quillora/capture/region/WindowGeometry.h"

#include <algorithm>
#include <cmath>

namespace quillora::capture::region {

WindowOutline WindowOutline::of(GRect window, GRect area, double scale) {
    int p = static_cast<int>(roundHalfAway(scale));
    if (p < 2) p = 1;
    WindowOutline o;
    if (area.minX() - window.minX() < 0.5) o.left = p;
    if (window.maxX() - area.maxX() < 0.5) o.right = p;
    if (area.minY() - window.minY() < 0.5) o.top = p;
    if (window.maxY() - area.maxY() < 0.5) o.bottom = p;
    return o;
}

GRect WindowOutline::inset(GRect r, double scale) const {
    return {r.x + left / scale, r.y + top / scale, r.width - (left + right) / scale, r.height - (top + bottom) / scale};
}

namespace {
bool finiteRect(const GRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}
bool validScale(double s) { return std::isfinite(s) && s > 0 && s <= 4; }
} // namespace

WindowCaptureGeometry WindowCaptureGeometry::make(GRect window, GRect area, double scale) {
    if (!validScale(scale)) throw InvalidDimensions();
    if (!finiteRect(window) || !finiteRect(area)) throw InvalidDimensions();
    if (window.width <= 0 || window.height <= 0 || area.width <= 0 || area.height <= 0) throw InvalidDimensions();
    if (!window.contains(area)) throw InvalidDimensions();
    if (scale * window.width > maxSide || scale * window.height > maxSide) throw InvalidDimensions();
    WindowCaptureGeometry g;
    g.width = static_cast<int>(std::ceil(scale * window.width));
    g.height = static_cast<int>(std::ceil(scale * window.height));
    g.pixelCrop = GRect{scale * (area.minX() - window.minX()), scale * (area.minY() - window.minY()), scale * area.width,
                        scale * area.height}
                      .integral();
    g.outline = WindowOutline::of(window, area, scale);
    if (static_cast<double>(g.width) * g.height > maxPixels) throw InvalidDimensions();
    if (g.pixelCrop.width * g.pixelCrop.height > maxPixels) throw InvalidDimensions();
    if (!GRect{0, 0, double(g.width), double(g.height)}.contains(g.pixelCrop)) throw InvalidDimensions();
    return g;
}

WindowCaptureGeometry WindowCaptureGeometry::forArea(GRect area, double scale) {
    if (!validScale(scale) || !finiteRect(area) || area.width <= 0 || area.height <= 0) throw InvalidDimensions();
    const double w = roundHalfAway(scale * area.width), h = roundHalfAway(scale * area.height);
    if (w > maxSide || h > maxSide || w * h > maxPixels) throw InvalidDimensions();
    WindowCaptureGeometry g;
    g.width = static_cast<int>(w);
    g.height = static_cast<int>(h);
    g.pixelCrop = {0, 0, w, h};
    return g;
}

std::optional<GRect> windowImageCropRect(double pw, double ph, GRect rect, double ww, double wh) {
    if (ww <= 0 || wh <= 0 || pw <= 0 || ph <= 0) return std::nullopt;
    const double sx = pw / ww, sy = ph / wh;
    const GRect scaled{rect.minX() * sx, rect.minY() * sy, rect.width * sx, rect.height * sy};
    const double l = std::floor(scaled.minX()), t = std::floor(scaled.minY());
    const GRect whole{l, t, std::ceil(scaled.maxX()) - l, std::ceil(scaled.maxY()) - t};
    const GRect cut = whole.intersected({0, 0, pw, ph});
    if (cut.isEmpty()) return std::nullopt;
    return cut;
}

std::optional<GRect> AreaRemainder::rect(std::optional<double> bottom, int pictureHeight, GRect content, double scale) {
    if (!bottom || !std::isfinite(*bottom) || !std::isfinite(scale) || scale <= 0 || pictureHeight <= 0) return std::nullopt;
    const double o = std::min(std::floor(*bottom), double(pictureHeight)) - content.maxY();
    if (o >= 2 * scale) return GRect{content.minX(), content.maxY(), content.width, o};
    return std::nullopt;
}

std::optional<double> WindowCorners::radius(const std::vector<std::uint8_t>& alpha, int w, int h, double scale) {
    if (w < 9 || h < 9 || !(scale > 0) || alpha.size() < size_t(w) * size_t(h)) return std::nullopt;
    auto at = [&](int row, int col) { return alpha[size_t(row) * size_t(w) + size_t(col)]; };
    constexpr int opaque = 128;
    if (at(0, w / 2) < opaque || at(h - 1, w / 2) < opaque || at(h / 2, 0) < opaque || at(h / 2, w - 1) < opaque)
        return std::nullopt;
    const int n = std::min(w, h) / 2;
    int steps = 0;
    for (int corner = 0; corner < 4; ++corner) {
        int inset = -1;
        for (int k = 0; k < n; ++k) {
            const int row = corner < 2 ? k : h - 1 - k;
            const int col = (corner % 2 == 0) ? k : w - 1 - k;
            if (at(row, col) >= opaque) {
                inset = k;
                break;
            }
        }
        if (inset < 0) return std::nullopt;
        steps = std::max(steps, inset);
    }
    if (steps < 1) return 0.0;
    return steps / 0.2928932188134524 / scale;
}

std::optional<int> WindowFrame::outlineFor(int t, int u, int W, int H, int qw, int qh) {
    const int d = W - t;
    if (d < 0 || d > 17 || t + 2 * (d / 2) != W || u + d < H || qw < W || qh < H || W < 1 || H < 1) return std::nullopt;
    return d / 2;
}

std::pair<int, int> WindowFrame::canvasSize(int qw, int qh, int H, int u, int outline) {
    const int h = u + 2 * outline;
    return {qw, h + qh - H};
}

std::optional<std::vector<WindowFrame::Corner>> WindowFrame::findCorners(const std::vector<std::uint8_t>& mask, int W,
                                                                         int H, int margin) {
    if (W < 2 || H < 2 || mask.size() < size_t(W) * size_t(H)) return std::nullopt;
    auto opaque = [&](int x, int y) { return mask[size_t(y) * size_t(W) + size_t(x)] >= 250; };
    const int hw = W / 2, hh = H / 2;
    // Non-opaque values before the first opaque one, walking from (x, y) by (dx, dy).
    auto run = [&](int x, int y, int dx, int dy, int limit) -> std::optional<int> {
        for (int k = 0; k < limit; ++k)
            if (opaque(x + k * dx, y + k * dy)) return k;
        return std::nullopt;
    };
    const auto iTL = run(0, 0, 1, 0, hw), iTR = run(W - 1, 0, -1, 0, hw);
    const auto iBL = run(0, H - 1, 1, 0, hw), iBR = run(W - 1, H - 1, -1, 0, hw);
    const auto jTL = run(0, 0, 0, 1, hh), jBL = run(0, H - 1, 0, -1, hh);
    const auto jTR = run(W - 1, 0, 0, 1, hh), jBR = run(W - 1, H - 1, 0, -1, hh);
    if (!iTL || !iTR || !iBL || !iBR || !jTL || !jBL || !jTR || !jBR) return std::nullopt;
    for (int x = *iTL; x <= W - 1 - *iTR; ++x)
        if (!opaque(x, 0)) return std::nullopt;
    for (int x = *iBL; x <= W - 1 - *iBR; ++x)
        if (!opaque(x, H - 1)) return std::nullopt;
    for (int y = *jTL; y <= H - 1 - *jBL; ++y)
        if (!opaque(0, y)) return std::nullopt;
    for (int y = *jTR; y <= H - 1 - *jBR; ++y)
        if (!opaque(W - 1, y)) return std::nullopt;
    auto side = [&](int r, int half) { return r == 0 ? 0 : std::min(half, margin + r); };
    std::vector<Corner> out;
    auto add = [&](int wr, int hr, bool right, bool bottom) {
        const int cw = side(wr, hw), ch = side(hr, hh);
        if (cw == 0 || ch == 0) return;
        out.push_back({right ? W - cw : 0, bottom ? H - ch : 0, cw, ch});
    };
    add(*iTL, *jTL, false, false);
    add(*iTR, *jTR, true, false);
    add(*iBL, *jBL, false, true);
    add(*iBR, *jBR, true, true);
    return out;
}

} // namespace quillora::capture::region

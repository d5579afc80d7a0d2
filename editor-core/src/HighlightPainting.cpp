#include "quillora/editor/HighlightPainting.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quillora::editor {

std::optional<double> greyLightness(const Color& c) {
    double hi = std::max({c.red, c.green, c.blue}), lo = std::min({c.red, c.green, c.blue});
    if (hi - lo < 0.04) return (c.red + c.green + c.blue) / 3;
    return std::nullopt;
}

HighlightFill highlightFillColor(const Color& color, HighlightBlendMode mode) {
    if (mode == HighlightBlendMode::darkBg) {
        auto L = greyLightness(color);
        if (!L) return {color, BlendMode::color, 1};
        double k = (*L - 0.52) / 0.2;
        double alpha = k >= 1 ? 0.34 : 0.22 + 0.12 * std::max(k, 0.0);
        return {Color::srgb(*L, *L, *L), BlendMode::normal, alpha};
    }
    return {Color::srgb(color.red * 0.78 + 0.22, color.green * 0.78 + 0.22, color.blue * 0.78 + 0.22, 1),
            BlendMode::multiply, 1};
}

std::optional<HighlightShadow> highlightShadowColor(const Color& color, HighlightBlendMode mode) {
    if (mode == HighlightBlendMode::darkBg && !greyLightness(color)) return HighlightShadow{Color::white(), 0.12};
    return std::nullopt;
}

void drawHighlightBands(const Color& color, HighlightBlendMode mode, Painter& painter, bool withShadow,
                        const Rect& rect0, double padX, double padY) {
    Rect r = rect0.standardized();
    Rect rect(r.x() - padX, r.y() - padY, r.width() + 2 * padX, r.height() + 2 * padY);
    if (!(rect.width() > 0 && rect.height() > 0)) return;
    double radius = std::min(rect.width(), rect.height()) / 2;
    Path band;
    band.addRoundedRect(rect, radius);
    if (mode == HighlightBlendMode::darkBg && !greyLightness(color)) {
        painter.save();
        painter.setBlendMode(BlendMode::normal);
        painter.setAlpha(0.12);
        painter.fillPath(band, Color::white());
        painter.restore();
    }
    painter.save();
    if (withShadow) painter.setShadow(Shadow{Color::srgb(0, 0, 0, 0.03), {0, 1}, 3});
    HighlightFill fill = highlightFillColor(color, mode);
    painter.setBlendMode(fill.blendMode);
    painter.setAlpha(fill.alpha);
    painter.fillPath(band, fill.color, FillRule::nonZero);
    painter.restore();
}

std::vector<Rect> mergeBandsForDrawing(const std::vector<Rect>& bands, double padX, double padY) {
    if (bands.size() < 2) return bands;
    double g = std::max(padY + 2 * padX, 0.0) / 2;
    std::vector<size_t> order(bands.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (bands[a].midY() != bands[b].midY()) return bands[a].midY() < bands[b].midY();
        return bands[a].minX() < bands[b].minX();
    });
    auto overlapsX = [&](const Rect& a, const Rect& b) { return a.minX() < b.maxX() && b.minX() < a.maxX(); };
    std::vector<Rect> out = bands;
    for (size_t k = 0; k < order.size(); ++k) {
        const Rect& band = bands[order[k]];
        double top = -std::numeric_limits<double>::infinity(), bottom = std::numeric_limits<double>::infinity();
        for (size_t j = k; j-- > 0;) {
            const Rect& other = bands[order[j]];
            if (overlapsX(other, band)) {
                top = (other.midY() + band.midY()) / 2 + g;
                break;
            }
        }
        for (size_t j = k + 1; j < order.size(); ++j) {
            const Rect& other = bands[order[j]];
            if (overlapsX(other, band)) {
                bottom = (band.midY() + other.midY()) / 2 - g;
                break;
            }
        }
        double minY = band.minY(), maxY = band.maxY();
        if (std::isfinite(top) && top >= minY) minY = top;
        if (std::isfinite(bottom) && bottom < maxY) maxY = bottom;
        if (maxY - minY > 0) out[order[k]] = Rect(band.minX(), minY, band.standardized().width(), maxY - minY);
    }
    return out;
}

std::vector<Rect> offsetBands(const std::vector<Rect>& bands, double dx, double dy) {
    std::vector<Rect> out;
    out.reserve(bands.size());
    for (const Rect& b : bands) out.push_back(b.offsetBy(dx, dy));
    return out;
}

std::vector<Rect> remapBands(const std::vector<Rect>& bands, const Rect& from, const Rect& to) {
    if (!(from.width() > 0 && from.height() > 0)) return bands;
    std::vector<Rect> out;
    out.reserve(bands.size());
    for (const Rect& b : bands)
        out.emplace_back(to.minX() + (b.minX() - from.minX()) / from.width() * to.width(),
                         to.minY() + (b.minY() - from.minY()) / from.height() * to.height(),
                         b.width() / from.width() * to.width(), b.height() / from.height() * to.height());
    return out;
}

Rect unionOfBands(const std::vector<Rect>& bands) {
    if (bands.empty()) return Rect();
    Rect u = Rect::null();
    for (const Rect& b : bands) u = u.united(b);
    return u;
}

} // namespace quillora::editor

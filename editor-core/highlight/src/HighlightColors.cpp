/*
 * Chooses highlight colours and blend modes for light and dark backgrounds. A luminance selects
 * the mode, which in turn selects the blend mode and an optional underlay. Separate conversions
 * through HSV turn a colour into a highlight tint, with components and hue on a scale of 0 to 1.
 */
#include "quillora/highlight/HighlightColors.h"

#include <algorithm>
#include <cmath>

namespace quillora::highlight {

HighlightBlendMode forLuminance(double l) {
    // NaN needs its own test: NaN < 0.5 is false and would choose lightBg. Exactly 0.5 counts as
    // light.
    if (std::isnan(l) || l < 0.5) return HighlightBlendMode::darkBg;
    return HighlightBlendMode::lightBg;
}

editor::BlendMode cgBlendMode(HighlightBlendMode mode) {
    return mode == HighlightBlendMode::darkBg ? editor::BlendMode::color : editor::BlendMode::multiply;
}

// The annotation model's grey test, so the preview and the drawn highlight never disagree.
std::optional<double> greyLevel(const editor::Color& c) { return editor::greyLightness(c); }

RGB hsvComponents(double r, double g, double b) {
    double v = std::max({r, g, b}), d = v - std::min({r, g, b});
    double s = v == 0 ? 0 : d / v;
    double hue = 0;
    if (d != 0) {
        if (v == r)
            hue = std::fmod((g - b) / d, 6.0);
        else if (v == g)
            hue = (b - r) / d + 2;
        else
            hue = (r - g) / d + 4;
        hue /= 6;
        // fmod keeps the sign, so reds leaning towards blue come out negative: (1, 0, 0.5) gives
        // -1/12, wrapped to 11/12.
        if (hue < 0) hue += 1;
    }
    return {hue, s, v};
}

namespace {
RGB sectorColour(double hue, double s, double v) {
    double x = 6 * (hue - std::floor(hue));
    // For a tiny negative hue the subtraction above can round to 1 and make x 6; the modulo
    // returns that to sector 0.
    int sector = static_cast<int>(std::floor(x)) % 6;
    double f = x - std::floor(x);
    double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}
} // namespace

RGB rgbFromHSV(double hue, double s, double v) {
    if (s <= 0) return {v, v, v};
    return sectorColour(hue, s, v);
}

RGB highlightTintComponents(double r, double g, double b) {
    auto [hue, s, v] = hsvComponents(r, g, b);
    if (s < 0.1) {
        // Near-greys get a neutral tint between 0.52 and 0.72; v = 0.5 gives 0.62.
        double grey = v >= 1 ? 0.72 : 0.52 + 0.2 * std::max(v, 0.0);
        return {grey, grey, grey};
    }
    return sectorColour(hue, 0.82, 1);
}

std::optional<std::pair<editor::Color, double>> modeUnderlayColor(HighlightBlendMode mode) {
    if (mode == HighlightBlendMode::darkBg) return std::pair{editor::Color::white(), 0.12};
    return std::nullopt;
}

RGB compositedOverWhite(double r, double g, double b, double alpha) {
    double a = std::clamp(alpha, 0.0, 1.0);
    return {r * a + 1 - a, g * a + 1 - a, b * a + 1 - a};
}

RGB luminanceBalanced(double r, double g, double b, double l) {
    // k falls from 1.1 at l = 0 through 1 at 0.5 to 0.9 at l = 1.
    double k = (0.5 - l) * 0.2 + 1;
    return {std::clamp(r * k, 0.0, 1.0), std::clamp(g * k, 0.0, 1.0), std::clamp(b * k, 0.0, 1.0)};
}

} // namespace quillora::highlight

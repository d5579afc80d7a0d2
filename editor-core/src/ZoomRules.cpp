/*
 * Holds the arithmetic for zooming and scrolling: stepping and parsing zoom levels, fitting
 * content to a view, sizing the editor and choosing scroll origins. The functions keep no state
 * and depend solely on their arguments. Scroll origins are in content units, so view sizes and
 * offsets are divided by the magnification first. Unusable sizes lead to a neutral result such as
 * scale 1 or origin (0, 0).
 */
#include "quillora/editor/ZoomRules.h"

#include <charconv>
#include <cmath>
#include <string>

namespace quillora::editor {

double steppedMagnification(ZoomDirection direction, double current, double minimum, double maximum) {
    double q = current * 4;
    double step;
    // Works in quarters. From 1.0, zooming in gives 1.25; from 1.1 it also gives 1.25, because a
    // value between steps goes to the nearest one in that direction, and zooming out gives 1.0.
    if (q == std::floor(q)) step = direction == ZoomDirection::zoomIn ? q + 1 : q - 1;
    else step = direction == ZoomDirection::zoomIn ? std::ceil(q) : std::floor(q);
    return std::max(std::min(step * 0.25, maximum), minimum);
}

std::optional<double> ZoomAction::parse(std::string_view text, double minimum, double maximum) {
    auto trim = [](std::string_view s) {
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!s.empty() && space(s.front())) s.remove_prefix(1);
        while (!s.empty() && space(s.back())) s.remove_suffix(1);
        return s;
    };
    std::string_view s = trim(text);
    if (!s.empty() && s.back() == '%') s = trim(s.substr(0, s.size() - 1));
    if (s.empty()) return std::nullopt;
    // Locale-independent: from_chars never consults the locale. A leading '+' is accepted as
    // the usual decimal form allows it.
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    // from_chars takes no leading plus, so one is removed above; this rejects a second sign, as in
    // "++5" or "+-5".
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && s.front() == '+')) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
    // Leftover characters such as the x in "50x" fail the ptr test, and isfinite turns away "inf"
    // and "nan", which from_chars accepts.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    double v = value / 100;
    // A value out of range is refused, not clamped. "150 %" yields 1.5 if the limits allow it.
    if (v >= minimum && v <= maximum) return v;
    return std::nullopt;
}

double fitMagnification(bool allowUpscale, Size c, Size v) {
    if (c.width > 0 && c.height > 0 && v.width > 0 && v.height > 0) {
        double m = std::min(v.width / c.width, v.height / c.height);
        return allowUpscale ? m : std::min(m, 1.0);
    }
    return 1;
}

double initialFitMagnification(bool allowUpscale, bool isStrip, Size c, Size v) {
    // Fits a tall strip by width alone, since its height would shrink it too far: 400 by 10000 in
    // an 800 by 600 view opens at 1.0 instead of 0.06.
    if (!allowUpscale && isStrip && c.width > 0 && c.width < c.height && v.width > 0)
        return std::min(v.width / c.width, 1.0);
    return fitMagnification(allowUpscale, c, v);
}

int integralFitScale(Size c, Size a) {
    if (c.width > 0 && c.height > 0 && a.width > 0 && a.height > 0) {
        // Tries the largest factor first: 300 by 200 in 1000 by 900 gives 3. Content too big even
        // at 1 also returns 1.
        for (int n = 4; n >= 1; --n)
            if (a.width >= c.width * n && a.height >= c.height * n) return n;
    }
    return 1;
}

Size editorContentSize(Size image, double toolbarHeight, double padding, double verticalExtra, Size minimum,
                       Size maximum) {
    double minW = std::max(minimum.width, 0.0), minH = std::max(minimum.height, 0.0);
    // Raising the maximum to the minimum lets the minimum win when the two conflict.
    double maxW = std::max(maximum.width, minW), maxH = std::max(maximum.height, minH);
    if (image.width > 0 && image.height > 0) {
        double extra = verticalExtra + (toolbarHeight >= 0 ? toolbarHeight : 0);
        return {std::max(std::min(image.width + 2 * padding, maxW), minW),
                std::max(std::min(image.height + extra, maxH), minH)};
    }
    return {std::max(std::min(maxW, 1280.0), minW), std::max(std::min(maxH, 720.0), minH)};
}

Point scrollOriginCentering(Point p, Size visible, double m, Size content) {
    if (!(m > 0 && visible.width > 0 && visible.height > 0)) return {0, 0};
    double vw = visible.width / m, vh = visible.height / m;
    // With a visible width of 400 at magnification 2, the view spans 200 units; centring on 950 in
    // content 1000 wide asks for 850 and is held at 800.
    return {std::max(std::min(p.x - vw / 2, std::max(content.width - vw, 0.0)), 0.0),
            std::max(std::min(p.y - vh / 2, std::max(content.height - vh, 0.0)), 0.0)};
}

Point zoomScrollOriginForRect(const Rect& rect, Size visible, double g, Size content, double topInset) {
    Point o = scrollOriginCentering(rect.center(), visible, g, content);
    if (g > 0) {
        // Content narrower than the view is centred on the rectangle instead, so the origin may go
        // negative.
        if (content.width < visible.width / g) o.x = rect.midX() - visible.width / g / 2;
        if (content.height < visible.height / g) o.y = rect.midY() - visible.height / g / 2;
        // Comes last so that it overrides the centring: a rectangle too tall for the view shows
        // its top edge, just below the inset.
        if (visible.height < g * rect.height()) o.y = std::max(rect.minY() - topInset / g, 0.0);
    }
    return o;
}

Point scrollOriginKeepingPoint(Point contentPoint, Point viewOffset, Size visible, double m, Size content) {
    if (!(m > 0 && visible.width > 0 && visible.height > 0)) return {0, 0};
    // Keeps contentPoint under the same spot in the view: content x 100 at view offset 50 and
    // magnification 2 needs origin 75. Near the content's edges the clamp takes precedence and the
    // point shifts.
    Point o = contentPoint - viewOffset / m;
    return {std::clamp(o.x, 0.0, std::max(content.width - visible.width / m, 0.0)),
            std::clamp(o.y, 0.0, std::max(content.height - visible.height / m, 0.0))};
}

} // namespace quillora::editor

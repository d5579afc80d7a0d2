/*
 * Lays out, draws, hit-tests and resizes a text bubble whose tails point at targets elsewhere on
 * the canvas. Nubs, leaders, radii and text metrics are worked out on demand from the stored
 * origin, size, text and targets, so they follow a changed bubble by themselves. Height is derived
 * from width: resize sets the width, then fitHeightToText wraps the text with the same side insets
 * that draw uses. bubbleOutline and resizeBubbleOutline work as a pair that holds one outline
 * point still while the bubble changes size.
 */
#include "quillora/editor/CalloutAnnotation.h"

#include <cmath>

namespace quillora::editor {

CalloutTextMetrics calloutTextLayout(const TextLayout& layout, const CalloutTextAttributes& attributes) {
    FontMetrics fm = textLayoutEngine().metrics(attributes.font);
    CalloutTextMetrics m;
    // A layout without lines is measured as one line of the font, so an empty callout still gets a
    // first baseline and a usable height.
    if (layout.lines.empty()) {
        m.lineCount = 1;
        m.firstBaseline = fm.ascender;
        m.baselineSpan = 0;
        m.lineHeight = fm.lineHeight;
        m.usedHeight = std::max(layout.usedRect.maxY(), m.firstBaseline + std::abs(fm.descender));
        return m;
    }
    m.lineCount = int(layout.lines.size());
    m.lineHeight = layout.lines.front().height > 0 ? layout.lines.front().height : fm.lineHeight;
    m.firstBaseline = layout.lines.front().baseline;
    m.baselineSpan = layout.lines.back().baseline - m.firstBaseline;
    m.usedHeight = std::max(layout.usedRect.maxY(), layout.lines.back().baseline + std::abs(fm.descender));
    return m;
}

CalloutAnnotation::CalloutAnnotation(Point bubbleOrigin, Size bubbleSize, std::string text, double fontSize,
                                     Color color, std::optional<Color> textColorOverride,
                                     std::vector<Point> tailTargets, TailStyle tailStyle, CalloutShape shape)
    : ShapeAnnotation(color, 0), bubbleOrigin(bubbleOrigin), bubbleSize(bubbleSize), text(std::move(text)),
      fontSize(fontSize), textColorOverride(textColorOverride), tailTargets(std::move(tailTargets)),
      tailStyle(tailStyle), shape(shape) {}

double CalloutAnnotation::cornerRadius() const {
    if (shape == CalloutShape::plainLabel) return 0;
    // Half the font size with a floor of 4, capped at half the shorter side: 100 by 30 with font
    // size 18 gives min(15, 9) = 9. The inner max keeps a negative size from giving a negative
    // radius.
    return std::min(std::max(std::min(bubbleSize.width, bubbleSize.height) / 2, 0.0), std::max(fontSize / 2, 4.0));
}

double CalloutAnnotation::outlineRadius() const {
    if (shape == CalloutShape::plainLabel) return 0;
    Rect r = bubbleRect().standardized();
    return std::max(std::min({std::max(fontSize / 2, 4.0), r.width() / 2, r.height() / 2}), 0.0);
}

double CalloutAnnotation::capHeight() const { return textLayoutEngine().metrics(bodyFont()).capHeight; }

// Can return fewer entries than tailTargets, since forTarget yields nothing for a target in or
// right beside the bubble, so results can't be matched to targets by index.
std::vector<CalloutNubGeometry> CalloutAnnotation::nubs() const {
    std::vector<CalloutNubGeometry> out;
    if (shape != CalloutShape::rounded) return out;
    double cap = capHeight();
    for (Point target : tailTargets)
        if (auto nub = CalloutNubGeometry::forTarget(bubbleRect(), cornerRadius(), target, cap)) out.push_back(*nub);
    return out;
}

Rect CalloutAnnotation::bounds() const {
    Rect r = bubbleRect().standardized();
    for (const auto& nub : nubs()) {
        r = r.united(rectSpanning(nub.apex, nub.baseLeft).united(rectSpanning(nub.baseRight, nub.baseRight)));
        if (nub.leader) {
            const auto& l = *nub.leader;
            // Padding by the full thickness leaves room for the round caps: a leader from (0,0) to
            // (10,0) with thickness 2 gives a box from (-2,-2) to (12,2).
            Point lo{std::min(l.start.x, l.end.x) - l.thickness, std::min(l.start.y, l.end.y) - l.thickness};
            r = r.united(Rect(lo.x, lo.y, std::abs(l.end.x - l.start.x) + 2 * l.thickness,
                              std::abs(l.end.y - l.start.y) + 2 * l.thickness));
        }
    }
    return r;
}

Color CalloutAnnotation::effectiveTextColor() const {
    if (textColorOverride) return *textColorOverride;
    if (shape == CalloutShape::plainLabel) return color();
    return contrastTextColor(color());
}

Color CalloutAnnotation::primaryColor() const {
    return shape == CalloutShape::plainLabel ? effectiveTextColor() : color();
}

CalloutTextAttributes CalloutAnnotation::calloutTextAttributes(double scale) const {
    return {bodyFont(scale), effectiveTextColor(), 1.15, textAlignment};
}

// Reads the current width, so set that first; the origin is left alone. The height is baseline
// span, cap height, 0.75 cap of padding above and below, and descender: span 20, cap 10 and
// descender 4 give 20 + 10 + 15 + 4 = 49.
void CalloutAnnotation::fitHeightToText() {
    double cap = capHeight();
    double wrap = std::max(bubbleSize.width - 2 * 0.9 * cap, 1.0);
    auto attributes = calloutTextAttributes(1);
    TextLayout layout = layoutText(text, attributes.font, wrap, textAlignment, attributes.lineHeightMultiple);
    CalloutTextMetrics m = calloutTextLayout(layout, attributes);
    double descender = std::abs(textLayoutEngine().metrics(bodyFont()).descender);
    bubbleSize.height = std::ceil(m.baselineSpan + cap + 2 * 0.75 * cap + descender);
}

void CalloutAnnotation::drawBubble(Painter& painter) const {
    painter.save();
    if (shape != CalloutShape::plainLabel) {
        auto nubList = nubs();
        double cap = capHeight();
        // Leaders are stroked before the shadow is set, so they cast none.
        for (const auto& nub : nubList) {
            if (!nub.leader) continue;
            Path line;
            line.moveTo(nub.leader->start);
            line.lineTo(nub.leader->end);
            painter.strokePath(line, color(), StrokeStyle{nub.leader->thickness, LineCap::round, LineJoin::round, 10, 0});
        }
        painter.save();
        painter.setShadow(Shadow{Color::srgb(0, 0, 0, 0.18), {0, 3}, 12});
        // One layer for nubs and bubble makes the shadow fall from their joint silhouette; drawn
        // separately, the bubble would cast its shadow onto the nubs.
        painter.beginTransparencyLayer();
        for (const auto& nub : nubList) {
            Path tri;
            tri.moveTo(nub.baseLeft);
            tri.lineTo(nub.apex);
            tri.lineTo(nub.baseRight);
            tri.close();
            painter.fillPath(tri, color());
            painter.strokePath(tri, color(), StrokeStyle{0.15 * cap, LineCap::butt, LineJoin::round, 10, 0});
        }
        Path bubble;
        bubble.addRoundedRect(bubbleRect(), cornerRadius());
        painter.fillPath(bubble, color());
        painter.endTransparencyLayer();
        painter.restore();
    }
    painter.restore();
}

void CalloutAnnotation::draw(Painter& painter, double scale) const {
    painter.save();
    drawBubble(painter);
    auto attributes = calloutTextAttributes(scale);
    double cap = capHeight();
    double capScaled = textLayoutEngine().metrics(attributes.font).capHeight;
    Rect bubble = bubbleRect();
    double wrap = std::max(bubble.width() - 2 * 0.9 * cap, 1.0);
    TextLayout layout = layoutText(text, attributes.font, wrap, textAlignment, attributes.lineHeightMultiple);
    CalloutTextMetrics m = calloutTextLayout(layout, attributes);
    // Centres the block from the first line's cap top to the last baseline, with at least 0.75 cap
    // above it. Height 49, cap 10 and span 20 give max(7.5, 9.5) = 9.5.
    double topGap = std::max(0.75 * capScaled, (bubble.height() - (capScaled + m.baselineSpan)) / 2);
    // Subtracting the layout's space above the capitals puts the cap tops, not the top of the line
    // box, at topGap.
    Point origin{bubble.x() + 0.9 * cap, bubble.y() + topGap - (m.firstBaseline - capScaled)};
    for (const auto& line : layout.lines) {
        if (line.text.empty()) continue;
        painter.drawTextLine(line.text, attributes.font, {origin.x + line.x, origin.y + line.baseline},
                             attributes.foreground);
    }
    painter.restore();
}

bool CalloutAnnotation::hitTest(Point point, double tolerance) const {
    if (bubbleRect().standardized().insetBy(-tolerance, -tolerance).contains(point)) return true;
    if (shape != CalloutShape::rounded) return false;
    for (const auto& nub : nubs()) {
        Path tri;
        tri.moveTo(nub.baseLeft);
        tri.lineTo(nub.apex);
        tri.lineTo(nub.baseRight);
        tri.close();
        if (tri.contains(point, FillRule::nonZero)) return true;
    }
    // The whole stretch from bubble edge to target is clickable, whether or not a leader is drawn,
    // and it gets the tolerance that the nub triangles lack.
    for (Point target : tailTargets) {
        Point a = tailAnchor(bubbleRect(), cornerRadius(), target);
        if (distanceToSegment(point, a, target) < tolerance) return true;
    }
    return false;
}

// Tail targets stay put, so the tails swing round to the same points.
void CalloutAnnotation::move(double dx, double dy) { bubbleOrigin += Point{dx, dy}; }

// Uses the target's horizontal extent and ignores its vertical one. A bubble spanning 100 to 200
// with a target of 120 to 150 gets left edge 120 and width max(30, 60) = 60. The height is
// refitted last because wrapping depends on the new width.
void CalloutAnnotation::resize(const Rect& target) {
    Rect R = target.standardized();
    double bubbleLeft = bubbleOrigin.x, bubbleRight = bubbleOrigin.x + bubbleSize.width;
    double newLeft = std::min(bubbleRight, R.minX());
    double newRight = std::max(R.maxX(), bubbleLeft);
    double width = std::max(newRight - newLeft, 60.0);
    bubbleOrigin.x = newLeft;
    bubbleSize.width = width;
    fitHeightToText();
}

AnnotationPtr CalloutAnnotation::copy() const {
    auto c = std::make_shared<CalloutAnnotation>(*this);
    c->setStrokeWidth(0);
    return c;
}

Point CalloutAnnotation::edgeAttachPoint(Point target) const {
    Rect R = bubbleRect().standardized();
    Point c = R.center();
    Point d = target - c;
    if (std::abs(d.x) + std::abs(d.y) <= 0.001) return {R.midX(), R.maxY()};
    double inf = std::numeric_limits<double>::infinity();
    double tx = std::abs(d.x) > 0.001 ? (R.width() / 2) / std::abs(d.x) : inf;
    double ty = std::abs(d.y) > 0.001 ? (R.height() / 2) / std::abs(d.y) : inf;
    double tMax = std::min(tx, ty);
    double r = outlineRadius();
    if (shape == CalloutShape::plainLabel || r <= 0) return c + d * tMax;
    // Bisects along the ray from the centre for the rounded outline. lo stays inside the shape and
    // hi starts on the plain rectangle edge, so returning lo gives a point that does not
    // overshoot. A point is inside when its distance to the rectangle inset by r is at most r.
    double lo = 0, hi = tMax;
    for (int i = 0; i < 24; ++i) {
        double mid = (lo + hi) / 2;
        Point P = c + d * mid;
        double gx = P.x - std::max(R.minX() + r, std::min(P.x, R.maxX() - r));
        double gy = P.y - std::max(R.minY() + r, std::min(P.y, R.maxY() - r));
        if (gx * gx + gy * gy <= r * r) lo = mid;
        else hi = mid;
    }
    return c + d * lo;
}

BubbleAnchor CalloutAnnotation::bubbleOutline(Point point) const {
    BubbleAnchor a;
    a.bubbleRect = bubbleRect();
    a.anchorPoint = point;
    double r = outlineRadius();
    a.outlineRadius = r;
    // The lower bound wins when the limits cross, a case in which std::clamp would be undefined.
    auto clampLow = [](double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); };
    a.localX = clampLow(point.x - a.bubbleRect.minX(), r, a.bubbleRect.width() - r);
    a.localY = clampLow(point.y - a.bubbleRect.minY(), r, a.bubbleRect.height() - r);
    // Stores the offset beyond the inset rectangle in units of r, so it can be rescaled if the
    // radius shrinks.
    a.cornerX = r > 0 ? (point.x - a.bubbleRect.minX() - a.localX) / r : 0;
    a.cornerY = r > 0 ? (point.y - a.bubbleRect.minY() - a.localY) / r : 0;
    return a;
}

// Returns the bubble origin that keeps the anchor point still. Points in a corner band or on a
// side stay there, and others shift by half the growth. With a 100 by 40 bubble at the origin,
// radius 10 and anchor (100,20), localX is 90 and cornerX 1; at width 140 the new x is 100 - 130 -
// 10 = -40, so the right edge remains at 100.
Point resizeBubbleOutline(const BubbleAnchor& a, double newWidth, double newHeight) {
    if (newWidth == a.bubbleRect.width() && newHeight == a.bubbleRect.height()) return a.bubbleRect.origin;
    double r = std::min({a.outlineRadius, newWidth / 2, newHeight / 2});
    auto local = [&](double value, double oldExtent, double newExtent) {
        if (std::abs(value - a.outlineRadius) < 0.0001) return r;
        if (std::abs(value - (oldExtent - a.outlineRadius)) < 0.0001) return newExtent - r;
        return std::max(r, std::min(value + (newExtent - oldExtent) / 2, newExtent - r));
    };
    double lx = local(a.localX, a.bubbleRect.width(), newWidth);
    double ly = local(a.localY, a.bubbleRect.height(), newHeight);
    return {a.anchorPoint.x - lx - r * a.cornerX, a.anchorPoint.y - ly - r * a.cornerY};
}

} // namespace quillora::editor

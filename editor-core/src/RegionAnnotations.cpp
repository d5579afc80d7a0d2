/*
 * Implements the annotations that mark regions of a canvas: numbered discs, pixelated rectangles,
 * a dimmed canvas with an opening, highlighted bands and freehand highlighter strokes. They share
 * one pattern: geometry is kept in canvas coordinates, bounds() and hitTest() are computed from it
 * on demand, and move() and resize() rewrite it directly. Drawing goes through a Painter, mostly
 * by building a Path first, and changes to painter state are enclosed in save and restore. The
 * scale given to draw() enlarges the disc radius or the stroke width but leaves positions alone.
 */
#include "quillora/editor/RegionAnnotations.h"

#include "quillora/editor/HighlightPainting.h"
#include "quillora/editor/TextLayout.h"
#include "quillora/platform/RgbaImage.h"

#include <cmath>
#include <string>

namespace quillora::editor {

// MARK: Counter

CounterAnnotation::CounterAnnotation(Point center, std::int64_t number, Color color, double strokeWidth, double radius)
    : ShapeAnnotation(color, strokeWidth), center(center), number(number), radius(radius) {}

Rect CounterAnnotation::bounds() const { return Rect(center.x - radius, center.y - radius, 2 * radius, 2 * radius); }

void CounterAnnotation::draw(Painter& painter, double scale) const {
    double r = scale * radius;
    Path disc;
    disc.addEllipse(Rect(center.x - r, center.y - r, 2 * r, 2 * r));
    painter.fillPath(disc, color());
    std::string label = std::to_string(number);
    Font font{1.1 * r, FontWeight::bold};
    const TextLayoutEngine& engine = textLayoutEngine();
    FontMetrics m = engine.metrics(font);
    double w = engine.advance(label, font);
    // Descender is negative below the baseline, so subtracting it gives the full text height. With
    // the built-in engine at font size 10 that is 9.28 + 2.36 = 11.64, which puts the baseline
    // 3.46 below the disc's centre.
    double h = m.ascender - m.descender;
    painter.save();
    painter.drawTextLine(label, font, {center.x - w / 2, center.y - h / 2 + m.ascender}, contrastTextColor(color()));
    painter.restore();
}

bool CounterAnnotation::hitTest(Point p, double tolerance) const { return distance(p, center) <= tolerance + radius; }
void CounterAnnotation::move(double dx, double dy) { center += Point{dx, dy}; }
// The disc stays round, so the shorter side decides: a 40 by 20 target gives radius 10, centred in
// the target.
void CounterAnnotation::resize(const Rect& target) {
    Rect R = target.standardized();
    center = R.center();
    radius = std::min(R.width(), R.height()) / 2;
}
AnnotationPtr CounterAnnotation::copy() const { return std::make_shared<CounterAnnotation>(*this); }

// MARK: Blur

BlurAnnotation::BlurAnnotation(Rect rect) : ShapeAnnotation(Color::clear(), 0), rect(rect) {}
Rect BlurAnnotation::bounds() const { return rect.standardized(); }
// Draws a picture prepared elsewhere and shows nothing until there is one. move() and resize()
// change the rectangle but do not touch pixelatedImage.
void BlurAnnotation::draw(Painter& painter, double) const {
    if (!pixelatedImage || pixelatedImage->empty()) return;
    painter.save();
    painter.drawImage(*pixelatedImage, rect.standardized());
    painter.restore();
}
bool BlurAnnotation::hitTest(Point p, double tolerance) const {
    return rect.standardized().insetBy(-tolerance, -tolerance).contains(p);
}
void BlurAnnotation::move(double dx, double dy) { rect = rect.offsetBy(dx, dy); }
// The rectangle may be stored with a flipped corner order, which is why the methods that read its
// area standardize it first.
void BlurAnnotation::resize(const Rect& target) { rect = target; }
AnnotationPtr BlurAnnotation::copy() const {
    // The constructor takes just the rectangle, so the image and the id have to be carried over by
    // hand. A new field must be added here too, or copies will lack it.
    auto c = std::make_shared<BlurAnnotation>(rect);
    c->pixelatedImage = pixelatedImage;
    c->setId(id());
    return c;
}

// MARK: Spotlight

SpotlightAnnotation::SpotlightAnnotation(Rect highlightRect, Size canvasSize, Color color)
    : ShapeAnnotation(color, 0), highlightRect(highlightRect), canvasSize(canvasSize) {}
// The dimming covers the whole canvas, so that is the painted area, whereas hitTest(), move() and
// resize() deal with the opening.
Rect SpotlightAnnotation::bounds() const { return Rect(0, 0, canvasSize.width, canvasSize.height); }
void SpotlightAnnotation::draw(Painter& painter, double) const {
    Path path;
    path.addRect(Rect(0, 0, canvasSize.width, canvasSize.height));
    path.addRoundedRect(highlightRect.standardized(), 4);
    // Both outlines run the same way round, so the non-zero rule would fill the opening as well.
    // Under even-odd, a point in the opening lies inside two outlines and stays unpainted.
    painter.fillPath(path, color(), FillRule::evenOdd);
}
bool SpotlightAnnotation::hitTest(Point p, double tolerance) const {
    return highlightRect.standardized().insetBy(-tolerance, -tolerance).contains(p);
}
void SpotlightAnnotation::move(double dx, double dy) { highlightRect = highlightRect.offsetBy(dx, dy); }
void SpotlightAnnotation::resize(const Rect& target) { highlightRect = target; }
AnnotationPtr SpotlightAnnotation::copy() const {
    auto c = std::make_shared<SpotlightAnnotation>(*this);
    c->setStrokeWidth(0);
    return c;
}

// MARK: Highlight

HighlightAnnotation::HighlightAnnotation(std::vector<Rect> bands, Color color, HighlightBlendMode blendMode)
    : ShapeAnnotation(color, 0), bands(std::move(bands)), blendMode(blendMode) {}
Rect HighlightAnnotation::bounds() const {
    Rect u = unionOfBands(bands);
    // The margins match the 6 and 2 handed to drawHighlightBands, so change them together. A union
    // of 100 by 20 at (10,10) becomes 112 by 24 at (4,8).
    return Rect(u.x() - 6, u.y() - 2, u.width() + 12, u.height() + 4);
}
void HighlightAnnotation::draw(Painter& painter, double) const {
    if (bands.empty()) return;
    for (const Rect& r : mergeBandsForDrawing(bands, 2, 2))
        drawHighlightBands(color(), blendMode, painter, blendMode == HighlightBlendMode::lightBg, r, 6, 2);
}
// Tests the bands one by one, so a click in a gap between two lines of highlighted text misses
// unless the tolerance bridges it.
bool HighlightAnnotation::hitTest(Point p, double tolerance) const {
    for (const Rect& b : bands)
        if (b.standardized().insetBy(-tolerance, -tolerance).contains(p)) return true;
    return false;
}
void HighlightAnnotation::move(double dx, double dy) { bands = offsetBands(bands, dx, dy); }
// Remaps from the bare union of the bands, without the margins that bounds() adds.
void HighlightAnnotation::resize(const Rect& target) { bands = remapBands(bands, unionOfBands(bands), target); }
AnnotationPtr HighlightAnnotation::copy() const {
    auto c = std::make_shared<HighlightAnnotation>(*this);
    c->setStrokeWidth(0);
    return c;
}

// MARK: Highlighter stroke

HighlightStrokeAnnotation::HighlightStrokeAnnotation(std::vector<Point> points, Color color, double strokeWidth,
                                                     HighlightBlendMode blendMode)
    : ShapeAnnotation(color, strokeWidth), points(std::move(points)), blendMode(blendMode) {}

// Half the stroke width is added around the points because the ink reaches that far on either side
// of the line.
Rect HighlightStrokeAnnotation::bounds() const {
    if (points.empty()) return Rect();
    Rect r = Rect::null();
    for (Point p : points) r = r.united(Rect(p.x, p.y, 0, 0));
    return r.insetBy(-strokeWidth() / 2, -strokeWidth() / 2);
}

void HighlightStrokeAnnotation::draw(Painter& painter, double scale) const {
    if (points.empty()) return;
    Path path;
    path.moveTo(points[0]);
    for (size_t i = 1; i < points.size(); ++i) path.lineTo(points[i]);
    StrokeStyle style{scale * strokeWidth(), LineCap::round, LineJoin::round, 10, 0};
    // The shadow, when the colour and mode call for one, goes down first so that the fill is
    // blended over it. Each pass has its own save and restore, which keeps its alpha and blend
    // mode out of the next.
    if (auto shadow = highlightShadowColor(color(), blendMode)) {
        painter.save();
        painter.setBlendMode(BlendMode::normal);
        painter.setAlpha(shadow->alpha);
        painter.strokePath(path, shadow->color, style);
        painter.restore();
    }
    HighlightFill fill = highlightFillColor(color(), blendMode);
    painter.save();
    painter.setBlendMode(fill.blendMode);
    painter.setAlpha(fill.alpha);
    painter.strokePath(path, fill.color, style);
    painter.restore();
}

bool HighlightStrokeAnnotation::hitTest(Point p, double tolerance) const {
    // A single point has no segment to measure against, so it cannot be hit.
    if (points.size() < 2) return false;
    double limit = tolerance + strokeWidth() / 2;
    for (size_t i = 1; i < points.size(); ++i)
        if (distanceToSegment(p, points[i - 1], points[i]) <= limit) return true;
    return false;
}

void HighlightStrokeAnnotation::move(double dx, double dy) {
    for (Point& p : points) p += Point{dx, dy};
}

void HighlightStrokeAnnotation::resize(const Rect& R) {
    Rect B = bounds();
    // Guards the divisions below: with no stroke width, a perfectly horizontal or vertical stroke
    // has a side of 0 and is left unchanged.
    if (!(B.width() > 0 && B.height() > 0)) return;
    // Maps the points from the old bounds, stroke margin included, into R; the stroke width itself
    // is not scaled. Points spanning 80 under a 20 wide stroke have bounds of 100, and a target of
    // 200 spreads them over 160.
    for (Point& p : points)
        p = {R.minX() + (R.width() / B.width()) * (p.x - B.minX()), R.minY() + (R.height() / B.height()) * (p.y - B.minY())};
}

AnnotationPtr HighlightStrokeAnnotation::copy() const { return std::make_shared<HighlightStrokeAnnotation>(*this); }

// Covers the segment about to be added, so call it before newPoint is appended; afterwards the
// last point would be newPoint itself and the box would shrink to its surroundings. A width of 20
// and a margin of 2 extend it by 12 on each side.
Rect HighlightStrokeAnnotation::segmentBounds(Point newPoint, double margin) const {
    Point last = points.empty() ? newPoint : points.back();
    double g = strokeWidth() / 2 + margin;
    return rectSpanning(last, newPoint).insetBy(-g, -g);
}

} // namespace quillora::editor

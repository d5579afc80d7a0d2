#include "quillora/editor/LineAnnotations.h"

#include <algorithm>
#include <cmath>

namespace quillora::editor {

namespace {
Rect extentOf(const std::vector<Point>& pts) {
    double x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
    for (Point p : pts) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}
bool allEqualFirst(const std::vector<Point>& pts) {
    for (Point p : pts)
        if (!(p == pts[0])) return false;
    return true;
}
} // namespace

// MARK: Pen

PenAnnotation::PenAnnotation(std::vector<Point> points, Color color, double strokeWidth)
    : ShapeAnnotation(color, strokeWidth), points_(std::make_shared<std::vector<Point>>(std::move(points))) {
    measureExtent();
}

void PenAnnotation::measureExtent() { extent_ = points_->empty() ? Rect() : extentOf(*points_); }

void PenAnnotation::setPoints(std::vector<Point> points) {
    points_ = std::make_shared<std::vector<Point>>(std::move(points));
    measureExtent();
    dropCaches();
}

void PenAnnotation::appendPoint(Point point) {
    if (points_.use_count() > 1) points_ = std::make_shared<std::vector<Point>>(*points_);
    points_->push_back(point);
    if (points_->size() == 1) {
        extent_ = Rect(point, Size{});
    } else {
        const double x0 = std::min(extent_.minX(), point.x), y0 = std::min(extent_.minY(), point.y);
        const double x1 = std::max(extent_.maxX(), point.x), y1 = std::max(extent_.maxY(), point.y);
        extent_ = Rect(x0, y0, x1 - x0, y1 - y0);
    }
    dropCaches();
}

void PenAnnotation::dropCaches() const {
    cachedSamples_.reset();
    cachedPath_.reset();
    cachedHitOutlines_.clear();
}

const std::vector<Point>& PenAnnotation::resampledPoints() const {
    if (cachedSamples_) return *cachedSamples_;
    const auto& pts = *points_;
    std::vector<Point> samples;
    for (Point p : pts)
        if (samples.empty() || distance(p, samples.back()) >= 0.25) samples.push_back(p);
    if (!pts.empty() && !(samples.back() == pts.back())) {
        if (samples.size() > 1 && distance(samples.back(), pts.back()) < 0.25) samples.pop_back();
        if (!(samples.back() == pts.back())) samples.push_back(pts.back());
    }
    cachedSamples_ = std::move(samples);
    return *cachedSamples_;
}

const Path& PenAnnotation::smoothedPath() const {
    if (cachedPath_) return *cachedPath_;
    Path path;
    if (!usesLegacyCurve) {
        std::vector<Point> S = resampledPoints();
        size_t n = S.size();
        if (n >= 3) {
            std::vector<Point> smoothed = S;
            for (size_t i = 1; i + 1 < n; ++i) {
                Point D = ((S[i - 1] - S[i]) + (S[i + 1] - S[i])) * 0.125;
                D = D * (1 / std::max(D.length(), 1.0));
                smoothed[i] = S[i] + D;
            }
            S = std::move(smoothed);
        }
        if (n == 1) path.moveTo(S[0]);
        else if (n == 2) {
            path.moveTo(S[0]);
            path.lineTo(S[1]);
        } else if (n >= 3) {
            long last = long(n) - 1;
            auto at = [&](long i) { return S[std::clamp(i, 0L, last)]; };
            path.moveTo(S[0]);
            for (long i = 0; i <= long(n); ++i) {
                Point A = at(i - 1), B = at(i), C = at(i + 1);
                path.cubicTo(A + (B - A) / 3, A + (B - A) * (2.0 / 3.0), (A + B * 4 + C) / 6);
            }
        }
    } else {
        const auto& P = *points_;
        size_t count = P.size();
        if (count == 1) path.moveTo(P[0]);
        else if (count >= 2) {
            size_t last = count - 1;
            path.moveTo(P[0]);
            path.cubicTo(P[0] + (P[1] - P[0]) * 0.3, P[1] - (P[std::min<size_t>(2, last)] - P[0]) * 0.3, P[1]);
            for (size_t k = 2; k <= last; ++k)
                path.cubicTo(P[k - 1] + (P[k] - P[k - 2]) * 0.3, P[k] - (P[std::min(k + 1, last)] - P[k - 1]) * 0.3,
                             P[k]);
        }
    }
    cachedPath_ = std::move(path);
    return *cachedPath_;
}

Rect PenAnnotation::bounds() const {
    if (points_->empty()) return Rect();
    return extent_.insetBy(-strokeWidth() / 2, -strokeWidth() / 2);
}

void PenAnnotation::draw(Painter& painter, double scale) const {
    const auto& pts = *points_;
    if (pts.empty()) return;
    if (allEqualFirst(pts)) {
        double d = scale * strokeWidth();
        Path dot;
        dot.addEllipse(Rect(pts[0].x - d / 2, pts[0].y - d / 2, d, d));
        painter.fillPath(dot, color());
        return;
    }
    painter.save();
    StrokeStyle style{scale * strokeWidth(), LineCap::round, LineJoin::round, 10, usesLegacyCurve ? 0.6 : 0};
    painter.strokePath(smoothedPath(), color(), style);
    painter.restore();
}

bool PenAnnotation::hitTest(Point point, double tolerance) const {
    const auto& pts = *points_;
    if (pts.empty()) return false;
    double t = std::max(tolerance, 0.0);
    if (!bounds().insetBy(-t, -t).contains(point)) return false;
    double r = t + strokeWidth() / 2;
    if (allEqualFirst(pts)) return distance(point, pts[0]) <= r;
    auto it = cachedHitOutlines_.find(r);
    if (it == cachedHitOutlines_.end()) {
        if (cachedHitOutlines_.size() >= 4) cachedHitOutlines_.clear();
        auto outline = std::make_shared<const std::vector<std::vector<Point>>>(smoothedPath().flattened(0.05));
        it = cachedHitOutlines_.emplace(r, std::move(outline)).first;
    }
    // The stroke of width 2r with round caps and joins holds exactly the points within r. Squared
    // distances: this runs over every segment of a long stroke on each pointer move.
    const double r2 = r * r;
    for (const auto& poly : *it->second)
        for (size_t i = 1; i < poly.size(); ++i) {
            const Point a = poly[i - 1], b = poly[i];
            const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
            double u = len2 > 0 ? ((point.x - a.x) * dx + (point.y - a.y) * dy) / len2 : 0;
            u = std::clamp(u, 0.0, 1.0);
            const double ex = a.x + u * dx - point.x, ey = a.y + u * dy - point.y;
            if (ex * ex + ey * ey <= r2) return true;
        }
    return false;
}

void PenAnnotation::move(double dx, double dy) {
    auto moved = std::make_shared<std::vector<Point>>(*points_);
    for (Point& p : *moved) p += Point{dx, dy};
    points_ = std::move(moved);
    measureExtent();
    dropCaches();
}

bool PenAnnotation::canResize(const Rect& target0) const {
    if (points_->empty()) return false;
    Rect b = bounds(), target = target0.standardized();
    double w = strokeWidth();
    auto pass = [w](double own, double wanted) { return own > w ? wanted > w : wanted >= w; };
    return pass(b.width(), target.width()) && pass(b.height(), target.height());
}

void PenAnnotation::resize(const Rect& target0) {
    if (!canResize(target0)) return;
    Rect R = target0.standardized();
    double w = strokeWidth();
    Rect I = extentOf(*points_);
    double tw = std::max(R.width() - w, 0.0), th = std::max(R.height() - w, 0.0);
    auto moved = std::make_shared<std::vector<Point>>(*points_);
    for (Point& p : *moved) {
        double x = I.width() > 0 ? R.minX() + w / 2 + tw * (p.x - I.minX()) / I.width() : R.midX();
        double y = I.height() > 0 ? R.minY() + w / 2 + th * (p.y - I.minY()) / I.height() : R.midY();
        p = {x, y};
    }
    points_ = std::move(moved);
    measureExtent();
    dropCaches();
}

AnnotationPtr PenAnnotation::copy() const {
    return std::make_shared<PenAnnotation>(*this); // points shared until one side changes them
}

Rect PenAnnotation::recentSegmentBounds(double margin) const {
    const auto& pts = *points_;
    if (pts.empty()) return Rect();
    const auto& samples = resampledPoints();
    std::vector<Point> span{pts.back()};
    size_t from = samples.size() > 6 ? samples.size() - 6 : 0;
    span.insert(span.end(), samples.begin() + long(from), samples.end());
    double g = margin + strokeWidth() / 2;
    return extentOf(span).insetBy(-g, -g);
}

bool PenAnnotation::isStraightSegment() const { return points_->size() == 2 && !((*points_)[0] == (*points_)[1]); }

// MARK: Rectangle and ellipse

RectAnnotation::RectAnnotation(Point origin, Size size, Color color, double strokeWidth, double cornerRadius,
                               std::optional<Color> fillColor)
    : ShapeAnnotation(color, strokeWidth), origin(origin), size(size), cornerRadius(cornerRadius), fillColor(fillColor) {}

Rect RectAnnotation::bounds() const {
    return Rect(origin, size).standardized().insetBy(-strokeWidth() / 2, -strokeWidth() / 2);
}

void RectAnnotation::draw(Painter& painter, double scale) const {
    Path path;
    path.addRoundedRect(Rect(origin, size).standardized(), cornerRadius);
    if (fillColor) painter.fillPath(path, *fillColor);
    painter.strokePath(path, color(), StrokeStyle{scale * strokeWidth(), LineCap::butt, LineJoin::miter, 10, 0});
}

bool RectAnnotation::hitTest(Point p, double tolerance) const {
    return bounds().insetBy(-tolerance, -tolerance).contains(p);
}

void RectAnnotation::move(double dx, double dy) { origin += Point{dx, dy}; }

void RectAnnotation::resize(const Rect& target) {
    double w = strokeWidth();
    Rect R = target.standardized();
    origin = R.origin + Point{w / 2, w / 2};
    size = {R.width() - w, R.height() - w};
}

AnnotationPtr RectAnnotation::copy() const {
    auto c = std::make_shared<RectAnnotation>(*this);
    return c;
}

EllipseAnnotation::EllipseAnnotation(Point origin, Size size, Color color, double strokeWidth)
    : ShapeAnnotation(color, strokeWidth), origin(origin), size(size) {}

Rect EllipseAnnotation::bounds() const {
    return Rect(origin, size).standardized().insetBy(-strokeWidth() / 2, -strokeWidth() / 2);
}

void EllipseAnnotation::draw(Painter& painter, double scale) const {
    Path path;
    path.addEllipse(Rect(origin, size).standardized());
    painter.strokePath(path, color(), StrokeStyle{scale * strokeWidth(), LineCap::butt, LineJoin::miter, 10, 0});
}

bool EllipseAnnotation::hitTest(Point p, double tolerance) const {
    return bounds().insetBy(-tolerance, -tolerance).contains(p);
}

void EllipseAnnotation::move(double dx, double dy) { origin += Point{dx, dy}; }

void EllipseAnnotation::resize(const Rect& target) {
    double w = strokeWidth();
    Rect R = target.standardized();
    origin = R.origin + Point{w / 2, w / 2};
    size = {R.width() - w, R.height() - w};
}

AnnotationPtr EllipseAnnotation::copy() const { return std::make_shared<EllipseAnnotation>(*this); }

bool shapeOutlineHitTest(const ShapeAnnotation& a, Point point, double tolerance) {
    const auto* rect = dynamic_cast<const RectAnnotation*>(&a);
    const auto* ellipse = dynamic_cast<const EllipseAnnotation*>(&a);
    if (!rect && !ellipse) return a.hitTest(point, tolerance);
    double t = std::max(tolerance, 0.0);
    double grow = t + a.strokeWidth();
    if (!a.bounds().insetBy(-grow, -grow).contains(point)) return false;
    Path path;
    if (rect) {
        Rect R = Rect(rect->origin, rect->size).standardized();
        double radius = std::max(std::min({rect->cornerRadius, R.width() / 2, R.height() / 2}), 0.0);
        path.addRoundedRect(R, radius);
        if (rect->fillColor && rect->fillColor->alpha > 0 && path.contains(point, FillRule::nonZero)) return true;
    } else {
        path.addEllipse(Rect(ellipse->origin, ellipse->size).standardized());
    }
    return path.strokeContains(point, std::max(2 * tolerance + a.strokeWidth(), 0.001));
}

// MARK: Arrow

ArrowAnnotation::ArrowAnnotation(Point startPoint, Point endPoint, std::optional<Point> controlPoint,
                                 std::optional<Point> controlPoint2, Color color, double strokeWidth)
    : ShapeAnnotation(color, strokeWidth), startPoint_(startPoint), endPoint_(endPoint), controlPoint_(controlPoint),
      controlPoint2_(controlPoint2) {}

void ArrowAnnotation::setStartPoint(Point p) {
    if (!(p == startPoint_)) sourceLabelFrame_.reset();
    startPoint_ = p;
}
void ArrowAnnotation::setEndPoint(Point p) {
    if (!(p == endPoint_)) sourceLabelFrame_.reset();
    endPoint_ = p;
}
void ArrowAnnotation::setControlPoint(std::optional<Point> p) {
    if (p != controlPoint_) sourceLabelFrame_.reset();
    controlPoint_ = p;
}
void ArrowAnnotation::setControlPoint2(std::optional<Point> p) {
    if (p != controlPoint2_) sourceLabelFrame_.reset();
    controlPoint2_ = p;
}
void ArrowAnnotation::setSourceNoteID(std::optional<Uuid> id) {
    if (id != sourceNoteID_) sourceLabelFrame_.reset();
    sourceNoteID_ = id;
}

ArrowCurve ArrowAnnotation::curve() const {
    return ArrowCurve(startPoint_, controlPoint_, controlPoint_ ? controlPoint2_ : std::nullopt, endPoint_);
}

void ArrowAnnotation::setCurveGeometry(const ArrowCurve& c) {
    setStartPoint(c.start);
    setControlPoint(c.control);
    setControlPoint2(c.control2);
    setEndPoint(c.end);
}

Rect ArrowAnnotation::bounds() const {
    double g = std::max(7.0, 2.2 * strokeWidth());
    return curve().bounds().insetBy(-g, -g);
}

Path roundedPolygonPath(const std::vector<Point>& pts, double radius) {
    Path path;
    size_t n = pts.size();
    if (n < 3) return path;
    path.moveTo((pts[n - 1] + pts[0]) / 2);
    for (size_t i = 0; i < n; ++i) {
        Point A = pts[(i + n - 1) % n], B = pts[i], C = pts[(i + 1) % n];
        double h = distance(A, B), l = distance(C, B);
        double r = 0;
        if (h > 0 && l > 0 && radius > 0) {
            double cosTheta = std::clamp(dot(A - B, C - B) / (h * l), -1.0, 1.0);
            double theta = std::acos(cosTheta);
            double limit = std::min(h, l) * 0.48 * std::tan(theta / 2);
            r = std::min(radius, limit);
        }
        if (r < 0.01) path.lineTo(B);
        else path.arcToTangent(B, C, r);
    }
    path.close();
    return path;
}

void ArrowAnnotation::draw(Painter& painter, double scale) const {
    ArrowCurve c = curve();
    Point u = c.endTangent();
    if (u.x == 0 && u.y == 0) return;
    double L = scale * std::max(3 * strokeWidth(), 10.0);
    double W = scale * std::max(2.2 * strokeWidth(), 7.0);
    ArrowCurve shaft = c.trimmingEnd(L);
    Path shaftPath;
    shaftPath.moveTo(shaft.start);
    if (!shaft.control) shaftPath.lineTo(shaft.end);
    else if (!shaft.control2) shaftPath.quadTo(*shaft.control, shaft.end);
    else shaftPath.cubicTo(*shaft.control, *shaft.control2, shaft.end);
    painter.strokePath(shaftPath, color(), StrokeStyle{scale * strokeWidth(), LineCap::round, LineJoin::miter, 10, 0});
    Point E = endPoint_;
    Point M = E - u * L;
    Point corner1 = M + Point{-u.y, u.x} * W, corner2 = M + Point{u.y, -u.x} * W;
    double Rh = 0.133 * L;
    double ext = 0;
    for (int i = 0; i < 6; ++i) ext = Rh * std::hypot(W, L + ext) / W - Rh;
    painter.fillPath(roundedPolygonPath({E + u * ext, corner1, corner2}, Rh), color(), FillRule::nonZero);
}

bool ArrowAnnotation::hitTest(Point p, double tolerance) const {
    return curve().distance(p) < tolerance + strokeWidth() / 2;
}

void ArrowAnnotation::move(double dx, double dy) {
    Point d{dx, dy};
    if (sourceLabelFrame_) sourceLabelFrame_ = sourceLabelFrame_->offsetBy(dx, dy);
    startPoint_ += d;
    endPoint_ += d;
    if (controlPoint_) *controlPoint_ += d;
    if (controlPoint2_) *controlPoint2_ += d;
}

void ArrowAnnotation::resize(const Rect& target) {
    Rect B = bounds();
    if (!(B.width() > 0 && B.height() > 0)) return;
    Rect R = target;
    double sx = R.width() / B.width(), sy = R.height() / B.height();
    auto map = [&](Point p) { return Point{R.x() + sx * (p.x - B.minX()), R.y() + sy * (p.y - B.minY())}; };
    Point s = map(startPoint_), e = map(endPoint_);
    std::optional<Point> c1 = controlPoint_ ? std::optional(map(*controlPoint_)) : std::nullopt;
    std::optional<Point> c2 = controlPoint2_ ? std::optional(map(*controlPoint2_)) : std::nullopt;
    setStartPoint(s);
    setEndPoint(e);
    setControlPoint(c1);
    setControlPoint2(c2);
}

AnnotationPtr ArrowAnnotation::copy() const {
    auto c = std::make_shared<ArrowAnnotation>(*this);
    if (!c->controlPoint_) c->controlPoint2_.reset();
    return c;
}

} // namespace quillora::editor

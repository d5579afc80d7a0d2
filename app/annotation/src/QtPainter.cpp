#include "quillora/annotation/QtPainter.h"

#include "quillora/annotation/HandOff.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/annotation/RoundStroke.h"
#include "quillora/annotation/ShadowBlur.h"
#include "quillora/platform/RgbaImage.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>

namespace quillora::annotation {

using namespace editor;

namespace {
QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

QPainterPath toQPath(const Path& path, FillRule rule) {
    QPainterPath q;
    q.setFillRule(rule == FillRule::evenOdd ? Qt::OddEvenFill : Qt::WindingFill);
    for (const auto& e : path.elements()) {
        switch (e.op) {
        case Path::Op::move: q.moveTo(e.p[0].x, e.p[0].y); break;
        case Path::Op::line: q.lineTo(e.p[0].x, e.p[0].y); break;
        case Path::Op::cubic: q.cubicTo(e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y); break;
        case Path::Op::close: q.closeSubpath(); break;
        }
    }
    return q;
}

// Polylines of a path for the round-stroke rasteriser, within `tolerance` of the curves: cubics
// split uniformly as Wang's bound asks, then runs of points that stay within the tolerance of one
// chord merged, since every segment costs a capsule.
std::vector<std::vector<QPointF>> strokePolylines(const Path& path, const QTransform& transform, double tolerance) {
    std::vector<std::vector<QPointF>> lines;
    std::vector<QPointF> dense;
    dense.reserve(path.elements().size() * 4);
    // Scale and translation only (strokes take this road under such transforms).
    const double sx = transform.m11(), sy = transform.m22(), tx = transform.dx(), ty = transform.dy();
    auto map = [&](const Point& p) { return QPointF(p.x * sx + tx, p.y * sy + ty); };
    auto finish = [&] {
        if (dense.size() >= 2) {
            std::vector<QPointF> line{dense.front()};
            size_t anchor = 0;
            const double limit = tolerance * tolerance;
            for (size_t i = 2; i < dense.size(); ++i) {
                // Can the chord anchor -> i stand in for every point between?
                const QPointF a = dense[anchor], d = dense[i] - a;
                const double len2 = d.x() * d.x() + d.y() * d.y();
                bool fits = i - anchor <= 64; // a long run is cut, so checking it stays cheap
                for (size_t k = anchor + 1; k < i && fits; ++k) {
                    const QPointF v = dense[k] - a;
                    double t = len2 > 0 ? std::clamp((v.x() * d.x() + v.y() * d.y()) / len2, 0.0, 1.0) : 0;
                    const QPointF e = v - d * t;
                    fits = e.x() * e.x() + e.y() * e.y() <= limit;
                }
                if (!fits) {
                    anchor = i - 1;
                    line.push_back(dense[anchor]);
                }
            }
            line.push_back(dense.back());
            lines.push_back(std::move(line));
        }
        dense.clear();
    };
    QPointF current, start;
    for (const auto& e : path.elements()) {
        const QPointF p0 = map(e.p[0]);
        switch (e.op) {
        case Path::Op::move:
            finish();
            dense.push_back(p0);
            current = start = p0;
            break;
        case Path::Op::line:
            if (dense.empty()) dense.push_back(current);
            dense.push_back(p0);
            current = p0;
            break;
        case Path::Op::cubic: {
            if (dense.empty()) dense.push_back(current);
            const QPointF c1 = p0, c2 = map(e.p[1]), p3 = map(e.p[2]);
            const QPointF d1 = current - 2 * c1 + c2, d2 = c1 - 2 * c2 + p3;
            const double dd = std::sqrt(std::max(d1.x() * d1.x() + d1.y() * d1.y(), d2.x() * d2.x() + d2.y() * d2.y()));
            const int n = std::clamp(int(std::ceil(std::sqrt(0.75 * dd / std::max(tolerance, 1e-3)))), 1, 512);
            for (int i = 1; i <= n; ++i) {
                const double t = double(i) / n, u = 1 - t;
                dense.push_back(current * (u * u * u) + c1 * (3 * t * u * u) + c2 * (3 * t * t * u) + p3 * (t * t * t));
            }
            current = p3;
            break;
        }
        case Path::Op::close:
            if (dense.empty()) dense.push_back(current);
            dense.push_back(start);
            current = start;
            break;
        }
    }
    finish();
    return lines;
}

QRect grown(const QRectF& r, double by) { return r.adjusted(-by, -by, by, by).toAlignedRect(); }

// The box of a path's points and control points: it holds the curves.
QRectF controlBounds(const Path& path) {
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const auto& e : path.elements()) {
        const int points = e.op == Path::Op::cubic ? 3 : e.op == Path::Op::close ? 0 : 1;
        for (int i = 0; i < points; ++i)
            minX = std::min(minX, e.p[i].x), minY = std::min(minY, e.p[i].y), maxX = std::max(maxX, e.p[i].x),
            maxY = std::max(maxY, e.p[i].y);
    }
    if (!(minX <= maxX)) return {};
    return QRectF(QPointF(minX, minY), QPointF(maxX, maxY));
}

double luminance(double r, double g, double b) { return 0.3 * r + 0.59 * g + 0.11 * b; }

// SetLum of the non-separable blend modes: the colour's hue and saturation at luminosity l.
void setLum(double& r, double& g, double& b, double l) {
    double d = l - luminance(r, g, b);
    r += d, g += d, b += d;
    double L = luminance(r, g, b);
    double n = std::min({r, g, b}), x = std::max({r, g, b});
    if (n < 0) {
        double k = L / (L - n);
        r = L + (r - L) * k, g = L + (g - L) * k, b = L + (b - L) * k;
    }
    if (x > 1) {
        double k = (1 - L) / (x - L);
        r = L + (r - L) * k, g = L + (g - L) * k, b = L + (b - L) * k;
    }
}
} // namespace

int blurSpread(double sigma) { return shadowReach(sigma); }

void compositeColorBlend(QImage& backdrop, const QImage& source, double alpha, QPoint at) {
    const QRect area = QRect(at, source.size()).intersected(backdrop.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        QRgb* dst = reinterpret_cast<QRgb*>(backdrop.scanLine(y));
        const QRgb* src = reinterpret_cast<const QRgb*>(source.constScanLine(y - at.y()));
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb sp = src[x - at.x()];
            double as = qAlpha(sp) / 255.0 * alpha;
            if (as <= 0) continue;
            double sa = qAlpha(sp) / 255.0;
            double sr = qRed(sp) / 255.0 / sa, sg = qGreen(sp) / 255.0 / sa, sb = qBlue(sp) / 255.0 / sa;
            double ab = qAlpha(dst[x]) / 255.0;
            double br = 0, bg = 0, bb = 0;
            if (ab > 0) br = qRed(dst[x]) / 255.0 / ab, bg = qGreen(dst[x]) / 255.0 / ab, bb = qBlue(dst[x]) / 255.0 / ab;
            // B(Cb, Cs) = SetLum(Cs, Lum(Cb)), mixed with the plain source where the backdrop is clear.
            double mr = sr, mg = sg, mb = sb;
            setLum(mr, mg, mb, luminance(br, bg, bb));
            double cr = (1 - ab) * sr + ab * mr, cg = (1 - ab) * sg + ab * mg, cb = (1 - ab) * sb + ab * mb;
            // Source-over with the premultiplied result.
            double ao = as + ab * (1 - as);
            double pr = as * cr + ab * br * (1 - as), pg = as * cg + ab * bg * (1 - as), pb = as * cb + ab * bb * (1 - as);
            auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            dst[x] = qRgba(byte(pr), byte(pg), byte(pb), byte(ao));
        }
    }
}

QtPainter::QtPainter(QImage& target, const QTransform& transform) : target_(target), transform_(transform) {
    installBundledTextLayout();
    if (target_.format() != QImage::Format_ARGB32_Premultiplied)
        target_ = target_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Layer base;
    base.states.push_back(State{});
    base.needed = target_.rect();
    layers_.push_back(std::move(base));
}

QPainter& QtPainter::basePainter() {
    // Begun on first use: while drawing is deferred, another painter may still be at the target.
    if (!basePainter_) {
        basePainter_ = std::make_unique<QPainter>(&target_);
        setUpPainter(*basePainter_, QPoint(0, 0), std::nullopt);
    }
    return *basePainter_;
}

QtPainter::~QtPainter() {
    while (layers_.size() > 1) endTransparencyLayer();
    flush();
    if (basePainter_) basePainter_->end();
}

void QtPainter::flush(QThreadPool* pool, int bands) {
    auto ops = std::move(deferredOps_);
    deferredOps_.clear();
    if (ops.empty()) return;
    bands = std::clamp(bands, 1, std::max(1, target_.height() / 64));
    if (!pool || bands == 1 || basePainter_) {
        Surface surface{basePainter(), target_, QPoint(0, 0)};
        for (auto& op : ops) op(surface);
        return;
    }
    // Each band replays every draw on its own rows (an image over the target's memory), so the
    // draws of a paint (mostly copies of annotations composited in order) run side by side.
    uchar* bits = target_.bits();
    const qsizetype stride = target_.bytesPerLine();
    auto drawBand = [&, bits, stride](int index) {
        const int top = target_.height() * index / bands, bottom = target_.height() * (index + 1) / bands;
        QImage band(bits + top * stride, target_.width(), bottom - top, stride, target_.format());
        band.setDotsPerMeterX(target_.dotsPerMeterX());
        band.setDotsPerMeterY(target_.dotsPerMeterY());
        QPainter painter(&band);
        setUpPainter(painter, QPoint(0, top), std::nullopt);
        Surface surface{painter, band, QPoint(0, top)};
        for (auto& op : ops) op(surface);
    };
    std::vector<std::shared_ptr<HandOff>> others;
    for (int index = 1; index < bands; ++index) {
        auto task = std::make_shared<HandOff>([drawBand, index] { drawBand(index); });
        others.push_back(task);
        pool->start([task] { task->run(); });
    }
    drawBand(0);
    for (auto& task : others) task->wait();
}

namespace {
void setUp(QPainter& p, const QTransform& transform, QPoint origin, const std::optional<QRectF>& clip) {
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p.setTransform(transform * QTransform::fromTranslate(-origin.x(), -origin.y()));
    if (clip) p.setClipRect(*clip);
}
} // namespace

void QtPainter::setUpPainter(QPainter& p, QPoint origin, const std::optional<QRectF>& clip) const {
    setUp(p, transform_, origin, clip);
}

double QtPainter::deviceScale() const { return std::sqrt(std::abs(transform_.determinant())); }

void QtPainter::submit(const std::function<QRectF()>& bounds, Op op) {
    if (layers_.size() == 1) {
        if (deferred_) {
            deferredOps_.push_back(std::move(op));
            return;
        }
        Surface surface{basePainter(), target_, QPoint(0, 0)};
        op(surface);
        return;
    }
    Layer& layer = layers_.back();
    if (bounds) layer.bounds = layer.bounds.united(bounds());
    layer.ops.push_back(std::move(op));
}

QRect QtPainter::visibleRegion() const {
    const Layer& layer = layers_.back();
    const State& s = layer.states.back();
    if (!s.clip) return layer.needed;
    return layer.needed.intersected(grown(transform_.mapRect(*s.clip), 1));
}

void QtPainter::save() {
    layers_.back().states.push_back(state());
    submit({}, [](Surface& s) { s.painter.save(); });
}

void QtPainter::restore() {
    auto& states = layers_.back().states;
    if (states.size() <= 1) return;
    states.pop_back();
    submit({}, [](Surface& s) { s.painter.restore(); });
}

void QtPainter::setAlpha(double alpha) { state().alpha = std::clamp(alpha, 0.0, 1.0); }
void QtPainter::setBlendMode(BlendMode mode) { state().blendMode = mode; }
void QtPainter::setShadow(const std::optional<Shadow>& shadow) { state().shadow = shadow; }

void QtPainter::clipToRect(const Rect& rect) {
    QRectF r(rect.minX(), rect.minY(), std::abs(rect.width()), std::abs(rect.height()));
    state().clip = state().clip ? state().clip->intersected(r) : r;
    submit({}, [r](Surface& s) { s.painter.setClipRect(r, Qt::IntersectClip); });
}

void QtPainter::openLayer(const State& at, const std::optional<QRect>& needed) {
    QRect visible = needed ? *needed : visibleRegion();
    Layer layer;
    layer.openedWith = at;
    // What the layer holds can reach the visible pixels through its shadow too: keep the pixels
    // the shadow's offset and blur carry onto them.
    layer.needed = visible;
    if (at.shadow && at.shadow->color.alpha > 0) {
        double scale = deviceScale();
        QPointF offset = transform_.map(QPointF(at.shadow->offset.x, at.shadow->offset.y)) - transform_.map(QPointF(0, 0));
        int spread = blurSpread(at.shadow->blur * scale / 2) + 1;
        QRect shifted = visible.translated(-offset.toPoint()).adjusted(-spread, -spread, spread, spread);
        layer.needed = visible.united(shifted);
    }
    State inside;
    inside.clip = at.clip; // alpha, blend mode and shadow apply when the layer ends
    layer.states.push_back(inside);
    layers_.push_back(std::move(layer));
}

std::shared_ptr<QtPainter::Recording> QtPainter::popLayer() {
    Layer layer = std::move(layers_.back());
    layers_.pop_back();
    QRect region = layer.bounds.toAlignedRect().intersected(layer.needed);
    if (region.isEmpty() || layer.ops.empty()) return nullptr;
    auto recording = std::make_shared<Recording>();
    recording->ops_ = std::move(layer.ops);
    recording->region_ = region;
    recording->clip_ = layer.states.front().clip;
    recording->transform_ = transform_;
    recording->dotsPerMeterX_ = target_.dotsPerMeterX();
    recording->dotsPerMeterY_ = target_.dotsPerMeterY();
    return recording;
}

QtPainter::Raster QtPainter::Recording::render() const {
    Raster raster{QImage(region_.size(), QImage::Format_ARGB32_Premultiplied), region_.topLeft()};
    raster.image.setDotsPerMeterX(dotsPerMeterX_);
    raster.image.setDotsPerMeterY(dotsPerMeterY_);
    raster.image.fill(Qt::transparent);
    {
        QPainter p(&raster.image);
        setUp(p, transform_, region_.topLeft(), clip_);
        Surface surface{p, raster.image, region_.topLeft()};
        for (const auto& op : ops_) op(surface);
    }
    return raster;
}

void QtPainter::closeLayer() {
    State at = layers_.back().openedWith;
    std::shared_ptr<const Recording> recording = popLayer();
    if (!recording) return;
    const QRect region = recording->region();
    double scale = deviceScale();
    QTransform transform = transform_;
    QRectF touched = region;
    if (at.shadow && at.shadow->color.alpha > 0) {
        int spread = blurSpread(at.shadow->blur * scale / 2) + 1;
        QPointF offset = transform.map(QPointF(at.shadow->offset.x, at.shadow->offset.y)) - transform.map(QPointF(0, 0));
        touched = touched.united(QRectF(region).translated(offset).adjusted(-spread, -spread, spread, spread));
    }
    // The layer is rendered when the draw runs: at once on the target, or with the layer around
    // it; once, however many bands of a flush draw it.
    struct Rendered {
        std::once_flag once;
        Raster raster;
    };
    auto rendered = std::make_shared<Rendered>();
    submit([touched] { return touched; }, [recording, rendered, at, scale, transform](Surface& s) {
        std::call_once(rendered->once, [&] { rendered->raster = recording->render(); });
        composite(s, rendered->raster.image, rendered->raster.origin, at, scale, transform);
    });
}

void QtPainter::beginTransparencyLayer() { openLayer(state()); }

std::shared_ptr<const QtPainter::Recording> QtPainter::record(const std::function<void(Painter&)>& paint,
                                                              const QRect& limit) {
    const size_t depth = layers_.size(), floor = layerFloor_;
    openLayer(State{}, limit);
    layerFloor_ = layers_.size(); // an unmatched end inside `paint` cannot close the raster's layer
    paint(*this);
    // Whatever `paint` left open belongs to the raster, not to the caller.
    while (layers_.size() > depth + 1) closeLayer();
    layerFloor_ = floor;
    return popLayer();
}

QtPainter::Raster QtPainter::rasterize(const std::function<void(Painter&)>& paint, const QRect& limit) {
    auto recording = record(paint, limit);
    return recording ? recording->render() : Raster{};
}

void QtPainter::drawRaster(const QImage& image, QPoint origin) {
    if (image.isNull()) return;
    State s;
    s.alpha = state().alpha;
    QRectF touched(origin, image.size());
    double scale = deviceScale();
    QTransform transform = transform_;
    submit([touched] { return touched; }, [image, origin, s, scale, transform](Surface& surface) {
        composite(surface, image, origin, s, scale, transform);
    });
}

void QtPainter::drawRaster(std::function<Raster()> produce, const QRect& region) {
    State s;
    s.alpha = state().alpha;
    QRectF touched(region);
    double scale = deviceScale();
    QTransform transform = transform_;
    submit([touched] { return touched; }, [produce = std::move(produce), s, scale, transform](Surface& surface) {
        Raster raster = produce();
        if (!raster.image.isNull()) composite(surface, raster.image, raster.origin, s, scale, transform);
    });
}

void QtPainter::endTransparencyLayer() {
    if (layers_.size() <= layerFloor_) return;
    closeLayer();
}

void QtPainter::composite(Surface& onto, const QImage& source, QPoint origin, const State& s, double scale,
                          const QTransform& transform) {
    if (source.isNull()) return;
    QPainter& p = onto.painter;
    const QPoint at = origin - onto.origin;
    p.save();
    p.resetTransform();
    if (s.shadow && s.shadow->color.alpha > 0) {
        // The shadow: the source's coverage, tinted, blurred and offset (offset and blur in canvas
        // points); a wide blur comes on a coarser grid, stretched back with bilinear filtering.
        ShadowRaster shadow = makeShadow(source, toQColor(s.shadow->color), s.shadow->blur * scale / 2);
        QPointF offset = transform.map(QPointF(s.shadow->offset.x, s.shadow->offset.y)) - transform.map(QPointF(0, 0));
        p.setOpacity(s.alpha);
        const QRectF where = shadow.rect.translated(QPointF(at) + offset);
        if (where.size() != QSizeF(shadow.image.size())) p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(where, shadow.image);
    }
    if (s.blendMode == BlendMode::color) {
        // The raster engine draws straight into the image's bits, so the kernel can work on them too.
        compositeColorBlend(onto.image, source, s.alpha, at);
    } else {
        p.setOpacity(s.alpha);
        p.setCompositionMode(s.blendMode == BlendMode::multiply ? QPainter::CompositionMode_Multiply
                                                                 : QPainter::CompositionMode_SourceOver);
        p.drawImage(at, source);
    }
    p.restore();
}

namespace {
// A draw takes the painter, or the painter and the image it paints (to work on its pixels).
template <class Draw, class Surface>
void run(Draw& draw, Surface& surface) {
    if constexpr (std::is_invocable_v<Draw&, QPainter&, QImage&>)
        draw(surface.painter, surface.image);
    else
        draw(surface.painter);
}
} // namespace

template <class Draw>
void QtPainter::perform(const std::function<QRectF()>& bounds, Draw draw) {
    const State s = state();
    bool needsLayer = (s.shadow && s.shadow->color.alpha > 0) || s.blendMode == BlendMode::color;
    if (!needsLayer) {
        submit(bounds, [alpha = s.alpha, mode = s.blendMode, draw](Surface& surface) mutable {
            QPainter& p = surface.painter;
            p.save();
            p.setOpacity(alpha);
            p.setCompositionMode(mode == BlendMode::multiply ? QPainter::CompositionMode_Multiply
                                                             : QPainter::CompositionMode_SourceOver);
            run(draw, surface);
            p.restore();
        });
        return;
    }
    // The draw alone in a layer of its own size: the shadow and the blend apply to its result.
    openLayer(s);
    submit(bounds, [draw](Surface& surface) mutable { run(draw, surface); });
    closeLayer();
}

// A draw makes its QPainterPath when it runs: the same draw may run on several threads at once
// (the bands of a flush), and a QPainterPath keeps caches that it fills when drawn.
void QtPainter::fillPath(const Path& path, const Color& color, FillRule rule) {
    QColor c = toQColor(color);
    perform([&] { return QRectF(grown(transform_.mapRect(controlBounds(path)), 2)); },
            [path, rule, c](QPainter& p) { p.fillPath(toQPath(path, rule), c); });
}

void QtPainter::strokePath(const Path& path, const Color& color, const StrokeStyle& style) {
    const double scale = deviceScale();
    const bool uniform = transform_.type() <= QTransform::TxScale && transform_.m11() == transform_.m22();
    if (style.cap == LineCap::round && style.join == LineJoin::round && uniform &&
        std::abs(style.width) * scale >= roundStrokeMinimumWidth && !path.isEmpty()) {
        // Round caps and joins: the union of the segments' capsules (RoundStroke.h). The curves
        // are flattened when the draw runs (on a worker, for a recording).
        const bool drawsLine = std::any_of(path.elements().begin(), path.elements().end(),
                                           [](const Path::Element& e) { return e.op != Path::Op::move; });
        if (!drawsLine) return; // a lone move draws nothing
        const QRectF extent = controlBounds(path);
        const double width = std::abs(style.width);
        const QColor c = toQColor(color);
        auto bounds = [&] {
            const double half = width / 2;
            return QRectF(grown(transform_.mapRect(extent.adjusted(-half, -half, half, half)), 2));
        };
        perform(bounds, [path, c, width](QPainter& p, QImage& image) {
            const QTransform t = p.transform();
            QRect limit = image.rect();
            if (p.hasClipping()) {
                // Rectangle clips only: the pixels whose centres lie inside.
                const QRectF clip = t.mapRect(p.clipBoundingRect());
                limit &= QRect(QPoint(int(std::lround(clip.left())), int(std::lround(clip.top()))),
                               QPoint(int(std::lround(clip.right())) - 1, int(std::lround(clip.bottom())) - 1));
            }
            const auto device = strokePolylines(path, t, 0.1);
            CoverageMask mask = rasterizeRoundStroke(device, width * std::abs(t.m11()), limit);
            if (mask.isEmpty()) return;
            if (p.compositionMode() == QPainter::CompositionMode_SourceOver &&
                image.format() == QImage::Format_ARGB32_Premultiplied) {
                blendCoverage(image, QPoint(0, 0), mask, c, p.opacity());
            } else {
                p.save();
                p.resetTransform();
                p.drawImage(mask.rect.topLeft(), coverageImage(mask, c));
                p.restore();
            }
        });
        return;
    }
    QPen pen(toQColor(color));
    pen.setWidthF(style.width);
    pen.setCapStyle(style.cap == LineCap::round ? Qt::RoundCap : style.cap == LineCap::square ? Qt::SquareCap : Qt::FlatCap);
    pen.setJoinStyle(style.join == LineJoin::round ? Qt::RoundJoin : style.join == LineJoin::bevel ? Qt::BevelJoin : Qt::MiterJoin);
    pen.setMiterLimit(style.miterLimit);
    auto bounds = [&] {
        // Miter joins reach out to the miter limit, square caps to the half diagonal.
        double half = std::abs(style.width) / 2;
        double reach = half * std::sqrt(2.0);
        if (style.join == LineJoin::miter) reach = std::max(reach, half * std::max(style.miterLimit, 1.0));
        QRectF r = controlBounds(path).adjusted(-reach, -reach, reach, reach);
        return QRectF(grown(transform_.mapRect(r), 2));
    };
    perform(bounds, [path, pen](QPainter& p) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(toQPath(path, FillRule::nonZero));
    });
}

void QtPainter::drawImage(const platform::RgbaImage& image, const Rect& destination) {
    if (image.empty()) return;
    QImage q(image.pixels.data(), image.width, image.height, qsizetype(image.stride()), QImage::Format_RGBA8888);
    // A recorded draw runs after the caller's image may be gone: it keeps its own copy.
    if (layers_.size() > 1 || deferred_ || (state().shadow && state().shadow->color.alpha > 0) ||
        state().blendMode == BlendMode::color)
        q = q.copy();
    QRectF dest(destination.minX(), destination.minY(), std::abs(destination.width()), std::abs(destination.height()));
    perform([&] { return QRectF(grown(transform_.mapRect(dest), 2)); }, [q, dest](QPainter& p) { p.drawImage(dest, q); });
}

void QtPainter::drawTextLine(std::string_view text, const editor::Font& font, Point baselineOrigin, const Color& color) {
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    // Canvas points are pixels before the transform: size the font for the target's resolution
    // (layer images share it).
    QFont adjusted = bundledFont(font);
    const double pointSize = font.size * 72.0 / std::max(1, target_.logicalDpiY());
    adjusted.setPointSizeF(pointSize);
    QPointF origin(baselineOrigin.x, baselineOrigin.y);
    QColor c = toQColor(color);
    auto bounds = [&] {
        // The line's box from the layout engine's remembered measures (the font drawn here is
        // that font at the same pixel size); the slack holds what the glyphs' ink overhangs.
        const editor::TextLayoutEngine& engine = editor::textLayoutEngine();
        const editor::FontMetrics metrics = engine.metrics(font);
        const QRectF box(0, -metrics.ascender, engine.advance(text, font), metrics.ascender - metrics.descender);
        double slack = font.size * 0.25;
        return QRectF(grown(transform_.mapRect(box.translated(origin).adjusted(-slack, -slack, slack, slack)), 2));
    };
    // The draw makes its own font: it may run on another thread (a recording rendered by a worker).
    perform(bounds, [s, font, pointSize, origin, c](QPainter& p) {
        QFont adjusted = bundledFont(font);
        adjusted.setPointSizeF(pointSize);
        p.setFont(adjusted);
        p.setPen(c);
        p.drawText(origin, s);
    });
}

} // namespace quillora::annotation

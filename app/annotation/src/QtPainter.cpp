#include "quillora/annotation/QtPainter.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/platform/RgbaImage.h"

#include <QFontMetricsF>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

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

// One pass of a box blur along rows (horizontal) or columns, over all four channels. Pixels
// beyond the image count as transparent.
void boxBlur(QImage& image, int radius, bool horizontal) {
    if (radius <= 0) return;
    const int w = image.width(), h = image.height();
    const int lines = horizontal ? h : w, length = horizontal ? w : h;
    auto* bits = reinterpret_cast<std::uint32_t*>(image.bits());
    const qsizetype rowStride = image.bytesPerLine() / 4;
    const qsizetype lineStep = horizontal ? rowStride : 1, step = horizontal ? 1 : rowStride;
    std::vector<std::uint32_t> line(static_cast<size_t>(length));
    const int window = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        std::uint32_t* px = bits + l * lineStep;
        for (int i = 0; i < length; ++i) line[size_t(i)] = px[i * step];
        int sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= length) return;
            std::uint32_t p = line[size_t(i)];
            sum[0] += sign * int(p >> 24), sum[1] += sign * int((p >> 16) & 255), sum[2] += sign * int((p >> 8) & 255),
                sum[3] += sign * int(p & 255);
        };
        for (int i = -radius; i <= radius; ++i) add(i, 1);
        for (int i = 0; i < length; ++i) {
            px[i * step] = (std::uint32_t(sum[0] / window) << 24) | (std::uint32_t(sum[1] / window) << 16) |
                           (std::uint32_t(sum[2] / window) << 8) | std::uint32_t(sum[3] / window);
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
}

int boxRadius(double sigma) {
    if (sigma <= 0.25) return 0;
    // Three box passes of this width approximate the Gaussian.
    return std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
}

QRect grown(const QRectF& r, double by) { return r.adjusted(-by, -by, by, by).toAlignedRect(); }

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

void blurImage(QImage& image, double sigma) {
    int radius = boxRadius(sigma);
    if (radius == 0) return;
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, radius, true);
        boxBlur(image, radius, false);
    }
}

int blurSpread(double sigma) { return 3 * boxRadius(sigma); }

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
    basePainter_ = std::make_unique<QPainter>(&target_);
    setUpPainter(*basePainter_, QPoint(0, 0), std::nullopt);
}

QtPainter::~QtPainter() {
    while (layers_.size() > 1) endTransparencyLayer();
    basePainter_->end();
}

void QtPainter::setUpPainter(QPainter& p, QPoint origin, const std::optional<QRectF>& clip) const {
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p.setTransform(transform_ * QTransform::fromTranslate(-origin.x(), -origin.y()));
    if (clip) p.setClipRect(*clip);
}

double QtPainter::deviceScale() const { return std::sqrt(std::abs(transform_.determinant())); }

void QtPainter::submit(const std::function<QRectF()>& bounds, Op op) {
    if (layers_.size() == 1) {
        Surface surface{*basePainter_, target_, QPoint(0, 0)};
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

QtPainter::Raster QtPainter::renderTopLayer() {
    Layer layer = std::move(layers_.back());
    layers_.pop_back();
    QRect region = layer.bounds.toAlignedRect().intersected(layer.needed);
    if (region.isEmpty() || layer.ops.empty()) return {};
    Raster raster{QImage(region.size(), QImage::Format_ARGB32_Premultiplied), region.topLeft()};
    raster.image.setDotsPerMeterX(target_.dotsPerMeterX());
    raster.image.setDotsPerMeterY(target_.dotsPerMeterY());
    raster.image.fill(Qt::transparent);
    {
        QPainter p(&raster.image);
        setUpPainter(p, region.topLeft(), layer.states.front().clip);
        Surface surface{p, raster.image, region.topLeft()};
        for (auto& op : layer.ops) op(surface);
    }
    return raster;
}

void QtPainter::closeLayer() {
    State at = layers_.back().openedWith;
    Raster raster = renderTopLayer();
    if (raster.image.isNull()) return;
    auto image = std::make_shared<QImage>(std::move(raster.image));
    QRect region(raster.origin, image->size());
    double scale = deviceScale();
    QTransform transform = transform_;
    QRectF touched = region;
    if (at.shadow && at.shadow->color.alpha > 0) {
        int spread = blurSpread(at.shadow->blur * scale / 2) + 1;
        QPointF offset = transform.map(QPointF(at.shadow->offset.x, at.shadow->offset.y)) - transform.map(QPointF(0, 0));
        touched = touched.united(QRectF(region).translated(offset).adjusted(-spread, -spread, spread, spread));
    }
    submit([touched] { return touched; }, [image, origin = region.topLeft(), at, scale, transform](Surface& s) {
        composite(s, *image, origin, at, scale, transform);
    });
}

void QtPainter::beginTransparencyLayer() { openLayer(state()); }

QtPainter::Raster QtPainter::rasterize(const std::function<void(Painter&)>& paint, const QRect& limit) {
    const size_t depth = layers_.size(), floor = layerFloor_;
    openLayer(State{}, limit);
    layerFloor_ = layers_.size(); // an unmatched end inside `paint` cannot close the raster's layer
    paint(*this);
    // Whatever `paint` left open belongs to the raster, not to the caller.
    while (layers_.size() > depth + 1) closeLayer();
    layerFloor_ = floor;
    return renderTopLayer();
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

void QtPainter::endTransparencyLayer() {
    if (layers_.size() <= layerFloor_) return;
    closeLayer();
}

void QtPainter::composite(Surface& onto, const QImage& source, QPoint origin, const State& s, double scale,
                          const QTransform& transform) {
    QPainter& p = onto.painter;
    const QPoint at = origin - onto.origin;
    p.save();
    p.resetTransform();
    if (s.shadow && s.shadow->color.alpha > 0) {
        // The shadow: the source's coverage, tinted, blurred and offset (offset and blur in canvas
        // points), on an image with room for the blur to spread.
        double sigma = s.shadow->blur * scale / 2;
        int spread = blurSpread(sigma) + 1;
        QImage shadow(source.width() + 2 * spread, source.height() + 2 * spread, QImage::Format_ARGB32_Premultiplied);
        shadow.fill(Qt::transparent);
        {
            QPainter sp(&shadow);
            sp.drawImage(spread, spread, source);
            sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            sp.fillRect(shadow.rect(), toQColor(s.shadow->color));
        }
        blurImage(shadow, sigma);
        QPointF offset = transform.map(QPointF(s.shadow->offset.x, s.shadow->offset.y)) - transform.map(QPointF(0, 0));
        p.setOpacity(s.alpha);
        p.drawImage(QPointF(at - QPoint(spread, spread)) + offset, shadow);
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

template <class Draw>
void QtPainter::perform(const std::function<QRectF()>& bounds, Draw draw) {
    const State s = state();
    bool needsLayer = (s.shadow && s.shadow->color.alpha > 0) || s.blendMode == BlendMode::color;
    if (!needsLayer) {
        submit(bounds, [alpha = s.alpha, mode = s.blendMode, draw](Surface& surface) {
            QPainter& p = surface.painter;
            p.save();
            p.setOpacity(alpha);
            p.setCompositionMode(mode == BlendMode::multiply ? QPainter::CompositionMode_Multiply
                                                             : QPainter::CompositionMode_SourceOver);
            draw(p);
            p.restore();
        });
        return;
    }
    // The draw alone in a layer of its own size: the shadow and the blend apply to its result.
    openLayer(s);
    submit(bounds, [draw](Surface& surface) { draw(surface.painter); });
    closeLayer();
}

void QtPainter::fillPath(const Path& path, const Color& color, FillRule rule) {
    QPainterPath q = toQPath(path, rule);
    QColor c = toQColor(color);
    perform([&] { return QRectF(grown(transform_.mapRect(q.boundingRect()), 2)); },
            [q, c](QPainter& p) { p.fillPath(q, c); });
}

void QtPainter::strokePath(const Path& path, const Color& color, const StrokeStyle& style) {
    QPainterPath q = toQPath(path, FillRule::nonZero);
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
        QRectF r = q.boundingRect().adjusted(-reach, -reach, reach, reach);
        return QRectF(grown(transform_.mapRect(r), 2));
    };
    perform(bounds, [q, pen](QPainter& p) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(q);
    });
}

void QtPainter::drawImage(const platform::RgbaImage& image, const Rect& destination) {
    if (image.empty()) return;
    QImage q(image.pixels.data(), image.width, image.height, qsizetype(image.stride()), QImage::Format_RGBA8888);
    // A recorded draw runs after the caller's image may be gone: it keeps its own copy.
    if (layers_.size() > 1 || (state().shadow && state().shadow->color.alpha > 0) || state().blendMode == BlendMode::color)
        q = q.copy();
    QRectF dest(destination.minX(), destination.minY(), std::abs(destination.width()), std::abs(destination.height()));
    perform([&] { return QRectF(grown(transform_.mapRect(dest), 2)); }, [q, dest](QPainter& p) { p.drawImage(dest, q); });
}

void QtPainter::drawTextLine(std::string_view text, const editor::Font& font, Point baselineOrigin, const Color& color) {
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    // Canvas points are pixels before the transform: size the font for the target's resolution
    // (layer images share it).
    QFont adjusted = bundledFont(font);
    adjusted.setPointSizeF(font.size * 72.0 / std::max(1, target_.logicalDpiY()));
    QPointF origin(baselineOrigin.x, baselineOrigin.y);
    QColor c = toQColor(color);
    auto bounds = [&] {
        QFontMetricsF metrics(adjusted, &target_);
        QRectF ink = metrics.boundingRect(s).united(
            QRectF(0, -metrics.ascent(), metrics.horizontalAdvance(s), metrics.ascent() + metrics.descent()));
        double slack = font.size * 0.25;
        return QRectF(grown(transform_.mapRect(ink.translated(origin).adjusted(-slack, -slack, slack, slack)), 2));
    };
    perform(bounds, [s, adjusted, origin, c](QPainter& p) {
        p.setFont(adjusted);
        p.setPen(c);
        p.drawText(origin, s);
    });
}

} // namespace quillora::annotation

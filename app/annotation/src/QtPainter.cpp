#include "quillora/annotation/QtPainter.h"

#include "quillora/annotation/BundledFont.h"
#include "quillora/platform/RgbaImage.h"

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

QImage blankLike(const QImage& image) {
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDotsPerMeterX(image.dotsPerMeterX());
    out.setDotsPerMeterY(image.dotsPerMeterY());
    out.fill(Qt::transparent);
    return out;
}

// One pass of a box blur along rows (horizontal) or columns, over all four channels.
void boxBlur(QImage& image, int radius, bool horizontal) {
    if (radius <= 0) return;
    const int w = image.width(), h = image.height();
    const int lines = horizontal ? h : w, length = horizontal ? w : h;
    std::vector<std::uint32_t> line(static_cast<size_t>(length));
    const int window = 2 * radius + 1;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> QRgb& {
            return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(l))[i] : reinterpret_cast<QRgb*>(image.scanLine(i))[l];
        };
        for (int i = 0; i < length; ++i) line[size_t(i)] = at(i);
        int sum[4] = {0, 0, 0, 0};
        auto add = [&](int i, int sign) {
            if (i < 0 || i >= length) return;
            std::uint32_t p = line[size_t(i)];
            sum[0] += sign * int(p >> 24), sum[1] += sign * int((p >> 16) & 255), sum[2] += sign * int((p >> 8) & 255),
                sum[3] += sign * int(p & 255);
        };
        for (int i = -radius; i <= radius; ++i) add(i, 1);
        for (int i = 0; i < length; ++i) {
            at(i) = (std::uint32_t(sum[0] / window) << 24) | (std::uint32_t(sum[1] / window) << 16) |
                    (std::uint32_t(sum[2] / window) << 8) | std::uint32_t(sum[3] / window);
            add(i - radius, -1);
            add(i + radius + 1, 1);
        }
    }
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

void blurImage(QImage& image, double sigma) {
    if (sigma <= 0.25) return;
    // Three box passes of this width approximate the Gaussian.
    int radius = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0) / 2.0)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(image, radius, true);
        boxBlur(image, radius, false);
    }
}

void compositeColorBlend(QImage& backdrop, const QImage& source, double alpha) {
    const int w = std::min(backdrop.width(), source.width()), h = std::min(backdrop.height(), source.height());
    for (int y = 0; y < h; ++y) {
        QRgb* dst = reinterpret_cast<QRgb*>(backdrop.scanLine(y));
        const QRgb* src = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            double as = qAlpha(src[x]) / 255.0 * alpha;
            if (as <= 0) continue;
            double sa = qAlpha(src[x]) / 255.0;
            double sr = qRed(src[x]) / 255.0 / sa, sg = qGreen(src[x]) / 255.0 / sa, sb = qBlue(src[x]) / 255.0 / sa;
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

QtPainter::QtPainter(QImage& target, const QTransform& transform) : transform_(transform) {
    installBundledTextLayout();
    if (target.format() != QImage::Format_ARGB32_Premultiplied)
        target = target.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Layer base;
    base.states.push_back(State{});
    base.painter = makePainter(target, base.states.back());
    layers_.push_back(std::move(base));
}

QtPainter::~QtPainter() {
    while (layers_.size() > 1) endTransparencyLayer();
    layers_.back().painter->end();
}

std::unique_ptr<QPainter> QtPainter::makePainter(QImage& image, const State& state) {
    auto p = std::make_unique<QPainter>(&image);
    p->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    p->setTransform(transform_);
    if (state.clip) p->setClipRect(*state.clip);
    return p;
}

void QtPainter::save() {
    layers_.back().states.push_back(state());
    current().save();
}

void QtPainter::restore() {
    auto& states = layers_.back().states;
    if (states.size() <= 1) return;
    states.pop_back();
    current().restore();
}

void QtPainter::setAlpha(double alpha) { state().alpha = std::clamp(alpha, 0.0, 1.0); }
void QtPainter::setBlendMode(BlendMode mode) { state().blendMode = mode; }
void QtPainter::setShadow(const std::optional<Shadow>& shadow) { state().shadow = shadow; }

void QtPainter::clipToRect(const Rect& rect) {
    QRectF r(rect.minX(), rect.minY(), std::abs(rect.width()), std::abs(rect.height()));
    state().clip = state().clip ? state().clip->intersected(r) : r;
    current().setClipRect(r, Qt::IntersectClip);
}

void QtPainter::beginTransparencyLayer() {
    layerOpenStates_.push_back(state());
    Layer layer;
    layer.image = blankLike(*static_cast<QImage*>(current().device()));
    State inside;
    inside.clip = state().clip; // alpha, blend mode and shadow apply when the layer ends
    layer.states.push_back(inside);
    layer.painter = makePainter(layer.image, inside);
    layers_.push_back(std::move(layer));
}

void QtPainter::endTransparencyLayer() {
    if (layers_.size() <= 1) return;
    Layer layer = std::move(layers_.back());
    layers_.pop_back();
    layer.painter->end();
    State at = layerOpenStates_.back();
    layerOpenStates_.pop_back();
    composite(layer.image, at);
}

void QtPainter::composite(const QImage& source, const State& s) {
    QPainter& p = current();
    QImage& target = *static_cast<QImage*>(p.device());
    p.save();
    p.resetTransform();
    if (s.shadow && s.shadow->color.alpha > 0) {
        // The shadow: the source's coverage, tinted, blurred and offset (offset and blur in canvas points).
        QImage shadow = blankLike(source);
        {
            QPainter sp(&shadow);
            sp.drawImage(0, 0, source);
            sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            sp.fillRect(shadow.rect(), toQColor(s.shadow->color));
        }
        double scale = std::sqrt(std::abs(transform_.determinant()));
        blurImage(shadow, s.shadow->blur * scale / 2);
        QPointF offset = transform_.map(QPointF(s.shadow->offset.x, s.shadow->offset.y)) - transform_.map(QPointF(0, 0));
        p.setOpacity(s.alpha);
        p.drawImage(offset, shadow);
    }
    if (s.blendMode == BlendMode::color) {
        // The raster engine draws straight into the image's bits, so the kernel can work on them too.
        compositeColorBlend(target, source, s.alpha);
    } else {
        p.setOpacity(s.alpha);
        p.setCompositionMode(s.blendMode == BlendMode::multiply ? QPainter::CompositionMode_Multiply
                                                                 : QPainter::CompositionMode_SourceOver);
        p.drawImage(0, 0, source);
    }
    p.restore();
}

template <class Draw>
void QtPainter::perform(Draw draw) {
    const State& s = state();
    bool needsLayer = (s.shadow && s.shadow->color.alpha > 0) || s.blendMode == BlendMode::color;
    if (!needsLayer) {
        QPainter& p = current();
        p.save();
        p.setOpacity(s.alpha);
        p.setCompositionMode(s.blendMode == BlendMode::multiply ? QPainter::CompositionMode_Multiply
                                                                 : QPainter::CompositionMode_SourceOver);
        draw(p);
        p.restore();
        return;
    }
    QImage scratch = blankLike(*static_cast<QImage*>(current().device()));
    {
        auto p = makePainter(scratch, s);
        draw(*p);
    }
    composite(scratch, s);
}

void QtPainter::fillPath(const Path& path, const Color& color, FillRule rule) {
    QPainterPath q = toQPath(path, rule);
    perform([&](QPainter& p) { p.fillPath(q, toQColor(color)); });
}

void QtPainter::strokePath(const Path& path, const Color& color, const StrokeStyle& style) {
    QPainterPath q = toQPath(path, FillRule::nonZero);
    QPen pen(toQColor(color));
    pen.setWidthF(style.width);
    pen.setCapStyle(style.cap == LineCap::round ? Qt::RoundCap : style.cap == LineCap::square ? Qt::SquareCap : Qt::FlatCap);
    pen.setJoinStyle(style.join == LineJoin::round ? Qt::RoundJoin : style.join == LineJoin::bevel ? Qt::BevelJoin : Qt::MiterJoin);
    pen.setMiterLimit(style.miterLimit);
    perform([&](QPainter& p) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(q);
    });
}

void QtPainter::drawImage(const platform::RgbaImage& image, const Rect& destination) {
    if (image.empty()) return;
    QImage q(image.pixels.data(), image.width, image.height, qsizetype(image.stride()), QImage::Format_RGBA8888);
    QRectF dest(destination.minX(), destination.minY(), std::abs(destination.width()), std::abs(destination.height()));
    perform([&](QPainter& p) { p.drawImage(dest, q); });
}

void QtPainter::drawTextLine(std::string_view text, const editor::Font& font, Point baselineOrigin, const Color& color) {
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QFont f = bundledFont(font);
    perform([&](QPainter& p) {
        // Canvas points are pixels before the transform: size the font for this device's resolution.
        QFont adjusted = f;
        adjusted.setPointSizeF(font.size * 72.0 / std::max(1, p.device()->logicalDpiY()));
        p.setFont(adjusted);
        p.setPen(toQColor(color));
        p.drawText(QPointF(baselineOrigin.x, baselineOrigin.y), s);
    });
}

} // namespace quillora::annotation

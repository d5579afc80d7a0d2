#include "quillora/canvas/CanvasRendering.h"

#include "quillora/platform/RgbaImage.h"

#include <QPainter>

#include <cmath>
#include <cstring>

namespace quillora::canvas {

using namespace editor;

namespace {

// Records nothing but a running hash of every call and its arguments.
class FingerprintPainter final : public Painter {
public:
    DrawingFingerprint result;

    void save() override { mix(std::uint64_t(1)); }
    void restore() override { mix(std::uint64_t(2)); }
    void setAlpha(double alpha) override { mix(std::uint64_t(3)), mix(alpha); }
    void setBlendMode(BlendMode mode) override {
        mix(std::uint64_t(4)), mix(std::uint64_t(mode));
        // Blends read the backdrop: drawn apart from it they would look different.
        if (mode != BlendMode::normal) result.cacheable = false;
    }
    void setShadow(const std::optional<Shadow>& shadow) override {
        mix(std::uint64_t(5));
        if (shadow) mix(shadow->color), mix(shadow->offset.x), mix(shadow->offset.y), mix(shadow->blur);
    }
    void beginTransparencyLayer() override { mix(std::uint64_t(6)); }
    void endTransparencyLayer() override { mix(std::uint64_t(7)); }
    void clipToRect(const Rect& r) override { mix(std::uint64_t(8)), mix(r.minX()), mix(r.minY()), mix(r.width()), mix(r.height()); }
    void fillPath(const Path& path, const Color& color, FillRule rule) override {
        mix(std::uint64_t(9)), mix(path), mix(color), mix(std::uint64_t(rule));
    }
    void strokePath(const Path& path, const Color& color, const StrokeStyle& s) override {
        mix(std::uint64_t(10)), mix(path), mix(color), mix(s.width), mix(std::uint64_t(s.cap)), mix(std::uint64_t(s.join)),
            mix(s.miterLimit), mix(s.flatness);
    }
    void drawImage(const platform::RgbaImage&, const Rect&) override {
        // Image contents are not hashed: such annotations are always painted afresh.
        mix(std::uint64_t(11));
        result.cacheable = false;
    }
    void drawTextLine(std::string_view text, const Font& font, Point origin, const Color& color) override {
        mix(std::uint64_t(12)), mix(std::uint64_t(text.size()));
        for (char c : text) mix(std::uint64_t(static_cast<unsigned char>(c)));
        mix(font.size), mix(std::uint64_t(font.weight)), mix(origin.x), mix(origin.y), mix(color);
    }

private:
    void mix(std::uint64_t v) {
        // FNV-1a over the value's bytes, folded as one 64-bit word for speed.
        result.hash = (result.hash ^ v) * 1099511628211ull;
        result.hash ^= result.hash >> 29;
    }
    void mix(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        mix(bits);
    }
    void mix(const Color& c) { mix(c.red), mix(c.green), mix(c.blue), mix(c.alpha); }
    void mix(const Path& path) {
        mix(std::uint64_t(path.elements().size()));
        for (const auto& e : path.elements()) {
            mix(std::uint64_t(e.op));
            int n = e.op == Path::Op::cubic ? 3 : e.op == Path::Op::close ? 0 : 1;
            for (int i = 0; i < n; ++i) mix(e.p[i].x), mix(e.p[i].y);
        }
    }
};

QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

} // namespace

DrawingFingerprint fingerprintDrawing(const std::function<void(Painter&)>& paint) {
    FingerprintPainter painter;
    painter.result.hash = 1469598103934665603ull;
    paint(painter);
    return painter.result;
}

void AnnotationRasterCache::beginPaint(const QRect& viewport) {
    viewport_ = viewport;
    ++paintCount_;
}

void AnnotationRasterCache::endPaint() {
    std::erase_if(entries_, [this](const auto& item) { return item.second.lastPaint != paintCount_; });
}

void AnnotationRasterCache::paint(const ShapeAnnotation& annotation, Painter& painter,
                                  const std::function<void(Painter&)>& paint) {
    auto* qt = dynamic_cast<annotation::QtPainter*>(&painter);
    if (!qt || viewport_.isEmpty()) return paint(painter);
    DrawingFingerprint fingerprint = fingerprintDrawing(paint);
    if (!fingerprint.cacheable) {
        entries_.erase(annotation.id());
        return paint(painter);
    }
    const QTransform& t = qt->transform();
    const QPoint whole(int(std::floor(t.dx())), int(std::floor(t.dy())));
    // What the annotation can paint: its bounds, with room for a note's shadow and stroke ends.
    constexpr double margin = 40;
    Rect b = annotation.bounds().standardized();
    QRect device = t.mapRect(QRectF(b.minX() - margin, b.minY() - margin, b.width() + 2 * margin,
                                    b.height() + 2 * margin))
                       .toAlignedRect();
    QRect wanted = device.intersected(viewport_);
    if (wanted.isEmpty()) return;

    Entry& entry = entries_[annotation.id()];
    entry.lastPaint = paintCount_;
    const double fracX = t.dx() - whole.x(), fracY = t.dy() - whole.y();
    bool current = !entry.covered.isNull() && entry.fingerprint == fingerprint.hash && entry.m11 == t.m11() &&
                   entry.m12 == t.m12() && entry.m21 == t.m21() && entry.m22 == t.m22() && entry.fracX == fracX &&
                   entry.fracY == fracY && entry.covered.contains(wanted.translated(-whole));
    if (!current) {
        QRect limit = device.intersected(viewport_.adjusted(-reach, -reach, reach, reach));
        if (qint64(limit.width()) * limit.height() > maxRasterPixels) {
            entries_.erase(annotation.id());
            return paint(painter);
        }
        auto raster = qt->rasterize(paint, limit);
        entry.fingerprint = fingerprint.hash;
        entry.m11 = t.m11(), entry.m12 = t.m12(), entry.m21 = t.m21(), entry.m22 = t.m22();
        entry.fracX = fracX, entry.fracY = fracY;
        entry.image = std::move(raster.image);
        entry.origin = raster.origin - whole;
        entry.covered = limit.translated(-whole);
        ++rendered_;
    } else {
        ++reused_;
    }
    qt->drawRaster(entry.image, entry.origin + whole);
}

const QImage* ScaledImageCache::reduced(const QImage& image, QSize size) {
    if (size.isEmpty() || qint64(size.width()) * size.height() > maxPixels) return nullptr;
    if (key_ != image.cacheKey() || reduced_.size() != size) {
        reduced_ = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        key_ = image.cacheKey();
    }
    return &reduced_;
}

void paintCanvasViewport(const CanvasController& controller, QImage& target, const ViewportPaint& view,
                         ViewportCaches* caches) {
    AnnotationRasterCache* cache = caches ? &caches->annotations : nullptr;
    const double m = view.magnification;
    target.fill(toQColor(controller.canvasColor));
    QTransform transform;
    transform.translate(-view.scroll.x(), -view.scroll.y());
    transform.scale(m, m);
    Rect visible(Point{view.scroll.x() / m, view.scroll.y() / m}, Size{target.width() / m, target.height() / m});
    if (view.background && !view.background->isNull()) {
        // Only the visible part of the image is scaled, whatever the image's size.
        Rect image = controller.imageRect();
        Rect part = visible.intersection(image);
        if (auto clip = controller.imageClipRect()) part = part.intersection(*clip);
        if (!part.isNull() && !part.isEmpty()) {
            QPainter p(&target);
            QRectF source(part.minX() - image.minX(), part.minY() - image.minY(), part.width(), part.height());
            QRectF onScreen(part.minX() * m - view.scroll.x(), part.minY() * m - view.scroll.y(), part.width() * m,
                            part.height() * m);
            const QImage* reduced = nullptr;
            if (m < 1 && caches) {
                QSize size(int(std::lround(image.width() * m)), int(std::lround(image.height() * m)));
                reduced = caches->background.reduced(*view.background, size);
            }
            if (reduced) {
                // The reduction's pixels map one to one onto the screen's.
                QRectF scaledSource(source.x() * reduced->width() / image.width(),
                                    source.y() * reduced->height() / image.height(),
                                    source.width() * reduced->width() / image.width(),
                                    source.height() * reduced->height() / image.height());
                p.drawImage(onScreen, *reduced, scaledSource);
            } else {
                // The background may be a reduced copy shown over the original's points (a very
                // large capture): its pixels are then fewer than the image rectangle's points.
                const double sx = view.background->width() / image.width();
                const double sy = view.background->height() / image.height();
                const QRectF backgroundSource(source.x() * sx, source.y() * sy, source.width() * sx,
                                              source.height() * sy);
                // Nearest pixels when zoomed in keep the original's pixels sharp; smoothing when
                // zoomed out or when the copy is already a resampling of them.
                p.setRenderHint(QPainter::SmoothPixmapTransform, m < 1 || sx < 1 || sy < 1);
                p.drawImage(onScreen, *view.background, backgroundSource);
            }
        }
    }
    annotation::QtPainter painter(target, transform);
    if (cache) cache->beginPaint(target.rect());
    controller.drawAnnotations(painter, visible, false, cache);
    if (cache) cache->endPaint();
}

} // namespace quillora::canvas

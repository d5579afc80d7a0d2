#include "quillora/recordingcore/RecordingStroke.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillora::recordingcore::RecordingAnnotationOverlay {

std::string_view toString(Tool tool) {
    switch (tool) {
    case Tool::pen: return "pen";
    case Tool::arrow: return "arrow";
    case Tool::rectangle: return "rectangle";
    }
    return "rectangle";
}

std::optional<Tool> toolFromString(std::string_view raw) {
    if (raw == "pen")
        return Tool::pen;
    if (raw == "arrow")
        return Tool::arrow;
    if (raw == "rectangle")
        return Tool::rectangle;
    return std::nullopt;
}

// Function-local statics: made once under the language's thread-safe initialisation, then read-only.
const StrokeColor& strokeCoreColor() {
    static const StrokeColor color{1.0, 0.95, 0.93, 1.0};
    return color;
}
const StrokeColor& strokeGlowColor() {
    static const StrokeColor color{1.0, 0.30, 0.30, 1.0};
    return color;
}
const StrokeColor& strokeRedColor() {
    static const StrokeColor color{1.0, 0.10, 0.13, 1.0};
    return color;
}

ScreenRect boundingBox(const Stroke& stroke) {
    if (stroke.points.empty())
        return {};
    double minX = stroke.points.front().x, maxX = minX;
    double minY = stroke.points.front().y, maxY = minY;
    for (const auto& p : stroke.points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

std::optional<QPainterPath> strokePath(const std::vector<QPointF>& points) {
    const std::size_t n = points.size();
    if (n < 2)
        return std::nullopt;
    QPainterPath path(points[0]);
    if (n == 2) {
        path.lineTo(points[1]);
        return path;
    }
    auto at = [&](std::ptrdiff_t i) {
        i = std::clamp<std::ptrdiff_t>(i, 0, std::ptrdiff_t(n) - 1);
        return points[std::size_t(i)];
    };
    for (std::ptrdiff_t i = 0; i + 1 < std::ptrdiff_t(n); ++i) {
        const QPointF c1 = at(i) + (at(i + 1) - at(i - 1)) / 6.0;
        const QPointF c2 = at(i + 1) - (at(i + 2) - at(i)) / 6.0;
        path.cubicTo(c1, c2, at(i + 1));
    }
    return path;
}

QPainterPath arrowPath(QPointF start, QPointF end, double lineWidth) {
    QPainterPath path(start);
    path.lineTo(end);
    const double dx = end.x() - start.x(), dy = end.y() - start.y();
    if (std::hypot(dx, dy) > 1) {
        const double theta = std::atan2(dy, dx) + std::numbers::pi;
        const double length = std::max(12.0, 4 * lineWidth);
        const double spread = std::numbers::pi / 7;
        for (double angle : {theta - spread, theta + spread}) {
            path.moveTo(end);
            path.lineTo(end + QPointF(length * std::cos(angle), length * std::sin(angle)));
        }
    }
    return path;
}

QRectF rectangleOf(const std::vector<QPointF>& points) {
    if (points.empty())
        return QRectF(0, 0, 0, 0);
    const QPointF a = points.front(), b = points.back();
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()), std::abs(b.y() - a.y()));
}

double fadeFactor(const Stroke& stroke, double now, double fadeDuration) {
    if (!stroke.releaseTime)
        return 1;
    // A clock read before the release (the wall clock stepped back) counts as the release itself,
    // so the factor stays within 0…1 instead of running past the end of the curve.
    const double u = std::clamp(1 - (now - *stroke.releaseTime) / fadeDuration, 0.0, 1.0);
    return u * u * (3 - 2 * u);
}

std::size_t pruneStrokes(std::vector<Stroke>& strokes, double now, double fadeDuration) {
    const auto before = strokes.size();
    std::erase_if(strokes, [&](const Stroke& s) { return s.releaseTime && now - *s.releaseTime > fadeDuration; });
    return before - strokes.size();
}

StrokeMapping StrokeMapping::flipped(double viewHeight, double scale, QPointF viewOrigin) {
    // image x = (x − originX)·scale; image y = (viewHeight − (y − originY))·scale
    QTransform t(scale, 0, 0, -scale, -viewOrigin.x() * scale, (viewHeight + viewOrigin.y()) * scale);
    return StrokeMapping{t, scale};
}

StrokeLayers strokeLayers(double scale) { return {5.5 * scale, 16 * scale, 3 * scale, 4 * scale, 1.4 * scale}; }

std::optional<QPainterPath> pathForStroke(const Stroke& stroke, const StrokeMapping& mapping) {
    std::vector<QPointF> mapped;
    mapped.reserve(stroke.points.size());
    for (const auto& p : stroke.points)
        mapped.push_back(mapping.viewToImage.map(QPointF(p.x, p.y)));
    switch (stroke.tool) {
    case Tool::pen: return strokePath(mapped);
    case Tool::arrow: {
        const QPointF zero = mapping.viewToImage.map(QPointF(0, 0));
        const QPointF start = mapped.empty() ? zero : mapped.front();
        const QPointF end = mapped.empty() ? zero : mapped.back();
        return arrowPath(start, end, stroke.lineWidth * mapping.scale);
    }
    case Tool::rectangle: {
        QPainterPath path;
        path.addRect(rectangleOf(mapped));
        return path;
    }
    }
    return std::nullopt;
}

namespace {

QColor toQColor(const StrokeColor& c) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(std::clamp(c.alpha, 0.0, 1.0)));
}

QPen roundPen(const StrokeColor& color, double width) {
    QPen pen(toQColor(color), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    return pen;
}

// One box blur pass of `radius` along rows (horizontal) or columns over an 8-bit mask.
void boxBlur(std::vector<float>& data, int width, int height, int radius, bool horizontal) {
    if (radius < 1)
        return;
    const int length = horizontal ? width : height;
    const int lines = horizontal ? height : width;
    std::vector<float> line(static_cast<std::size_t>(length)), out(static_cast<std::size_t>(length));
    const float norm = 1.0f / float(2 * radius + 1);
    for (int l = 0; l < lines; ++l) {
        for (int i = 0; i < length; ++i)
            line[std::size_t(i)] = horizontal ? data[std::size_t(l) * width + i] : data[std::size_t(i) * width + l];
        // Running sum with zero outside the line.
        float sum = 0;
        for (int i = -radius; i <= radius; ++i)
            if (i >= 0 && i < length)
                sum += line[std::size_t(i)];
        for (int i = 0; i < length; ++i) {
            out[std::size_t(i)] = sum * norm;
            const int add = i + radius + 1, drop = i - radius;
            if (add < length)
                sum += line[std::size_t(add)];
            if (drop >= 0)
                sum -= line[std::size_t(drop)];
        }
        for (int i = 0; i < length; ++i)
            (horizontal ? data[std::size_t(l) * width + i] : data[std::size_t(i) * width + l]) = out[std::size_t(i)];
    }
}

// Strokes `path` and, beneath it, a blurred copy tinted with `shadow` (a soft glow), the way a
// drawing shadow with offset zero looks: the glow's opacity is the stroke's coverage times the
// shadow colour's alpha.
void strokeWithGlow(QPainter& painter, QImage& image, const QPainterPath& path, const StrokeColor& color,
                    double width, const StrokeColor& shadow, double blurRadius) {
    // A Gaussian of sigma = radius / 2, approximated by three box passes; the work stays inside
    // the stroke's bounds grown by the reach of the blur.
    const double sigma = blurRadius / 2;
    const int box = std::max(0, int(std::lround((std::sqrt(12 * sigma * sigma / 3 + 1) - 1) / 2)));
    const int margin = int(std::ceil(width / 2)) + 3 * box + 2;
    const QRect area = path.controlPointRect().toAlignedRect().adjusted(-margin, -margin, margin, margin) & image.rect();
    if (!area.isEmpty() && shadow.alpha > 0 && color.alpha > 0) {
        QImage mask(area.size(), QImage::Format_Alpha8);
        mask.fill(0);
        {
            QPainter maskPainter(&mask);
            maskPainter.setRenderHint(QPainter::Antialiasing);
            maskPainter.translate(-area.topLeft());
            maskPainter.strokePath(path, roundPen(StrokeColor{1, 1, 1, color.alpha}, width));
        }
        const int w = area.width(), h = area.height();
        std::vector<float> coverage(std::size_t(w) * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            const uchar* row = mask.constScanLine(y);
            for (int x = 0; x < w; ++x)
                coverage[std::size_t(y) * w + x] = row[x] / 255.0f;
        }
        for (int pass = 0; pass < 3; ++pass) {
            boxBlur(coverage, w, h, box, true);
            boxBlur(coverage, w, h, box, false);
        }
        QImage glow(area.size(), QImage::Format_ARGB32_Premultiplied);
        const float sa = float(std::clamp(shadow.alpha, 0.0, 1.0));
        const float sr = float(shadow.red), sg = float(shadow.green), sb = float(shadow.blue);
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(glow.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const float a = std::clamp(coverage[std::size_t(y) * w + x] * sa, 0.0f, 1.0f);
                row[x] = qRgba(int(std::lround(sr * a * 255)), int(std::lround(sg * a * 255)),
                               int(std::lround(sb * a * 255)), int(std::lround(a * 255)));
            }
        }
        painter.drawImage(area.topLeft(), glow);
    }
    painter.strokePath(path, roundPen(color, width));
}

} // namespace

void drawStroke(const Stroke& stroke, QImage& image, double alpha, const StrokeMapping& mapping) {
    if (!(alpha > 0) || image.isNull())
        return;
    const auto path = pathForStroke(stroke, mapping);
    if (!path)
        return;
    const StrokeLayers layers = strokeLayers(mapping.scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    strokeWithGlow(painter, image, *path, strokeRedColor().withAlpha(alpha * 0.30), layers.outerWidth,
                   strokeRedColor().withAlpha(alpha * 0.85), layers.outerBlur);
    strokeWithGlow(painter, image, *path, strokeGlowColor().withAlpha(alpha * 0.85), layers.glowWidth,
                   strokeGlowColor().withAlpha(alpha * 0.95), layers.glowBlur);
    painter.strokePath(*path, roundPen(strokeCoreColor().withAlpha(alpha), layers.coreWidth));
}

void drawStrokes(const std::vector<Stroke>& strokes, QImage& image, double now, double fadeDuration,
                 const StrokeMapping& mapping) {
    for (const auto& stroke : strokes) {
        const double factor = fadeFactor(stroke, now, fadeDuration);
        if (factor > 0)
            drawStroke(stroke, image, factor, mapping);
    }
}

} // namespace quillora::recordingcore::RecordingAnnotationOverlay

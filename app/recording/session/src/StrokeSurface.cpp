#include "quillora/recording/session/StrokeSurface.h"

#include <QBitmap>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QWidget>

#include <chrono>

namespace quillora::recording::session {

namespace rao = recordingcore::RecordingAnnotationOverlay;

namespace {
QColor qcolor(const rao::StrokeColor& c, double alpha) {
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(std::clamp(alpha, 0.0, 1.0)));
}
} // namespace

double strokeNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           rao::referenceDateOffsetFromUnixEpoch;
}

void paintStrokeSurface(QPainter& p, const QWidget& surface, const std::vector<Stroke>& committed,
                        const std::optional<Stroke>& inProgress, double fadeDuration, double now,
                        std::optional<QPointF> dot, double dotOpacity, double dotScale) {
    const double scale = surface.devicePixelRatioF();
    const int w = surface.width(), h = surface.height();
    if (!committed.empty() || (inProgress && inProgress->points.size() > 1)) {
        QImage image(QSize(int(w * scale), int(h * scale)), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        const auto mapping = rao::StrokeMapping::flipped(h, scale);
        rao::drawStrokes(committed, image, now, fadeDuration, mapping);
        if (inProgress && inProgress->points.size() > 1) rao::drawStroke(*inProgress, image, 1, mapping);
        image.setDevicePixelRatio(scale);
        p.drawImage(QPointF(0, 0), image);
    }
    if (dot && dotOpacity > 0.001) {
        const QPointF at(dot->x(), h - dot->y());
        const double radius = std::max(9 * dotScale, 1.0);
        QRadialGradient g(at, radius);
        g.setColorAt(0, qcolor(rao::strokeCoreColor(), dotOpacity));
        g.setColorAt(0.2, qcolor(rao::strokeGlowColor(), 0.95 * dotOpacity));
        g.setColorAt(0.55, qcolor(rao::strokeRedColor(), 0.55 * dotOpacity));
        g.setColorAt(1, qcolor(rao::strokeRedColor(), 0));
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(at, radius, radius);
        p.restore();
    }
}

QRegion paintedShape(const QRegion& bounds, const std::function<void(QPainter&)>& paint) {
    const QRect box = bounds.boundingRect();
    if (box.isEmpty()) return {};
    QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.translate(-box.topLeft());
        paint(p);
    }
    const QRegion covered(QBitmap::fromImage(image.createAlphaMask(Qt::ThresholdAlphaDither)));
    return covered.translated(box.topLeft()) & bounds;
}

void fillBehindStrokes(QPainter& painter, const QWidget& surface) {
    if (surface.testAttribute(Qt::WA_TranslucentBackground)) return;
    painter.fillRect(surface.rect(), qcolor(rao::strokeRedColor(), 1));
}

QRegion strokeRegion(const QWidget& surface, const std::vector<Stroke>& committed, const std::optional<Stroke>& inProgress,
                     std::optional<QPointF> dot) {
    QRegion region;
    const double h = surface.height();
    auto add = [&](const Stroke& stroke) {
        const auto box = rao::boundingBox(stroke);
        // The glow reaches beyond the line: its widest layer and blur at scale 1.
        const auto layers = rao::strokeLayers(1);
        const double margin = layers.outerWidth / 2 + layers.outerBlur * 3 + 2;
        region += QRectF(box.x - margin, h - (box.y + box.height) - margin, box.width + 2 * margin,
                         box.height + 2 * margin)
                      .toAlignedRect();
    };
    for (const auto& s : committed) add(s);
    if (inProgress) add(*inProgress);
    if (dot) region += QRectF(dot->x() - 10, h - dot->y() - 10, 20, 20).toAlignedRect();
    return region;
}

} // namespace quillora::recording::session

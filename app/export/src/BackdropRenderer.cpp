#include "quillora/export/BackdropRenderer.h"

#include <QLinearGradient>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillora::exporting {

using recordingcore::VideoBackdrop;

namespace {

QColor rgb8(int r, int g, int b) { return QColor(r, g, b); }
const QColor& paper() { static const QColor c = rgb8(246, 245, 240); return c; }
const QColor& ink() { static const QColor c = rgb8(13, 13, 15); return c; }
const QColor& cyan() { static const QColor c = rgb8(0, 229, 255); return c; }
const QColor& purple() { static const QColor c = rgb8(153, 0, 179); return c; }
const QColor& pink() { static const QColor c = rgb8(255, 96, 226); return c; }

std::vector<QColor> fillColours(const VideoBackdrop& b) {
    switch (b.fill) {
    case VideoBackdrop::Fill::paper: return {paper()};
    case VideoBackdrop::Fill::ink: return {ink()};
    case VideoBackdrop::Fill::mark: return {cyan(), purple(), pink()};
    case VideoBackdrop::Fill::dusk: return {ink(), purple()};
    case VideoBackdrop::Fill::custom: {
        const auto [light, dark] = VideoBackdrop::customGradientStops(b.color.red, b.color.green, b.color.blue);
        return {QColor::fromRgbF(float(light.red), float(light.green), float(light.blue)),
                QColor::fromRgbF(float(dark.red), float(dark.green), float(dark.blue))};
    }
    }
    return {ink()};
}

long roundAway(double v) { return std::lround(v); }

// One pass of a running-sum box filter of radius r along rows (horizontal) or columns.
void boxPass(std::vector<float>& data, int w, int h, int r, bool horizontal) {
    if (r <= 0) return;
    std::vector<float> line(size_t(horizontal ? w : h)), out(line.size());
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
        for (int i = 0; i < n; ++i) line[size_t(i)] = horizontal ? data[size_t(l) * w + i] : data[size_t(i) * w + l];
        double sum = 0;
        for (int i = -r; i <= r; ++i) sum += line[size_t(std::clamp(i, 0, n - 1))];
        for (int i = 0; i < n; ++i) {
            out[size_t(i)] = float(sum / (2 * r + 1));
            sum += line[size_t(std::clamp(i + r + 1, 0, n - 1))] - line[size_t(std::clamp(i - r, 0, n - 1))];
        }
        for (int i = 0; i < n; ++i) (horizontal ? data[size_t(l) * w + i] : data[size_t(i) * w + l]) = out[size_t(i)];
    }
}

// Gaussian blur of standard deviation `sigma` approximated by three box passes each way; false
// when `cancelled` stopped it.
bool gaussianBlur(std::vector<float>& data, int w, int h, double sigma, const std::function<bool()>& cancelled) {
    if (sigma <= 0.3) return true;
    const int r = std::max(1, int(std::lround((std::sqrt(4.0 * sigma * sigma + 1) - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        if (cancelled && cancelled()) return false;
        boxPass(data, w, h, r, true);
        boxPass(data, w, h, r, false);
    }
    return true;
}

QPainterPath roundedCard(const QRectF& rect, double radius) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(rect, radius, radius);
    return path;
}

} // namespace

QRectF BackdropRenderer::cardRectInImage(const VideoBackdrop::Layout& l, double scale) {
    return QRectF(l.cardX * scale, (l.outputHeight - l.cardY - l.cardHeight) * scale, l.cardWidth * scale,
                  l.cardHeight * scale);
}

void BackdropRenderer::drawFill(const VideoBackdrop& backdrop, QPainter& painter, const QRectF& rect) {
    const auto colours = fillColours(backdrop);
    if (colours.size() > 1) {
        QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
        for (size_t i = 0; i < colours.size(); ++i)
            gradient.setColorAt(double(i) / double(colours.size() - 1), colours[i]);
        gradient.setSpread(QGradient::PadSpread);
        painter.fillRect(rect, gradient);
        return;
    }
    painter.fillRect(rect, colours.front());
}

std::optional<QImage> BackdropRenderer::renderBackground(const VideoBackdrop& backdrop, const VideoBackdrop::Layout& l,
                                                         double k, const std::function<bool()>& cancelled) {
    if (!(k > 0) || !std::isfinite(k)) return std::nullopt;
    const int w = std::max<long>(1, roundAway(k * l.outputWidth)), h = std::max<long>(1, roundAway(k * l.outputHeight));
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    // The whole bitmap: at a scale that does not give whole pixels, the canvas's last column and row
    // would otherwise be painted only in part and keep whatever the new image's memory held.
    const QRectF canvas(0, 0, w, h);
    const QRectF card = cardRectInImage(l, k);
    const QPainterPath cardPath = roundedCard(card, l.cornerRadius * k);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        drawFill(backdrop, painter, canvas);
    }
    if (l.shadowOpacity > 0 && l.shadowBlur > 0) {
        // The card's silhouette, blurred and moved down, darkens the canvas around the card.
        QImage silhouette(w, h, QImage::Format_Alpha8);
        silhouette.fill(0);
        {
            QPainter painter(&silhouette);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(0, -k * l.shadowOffsetY); // offset is y-up and negative: downwards here
            painter.fillPath(cardPath, Qt::black);
        }
        std::vector<float> alpha(size_t(w) * h);
        for (int y = 0; y < h; ++y) {
            const uchar* row = silhouette.constScanLine(y);
            for (int x = 0; x < w; ++x) alpha[size_t(y) * w + x] = row[x] / 255.0f;
        }
        if (!gaussianBlur(alpha, w, h, k * l.shadowBlur / 2, cancelled)) return std::nullopt;
        const float opacity = float(l.shadowOpacity);
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const float a = std::clamp(alpha[size_t(y) * w + x] * opacity, 0.0f, 1.0f);
                const QRgb p = row[x];
                row[x] = qRgba(int(std::lround(qRed(p) * (1 - a))), int(std::lround(qGreen(p) * (1 - a))),
                               int(std::lround(qBlue(p) * (1 - a))), qAlpha(p));
            }
        }
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setClipPath(cardPath);
        drawFill(backdrop, painter, canvas);
    }
    return image;
}

std::optional<QImage> BackdropRenderer::renderMask(const VideoBackdrop::Layout& l) {
    const int w = int(l.outputWidth), h = int(l.outputHeight);
    if (w <= 0 || h <= 0) return std::nullopt;
    QImage mask(w, h, QImage::Format_Grayscale8);
    if (mask.isNull()) return std::nullopt;
    mask.fill(Qt::black);
    QPainter painter(&mask);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedCard(cardRectInImage(l), l.cornerRadius), Qt::white);
    return mask;
}

} // namespace quillora::exporting

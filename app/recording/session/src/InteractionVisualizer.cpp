#include "quillora/recording/session/InteractionVisualizer.h"

#include "quillora/recording/session/StrokeSurface.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace quillora::recording::session {

namespace {
constexpr double clickLife = 0.6, keystrokeLife = 1.2;
const QColor systemYellow(255, 204, 0);

QFont badgeFont(const QFont& base) {
    QFont f = base;
    f.setPixelSize(18);
    f.setWeight(QFont::DemiBold);
    return f;
}
} // namespace

std::optional<ClickRing> clickRing(double age) {
    if (!(age >= 0) || age > clickLife) return std::nullopt;
    const double t = age / clickLife;
    return ClickRing{12 + 24 * t, std::max(0.0, 1 - t)};
}

std::vector<Badge> badgeRow(const std::vector<double>& textWidths, const std::vector<double>& ages, QSizeF view) {
    std::vector<Badge> out;
    const size_t n = std::min(textWidths.size(), ages.size());
    if (n == 0) return out;
    std::vector<double> widths;
    double row = 0;
    for (size_t i = 0; i < n; ++i) {
        widths.push_back(std::max(textWidths[i] + 24, 36.0));
        row += widths.back() + (i ? 8 : 0);
    }
    double x = (view.width() - row) / 2;
    const double bottom = 0.18 * view.height();
    for (size_t i = 0; i < n; ++i) {
        out.push_back({QRectF(x, bottom, widths[i], 36), std::max(0.0, 1 - ages[i] / keystrokeLife)});
        x += widths[i] + 8;
    }
    return out;
}

VisualizerCanvas::VisualizerCanvas(QWidget* parent) : QWidget(parent) {
    frameClock_.setInterval(16);
    frameClock_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frameClock_, &QTimer::timeout, this, [this] { update(); });
}

void VisualizerCanvas::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!frameClock_.isActive()) frameClock_.start();
}

void VisualizerCanvas::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    frameClock_.stop();
}

void VisualizerCanvas::reset() {
    frameClock_.stop();
    clicks.clear();
    keystrokes.clear();
}

void VisualizerCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double now = strokeNow();
    const double h = height();
    auto flip = [h](QPointF v) { return QPointF(v.x(), h - v.y()); };
    if (hasCursor) {
        QColor halo = systemYellow;
        halo.setAlphaF(0.12f);
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(flip(cursor), 16, 16);
    }
    std::erase_if(clicks, [now](const VisualizerClick& c) { return now - c.createdAt > clickLife; });
    for (const auto& c : clicks) {
        const auto ring = clickRing(now - c.createdAt);
        if (!ring) continue;
        QColor colour = systemYellow;
        colour.setAlphaF(float(ring->alpha));
        p.setPen(QPen(colour, 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(flip(c.position), ring->radius, ring->radius);
    }
    std::erase_if(keystrokes, [now](const VisualizerKeystroke& k) { return now - k.createdAt > keystrokeLife; });
    if (keystrokes.empty()) return;
    const QFont font = badgeFont(this->font());
    const QFontMetricsF metrics(font);
    std::vector<double> widths, ages;
    for (const auto& k : keystrokes) {
        widths.push_back(metrics.horizontalAdvance(k.glyph));
        ages.push_back(now - k.createdAt);
    }
    const auto badges = badgeRow(widths, ages, size());
    p.setFont(font);
    for (size_t i = 0; i < badges.size(); ++i) {
        const auto& b = badges[i];
        // The row's rectangles are y-up: the badge's top edge on screen is h − (bottom + 36).
        const QRectF r(b.rect.x(), h - b.rect.y() - b.rect.height(), b.rect.width(), b.rect.height());
        QPainterPath pill;
        pill.addRoundedRect(r, r.height() / 2, r.height() / 2);
        p.fillPath(pill, QColor::fromRgbF(0, 0, 0, float(0.7 * b.alpha)));
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, float(0.25 * b.alpha)), 1));
        p.drawPath(pill);
        p.setPen(QColor::fromRgbF(1, 1, 1, float(b.alpha)));
        p.drawText(r, Qt::AlignCenter, keystrokes[i].glyph);
    }
}

void InteractionVisualizer::stop() {
    if (!canvas_) return;
    canvas_->reset();
    canvas_->hide();
    canvas_->deleteLater();
    canvas_ = nullptr;
}

} // namespace quillora::recording::session

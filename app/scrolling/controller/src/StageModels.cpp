#include "quillora/scrolling/controller/StageModels.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

namespace quillora::scrolling::controller {

CaptureStatus CaptureStatus::capturing(double progress) {
    const double p = std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0);
    return {"Capturing " + std::to_string(static_cast<long>(std::round(p * 100))) + "%", Tone::live, p};
}

namespace stage {

double springValue(double t, double response, double dampingFraction) {
    if (t <= 0) return 0;
    if (response <= 0) return 1;
    const double omega = 2 * M_PI / response;
    const double zeta = std::clamp(dampingFraction, 0.0, 1.0);
    if (zeta >= 1) return 1 - std::exp(-omega * t) * (1 + omega * t);
    const double decay = std::exp(-zeta * omega * t);
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    return 1 - decay * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

bool springSettled(double t, double response, double dampingFraction) {
    if (t <= 0) return false;
    if (response <= 0) return true;
    // The swing's envelope: once it is below 0.1 % the spring is still for good.
    const double omega = 2 * M_PI / response;
    const double zeta = std::clamp(dampingFraction, 0.05, 1.0);
    const double envelope = std::exp(-zeta * omega * t) * (zeta >= 1 ? 1 + omega * t : 1 / std::sqrt(1 - zeta * zeta));
    return envelope < 0.001;
}


cr::GRect pillRect(const cr::GRect& workArea) {
    return {workArea.midX() - pillWidth / 2, workArea.maxY() - 20 - pillHeight, pillWidth, pillHeight};
}

cr::GRect cardRect(const cr::GRect& capture, const cr::GRect& workArea) {
    const double height = std::min(workArea.height - 120, 640.0);
    double x = capture.maxX() + 16;
    if (workArea.maxX() < x + cardWidth + 12) {
        x = capture.x - cardWidth - 16;
        if (x < workArea.x + 12) x = workArea.maxX() - cardWidth - 24;
    }
    const double y = std::min(capture.y + 12, workArea.maxY() - 72 - height);
    return {x, y, cardWidth, height};
}

cr::GRect cardPanelRect(const cr::GRect& card) {
    return {card.x - cardMargin, card.y - cardMargin, card.width + 2 * cardMargin, card.height + 2 * cardMargin};
}

double holeRadius(const cr::GRect& hole, double cornerRadius) {
    if (cornerRadius > 0 && hole.width >= 2 * cornerRadius && hole.height >= 2 * cornerRadius) return cornerRadius;
    return 0;
}

bool CapturePillModel::updateStatus(const CaptureStatus& next) {
    if (next == status_) return false;
    status_ = next;
    ++publishes_;
    if (changed) changed();
    return true;
}

void CapturePillModel::setShown(bool shown) {
    if (shown == isShown_) return;
    isShown_ = shown;
    ++publishes_;
    if (changed) changed();
}

Indicator CapturePillModel::indicatorFor(const CaptureStatus& status) {
    if (status.progress) return Indicator::progressRing;
    switch (status.tone) {
    case CaptureStatus::Tone::live: return Indicator::pulsingDot;
    case CaptureStatus::Tone::held: return Indicator::amberDot;
    case CaptureStatus::Tone::waiting:
    case CaptureStatus::Tone::saving: break;
    }
    return Indicator::turningArc;
}

bool CapturePillModel::saveEnabled(const CaptureStatus& status) {
    return status.tone == CaptureStatus::Tone::live || status.tone == CaptureStatus::Tone::held;
}

bool CapturePillModel::saveEnabled() const { return saveEnabled(status_); }

// ------------------------------------------------------------------ live stack

double LiveStack::Motion::valueAt(double now) const {
    if (duration <= 0 || now >= start + duration) return to;
    double t = std::clamp((now - start) / duration, 0.0, 1.0);
    if (easeOut) t = 1 - (1 - t) * (1 - t) * (1 - t);
    else if (easeInOut) t = t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
    return from + (to - from) * t;
}

void LiveStack::begin(bool growsUp, double height, double scale) {
    if (scale <= 0) scale = 2;
    scale_ = scale;
    maximumHeight_ = std::floor(height * scale) / scale;
    growsUp_ = growsUp;
    arrived_ = 0;
    lastPiece_.reset();
    placedHeight_ = 0;
    placedContent_ = 0;
    strips_.clear();
    grow_.reset();
    slides_.clear();
    place(false, 0, 0, 0);
}

double LiveStack::addPiece(QImage image, std::int64_t top, std::int64_t bottom, bool eased, double now) {
    if (bottom <= top) return 0;
    Strip strip;
    strip.height = double(bottom - top) / 2;
    // Scaled once to the card's size, so painting never scales it again.
    const QSize size(int(std::lround(cardWidth * scale_)), std::max(1, int(std::lround(strip.height * scale_))));
    strip.image = image.size() == size ? std::move(image) : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    strip.image.setDevicePixelRatio(scale_);
    strip.y = growsUp_ ? -double(bottom) / 2 : double(top) / 2;
    strips_.push_back(std::move(strip));
    const bool first = !lastPiece_;
    if (lastPiece_) pace_ = 0.6 * pace_ + 0.4 * std::min(now - *lastPiece_, 1.2);
    lastPiece_ = now;
    arrived_ = std::max(arrived_, double(bottom) / 2);
    const double glide = first ? 0 : std::min(std::max(2 * pace_, 0.3), 1.6);
    place(eased, arrived_, glide, now);
    return glide;
}

void LiveStack::place(bool eased, double arrived, double glide, double now) {
    const double visible = std::min(maximumHeight_, arrived);
    const double offset = growsUp_ ? arrived : visible - arrived;
    const double previousHeight = placedHeight_, previousContent = placedContent_;
    // A glide in flight continues from where it is on screen.
    const double shownHeight = visibleHeightAt(now);
    placedHeight_ = visible;
    placedContent_ = offset;
    slides_.erase(std::remove_if(slides_.begin(), slides_.end(), [now](const Motion& m) { return !m.runningAt(now); }), slides_.end());
    if (glide > 0) {
        ++glides_;
        if (previousHeight != visible) {
            Motion m;
            m.from = shownHeight;
            m.to = visible;
            m.start = now;
            m.duration = eased ? glide : std::min(std::max(1.3 * pace_, 0.25), 1.2);
            m.easeOut = eased;
            grow_ = m;
        }
        if (previousContent != offset) {
            Motion m;
            m.from = previousContent - offset;
            m.to = 0;
            m.start = now;
            m.duration = glide;
            m.easeOut = eased;
            m.easeInOut = !eased;
            slides_.push_back(m);
        }
    } else {
        grow_.reset();
        slides_.clear();
    }
    // Strips far outside the card's window are dropped, so a long capture keeps a few screens.
    const double reach = maximumHeight_ + 200;
    strips_.erase(std::remove_if(strips_.begin(), strips_.end(),
                                 [&](const Strip& s) {
                                     return growsUp_ ? s.y > reach - arrived : s.y + s.height < arrived - reach;
                                 }),
                  strips_.end());
}

double LiveStack::visibleHeightAt(double now) const { return grow_ ? grow_->valueAt(now) : placedHeight_; }

double LiveStack::contentOffsetAt(double now) const {
    double offset = placedContent_;
    for (const Motion& m : slides_) offset += m.valueAt(now);
    return offset;
}

bool LiveStack::animatingAt(double now) const {
    if (grow_ && grow_->runningAt(now)) return true;
    return std::any_of(slides_.begin(), slides_.end(), [now](const Motion& m) { return m.runningAt(now); });
}

namespace {

// The card's shadow (black at 0.4, spread over 20 points, 8 points down) around a 200 x 120
// card, drawn once; cards of other heights stretch its middle.
const QPixmap& shadowTile() {
    static const QPixmap tile = [] {
        QImage image(int(cardWidth + 2 * cardMargin), int(120 + 2 * cardMargin), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF card(cardMargin, cardMargin, cardWidth, 120);
        for (int i = 10; i >= 1; --i) {
            const double grow = i * 2.0;
            p.setBrush(QColor(0, 0, 0, int(0.4 * 255 * (1.0 - i / 11.0) / 6)));
            p.drawRoundedRect(card.adjusted(-grow, -grow + 8, grow, grow + 8), 16 + grow, 16 + grow);
        }
        p.end();
        return QPixmap::fromImage(image);
    }();
    return tile;
}

} // namespace

void paintCard(QPainter& p, const LiveStack& stack, double now, double opacity, bool shadow) {
    const double visible = stack.visibleHeightAt(now);
    if (visible <= 0) return;
    p.save();
    p.setOpacity(opacity);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card(cardMargin, cardMargin, cardWidth, visible);
    if (shadow) {
        const QPixmap& tile = shadowTile();
        const int edge = int(cardMargin) + 40; // rows and columns of the tile that are never stretched
        const QRect target(0, 0, int(cardWidth + 2 * cardMargin), int(std::ceil(visible + 2 * cardMargin)));
        if (target.height() >= 2 * edge) {
            qDrawBorderPixmap(&p, target, QMargins(edge, edge, edge, edge), tile);
        } else {
            p.drawPixmap(target, tile);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(card, 16, 16);
    p.fillPath(shape, QColor(30, 30, 32));
    p.save();
    p.setClipPath(shape);
    const double offset = stack.contentOffsetAt(now);
    for (const auto& s : stack.strips()) {
        const QRectF at(card.x(), card.y() + offset + s.y, cardWidth, s.height);
        if (at.bottom() < card.top() || at.top() > card.bottom()) continue;
        p.drawImage(at, s.image);
    }
    p.restore();
    p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    p.restore();
}

} // namespace stage
} // namespace quillora::scrolling::controller

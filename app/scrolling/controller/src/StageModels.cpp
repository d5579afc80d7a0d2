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

double cardAppearOpacity(double t) {
    const double f = std::clamp(t / 0.3, 0.0, 1.0);
    return 1 - (1 - f) * (1 - f) * (1 - f);
}

double pulsingDotOpacity(double t) {
    const double phase = std::fmod(std::max(t, 0.0), 1.6) / 0.8;
    const double f = phase <= 1 ? phase : 2 - phase;
    const double ease = f < 0.5 ? 2 * f * f : 1 - std::pow(-2 * f + 2, 2) / 2;
    return 1 - 0.65 * ease;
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
    // Return saves from the moment the capture starts, so Save image does too: while the page is
    // made ready it keeps the screen as it stands. Only once the image is being made is there
    // nothing left to save.
    return status.tone != CaptureStatus::Tone::saving;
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

// Rows at the top and at the bottom of a card picture that differ from its middle: the margin, the
// rounded corner and the shadow's blur. Every row between them is the same, so a card of any
// height at least twice this is the picture's top above its bottom.
constexpr double slicedEdge = cardMargin + 40;

int devicePixels(double points, double scale) { return int(std::lround(points * scale)); }

} // namespace

QRectF LiveStack::newestStripRect(double now) const {
    if (strips_.empty()) return {};
    const Strip& s = strips_.back();
    const QRectF card(cardMargin, cardMargin, cardWidth, visibleHeightAt(now));
    return QRectF(card.x(), card.y() + contentOffsetAt(now) + s.y, cardWidth, s.height).intersected(card);
}

void CardPainter::prepare(double height, double largest, double scale, bool shadow) {
    const int margins = devicePixels(2 * cardMargin, scale);
    const int edge = int(std::ceil(slicedEdge * scale));
    const auto sliceable = [&](double h) { return devicePixels(h, scale) + margins >= 2 * edge; };
    // A short card (the first frames of its growth) gets a picture of its own height.
    if (!sliceable(height)) largest = height;
    const bool fits = scale == scale_ && shadow == shadow_ && height_ >= 0 &&
                      (sliceable(height) ? sliceable(height_) && height_ >= height : height_ == height);
    if (fits) return;
    height = std::max(height, largest);
    height_ = height;
    scale_ = scale;
    shadow_ = shadow;
    ++drawn_;
    const QSize size(devicePixels(cardWidth + 2 * cardMargin, scale), devicePixels(height, scale) + margins);
    const QRectF card(cardMargin, cardMargin, cardWidth, height);
    QImage back(size, QImage::Format_ARGB32_Premultiplied);
    back.setDevicePixelRatio(scale);
    back.fill(Qt::transparent);
    QImage outline = back;
    {
        QPainter p(&back);
        p.setRenderHint(QPainter::Antialiasing);
        if (shadow) {
            const QPixmap& tile = shadowTile();
            const int tileEdge = int(cardMargin) + 40; // rows and columns of the tile that are never stretched
            const QRect target(0, 0, int(cardWidth + 2 * cardMargin), int(std::ceil(height + 2 * cardMargin)));
            if (target.height() >= 2 * tileEdge) {
                qDrawBorderPixmap(&p, target, QMargins(tileEdge, tileEdge, tileEdge, tileEdge), tile);
            } else {
                p.drawPixmap(target, tile);
            }
        }
        QPainterPath shape;
        shape.addRoundedRect(card, 16, 16);
        p.fillPath(shape, QColor(30, 30, 32));
    }
    {
        QPainter p(&outline);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255, int(0.12 * 255)), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
    }
    back_ = QPixmap::fromImage(std::move(back));
    outline_ = QPixmap::fromImage(std::move(outline));
}

void CardPainter::drawSliced(QPainter& p, const QPixmap& picture, double height, const QRect& dirty) const {
    const double scale = scale_;
    const int pictureRows = picture.height();
    const int rows = pictureRows - (devicePixels(height_, scale) - devicePixels(height, scale));
    const int edge = rows == pictureRows ? 0 : int(std::ceil(slicedEdge * scale));
    const int left = int(std::floor(dirty.x() * scale)), top = int(std::floor(dirty.y() * scale));
    const QRect wanted(left, top, int(std::ceil((dirty.x() + dirty.width()) * scale)) - left,
                       int(std::ceil((dirty.y() + dirty.height()) * scale)) - top);
    const auto copy = [&](int firstRow, int endRow, int from) {
        const QRect target = QRect(0, firstRow, picture.width(), endRow - firstRow).intersected(wanted);
        if (target.isEmpty()) return;
        const QRectF source(target.x(), target.y() - firstRow + from, target.width(), target.height());
        p.drawPixmap(QRectF(target.x() / scale, target.y() / scale, target.width() / scale, target.height() / scale), picture, source);
    };
    copy(0, rows - edge, 0);
    if (edge > 0) copy(rows - edge, rows, pictureRows - edge);
}

void CardPainter::paint(QPainter& p, const LiveStack& stack, double now, double opacity, bool shadow, const QRect& dirty) {
    const double visible = stack.visibleHeightAt(now);
    if (visible <= 0 || dirty.isEmpty()) return;
    const double scale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    // Heights land on device pixels: the pictures are put together row by row.
    const double height = std::max(1.0, std::round(visible * scale)) / scale;
    prepare(height, stack.maximumHeight(), scale, shadow);
    p.save();
    p.setOpacity(opacity);
    drawSliced(p, back_, height, dirty);
    const QRectF card(cardMargin, cardMargin, cardWidth, height);
    const QRectF inside = card.intersected(QRectF(dirty));
    if (!inside.isEmpty()) {
        p.save();
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipRect(inside, Qt::IntersectClip);
        // Only the bands of the rounded corners need the card's shape as a clip.
        if (inside.top() < card.top() + 16 || inside.bottom() > card.bottom() - 16) {
            QPainterPath shape;
            shape.addRoundedRect(card, 16, 16);
            p.setClipPath(shape, Qt::IntersectClip);
        }
        const double offset = stack.contentOffsetAt(now);
        for (const auto& s : stack.strips()) {
            const QRectF at(card.x(), card.y() + offset + s.y, cardWidth, s.height);
            if (!at.intersects(inside)) continue;
            p.drawImage(at, s.image);
        }
        p.restore();
    }
    drawSliced(p, outline_, height, dirty);
    p.restore();
}

void paintCard(QPainter& p, const LiveStack& stack, double now, double opacity, bool shadow) {
    CardPainter painter;
    painter.paint(p, stack, now, opacity, shadow, QRect(0, 0, int(cardWidth + 2 * cardMargin), int(std::ceil(stack.visibleHeightAt(now) + 2 * cardMargin))));
}

} // namespace stage
} // namespace quillora::scrolling::controller

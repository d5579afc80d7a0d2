#include "quillora/ipad/views/PairingCelebrationView.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "PairingGlyphs.h"

namespace quillora::ipad::views {

namespace {

// Progress of a step that starts at `start` ms and lasts `duration` ms, eased out.
double easeOut(qint64 t, int start, int duration) {
    const double x = std::clamp((t - start) / double(duration), 0.0, 1.0);
    return 1 - (1 - x) * (1 - x);
}
double easeIn(qint64 t, int start, int duration) {
    const double x = std::clamp((t - start) / double(duration), 0.0, 1.0);
    return x * x;
}
// A spring with some overshoot, settling to 1.
double spring(qint64 t, int start, int response) {
    if (t < start) return 0;
    const double x = (t - start) / double(response);
    return 1 - std::exp(-4.5 * x) * std::cos(6.0 * x);
}

const QColor background(30, 30, 32);
const QColor iPadAccent(0, 242, 255);
const QColor macAccent(255, 89, 199);

QColor white(double opacity) { return QColor(255, 255, 255, int(std::clamp(opacity, 0.0, 1.0) * 255)); }
QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

// A premultiplied image blurred by three box passes each way (close to a Gaussian of `radius`).
QImage blurred(QImage image, int radius) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width(), h = image.height();
    const int box = std::max(1, radius / 2);
    std::vector<int> line;
    auto pass = [&](bool horizontal) {
        const int length = horizontal ? w : h, lines = horizontal ? h : w;
        line.assign(static_cast<std::size_t>(length) * 4, 0);
        for (int l = 0; l < lines; ++l) {
            auto at = [&](int i) -> QRgb* {
                return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(l)) + i : reinterpret_cast<QRgb*>(image.scanLine(i)) + l;
            };
            for (int i = 0; i < length; ++i) {
                const QRgb c = *at(i);
                line[std::size_t(i) * 4 + 0] = qAlpha(c);
                line[std::size_t(i) * 4 + 1] = qRed(c);
                line[std::size_t(i) * 4 + 2] = qGreen(c);
                line[std::size_t(i) * 4 + 3] = qBlue(c);
            }
            for (int i = 0; i < length; ++i) {
                int sum[4] = {0, 0, 0, 0}, n = 0;
                for (int k = std::max(0, i - box); k <= std::min(length - 1, i + box); ++k, ++n)
                    for (int ch = 0; ch < 4; ++ch) sum[ch] += line[std::size_t(k) * 4 + std::size_t(ch)];
                const int span = 2 * box + 1;  // edges fade towards clear
                (void)n;
                *at(i) = qRgba(sum[1] / span, sum[2] / span, sum[3] / span, sum[0] / span);
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(true);
        pass(false);
    }
    return image;
}

// The pulse's tail: a 50 by 8 ellipse under a gradient from clear to the accent (towards the head),
// blurred by 8; drawn centred on its point. `pointsRight`: the head is on the right (the iPad's).
const QImage& tailImage(const QColor& accent, bool pointsRight) {
    static std::map<std::pair<QRgb, bool>, QImage> cache;
    const auto key = std::make_pair(accent.rgb(), pointsRight);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const int margin = 16;
    QImage image(50 + 2 * margin, 8 + 2 * margin, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(QPointF(margin, 0), QPointF(margin + 50, 0));
        if (pointsRight) {
            gradient.setColorAt(0, withAlpha(accent, 0));
            gradient.setColorAt(0.5, withAlpha(accent, 0.06));
            gradient.setColorAt(1, withAlpha(accent, 0.2));
        } else {
            gradient.setColorAt(0, withAlpha(accent, 0.2));
            gradient.setColorAt(0.5, withAlpha(accent, 0.06));
            gradient.setColorAt(1, withAlpha(accent, 0));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(QRectF(margin, margin, 50, 8));
    }
    return cache.emplace(key, blurred(image, 8)).first->second;
}

// A soft disc: the given colour at the middle fading to clear at `radius` plus the blur.
void softDisc(QPainter& p, QPointF centre, double coreRadius, double blur, const QColor& colour) {
    const double outer = coreRadius + blur;
    QRadialGradient glow(centre, outer);
    glow.setColorAt(0, colour);
    glow.setColorAt(std::clamp(coreRadius / outer * 0.5, 0.0, 1.0), colour);
    glow.setColorAt(1, withAlpha(colour, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, outer, outer);
}

} // namespace

PairingCelebrationView::PairingCelebrationView(QString iPadName, QString macName, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), iPadName_(std::move(iPadName)), macName_(std::move(macName)), onDismiss_(std::move(onDismiss)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    clock_.start();
    frame_.setInterval(16);
    connect(&frame_, &QTimer::timeout, this, [this] { update(); });
    frame_.start();
    // The sequence runs to its end even when the view goes away early; onDismiss is called once.
    auto dismiss = onDismiss_;
    QTimer::singleShot(sequenceMilliseconds, qApp, [dismiss] {
        if (dismiss) dismiss();
    });
}

void PairingCelebrationView::paintEvent(QPaintEvent*) {
    const qint64 t = clock_.elapsed();
    if (t > sequenceMilliseconds) frame_.stop();
    QPainter p(this);
    paintAt(p, t, size());
}

QImage PairingCelebrationView::renderAt(qint64 milliseconds) const {
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    paintAt(p, milliseconds, size());
    return image;
}

void PairingCelebrationView::paintAt(QPainter& p, qint64 t, QSize size) const {
    const int width = size.width(), height = size.height();
    const QRect rect(QPoint(0, 0), size);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect, background);

    const double entered = easeOut(t, 0, 600);
    const double lineVisible = easeIn(t, 700, 400);
    const bool showPulses = t >= 1000;
    const double arrived = easeIn(t, 1000, 1400);
    const double connected = easeOut(t, 2400, 300);
    const double check = std::clamp(spring(t, 2650, 350), 0.0, 1.2);
    const bool showCheck = t >= 2650;
    const double text = easeOut(t, 2850, 500);

    const int rowWidth = 310;
    const int free = height - 120 - 32 - 50;
    const int top = std::max(0, free / 3);
    const int left = (width - rowWidth) / 2;
    const int glyphY = top + 35;

    auto deviceColumn = [&](int x, const QColor& accent, PairingGlyph glyph, const QString& name, int slide) {
        const double shift = slide * (1 - entered);
        p.setOpacity(entered);
        const QPointF centre(x + 50 + shift, glyphY);
        // The 70 px circle of the accent under a blur of 22, brighter once the check is in.
        softDisc(p, centre, 35, 22, withAlpha(accent, showCheck ? 0.12 : 0.04));
        // The device itself, drawn in thin white lines.
        drawPairingGlyph(p, glyph, QRectF(centre.x() - 25, centre.y() - 25, 50, 50), white(0.85), 1.2);
        QFont nameFont = font();
        nameFont.setPixelSize(11);
        nameFont.setWeight(QFont::Medium);
        p.setFont(nameFont);
        p.setPen(white(0.4));
        p.drawText(QRectF(x + shift, glyphY + 45, 100, 28), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, name);
        p.setOpacity(1);
    };
    deviceColumn(left, iPadAccent, PairingGlyph::iPadLandscape, iPadName_, -20);
    deviceColumn(left + 210, macAccent, PairingGlyph::laptop, macName_, 20);

    const double trackLeft = left + 100, trackRight = left + 210, middle = (trackLeft + trackRight) / 2;
    p.setPen(QPen(white(0.05 * lineVisible), 0.5));
    p.drawLine(QPointF(trackLeft, glyphY), QPointF(trackRight, glyphY));
    if (showPulses && connected < 1) {
        const double pulseOpacity = 1 - connected;
        for (int side : {-1, 1}) {
            const QColor accent = side < 0 ? iPadAccent : macAccent;
            const double x = middle + side * 55 * (1 - arrived);
            p.setOpacity(pulseOpacity);
            // The tail trails 20 px behind the head: the iPad's pulse heads right, the Mac's left.
            const QImage& tail = tailImage(accent, side < 0);
            p.drawImage(QPointF(x + side * 20 - tail.width() / 2.0, glyphY - tail.height() / 2.0), tail);
            // The glow: 24 px of the accent at 0.15 under a blur of 12.
            softDisc(p, QPointF(x, glyphY), 12, 12, withAlpha(accent, 0.15));
            // The core's two shadows, the accent at 0.8 (5) and at 0.4 (12), then the core itself.
            softDisc(p, QPointF(x, glyphY), 1.75, 12, withAlpha(accent, 0.4));
            softDisc(p, QPointF(x, glyphY), 1.75, 5, withAlpha(accent, 0.8));
            p.setPen(Qt::NoPen);
            p.setBrush(white(0.9));
            p.drawEllipse(QPointF(x, glyphY), 1.75, 1.75);
            p.setOpacity(1);
        }
    }
    if (connected > 0 && !showCheck) {
        const double radius = 20 * (0.3 + 1.5 * connected);
        QRadialGradient flash(QPointF(middle, glyphY), radius);
        flash.setColorAt(0, white(0.12));
        flash.setColorAt(1, white(0));
        p.setPen(Qt::NoPen);
        p.setBrush(flash);
        p.drawEllipse(QPointF(middle, glyphY), radius, radius);
    }
    if (showCheck) {
        QLinearGradient line(QPointF(trackLeft, 0), QPointF(trackRight, 0));
        line.setColorAt(0, withAlpha(iPadAccent, 0.08));
        line.setColorAt(0.5, white(0.04));
        line.setColorAt(1, withAlpha(macAccent, 0.08));
        p.setPen(QPen(QBrush(line), 0.5));
        p.drawLine(QPointF(trackLeft, glyphY), QPointF(trackRight, glyphY));
        const double scale = 0.5 + 0.5 * check;
        QPainterPath tick;
        tick.moveTo(-5, 0);
        tick.lineTo(-1.5, 3.5);
        tick.lineTo(5.5, -4);
        p.save();
        p.translate(middle, glyphY);
        p.scale(scale, scale);
        p.setPen(QPen(white(0.85 * std::min(1.0, check)), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
        p.restore();
    }
    const int textTop = top + 120 + 32 + int(6 * (1 - text));
    p.setOpacity(text);
    QFont title = font();
    title.setPixelSize(17);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(16, textTop, width - 32, 24), Qt::AlignHCenter | Qt::AlignVCenter, tr("Ready"));
    QFont line = font();
    line.setPixelSize(12);
    p.setFont(line);
    p.setPen(white(0.45));
    p.drawText(QRectF(16, textTop + 30, width - 32, 40), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               tr("Your computer and iPad are now working together."));
}

} // namespace quillora::ipad::views

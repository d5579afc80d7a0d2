#include "quillora/ipad/views/PairingCelebrationView.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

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
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), background);

    const double entered = easeOut(t, 0, 600);
    const double lineVisible = easeIn(t, 700, 400);
    const bool showPulses = t >= 1000;
    const double arrived = easeIn(t, 1000, 1400);
    const double connected = easeOut(t, 2400, 300);
    const double check = std::clamp(spring(t, 2650, 350), 0.0, 1.2);
    const bool showCheck = t >= 2650;
    const double text = easeOut(t, 2850, 500);

    const int rowWidth = 310;
    const int free = height() - 120 - 32 - 50;
    const int top = std::max(0, free / 3);
    const int left = (width() - rowWidth) / 2;
    const int glyphY = top + 35;

    auto deviceColumn = [&](int x, const QColor& accent, const QString& glyph, const QString& name, int slide) {
        const double shift = slide * (1 - entered);
        p.setOpacity(entered);
        const QPointF centre(x + 50 + shift, glyphY);
        QRadialGradient glow(centre, 45);
        glow.setColorAt(0, withAlpha(accent, showCheck ? 0.12 : 0.04));
        glow.setColorAt(1, withAlpha(accent, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(centre, 45, 45);
        QFont glyphFont = font();
        glyphFont.setPixelSize(34);
        glyphFont.setWeight(QFont::Light);
        p.setFont(glyphFont);
        p.setPen(white(0.85));
        p.drawText(QRectF(x + shift, glyphY - 30, 100, 60), Qt::AlignCenter, glyph);
        QFont nameFont = font();
        nameFont.setPixelSize(11);
        nameFont.setWeight(QFont::Medium);
        p.setFont(nameFont);
        p.setPen(white(0.4));
        p.drawText(QRectF(x + shift, glyphY + 45, 100, 28), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, name);
        p.setOpacity(1);
    };
    deviceColumn(left, iPadAccent, QStringLiteral("▭"), iPadName_, -20);
    deviceColumn(left + 210, macAccent, QStringLiteral("⌨"), macName_, 20);

    const double trackLeft = left + 100, trackRight = left + 210, middle = (trackLeft + trackRight) / 2;
    p.setPen(QPen(white(0.05 * lineVisible), 0.5));
    p.drawLine(QPointF(trackLeft, glyphY), QPointF(trackRight, glyphY));
    if (showPulses && connected < 1) {
        const double pulseOpacity = 1 - connected;
        for (int side : {-1, 1}) {
            const QColor accent = side < 0 ? iPadAccent : macAccent;
            const double x = middle + side * 55 * (1 - arrived);
            QRadialGradient glow(QPointF(x, glyphY), 12);
            glow.setColorAt(0, withAlpha(accent, 0.15 * pulseOpacity));
            glow.setColorAt(1, withAlpha(accent, 0));
            p.setPen(Qt::NoPen);
            p.setBrush(glow);
            p.drawEllipse(QPointF(x, glyphY), 12, 12);
            p.setBrush(white(0.9 * pulseOpacity));
            p.drawEllipse(QPointF(x, glyphY), 1.75, 1.75);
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
    p.drawText(QRectF(16, textTop, width() - 32, 24), Qt::AlignHCenter | Qt::AlignVCenter, tr("Ready"));
    QFont line = font();
    line.setPixelSize(12);
    p.setFont(line);
    p.setPen(white(0.45));
    p.drawText(QRectF(16, textTop + 30, width() - 32, 40), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               tr("Your computer and iPad are now working together."));
}

} // namespace quillora::ipad::views

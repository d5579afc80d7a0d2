#include "PairingGlyphs.h"

#include <QPainterPath>
#include <algorithm>

namespace quillora::ipad::views {

void drawPairingGlyph(QPainter& p, PairingGlyph glyph, const QRectF& box, const QColor& colour, qreal lineWidth) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const qreal s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    switch (glyph) {
    case PairingGlyph::iPadLandscape: {
        // A tablet lying on its side: a rounded body, its screen inset, the camera on the short edge.
        const QRectF body(c.x() - s * 0.46, c.y() - s * 0.33, s * 0.92, s * 0.66);
        p.drawRoundedRect(body, s * 0.07, s * 0.07);
        p.drawRoundedRect(body.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06), s * 0.02, s * 0.02);
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(body.left() + s * 0.03, c.y()), s * 0.012 + lineWidth / 3, s * 0.012 + lineWidth / 3);
        break;
    }
    case PairingGlyph::iPad: {
        const QRectF body(c.x() - s * 0.3, c.y() - s * 0.42, s * 0.6, s * 0.84);
        p.drawRoundedRect(body, s * 0.07, s * 0.07);
        p.drawRoundedRect(body.adjusted(s * 0.05, s * 0.06, -s * 0.05, -s * 0.06), s * 0.02, s * 0.02);
        break;
    }
    case PairingGlyph::laptop: {
        // A screen above a base that is a little wider, with the notch of its trackpad.
        const QRectF screen(c.x() - s * 0.36, c.y() - s * 0.32, s * 0.72, s * 0.5);
        p.drawRoundedRect(screen, s * 0.04, s * 0.04);
        p.drawRoundedRect(screen.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.03), s * 0.01, s * 0.01);
        const qreal baseY = screen.bottom() + s * 0.06;
        QPainterPath base;
        base.moveTo(c.x() - s * 0.47, baseY);
        base.lineTo(c.x() + s * 0.47, baseY);
        base.quadTo(c.x() + s * 0.47, baseY + s * 0.06, c.x() + s * 0.4, baseY + s * 0.06);
        base.lineTo(c.x() - s * 0.4, baseY + s * 0.06);
        base.quadTo(c.x() - s * 0.47, baseY + s * 0.06, c.x() - s * 0.47, baseY);
        p.drawPath(base);
        p.drawLine(QPointF(c.x() - s * 0.07, baseY + s * 0.015), QPointF(c.x() + s * 0.07, baseY + s * 0.015));
        break;
    }
    case PairingGlyph::pencilAndScribble: {
        QPainterPath scribble;
        scribble.moveTo(c.x() - s * 0.45, c.y() + s * 0.32);
        scribble.cubicTo(c.x() - s * 0.3, c.y() + s * 0.12, c.x() - s * 0.15, c.y() + s * 0.5, c.x() + s * 0.02, c.y() + s * 0.3);
        p.drawPath(scribble);
        // The pencil, tip down to the left.
        QPainterPath pencil;
        pencil.moveTo(c.x() - s * 0.12, c.y() + s * 0.12);
        pencil.lineTo(c.x() + s * 0.3, c.y() - s * 0.3);
        pencil.lineTo(c.x() + s * 0.42, c.y() - s * 0.18);
        pencil.lineTo(c.x(), c.y() + s * 0.24);
        pencil.closeSubpath();
        p.drawPath(pencil);
        p.drawLine(QPointF(c.x() - s * 0.12, c.y() + s * 0.12), QPointF(c.x() - s * 0.17, c.y() + s * 0.29));
        p.drawLine(QPointF(c.x() - s * 0.17, c.y() + s * 0.29), QPointF(c.x(), c.y() + s * 0.24));
        break;
    }
    case PairingGlyph::syncArrows: {
        const QRectF ring(c.x() - s * 0.34, c.y() - s * 0.34, s * 0.68, s * 0.68);
        p.drawArc(ring, 30 * 16, 150 * 16);
        p.drawArc(ring, 210 * 16, 150 * 16);
        const auto head = [&](QPointF tip, QPointF a, QPointF b) {
            p.drawLine(tip, tip + a);
            p.drawLine(tip, tip + b);
        };
        head(QPointF(ring.left(), c.y() - s * 0.02), QPointF(-s * 0.1, -s * 0.1), QPointF(s * 0.1, -s * 0.1));
        head(QPointF(ring.right(), c.y() + s * 0.02), QPointF(-s * 0.1, s * 0.1), QPointF(s * 0.1, s * 0.1));
        break;
    }
    }
    p.restore();
}

PairingGlyphView::PairingGlyphView(PairingGlyph glyph, QSize size, QPalette::ColorRole role, qreal lineWidth, QWidget* parent)
    : QWidget(parent), glyph_(glyph), role_(role), lineWidth_(lineWidth) {
    setFixedSize(size);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PairingGlyphView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    drawPairingGlyph(p, glyph_, QRectF(rect()), palette().color(role_), lineWidth_);
}

ProgressSpinner::ProgressSpinner(std::optional<QColor> colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setFixedSize(16, 16);
    setObjectName(QStringLiteral("progress"));
    setAccessibleName(QStringLiteral("In progress"));
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 12) % 360;
        update();
    });
}

void ProgressSpinner::showEvent(QShowEvent*) { timer_.start(); }
void ProgressSpinner::hideEvent(QHideEvent*) { timer_.stop(); }

void ProgressSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    const QColor colour = colour_.value_or(palette().color(QPalette::Mid));
    QColor faint = colour;
    faint.setAlphaF(colour.alphaF() * 0.25f);
    p.setPen(QPen(faint, 2));
    p.drawEllipse(ring);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(ring, -angle_ * 16, 100 * 16);
}

} // namespace quillora::ipad::views

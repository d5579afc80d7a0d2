#include "quillora/library/gallery/CaptureGlyph.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace quillora::library {

namespace {

QPen inkPen(const QColor& ink, const QRectF& box, double fraction = 0.08) {
    QPen pen(ink, std::max(1.0, box.width() * fraction));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

} // namespace

void CaptureGlyph::draw(QPainter& p, Kind kind, const QRectF& box, const QColor& ink) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(inkPen(ink, box));
    p.setBrush(Qt::NoBrush);
    const QRectF r = box.adjusted(box.width() * 0.12, box.height() * 0.2, -box.width() * 0.12, -box.height() * 0.2);
    switch (kind) {
    case Kind::fullScreen:
        p.drawRoundedRect(r, r.width() * 0.1, r.width() * 0.1);
        p.drawLine(QPointF(box.center().x() - r.width() * 0.2, r.bottom() + box.height() * 0.12),
                   QPointF(box.center().x() + r.width() * 0.2, r.bottom() + box.height() * 0.12));
        break;
    case Kind::area: {
        QPen dashed = inkPen(ink, box);
        dashed.setDashPattern({2, 2});
        p.setPen(dashed);
        p.drawRect(r);
        p.setPen(inkPen(ink, box));
        p.drawLine(QPointF(r.right(), r.bottom()), QPointF(r.right() + box.width() * 0.1, r.bottom() + box.height() * 0.1));
        break;
    }
    case Kind::scrolling: {
        const QRectF page(box.center().x() - box.width() * 0.22, box.top() + box.height() * 0.1, box.width() * 0.44,
                          box.height() * 0.8);
        p.drawRoundedRect(page, 2, 2);
        const double cx = page.center().x();
        p.drawLine(QPointF(cx, page.top() + page.height() * 0.25), QPointF(cx, page.bottom() - page.height() * 0.25));
        p.drawLine(QPointF(cx - page.width() * 0.2, page.bottom() - page.height() * 0.38),
                   QPointF(cx, page.bottom() - page.height() * 0.25));
        p.drawLine(QPointF(cx + page.width() * 0.2, page.bottom() - page.height() * 0.38),
                   QPointF(cx, page.bottom() - page.height() * 0.25));
        break;
    }
    case Kind::record:
        p.drawEllipse(box.center(), box.width() * 0.34, box.width() * 0.34);
        p.setBrush(QColor(235, 64, 52));
        p.setPen(Qt::NoPen);
        p.drawEllipse(box.center(), box.width() * 0.18, box.width() * 0.18);
        break;
    case Kind::whiteboard: {
        p.drawRoundedRect(r, 2, 2);
        QPainterPath squiggle;
        squiggle.moveTo(r.left() + r.width() * 0.2, r.center().y());
        squiggle.cubicTo(r.left() + r.width() * 0.4, r.top(), r.left() + r.width() * 0.6, r.bottom(),
                         r.right() - r.width() * 0.2, r.center().y());
        p.drawPath(squiggle);
        break;
    }
    }
    p.restore();
}

void GalleryIcon::draw(QPainter& p, Kind kind, const QRectF& box, const QColor& ink) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(inkPen(ink, box, 0.09));
    p.setBrush(Qt::NoBrush);
    const QPointF c = box.center();
    const double s = std::min(box.width(), box.height());
    switch (kind) {
    case Kind::gear: {
        for (int i = 0; i < 8; ++i) {
            const double a = i * M_PI / 4;
            p.drawLine(QPointF(c.x() + std::cos(a) * s * 0.28, c.y() + std::sin(a) * s * 0.28),
                       QPointF(c.x() + std::cos(a) * s * 0.42, c.y() + std::sin(a) * s * 0.42));
        }
        p.drawEllipse(c, s * 0.27, s * 0.27);
        p.drawEllipse(c, s * 0.1, s * 0.1);
        break;
    }
    case Kind::folder: {
        QPainterPath path;
        path.moveTo(c.x() - s * 0.4, c.y() + s * 0.3);
        path.lineTo(c.x() - s * 0.4, c.y() - s * 0.3);
        path.lineTo(c.x() - s * 0.1, c.y() - s * 0.3);
        path.lineTo(c.x(), c.y() - s * 0.2);
        path.lineTo(c.x() + s * 0.4, c.y() - s * 0.2);
        path.lineTo(c.x() + s * 0.4, c.y() + s * 0.3);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Kind::download:
        p.drawLine(QPointF(c.x(), c.y() - s * 0.35), QPointF(c.x(), c.y() + s * 0.15));
        p.drawLine(QPointF(c.x() - s * 0.2, c.y() - s * 0.05), QPointF(c.x(), c.y() + s * 0.15));
        p.drawLine(QPointF(c.x() + s * 0.2, c.y() - s * 0.05), QPointF(c.x(), c.y() + s * 0.15));
        p.drawLine(QPointF(c.x() - s * 0.3, c.y() + s * 0.35), QPointF(c.x() + s * 0.3, c.y() + s * 0.35));
        break;
    case Kind::open: {
        QPolygonF arrow({QPointF(c.x() - s * 0.25, c.y() - s * 0.35), QPointF(c.x() + s * 0.25, c.y() + s * 0.05),
                         QPointF(c.x(), c.y() + s * 0.08), QPointF(c.x() - s * 0.1, c.y() + s * 0.35)});
        p.drawPolygon(arrow);
        break;
    }
    case Kind::select:
        p.drawEllipse(c, s * 0.35, s * 0.35);
        p.drawLine(QPointF(c.x() - s * 0.15, c.y()), QPointF(c.x() - s * 0.03, c.y() + s * 0.13));
        p.drawLine(QPointF(c.x() - s * 0.03, c.y() + s * 0.13), QPointF(c.x() + s * 0.18, c.y() - s * 0.12));
        break;
    case Kind::ellipsis:
        p.setBrush(ink);
        p.setPen(Qt::NoPen);
        for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(c.x() + i * s * 0.25, c.y()), s * 0.07, s * 0.07);
        break;
    case Kind::pin:
        p.setBrush(ink);
        p.drawEllipse(QPointF(c.x(), c.y() - s * 0.15), s * 0.16, s * 0.16);
        p.drawLine(QPointF(c.x(), c.y()), QPointF(c.x(), c.y() + s * 0.38));
        break;
    case Kind::statusBar: {
        // The tray mark: a viewfinder with a dot.
        const QRectF r(c.x() - s * 0.4, c.y() - s * 0.4, s * 0.8, s * 0.8);
        const double k = s * 0.22;
        p.drawLine(r.topLeft(), r.topLeft() + QPointF(k, 0));
        p.drawLine(r.topLeft(), r.topLeft() + QPointF(0, k));
        p.drawLine(r.topRight(), r.topRight() - QPointF(k, 0));
        p.drawLine(r.topRight(), r.topRight() + QPointF(0, k));
        p.drawLine(r.bottomLeft(), r.bottomLeft() + QPointF(k, 0));
        p.drawLine(r.bottomLeft(), r.bottomLeft() - QPointF(0, k));
        p.drawLine(r.bottomRight(), r.bottomRight() - QPointF(k, 0));
        p.drawLine(r.bottomRight(), r.bottomRight() - QPointF(0, k));
        p.setBrush(ink);
        p.drawEllipse(c, s * 0.1, s * 0.1);
        break;
    }
    }
    p.restore();
}

} // namespace quillora::library

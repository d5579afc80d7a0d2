#include "quillora/library/gallery/CaptureGlyph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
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

namespace {

QPen glyphPen(const QColor& ink, double width, Qt::PenCapStyle cap, Qt::PenJoinStyle join) {
    QPen pen(ink, width, Qt::SolidLine, cap, join);
    pen.setMiterLimit(10);
    return pen;
}

// Scales the painter by `factor` about `centre`.
void scaleAbout(QPainter& p, const QPointF& centre, double factor) {
    p.translate(centre);
    p.scale(factor, factor);
    p.translate(-centre);
}

// The two rounded corner brackets over the scrolling arrow: each corner is the quarter circle of
// `radius` tangent to both of its edges, so the corner point itself is never reached.
QPainterPath cornerBrackets(double edge, double top, double right, double radius, double reach, double bottom) {
    QPainterPath path;
    path.moveTo(edge, bottom);
    path.lineTo(edge, top + radius);
    path.arcTo(QRectF(edge, top, 2 * radius, 2 * radius), 180, -90);
    path.lineTo(reach, top);
    const double farStart = right - (reach - edge);
    path.moveTo(farStart, top);
    path.lineTo(right - radius, top);
    path.arcTo(QRectF(right - 2 * radius, top, 2 * radius, 2 * radius), 90, -90);
    path.lineTo(right, bottom);
    return path;
}

void drawFullScreen(QPainter& p, double a, double line) {
    p.save();
    // The screen grows from the middle of its bottom edge, where the stand meets it.
    scaleAbout(p, QPointF(11, 16), 1 + 0.12 * a);
    p.setPen(glyphPen(p.pen().color(), line, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    const QRectF screen(2.5, 3.5, 17, 12.5);
    const double inset = std::min(line / 2, 6.0);
    const double radius = std::max(0.0, 2.25 - inset);
    p.drawRoundedRect(screen.adjusted(inset, inset, -inset, -inset), radius, radius);
    p.restore();
    QPainterPath stand;
    stand.moveTo(11, 16.75);
    stand.lineTo(11, 18.75);
    stand.moveTo(7.5, 18.75);
    stand.lineTo(14.5, 18.75);
    p.strokePath(stand, glyphPen(p.pen().color(), line, Qt::RoundCap, Qt::MiterJoin));
}

void drawArea(QPainter& p, double a, const QColor& ink) {
    const double grow = 1.5 * a;
    // The frame is a hairline whatever the caller's line width: the handles carry the weight.
    QColor frame = ink;
    frame.setAlphaF(ink.alphaF() * std::clamp(0.45 + 0.35 * a, 0.0, 1.0));
    p.strokePath(SelectionShape::path(grow, SelectionShape::Part::lines), glyphPen(frame, 1, Qt::FlatCap, Qt::MiterJoin));
    p.fillPath(SelectionShape::path(grow, SelectionShape::Part::handles), ink);
}

void drawScrolling(QPainter& p, double a, const QColor& ink, double line) {
    const QPen pen = glyphPen(ink, line, Qt::RoundCap, Qt::RoundJoin);
    p.strokePath(cornerBrackets(2.75, 2.75, 19.25, 2.75, 7.5, 7.5).translated(0, -1 * a), pen);
    QPainterPath arrow;
    arrow.moveTo(11, 7.5);
    arrow.lineTo(11, 19);
    arrow.moveTo(7.25, 15.25);
    arrow.lineTo(11, 19);
    arrow.lineTo(14.75, 15.25);
    p.strokePath(arrow.translated(0, 2 * a), pen);
}

void drawRecord(QPainter& p, double a, const QColor& ink, double line) {
    const QPointF centre(11, 11);
    p.save();
    scaleAbout(p, centre, 1 + 0.14 * a);
    p.setPen(glyphPen(ink, line, Qt::FlatCap, Qt::MiterJoin));
    p.setBrush(Qt::NoBrush);
    // Stroked inside its 17.5 point frame.
    const double ring = std::max(0.0, 8.75 - line / 2);
    p.drawEllipse(centre, ring, ring);
    p.restore();
    p.save();
    scaleAbout(p, centre, 1 + 0.2 * a);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgbF(CaptureGlyph::recordDotRed, CaptureGlyph::recordDotGreen, CaptureGlyph::recordDotBlue));
    p.drawEllipse(centre, 3.75, 3.75);
    p.restore();
}

void drawWhiteboard(QPainter& p, double a, const QColor& ink, double line) {
    QPainterPath pencil;
    pencil.moveTo(15.2, 5.2); // the band
    pencil.lineTo(18.8, 8.8);
    pencil.moveTo(16.7, 3.7);
    // Half a circle over the upper-right end, from 225 to 45 degrees with y downwards (Qt's angles
    // turn the other way).
    pencil.arcTo(QRectF(18.5 - 2.55, 5.5 - 2.55, 5.1, 5.1), -225, -180);
    pencil.lineTo(7.5, 20.1);
    pencil.lineTo(3.0, 21.0); // the tip
    pencil.lineTo(3.9, 16.5);
    pencil.closeSubpath();
    // The path, not the stroke, is scaled to fit: the tip lands at (2.75, 19.25).
    pencil = QTransform::fromScale(11.0 / 12.0, 11.0 / 12.0).map(pencil);
    p.save();
    // Active: tilted 7 degrees counter-clockwise about its own tip, then lifted 0.75.
    const QPointF tip(2.75, 19.25);
    p.translate(0, -0.75 * a);
    p.translate(tip);
    p.rotate(-7 * a);
    p.translate(-tip);
    p.strokePath(pencil, glyphPen(ink, line, Qt::RoundCap, Qt::RoundJoin));
    p.restore();
}

} // namespace

void CaptureGlyph::draw(QPainter& p, Kind kind, const QRectF& box, const QColor& ink, double active, double line) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(box.width() / boxSize, box.height() / boxSize);
    p.setPen(ink);
    switch (kind) {
    case Kind::fullScreen: drawFullScreen(p, active, line); break;
    case Kind::area: drawArea(p, active, ink); break;
    case Kind::scrolling: drawScrolling(p, active, ink, line); break;
    case Kind::record: drawRecord(p, active, ink, line); break;
    case Kind::whiteboard: drawWhiteboard(p, active, ink, line); break;
    }
    p.restore();
}

QPainterPath SelectionShape::path(double grow, Part part) {
    const double left = 3.5 - grow, top = 5 - grow;
    const double right = left + 15 + 2 * grow, bottom = top + 12 + 2 * grow;
    QPainterPath path;
    if (part == Part::lines) {
        path.moveTo(left + 2, top);
        path.lineTo(right - 2, top);
        path.moveTo(left + 2, bottom);
        path.lineTo(right - 2, bottom);
        path.moveTo(left, top + 2);
        path.lineTo(left, bottom - 2);
        path.moveTo(right, top + 2);
        path.lineTo(right, bottom - 2);
    } else {
        for (const QPointF& corner : {QPointF(left, top), QPointF(right, top), QPointF(left, bottom), QPointF(right, bottom)})
            path.addRoundedRect(QRectF(corner - QPointF(2, 2), QSizeF(4, 4)), 1, 1);
    }
    return path;
}

QPainterPath ScrollingCaptureIcon::path() {
    QPainterPath path = cornerBrackets(2.3, 2.3, 18.7, 2.6, 6.9, 6.9);
    path.moveTo(10.5, 7.2);
    path.lineTo(10.5, 18.7);
    path.moveTo(6.9, 15.1);
    path.lineTo(10.5, 18.7);
    path.lineTo(14.1, 15.1);
    return path;
}

void ScrollingCaptureIcon::draw(QPainter& p, const QRectF& box, const QColor& ink, double lineWidth) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    p.scale(box.width() / boxSize, box.height() / boxSize);
    p.strokePath(path(), glyphPen(ink, lineWidth, Qt::RoundCap, Qt::RoundJoin));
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

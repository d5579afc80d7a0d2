#include "quillora/canvas/CanvasCursors.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>

namespace quillora::canvas {

namespace {

const QColor outlineColor = QColor::fromRgbF(13 / 255.f, 13 / 255.f, 15 / 255.f);

QColor toQColor(const editor::Color& c) {
    auto unit = [](double v) { return float(std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0); };
    return QColor::fromRgbF(unit(c.red), unit(c.green), unit(c.blue), 1.f);
}

QImage blankImage(double side, qreal dpr) {
    QImage image(QSize(int(std::ceil(side * dpr)), int(std::ceil(side * dpr))), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

void drawCursorDot(QPainter& p, const QColor& color, QPointF centre, double r) {
    p.setPen(QPen(Qt::white, 1.6));
    p.setBrush(color);
    p.drawEllipse(centre, r, r);
    QColor ring = outlineColor;
    ring.setAlphaF(0.35f);
    p.setPen(QPen(ring, 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, r + 1.4, r + 1.4);
}

void drawPreciseCrosshair(QPainter& p, QPointF c, const std::optional<QColor>& color) {
    QPainterPath arms;
    for (QPointF d : {QPointF(1, 0), QPointF(-1, 0), QPointF(0, 1), QPointF(0, -1)}) {
        arms.moveTo(c + d * 5);
        arms.lineTo(c + d * 9);
    }
    p.strokePath(arms, QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.strokePath(arms, QPen(outlineColor, 1.1, Qt::SolidLine, Qt::RoundCap));
    if (color) {
        drawCursorDot(p, *color, c, 2.2);
    } else {
        p.setPen(QPen(outlineColor, 1));
        p.setBrush(Qt::white);
        p.drawEllipse(c, 1.6, 1.6);
    }
}

// The selection arrow, drawn into the 16 x 16 square at (4, 4) with a soft shadow below it.
void drawSelectArrow(QPainter& p) {
    QPainterPath arrow;
    const QPointF o(4, 4);
    const QPointF outline[] = {{1, 1}, {1, 14}, {4.5, 10.8}, {7, 15.5}, {9.2, 14.5}, {6.8, 9.9}, {11.5, 9.9}};
    arrow.moveTo(o + outline[0]);
    for (size_t i = 1; i < std::size(outline); ++i) arrow.lineTo(o + outline[i]);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0, 0, 0, 40), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0, 0, 0, 64));
    p.drawPath(arrow.translated(0, 1));
    p.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(20, 20, 22));
    p.drawPath(arrow);
}

QString cacheKey(const ToolCursor& cursor, qreal dpr) {
    // The tools' key, per device pixel ratio: the same cursor is drawn again for a denser screen.
    if (cursor.kind == ToolCursor::Kind::select) return QString("select @%1").arg(dpr);
    const std::string key = cursorCacheKey(cursor);
    if (key.empty()) return {};
    return QString("%1 @%2").arg(QString::fromStdString(key)).arg(dpr);
}

} // namespace

DrawnCursor drawCursorImage(const ToolCursor& cursor, qreal dpr) {
    switch (cursor.kind) {
    case ToolCursor::Kind::pen: {
        const double r = penCursorRadius(cursor.width), side = (r + 4) * 2;
        QImage image = blankImage(side, dpr);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        drawCursorDot(p, toQColor(cursor.color), QPointF(side / 2, side / 2), r);
        return {image, QPointF(side / 2, side / 2)};
    }
    case ToolCursor::Kind::preciseShape:
    case ToolCursor::Kind::preciseRegion: {
        QImage image = blankImage(24, dpr);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        std::optional<QColor> colour;
        if (cursor.kind == ToolCursor::Kind::preciseShape) colour = toQColor(cursor.color);
        drawPreciseCrosshair(p, QPointF(12, 12), colour);
        return {image, QPointF(12, 12)};
    }
    case ToolCursor::Kind::select: {
        QImage image = blankImage(24, dpr);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        drawSelectArrow(p);
        return {image, QPointF(5, 5)};
    }
    default: return {};
    }
}

QCursor qtCursor(const ToolCursor& cursor, qreal dpr) {
    using Kind = ToolCursor::Kind;
    switch (cursor.kind) {
    case Kind::arrow: return Qt::ArrowCursor;
    case Kind::iBeam: return Qt::IBeamCursor;
    case Kind::blank: case Kind::clear: return Qt::BlankCursor;
    case Kind::openHand: return Qt::OpenHandCursor;
    case Kind::closedHand: return Qt::ClosedHandCursor;
    case Kind::crosshair: return Qt::CrossCursor;
    case Kind::pointingHand: return Qt::PointingHandCursor;
    case Kind::resize:
        switch (cursor.handle.value_or(editor::ResizeHandle::right)) {
        case editor::ResizeHandle::topLeft: case editor::ResizeHandle::bottomRight: return Qt::SizeFDiagCursor;
        case editor::ResizeHandle::topRight: case editor::ResizeHandle::bottomLeft: return Qt::SizeBDiagCursor;
        case editor::ResizeHandle::top: case editor::ResizeHandle::bottom: return Qt::SizeVerCursor;
        default: return Qt::SizeHorCursor;
        }
    case Kind::pen: case Kind::preciseShape: case Kind::preciseRegion: case Kind::select: break;
    }
    // Drawn cursors are few (pen radii are whole half points): keep them, and start over when the
    // set outgrows 64.
    static std::map<QString, QCursor> cache;
    const QString key = cacheKey(cursor, dpr);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() > 64) cache.clear();
    DrawnCursor drawn = drawCursorImage(cursor, dpr);
    QCursor made(QPixmap::fromImage(drawn.image), int(std::lround(drawn.hotSpot.x())), int(std::lround(drawn.hotSpot.y())));
    return cache.emplace(key, made).first->second;
}

} // namespace quillora::canvas

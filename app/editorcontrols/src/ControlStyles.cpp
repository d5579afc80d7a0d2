#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/platform/desktop/DesktopPreferences.h"

#include "quillora/annotation/BundledFont.h"

#include <QEnterEvent>
#include <QIcon>
#include <QPixmap>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <map>

namespace quillora::editorcontrols {

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return color;
}

QFont controlFont(double pointSize, QFont::Weight weight, bool monospacedDigits) {
    QFont font(annotation::bundledFontFamily());
    font.setPixelSize(std::max(1, qRound(pointSize)));
    font.setWeight(weight);
    if (monospacedDigits) font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    return font;
}

Highlight inspectorButtonHighlight(const QRectF& frame, bool isSelected, HorizontalEdges edges, bool pressed,
                                   bool hovering) {
    double left = 2 + ((edges & int(HorizontalEdge::leading)) ? 1 : 0);
    double right = 2 + ((edges & int(HorizontalEdge::trailing)) ? 1 : 0);
    Highlight h;
    h.rect = frame.adjusted(left, 3, -right, -3);
    h.cornerRadius = 5;
    if (isSelected) h.fill = withAlpha(accentColor(), pressed ? 0.75 : 1.0);
    else h.fill = withAlpha(primaryTextColor(), pressed ? 0.16 : (hovering ? 0.09 : 0));
    return h;
}

Highlight annotationButtonHighlight(const QRectF& frame, bool pressed, bool hovering) {
    return Highlight{frame, withAlpha(primaryTextColor(), pressed ? 0.16 : (hovering ? 0.08 : 0)), 8};
}

void paintSelectionBackground(QPainter& p, const QRectF& frame, bool isSelected, bool increasedContrast) {
    if (!isSelected) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(Qt::white, 0.15));
    p.drawRoundedRect(frame, 8, 8);
    if (increasedContrast) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(Qt::white, 2));
        p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 7, 7);
    }
    p.restore();
}

// The desktop's own setting where it has one (the appearance portal), else off: the last answer
// the portal gave, never a wait for it.
bool systemPrefersIncreasedContrast() { return platform::desktop::ContrastPreference::shared().prefersIncreasedContrast(); }

void paintFloatingBarChrome(QPainter& p, const QRectF& bar) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Soft shadow: black 16 %, radius 6, offset (0, 2), drawn as a few widening layers.
    for (int i = 6; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, qRound(0.16 * 255 / 6.0)));
        p.drawRoundedRect(bar.translated(0, 2).adjusted(-i, -i, i, i), 8 + i, 8 + i);
    }
    p.setBrush(QColor(44, 44, 48, 245)); // the regular material on the dark scheme
    p.drawRoundedRect(bar, 8, 8);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(Qt::white, 0.06), 0.5));
    p.drawRoundedRect(bar.adjusted(0.25, 0.25, -0.25, -0.25), 8, 8);
    p.restore();
}

namespace {

using SymbolPainter = void (*)(QPainter&, const QRectF& box, double line);

void circleOutline(QPainter& p, const QRectF& b, double w) {
    p.setPen(QPen(p.brush().color(), w));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(b.adjusted(w / 2, w / 2, -w / 2, -w / 2));
}

// Three quarter-circle waves over a dot, the wireless sign, in the lower middle of `b`.
void wifiWaves(QPainter& p, const QRectF& b, double w) {
    const QColor c = p.brush().color();
    const QPointF base(b.center().x(), b.bottom() - b.height() * 0.14);
    p.setPen(Qt::NoPen);
    p.drawEllipse(base, w * 0.9, w * 0.9);
    p.setPen(QPen(c, w * 1.1, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    for (const double r : {0.25, 0.5, 0.75}) {
        const double radius = b.width() * r * 0.62;
        p.drawArc(QRectF(base.x() - radius, base.y() - radius, 2 * radius, 2 * radius), 45 * 16, 90 * 16);
    }
    p.setBrush(c);
}

// Each symbol is drawn in a square box with the given colour as brush; strokes use the line width.
const std::map<QString, SymbolPainter>& symbolTable() {
    static const std::map<QString, SymbolPainter> table{
        {"asset:SelectCursorWhite",
         [](QPainter& p, const QRectF& b, double) {
             QPainterPath path;
             path.moveTo(b.left() + b.width() * 0.25, b.top() + b.height() * 0.1);
             path.lineTo(b.left() + b.width() * 0.25, b.top() + b.height() * 0.85);
             path.lineTo(b.left() + b.width() * 0.42, b.top() + b.height() * 0.68);
             path.lineTo(b.left() + b.width() * 0.56, b.top() + b.height() * 0.95);
             path.lineTo(b.left() + b.width() * 0.66, b.top() + b.height() * 0.9);
             path.lineTo(b.left() + b.width() * 0.53, b.top() + b.height() * 0.63);
             path.lineTo(b.left() + b.width() * 0.78, b.top() + b.height() * 0.63);
             path.closeSubpath();
             p.setPen(Qt::NoPen);
             p.drawPath(path);
         }},
        {"scribble.variable",
         [](QPainter& p, const QRectF& b, double w) {
             QPainterPath path(QPointF(b.left() + 2, b.bottom() - 4));
             path.cubicTo(b.left() + b.width() * 0.3, b.top(), b.left() + b.width() * 0.5, b.bottom(),
                          b.left() + b.width() * 0.7, b.top() + 3);
             path.cubicTo(b.left() + b.width() * 0.8, b.top(), b.right(), b.center().y(), b.right() - 2, b.bottom() - 3);
             p.setPen(QPen(p.brush().color(), w * 1.2, Qt::SolidLine, Qt::RoundCap));
             p.setBrush(Qt::NoBrush);
             p.drawPath(path);
         }},
        {"text.line.first.and.arrowtriangle.forward",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap));
             for (int i = 0; i < 3; ++i) {
                 double y = b.top() + b.height() * (0.25 + 0.25 * i);
                 p.drawLine(QPointF(b.left() + (i == 0 ? b.width() * 0.35 : 1), y), QPointF(b.right() - 1, y));
             }
             QPolygonF tri{{b.left() + 1, b.top() + b.height() * 0.12}, {b.left() + b.width() * 0.25, b.top() + b.height() * 0.25},
                           {b.left() + 1, b.top() + b.height() * 0.38}};
             p.setPen(Qt::NoPen);
             p.drawPolygon(tri);
         }},
        {"rectangle",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(b.adjusted(1, b.height() * 0.2, -1, -b.height() * 0.2), 2, 2);
         }},
        {"circle", [](QPainter& p, const QRectF& b, double w) { circleOutline(p, b.adjusted(1, 1, -1, -1), w); }},
        {"arrow.up.right",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             QRectF r = b.adjusted(3, 3, -3, -3);
             p.drawLine(r.bottomLeft(), r.topRight());
             p.drawPolyline(QPolygonF{{r.left() + r.width() * 0.35, r.top()}, r.topRight(), {r.right(), r.top() + r.height() * 0.65}});
         }},
        {"character.textbox",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(b.adjusted(1, 2, -1, -2), 3, 3);
             QRectF r = b.adjusted(b.width() * 0.28, b.height() * 0.25, -b.width() * 0.28, -b.height() * 0.25);
             p.drawPolyline(QPolygonF{r.bottomLeft(), {r.center().x(), r.top()}, r.bottomRight()});
             p.drawLine(QPointF(r.left() + r.width() * 0.25, r.center().y() + r.height() * 0.15),
                        QPointF(r.right() - r.width() * 0.25, r.center().y() + r.height() * 0.15));
         }},
        {"1.circle.fill",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(Qt::NoPen);
             QRectF c = b.adjusted(1, 1, -1, -1);
             QPainterPath path;
             path.addEllipse(c);
             QPainterPath one;
             one.addRect(QRectF(c.center().x() - w / 2, c.top() + c.height() * 0.25, w, c.height() * 0.5));
             p.drawPath(path.subtracted(one));
         }},
        {"square.on.square.squareshape.controlhandles",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::DashLine));
             p.setBrush(Qt::NoBrush);
             p.drawRect(b.adjusted(3, 3, -3, -3));
             p.setPen(Qt::NoPen);
             p.setBrush(p.pen().color().isValid() ? p.brush() : p.brush());
             for (QPointF c : {b.adjusted(3, 3, -3, -3).topLeft(), b.adjusted(3, 3, -3, -3).bottomRight()})
                 p.drawRect(QRectF(c - QPointF(2, 2), QSizeF(4, 4)));
         }},
        {"square.dashed",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::DashLine));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(b.adjusted(2, 2, -2, -2), 3, 3);
         }},
        {"crop",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::SquareCap));
             QRectF r = b.adjusted(4, 4, -4, -4);
             p.drawPolyline(QPolygonF{{r.left(), b.top() + 1}, r.bottomLeft(), {b.right() - 1, r.bottom()}});
             p.drawPolyline(QPolygonF{{b.left() + 1, r.top()}, r.topRight(), {r.right(), b.bottom() - 1}});
         }},
        {"ellipsis.circle",
         [](QPainter& p, const QRectF& b, double w) {
             QColor c = p.brush().color();
             circleOutline(p, b.adjusted(1, 1, -1, -1), w);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (int i = -1; i <= 1; ++i) p.drawEllipse(b.center() + QPointF(i * b.width() * 0.22, 0), w * 0.9, w * 0.9);
         }},
        {"checkmark.circle.fill",
         [](QPainter& p, const QRectF& b, double w) {
             QPainterPath disc;
             disc.addEllipse(b.adjusted(1, 1, -1, -1));
             QPainterPathStroker stroker;
             stroker.setWidth(w * 1.4);
             stroker.setCapStyle(Qt::RoundCap);
             QPainterPath tick;
             tick.moveTo(b.left() + b.width() * 0.3, b.center().y());
             tick.lineTo(b.left() + b.width() * 0.45, b.top() + b.height() * 0.66);
             tick.lineTo(b.left() + b.width() * 0.72, b.top() + b.height() * 0.35);
             p.setPen(Qt::NoPen);
             p.drawPath(disc.subtracted(stroker.createStroke(tick)));
         }},
        {"checkmark.circle",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             circleOutline(p, b.adjusted(1, 1, -1, -1), w);
             p.setPen(QPen(c, w * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.3, b.center().y()},
                                      {b.left() + b.width() * 0.45, b.top() + b.height() * 0.66},
                                      {b.left() + b.width() * 0.72, b.top() + b.height() * 0.35}});
         }},
        {"exclamationmark.circle",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             circleOutline(p, b.adjusted(1, 1, -1, -1), w);
             p.setPen(QPen(c, w * 1.2, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(b.center().x(), b.top() + b.height() * 0.28), QPointF(b.center().x(), b.top() + b.height() * 0.58));
             p.drawPoint(QPointF(b.center().x(), b.bottom() - b.height() * 0.27));
         }},
        {"checkmark",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.15, b.center().y()},
                                      {b.left() + b.width() * 0.4, b.top() + b.height() * 0.78},
                                      {b.right() - b.width() * 0.12, b.top() + b.height() * 0.22}});
         }},
        {"xmark",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.2, Qt::SolidLine, Qt::RoundCap));
             QRectF r = b.adjusted(b.width() * 0.2, b.height() * 0.2, -b.width() * 0.2, -b.height() * 0.2);
             p.drawLine(r.topLeft(), r.bottomRight());
             p.drawLine(r.topRight(), r.bottomLeft());
         }},
        {"chevron.down",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.15, b.top() + b.height() * 0.35},
                                      {b.center().x(), b.top() + b.height() * 0.7},
                                      {b.right() - b.width() * 0.15, b.top() + b.height() * 0.35}});
         }},
        {"aspectratio",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w));
             p.setBrush(Qt::NoBrush);
             QRectF r = b.adjusted(0.5, b.height() * 0.18, -0.5, -b.height() * 0.18);
             p.drawRoundedRect(r, 2, 2);
             QRectF in = r.adjusted(r.width() * 0.2, r.height() * 0.25, -r.width() * 0.2, -r.height() * 0.25);
             p.drawPolyline(QPolygonF{{in.left(), in.center().y()}, in.topLeft(), {in.center().x(), in.top()}});
             p.drawPolyline(QPolygonF{{in.right(), in.center().y()}, in.bottomRight(), {in.center().x(), in.bottom()}});
         }},
        {"lock.fill",
         [](QPainter& p, const QRectF& b, double w) {
             QRectF body(b.left() + b.width() * 0.18, b.top() + b.height() * 0.45, b.width() * 0.64, b.height() * 0.5);
             p.setPen(Qt::NoPen);
             p.drawRoundedRect(body, 1.5, 1.5);
             p.setPen(QPen(p.brush().color(), w));
             p.setBrush(Qt::NoBrush);
             p.drawArc(QRectF(b.left() + b.width() * 0.3, b.top() + b.height() * 0.08, b.width() * 0.4, b.height() * 0.7),
                       0, 180 * 16);
         }},
        {"eyedropper",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.2, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(b.left() + 2, b.bottom() - 2), QPointF(b.right() - b.width() * 0.3, b.top() + b.height() * 0.3));
             p.setPen(Qt::NoPen);
             p.drawEllipse(QPointF(b.right() - b.width() * 0.25, b.top() + b.height() * 0.25), b.width() * 0.18, b.width() * 0.18);
         }},
        {"info.circle",
         [](QPainter& p, const QRectF& b, double w) {
             QColor c = p.brush().color();
             circleOutline(p, b.adjusted(1, 1, -1, -1), w);
             p.setPen(QPen(c, w * 1.2, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(b.center().x(), b.center().y() - 1), QPointF(b.center().x(), b.bottom() - b.height() * 0.28));
             p.drawPoint(QPointF(b.center().x(), b.top() + b.height() * 0.3));
         }},
        {"exclamationmark.triangle",
         [](QPainter& p, const QRectF& b, double w) {
             QColor c = p.brush().color();
             p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             p.drawPolygon(QPolygonF{{b.center().x(), b.top() + 1}, {b.right() - 1, b.bottom() - 1}, {b.left() + 1, b.bottom() - 1}});
             p.drawLine(QPointF(b.center().x(), b.top() + b.height() * 0.35), QPointF(b.center().x(), b.top() + b.height() * 0.65));
             p.drawPoint(QPointF(b.center().x(), b.top() + b.height() * 0.8));
         }},
        // The window toolbars' symbols.
        {"folder",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             const double top = b.top() + b.height() * 0.22, tabTop = b.top() + b.height() * 0.12;
             QPainterPath path(QPointF(b.left() + 1, b.bottom() - b.height() * 0.12));
             path.lineTo(b.left() + 1, tabTop);
             path.lineTo(b.left() + b.width() * 0.38, tabTop);
             path.lineTo(b.left() + b.width() * 0.48, top);
             path.lineTo(b.right() - 1, top);
             path.lineTo(b.right() - 1, b.bottom() - b.height() * 0.12);
             path.closeSubpath();
             p.drawPath(path);
             p.drawLine(QPointF(b.left() + 1, top + b.height() * 0.14), QPointF(b.right() - 1, top + b.height() * 0.14));
         }},
        {"doc.on.doc",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             const QRectF front(b.left() + b.width() * 0.3, b.top() + b.height() * 0.28, b.width() * 0.58, b.height() * 0.68);
             p.drawRoundedRect(front, 2, 2);
             // The sheet behind shows only where the front one does not cover it.
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.12, b.top() + b.height() * 0.72},
                                      {b.left() + b.width() * 0.12, b.top() + b.height() * 0.06},
                                      {b.left() + b.width() * 0.68, b.top() + b.height() * 0.06},
                                      {b.left() + b.width() * 0.68, front.top()}});
         }},
        {"arrow.down.circle",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             circleOutline(p, b.adjusted(1, 1, -1, -1), w);
             p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             const double x = b.center().x();
             p.drawLine(QPointF(x, b.top() + b.height() * 0.26), QPointF(x, b.top() + b.height() * 0.72));
             p.drawPolyline(QPolygonF{{x - b.width() * 0.18, b.top() + b.height() * 0.54},
                                      {x, b.top() + b.height() * 0.72},
                                      {x + b.width() * 0.18, b.top() + b.height() * 0.54}});
         }},
        {"paperplane.fill",
         [](QPainter& p, const QRectF& b, double) {
             QPainterPath plane(QPointF(b.right() - 1, b.top() + 1));
             plane.lineTo(b.left() + 1, b.top() + b.height() * 0.45);
             plane.lineTo(b.left() + b.width() * 0.42, b.top() + b.height() * 0.58);
             plane.lineTo(b.left() + b.width() * 0.55, b.bottom() - 1);
             plane.closeSubpath();
             p.setPen(Qt::NoPen);
             p.drawPath(plane);
         }},
        {"arrow.uturn.backward",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             const double top = b.top() + b.height() * 0.3, bottom = b.top() + b.height() * 0.82;
             const double r = (bottom - top) / 2;
             QPainterPath path(QPointF(b.left() + b.width() * 0.14, top));
             path.lineTo(b.right() - b.width() * 0.12 - r, top);
             path.arcTo(QRectF(b.right() - b.width() * 0.12 - 2 * r, top, 2 * r, 2 * r), 90, -180);
             path.lineTo(b.left() + b.width() * 0.4, bottom);
             p.drawPath(path);
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.34, top - b.height() * 0.2},
                                      {b.left() + b.width() * 0.14, top},
                                      {b.left() + b.width() * 0.34, top + b.height() * 0.2}});
         }},
        {"arrow.uturn.forward",
         [](QPainter& p, const QRectF& b, double w) {
             // The backward arrow, mirrored.
             p.save();
             p.translate(b.left() + b.right(), 0);
             p.scale(-1, 1);
             symbolTable().at(QStringLiteral("arrow.uturn.backward"))(p, b, w);
             p.restore();
         }},
        {"trash",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             const double lid = b.top() + b.height() * 0.22;
             p.drawLine(QPointF(b.left() + 1, lid), QPointF(b.right() - 1, lid));
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.36, lid},
                                      {b.left() + b.width() * 0.4, b.top() + 1},
                                      {b.right() - b.width() * 0.4, b.top() + 1},
                                      {b.right() - b.width() * 0.36, lid}});
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.16, lid},
                                      {b.left() + b.width() * 0.22, b.bottom() - 1},
                                      {b.right() - b.width() * 0.22, b.bottom() - 1},
                                      {b.right() - b.width() * 0.16, lid}});
             for (double x : {0.4, 0.6})
                 p.drawLine(QPointF(b.left() + b.width() * x, lid + b.height() * 0.16),
                            QPointF(b.left() + b.width() * x, b.bottom() - b.height() * 0.16));
         }},
        {"square.and.pencil",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor ink = p.brush().color(); // the brush is cleared for the outline below
             p.setPen(QPen(ink, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.5, b.top() + b.height() * 0.14},
                                      {b.left() + 1, b.top() + b.height() * 0.14},
                                      {b.left() + 1, b.bottom() - 1},
                                      {b.right() - b.width() * 0.14, b.bottom() - 1},
                                      {b.right() - b.width() * 0.14, b.top() + b.height() * 0.5}});
             p.setPen(QPen(ink, w * 1.3, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(b.left() + b.width() * 0.4, b.bottom() - b.height() * 0.4), QPointF(b.right() - 1, b.top() + 1));
         }},
        {"sparkles",
         [](QPainter& p, const QRectF& b, double) {
             // Four-pointed stars: a large one and two small ones above and below it.
             const auto star = [&p](QPointF c, double r) {
                 QPainterPath path(QPointF(c.x(), c.y() - r));
                 path.quadTo(c, QPointF(c.x() + r, c.y()));
                 path.quadTo(c, QPointF(c.x(), c.y() + r));
                 path.quadTo(c, QPointF(c.x() - r, c.y()));
                 path.quadTo(c, QPointF(c.x(), c.y() - r));
                 p.drawPath(path);
             };
             p.setPen(Qt::NoPen);
             star(QPointF(b.left() + b.width() * 0.4, b.top() + b.height() * 0.58), b.width() * 0.38);
             star(QPointF(b.left() + b.width() * 0.8, b.top() + b.height() * 0.2), b.width() * 0.18);
             star(QPointF(b.left() + b.width() * 0.82, b.top() + b.height() * 0.8), b.width() * 0.14);
         }},
        {"chevron.left",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.62, b.top() + b.height() * 0.15},
                                      {b.left() + b.width() * 0.32, b.center().y()},
                                      {b.left() + b.width() * 0.62, b.bottom() - b.height() * 0.15}});
         }},
        {"chevron.right",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             p.drawPolyline(QPolygonF{{b.left() + b.width() * 0.38, b.top() + b.height() * 0.15},
                                      {b.left() + b.width() * 0.68, b.center().y()},
                                      {b.left() + b.width() * 0.38, b.bottom() - b.height() * 0.15}});
         }},
        // The status symbols of the pairing sheet and the welcome card's top-bar picture.
        {"wifi", [](QPainter& p, const QRectF& b, double w) { wifiWaves(p, b, w); }},
        {"wifi.slash",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             wifiWaves(p, b, w);
             p.setPen(QPen(c, w * 1.1, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(b.left() + b.width() * 0.12, b.top() + b.height() * 0.1),
                        QPointF(b.right() - b.width() * 0.12, b.bottom() - b.height() * 0.1));
         }},
        {"wifi.exclamationmark",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             wifiWaves(p, QRectF(b.left(), b.top(), b.width() * 0.78, b.height()), w);
             p.setPen(QPen(c, w * 1.2, Qt::SolidLine, Qt::RoundCap));
             const double x = b.right() - b.width() * 0.08;
             p.drawLine(QPointF(x, b.top() + b.height() * 0.42), QPointF(x, b.top() + b.height() * 0.7));
             p.drawPoint(QPointF(x, b.top() + b.height() * 0.86));
         }},
        {"moon.fill",
         [](QPainter& p, const QRectF& b, double) {
             QPainterPath disc;
             disc.addEllipse(b.adjusted(b.width() * 0.1, b.height() * 0.1, -b.width() * 0.1, -b.height() * 0.1));
             QPainterPath bite;
             bite.addEllipse(b.adjusted(b.width() * 0.35, -b.height() * 0.05, b.width() * 0.15, -b.height() * 0.25));
             p.drawPath(disc.subtracted(bite));
         }},
        {"speaker.wave.2.fill",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             const double cy = b.center().y();
             p.drawPolygon(QPolygonF{{b.left() + b.width() * 0.05, cy - b.height() * 0.14},
                                     {b.left() + b.width() * 0.22, cy - b.height() * 0.14},
                                     {b.left() + b.width() * 0.45, cy - b.height() * 0.36},
                                     {b.left() + b.width() * 0.45, cy + b.height() * 0.36},
                                     {b.left() + b.width() * 0.22, cy + b.height() * 0.14},
                                     {b.left() + b.width() * 0.05, cy + b.height() * 0.14}});
             p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap));
             p.setBrush(Qt::NoBrush);
             for (const double r : {0.2, 0.38}) {
                 const QRectF arc(b.left() + b.width() * 0.45 - b.width() * r, cy - b.height() * r, 2 * b.width() * r, 2 * b.height() * r);
                 p.drawArc(arc, -50 * 16, 100 * 16);
             }
         }},
        {"battery.75",
         [](QPainter& p, const QRectF& b, double w) {
             const QColor c = p.brush().color();
             const QRectF body(b.left() + w / 2, b.center().y() - b.height() * 0.25, b.width() * 0.84, b.height() * 0.5);
             p.setPen(QPen(c, w));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(body, body.height() * 0.25, body.height() * 0.25);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             const QRectF inner = body.adjusted(w * 1.5, w * 1.5, -w * 1.5, -w * 1.5);
             p.drawRect(QRectF(inner.topLeft(), QSizeF(inner.width() * 0.75, inner.height())));
             p.drawRect(QRectF(body.right() + w, body.center().y() - body.height() * 0.2, w * 1.2, body.height() * 0.4));
         }},
        {"arrow.right",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w * 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             p.setBrush(Qt::NoBrush);
             const double cy = b.center().y();
             p.drawLine(QPointF(b.left() + b.width() * 0.12, cy), QPointF(b.right() - b.width() * 0.12, cy));
             p.drawPolyline(QPolygonF{{b.right() - b.width() * 0.45, cy - b.height() * 0.32},
                                      {b.right() - b.width() * 0.12, cy},
                                      {b.right() - b.width() * 0.45, cy + b.height() * 0.32}});
         }},
        {"text.alignleft",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap));
             const double lens[] = {1, 0.6, 0.85, 0.5};
             for (int i = 0; i < 4; ++i) {
                 double y = b.top() + b.height() * (0.2 + 0.2 * i);
                 p.drawLine(QPointF(b.left() + 1, y), QPointF(b.left() + 1 + (b.width() - 2) * lens[i], y));
             }
         }},
        {"text.aligncenter",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap));
             const double lens[] = {1, 0.6, 0.85, 0.5};
             for (int i = 0; i < 4; ++i) {
                 double y = b.top() + b.height() * (0.2 + 0.2 * i), half = (b.width() - 2) * lens[i] / 2;
                 p.drawLine(QPointF(b.center().x() - half, y), QPointF(b.center().x() + half, y));
             }
         }},
        {"text.alignright",
         [](QPainter& p, const QRectF& b, double w) {
             p.setPen(QPen(p.brush().color(), w, Qt::SolidLine, Qt::RoundCap));
             const double lens[] = {1, 0.6, 0.85, 0.5};
             for (int i = 0; i < 4; ++i) {
                 double y = b.top() + b.height() * (0.2 + 0.2 * i);
                 p.drawLine(QPointF(b.right() - 1 - (b.width() - 2) * lens[i], y), QPointF(b.right() - 1, y));
             }
         }},
    };
    return table;
}

} // namespace

bool hasSymbol(const QString& name) { return symbolTable().count(name) > 0; }

QStringList symbolNames() {
    QStringList names;
    for (const auto& entry : symbolTable()) names << entry.first;
    return names;
}

QIcon symbolIcon(const QString& name, double pointSize, const QColor& normal, const QColor& disabled, int side) {
    QIcon icon;
    // Drawn at the toolbar's size and twice it, so a screen scaled by two gets sharp lines too.
    for (const int scale : {1, 2}) {
        for (const auto& [mode, colour] : {std::pair{QIcon::Normal, normal}, std::pair{QIcon::Active, normal},
                                           std::pair{QIcon::Selected, normal}, std::pair{QIcon::Disabled, disabled}}) {
            QPixmap pixmap(side * scale, side * scale);
            pixmap.setDevicePixelRatio(scale);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            // Drawn opaque, then made as translucent as the colour asks as a whole: strokes that
            // cross would otherwise add up to a brighter spot.
            QColor opaque = colour;
            opaque.setAlpha(255);
            paintSymbol(p, name, QRectF(0, 0, side, side), pointSize, opaque);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.fillRect(QRectF(0, 0, side, side), QColor(0, 0, 0, colour.alpha()));
            p.end();
            icon.addPixmap(pixmap, mode, QIcon::Off);
        }
    }
    return icon;
}

bool paintSymbol(QPainter& p, const QString& name, const QRectF& rect, double pointSize, const QColor& color) {
    auto it = symbolTable().find(name);
    if (it == symbolTable().end()) return false;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QRectF box(rect.center() - QPointF(pointSize / 2, pointSize / 2), QSizeF(pointSize, pointSize));
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    it->second(p, box, std::max(1.0, pointSize / 11));
    p.restore();
    return true;
}

StyledButton::StyledButton(Style style, QSize fixedSize, LabelPainter label, QWidget* parent)
    : QAbstractButton(parent), style_(style), fixed_(fixedSize), label_(std::move(label)) {
    setFixedSize(fixedSize);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
}

void StyledButton::setSelectedLook(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

void StyledButton::setEdges(HorizontalEdges edges) {
    edges_ = edges;
    update();
}

void StyledButton::setIncreasedContrast(bool on) {
    increasedContrast_ = on;
    update();
}

void StyledButton::setHoveringForTesting(bool hovering) {
    hovering_ = hovering;
    update();
}

void StyledButton::enterEvent(QEnterEvent* e) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(e);
}

void StyledButton::leaveEvent(QEvent* e) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = rect();
    Highlight h = style_ == Style::inspector ? inspectorButtonHighlight(frame, selected_, edges_, isDown(), hovering_)
                                             : annotationButtonHighlight(frame, isDown(), hovering_);
    if (h.fill.alpha() > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(h.fill);
        p.drawRoundedRect(h.rect, h.cornerRadius, h.cornerRadius);
    }
    if (label_) label_(p, frame, *this);
}

} // namespace quillora::editorcontrols

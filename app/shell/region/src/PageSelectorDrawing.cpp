#include "quillora/shell/region/PageSelectorDrawing.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <cmath>
#include <optional>
#include <utility>

namespace quillora::shell::region {

namespace {

QColor black(double alpha) { return QColor::fromRgbF(0, 0, 0, float(alpha)); }
QColor grey(double level, double alpha) { return QColor::fromRgbF(float(level), float(level), float(level), float(alpha)); }
const QColor hoverOutline = QColor::fromRgbF(0, 122 / 255.f, 1, 1);

QFont systemFont(int pixels, QFont::Weight weight) {
    QFont f = QGuiApplication::font();
    // Points are logical pixels here.
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

void clearHole(QPainter& p, const QRectF& rect, double radius, bool overBackdrop) {
    if (overBackdrop) return; // the dimming left the hole out: the screen shows there
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Source);
    QPainterPath path = selectorShape(rect, radius);
    path.setFillRule(Qt::WindingFill);
    p.fillPath(path, selectorHitColor());
    p.restore();
}

void tintFill(QPainter& p, const QRectF& rect, double radius, const QColor& accent) {
    p.save();
    QColor tint = accent;
    tint.setAlphaF(0.2f);
    p.fillPath(selectorShape(rect, radius), tint);
    p.restore();
}

void stroke(QPainter& p, const QPainterPath& path, const QPen& pen) {
    p.save();
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
}

void badge(QPainter& p, const QString& text, const QFont& font, QPointF centre) {
    const QFontMetricsF metrics(font);
    const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
    const QRectF box = badgeRect(size, centre);
    p.save();
    QPainterPath path;
    path.addRoundedRect(box, 8, 8);
    p.fillPath(path, black(0.65));
    p.restore();
    p.save();
    p.setFont(font);
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.9f));
    p.drawText(QRectF(box.topLeft() + QPointF(10, 5), size), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    p.restore();
}

// The hovered highlight's corner radius: the window's own for a whole window, else none.
double hoverRadius(const SelectorDrawState& s, const SelectorDrawCallbacks& callbacks) {
    if (s.target && s.target->choice.kind == cr::ScrollTargetChoice::Kind::window && s.target->windowID && callbacks.cornerRadius)
        return callbacks.cornerRadius(*s.target->windowID).value_or(0);
    return 0;
}

} // namespace

std::optional<QPainterPath> selectorHole(const SelectorDrawState& s, const SelectorDrawCallbacks& callbacks) {
    const std::optional<QRectF> dragged = s.dragRect ? std::optional<QRectF>(s.dragRect->normalized()) : std::nullopt;
    if (s.chosen) {
        if (s.shown) return selectorShape(*s.shown, s.chosenRadius);
        return std::nullopt;
    }
    if (dragged && dragged->width() > 1 && dragged->height() > 1) return selectorShape(*dragged, 0);
    if (s.shown) return selectorShape(*s.shown, hoverRadius(s, callbacks));
    return std::nullopt;
}

QColor selectorHitColor() {
    static const QColor least = black(0.004);
    return least;
}

QPainterPath selectorShape(const QRectF& rect, double radius) {
    QPainterPath path;
    if (radius > 0 && rect.width() >= 2 * radius && rect.height() >= 2 * radius) path.addRoundedRect(rect, radius, radius);
    else path.addRect(rect);
    return path;
}

QRectF badgeRect(QSizeF textSize, QPointF centre) {
    const double w = textSize.width(), h = textSize.height();
    return {std::round(centre.x() - w / 2) - 10, std::round(centre.y() - h / 2) - 5, w + 20, h + 10};
}

QPointF hoverLabelCentre(const QRectF& shown, QSizeF textSize, const QRectF& bounds) {
    const double x = shown.left() + 12 + (textSize.width() + 20) / 2;
    // A window's top holds its title and tabs and a page's top its own heading, the very things a
    // user looks at to tell targets apart: the label goes above the highlight where the screen
    // has room for it, else inside along the highlight's foot.
    const QPointF above(x, shown.top() - 24);
    if (badgeRect(textSize, above).top() >= bounds.top()) return above;
    return {x, shown.bottom() - 24};
}

std::optional<HoverLabel> hoverLabel(const SelectorDrawState& s, const SelectorDrawCallbacks& callbacks, const QRectF& bounds) {
    if (!s.shown || !s.target) return std::nullopt;
    HoverLabel label;
    label.text = QString::fromStdString(callbacks.labelFor ? callbacks.labelFor(*s.target) : s.target->label());
    const QFontMetricsF metrics(hoverLabelFont());
    const QSizeF size(metrics.horizontalAdvance(label.text), metrics.height());
    label.centre = hoverLabelCentre(*s.shown, size, bounds);
    label.box = badgeRect(size, label.centre);
    return label;
}

QString sizeBadgeText(const QRectF& area, double scale) {
    const auto w = static_cast<long long>(std::trunc(area.width() * scale));
    const auto h = static_cast<long long>(std::trunc(area.height() * scale));
    return QString::number(w) + QStringLiteral(" \u00D7 ") + QString::number(h);
}

QString selectorHint(bool holdToPick, bool onBack, bool wholeWindow) {
    if (holdToPick) return QStringLiteral("Click a window or pane  \u00B7  Release Space to drag an area  \u00B7  Esc to cancel");
    if (onBack && wholeWindow) return QStringLiteral("Click to capture  \u00B7  Space to go back to dragging  \u00B7  Esc to cancel");
    return QStringLiteral("Click to capture  \u00B7  Drag for any area  \u00B7  Space for whole window  \u00B7  Esc to cancel");
}

QFont hoverLabelFont() { return systemFont(13, QFont::DemiBold); }
QFont sizeBadgeFont() {
    // Digits of equal width: the system's fixed font keeps the badge from jittering while dragging.
    QFont f = systemFont(11, QFont::Medium);
    f.setStyleHint(QFont::Monospace);
    f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    f.setPixelSize(11);
    f.setWeight(QFont::Medium);
    return f;
}
QFont hintFont() { return systemFont(14, QFont::Medium); }

void drawPageSelector(QPainter& p, const QRectF& bounds, const SelectorDrawState& s, const SelectorDrawCallbacks& callbacks) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    // 1. The dimming, or at least the least fill. Over the frozen screen the dimming leaves out
    //    the hole that steps 2 to 4 clear (same rect and radius).
    if (!s.overBackdrop) {
        p.save();
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(bounds, s.dim > 0.004 ? black(s.dim) : selectorHitColor());
        p.restore();
    } else if (s.dim > 0.004 && !(s.dimOnlyWithin && s.dimOnlyWithin->isEmpty())) {
        QPainterPath dimmed;
        dimmed.addRect(s.dimOnlyWithin ? s.dimOnlyWithin->intersected(bounds) : bounds);
        if (const std::optional<QPainterPath> hole = selectorHole(s, callbacks)) dimmed = dimmed.subtracted(*hole);
        p.fillPath(dimmed, black(s.dim));
    }

    // 2. Chosen: the hole, its tint and the chosen outline; nothing else.
    if (s.chosen) {
        if (s.shown) {
            clearHole(p, *s.shown, s.chosenRadius, s.overBackdrop);
            if (s.tinted) tintFill(p, *s.shown, s.chosenRadius, s.accent);
            const QRectF line = s.shown->adjusted(-1, -1, 1, 1).intersected(bounds.adjusted(1, 1, -1, -1));
            stroke(p, selectorShape(line, s.chosenRadius), QPen(s.accent, 2));
        }
        p.restore();
        return;
    }

    // 3. Dragging: the box, its two lines and the size badge below it; no hint.
    if (s.dragRect) {
        const QRectF r = s.dragRect->normalized();
        if (r.width() > 1 && r.height() > 1) {
            clearHole(p, r, 0, s.overBackdrop);
            stroke(p, selectorShape(r, 0), QPen(QColor::fromRgbF(1, 1, 1, 0.8f), 1));
            QPen dashed(QColor::fromRgbF(0, 122 / 255.f, 1, 0.6f), 1);
            dashed.setDashPattern({4, 4});
            dashed.setDashOffset(0);
            dashed.setCapStyle(Qt::FlatCap);
            stroke(p, selectorShape(r.adjusted(1, 1, -1, -1), 0), dashed);
            badge(p, sizeBadgeText(r, s.backingScale), sizeBadgeFont(), {r.center().x(), r.bottom() + 16});
            p.restore();
            return;
        }
    }

    // 4. Hovering: the highlight with the window's own corner radius, its label and the hint.
    if (s.shown) {
        const double d = hoverRadius(s, callbacks);
        clearHole(p, *s.shown, d, s.overBackdrop);
        if (s.tinted) tintFill(p, *s.shown, d, s.accent);
        stroke(p, selectorShape(s.shown->adjusted(1, 1, -1, -1), std::max(d - 1, 0.0)), QPen(hoverOutline, 2));
        if (const auto label = hoverLabel(s, callbacks, bounds)) badge(p, label->text, hoverLabelFont(), label->centre);
    }
    badge(p, selectorHint(s.holdToPick, s.onBack, s.wholeWindow), hintFont(), {bounds.center().x(), bounds.height() - 50});
    p.restore();
}

QImage selectorCrosshairImage(qreal dpr) {
    QImage image(QSize(32, 32) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    // 1. The halo around both bars, one path.
    QPainterPath halo;
    halo.setFillRule(Qt::WindingFill);
    halo.addRect(QRectF(15, 4, 1, 23).adjusted(-1, -1, 1, 1));
    halo.addRect(QRectF(4, 15, 23, 1).adjusted(-1, -1, 1, 1));
    p.fillPath(halo.simplified(), QColor::fromRgbF(1, 1, 1, 0.19f));
    // 2. The disc and 3. its ring, centred on the middle of pixel (15, 15).
    const QPointF centre(15.5, 15.5);
    QPainterPath disc;
    disc.addEllipse(centre, 6.5, 6.5);
    p.fillPath(disc, grey(0.18, 0.15));
    p.setPen(QPen(grey(0.315, 0.4), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, 6, 6);
    // 4. The arms and 5. the centre pixel, replacing what is under them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRectF& arm : {QRectF(15, 4, 1, 11), QRectF(15, 16, 1, 11), QRectF(4, 15, 11, 1), QRectF(16, 15, 11, 1)})
        p.fillRect(arm, black(0.75));
    p.fillRect(QRectF(15, 15, 1, 1), grey(0.2, 0.27));
    p.end();
    return image;
}

void warmUpSelectorDrawing() {
    static const bool done = [] {
        QImage scratch(64, 32, QImage::Format_ARGB32_Premultiplied);
        scratch.fill(Qt::transparent);
        QPainter p(&scratch);
        p.setRenderHint(QPainter::TextAntialiasing, true);
        for (const auto& [font, text] : {std::pair{hintFont(), selectorHint(true, false, false) + selectorHint(false, true, true) +
                                                                   selectorHint(false, false, false)},
                                         std::pair{hoverLabelFont(), QStringLiteral("Window This area Whole page scrolling 0123456789")},
                                         std::pair{sizeBadgeFont(), QStringLiteral("0123456789 \u00D7")}}) {
            p.setFont(font);
            p.drawText(QPointF(0, 20), text);
        }
        return true;
    }();
    (void)done;
}

const QCursor& selectorCrosshairCursor() {
    static const QCursor cursor(QPixmap::fromImage(selectorCrosshairImage(1)), 15, 15);
    return cursor;
}

} // namespace quillora::shell::region

#include "quillora/library/gallery/HeaderControls.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace quillora::library {

void HoverDownStyle::paint(QPainter& p, const QRectF& whole, const QColor& primary, bool enabled, double pressed,
                           const std::function<void(QPainter&)>& label) {
    p.save();
    p.setOpacity(enabled ? 1.0 : disabledOpacity);
    if (label) label(p);
    p.restore();
    if (pressed <= 0) return;
    QColor tint = primary;
    tint.setAlphaF(float(pressedTint * std::min(1.0, pressed)));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(whole, cornerRadius, cornerRadius);
    p.restore();
}

SubtleHeaderControl::SubtleHeaderControl(QWidget* parent) : QPushButton(parent), hover_(0, this), press_(0, this) {
    setFlat(true);
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    hover_.onChange = [this] { update(); };
    press_.onChange = [this] { update(); };
    connect(this, &QAbstractButton::pressed, this,
            [this] { press_.moveTo(1, HoverDownStyle::pressMilliseconds); });
    connect(this, &QAbstractButton::released, this,
            [this] { press_.moveTo(0, HoverDownStyle::pressMilliseconds); });
}

void SubtleHeaderControl::setContent(Content content) {
    content_ = std::move(content);
    updateGeometry();
    update();
}

void SubtleHeaderControl::setPrimaryColor(const QColor& color) {
    primary_ = color;
    update();
}

QColor SubtleHeaderControl::primaryColor() const { return primary_ ? *primary_ : palette().color(QPalette::WindowText); }

void SubtleHeaderControl::setHovering(bool hovering) {
    if (hovering == hovering_) return;
    hovering_ = hovering;
    hover_.moveTo(hovering ? 1 : 0, HoverDownStyle::hoverMilliseconds);
}

bool SubtleHeaderControl::event(QEvent* e) {
    switch (e->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter: setHovering(true); break;
    case QEvent::Leave:
    case QEvent::HoverLeave: setHovering(false); break;
    case QEvent::EnabledChange:
        // A control disabled under the pointer keeps no hover or press look.
        if (!isEnabled()) {
            setHovering(false);
            press_.jumpTo(0);
        }
        break;
    default: break;
    }
    return QPushButton::event(e);
}

bool SubtleHeaderControl::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void SubtleHeaderControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF visible = visibleRect();
    HoverDownStyle::paint(p, QRectF(rect()), primaryColor(), isEnabled(), press_.value(), [&](QPainter& painter) {
        if (hover_.value() > 0) {
            QColor fill = primaryColor();
            fill.setAlphaF(float(HoverDownStyle::hoverTint * hover_.value()));
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(visible, HoverDownStyle::cornerRadius, HoverDownStyle::cornerRadius);
        }
        if (content_) {
            QPainterPath clip;
            clip.addRoundedRect(visible, HoverDownStyle::cornerRadius, HoverDownStyle::cornerRadius);
            painter.save();
            painter.setClipPath(clip);
            content_(painter, visible);
            painter.restore();
        }
    });
}

SubtleHeaderButton::SubtleHeaderButton(QWidget* parent) : SubtleHeaderControl(parent) {
    setFixedSize(44, 44);
}

QRectF SubtleHeaderButton::visibleRect() const {
    return QRectF(HoverDownStyle::band, HoverDownStyle::band, width() - 2 * HoverDownStyle::band,
                  height() - 2 * HoverDownStyle::band);
}

SubtleHeaderPill::SubtleHeaderPill(const QString& text, QWidget* parent) : SubtleHeaderControl(parent) {
    setText(text);
    setFixedHeight(44);
    content_ = [this](QPainter& p, const QRectF& area) { paintText(p, area); };
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

int SubtleHeaderPill::labelWidth() const {
    const QFontMetricsF metrics(font());
    double w = metrics.horizontalAdvance(text());
    if (dot_) w += 8 + 6;
    return int(std::ceil(w));
}

QSize SubtleHeaderPill::sizeHint() const { return {labelWidth() + 20, 44}; }

QRectF SubtleHeaderPill::visibleRect() const {
    return QRectF(0, HoverDownStyle::band, width(), height() - 2 * HoverDownStyle::band);
}

void SubtleHeaderPill::setLabelText(const QString& text) {
    if (text == this->text()) return;
    setText(text);
    updateGeometry();
}

void SubtleHeaderPill::setDot(std::optional<QColor> dot) {
    dot_ = dot;
    updateGeometry();
    update();
}

void SubtleHeaderPill::setLabelColor(const QColor& color) {
    labelColor_ = color;
    update();
}

void SubtleHeaderPill::paintText(QPainter& p, const QRectF& area) const {
    double x = area.left() + 10;
    if (dot_) {
        p.setPen(Qt::NoPen);
        p.setBrush(*dot_);
        p.drawEllipse(QRectF(x, area.center().y() - 4, 8, 8));
        x += 8 + 6;
    }
    p.setPen(labelColor_ ? *labelColor_ : palette().color(QPalette::ButtonText));
    p.setFont(font());
    p.drawText(QRectF(x, area.top(), area.right() - x, area.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace quillora::library

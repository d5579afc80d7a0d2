#include "quillora/ai/AIHeaderStatus.h"

#include <QAccessible>
#include <QFontMetrics>
#include <QPainter>

namespace quillora::ai {

AIHeaderStatus::AIHeaderStatus(AIConnection& connection, QWidget* parent) : QWidget(parent), connection_(connection) {
    poll_.setInterval(3000);
    connect(&poll_, &QTimer::timeout, this, [this] { connection_.reloadSessions(); });
    connect(&connection_, &AIConnection::changed, this, [this] { refresh(); });
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    setFont(f);
    refresh();
}

bool AIHeaderStatus::isConnected() const { return connected_; }

void AIHeaderStatus::refresh() {
    const bool now = !connection_.sessions().empty();
    setAccessibleName(now ? QStringLiteral("AI connected") : QStringLiteral("Connect your AI app"));
    setToolTip(accessibleName());
    if (now != connected_) {
        connected_ = now;
        update();
        emit connectedChanged(now);
    }
}

void AIHeaderStatus::showEvent(QShowEvent*) {
    connection_.reloadSessions();
    poll_.start();
}

void AIHeaderStatus::hideEvent(QHideEvent*) { poll_.stop(); }

QSize AIHeaderStatus::sizeHint() const {
    const QFontMetrics m(font());
    return {5 + 5 + m.horizontalAdvance(QStringLiteral("AI")) + 2, std::max(m.height(), 12)};
}

void AIHeaderStatus::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The indicator sits in the gallery header, on the panel's dark glass, where "primary" is white
    // and "secondary" white at 63 %: the desktop's palette (dark text on a light window) would leave
    // a dark grey word on dark.
    const QColor text = primaryInk;
    QColor dot = connected_ ? QColor(52, 199, 89) : secondaryInk;
    if (!connected_) dot.setAlphaF(secondaryInk.alphaF() * 0.5f);
    const QFontMetrics m(font());
    const int cy = height() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(QRectF(0, cy - 2.5, 5, 5));
    QColor label = text;
    label.setAlphaF(0.8f);
    p.setPen(label);
    p.drawText(QPointF(10, cy + (m.ascent() - m.descent()) / 2.0), QStringLiteral("AI"));
}

} // namespace quillora::ai

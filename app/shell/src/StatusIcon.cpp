/*
 * Draws one nib icon in code at six pixel sizes, dark ink for light panels and light ink for dark
 * ones. The shape is given once on a 32-unit grid and scaled, so at 16 pixels the 1.6-wide slit
 * becomes 0.8 pixels.
 */
#include "quillora/shell/StatusIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quillora::shell {

QIcon statusIcon(bool darkPanel) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 32.0, size / 32.0);
        const QColor ink = darkPanel ? QColor(245, 245, 247) : QColor(13, 13, 15);
        // Nib: a leaf shape from the lower left to the upper right with a slit.
        QPainterPath nib;
        nib.moveTo(5, 27);
        nib.cubicTo(8, 14, 16, 6, 28, 4);
        nib.cubicTo(26, 16, 18, 24, 5, 27);
        p.fillPath(nib, ink);
        p.setPen(QPen(darkPanel ? QColor(40, 40, 44) : QColor(245, 245, 247), 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(9, 23), QPointF(20, 12));
        // End painting here, so that the icon takes a finished pixmap no painter still holds.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace quillora::shell

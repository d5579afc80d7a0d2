// The brand kit's font and the pieces drawn in code (keycap, mark).
#include "quillora/shell/BrandKit.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace quillora::shell {

QString brand::fontFamily() {
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/brand/fonts/DejaVuSans.ttf"));
        QFontDatabase::addApplicationFont(QStringLiteral(":/brand/fonts/DejaVuSans-Bold.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("DejaVu Sans") : families.first();
    }();
    return family;
}

QFont brand::font(double size, int weight, int width) {
    QFont f(fontFamily());
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 1, 1000)));
    if (width != 100) f.setStretch(width);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QSizeF brand::keycapSize(const QString& label) {
    const QFontMetricsF m(font(11, 600));
    return QSizeF(std::max(20.0, m.horizontalAdvance(label) + 10), 20);
}

void brand::drawKeycap(QPainter& p, const QRectF& rect, const QString& label) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 56), 0.5));
    p.setBrush(QColor(255, 255, 255, 36));
    p.drawRoundedRect(rect.adjusted(0.25, 0.25, -0.25, -0.25), 5, 5);
    p.setPen(QColor(255, 255, 255, 230));
    p.setFont(font(11, 600));
    p.drawText(rect, Qt::AlignCenter, label);
    p.restore();
}

void brand::drawMark(QPainter& p, const QRectF& rect) {
    // The mark: a white rounded tile holding an ink quill nib that forms a "Q" with its tail.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(rect.width(), rect.height());
    const QRectF tile(rect.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(tile, side * 0.24, side * 0.24);
    const QRectF ring = tile.adjusted(side * 0.2, side * 0.2, -side * 0.2, -side * 0.2);
    p.setPen(QPen(ink, side * 0.12, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring);
    p.drawLine(QPointF(ring.center().x() + side * 0.08, ring.center().y() + side * 0.08),
               QPointF(ring.right() + side * 0.06, ring.bottom() + side * 0.06));
    p.setPen(Qt::NoPen);
    p.setBrush(red);
    p.drawEllipse(QPointF(ring.center()), side * 0.07, side * 0.07);
    p.restore();
}

} // namespace quillora::shell

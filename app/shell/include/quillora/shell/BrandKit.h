#pragma once
// The brand kit shared by the toast and the status icon's feedback.
#include <QColor>
#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

namespace quillora::shell {

// The brand kit: the bundled font (DejaVu Sans stands in for the brand face, shipped with its
// licence), its colours, and the keycap and mark drawn in code.
namespace brand {
inline const QColor ink{13, 13, 15};
inline const QColor red{255, 59, 48};
inline const QColor cardFill{12, 12, 14};
// `size` in points, `weight` on the 100-1000 axis, `width` in percent of normal.
QFont font(double size, int weight, int width = 100);
QString fontFamily();
QSizeF keycapSize(const QString& label);
void drawKeycap(QPainter& painter, const QRectF& rect, const QString& label);
void drawMark(QPainter& painter, const QRectF& rect);
} // namespace brand

} // namespace quillora::shell

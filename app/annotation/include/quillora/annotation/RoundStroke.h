#pragma once
// Strokes with round caps and round joins (pen strokes, marker strokes, arrow shafts, note
// leaders) rasterised as the union of the capsules of their segments: a pixel's coverage is how
// far its centre lies inside the stroke's outer edge, clamped to one pixel. QPainter's stroker
// builds a self-overlapping outline that its anti-aliased rasteriser then walks cell by cell; a
// long freehand stroke costs it milliseconds, the capsules a fraction of that, at every scale.
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRect>

#include <cstdint>
#include <vector>

namespace quillora::annotation {

// Coverage (0 to 255) of the pixels of `rect`, row by row.
struct CoverageMask {
    QRect rect;
    std::vector<std::uint8_t> coverage;
    bool isEmpty() const { return rect.isEmpty(); }
    std::uint8_t at(int x, int y) const {
        return coverage[size_t(y - rect.top()) * size_t(rect.width()) + size_t(x - rect.left())];
    }
};

// Below this width (device pixels) a stroke is left to QPainter, whose area coverage is what
// gives hairlines their faint weight.
inline constexpr double roundStrokeMinimumWidth = 1.5;

// The coverage of polylines (device pixels) stroked at `width` with round caps and joins, for the
// pixels inside `limit` only. A polyline of one point is a dot.
CoverageMask rasterizeRoundStroke(const std::vector<std::vector<QPointF>>& polylines, double width,
                                  const QRect& limit);

// Source-over of `color` (straight alpha, further multiplied by `opacity`) through the mask onto a
// premultiplied ARGB32 image whose pixel (0, 0) is device pixel `origin`.
void blendCoverage(QImage& target, QPoint origin, const CoverageMask& mask, const QColor& color, double opacity);
// The mask as a premultiplied ARGB32 image of `color` (for composition modes other than source-over).
QImage coverageImage(const CoverageMask& mask, const QColor& color);

} // namespace quillora::annotation

#pragma once
// Draws what a backdrop needs: the canvas painted with its fill with the card's soft shadow, and the
// card mask (black, the card's rounded rectangle white). The compositor converts both once per
// backdrop and source size; the viewer draws the same background behind its player.
#include "quillora/recordingcore/VideoBackdrop.h"

#include <QImage>
#include <QPainter>
#include <QRectF>

#include <functional>
#include <optional>

namespace quillora::exporting {

struct BackdropRenderer {
    // Paints `rect` (painter coordinates, y down) with the fill: plain, or a gradient from the
    // top-left to the bottom-right corner with its colours evenly spaced.
    static void drawFill(const recordingcore::VideoBackdrop& backdrop, QPainter& painter, const QRectF& rect);
    // The canvas with the card's shadow, `scale` device pixels per layout pixel (ARGB32 premultiplied).
    // `cancelled` is asked between the steps of the shadow; none once it answers true.
    static std::optional<QImage> renderBackground(const recordingcore::VideoBackdrop& backdrop,
                                                  const recordingcore::VideoBackdrop::Layout& layout, double scale,
                                                  const std::function<bool()>& cancelled = {});
    // Greyscale, layout size: white inside the card's rounded rectangle, black elsewhere.
    static std::optional<QImage> renderMask(const recordingcore::VideoBackdrop::Layout& layout);
    // The card rectangle in image coordinates (origin top-left, y down).
    static QRectF cardRectInImage(const recordingcore::VideoBackdrop::Layout& layout, double scale = 1);
};

} // namespace quillora::exporting

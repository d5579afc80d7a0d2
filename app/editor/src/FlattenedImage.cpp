#include "quillora/editor/FlattenedImage.h"

#include "quillora/annotation/QtPainter.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/RegionAnnotations.h"

#include <QBuffer>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::editor {

std::optional<Rect> canvasContentBounds(const canvas::CanvasController& canvas) {
    const auto crop = canvas.cropRect();
    Rect base = crop ? crop->standardized() : canvas.imageRect().standardized();
    const bool baseEmpty = base.isEmpty();
    if (baseEmpty) base = Rect::null();
    // What the crop clips stays out; whatever was drawn after the crop widens the picture.
    UuidSet clipped;
    if (crop) {
        if (const auto& stored = canvas.croppedAnnotationIDs()) clipped = *stored;
        else clipped = annotationIDsHiddenByCrop(canvas.annotations(), canvas.imageRect(), *crop);
    }
    Rect bounds = base;
    for (const auto& a : canvas.annotations()) {
        if (as<SpotlightAnnotation>(a) || clipped.count(a->id())) continue;
        const Rect b = a->bounds().standardized();
        if (b.isNull() || b.isEmpty()) continue;
        bounds = bounds.united(b);
    }
    if (bounds.isNull()) return std::nullopt;
    if (baseEmpty || !(bounds == base)) bounds = bounds.insetBy(-20, -20);
    const Size canvasSize = canvas.canvasSize();
    bounds = bounds.intersection(Rect(0, 0, canvasSize.width, canvasSize.height));
    if (bounds.isNull() || bounds.isEmpty()) return std::nullopt;
    return bounds;
}

bool canvasHasContent(const canvas::CanvasController& canvas) {
    if (canvas.backgroundImage()) return true;
    if (!canvas.annotations().empty() || canvas.editingAnnotation()) return true;
    if (const auto& editor = canvas.textEditor()) {
        for (char c : editor->text)
            if (!std::isspace(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

namespace {

// The raster painter's coordinates stop at 32767 pixels a side: a taller or wider picture (a long
// scrolling capture) is painted tile by tile, each tile an image over the output's own memory, so
// nothing is copied and every pixel is drawn by the same code as in a picture that fits.
constexpr int kMaxPaintSide = 32767;

void paintTile(const canvas::CanvasController& canvas, const QImage& background, QImage& tile,
               const QTransform& transform) {
    const Rect imageRect = canvas.imageRect();
    if (!background.isNull() && imageRect.width() > 0) {
        QPainter p(&tile);
        p.setTransform(transform);
        if (auto crop = canvas.cropRect()) {
            Rect c = crop->standardized();
            p.setClipRect(QRectF(c.minX(), c.minY(), c.width(), c.height()));
        }
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(imageRect.minX(), imageRect.minY(), imageRect.width(), imageRect.height()), background);
    }
    annotation::QtPainter painter(tile, transform);
    const auto& list = canvas.annotations();
    // Exact kinds: blur first, then spotlight, then every other annotation, each in list order.
    for (int pass = 0; pass < 3; ++pass) {
        for (const auto& a : list) {
            const auto& type = typeid(*a);
            const int kind = type == typeid(BlurAnnotation) ? 0 : type == typeid(SpotlightAnnotation) ? 1 : 2;
            if (kind != pass) continue;
            // An annotation the crop cuts stays inside it even where the bitmap's whole-pixel
            // size reaches past a fractional crop edge.
            const auto clip = canvas.cropClipRect(*a, true);
            painter.save();
            if (clip) painter.clipToRect(*clip);
            canvas.drawAnnotation(*a, painter, true);
            painter.restore();
        }
    }
}

} // namespace

std::optional<QImage> renderFlattenedImage(const canvas::CanvasController& canvas, const QImage& background,
                                           double scale, const QColor& fill) {
    return detail::renderFlattenedImageTiled(canvas, background, scale, fill, kMaxPaintSide);
}

namespace detail {

std::optional<QImage> renderFlattenedImageTiled(const canvas::CanvasController& canvas, const QImage& background,
                                                double scale, const QColor& fill, int maxTileSide) {
    const auto bounds = canvasContentBounds(canvas);
    if (!bounds) return std::nullopt;
    const Rect r = *bounds;
    const double w = std::ceil(scale * r.width()), h = std::ceil(scale * r.height());
    // A size that is not finite or does not fit a pixel count is a failed render; so is one whose
    // bytes cannot be allocated (QImage comes back null).
    constexpr double maxSide = std::numeric_limits<int>::max() / 4;
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > maxSide || h > maxSide) return std::nullopt;
    // Over an opaque fill the picture stays opaque whatever is drawn on it: it is kept without an
    // alpha channel, so a save encodes its bytes where they lie instead of converting them into a
    // copy first (each fresh copy of a long capture's pixels costs about a second).
    QImage out(int(w), int(h), fill.alpha() == 255 ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    if (out.isNull()) return std::nullopt;
    out.fill(fill);

    QTransform transform;
    transform.scale(scale, scale);
    transform.translate(-r.minX(), -r.minY());
    const int side = std::clamp(maxTileSide, 1, kMaxPaintSide);
    // Each tile is an image over the output's own memory in the annotation painter's format: over an
    // opaque fill those are the very bytes of the opaque picture (alpha 255), so the painter draws
    // straight into it instead of converting it into a copy first.
    uchar* bits = out.bits();
    const qsizetype stride = out.bytesPerLine();
    constexpr int bytesPerPixel = 4;
    for (int top = 0; top < out.height(); top += side) {
        for (int left = 0; left < out.width(); left += side) {
            QImage tile(bits + top * stride + qsizetype(left) * bytesPerPixel, std::min(side, out.width() - left),
                        std::min(side, out.height() - top), stride, QImage::Format_ARGB32_Premultiplied);
            tile.setDotsPerMeterX(out.dotsPerMeterX());
            tile.setDotsPerMeterY(out.dotsPerMeterY());
            paintTile(canvas, background, tile, transform * QTransform::fromTranslate(-left, -top));
        }
    }
    return out;
}

} // namespace detail

QByteArray encodePNG(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
    return bytes;
}

} // namespace quillora::editor

#pragma once
// One flattened bitmap of a canvas: the image (clipped to an applied crop) and every annotation
// at the image's own pixel density. Saving, Save As, copying and sending all hand on this bitmap.
#include "quillora/canvas/CanvasController.h"

#include <QImage>
#include <optional>

namespace quillora::editor {

// The area a flattened image covers: the applied crop, else the image with every visible
// annotation except spotlights (grown by 20 pt when annotations reach past the image, clipped to
// the canvas); none when that is empty (a whiteboard without annotations).
std::optional<Rect> canvasContentBounds(const canvas::CanvasController& canvas);

// Whether the canvas holds an image, an annotation or text being typed.
bool canvasHasContent(const canvas::CanvasController& canvas);

// Renders the canvas's content bounds at `scale` pixels per canvas point over `fill`. Blur and
// spotlight annotations go below the others; annotations an applied crop cuts are clipped to it.
// None when there is nothing to render or the size is not a usable pixel count.
std::optional<QImage> renderFlattenedImage(const canvas::CanvasController& canvas, const QImage& background,
                                           double scale, const QColor& fill);

namespace detail {
// The same render painted in tiles of at most `maxTileSide` pixels a side (the public render
// tiles only what the raster painter cannot paint in one piece); a smaller side lets a test hold
// the tiled render against the one-piece render of the same canvas.
std::optional<QImage> renderFlattenedImageTiled(const canvas::CanvasController& canvas, const QImage& background,
                                                double scale, const QColor& fill, int maxTileSide);
} // namespace detail

// PNG bytes of an image; empty when encoding fails.
QByteArray encodePNG(const QImage& image);

} // namespace quillora::editor

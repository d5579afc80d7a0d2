#include "quillora/editor/SaveRender.h"

#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/Scheduler.h"
#include "quillora/editor/AnnotationState.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/ViewerDisplay.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/RgbaImage.h"

#include <QFile>

namespace quillora::editor {

QColor toQColor(const Color& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

QImage readFullOriginal(const std::optional<Bytes>& stored, const std::optional<std::filesystem::path>& file) {
    QImage full;
    if (stored) full = decodeFullCapture(*stored);
    if (full.isNull() && file) {
        QFile f(QString::fromStdString(file->string()));
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            full = decodeFullCapture(Bytes(bytes.begin(), bytes.end()));
        }
    }
    return full;
}

namespace {

// The full pixels of encoded bytes, held once: the canvas's picture and the QImage the render draws
// share them (a tall capture's pixels run to hundreds of megabytes; a copy cost as much as the
// decode).
std::shared_ptr<const platform::RgbaImage> fullPixels(const Bytes& bytes) {
    if (!platform::readImageInfo(bytes.data(), bytes.size())) {
        const QImage other = decodeFullCapture(bytes);
        return other.isNull() ? nullptr : std::make_shared<const platform::RgbaImage>(toRgbaImage(other));
    }
    auto decoded = platform::decodeImageThumbnail(bytes.data(), bytes.size(), 1 << 30);
    return decoded ? std::make_shared<const platform::RgbaImage>(std::move(*decoded)) : nullptr;
}

std::shared_ptr<const platform::RgbaImage> readFullOriginalPixels(const std::optional<Bytes>& stored,
                                                                  const std::optional<std::filesystem::path>& file) {
    std::shared_ptr<const platform::RgbaImage> pixels;
    if (stored) pixels = fullPixels(*stored);
    if (!pixels && file) {
        QFile f(QString::fromStdString(file->string()));
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            pixels = fullPixels(Bytes(bytes.begin(), bytes.end()));
        }
    }
    return pixels;
}

// A QImage over pixels it shares.
QImage viewOf(const std::shared_ptr<const platform::RgbaImage>& pixels) {
    auto* held = new std::shared_ptr<const platform::RgbaImage>(pixels);
    return QImage(pixels->pixels.data(), pixels->width, pixels->height, static_cast<qsizetype>(pixels->stride()),
                  QImage::Format_RGBA8888,
                  [](void* p) { delete static_cast<std::shared_ptr<const platform::RgbaImage>*>(p); }, held);
}

} // namespace

std::optional<QImage> renderSaved(SaveRender& render) {
    QImage original = render.original;
    std::shared_ptr<const platform::RgbaImage> pixels;
    if (original.isNull() && render.needsOriginal) {
        pixels = readFullOriginalPixels(render.document.originalImageData, render.originalFile);
        if (!pixels) throw OriginalUnavailable();
        original = viewOf(pixels);
    }
    if (render.storeOriginalInDocument && !render.document.originalImageData && !original.isNull()) {
        const QByteArray png = encodePNG(original);
        if (png.isEmpty()) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
        render.document.originalImageData = Bytes(png.begin(), png.end());
    }
    // The preferences and defaults only steer drawing; a render needs none, and the save thread
    // must not share the GUI's. Its timers never fire: a render schedules nothing it waits for.
    auto state = AnnotationState::make(render.whiteboard, nullptr, nullptr, nullptr);
    canvas::CanvasController offscreen(state, std::make_shared<canvas::ManualScheduler>());
    const EditableImageDocument& document = render.document;
    if (!original.isNull())
        offscreen.setImage(pixels ? pixels : std::make_shared<const platform::RgbaImage>(toRgbaImage(original)),
                           document.canvasSize, document.imageRect);
    else
        offscreen.setImage(nullptr, document.canvasSize, Rect());
    offscreen.restore(document);
    const Rect r = offscreen.imageRect();
    // An image renders at its own pixels; a page without one at the density its document keeps.
    const double pageScale = document.pixelScale > 0 ? document.pixelScale : 1.0;
    const double scale = !original.isNull() && r.width() > 0 ? original.width() / r.width() : pageScale;
    const QColor fill = render.fill ? *render.fill : toQColor(offscreen.canvasColor);
    return renderFlattenedImage(offscreen, original, scale, fill);
}

} // namespace quillora::editor

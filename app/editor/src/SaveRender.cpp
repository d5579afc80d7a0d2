#include "quillora/editor/SaveRender.h"

#include "quillora/canvas/CanvasController.h"
#include "quillora/canvas/Scheduler.h"
#include "quillora/editor/AnnotationState.h"
#include "quillora/editor/DocumentStoreAdapter.h"
#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/ViewerDisplay.h"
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

std::optional<QImage> renderSaved(SaveRender& render) {
    QImage original = render.original;
    if (original.isNull() && render.needsOriginal) {
        original = readFullOriginal(render.document.originalImageData, render.originalFile);
        if (original.isNull()) throw OriginalUnavailable();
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
        offscreen.setImage(std::make_shared<platform::RgbaImage>(toRgbaImage(original)), document.canvasSize,
                           document.imageRect);
    else
        offscreen.setImage(nullptr, document.canvasSize, Rect());
    offscreen.restore(document);
    const Rect r = offscreen.imageRect();
    const double scale = !original.isNull() && r.width() > 0 ? original.width() / r.width() : 1.0;
    const QColor fill = render.fill ? *render.fill : toQColor(offscreen.canvasColor);
    return renderFlattenedImage(offscreen, original, scale, fill);
}

} // namespace quillora::editor

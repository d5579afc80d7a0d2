#include "quillora/editor/DocumentStoreAdapter.h"

#include "quillora/editor/ImageWriting.h"

#include <cstring>

namespace quillora::editor {

platform::RgbaImage toRgbaImage(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    platform::RgbaImage out(rgba.width(), rgba.height());
    for (int y = 0; y < rgba.height(); ++y) std::memcpy(out.row(y), rgba.constScanLine(y), out.stride());
    return out;
}

QImage toQImage(const platform::RgbaImage& image) {
    return QImage(image.pixels.data(), image.width, image.height, static_cast<qsizetype>(image.stride()),
                  QImage::Format_RGBA8888)
        .copy();
}

void DocumentStoreAdapter::save(const EditableImageDocument& document, const QImage& flattened,
                                const std::filesystem::path& imageFile) {
    if (flattened.isNull()) throw ImageWriteError(ImageWriteError::Case::encodingFailed);
    // An opaque picture (what a render over an opaque colour gives) is encoded where it lies: its
    // bytes are blue, green, red and an unused fourth.
    if (flattened.format() == QImage::Format_RGB32) {
        const platform::RgbaView view{flattened.constBits(), flattened.width(), flattened.height(),
                                      static_cast<size_t>(flattened.bytesPerLine()), true, true};
        store_.save(document, view, imageFile);
        return;
    }
    store_.save(document, toRgbaImage(flattened), imageFile);
}

} // namespace quillora::editor

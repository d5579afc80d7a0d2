#include "quillora/library/PasteableImage.h"

#include "quillora/capture/ImageEncoding.h"
#include "quillora/scrolling/LongCapturePolicy.h"

namespace quillora::library {

// One policy for every long image on the clipboard: the stitching engine's, in Qt's terms here.
bool PasteableImage::isLong(int width, int height) { return scrolling::PasteableImage::isLong(width, height); }

std::optional<PasteableImage::Result> PasteableImage::make(const QImage& image) {
    auto copy = capture::pasteableCopyOf(image);
    if (!copy) return std::nullopt;
    return Result{QByteArray(reinterpret_cast<const char*>(copy->png.data()), static_cast<qsizetype>(copy->png.size())),
                  copy->image.width(), copy->image.height()};
}

} // namespace quillora::library

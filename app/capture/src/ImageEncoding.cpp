/*
 * Turns pictures into PNG bytes or plain RGBA rows, and makes the reduced copy of a long capture
 * that goes to the clipboard. The encoder reads the common 32-bit layouts in place, and other
 * formats are converted first. The reduced copy passes through the RGBA form and comes back both
 * as a picture and as its PNG.
 */
#include "quillora/capture/ImageEncoding.h"

#include "quillora/scrolling/LongCapturePolicy.h"

#include <cstring>

#include "quillora/platform/PngCodec.h"

namespace quillora::capture {

std::vector<std::uint8_t> encodePngImage(const QImage& image, const platform::PngEncodeOptions& options) {
    using platform::RgbaView;
    // The first flag is true for layouts with blue first, the second for those whose fourth byte
    // is padding rather than alpha.
    switch (image.format()) {
    case QImage::Format_RGB32: // B, G, R, X in memory: a screen grab as it came
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), true, true}, options);
    case QImage::Format_ARGB32:
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), true, false}, options);
    case QImage::Format_RGBA8888:
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), false, false}, options);
    case QImage::Format_RGBX8888:
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), false, true}, options);
    default: {
        // PNG stores straight alpha; premultiplied and other formats are converted first.
        QImage converted = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
        return encodePngImage(converted, options);
    }
    }
}

platform::RgbaImage rgbaImageOf(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    platform::RgbaImage out(rgba.width(), rgba.height());
    // The length is the destination's stride, which must not exceed a source row of four bytes per
    // pixel.
    for (int y = 0; y < rgba.height(); ++y) std::memcpy(out.row(y), rgba.constScanLine(y), out.stride());
    return out;
}

// Empty for a picture that is not long or cannot be reduced; copyImageToPasteboard then encodes
// the picture it was given.
std::optional<PasteableCopy> pasteableCopyOf(const QImage& image) {
    if (image.isNull() || !scrolling::PasteableImage::isLong(image.width(), image.height())) return std::nullopt;
    auto reduced = scrolling::PasteableImage::make(rgbaImageOf(image));
    if (!reduced) return std::nullopt;
    // Decoded from the reduced PNG itself, so picture and bytes show the same pixels.
    QImage picture = QImage::fromData(reduced->png.data(), static_cast<int>(reduced->png.size()), "PNG");
    if (picture.isNull()) return std::nullopt;
    return PasteableCopy{std::move(picture), std::move(reduced->png)};
}

} // namespace quillora::capture

#include "quillora/capture/ImageEncoding.h"

#include "quillora/platform/PngCodec.h"

namespace quillora::capture {

std::vector<std::uint8_t> encodePngImage(const QImage& image) {
    using platform::RgbaView;
    switch (image.format()) {
    case QImage::Format_RGB32: // B, G, R, X in memory: a screen grab as it came
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), true, true});
    case QImage::Format_ARGB32:
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), true, false});
    case QImage::Format_RGBA8888:
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), false, false});
    case QImage::Format_RGBX8888:
        return platform::encodePng(RgbaView{image.constBits(), image.width(), image.height(),
                                            static_cast<size_t>(image.bytesPerLine()), false, true});
    default: {
        // PNG stores straight alpha; premultiplied and other formats are converted first.
        QImage converted = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
        return encodePngImage(converted);
    }
    }
}

} // namespace quillora::capture

#include "quillora/library/PasteableImage.h"

#include <QBuffer>
#include <algorithm>
#include <cmath>

namespace quillora::library {

bool PasteableImage::isLong(int width, int height) {
    const int longSide = std::max(width, height);
    const int shortSide = std::min(width, height);
    return longSide > 8000 || (longSide >= 4000 && longSide >= 4 * shortSide);
}

std::optional<PasteableImage::Result> PasteableImage::make(const QImage& image) {
    if (image.isNull() || !isLong(image.width(), image.height())) return std::nullopt;
    const double w = image.width(), h = image.height();
    const double scale = std::min({8000.0 / std::max(w, h), std::sqrt(32'000'000.0 / (w * h)), 1.0});
    int width = std::max(1, static_cast<int>(std::floor(w * scale)));
    int height = std::max(1, static_cast<int>(std::floor(h * scale)));
    std::optional<Result> last;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const QImage scaled = (width == image.width() && height == image.height())
                                  ? image
                                  : image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (scaled.isNull()) return last;
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!scaled.save(&buffer, "PNG")) return last;
        last = Result{png, width, height};
        if (png.size() <= 3'750'000) break;
        width = std::max(1, static_cast<int>(std::floor(width * 0.8)));
        height = std::max(1, static_cast<int>(std::floor(height * 0.8)));
    }
    return last;
}

} // namespace quillora::library

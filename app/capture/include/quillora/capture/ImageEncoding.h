#pragma once
// PNG bytes of a QImage through the project's fast encoder, without converting screen grabs.
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/RgbaImage.h"

#include <QImage>
#include <optional>
#include <cstdint>
#include <vector>

namespace quillora::capture {

std::vector<std::uint8_t> encodePngImage(const QImage& image, const platform::PngEncodeOptions& options = {});

// Straight (not premultiplied) RGBA pixels of `image`, for the Qt-free image code.
platform::RgbaImage rgbaImageOf(const QImage& image);

// What a long capture puts on the clipboard: the reduced PNG that other programs can paste and
// its picture; none for an image that is not long.
struct PasteableCopy {
    QImage image;
    std::vector<std::uint8_t> png;
};
std::optional<PasteableCopy> pasteableCopyOf(const QImage& image);

} // namespace quillora::capture

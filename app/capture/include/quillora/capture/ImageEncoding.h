#pragma once
// PNG bytes of a QImage through the project's fast encoder, without converting screen grabs.
#include <QImage>
#include <cstdint>
#include <vector>

namespace quillora::capture {

std::vector<std::uint8_t> encodePngImage(const QImage& image);

} // namespace quillora::capture

#pragma once
// Images of known text drawn with the bundled DejaVu Sans through Qt's offscreen painter.
#include "quillora/platform/RgbaImage.h"

#include <string>
#include <vector>

namespace quillora::ocr::testing {

struct TextRow {
    std::string text;
    int x = 0;
    int baseline = 0;
};

// Black text at `pixelSize` on white (or white on black when `inverted`).
platform::RgbaImage renderText(int width, int height, const std::vector<TextRow>& rows, int pixelSize,
                               bool inverted = false);

} // namespace quillora::ocr::testing

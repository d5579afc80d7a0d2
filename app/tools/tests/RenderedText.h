#pragma once
// Images of known text drawn with the bundled font, shared with the text-recognition tests.
#include "quillora/ocr/testing/RenderedText.h"

namespace quillora::tools::testing {
using ocr::testing::renderText;
using ocr::testing::TextRow;
} // namespace quillora::tools::testing

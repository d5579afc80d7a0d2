#pragma once
// The three small colour operations the highlighter and the text editor use.
#include "quillora/editor/Color.h"

namespace quillora::canvas {

// Equal red, green, blue and alpha (every canvas colour is already sRGB).
bool sameRGBAColor(const editor::Color& a, const editor::Color& b);
// The highlighter's colour for a chosen colour: its tint, alpha 1.
editor::Color highlighterInkColor(const editor::Color& color);
// Black or white text for a bubble of that colour.
editor::Color autoContrastTextColor(const editor::Color& color);

} // namespace quillora::canvas

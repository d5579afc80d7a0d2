#include "support/ToolSupport.h"

#include "quillora/highlight/HighlightColors.h"

namespace quillora::tools {

Color highlighterInkColor(const Color& color) {
    auto rgb = highlight::highlightTintComponents(color.red, color.green, color.blue);
    return Color::srgb(rgb[0], rgb[1], rgb[2], 1);
}

double highlighterWidth(double stateWidth) { return std::clamp(stateWidth * 3, 8.0, 42.0); }

} // namespace quillora::tools

#pragma once
// Highlight tints that read well on light and dark backgrounds. The fill, underlay and band
// drawing themselves are the annotation model's (HighlightPainting.h); these add the mode choice,
// the grey test and the hover tint.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/Color.h"
#include "quillora/editor/HighlightPainting.h"

#include <array>
#include <optional>

namespace quillora::highlight {

using editor::HighlightBlendMode;
using RGB = std::array<double, 3>;

HighlightBlendMode forLuminance(double luminance);
editor::BlendMode cgBlendMode(HighlightBlendMode mode);
std::optional<double> greyLevel(const editor::Color& color);
RGB highlightTintComponents(double red, double green, double blue);

std::optional<std::pair<editor::Color, double>> modeUnderlayColor(HighlightBlendMode mode);
RGB compositedOverWhite(double red, double green, double blue, double alpha);
RGB hsvComponents(double red, double green, double blue);  // hue 0...1, saturation, value
RGB rgbFromHSV(double hue, double saturation, double value);
RGB luminanceBalanced(double red, double green, double blue, double luminance);

using editor::drawHighlightBands;
using editor::highlightFillColor;
using editor::highlightShadowColor;

} // namespace quillora::highlight

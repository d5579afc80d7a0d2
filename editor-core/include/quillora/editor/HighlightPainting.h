#pragma once
// Highlight colours, blend modes, band merging and band painting, shared by the highlight
// annotations and the highlighter's preview.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/Painter.h"

#include <optional>
#include <vector>

namespace quillora::editor {

struct HighlightFill {
    Color color;
    BlendMode blendMode;
    double alpha;
};

struct HighlightShadow {
    Color color;
    double alpha;
};

// A colour is grey when its first three components differ by less than 0.04; its lightness is
// then their mean. The one grey test of every highlight.
std::optional<double> greyLightness(const Color& color);

HighlightFill highlightFillColor(const Color& color, HighlightBlendMode mode);
std::optional<HighlightShadow> highlightShadowColor(const Color& color, HighlightBlendMode mode);
void drawHighlightBands(const Color& color, HighlightBlendMode mode, Painter& painter, bool withShadow,
                        const Rect& rect, double padX, double padY);
std::vector<Rect> mergeBandsForDrawing(const std::vector<Rect>& bands, double padX, double padY);
std::vector<Rect> offsetBands(const std::vector<Rect>& bands, double dx, double dy);
std::vector<Rect> remapBands(const std::vector<Rect>& bands, const Rect& from, const Rect& to);
Rect unionOfBands(const std::vector<Rect>& bands);

} // namespace quillora::editor

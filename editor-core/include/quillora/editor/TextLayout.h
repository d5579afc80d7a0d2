#pragma once
// Note text layout: word wrapping into a width, with line fragments and baselines. The font
// itself (metrics and advances) comes from a TextLayoutEngine; the app installs one over the
// bundled font, and a built-in engine with that font's proportions serves code without Qt.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/Geometry.h"
#include "quillora/editor/Painter.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::editor {

struct FontMetrics {
    double ascender = 0;   // above the baseline, positive
    double descender = 0;  // below the baseline, negative
    double capHeight = 0;
    double lineHeight = 0; // the font's default line height
};

class TextLayoutEngine {
public:
    virtual ~TextLayoutEngine() = default;
    virtual FontMetrics metrics(const Font& font) const = 0;
    virtual double advance(std::string_view text, const Font& font) const = 0;
};

// The engine used by notes and counters; never null.
const TextLayoutEngine& textLayoutEngine();
void setTextLayoutEngine(std::shared_ptr<const TextLayoutEngine> engine); // null restores the built-in one

struct TextLine {
    std::string text; // without the line break and without trailing spaces
    double x = 0;     // left of the line within the box (after alignment)
    double top = 0;   // top of the line fragment
    double baseline = 0;
    double width = 0;
    double height = 0; // fragment height
};

struct TextLayout {
    std::vector<TextLine> lines;
    Rect usedRect;
    Font font;
};

// Lays `text` out in a box max(width, 1) wide; empty text and a trailing line break take a line.
TextLayout layoutText(std::string_view text, const Font& font, double width, NoteAlignment alignment,
                      double lineHeightMultiple = 1.15);

bool isLineBreakCharacter(std::string_view text, size_t index, size_t* length = nullptr);

} // namespace quillora::editor

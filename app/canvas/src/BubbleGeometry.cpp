// The sizes of the in-place text editor and the note built from its final frame.
#include "quillora/canvas/BubbleGeometry.h"

#include "quillora/canvas/CanvasController.h"
#include "quillora/editor/AnnotationListOperations.h"
#include "quillora/editor/TextLayout.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace quillora::canvas {

using namespace editor;

namespace {

constexpr double lineHeightMultiple = 1.15;

Font editorFont(double fontSize) { return Font{fontSize, FontWeight::medium}; }

// The length of the newline character at `i` (LF, VT, FF, CR, NEL, LS, PS), 0 for any other.
size_t newlineLength(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        return 3;
    return 0;
}

} // namespace

double widestBubbleLine(const std::string& text, double fontSize) {
    const auto& engine = textLayoutEngine();
    const Font font = editorFont(fontSize);
    const std::string_view all(text);
    double widest = 0;
    size_t start = 0;
    auto measure = [&](size_t end) {
        std::string_view line = all.substr(start, end - start);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!line.empty()) widest = std::max(widest, engine.advance(line, font));
    };
    for (size_t i = 0; i < all.size();) {
        if (size_t n = newlineLength(all, i)) {
            measure(i);
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    measure(all.size());
    return widest;
}

BubbleEditorGeometry openBubbleEditor(const BubbleEditorOpening& opening, Rect& containerFrame) {
    BubbleEditorGeometry g;
    const double fs = opening.fontSize;
    g.fontSize = fs;
    const FontMetrics metrics = textLayoutEngine().metrics(editorFont(fs));
    g.capHeight = metrics.capHeight;
    g.descender = std::abs(metrics.descender);
    g.horizontalPadding = 0.9 * g.capHeight;
    g.verticalPadding = 0.75 * g.capHeight;

    const bool hasGivenWidth = opening.givenWidth && std::isfinite(*opening.givenWidth) && *opening.givenWidth > 0;
    if (opening.editedBubble) {
        g.maxInnerWidth = std::max(opening.editedBubble->standardized().width() - 2 * g.horizontalPadding, 1.2 * fs);
    } else if (hasGivenWidth) {
        g.maxInnerWidth = std::max(*opening.givenWidth - 2 * g.horizontalPadding, 1.2 * fs);
    } else {
        g.maxInnerWidth = std::max(std::min({0.55 * opening.referenceWidth, 22 * fs, 440.0}), 12 * fs);
    }
    g.preservesExistingWidth = opening.editedBubble.has_value() || hasGivenWidth;
    if (opening.isArrowLabel) {
        const double typeHere = std::ceil(textLayoutEngine().advance("Type here", editorFont(fs)));
        g.minimumInnerWidth = std::max({typeHere, 24.0, 1.2 * fs});
    }
    if (opening.editedBubble) g.initialOuterHeight = opening.editedBubble->standardized().height();

    const double innerWidth = std::max({g.minimumInnerWidth, 24.0, 1.2 * fs});
    const double lineHeight = std::ceil(lineHeightMultiple * fs);
    g.textViewFrame = Rect(g.horizontalPadding, g.verticalPadding, innerWidth, lineHeight);
    const Point origin = opening.editedBubble ? opening.editedBubble->origin : opening.origin;
    containerFrame = Rect(origin, Size{2 * g.horizontalPadding + innerWidth, 2 * g.verticalPadding + lineHeight});
    return g;
}

Size relayoutBubbleEditor(BubbleEditorGeometry& g, const std::string& text) {
    const double fs = g.fontSize;
    const Font font = editorFont(fs);
    const double maxLine = widestBubbleLine(text, fs);
    double innerWidth = g.maxInnerWidth;
    if (!g.preservesExistingWidth && maxLine <= g.maxInnerWidth)
        innerWidth = std::max({g.minimumInnerWidth, 24.0, 1.2 * fs, std::ceil(maxLine)});

    // The text's lines in that width (an empty text, or one ending with a line break, counts a line).
    CalloutTextAttributes attributes{font, Color::black(), lineHeightMultiple, g.alignment};
    const TextLayout layout = layoutText(text, font, innerWidth, g.alignment, lineHeightMultiple);
    const CalloutTextMetrics m = calloutTextLayout(layout, attributes);

    const double cap = g.capHeight;
    const double needed = std::ceil(m.baselineSpan + cap + g.descender + 2 * 0.75 * cap);
    if (!g.retainedHeightAdjustment) g.retainedHeightAdjustment = g.initialOuterHeight ? *g.initialOuterHeight - needed : 0;
    const double outerHeight = std::max(needed + *g.retainedHeightAdjustment, cap);
    const double capTop = std::max((outerHeight - (m.baselineSpan + cap)) / 2, 0.75 * cap);

    g.caretBaselineOffset = m.firstBaseline;
    g.caretCapHeight = cap;
    g.textViewFrame = Rect(g.horizontalPadding, capTop - (m.firstBaseline - cap), innerWidth + 2, std::ceil(m.usedHeight));
    return Size{innerWidth + 2 * g.horizontalPadding, outerHeight};
}

BubbleAnchor labelOutlineFor(CalloutShape shape, Point origin, Size size, double fontSize, const Color& color,
                             Point arrowStart) {
    CalloutAnnotation note(origin, size, "", fontSize, color, std::nullopt, {}, TailStyle::straight, shape);
    return note.bubbleOutline(arrowStart);
}

Point labelOriginFor(const BubbleAnchor& outline, Size size) {
    return resizeBubbleOutline(outline, size.width, size.height);
}

// --- the open editor -------------------------------------------------------------------------------------

void CanvasController::relayoutTextEditor() {
    if (!textEditor_) return;
    auto& editor = *textEditor_;
    editor.size = relayoutBubbleEditor(editor.geometry, editor.text);
    // An arrow label grows away from the arrow: the edges that touched its start stay on it.
    if (editor.geometry.labelOutline) editor.origin = labelOriginFor(*editor.geometry.labelOutline, editor.size);
    setNeedsDisplay();
    // What the window offers may follow the text (a whiteboard's first note gives it content).
    host_->toolbarNeedsValidation();
}

// --- the committed note ---------------------------------------------------------------------------------

std::shared_ptr<CalloutAnnotation> CanvasController::layoutCallout(const AnnotationPtr& previous, const std::string& text,
                                                                   const Color& textColor, const Color& bubbleColor,
                                                                   Point origin, Size size, double fontSize) const {
    // The bubble is the editor container's frame as it was last laid out: no refit here, so the
    // committed note has exactly the bubble seen while typing.
    std::shared_ptr<CalloutAnnotation> note;
    if (auto edited = as<CalloutAnnotation>(previous)) {
        note = std::make_shared<CalloutAnnotation>(origin, size, text, fontSize, edited->color(),
                                                   edited->textColorOverride, edited->tailTargets, edited->tailStyle,
                                                   edited->shape);
        note->textAlignment = edited->textAlignment;
        note->arrowStrokeWidth = edited->arrowStrokeWidth;
        note->setId(edited->id());
    } else {
        const bool plainLabel = state_->calloutShape() == CalloutShape::plainLabel;
        // A text editor without a bubble (a plain label) passes a clear bubble colour.
        const Color color = plainLabel ? textColor : (bubbleColor.alpha > 0 ? bubbleColor : state_->currentColor());
        note = std::make_shared<CalloutAnnotation>(origin, size, text, fontSize, color, std::nullopt,
                                                   std::vector<Point>{}, TailStyle::straight,
                                                   plainLabel ? CalloutShape::plainLabel : CalloutShape::note);
        note->textAlignment = pendingLabelArrowID_ ? NoteAlignment::center : NoteAlignment::left;
    }
    note->setStrokeWidth(0);
    return note;
}

} // namespace quillora::canvas

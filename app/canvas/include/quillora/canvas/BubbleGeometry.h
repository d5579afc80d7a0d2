#pragma once
// Every size of the in-place text editor: the font and paddings when it opens, the
// width and height rules on every keystroke, and the outline that keeps an arrow label attached to
// its arrow while it grows. The note built at commit takes the container's final frame, so the
// bubble seen while typing is the committed note's bubble.
#include "quillora/canvas/Input.h"
#include "quillora/editor/CalloutAnnotation.h"

#include <optional>
#include <string>

namespace quillora::canvas {

// What the editor is opened on.
struct BubbleEditorOpening {
    double fontSize = 18;                          // the edited note's, else the tier's size
    std::optional<Rect> editedBubble;              // the edited note's bubble rect
    std::optional<double> givenWidth;              // new text: an outer width dragged out
    bool isArrowLabel = false;                     // `pendingLabelArrowID` is set
    double referenceWidth = 0;                     // image width when positive, else canvas width
    Point origin;                                  // new text: the bubble's top-left corner
};

// The sizes the editor container (TextEditorContainer) and its text view (BubbleTextView) keep.
struct BubbleEditorGeometry {
    double fontSize = 18;
    double capHeight = 0;
    double descender = 0; // below the baseline, positive
    double horizontalPadding = 0;
    double verticalPadding = 0;
    bool preservesExistingWidth = false;
    double maxInnerWidth = 0;
    double minimumInnerWidth = 0;
    std::optional<double> initialOuterHeight;
    std::optional<double> retainedHeightAdjustment; // fixed on the first relayout
    editor::NoteAlignment alignment = editor::NoteAlignment::left;
    Rect textViewFrame;            // in the container's coordinates
    double caretBaselineOffset = 0;
    double caretCapHeight = 0;
    // Arrow labels: the bubble outline relative to the arrow's start, fixed at opening.
    std::optional<editor::BubbleAnchor> labelOutline;
};

// The opening geometry; `containerFrame` receives the container's first frame.
BubbleEditorGeometry openBubbleEditor(const BubbleEditorOpening& opening, Rect& containerFrame);

// One relayout for the text (at opening, on every change and before the commit): sets the text
// view's frame and caret metrics and returns the container's new size (its origin is kept).
Size relayoutBubbleEditor(BubbleEditorGeometry& geometry, const std::string& text);

// The widest line's width: lines split at line breaks, empty lines left out, trailing spaces
// dropped, each measured in the editor font.
double widestBubbleLine(const std::string& text, double fontSize);

// Arrow labels: fixes the outline at opening (the bubble edge facing the arrow's first segment on
// the arrow's start) and answers the bubble origin for a new container size.
editor::BubbleAnchor labelOutlineFor(editor::CalloutShape shape, Point origin, Size size, double fontSize,
                                     const editor::Color& color, Point arrowStart);
Point labelOriginFor(const editor::BubbleAnchor& outline, Size size);

} // namespace quillora::canvas

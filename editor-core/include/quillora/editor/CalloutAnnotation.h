#pragma once
// A note: text in a coloured bubble that may point at places on the image.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/CalloutGeometry.h"
#include "quillora/editor/ShapeAnnotation.h"
#include "quillora/editor/TextLayout.h"

#include <optional>
#include <string>

namespace quillora::editor {

struct CalloutTextMetrics {
    int lineCount = 1;
    double lineHeight = 0;
    double firstBaseline = 0;
    double baselineSpan = 0;
    double usedHeight = 0;
};

struct CalloutTextAttributes {
    Font font;
    Color foreground;
    double lineHeightMultiple = 1.15;
    NoteAlignment alignment = NoteAlignment::left;
};

CalloutTextMetrics calloutTextLayout(const TextLayout& layout, const CalloutTextAttributes& attributes);

// Where a note's outline is touched by a point (used while a note grows as it is typed).
struct BubbleAnchor {
    Rect bubbleRect;
    Point anchorPoint;
    double outlineRadius = 0;
    double localX = 0;
    double localY = 0;
    double cornerX = 0;
    double cornerY = 0;
};

class CalloutAnnotation final : public ShapeAnnotation {
public:
    CalloutAnnotation(Point bubbleOrigin, Size bubbleSize, std::string text, double fontSize, Color color,
                      std::optional<Color> textColorOverride, std::vector<Point> tailTargets, TailStyle tailStyle,
                      CalloutShape shape);

    Point bubbleOrigin;
    Size bubbleSize;
    std::string text;
    double fontSize = 18;
    NoteAlignment textAlignment = NoteAlignment::left;
    std::optional<Color> textColorOverride;
    std::vector<Point> tailTargets;
    std::optional<double> arrowStrokeWidth;
    TailStyle tailStyle = TailStyle::straight;
    CalloutShape shape = CalloutShape::rounded;

    Rect bubbleRect() const { return Rect(bubbleOrigin, bubbleSize); }
    double cornerRadius() const;
    Font bodyFont(double scale = 1) const { return Font{fontSize * scale, FontWeight::medium}; }
    double capHeight() const;

    Rect bounds() const override;
    Rect frame() const override { return bubbleRect(); }
    void draw(Painter& painter, double scale) const override;
    bool hitTest(Point point, double tolerance) const override;
    void move(double dx, double dy) override;
    void resize(const Rect& target) override;
    AnnotationPtr copy() const override;

    void drawBubble(Painter& painter) const;
    Color effectiveTextColor() const;
    Color primaryColor() const;
    CalloutTextAttributes calloutTextAttributes(double scale) const;
    void fitHeightToText();
    Point edgeAttachPoint(Point target) const;
    BubbleAnchor bubbleOutline(Point point) const;
    // The radius of the outline that arrows attach to (0 for a plain label).
    double outlineRadius() const;

private:
    std::vector<CalloutNubGeometry> nubs() const;
};

Point resizeBubbleOutline(const BubbleAnchor& anchor, double newWidth, double newHeight);

} // namespace quillora::editor

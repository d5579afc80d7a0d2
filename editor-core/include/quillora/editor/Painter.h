#pragma once
// The one drawing interface annotations paint through. Coordinates are canvas points in the
// flipped space; the backend's transform maps them to its target. The QPainter backend lives in
// app/annotation; tests may record calls with their own implementation.
#include "quillora/editor/Color.h"
#include "quillora/editor/Path.h"

#include <optional>
#include <string_view>

namespace quillora::platform {
struct RgbaImage;
}

namespace quillora::editor {

// `color` takes hue and saturation from the source and luminosity from the backdrop.
enum class BlendMode { normal, multiply, color };
enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct StrokeStyle {
    double width = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    double miterLimit = 10;
    double flatness = 0; // 0: the backend's default
};

struct Shadow {
    Color color;
    Point offset;
    double blur = 0;
};

enum class FontWeight { regular, medium, bold };

struct Font {
    double size = 16;
    FontWeight weight = FontWeight::medium;
    bool operator==(const Font&) const = default;
};

class Painter {
public:
    virtual ~Painter() = default;
    virtual void save() = 0;
    virtual void restore() = 0;
    // Alpha multiplies everything drawn afterwards (part of the saved state).
    virtual void setAlpha(double alpha) = 0;
    virtual void setBlendMode(BlendMode mode) = 0;
    // A shadow under everything drawn afterwards; none turns it off (part of the saved state).
    virtual void setShadow(const std::optional<Shadow>& shadow) = 0;
    // Draws between begin and end are composited as one image (one shadow, one alpha).
    virtual void beginTransparencyLayer() = 0;
    virtual void endTransparencyLayer() = 0;
    virtual void clipToRect(const Rect& rect) = 0;
    virtual void fillPath(const Path& path, const Color& color, FillRule rule = FillRule::nonZero) = 0;
    virtual void strokePath(const Path& path, const Color& color, const StrokeStyle& style) = 0;
    // Draws the image upright, stretched into `destination`.
    virtual void drawImage(const platform::RgbaImage& image, const Rect& destination) = 0;
    // One line of text whose baseline starts at `baselineOrigin`.
    virtual void drawTextLine(std::string_view text, const Font& font, Point baselineOrigin, const Color& color) = 0;
};

} // namespace quillora::editor

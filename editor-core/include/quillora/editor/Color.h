#pragma once
// Colours are sRGB components 0...1 with alpha; immutable values shared by copy.
#include <array>

namespace quillora::editor {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static constexpr Color srgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    static constexpr Color white() { return {1, 1, 1, 1}; }
    std::array<double, 4> components() const { return {red, green, blue, alpha}; }
    constexpr bool operator==(const Color&) const = default;
};

// Black or white for text on a coloured ground: black when the luminance is above 0.5.
Color contrastTextColor(const Color& color);

// The three annotation colour constants.
inline constexpr Color defaultAnnotationRed = Color::srgb(1.0, 0.231, 0.188);
inline constexpr Color defaultAnnotationAmber = Color::srgb(1.0, 0.8, 0.0);
inline constexpr Color defaultWhiteboardBlack = Color::srgb(0, 0, 0);

} // namespace quillora::editor

#pragma once
// Switching a callout between bubble and plain text, and whether to show the one-time hint that
// plain text will be hard to read on the canvas behind it.
#include "quillora/inspector/InspectorCore.h"

namespace quillora::inspector {

struct CalloutConversionRequest {
    CalloutShapeMode currentShape = CalloutShapeMode::bubble;
    RGBColor bubbleColor;
    RGBColor textColor;
    std::optional<double> canvasLuminanceBehindText;
    bool hasShownContrastHint = false;
};

struct CalloutConversionResult {
    CalloutShapeMode newShape = CalloutShapeMode::bubble;
    bool shouldSurfaceContrastHint = false;
    bool operator==(const CalloutConversionResult&) const = default;
};

namespace ShapeConversion {
inline constexpr double minimumContrast = 60;
CalloutConversionResult convertCallout(const CalloutConversionRequest& request);
bool hasSufficientContrast(double a, double b);
} // namespace ShapeConversion

} // namespace quillora::inspector

/*
 * Flips a callout's shape and asks for the contrast hint only when going to text, if it was not
 * shown before and the canvas luminance is known.
 */
#include "quillora/inspector/ShapeConversion.h"

#include <cmath>

namespace quillora::inspector {

bool ShapeConversion::hasSufficientContrast(double a, double b) {
    // Luminances 0.9 and 0.5 give 80 and pass, while 0.6 and 0.5 give 20 and fail.
    return std::abs((a - b) * 200) >= minimumContrast;
}

CalloutConversionResult ShapeConversion::convertCallout(const CalloutConversionRequest& r) {
    CalloutConversionResult result;
    result.newShape = r.currentShape == CalloutShapeMode::bubble ? CalloutShapeMode::text : CalloutShapeMode::bubble;
    if (r.currentShape == CalloutShapeMode::text || r.hasShownContrastHint || !r.canvasLuminanceBehindText)
        return result;
    result.shouldSurfaceContrastHint = !hasSufficientContrast(luminance(r.textColor), *r.canvasLuminanceBehindText);
    return result;
}

} // namespace quillora::inspector

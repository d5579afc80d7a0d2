/*
 * Zoom and scroll decisions are free functions over plain numbers, sizes and points, so callers
 * pass the current state on each call. The step and fit functions give a magnification, which the
 * scroll functions then need to work out an origin.
 */
#pragma once
// Zoom steps, the zoom field's text, fit magnifications, the editor window size and scroll origins.
#include "quillora/editor/Geometry.h"

#include <optional>
#include <string_view>
#include <variant>

namespace quillora::editor {

enum class ZoomDirection { zoomIn, zoomOut };

// Fit carries no number because it depends on the content and view sizes. A default-made action is
// ToMagnification with value 0, not Fit.
struct ZoomAction {
    struct ToMagnification {
        double value;
        bool operator==(const ToMagnification&) const = default;
    };
    struct Fit {
        bool operator==(const Fit&) const = default;
    };
    std::variant<ToMagnification, Fit> value;
    bool operator==(const ZoomAction&) const = default;

    // Gives a bare number, so Fit cannot come from here; callers must handle an empty result.
    static std::optional<double> parse(std::string_view text, double minimum, double maximum);
};

double steppedMagnification(ZoomDirection direction, double current, double minimum, double maximum);
double fitMagnification(bool allowUpscale, Size contentSize, Size viewSize);
double initialFitMagnification(bool allowUpscale, bool isStrip, Size contentSize, Size viewSize);
// The int result cannot express a reduction such as 0.5.
int integralFitScale(Size contentSize, Size availableSize);
Size editorContentSize(Size imageSize, double toolbarHeight, double horizontalPadding, double verticalExtra,
                       Size minimumSize, Size maximumSize);
Point scrollOriginCentering(Point point, Size visibleSize, double magnification, Size contentSize);
Point zoomScrollOriginForRect(const Rect& rect, Size visibleSize, double magnification, Size contentSize,
                              double topInset);
Point scrollOriginKeepingPoint(Point contentPoint, Point viewOffset, Size visibleSize, double magnification,
                               Size contentSize);

} // namespace quillora::editor

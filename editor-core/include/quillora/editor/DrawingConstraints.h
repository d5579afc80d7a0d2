#pragma once
// Constrained drawing geometry: arrow curves, rectangle drags with Shift and Option, handle
// resizing with aspect lock, the 45-degree snap and the crop aspect rules.
#include "quillora/editor/Geometry.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quillora::editor {

struct ArrowCurve {
    static constexpr double straightZoneRadius = 6;

    Point start;
    std::optional<Point> control;
    std::optional<Point> control2;
    Point end;

    ArrowCurve() = default;
    ArrowCurve(Point start, std::optional<Point> control, std::optional<Point> control2, Point end)
        : start(start), control(control), control2(control ? control2 : std::nullopt), end(end) {}
    bool operator==(const ArrowCurve&) const = default;

    bool isStraight() const { return !control; }
    bool isCubic() const { return control && control2; }
    Point pointAt(double t) const;
    Point midpoint() const { return pointAt(0.5); }
    std::optional<Point> quadraticControl() const;
    static std::optional<Point> straightBendControl(Point start, Point end, Point point);
    ArrowCurve bendThrough(Point point) const;
    ArrowCurve movingEnd(Point newEnd) const;
    ArrowCurve movingStart(Point newStart) const;
    Point endTangent() const;
    ArrowCurve trimmingEnd(double length) const;
    std::vector<Point> flattened(int n) const;
    Rect bounds() const;
    double distance(Point point) const;
};

class RectResolver {
public:
    Point anchor{};
    std::optional<Point> centerAnchor;
    bool lastOptionState = false;

    void begin(bool fromCenter, Point point);
    Rect rect(bool shift, bool option, Point point);
};

Point squaredDelta(double dx, double dy);
Point axisLockedPoint(Point start, Point end);
Rect rectFromCenter(Point center, Point point);
Rect squareFromCenter(Point center, Point point);
Point snapToFortyFiveDegrees(Point start, Point end);

enum class ResizeHandle { topLeft, topRight, bottomLeft, bottomRight, top, bottom, left, right };
enum class ResizeAxisOrientation { verticalDoubleArrow, horizontalDoubleArrow, nwSeDoubleArrow, neSwDoubleArrow };

Point anchorPoint(ResizeHandle handle, const Rect& rect);
ResizeAxisOrientation axisOrientation(ResizeHandle handle);
bool isCorner(ResizeHandle handle);

std::optional<ResizeHandle> resizeHandleAt(bool preferNearest, Point point, const Rect& rect, double cornerTolerance,
                                           double edgeTolerance);
Rect freeResizedRect(ResizeHandle handle, const Rect& rect, Point point);

class ResizeResolver {
public:
    ResizeHandle handle = ResizeHandle::topLeft;
    Rect originalBounds{};
    Point cornerAnchor{};
    std::optional<Point> centerAnchor;
    bool lastOptionState = false;

    void begin(ResizeHandle handle, bool fromCenter, const Rect& rect);
    Rect rect(bool option, bool shift, Point point);

private:
    Size aspectSize(Point point, Point reference, double factor) const;
    Rect cornerAnchored(bool shift, Point point) const;
    Rect centerAnchored(bool shift, Point point) const;
};

enum class CropAspect { free, original, square, fourThree, threeTwo, sixteenNine, nineSixteen };
inline constexpr CropAspect allCropAspects[] = {CropAspect::free,        CropAspect::original,   CropAspect::square,
                                                CropAspect::fourThree,   CropAspect::threeTwo,   CropAspect::sixteenNine,
                                                CropAspect::nineSixteen};
std::string_view toString(CropAspect aspect);
std::optional<CropAspect> cropAspectFromString(std::string_view text);
std::string_view title(CropAspect aspect);
std::optional<double> ratio(CropAspect aspect, Size imageSize);

Rect largestRectWithAspect(const Rect& rect, double ratio);
Rect aspectRectFromAnchor(Point anchor, Point point, double ratio);
Rect fittedRect(const Rect& rect, double ratio, const Rect& bounds);
Rect resizedRect(ResizeHandle handle, const Rect& proposed, const Rect& reference, double ratio);

} // namespace quillora::editor

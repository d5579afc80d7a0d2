#pragma once
// Note geometry: text size tiers, the nub that points from a bubble at a target (with its
// leader), where a tail leaves the bubble, tail paths, a plain arrowhead and the contrast rule.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/Geometry.h"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::editor {

double pointSize(CalloutFontTier tier);
std::string_view shortLabel(CalloutFontTier tier);
inline constexpr CalloutFontTier allCalloutFontTiers[] = {CalloutFontTier::small, CalloutFontTier::medium,
                                                          CalloutFontTier::large};

namespace CalloutNubConstants {
inline constexpr double baseWidthRatio = 1.15;
inline constexpr double unusedRatio1 = 1.0;
inline constexpr double leaderThicknessRatio = 0.28;
inline constexpr double unusedRatio2 = 0.9;
} // namespace CalloutNubConstants

double calloutCornerRadiusLimit(double fontSize);

struct CalloutNubGeometry {
    struct Leader {
        Point start;
        Point end;
        double thickness = 0;
        bool operator==(const Leader&) const = default;
    };
    Point baseLeft;
    Point baseRight;
    Point apex;
    std::optional<Leader> leader;
    bool operator==(const CalloutNubGeometry&) const = default;

    static std::optional<CalloutNubGeometry> forTarget(const Rect& bubbleRect, double cornerRadius, Point target,
                                                       double nubSize);
};

Point tailAnchor(const Rect& bubbleRect, double cornerRadius, Point target);

struct TailGeometry {
    struct Line {
        Point from, to;
        bool operator==(const Line&) const = default;
    };
    struct Bezier {
        Point from, control1, control2, to;
        bool operator==(const Bezier&) const = default;
    };
    using Segment = std::variant<Line, Bezier>;

    TailStyle style = TailStyle::straight;
    std::vector<Segment> segments;
    Point endTangent;
    bool operator==(const TailGeometry&) const = default;

    static TailGeometry build(TailStyle style, Point start, Point end);
};

struct ArrowheadGeometry {
    Point tip, baseLeft, baseRight, axis;
    ArrowheadGeometry(Point tip, Point direction, double width);
    bool operator==(const ArrowheadGeometry&) const = default;
};

enum class AutoContrastChoice { white, black };
namespace AutoContrast {
double luminance(double red, double green, double blue);
bool isLight(double red, double green, double blue);
AutoContrastChoice choice(double red, double green, double blue);
std::optional<AutoContrastChoice> fromString(std::string_view text);
std::string_view toString(AutoContrastChoice choice);
} // namespace AutoContrast

} // namespace quillora::editor

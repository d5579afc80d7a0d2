#pragma once
// Strokes drawn during a recording (and by the laser trail) and their one painter: a red, glowing
// line with a light core that fades out after release. The same painter burns strokes into the
// frames of a window recording, scaled from screen points to video pixels.
#include "quillora/recordingcore/Coordinates.h"

#include <QImage>
#include <QPainterPath>
#include <QTransform>
#include <QUuid>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::recordingcore::RecordingAnnotationOverlay {

enum class Tool { pen, arrow, rectangle };
std::string_view toString(Tool tool);
// Exactly "pen", "arrow" or "rectangle" (case-sensitive); none otherwise.
std::optional<Tool> toolFromString(std::string_view raw);

// A colour in sRGB with its alpha; "at alpha k" replaces the alpha component.
struct StrokeColor {
    double red = 1;
    double green = 1;
    double blue = 1;
    double alpha = 1;
    bool operator==(const StrokeColor&) const = default;
    StrokeColor withAlpha(double k) const { return {red, green, blue, k}; }
};

const StrokeColor& strokeCoreColor(); // 1.0, 0.95, 0.93
const StrokeColor& strokeGlowColor(); // 1.0, 0.30, 0.30
const StrokeColor& strokeRedColor();  // 1.0, 0.10, 0.13

// Times are wall-clock seconds since 1 January 2001 UTC. Points are in the view coordinates of the
// surface that drew the stroke (bottom-left origin, y up).
struct Stroke {
    QUuid id;
    Tool tool = Tool::pen;
    std::vector<ScreenPoint> points;
    std::vector<double> pointTimes;
    double createdAt = 0;
    std::optional<double> releaseTime;
    StrokeColor color = strokeCoreColor();
    double lineWidth = 4;

    bool operator==(const Stroke&) const = default;
};

// Seconds since 1 January 2001 UTC for a wall-clock instant given as seconds since 1970.
constexpr double referenceDateOffsetFromUnixEpoch = 978307200.0;

// Component-wise minimum of the points and maximum minus minimum; zero for no points.
ScreenRect boundingBox(const Stroke& stroke);

// Catmull-Rom curve through every point as cubic Béziers (ends repeated); none below two points.
std::optional<QPainterPath> strokePath(const std::vector<QPointF>& points);
// The shaft and, when longer than 1, two head lines of length max(12, 4·lineWidth).
QPainterPath arrowPath(QPointF start, QPointF end, double lineWidth);
// The rectangle spanned by the first and last point (all zero without points).
QRectF rectangleOf(const std::vector<QPointF>& points);

// Smoothstep fade: 1 while drawn, then u·u·(3 − 2u) with u = max(0, 1 − (now − release)/duration).
double fadeFactor(const Stroke& stroke, double now, double fadeDuration);
// Drops strokes released strictly longer than `fadeDuration` ago; returns how many were dropped.
std::size_t pruneStrokes(std::vector<Stroke>& strokes, double now, double fadeDuration);

// Where stroke points land on an image: `viewToImage` maps view points to image pixels, `scale`
// is image pixels per view point (widths, blur radii and arrow heads grow with it).
struct StrokeMapping {
    QTransform viewToImage;
    double scale = 1;

    // The usual mapping: view points of a surface `viewHeight` points high (bottom-left origin)
    // onto an image at `scale` pixels per point (top-left origin), with `viewOrigin` at the image's
    // bottom-left corner.
    static StrokeMapping flipped(double viewHeight, double scale, QPointF viewOrigin = {});
};

// The pixel path of a stroke after mapping; none when the tool yields nothing to draw.
std::optional<QPainterPath> pathForStroke(const Stroke& stroke, const StrokeMapping& mapping);

// Paints one stroke with opacity `alpha` into `image` (ARGB32 premultiplied: B, G, R, A in memory).
// Alpha not above 0, or a stroke without a path, leaves the image untouched. Glows are blurred
// only within the stroke's own bounds plus the blur margin.
void drawStroke(const Stroke& stroke, QImage& image, double alpha, const StrokeMapping& mapping);

// Paints a list of strokes, each faded for `now` (strokes whose factor is not above 0 are skipped).
void drawStrokes(const std::vector<Stroke>& strokes, QImage& image, double now, double fadeDuration,
                 const StrokeMapping& mapping);

// The layer widths and blur radii the painter uses at a scale (exposed for the tests and the overlay).
struct StrokeLayers {
    double outerWidth, outerBlur, glowWidth, glowBlur, coreWidth;
};
StrokeLayers strokeLayers(double scale);

} // namespace quillora::recordingcore::RecordingAnnotationOverlay

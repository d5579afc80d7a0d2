#pragma once
// The path, size and fading of a capture card gliding into the tray icon, as pure arithmetic so
// the overlay only has to draw what it is told. Coordinates are the overlay's (y downwards).
#include <QPointF>
#include <QRectF>

namespace quillora::shell {

// The timing curve of a cubic Bézier from (0,0) to (1,1) with control points (x1,y1), (x2,y2).
double cubicBezierTiming(double x1, double y1, double x2, double y2, double progress);

struct GlidePlan {
    QPointF start;   // centre of the toast panel
    QPointF end;     // centre of the status icon
    QPointF control; // (start.x - 24, end.y - 70) with y upwards; mirrored for the screen's y downwards
    double duration = 0.6;
    double finalScale = 1.0;

    // `panel` and `statusItem` in overlay coordinates; `glidesSeen` before this glide.
    static GlidePlan make(const QRectF& panel, const QRectF& statusItem, long long glidesSeen);
    // 0.6 s for the first ten glides on an account, 0.42 s after.
    static double durationFor(long long glidesSeen) { return glidesSeen < 10 ? 0.6 : 0.42; }
    // Half the status item's height relative to the card (panel less its two 48-point margins),
    // never below 0.03.
    static double scaleFor(double statusItemHeight, double panelHeight);

    // Where the card's centre is, how large and how opaque, at `elapsed` seconds into the glide.
    QPointF position(double elapsed) const;
    double scale(double elapsed) const;
    double opacity(double elapsed) const;
};

} // namespace quillora::shell

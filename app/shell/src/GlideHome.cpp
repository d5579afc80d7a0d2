#include "quillora/shell/GlideHome.h"

#include <algorithm>
#include <cmath>

namespace quillora::shell {

double cubicBezierTiming(double x1, double y1, double x2, double y2, double progress) {
    progress = std::clamp(progress, 0.0, 1.0);
    auto coord = [](double a, double b, double s) {
        const double u = 1 - s;
        return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
    };
    // x(s) is monotonic for control x in [0,1]: bisection finds s with x(s) = progress.
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        if (coord(x1, x2, mid) < progress)
            lo = mid;
        else
            hi = mid;
    }
    return coord(y1, y2, (lo + hi) / 2);
}

double GlidePlan::scaleFor(double statusItemHeight, double panelHeight) {
    return std::max(0.03, statusItemHeight * 0.5 / std::max(1.0, panelHeight - 96));
}

GlidePlan GlidePlan::make(const QRectF& panel, const QRectF& statusItem, long long glidesSeen) {
    GlidePlan plan;
    plan.start = panel.center();
    plan.end = statusItem.center();
    // In the y-up frame the control point sits 70 points below the end; with y downwards, above.
    plan.control = QPointF(plan.start.x() - 24, plan.end.y() + 70);
    plan.duration = durationFor(glidesSeen);
    plan.finalScale = scaleFor(statusItem.height(), panel.height());
    return plan;
}

QPointF GlidePlan::position(double elapsed) const {
    const double s = cubicBezierTiming(0.4, 0, 0.25, 1, elapsed / duration);
    const double u = 1 - s;
    return u * u * start + 2 * u * s * control + s * s * end;
}

double GlidePlan::scale(double elapsed) const {
    const double s = cubicBezierTiming(0.3, 0.1, 0.25, 1, elapsed / duration);
    return 1 + (finalScale - 1) * s;
}

double GlidePlan::opacity(double elapsed) const {
    const double t = std::clamp(elapsed / duration, 0.0, 1.0);
    if (t <= 0.66) return 1;
    if (t >= 0.92) return 0;
    return 1 - (t - 0.66) / (0.92 - 0.66);
}

} // namespace quillora::shell

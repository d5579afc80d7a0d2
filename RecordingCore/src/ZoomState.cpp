#include "quillora/recordingcore/ZoomState.h"

#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

namespace {

double limitFocus(double focus, double scale) {
    if (!(scale > 0)) return focus;
    const double low = 0.5 / scale;
    const double high = 1 - 0.5 / scale;
    // At scale 1 both bounds are 0.5; below 1 they cross, and the low bound holds the focus.
    return std::max(low, std::min(high, focus));
}

ZoomState withFocusLimit(const ZoomState& state) {
    return ZoomState::clamped(state.scale, state.focusX, state.focusY);
}

} // namespace

ZoomState ZoomState::clamped(double scale, double focusX, double focusY) {
    return ZoomState{scale, limitFocus(focusX, scale), limitFocus(focusY, scale)};
}

double ZoomState::easeProgress(double x) {
    if (std::isnan(x)) x = 1;
    x = std::clamp(x, 0.0, 1.0);
    const auto curveX = [](double a) {
        const double b = 1 - a;
        return 3 * b * b * a * 0.42 + 3 * b * a * a * 0.2 + a * a * a;
    };
    double a = x;
    for (int update = 0; update < 8; ++update) {
        const double error = curveX(a) - x;
        if (std::abs(error) < 1e-6) break;
        const double b = 1 - a;
        const double slope = 3 * b * b * 0.42 - 1.32 * a * b + 2.4 * a * a;
        if (std::abs(slope) < 1e-6) break;
        a = std::clamp(a - error / slope, 0.0, 1.0);
    }
    const double b = 1 - a;
    return 3 * b * a * a + a * a * a;
}

ZoomState ZoomState::interpolate(const ZoomState& from, const ZoomState& to, double t) {
    const double w0 = 1 / std::max(from.scale, 1e-4);
    const double w1 = 1 / std::max(to.scale, 1e-4);
    t = std::clamp(t, 0.0, 1.0);
    const double w = std::exp(std::log(w0) + t * (std::log(w1) - std::log(w0)));
    double fx = 0;
    double fy = 0;
    if (std::abs(w0 - w1) < 1e-9) {
        fx = from.focusX + (to.focusX - from.focusX) * t;
        fy = from.focusY + (to.focusY - from.focusY) * t;
    } else {
        const auto axis = [&](double f0, double f1) {
            const double fixed = (f1 * w0 - f0 * w1) / (w0 - w1);
            return fixed + (f0 - fixed) * (w / w0);
        };
        fx = axis(from.focusX, to.focusX);
        fy = axis(from.focusY, to.focusY);
    }
    return ZoomState{1 / w, fx, fy};
}

ZoomState ZoomState::evaluate(const std::vector<ZoomSegment>& segments, double t) {
    const std::optional<ZoomSegment> segment = ZoomSegment::active(t, segments);
    if (!segment) return identity();
    const double span = segment->endSeconds - segment->startSeconds;
    const double ramp = std::min({segment->rampDuration, span / 1.8, maximumRampDuration});
    const ZoomState target = clamped(segment->scale, segment->focusX, segment->focusY);
    if (t - segment->startSeconds < ramp) {
        const double p = ramp > 0 ? (t - segment->startSeconds) / ramp : 1;
        return withFocusLimit(interpolate(identity(), target, easeProgress(p)));
    }
    const double rampOut = rampOutFraction * ramp;
    if (segment->endSeconds - t < rampOut) {
        const double q = rampOut > 0 ? (rampOut - (segment->endSeconds - t)) / rampOut : 0;
        return withFocusLimit(interpolate(target, identity(), easeProgress(q)));
    }
    return target;
}

QTransform RecordingZoom::zoomTransform(const ZoomState& state, QSizeF frameSize) {
    const double w = frameSize.width();
    const double h = frameSize.height();
    const double s = state.scale;
    // x' = (x - focusX*W) * s + W/2, likewise for y.
    return QTransform(s, 0, 0, s, w / 2 - s * state.focusX * w, h / 2 - s * state.focusY * h);
}

} // namespace quillora::recordingcore

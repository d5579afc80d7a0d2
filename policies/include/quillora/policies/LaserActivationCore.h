#pragma once
// When the laser pointer's dot shows after its trigger key goes down: not while the pointer rests
// (the system pointer is already hidden, so a dot appearing under a still hand would only flash),
// but once the pointer has really moved to a second, different point, or at the first click.
#include <optional>

namespace quillora::policies {

class LaserActivationRamp {
public:
    enum class Phase { idle, armed, snapped };
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };

    void arm(double time) {
        phase_ = Phase::armed;
        armedAt_ = time;
        anchor_.reset();
    }
    void reset() {
        phase_ = Phase::idle;
        anchor_.reset();
    }
    void registerClick() {
        if (phase_ == Phase::idle) return;
        phase_ = Phase::snapped;
        anchor_.reset();
    }
    // The time is kept for the interface's sake: the rule looks at places only.
    void registerPointerMove(Point point, double /*time*/) {
        if (phase_ != Phase::armed) return;
        if (!anchor_) {
            anchor_ = point;
        } else if (point.x != anchor_->x || point.y != anchor_->y) {
            phase_ = Phase::snapped;
            anchor_.reset();
        }
    }
    double opacity(double /*time*/) const { return phase_ == Phase::snapped ? 1.0 : 0.0; }
    double scale(double /*time*/) const { return phase_ == Phase::snapped ? 1.0 : 0.0; }

    Phase phase() const { return phase_; }
    double armedAt() const { return armedAt_; }
    const std::optional<Point>& anchorPoint() const { return anchor_; }

private:
    Phase phase_ = Phase::idle;
    double armedAt_ = 0;
    std::optional<Point> anchor_;
};

} // namespace quillora::policies

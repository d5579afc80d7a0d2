#pragma once
// How far the canvas may be scrolled, and which wheel and pinch events may scroll or zoom it.
//
// An image editor wants more than the usual scroll limits: the viewport may be moved until its
// centre reaches any point of the canvas (half a viewport beyond each edge), so a corner of the
// image can be brought to the middle of the window. A notched mouse wheel is the exception: for a
// short time after a notch the usual limits hold and a canvas smaller than the viewport stays
// centred, so wheeling a small image never sends it off to one side. Touch owns the view while a
// finger draws or navigates: wheel and pinch events are held back then.
namespace quillora::canvas {

// The scroll position along one axis is the viewport's first pixel in magnified canvas pixels.
struct ScrollRange {
    int minimum = 0;
    int maximum = 0;
    bool operator==(const ScrollRange&) const = default;
};

// `contentPixels`: the canvas's extent at the current magnification; `viewPixels`: the viewport's.
ScrollRange canvasScrollRange(double contentPixels, int viewPixels, bool wheelLimited);

// The wheel limit lasts this long after a notched wheel event (seconds).
inline constexpr double kWheelLimitSeconds = 0.5;

struct ScrollEventFacts {
    bool touchActive = false; // a one-finger touch stroke or a two-finger navigation is open
    bool finalPhase = false;  // the event ends or cancels its gesture
    bool momentum = false;    // left-over momentum of an earlier flick
    bool precise = false;     // touchpad or other pixel-precise deltas (not a notched wheel)
};

// What the scroll view remembers between wheel and pinch events. Times are on a monotonic clock,
// in seconds.
class CanvasScrollState {
public:
    // Whether a wheel event may scroll; updates the momentum flag and the wheel limit.
    bool acceptWheel(const ScrollEventFacts& facts, double now);
    // Whether a pinch may zoom; every pinch event lifts the wheel limit.
    bool acceptMagnify(const ScrollEventFacts& facts);
    // A finger on the glass began navigating: earlier momentum is dropped and the limit lifted.
    void touchNavigationBegan();
    void clearWheelLimit() { wheelLimitUntil_ = 0; }
    bool wheelLimitInForce(double now) const { return now < wheelLimitUntil_; }
    double wheelLimitUntil() const { return wheelLimitUntil_; }
    bool discardsMomentum() const { return discardPreviousMomentum_; }

private:
    bool discardPreviousMomentum_ = false;
    double wheelLimitUntil_ = 0;
};

} // namespace quillora::canvas

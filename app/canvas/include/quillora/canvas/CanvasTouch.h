#pragma once
// What the canvas's touch actions need of the view around it: window points turned into canvas
// points, the keyboard's modifier flags, and the scroll view that two fingers pan and zoom.
#include "quillora/canvas/Input.h"
#include "quillora/canvas/TouchRecognizers.h"

#include <optional>

namespace quillora::canvas {

// The scroll view that hosts the canvas. Its clip coordinates are canvas points: the clip's bounds
// origin is the canvas point at the top-left corner of the visible area.
class CanvasScrollView {
public:
    virtual ~CanvasScrollView() = default;
    virtual double magnification() const = 0;
    virtual double minimumMagnification() const = 0;
    virtual double maximumMagnification() const = 0;
    // Sets the magnification without a centre point.
    virtual void setMagnification(double magnification) = 0;
    // A window point in clip coordinates, as the view stands now.
    virtual Point clipPointFromWindow(Point windowPoint) const = 0;
    virtual Point clipBoundsOrigin() const = 0;
    // Moves the clip's bounds origin, constrained so the canvas stays in view, and reflects it in
    // the scroll bars.
    virtual void scrollClipTo(Point origin) = 0;
    // Left-over scrolling momentum of an earlier gesture is dropped, and wheel scrolling is no
    // longer held back: a finger on the glass owns the view.
    virtual void discardPreviousMomentum() {}
    virtual void clearWheelLimit() {}
};

class TouchInputHost {
public:
    virtual ~TouchInputHost() = default;
    virtual Point canvasPointFromWindow(Point windowPoint) const = 0; // not clamped
    virtual ModifierFlags currentModifierFlags() const = 0;
    virtual CanvasScrollView* scrollView() = 0; // null without an enclosing scroll view
    // Navigation ended or was cut short: the view settles its magnification filter and asks for
    // image detail at the new magnification.
    virtual void magnificationDidChange() {}
};

// The canvas's touch recognisers and the navigation state between their actions.
struct CanvasTouchInput {
    TouchStrokeRecognizer stroke;
    TouchViewportRecognizer viewport;
    std::optional<TouchViewportRecognizer::Frame> previousViewportTouch;
    TouchInputHost* host = nullptr;
};

} // namespace quillora::canvas

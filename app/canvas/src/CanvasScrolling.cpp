#include "quillora/canvas/CanvasScrolling.h"

#include <cmath>

namespace quillora::canvas {

ScrollRange canvasScrollRange(double contentPixels, int viewPixels, bool wheelLimited) {
    const int content = std::isfinite(contentPixels) && contentPixels > 0 ? int(std::ceil(contentPixels)) : 0;
    const int view = viewPixels > 0 ? viewPixels : 0;
    if (wheelLimited) {
        if (content >= view) return {0, content - view};
        const int centred = -((view - content) / 2);
        return {centred, centred};
    }
    // The viewport's centre may reach any point of the canvas and no point outside it.
    return {-(view / 2), content - view / 2};
}

bool CanvasScrollState::acceptWheel(const ScrollEventFacts& facts, double now) {
    // Final events pass even during touch, so the scroll gesture they end is closed.
    if (facts.touchActive && !facts.finalPhase) return false;
    if (facts.momentum) {
        if (discardPreviousMomentum_) return false;
    } else if (!facts.finalPhase) {
        discardPreviousMomentum_ = false;
    }
    wheelLimitUntil_ = facts.precise ? 0 : now + kWheelLimitSeconds;
    return true;
}

bool CanvasScrollState::acceptMagnify(const ScrollEventFacts& facts) {
    wheelLimitUntil_ = 0;
    return !(facts.touchActive && !facts.finalPhase);
}

void CanvasScrollState::touchNavigationBegan() {
    discardPreviousMomentum_ = true;
    wheelLimitUntil_ = 0;
}

} // namespace quillora::canvas

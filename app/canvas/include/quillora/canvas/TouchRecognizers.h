#pragma once
// Direct-touch recognisers of the canvas, without widgets. The view translates its platform touch
// events into TouchEvent once (ids, phases, window points, whether a touch landed on the canvas
// itself) and hands them to both recognisers; each turns them into a queue of samples and calls
// its action on every state change except a failure, and the canvas drains the queue there.
//
//  - TouchStrokeRecognizer: one finger draws. It picks the drawing finger and decides whether the
//    touch sequence draws or navigates: a second finger that lands soon after the first (before it
//    has travelled far) takes the stroke back, a later one ends it where it is.
//  - TouchViewportRecognizer: a pair of fingers pans and pinches. It reports the pair's centre and
//    distance, pauses while a third finger or a lifted one breaks the pair, and only uses touches
//    that landed on the canvas area.
#include "quillora/canvas/Input.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillora::canvas {

enum class TouchPhase { began, moved, stationary, ended, cancelled };

struct TouchPoint {
    std::int64_t id = 0;     // the touch's identity for its whole life
    TouchPhase phase = TouchPhase::began;
    Point windowPoint;       // window coordinates
    bool direct = true;      // a touch screen; touchpad (indirect) touches are never used
    bool landsOnView = true; // at this event the touch lies on the canvas area, not on a control over it
};

struct TouchEvent {
    double timestamp = 0; // seconds
    std::vector<TouchPoint> touches;
};

enum class GestureState { possible, began, changed, ended, cancelled, failed };

// What both recognisers share: the gesture state, the action, enabling, and the rule that a
// finished gesture ignores the rest of its touch sequence and is reset when every finger is up.
class TouchGestureRecognizer {
public:
    virtual ~TouchGestureRecognizer() = default;

    std::function<void()> action;
    GestureState state() const { return state_; }
    bool isEnabled() const { return enabled_; }
    // Disabling drops the touches in progress: a running gesture is cancelled (its action runs).
    void setEnabled(bool enabled);
    // Disabling and enabling again: how the canvas cancels a gesture.
    void dropTouches();

    // One platform touch event (moves, lifts and new fingers of the sequence) and the platform's
    // cancellation of the whole sequence.
    void handleTouchEvent(const TouchEvent& event);
    void handleTouchCancel();

    // Where the gesture last reported a point: the window point, or (0, 0) after a reset.
    Point locationInWindow() const { return windowPoint_; }

protected:
    virtual void processTouches(const TouchEvent& event, bool ended) = 0;
    virtual void touchesCancelled() = 0;
    virtual void resetFields() = 0;
    void setState(GestureState state);
    // Whether the touch reaches this recogniser: judged once, where it first touched.
    bool isDelivered(std::int64_t id) const;

    Point windowPoint_{};

private:
    void reset();
    void finishIfSequenceOver(const TouchEvent& event);

    GestureState state_ = GestureState::possible;
    bool enabled_ = true;
    bool ignoringSequence_ = false;
    bool resetPending_ = false;
    std::vector<std::int64_t> delivered_; // touches judged deliverable where they landed
    std::vector<std::int64_t> judged_;
};

class TouchStrokeRecognizer final : public TouchGestureRecognizer {
public:
    static constexpr double commitTime = 0.25;   // seconds
    static constexpr double commitTravel = 24;   // window points

    struct Sample {
        enum class Kind { begin, move, end, cancel };
        Kind kind = Kind::begin;
        Point point{}; // window coordinates; none for cancel
        bool operator==(const Sample&) const = default;
    };
    enum class Phase { idle, drawing, navigation };

    // The queue the canvas drains in its action (the storage is kept).
    std::vector<Sample> samples;
    std::vector<Sample> takeSamples();

    Phase phase() const { return phase_; }
    std::optional<std::int64_t> primary() const { return primary_; }

private:
    void processTouches(const TouchEvent& event, bool ended) override;
    void touchesCancelled() override;
    void resetFields() override;

    std::optional<std::int64_t> primary_;
    Phase phase_ = Phase::idle;
    struct StrokeStart {
        double time;
        Point point;
    };
    std::optional<StrokeStart> strokeStart_;
    double strokeTravel_ = 0;
};

class TouchViewportRecognizer final : public TouchGestureRecognizer {
public:
    struct Frame {
        Point center; // window coordinates, midpoint of the two touches
        double span = 0; // distance between the touches, window points
        bool operator==(const Frame&) const = default;
    };
    struct Sample {
        enum class Kind { begin, move, pause, end };
        Kind kind = Kind::begin;
        Frame frame{}; // begin and move only
        bool operator==(const Sample&) const = default;
    };
    // Which touches the recogniser may use: each is judged once, where it first touches.
    struct OwnedTouches {
        std::vector<std::int64_t> identities;
        std::vector<std::int64_t> seen;
        void note(std::int64_t identity, bool eligible);
        void forget(std::int64_t identity);
        bool owns(std::int64_t identity) const;
    };

    std::vector<Sample> samples;
    std::vector<Sample> takeSamples();
    // Without an enclosing scroll view there is nothing to navigate: no touch is attempted.
    bool hasScrollView = true;

    const OwnedTouches& owned() const { return owned_; }
    bool isTracking() const { return tracking_; }

private:
    void processTouches(const TouchEvent& event, bool ended) override;
    void touchesCancelled() override;
    void resetFields() override;

    std::vector<std::int64_t> identities_; // the pair reported last
    OwnedTouches owned_;
    bool tracking_ = false;
};

} // namespace quillora::canvas

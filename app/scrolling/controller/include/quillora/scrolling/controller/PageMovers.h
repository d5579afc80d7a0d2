#pragma once
// The ways the loop moves a page: smooth wheel scrolling (SmoothScroller) and writing the scroll
// bar's position (PositionMover), behind one interface.
#include "quillora/scrolling/controller/LoopClock.h"
#include "quillora/scrolling/controller/ScrollDesktop.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace quillora::scrolling::controller {

class PageMover {
public:
    virtual ~PageMover() = default;
    // Pace in points per second (a mover may ignore it), distance in points still wanted.
    virtual void move(double pace, double distance) = 0;
    // Drops the movement asked for so far; the mover stays usable.
    virtual void resetRequest() = 0;
    // Stops at once, for good.
    virtual void stop() = 0;
    virtual bool isBusy() = 0;
    // Points moved since the last drain; the count restarts at 0.
    virtual double drainMoved() = 0;
    // Whether a bar standing at its end may be taken as the page's end with this mover.
    virtual bool endConfirmed() = 0;
};

// Eases towards the wanted pace with a time constant of 1/8 s on a 60 Hz tick, never beyond the
// room it was given. `post` sends whole points and answers the points that really moved (a wheel
// moves in notches, so it may hold some back for the next tick).
class SmoothScroller final : public PageMover {
public:
    SmoothScroller(std::shared_ptr<LoopClock> clock, std::function<double(int points)> post);
    ~SmoothScroller() override;

    void move(double pace, double distance) override;
    void resetRequest() override { target = 0; }
    void stop() override;
    bool isBusy() override { return current > 1; }
    double drainMoved() override;
    bool endConfirmed() override { return true; }

    void tick();
    bool timerRunning() const { return running_; }

    double target = 0;
    double current = 0;
    double remainder = 0;
    double lastTick = 0;
    double room = std::numeric_limits<double>::infinity();
    double postedSinceDrain = 0;

private:
    void startTimer();
    void schedule();

    std::shared_ptr<LoopClock> clock_;
    std::function<double(int)> post_;
    bool running_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Writes the bar's position in steps: at most 80 points a write for the first two writes, 160
// up to the eighth, then the whole distance; waits until the bar shows the written value.
class PositionMover final : public PageMover {
public:
    PositionMover(std::shared_ptr<ScrollPosition> bar, double range, int direction, std::shared_ptr<LoopClock> clock);

    void move(double pace, double distance) override;
    void resetRequest() override { target.reset(); }
    void stop() override { target.reset(); }
    bool isBusy() override;
    double drainMoved() override;
    bool endConfirmed() override { return lastWritten >= 0.9999; }

    std::shared_ptr<ScrollPosition> bar;
    double range;
    double direction;
    std::optional<double> target;
    double written = 0;
    double movedSinceDrain = 0;
    double settleUntil = -std::numeric_limits<double>::infinity();
    int steps = 0;
    double lastWritten = 0;

private:
    std::shared_ptr<LoopClock> clock_;
};

} // namespace quillora::scrolling::controller

#include "quillora/scrolling/controller/PageMovers.h"

#include <algorithm>
#include <cmath>

namespace quillora::scrolling::controller {

SmoothScroller::SmoothScroller(std::shared_ptr<LoopClock> clock, std::function<double(int)> post)
    : clock_(std::move(clock)), post_(std::move(post)) {}

SmoothScroller::~SmoothScroller() { *alive_ = false; }

void SmoothScroller::move(double pace, double distance) {
    target = pace;
    room = distance;
    startTimer();
}

void SmoothScroller::startTimer() {
    if (running_) return;
    running_ = true;
    lastTick = clock_->now();
    schedule();
}

void SmoothScroller::schedule() {
    std::weak_ptr<bool> alive = alive_;
    clock_->after(1.0 / 60, [this, alive] {
        auto a = alive.lock();
        if (!a || !*a || !running_) return;
        tick();
        if (running_) schedule();
    });
}

void SmoothScroller::stop() {
    running_ = false;
    target = 0;
    current = 0;
    remainder = 0;
    room = std::numeric_limits<double>::infinity();
}

double SmoothScroller::drainMoved() {
    const double moved = postedSinceDrain;
    room -= moved;
    postedSinceDrain = 0;
    return moved;
}

void SmoothScroller::tick() {
    const double now = clock_->now();
    const double dt = std::min(now - lastTick, 0.05);
    lastTick = now;
    const double remaining = std::max(0.0, room - postedSinceDrain - remainder);
    const double wanted = std::min(remaining * 8, target);
    current = current + std::min(dt * 8, 1.0) * (wanted - current);
    if (remaining < 3 || (target == 0 && current < 1)) {
        current = 0;
        return;
    }
    remainder += std::min(remaining, dt * current);
    const double whole = std::floor(remainder);
    if (whole < 1) return;
    remainder -= whole;
    const double moved = post_ ? post_(static_cast<int>(whole)) : 0;
    postedSinceDrain += moved;
}

PositionMover::PositionMover(std::shared_ptr<ScrollPosition> bar, double range, int direction, std::shared_ptr<LoopClock> clock)
    : bar(std::move(bar)), range(std::max(range, 1.0)), direction(direction < 0 ? -1 : 1), clock_(std::move(clock)) {}

void PositionMover::move(double, double distance) {
    if (isBusy() || !(distance >= 1)) return;
    const auto v = bar->value();
    if (!v) return;
    const double cap = steps <= 1 ? 80 : steps <= 7 ? 160 : distance;
    const double capped = std::min(distance, cap);
    const double next = std::clamp(*v + capped * direction / range, 0.0, 1.0);
    const double moved = range * std::abs(next - *v);
    if (moved < 0.5) return;
    if (!bar->setValue(next)) return;
    target = next;
    lastWritten = next;
    steps += 1;
    written = moved;
    movedSinceDrain += moved;
    settleUntil = clock_->now() + 0.3;
}

bool PositionMover::isBusy() {
    if (!target) return false;
    const double now = clock_->now();
    if (now < settleUntil) return true;
    if (now > settleUntil + 1.2) {
        target.reset();
        return false;
    }
    const auto v = bar->value();
    if (!v) return true;
    if (std::abs(*v - *target) * range < 2) {
        target.reset();
        return false;
    }
    return true;
}

double PositionMover::drainMoved() {
    const double moved = movedSinceDrain;
    movedSinceDrain = 0;
    return moved;
}

} // namespace quillora::scrolling::controller

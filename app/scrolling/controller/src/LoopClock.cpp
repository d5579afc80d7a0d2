#include "quillora/scrolling/controller/LoopClock.h"

#include <QTimer>
#include <chrono>
#include <cmath>

namespace quillora::scrolling::controller {

QtLoopClock::QtLoopClock() : context_(std::make_unique<QObject>()) {}
QtLoopClock::~QtLoopClock() = default;

double QtLoopClock::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void QtLoopClock::after(double seconds, std::function<void()> step) {
    const int ms = seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
    QTimer::singleShot(ms, Qt::PreciseTimer, context_.get(), std::move(step));
}

void VirtualClock::after(double seconds, std::function<void()> step) {
    steps_.emplace(std::make_pair(now_ + std::max(0.0, seconds), order_++), std::move(step));
}

void VirtualClock::advance(double seconds) {
    const double end = now_ + seconds;
    while (!steps_.empty() && steps_.begin()->first.first <= end) {
        auto it = steps_.begin();
        now_ = std::max(now_, it->first.first);
        auto step = std::move(it->second);
        steps_.erase(it);
        step();
    }
    now_ = end;
}

bool VirtualClock::runUntil(const std::function<bool()>& done, double limit, double tick) {
    for (double t = 0; t <= limit; t += tick) {
        if (done()) return true;
        advance(tick);
    }
    return done();
}

} // namespace quillora::scrolling::controller

#include "quillora/shell/ShellClock.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace quillora::shell {

ShellClock& ShellClock::system() {
    static SystemClock clock;
    return clock;
}

namespace {
const QElapsedTimer& monotonic() {
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
} // namespace

SystemClock::SystemClock() = default;
SystemClock::~SystemClock() = default;

double SystemClock::now() const { return static_cast<double>(monotonic().nsecsElapsed()) / 1e9; }

ShellClock::TimerId SystemClock::schedule(double seconds, std::function<void()> action) {
    const TimerId id = next_++;
    auto* timer = new QTimer(&context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, &context_, [this, id, timer, action = std::move(action)] {
        timers_.erase(id);
        timer->deleteLater();
        if (action) action();
    });
    timers_[id] = timer;
    timer->start(std::max(0, static_cast<int>(seconds * 1000.0 + 0.5)));
    return id;
}

void SystemClock::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->deleteLater();
    static_cast<QTimer*>(it->second)->stop();
    timers_.erase(it);
}

ShellClock::TimerId FakeClock::schedule(double seconds, std::function<void()> action) {
    const TimerId id = next_++;
    pending_[id] = Pending{now_ + std::max(0.0, seconds), std::move(action)};
    return id;
}

void FakeClock::advance(double seconds) {
    const double target = now_ + seconds;
    for (;;) {
        TimerId best = 0;
        double due = std::numeric_limits<double>::infinity();
        for (const auto& [id, p] : pending_)
            if (p.due <= target + 1e-9 && p.due < due) {
                due = p.due;
                best = id;
            }
        if (best == 0) break;
        auto action = std::move(pending_[best].action);
        pending_.erase(best);
        now_ = std::max(now_, due);
        if (action) action();
    }
    now_ = target;
}

} // namespace quillora::shell

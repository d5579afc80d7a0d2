#pragma once
// Points in time travel as signed milliseconds since 1970-01-01 00:00 UTC, rounded half away from zero.
#include <chrono>
#include <cstdint>

namespace quillora::pairing {

using Clock = std::chrono::system_clock;
using Date = Clock::time_point;

inline std::int64_t millisecondsSince1970(Date date) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    std::int64_t ms = ns / 1'000'000;
    const std::int64_t rest = ns % 1'000'000;
    if (rest >= 500'000) ++ms;
    if (rest <= -500'000) --ms;
    return ms;
}

inline Date dateFromMilliseconds(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }

inline Date dateFromSeconds(double seconds) {
    return Date(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

} // namespace quillora::pairing

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <time.h>

namespace quillora::pairing {

// A monotonic clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME): a deadline on
// it passes during a sleep, where one on the steady clock would be pushed back by the sleep's length.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// Waits on `changed` until `ready` holds or `deadline` of `WaitClock` passes; true when ready. A
// condition variable can only time its waits on the steady clock, which stands still while the
// computer sleeps: the wait is taken in slices of at most `slice`, and the deadline checked
// against its own clock after each, so a deadline that passed during a sleep ends the wait within
// a slice of waking.
template <typename WaitClock, typename Ready>
bool waitUntilOn(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 typename WaitClock::time_point deadline, Ready ready,
                 std::chrono::milliseconds slice = std::chrono::milliseconds(500)) {
    while (!ready()) {
        const auto left = deadline - WaitClock::now();
        if (left <= WaitClock::duration::zero()) return ready();
        const auto step = std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(left), slice);
        changed.wait_for(lock, step);
    }
    return true;
}

} // namespace quillora::pairing

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillora/pairing/Time.h"

using namespace quillora::pairing;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand: a jump stands for a sleep of the computer, during which the
// steady clock that condition variables time their waits on stands still.
struct JumpingClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<JumpingClock>;
    static constexpr bool is_steady = true;
    static inline std::atomic<long long> offset{0};
    static time_point now() noexcept {
        return time_point(std::chrono::steady_clock::now().time_since_epoch() + std::chrono::nanoseconds(offset.load()));
    }
};

} // namespace

TEST(ContinuousClock, CountsWithTheBootClock) {
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto before = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto now = ContinuousClock::now().time_since_epoch();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, std::chrono::seconds(60));
}

// A wait whose deadline passes during a sleep ends within one slice of waking, not after the whole
// time that was left when the computer went to sleep.
TEST(ContinuousClock, AWaitEndsSoonAfterItsDeadlinePassedWhileAsleep) {
    std::mutex lock;
    std::condition_variable changed;
    const auto deadline = JumpingClock::now() + std::chrono::hours(1);
    std::atomic<bool> ended{false};
    bool ready = false;
    std::thread waiter([&] {
        std::unique_lock guard(lock);
        ready = waitUntilOn<JumpingClock>(changed, guard, deadline, [] { return false; }, 20ms);
        ended = true;
    });
    JumpingClock::offset += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(2)).count();
    // Without the slices this wait would last the hour the deadline was away.
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(ready);
    JumpingClock::offset = 0;
}

TEST(ContinuousClock, AWaitEndsWhenReadyBeforeItsDeadline) {
    std::mutex lock;
    std::condition_variable changed;
    bool flag = false;
    std::thread setter([&] {
        std::lock_guard guard(lock);
        flag = true;
        changed.notify_all();
    });
    std::unique_lock guard(lock);
    EXPECT_TRUE(waitUntilOn<ContinuousClock>(changed, guard, ContinuousClock::now() + std::chrono::hours(1), [&] { return flag; }));
    guard.unlock();
    setter.join();
}

#include "quillora/platform/OwnedThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quillora::platform::OwnedThreads;

namespace {

template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(OwnedThreads, DestructionStopsAndJoinsSleepingWork) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    {
        OwnedThreads threads;
        threads.start("sleeper", [=](std::stop_token token) {
            // An hour unless asked to stop: only the owner's stop can end this in time.
            stopped->store(!OwnedThreads::sleepFor(token, std::chrono::hours(1)));
            finished->store(true);
        });
        EXPECT_EQ(threads.running(), 1u);
    }
    // The owner is gone, so its work must have ended before the destructor returned.
    EXPECT_TRUE(finished->load());
    EXPECT_TRUE(stopped->load());
}

TEST(OwnedThreads, FinishedWorkIsReapedAndCountedOut) {
    OwnedThreads threads;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) threads.start("quick", [&] { ++ran; });
    ASSERT_TRUE(waitUntil([&] { return threads.running() == 0; }));
    EXPECT_EQ(ran.load(), 5);
    threads.start("one-more", [&] { ++ran; });
    threads.stopAndJoin();
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(threads.running(), 0u);
}

TEST(OwnedThreads, WaitingRunsThePumpAWorkerDependsOn) {
    // The worker needs the owner's thread to answer before it can end, as a GUI worker waiting for
    // the GUI thread does; joining without pumping would never return.
    OwnedThreads threads;
    std::atomic<bool> answered{false};
    std::atomic<bool> asked{false};
    threads.start("asker", [&] {
        asked = true;
        while (!answered.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(waitUntil([&] { return asked.load(); }));
    int pumps = 0;
    threads.stopAndJoin([&] {
        ++pumps;
        answered = true;
    });
    EXPECT_GE(pumps, 1);
    EXPECT_EQ(threads.running(), 0u);
}

TEST(OwnedThreads, WorkThatEndsItsOwnOwnerDoesNotJoinItself) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto owner = std::make_shared<std::unique_ptr<OwnedThreads>>(std::make_unique<OwnedThreads>());
    std::atomic<bool> go{false};
    (*owner)->start("self-ender", [owner, done, &go] {
        while (!go.load()) std::this_thread::sleep_for(1ms);
        owner->reset();  // the owner's destructor runs on this very thread
        done->store(true);
    });
    go = true;
    EXPECT_TRUE(waitUntil([&] { return done->load(); }));
}

TEST(OwnedThreads, SleepRunsItsCourseWithoutAStop) {
    std::stop_source source;
    EXPECT_TRUE(OwnedThreads::sleepFor(source.get_token(), 5ms));
    source.request_stop();
    EXPECT_FALSE(OwnedThreads::sleepFor(source.get_token(), std::chrono::hours(1)));
}

// Work spread over a few threads: every item runs once, on no more threads than asked (the
// caller's among them), and a piece of work that throws has its exception rethrown to the caller
// once every thread has stopped.
TEST(RunOnThreads, EveryItemOnceAndTheFirstFailureAfterAllHaveStopped) {
    std::vector<std::atomic<int>> runs(500);
    std::mutex lock;
    std::set<std::thread::id> threads;
    quillora::platform::runOnThreads(4, 500, [&](int i, int worker) {
        EXPECT_GE(worker, 0);
        EXPECT_LT(worker, 4);
        ++runs[static_cast<std::size_t>(i)];
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(threads.size(), 4u);

    std::atomic<int> running{0};
    EXPECT_THROW(quillora::platform::runOnThreads(3, 300,
                                                  [&](int i, int) {
                                                      ++running;
                                                      if (i == 7) throw std::runtime_error("item 7");
                                                      std::this_thread::sleep_for(std::chrono::microseconds(50));
                                                      --running;
                                                  }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 1) << "a thread was still at work when the failure came back";

    int calls = 0;
    quillora::platform::runOnThreads(4, 0, [&](int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// A line that is going away still runs what was handed to it, in order, off the caller's thread:
// the publisher's withdrawals free names a daemon holds, so none may be dropped.
TEST(SerialJobs, RunsEveryJobInOrderOffTheCallerAndTheRestWhenItGoes) {
    std::vector<int> ran;
    std::set<std::thread::id> threads;
    std::atomic<bool> release{false};
    std::atomic<bool> firstStarted{false};
    {
        quillora::platform::SerialJobs line;
        line.post([&] {
            firstStarted = true;
            ASSERT_TRUE(waitUntil([&] { return release.load(); }));
            ran.push_back(0);
            threads.insert(std::this_thread::get_id());
        });
        ASSERT_TRUE(waitUntil([&] { return firstStarted.load(); }));
        // Posted while the first job still holds the thread: they wait for it, then go in order.
        for (int i = 1; i <= 5; ++i)
            line.post([&, i] {
                ran.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        release = true;
    } // the destructor runs what is still waiting, then joins
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// The accessibility thread has an owner: ending it answers every waiting caller at once, drops
// what is queued, joins the thread after the job it is running, and leaves no thread behind; every
// call after the end answers at once and starts none.
#include "JobThread.h"
#include "quillora/platform/atspi/Accessibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

using namespace quillora::platform::atspi;
using detail::JobThread;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Whether a thread of this process carries `name`.
bool threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Polls `condition` until it holds or `limit` has passed.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A joined thread leaves the process's task list a moment after the join has returned (the
// system reaps it after waking the joiner).
bool threadGone(const std::string& name) {
    return eventually([&] { return !threadNamed(name); }, 2s);
}

} // namespace

TEST(AccessibilityThread, EndingAnswersWaitingCallersAtOnceDropsTheQueuedJobAndJoinsAfterTheRunningOne) {
    JobThread thread("a11y-test-wait");
    std::promise<void> started, release;
    auto released = release.get_future().share();
    // A job that, like a call to an application that does not answer, takes no notice of the end.
    auto running = std::async(std::launch::async, [&] {
        return thread.run<int>([&] {
            started.set_value();
            released.wait_for(30s);
            return 1;
        });
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(threadNamed("a11y-test-wait"));
    std::atomic<bool> queuedRan{false};
    auto queued = std::async(std::launch::async, [&] {
        return thread.run<int>([&] {
            queuedRan = true;
            return 2;
        });
    });
    ASSERT_TRUE(eventually([&] { return thread.queued() == 1; }));

    auto ended = std::async(std::launch::async, [&] { thread.end(); });
    // Both callers have their default answer while the running job still holds the thread.
    ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(queued.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(running.get(), 0);
    EXPECT_EQ(queued.get(), 0);
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the join came before the running job ended";

    release.set_value();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(queuedRan);
    EXPECT_TRUE(threadGone("a11y-test-wait"));
}

TEST(AccessibilityThread, AWalkThatLooksForTheEndBetweenItsCallsLetsTheJoinComeAfterOneCall) {
    JobThread thread("a11y-test-walk");
    std::promise<void> started;
    std::atomic<int> calls{0};
    // Thirty seconds of 50 ms calls unless the end is seen.
    thread.post([&] {
        started.set_value();
        for (int i = 0; i < 600 && !thread.ending(); ++i) {
            std::this_thread::sleep_for(50ms);
            ++calls;
        }
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    auto ended = std::async(std::launch::async, [&] { thread.end(); });
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << calls << " calls made";
    EXPECT_LT(calls.load(), 600);
    EXPECT_TRUE(threadGone("a11y-test-walk"));
}

TEST(AccessibilityThread, AfterTheEndCallsAnswerAtOnceAndStartNoThread) {
    struct Case {
        const char* name;
        bool startedBefore;
    };
    for (const Case c : {Case{"never started", false}, Case{"started, then ended", true}}) {
        SCOPED_TRACE(c.name);
        JobThread thread("a11y-test-after");
        EXPECT_FALSE(threadNamed("a11y-test-after")) << "started before the first job";
        if (c.startedBefore) {
            EXPECT_EQ(thread.run<int>([] { return 3; }), 3);
            EXPECT_TRUE(threadNamed("a11y-test-after"));
        }
        thread.end();
        EXPECT_TRUE(thread.ending());
        EXPECT_TRUE(threadGone("a11y-test-after"));

        // A refused job goes at once with what it holds.
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> watch = held;
        EXPECT_FALSE(thread.post([held = std::move(held)] {}));
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(thread.run<int>([] { return 4; }), 0);
        EXPECT_EQ(thread.run<std::string>([] { return std::string("late"); }), "");
        thread.end();
        EXPECT_TRUE(threadGone("a11y-test-after"));
    }
}

TEST(AccessibilityThread, AJobMayEndItsOwnThreadAndTheOwnersEndThenJoinsIt) {
    JobThread thread("a11y-test-self");
    // The caller gets either answer (the end may wake it before the job hands its answer over),
    // but it gets one, and nothing deadlocks.
    const int answer = thread.run<int>([&] {
        thread.end();
        return 5;
    });
    EXPECT_TRUE(answer == 5 || answer == 0) << answer;
    EXPECT_FALSE(thread.post([] {}));
    thread.end();
    EXPECT_TRUE(threadGone("a11y-test-self"));
}

// A `done` callback runs on the thread: a waiting call made from it is answered there, not queued
// behind the job that makes it.
TEST(AccessibilityThread, AWaitingCallFromAJobRunsInPlace) {
    JobThread thread("a11y-test-nest");
    auto answer = std::async(std::launch::async, [&] { return thread.run<int>([&] { return thread.run<int>([] { return 8; }) + 1; }); });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the inner call waited for its own thread";
    EXPECT_EQ(answer.get(), 9);
}

TEST(AccessibilityThread, AJobsFailureReachesItsCaller) {
    JobThread thread("a11y-test-throw");
    EXPECT_THROW(thread.run<int>([]() -> int { throw std::runtime_error("no answer"); }), std::runtime_error);
    EXPECT_EQ(thread.run<int>([] { return 6; }), 6);
}

// Through the module's own calls: the owner joins the thread, and the calls after it answer empty
// at once without starting it again.
TEST(Accessibility, TheOwnerJoinsTheThreadAndLaterCallsAnswerEmptyWithoutStartingIt) {
    // The module's thread ends once in a process's life.
    static bool ranBefore = false;
    if (std::exchange(ranBefore, true)) GTEST_SKIP() << "the thread was ended by an earlier run in this process";
    (void)trusted(); // starts the thread, whatever the bus answers
    ASSERT_TRUE(threadNamed("quillora-a11y"));
    {
        AccessibilityThreadOwner owner;
    }
    EXPECT_TRUE(threadGone("quillora-a11y"));

    EXPECT_FALSE(trusted());
    EXPECT_TRUE(readAccessibilityNodesAt(::getpid(), 10, 10).nodes.empty());
    EXPECT_FALSE(focusedElement(true));
    EXPECT_TRUE(secureFieldFrames().empty());
    EXPECT_FALSE(setAccessibilityEnabled(true));
    EXPECT_FALSE(grabFocus(BusElement{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}));
    std::atomic<int> answers{0};
    findPaneLink(::getpid(), 10, 10, {0, 0, 100, 100}, [&](PaneLink) { ++answers; });
    elementPositionsLater(nullptr, [&](std::vector<std::pair<std::string, double>>) { ++answers; });
    EXPECT_EQ(answers.load(), 0);
    EXPECT_TRUE(threadGone("quillora-a11y"));
    endAccessibilityThread(); // a second end is harmless
}

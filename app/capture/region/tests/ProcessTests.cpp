// The helper process handle, the bounded run and the cancel request, against a fake helper.
#include "quillora/capture/region/ToolProcess.h"
#include "quillora/platform/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace quillora::capture::region;
using namespace std::chrono_literals;

namespace {
const std::filesystem::path fake = QUILLORA_FAKE_HELPER;
}

// The helper's "fail" mode exits at once with 3. A handler added after the exit must run inside
// whenExited itself, as the value is checked on the next line without waiting.
TEST(Crosshair, ExitBeforeAnyWaiterStillDeliversItsStatus) {
    auto tool = Crosshair::launch(fake, {"fail"});
    ASSERT_TRUE(tool->waitForExit(10s));
    EXPECT_EQ(tool->waitForExit(), 3);
    EXPECT_FALSE(tool->isToolRunning());
    std::optional<int> late;
    tool->whenExited([&](int s) { late = s; });
    EXPECT_EQ(late, 3);
}

// One waiter is a callback and the other a blocked thread. The helper exits with 1 when it reads
// "cancel", so -1 can only mean that no status has arrived.
TEST(Crosshair, TwoWaitersBothGetTheStatus) {
    auto tool = Crosshair::launch(fake, {"obey"});
    std::atomic<int> a{-1}, b{-1};
    tool->whenExited([&](int s) { a = s; });
    std::thread other([&] { b = tool->waitForExit(); });
    EXPECT_TRUE(tool->isToolRunning());
    ASSERT_TRUE(tool->sendLine("cancel"));
    other.join();
    EXPECT_EQ(b.load(), 1);
    ASSERT_TRUE(tool->waitForExit(10s));
    // The handler ran on the watcher before the waiter woke or right after; wait for it to be visible.
    for (int i = 0; i < 500 && a.load() < 0; ++i) std::this_thread::yield();
    EXPECT_EQ(a.load(), 1);
}

TEST(Crosshair, StopKillsAHelperThatIgnoresTerminate) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    auto tool = Crosshair::launch(fake, {"ignore-term"}, [&](const std::string& l) {
        std::lock_guard g(m);
        ready = l == "ready";
        cv.notify_all();
    });
    {
        // The helper prints "ready" only after it has started ignoring SIGTERM. Stopping it sooner
        // could let the polite signal end it, and the forced kill would go untested.
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return ready; }));
    }
    tool->stop(0.3);
    ASSERT_TRUE(tool->status());
    // A death by signal is reported as 128 plus the signal number, so SIGKILL, which is 9, gives
    // 137.
    EXPECT_EQ(*tool->status(), 128 + SIGKILL);
    EXPECT_FALSE(tool->isToolRunning());
    EXPECT_FALSE(tool->terminate()); // the pidfd names a process that is gone, never a reused number
}

TEST(Crosshair, StandardOutputLinesReachTheHandler) {
    // The handler locks this mutex from another thread. The mutex and the list are declared before
    // the tool, so they are destroyed after it.
    std::mutex m;
    std::vector<std::string> lines;
    std::condition_variable cv;
    auto tool = Crosshair::launch(fake, {"lines"}, [&](const std::string& l) {
        std::lock_guard g(m);
        lines.push_back(l);
        cv.notify_all();
    });
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return lines.size() >= 3; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"ready", "space down", "space up"}));
    // Released before waiting for the exit, so that a handler call in the meantime could not block
    // on the mutex.
    g.unlock();
    tool->sendLine("cancel");
    EXPECT_EQ(tool->waitForExit(10s), 1);
}

TEST(Crosshair, LaunchFailureThrows) {
    // Here a program that cannot be started is an exception, while runToolProcess reports it as an
    // outcome.
    EXPECT_THROW(Crosshair::launch("/nonexistent/quillora-picker", {}), std::system_error);
}

TEST(RunToolProcess, Outcomes) {
    auto ok = runToolProcess(fake, {"exit-now"}, 10);
    EXPECT_EQ(ok.kind, ToolRunOutcome::Kind::exited);
    EXPECT_TRUE(ok.succeeded());
    auto failed = runToolProcess(fake, {"fail"}, 10);
    EXPECT_EQ(failed.kind, ToolRunOutcome::Kind::exited);
    EXPECT_EQ(failed.status, 3);
    EXPECT_FALSE(failed.succeeded());
    // This helper never exits by itself and ignores SIGTERM, so the call can return only by
    // enforcing its 0.2 second limit.
    auto hung = runToolProcess(fake, {"ignore-term"}, 0.2);
    EXPECT_EQ(hung.kind, ToolRunOutcome::Kind::timedOut);
    EXPECT_GT(hung.pid, 0);
    EXPECT_EQ(runToolProcess("/nonexistent/tool", {}, 1).kind, ToolRunOutcome::Kind::launchFailed);
}

// ---- cancel request, with a hand-driven clock and timer

namespace {
// Keeps scheduled callbacks with their delays instead of running them, so a test can check a delay
// and fire it without real waiting.
struct Timers {
    std::vector<std::pair<double, std::function<void()>>> queued;
    SystemSelection::Scheduler scheduler() {
        return [this](double d, std::function<void()> f) { queued.emplace_back(d, std::move(f)); };
    }
    void runAll() {
        // The queue is taken out first because a callback may schedule another one. That one stays
        // queued for the next runAll, which lets a test step through the stages of a stop.
        auto taken = std::move(queued);
        queued.clear();
        for (auto& [d, f] : taken) f();
    }
};

// Wires a selection to a hand-moved clock, queued timers and a scripted answer to the cancel
// request. Its callbacks hold this object's address, so it must stay where it was built.
struct Fixture {
    Timers timers;
    SystemSelection::Clock::time_point clock = SystemSelection::Clock::now();
    int asks = 0;
    bool askAnswer = true;
    std::vector<std::string> logged;
    std::vector<std::shared_ptr<Crosshair>> ended;
    std::shared_ptr<SystemSelection> selection;

    Fixture() {
        selection = std::make_shared<SystemSelection>([this] {
            ++asks;
            return askAnswer;
        });
        selection->schedule = timers.scheduler();
        selection->now = [this] { return clock; };
        selection->endProcess = [this](const std::shared_ptr<Crosshair>& p) {
            // Recorded before terminating, so tests can count forced ends apart from the helper's
            // own exits.
            ended.push_back(p);
            p->terminate();
        };
        quillora::platform::Logger::setSink([this](quillora::platform::LogLevel, const std::string&, const std::string& category,
                                                   const std::string& line) {
            if (category == "capture") logged.push_back(line);
        });
    }
    // The log sink is shared by the whole process and points into this fixture, so it must be
    // taken out before the fixture goes.
    ~Fixture() { quillora::platform::Logger::setSink(nullptr); }
    void advance(double seconds) { clock += std::chrono::duration_cast<SystemSelection::Clock::duration>(std::chrono::duration<double>(seconds)); }
};
} // namespace

// The settle time is 0.1 seconds from watch(). A stop at 0.05 therefore schedules the remaining
// 0.05 and asks only when that timer fires.
TEST(SystemSelection, EarlyStopWaitsForTheSettleTime) {
    Fixture f;
    auto tool = Crosshair::launch(fake, {"sleep"});
    f.selection->watch(tool);
    f.advance(0.05);
    f.selection->stop();
    ASSERT_EQ(f.timers.queued.size(), 1u);
    // A tolerance is needed because the advance was rounded to whole clock ticks.
    EXPECT_NEAR(f.timers.queued[0].first, 0.05, 1e-6);
    EXPECT_EQ(f.asks, 0);
    f.timers.runAll();
    EXPECT_EQ(f.asks, 1);
    // The sleeper ignores the request: patience, then terminated with asked=true.
    ASSERT_EQ(f.timers.queued.size(), 1u);
    EXPECT_DOUBLE_EQ(f.timers.queued[0].first, 0.5);
    f.timers.runAll();
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.logged, (std::vector<std::string>{"selection_stopped asked=true"}));
    EXPECT_TRUE(tool->waitForExit(10s));
}

// One second is well past the settle time, so the request is made inside stop() without a timer.
TEST(SystemSelection, LateStopAsksAtOnce) {
    Fixture f;
    auto tool = Crosshair::launch(fake, {"sleep"});
    f.selection->watch(tool);
    f.advance(1.0);
    f.selection->stop();
    EXPECT_EQ(f.asks, 1);
    f.selection->stop(); // a second stop asks nothing more
    EXPECT_EQ(f.asks, 1);
    // The sleeper never exits by itself, and the patience timer that would end it is never run
    // here.
    tool->kill();
}

// A stop with no process yet is remembered. Once watch() hands one over, the full 0.1 seconds is
// scheduled, as the clock has not moved since.
TEST(SystemSelection, StopBeforeWatchAsksAfterHandOver) {
    Fixture f;
    f.selection->stop();
    EXPECT_TRUE(f.timers.queued.empty());
    auto tool = Crosshair::launch(fake, {"sleep"});
    f.selection->watch(tool);
    ASSERT_EQ(f.timers.queued.size(), 1u);
    EXPECT_DOUBLE_EQ(f.timers.queued[0].first, 0.1);
    f.timers.runAll();
    EXPECT_EQ(f.asks, 1);
    tool->kill();
}

// No timer is run here: the process must be ended inside stop(), with asked=false in the log.
TEST(SystemSelection, SupersededEndsAtOnceWithoutAsking) {
    Fixture f;
    auto tool = Crosshair::launch(fake, {"sleep"});
    f.selection->watch(tool);
    f.selection->setSuperseded();
    f.advance(1.0);
    f.selection->stop();
    EXPECT_EQ(f.asks, 0);
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.logged, (std::vector<std::string>{"selection_stopped asked=false"}));
    EXPECT_TRUE(tool->waitForExit(10s));
}

// When the request reports failure there is nothing to be patient for, so the process is ended
// without the 0.5 second wait.
TEST(SystemSelection, ARefusedRequestEndsAtOnce) {
    Fixture f;
    f.askAnswer = false;
    auto tool = Crosshair::launch(fake, {"sleep"});
    f.selection->watch(tool);
    f.advance(1.0);
    f.selection->stop();
    EXPECT_EQ(f.asks, 1);
    EXPECT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.logged, (std::vector<std::string>{"selection_stopped asked=false"}));
}

TEST(SystemSelection, AHelperThatObeysIsNotTerminated) {
    Fixture f;
    auto tool = Crosshair::launch(fake, {"obey"});
    // Replaces the fixture's selection with one whose request really writes "cancel" to the
    // helper. Its endProcess only records, so an exit status of 1 must come from the helper
    // obeying.
    f.selection = std::make_shared<SystemSelection>([&] { return tool->sendLine("cancel"); });
    f.selection->schedule = f.timers.scheduler();
    f.selection->now = [&] { return f.clock; };
    f.selection->endProcess = [&](const std::shared_ptr<Crosshair>& p) { f.ended.push_back(p); };
    f.selection->watch(tool);
    f.advance(1.0);
    f.selection->stop();
    // The exit has to come before the timers are run: the queued patience check must then find the
    // process gone and leave it alone.
    EXPECT_EQ(tool->waitForExit(10s), 1);
    f.timers.runAll();
    EXPECT_TRUE(f.ended.empty());
}

// One render per file, and the private render folder.
#include "quillora/recordingcore/PerURLTaskRegistry.h"
#include "quillora/recordingcore/RenderFolder.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>
#include <sys/stat.h>

using namespace quillora::recordingcore;
using namespace std::chrono_literals;

TEST(PerURLTaskRegistry, ASecondRequestForTheSameFileSharesTheRunningTask) {
    PerURLTaskRegistry<int> registry;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> runs{0};
    auto first = registry.task("/a.mov", [&] { ++runs; gate.wait(); return 7; });
    auto second = registry.task("/a.mov", [&] { ++runs; return 9; });
    release.set_value();
    EXPECT_EQ(first.get(), 7);
    EXPECT_EQ(second.get(), 7);
    EXPECT_EQ(runs, 1);
    // Once it ended, a new request runs a fresh operation.
    EXPECT_EQ(registry.task("/a.mov", [] { return 11; }).get(), 11);
}

TEST(PerURLTaskRegistry, DifferentFilesRunAtTheSameTime) {
    PerURLTaskRegistry<int> registry;
    std::promise<void> bStarted;
    auto started = bStarted.get_future().share();
    auto a = registry.task("/a.mov", [&] { return started.wait_for(60s) == std::future_status::ready ? 1 : 0; });
    auto b = registry.task("/b.mov", [&] { bStarted.set_value(); return 2; });
    EXPECT_EQ(a.get(), 1);
    EXPECT_EQ(b.get(), 2);
}

TEST(PerURLTaskRegistry, AFailureReachesEveryAwaiterAndLeavesNoEntry) {
    PerURLTaskRegistry<int> registry;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto first = registry.task("/a.mov", [&]() -> int { gate.wait(); throw std::runtime_error("render failed"); });
    auto second = registry.task("/a.mov", [] { return 3; });
    release.set_value();
    EXPECT_THROW(first.get(), std::runtime_error);
    EXPECT_THROW(second.get(), std::runtime_error);
    EXPECT_FALSE(registry.isRunning("/a.mov"));
}

// A GUI thread never waits: it hears of the end through a continuation, called on the operation's
// thread when it ends and at once when it has already ended. By then the file has left the
// registry, so a request made from the continuation runs a fresh operation.
TEST(PerURLTaskRegistry, ContinuationsHearTheEndWithoutWaitingAndFindTheFileFree) {
    PerURLTaskRegistry<int> registry;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto task = registry.task("/a.mov", [&] { gate.wait(); return 5; });
    std::promise<std::pair<int, bool>> heard;
    task.whenDone([&](const PerURLTaskRegistry<int>::Outcome& outcome) {
        heard.set_value({outcome.value.value_or(-1), registry.isRunning("/a.mov")});
    });
    auto heardFuture = heard.get_future();
    EXPECT_EQ(heardFuture.wait_for(0s), std::future_status::timeout) << "not before the end";
    release.set_value();
    ASSERT_EQ(heardFuture.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(heardFuture.get(), std::make_pair(5, false));

    bool atOnce = false;
    task.whenDone([&](const auto& outcome) { atOnce = outcome.value == 5; });
    EXPECT_TRUE(atOnce) << "an ended task answers on the caller's thread";
    EXPECT_FALSE(registry.task("/a.mov", [] { return 6; }).isSameTask(task));

    auto failing = registry.task("/b.mov", []() -> int { throw std::runtime_error("no disk"); });
    std::promise<bool> failed;
    failing.whenDone([&](const auto& outcome) { failed.set_value(!outcome.value && outcome.error != nullptr); });
    auto failedFuture = failed.get_future();
    ASSERT_EQ(failedFuture.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(failedFuture.get());
}

TEST(RenderFolder, IsPrivateAndRefusesALink) {
    quillora::testing::TempHome home;
    const auto folder = RenderFolder::ensure();
    EXPECT_EQ(folder, home.path() / ".cache" / "quillora" / "tmp");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove(folder);
    std::filesystem::create_directories(home.path() / "elsewhere");
    std::filesystem::create_directory_symlink(home.path() / "elsewhere", folder);
    EXPECT_THROW(RenderFolder::ensure(), RenderFolderError);
}

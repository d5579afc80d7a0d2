// One render per file, and the private render folder.
#include "quillora/recordingcore/PerURLTaskRegistry.h"
#include "quillora/recordingcore/RenderFolder.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

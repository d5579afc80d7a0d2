#include "quillora/capture/ServiceTimeLimit.h"
#include "quillora/platform/Logger.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using quillora::capture::ServiceTimeLimit;
using Step = ServiceTimeLimit::Step;
using namespace std::chrono_literals;

namespace {
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        quillora::platform::Logger::setSink([this](auto, const std::string&, const std::string& category, const std::string& l) {
            std::lock_guard g(m);
            if (category == "capture") lines.push_back(l);
        });
    }
    ~LogCapture() { quillora::platform::Logger::setSink(nullptr); }
};
} // namespace

TEST(ServiceTimeLimit, ValueInTimeIsReturnedWithoutLogLine) {
    LogCapture log;
    int v = ServiceTimeLimit::run<int>(Step::screenshot, 5, [] {
        std::this_thread::sleep_for(10ms);
        return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(log.lines.empty());
}

TEST(ServiceTimeLimit, LateStepExpiresWithItsNameAndOneLogLine) {
    LogCapture log;
    try {
        ServiceTimeLimit::run<int>(Step::screenshot, 0.1, [] {
            std::this_thread::sleep_for(600ms);
            return 1;
        });
        FAIL() << "no expiry";
    } catch (const ServiceTimeLimit::Expired& e) {
        EXPECT_EQ(e.step, Step::screenshot);
    }
    std::lock_guard g(log.m);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "service_time_limit step=screenshot seconds=0.100000");
}

TEST(ServiceTimeLimit, OperationErrorPassesThroughUnchanged) {
    EXPECT_THROW(ServiceTimeLimit::run<int>(Step::save, 5, []() -> int { throw std::logic_error("boom"); }),
                 std::logic_error);
}

TEST(ServiceTimeLimit, ConcurrentRunsHaveTheirOwnDeadline) {
    std::atomic<int> expired{0}, answered{0};
    std::thread slow([&] {
        try {
            ServiceTimeLimit::run<int>(Step::shareableContent, 0.05, [] {
                std::this_thread::sleep_for(400ms);
                return 0;
            });
        } catch (const ServiceTimeLimit::Expired&) {
            ++expired;
        }
    });
    std::thread quick([&] {
        answered += ServiceTimeLimit::run<int>(Step::shareableContent, 5, [] {
            std::this_thread::sleep_for(100ms);
            return 1;
        });
    });
    slow.join();
    quick.join();
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(answered, 1);
}

TEST(ServiceTimeLimit, StepNamesAreTheLogWords) {
    const std::pair<Step, const char*> names[] = {{Step::shareableContent, "shareableContent"},
                                                  {Step::screenshot, "screenshot"},
                                                  {Step::windowScreenshot, "windowScreenshot"},
                                                  {Step::systemTool, "systemTool"},
                                                  {Step::save, "save"},
                                                  {Step::cardPicture, "cardPicture"}};
    for (auto [step, name] : names) EXPECT_EQ(ServiceTimeLimit::toString(step), name);
}

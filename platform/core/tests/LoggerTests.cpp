#include "quillora/platform/Logger.h"

#include <gtest/gtest.h>
#include <vector>

using namespace quillora::platform;

TEST(Logger, SinkReceivesSubsystemCategoryAndLine) {
    std::vector<std::string> lines;
    Logger::setSink([&](LogLevel, const std::string& s, const std::string& c, const std::string& l) {
        lines.push_back(s + "/" + c + ": " + l);
    });
    Logger("com.quillora", "capture").info("capture_begin kind=region");
    Logger::setSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "com.quillora/capture: capture_begin kind=region");
}

TEST(Logger, PrivateValuesFollowBuildMode) {
    const std::string shown = Logger::redact(Private{"/home/someone/secret.png"});
    if (Logger::showsPrivate()) {
        EXPECT_EQ(shown, "/home/someone/secret.png");
    } else {
        EXPECT_EQ(shown, "<private>");
    }
}

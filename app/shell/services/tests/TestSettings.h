#pragma once
// A settings store over a fresh file of its own, so tests never touch the user's settings.
#include <quillora/platform/Settings.h>

#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace quillora::shell::servicetest {

class TestSettings {
public:
    TestSettings() {
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::temp_directory_path() /
                  ("quillora-services-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(folder_);
        settings_ = std::make_unique<platform::Settings>(QString::fromStdString((folder_ / "settings.ini").string()));
    }
    ~TestSettings() {
        settings_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TestSettings(const TestSettings&) = delete;
    TestSettings& operator=(const TestSettings&) = delete;

    platform::Settings& operator*() { return *settings_; }
    platform::Settings* operator->() { return settings_.get(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<platform::Settings> settings_;
};

} // namespace quillora::shell::servicetest

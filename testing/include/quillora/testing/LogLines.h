#pragma once
// The app's log lines, collected while the holder lives (it takes the log's one sink), for tests
// that look for what a component logged. Lines may come from any thread.
#include "quillora/platform/Logger.h"

#include <mutex>
#include <string>
#include <vector>

namespace quillora::testing {

class LogLines {
public:
    LogLines() {
        platform::Logger::setSink([this](platform::LogLevel, const std::string&, const std::string&, const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        });
    }
    ~LogLines() { platform::Logger::setSink(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // How many lines hold `text`.
    int count(const std::string& text) const {
        std::lock_guard guard(lock_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace quillora::testing

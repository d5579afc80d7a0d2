#pragma once
// Unified logging: every line carries a subsystem and a category; values marked private
// (paths, names, device identifiers, keys, error texts) are shown only in debug builds.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quillora::platform {

enum class LogLevel { debug, info, notice, error, fault };

// A value that is redacted as "<private>" unless private logging is enabled.
struct Private {
    std::string value;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void log(LogLevel level, std::string_view line) const;
    void debug(std::string_view line) const { log(LogLevel::debug, line); }
    void info(std::string_view line) const { log(LogLevel::info, line); }
    void notice(std::string_view line) const { log(LogLevel::notice, line); }
    void error(std::string_view line) const { log(LogLevel::error, line); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Renders a private value for this process: the value itself in debug builds or when
    // QUILLORA_LOG_PRIVATE=1, "<private>" otherwise.
    static std::string redact(const Private& value);
    static bool showsPrivate();

    // Where finished lines go; standard error by default. Tests capture lines here.
    using Sink = std::function<void(LogLevel, const std::string& subsystem, const std::string& category,
                                    const std::string& line)>;
    static void setSink(Sink sink);

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace quillora::platform

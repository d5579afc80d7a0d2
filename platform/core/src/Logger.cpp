#include "quillora/platform/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace quillora::platform {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

Logger::Sink& sink() {
    static Logger::Sink s;
    return s;
}

int priorityOf(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
    }
    return "info";
}

} // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::showsPrivate() {
#ifndef NDEBUG
    return true;
#else
    static const bool enabled = [] {
        const char* v = std::getenv("QUILLORA_LOG_PRIVATE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return enabled;
#endif
}

std::string Logger::redact(const Private& value) {
    return showsPrivate() ? value.value : std::string("<private>");
}

void Logger::setSink(Sink s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

void Logger::log(LogLevel level, std::string_view line) const {
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(level, subsystem_, category_, std::string(line));
        return;
    }
    if (level == LogLevel::debug && !showsPrivate()) return;
    // The journal keeps subsystem and category as fields of their own, for `journalctl SUBSYSTEM=...`.
    // Without a journal (containers, tests) the call fails quietly and standard error still has the line.
    sd_journal_send("MESSAGE=%.*s", static_cast<int>(line.size()), line.data(), "PRIORITY=%i", priorityOf(level),
                    "SUBSYSTEM=%s", subsystem_.c_str(), "CATEGORY=%s", category_.c_str(), "SYSLOG_IDENTIFIER=quillora",
                    nullptr);
    std::fprintf(stderr, "%s [%s:%s] %.*s\n", levelName(level), subsystem_.c_str(), category_.c_str(),
                 static_cast<int>(line.size()), line.data());
}

} // namespace quillora::platform

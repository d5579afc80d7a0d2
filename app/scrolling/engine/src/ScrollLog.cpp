/*
 * Keeps one process-wide logger, built on first use, and sends default log lines to it as notices.
 */
#include "quillora/scrolling/ScrollLog.h"

namespace quillora::scrolling {

const platform::Logger& scrollCaptureLogger() {
    static const platform::Logger logger("com.quillora.scrolling-prototype", "capture");
    return logger;
}

void logDefault(const std::string& line) { scrollCaptureLogger().notice(line); }

} // namespace quillora::scrolling

/*
 * Turns the steps of a capture into fixed names and writes one log line when a step's time limit
 * has expired.
 */
#include "quillora/capture/ServiceTimeLimit.h"

#include "quillora/platform/Logger.h"

#include <cstdio>

namespace quillora::capture {

std::string ServiceTimeLimit::toString(Step step) {
    switch (step) {
    case Step::shareableContent: return "shareableContent";
    case Step::screenshot: return "screenshot";
    case Step::windowScreenshot: return "windowScreenshot";
    case Step::systemTool: return "systemTool";
    case Step::save: return "save";
    case Step::cardPicture: return "cardPicture";
    }
    // Reached only by a value outside the listed steps, which is then logged as a screenshot.
    return "screenshot";
}

void ServiceTimeLimit::logExpired(Step step, double seconds) {
    static const platform::Logger logger("com.quillora", "capture");
    char line[160];
    // Seconds get six decimals, so 2.5 is written as 2.500000.
    std::snprintf(line, sizeof line, "service_time_limit step=%s seconds=%f", toString(step).c_str(), seconds);
    logger.notice(line);
}

} // namespace quillora::capture

#pragma once
// The scrolling capture's shared logger: subsystem "com.quillora.scrolling-prototype", category "capture".
#include "quillora/platform/Logger.h"

namespace quillora::scrolling {

const platform::Logger& scrollCaptureLogger();
// Writes one line at the default level.
void logDefault(const std::string& line);

} // namespace quillora::scrolling

#pragma once
// Context samples and window picking over the desktop: what is in front once a second (the
// application, its window's title, the focused control), and the window a window recording
// follows, chosen by a click.
#include "quillora/recording/session/SessionPorts.h"

#include <memory>
#include <string>

namespace quillora::recording::session {

std::unique_ptr<SessionContextSampler> makeContextSampler();
std::unique_ptr<SessionWindowPicker> makeWindowPicker();

// An accessibility role as the manifest names it ("push button" → "Button"); empty for roles whose
// focused control is not described.
std::string manifestRoleName(const std::string& atspiRole);

} // namespace quillora::recording::session

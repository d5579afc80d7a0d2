#pragma once
// Context samples over the desktop: what is in front once a second (the application, its
// window's title, a browser's page address, the focused control).
#include "quillora/recording/session/SessionPorts.h"
#include "quillora/recording/session/WindowPicker.h"

#include <memory>
#include <optional>
#include <string>

namespace quillora::recording::session {

std::unique_ptr<SessionContextSampler> makeContextSampler();

// An accessibility role as the manifest names it ("push button" → "Button"); empty for roles whose
// focused control is not described.
std::string manifestRoleName(const std::string& atspiRole);

// Whether an application's name names a web browser: it contains one of the known browser names,
// ignoring letter case and treating "-" and "_" as spaces (X window classes write
// "Google-chrome").
bool isBrowserApp(const std::string& appName);

// The "focused" value of a sample: the manifest role, then the control's text quoted and cut to
// 80 characters (`Button: "Save"`); the role alone without a text or for a password field; none
// for roles that are not described.
std::optional<std::string> describeFocusedElement(const std::string& atspiRole, const std::string& text, bool passwordText);

} // namespace quillora::recording::session

#pragma once
// Finds the address and port of one advertised service instance through avahi-daemon.
#include <chrono>
#include <optional>
#include <string>

#include "quillora/platform/net/ServiceBrowser.h"

namespace quillora::platform::net {

// None when no daemon answers or the instance is not found within `limit` (the reason in `error`).
std::optional<HostPortEndpoint> resolveService(const std::string& name, const std::string& type, std::chrono::milliseconds limit,
                                               std::string* error = nullptr);

} // namespace quillora::platform::net

#pragma once
// Service advertising. A publication lives as long as its handle: dropping the handle withdraws the
// service. Registration changes are reported as the daemon confirms or loses the service. The Avahi
// backend publishes through avahi-daemon on every interface it serves; the in-process backend
// advertises in an `InProcessServiceRegistry`, which tests use instead of a daemon.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillora/platform/net/ServiceBrowser.h"

namespace quillora::platform::net {

// `removed` may be followed by `added` again (a daemon that restarts); after `failed` the publication
// reports nothing more and its owner publishes anew.
enum class RegistrationChange { added, removed, failed };
std::string_view describe(RegistrationChange change);

class ServicePublication {
public:
    virtual ~ServicePublication() = default;
};

class ServicePublisher {
public:
    virtual ~ServicePublisher() = default;
    // Publishes instance `name` of `type` (default domain, no TXT record) for `port`, and keeps it
    // published while the handle lives. Returns without waiting for the daemon; dropping the handle
    // does not wait for it either. `onChange` runs on the publisher's own thread, never after the
    // returned handle has been destroyed.
    virtual std::unique_ptr<ServicePublication> publish(const std::string& name, const std::string& type,
                                                        std::uint16_t port,
                                                        std::function<void(RegistrationChange)> onChange) = 0;
};

// Through avahi-daemon over the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured). Without a
// daemon the publication reports removed and waits for one; it is published again whenever the
// daemon (re)starts. Without a system bus it reports failed. The publisher joins its threads when
// it goes.
std::shared_ptr<ServicePublisher> makeAvahiServicePublisher();
// Into `registry`, on the interface "lo"; the service counts as added at once.
std::shared_ptr<ServicePublisher> makeInProcessServicePublisher(InProcessServiceRegistry& registry);

} // namespace quillora::platform::net

#pragma once
// Service advertising and browsing. Browsing goes through `ServiceBrowserBackend`: the Avahi
// backend browses the local network through the system's avahi-daemon; the in-process backend
// follows an `InProcessServiceRegistry`, which tests use instead of a daemon.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::platform::net {

struct DiscoveredService {
    std::string serviceName;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    // The network interface the service was seen on.
    std::string interfaceName = "lo";
    bool operator==(const DiscoveredService&) const = default;
};

// A DNS-SD service instance to connect to: resolving it to an address happens when connecting.
struct ServiceEndpoint {
    std::string name;
    std::string type;
    std::string domain;
    std::string interfaceName;
    bool operator==(const ServiceEndpoint&) const = default;
};

// An endpoint already resolved to a host and port; browse results of this kind are not services.
struct HostPortEndpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const HostPortEndpoint&) const = default;
};

using BrowseEndpoint = std::variant<ServiceEndpoint, HostPortEndpoint>;

enum class BrowserState { setup, waiting, ready, failed, cancelled };
std::string_view describe(BrowserState state);

// One browse of one service type in the default domain, on every interface.
// Handlers are called one at a time, never concurrently, and not after cancel() has returned
// (except a call that cancel() itself makes, or one already running on the cancelling thread).
// Every result change reports the complete current set; removals show as a smaller set.
// cancel() reports the cancelled state unless it is called a second time.
class ServiceBrowserBackend {
public:
    struct Handlers {
        // The error text is empty except for the failed state.
        std::function<void(BrowserState state, const std::string& error)> onState;
        std::function<void(const std::vector<BrowseEndpoint>& results)> onResults;
    };
    virtual ~ServiceBrowserBackend() = default;
    virtual void start(Handlers handlers) = 0;
    virtual void cancel() = 0;
};

class InProcessServiceRegistry {
public:
    using OnChange = std::function<void(const std::vector<DiscoveredService>&)>;
    static InProcessServiceRegistry& shared();
    void advertise(const DiscoveredService& service);
    void withdraw(const std::string& serviceName, const std::string& type);
    std::vector<DiscoveredService> browse(const std::string& type) const;
    // Called with the whole current set of a type on every change; with reportCurrent, also once
    // at once with the current set when it is not empty. Deliveries are serialised, so a later
    // set never arrives before an earlier one.
    int subscribe(const std::string& type, OnChange onChange, bool reportCurrent = false);
    // Once this returns, the subscriber is not called again (a delivery running on the calling
    // thread itself is the only one that may still be finishing).
    void unsubscribe(int id);

private:
    mutable std::mutex lock_;
    std::recursive_mutex deliveryLock_;
    std::vector<DiscoveredService> services_;
    struct Subscriber { int id; std::string type; OnChange onChange; };
    std::vector<Subscriber> subscribers_;
    int nextId_ = 1;
    void notify(const std::string& type);
};

// Follows `registry`'s services of `serviceType`; results are service endpoints on their interface.
std::unique_ptr<ServiceBrowserBackend> makeInProcessServiceBrowser(InProcessServiceRegistry& registry,
                                                                   std::string serviceType);

// Browses through avahi-daemon over the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
// Without a reachable daemon the browser reports failed with Avahi's error text.
std::unique_ptr<ServiceBrowserBackend> makeAvahiServiceBrowser(std::string serviceType);

} // namespace quillora::platform::net

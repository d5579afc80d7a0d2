#pragma once
// Service advertising and browsing. Tests use the in-process registry; the Avahi backend is not
// built yet, so the factory answers with the in-process one.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::platform::net {

struct DiscoveredService {
    std::string serviceName;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    bool operator==(const DiscoveredService&) const = default;
};

class InProcessServiceRegistry {
public:
    static InProcessServiceRegistry& shared();
    void advertise(const DiscoveredService& service);
    void withdraw(const std::string& serviceName, const std::string& type);
    std::vector<DiscoveredService> browse(const std::string& type) const;
    // Called with the whole current set of a type on every change.
    int subscribe(const std::string& type, std::function<void(const std::vector<DiscoveredService>&)> onChange);
    void unsubscribe(int id);

private:
    mutable std::mutex lock_;
    std::vector<DiscoveredService> services_;
    struct Subscriber { int id; std::string type; std::function<void(const std::vector<DiscoveredService>&)> onChange; };
    std::vector<Subscriber> subscribers_;
    int nextId_ = 1;
    void notify(const std::string& type);
};

} // namespace quillora::platform::net

#include "quillora/platform/net/ServiceBrowser.h"

#include <algorithm>

namespace quillora::platform::net {

InProcessServiceRegistry& InProcessServiceRegistry::shared() {
    static InProcessServiceRegistry registry;
    return registry;
}

void InProcessServiceRegistry::advertise(const DiscoveredService& service) {
    {
        std::lock_guard guard(lock_);
        std::erase_if(services_, [&](const auto& s) { return s.serviceName == service.serviceName && s.type == service.type; });
        services_.push_back(service);
    }
    notify(service.type);
}

void InProcessServiceRegistry::withdraw(const std::string& serviceName, const std::string& type) {
    {
        std::lock_guard guard(lock_);
        std::erase_if(services_, [&](const auto& s) { return s.serviceName == serviceName && s.type == type; });
    }
    notify(type);
}

std::vector<DiscoveredService> InProcessServiceRegistry::browse(const std::string& type) const {
    std::lock_guard guard(lock_);
    std::vector<DiscoveredService> out;
    for (const auto& s : services_)
        if (s.type == type) out.push_back(s);
    return out;
}

int InProcessServiceRegistry::subscribe(const std::string& type, std::function<void(const std::vector<DiscoveredService>&)> onChange) {
    std::lock_guard guard(lock_);
    subscribers_.push_back({nextId_, type, std::move(onChange)});
    return nextId_++;
}

void InProcessServiceRegistry::unsubscribe(int id) {
    std::lock_guard guard(lock_);
    std::erase_if(subscribers_, [&](const auto& s) { return s.id == id; });
}

void InProcessServiceRegistry::notify(const std::string& type) {
    std::vector<std::function<void(const std::vector<DiscoveredService>&)>> targets;
    {
        std::lock_guard guard(lock_);
        for (const auto& s : subscribers_)
            if (s.type == type) targets.push_back(s.onChange);
    }
    const auto current = browse(type);
    for (const auto& target : targets) target(current);
}

} // namespace quillora::platform::net

#include "quillora/platform/net/ServiceBrowser.h"

#include <algorithm>
#include <utility>

namespace quillora::platform::net {

std::string_view describe(BrowserState state) {
    switch (state) {
    case BrowserState::setup: return "setup";
    case BrowserState::waiting: return "waiting";
    case BrowserState::ready: return "ready";
    case BrowserState::failed: return "failed";
    case BrowserState::cancelled: return "cancelled";
    }
    return "unknown";
}

InProcessServiceRegistry& InProcessServiceRegistry::shared() {
    static InProcessServiceRegistry registry;
    return registry;
}

void InProcessServiceRegistry::advertise(const DiscoveredService& service) {
    std::lock_guard delivering(deliveryLock_);
    {
        std::lock_guard guard(lock_);
        std::erase_if(services_, [&](const auto& s) { return s.serviceName == service.serviceName && s.type == service.type; });
        services_.push_back(service);
    }
    notify(service.type);
}

void InProcessServiceRegistry::withdraw(const std::string& serviceName, const std::string& type) {
    std::lock_guard delivering(deliveryLock_);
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

int InProcessServiceRegistry::subscribe(const std::string& type, OnChange onChange, bool reportCurrent) {
    std::lock_guard delivering(deliveryLock_);
    int id = 0;
    {
        std::lock_guard guard(lock_);
        id = nextId_++;
        subscribers_.push_back({id, type, onChange});
    }
    if (reportCurrent)
        if (const auto current = browse(type); !current.empty()) onChange(current);
    return id;
}

void InProcessServiceRegistry::unsubscribe(int id) {
    // Taking the delivery lock waits for a delivery running on another thread to end.
    std::lock_guard delivering(deliveryLock_);
    std::lock_guard guard(lock_);
    std::erase_if(subscribers_, [&](const auto& s) { return s.id == id; });
}

void InProcessServiceRegistry::notify(const std::string& type) {
    // Called with the delivery lock held: the set taken here is the newest one delivered so far.
    std::vector<int> targets;
    {
        std::lock_guard guard(lock_);
        for (const auto& s : subscribers_)
            if (s.type == type) targets.push_back(s.id);
    }
    const auto current = browse(type);
    for (const int id : targets) {
        // A subscriber removed by an earlier target of this same delivery is skipped.
        OnChange onChange;
        {
            std::lock_guard guard(lock_);
            const auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const auto& s) { return s.id == id; });
            if (it == subscribers_.end()) continue;
            onChange = it->onChange;
        }
        onChange(current);
    }
}

namespace {

class InProcessServiceBrowser final : public ServiceBrowserBackend {
public:
    InProcessServiceBrowser(InProcessServiceRegistry& registry, std::string serviceType)
        : registry_(registry), serviceType_(std::move(serviceType)) {}
    ~InProcessServiceBrowser() override { stopFollowing(); }

    void start(Handlers handlers) override {
        {
            std::lock_guard guard(lock_);
            if (started_ || cancelled_) return;
            started_ = true;
            handlers_ = std::move(handlers);
        }
        deliverState(BrowserState::setup);
        deliverState(BrowserState::ready);
        const int id = registry_.subscribe(
            serviceType_, [this](const std::vector<DiscoveredService>& services) { deliverResults(services); }, true);
        bool lateCancel = false;
        {
            std::lock_guard guard(lock_);
            subscription_ = id;
            lateCancel = cancelled_;
        }
        // A cancel() that ran while subscribing found no subscription to remove.
        if (lateCancel) registry_.unsubscribe(id);
    }

    void cancel() override {
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            cancelled_ = true;
        }
        stopFollowing();
        Handlers handlers;
        {
            std::lock_guard guard(lock_);
            handlers = handlers_;
        }
        if (handlers.onState) handlers.onState(BrowserState::cancelled, {});
    }

private:
    void stopFollowing() {
        int id = 0;
        {
            std::lock_guard guard(lock_);
            id = std::exchange(subscription_, 0);
        }
        if (id != 0) registry_.unsubscribe(id);
    }

    void deliverState(BrowserState state) {
        Handlers handlers;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            handlers = handlers_;
        }
        if (handlers.onState) handlers.onState(state, {});
    }

    void deliverResults(const std::vector<DiscoveredService>& services) {
        Handlers handlers;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            handlers = handlers_;
        }
        std::vector<BrowseEndpoint> results;
        for (const auto& s : services) results.emplace_back(ServiceEndpoint{s.serviceName, s.type, s.domain, s.interfaceName});
        if (handlers.onResults) handlers.onResults(results);
    }

    InProcessServiceRegistry& registry_;
    const std::string serviceType_;
    std::mutex lock_;
    Handlers handlers_;
    bool started_ = false;
    bool cancelled_ = false;
    int subscription_ = 0;
};

} // namespace

std::unique_ptr<ServiceBrowserBackend> makeInProcessServiceBrowser(InProcessServiceRegistry& registry,
                                                                   std::string serviceType) {
    return std::make_unique<InProcessServiceBrowser>(registry, std::move(serviceType));
}

} // namespace quillora::platform::net

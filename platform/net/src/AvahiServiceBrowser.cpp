// Browsing through avahi-daemon. The Avahi objects live on one threaded poll: its thread runs every
// callback, so handlers are serialised by construction; cancel() stops that thread before it frees
// the objects, so no callback can run on freed state.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <thread>

#include "quillora/platform/net/ServiceBrowser.h"

namespace quillora::platform::net {
namespace {

class AvahiBrowseCore {
public:
    explicit AvahiBrowseCore(std::string serviceType) : serviceType_(std::move(serviceType)) {}
    ~AvahiBrowseCore() {
        shutDown();
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    bool onLoopThread() const { return pollRunning_ && loopThread_ == std::this_thread::get_id(); }

    void start(ServiceBrowserBackend::Handlers handlers) {
        {
            std::lock_guard guard(lock_);
            if (started_ || cancelled_) return;
            started_ = true;
            handlers_ = std::move(handlers);
        }
        std::lock_guard lifecycle(lifecycle_);
        if (cancelled()) return;
        report(BrowserState::setup, {});
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return fail("cannot create the Avahi event loop");
        int error = 0;
        // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails here and is reported, rather than
        // waiting for a daemon that may never come.
        AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &onClientEvent, this, &error);
        if (!client) return fail(avahi_strerror(error));
        client_ = client;
        if (terminal_) return;
        if (!browser_) return fail("the Avahi client did not reach the running state");
        pollRunning_ = true;
        if (avahi_threaded_poll_start(poll_) < 0) {
            pollRunning_ = false;
            return fail("cannot start the Avahi event loop");
        }
    }

    void cancel() {
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            cancelled_ = true;
        }
        shutDown();
        ServiceBrowserBackend::Handlers handlers;
        {
            std::lock_guard guard(lock_);
            handlers = handlers_;
        }
        if (handlers.onState) handlers.onState(BrowserState::cancelled, {});
    }

private:
    static void onClientEvent(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiBrowseCore*>(context);
        if (self->pollRunning_) self->loopThread_ = std::this_thread::get_id();
        if (self->terminal_) return;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (!self->browser_) {
                self->browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                           self->serviceType_.c_str(), nullptr, AvahiLookupFlags(0),
                                                           &onBrowseEvent, self);
                if (!self->browser_) return self->fail(avahi_strerror(avahi_client_errno(client)));
                self->report(BrowserState::ready, {});
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            self->fail(avahi_strerror(avahi_client_errno(client)));
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->report(BrowserState::waiting, {});
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon's own host name is being settled; browsing does not depend on it.
            break;
        }
    }

    static void onBrowseEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                              AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowseCore*>(context);
        if (self->pollRunning_) self->loopThread_ = std::this_thread::get_id();
        if (self->terminal_) return;
        switch (event) {
        case AVAHI_BROWSER_NEW:
        case AVAHI_BROWSER_REMOVE: {
            const Instance instance{interface, protocol, ServiceEndpoint{name ? name : "", type ? type : "", domain ? domain : "",
                                                                          interfaceName(interface)}};
            std::erase(self->instances_, instance);
            if (event == AVAHI_BROWSER_NEW) self->instances_.push_back(instance);
            self->reportResults();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->fail(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static std::string interfaceName(AvahiIfIndex interface) {
        char buffer[IF_NAMESIZE] = {};
        if (interface >= 0 && if_indextoname(static_cast<unsigned>(interface), buffer)) return buffer;
        return std::to_string(interface);
    }

    void reportResults() {
        // The same instance seen over IPv4 and IPv6 is one service endpoint.
        std::vector<BrowseEndpoint> results;
        for (const auto& instance : instances_) {
            const BrowseEndpoint endpoint = instance.endpoint;
            if (std::find(results.begin(), results.end(), endpoint) == results.end()) results.push_back(endpoint);
        }
        ServiceBrowserBackend::Handlers handlers;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            handlers = handlers_;
        }
        if (handlers.onResults) handlers.onResults(results);
    }

    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

    void fail(const std::string& error) {
        terminal_ = true;
        report(BrowserState::failed, error);
    }

    void report(BrowserState state, const std::string& error) {
        ServiceBrowserBackend::Handlers handlers;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) return;
            handlers = handlers_;
        }
        if (handlers.onState) handlers.onState(state, error);
    }

    // Ends the event loop, then frees the Avahi objects it served. From inside a callback the loop
    // lock is held and the loop cannot be joined: the loop is only told to quit, and the objects
    // are freed once it has ended.
    void shutDown() {
        std::lock_guard lifecycle(lifecycle_);
        terminal_ = true;
        if (!poll_) return;
        if (pollRunning_ && loopThread_ == std::this_thread::get_id()) {
            avahi_threaded_poll_quit(poll_);
            return;
        }
        if (pollRunning_) {
            avahi_threaded_poll_stop(poll_);
            pollRunning_ = false;
        }
        freeAvahiObjects();
    }

    void freeAvahiObjects() {
        if (browser_) avahi_service_browser_free(std::exchange(browser_, nullptr));
        if (client_) avahi_client_free(std::exchange(client_, nullptr));
    }

    struct Instance {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        ServiceEndpoint endpoint;
        bool operator==(const Instance&) const = default;
    };

    const std::string serviceType_;
    std::mutex lock_;
    // Held by start() and shutDown(), so that a cancel() from another thread never meets a half-made loop.
    std::mutex lifecycle_;
    ServiceBrowserBackend::Handlers handlers_;
    bool started_ = false;
    bool cancelled_ = false;
    // Touched by start() before the loop runs, by the loop thread, and by shutDown() once the
    // loop has been stopped (or from the loop thread itself).
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    ::AvahiServiceBrowser* browser_ = nullptr;
    std::atomic<bool> pollRunning_ = false;
    std::atomic<bool> terminal_ = false;
    std::atomic<std::thread::id> loopThread_{};
    std::vector<Instance> instances_;
};

class AvahiBrowseBackend final : public ServiceBrowserBackend {
public:
    explicit AvahiBrowseBackend(std::string serviceType) : core_(std::make_shared<AvahiBrowseCore>(std::move(serviceType))) {}
    ~AvahiBrowseBackend() override {
        if (core_->onLoopThread()) {
            // Released from one of its own callbacks: the loop is still unwinding on this thread and
            // may still dispatch to the core, so a helper keeps the core until the loop has ended.
            core_->cancel();
            std::thread([core = std::move(core_)]() mutable { core.reset(); }).detach();
        }
    }
    void start(Handlers handlers) override { core_->start(std::move(handlers)); }
    void cancel() override { core_->cancel(); }

private:
    std::shared_ptr<AvahiBrowseCore> core_;
};

} // namespace

std::unique_ptr<ServiceBrowserBackend> makeAvahiServiceBrowser(std::string serviceType) {
    return std::make_unique<AvahiBrowseBackend>(std::move(serviceType));
}

} // namespace quillora::platform::net

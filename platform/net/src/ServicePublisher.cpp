#include "quillora/platform/net/ServicePublisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "quillora/platform/OwnedThreads.h"

#include <list>
#include <mutex>
#include <thread>

namespace quillora::platform::net {

std::string_view describe(RegistrationChange change) {
    switch (change) {
    case RegistrationChange::added: return "add";
    case RegistrationChange::removed: return "remove";
    case RegistrationChange::failed: return "failed";
    }
    return "remove";
}

namespace {

// One entry group on its own threaded poll. Every Avahi callback runs on the poll's thread; the
// destructor stops that thread before it frees anything, so no callback sees freed state. The
// client waits for a daemon that is not (or no longer) there rather than failing, and registers the
// service again each time the daemon comes back: a restarted avahi-daemon loses every service its
// clients had published. Building and destroying it talk to the daemon and may block, so the
// publisher does both on threads of its own.
class AvahiEntry {
public:
    AvahiEntry(std::string name, std::string type, std::uint16_t port, std::function<void(RegistrationChange)> report)
        : name_(std::move(name)), type_(std::move(type)), port_(port), report_(std::move(report)) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            report_(RegistrationChange::failed);
            return;
        }
        int error = 0;
        avahi_threaded_poll_lock(poll_);
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &onClientEvent, this, &error);
        avahi_threaded_poll_unlock(poll_);
        if (!client_) {
            report_(RegistrationChange::failed);
            return;
        }
        if (avahi_threaded_poll_start(poll_) < 0) report_(RegistrationChange::failed);
    }

    ~AvahiEntry() {
        if (!poll_) return;
        avahi_threaded_poll_stop(poll_);
        if (group_) avahi_entry_group_free(group_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    AvahiEntry(const AvahiEntry&) = delete;
    AvahiEntry& operator=(const AvahiEntry&) = delete;

private:
    static void onClientEvent(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiEntry*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->addService(client); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (self->group_) avahi_entry_group_reset(self->group_);
            self->report_(RegistrationChange::removed);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The daemon went away (or is not up yet): its entry groups are gone with it. A new
            // group is made when the client is running again.
            self->dropGroup();
            self->report_(RegistrationChange::removed);
            break;
        case AVAHI_CLIENT_FAILURE:
            // The client cannot recover (the system bus itself went away): the owner publishes anew.
            self->dropGroup();
            self->report_(RegistrationChange::failed);
            break;
        }
    }

    static void onGroupEvent(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiEntry*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: self->report_(RegistrationChange::added); break;
        case AVAHI_ENTRY_GROUP_COLLISION:
        case AVAHI_ENTRY_GROUP_FAILURE: self->report_(RegistrationChange::removed); break;
        default: break;
        }
    }

    void dropGroup() {
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
    }

    void addService(AvahiClient* client) {
        if (!group_) group_ = avahi_entry_group_new(client, &onGroupEvent, this);
        if (!group_) return report_(RegistrationChange::removed);
        if (!avahi_entry_group_is_empty(group_)) return;
        if (avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                                          type_.c_str(), nullptr, nullptr, port_, nullptr) < 0 ||
            avahi_entry_group_commit(group_) < 0)
            report_(RegistrationChange::removed);
    }

    std::string name_;
    std::string type_;
    std::uint16_t port_;
    std::function<void(RegistrationChange)> report_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
};

// What a publication handle, its entry's threads and the publisher share. Reports reach the owner
// only while the handle lives: closing waits for a report under way and stops later ones.
struct PublicationState {
    std::mutex lock;
    bool closed = false;
    std::function<void(RegistrationChange)> onChange;
    std::unique_ptr<AvahiEntry> entry;

    void report(RegistrationChange change) {
        std::lock_guard guard(lock);
        if (!closed && onChange) onChange(change);
    }
};

class AvahiPublisher;

class AvahiPublication final : public ServicePublication {
public:
    AvahiPublication(std::shared_ptr<PublicationState> state, std::weak_ptr<AvahiPublisher> publisher)
        : state_(std::move(state)), publisher_(std::move(publisher)) {}
    ~AvahiPublication() override;

private:
    std::shared_ptr<PublicationState> state_;
    std::weak_ptr<AvahiPublisher> publisher_;
};

// Publications are made and withdrawn on the publisher's own thread, never the caller's: a daemon
// that answers slowly (or is stopped) holds that thread, not the caller. One thread, in the order
// asked, so a service withdrawn before the same one is published again is gone first (the daemon
// would otherwise see a second copy of the name). The publisher joins its thread when it goes.
class AvahiPublisher final : public ServicePublisher, public std::enable_shared_from_this<AvahiPublisher> {
public:
    ~AvahiPublisher() override {
        // On the way out the jobs still waiting run too: withdrawals free what the daemon holds.
        jobs_.reset();
        // Entries whose handles still live are withdrawn here, with nothing left to join.
        std::list<std::weak_ptr<PublicationState>> live;
        {
            std::lock_guard guard(lock_);
            live.swap(live_);
        }
        for (auto& weak : live) {
            auto state = weak.lock();
            if (!state) continue;
            std::unique_ptr<AvahiEntry> entry;
            {
                std::lock_guard guard(state->lock);
                state->closed = true;
                entry = std::move(state->entry);
            }
        }
    }

    std::unique_ptr<ServicePublication> publish(const std::string& name, const std::string& type, std::uint16_t port,
                                                std::function<void(RegistrationChange)> onChange) override {
        auto state = std::make_shared<PublicationState>();
        state->onChange = std::move(onChange);
        {
            std::lock_guard guard(lock_);
            live_.remove_if([](const std::weak_ptr<PublicationState>& w) { return w.expired(); });
            live_.push_back(state);
        }
        run([state, name, type, port] {
            {
                std::lock_guard guard(state->lock);
                if (state->closed) return;  // withdrawn before it was made
            }
            auto entry = std::make_unique<AvahiEntry>(name, type, port, [weak = std::weak_ptr<PublicationState>(state)](
                                                                            RegistrationChange change) {
                if (auto s = weak.lock()) s->report(change);
            });
            {
                std::lock_guard guard(state->lock);
                if (!state->closed) state->entry = std::move(entry);
            }
            // Withdrawn while it was made: it goes at once, on this thread.
        });
        return std::make_unique<AvahiPublication>(state, weak_from_this());
    }

    void withdraw(std::unique_ptr<AvahiEntry> entry) {
        auto shared = std::shared_ptr<AvahiEntry>(std::move(entry));
        run([shared]() mutable { shared.reset(); });
    }

private:
    void run(std::function<void()> job) { jobs_->post(std::move(job)); }

    std::mutex lock_; // guards live_
    std::unique_ptr<platform::SerialJobs> jobs_ = std::make_unique<platform::SerialJobs>();
    std::list<std::weak_ptr<PublicationState>> live_;
};

AvahiPublication::~AvahiPublication() {
    std::unique_ptr<AvahiEntry> entry;
    {
        std::lock_guard guard(state_->lock);
        state_->closed = true;
        entry = std::move(state_->entry);
    }
    if (!entry) return;
    if (auto publisher = publisher_.lock()) publisher->withdraw(std::move(entry));
    // Without its publisher the entry is withdrawn here.
}

class InProcessPublication final : public ServicePublication {
public:
    InProcessPublication(InProcessServiceRegistry& registry, std::string name, std::string type)
        : registry_(registry), name_(std::move(name)), type_(std::move(type)) {}
    ~InProcessPublication() override { registry_.withdraw(name_, type_); }

private:
    InProcessServiceRegistry& registry_;
    std::string name_;
    std::string type_;
};

class InProcessPublisher final : public ServicePublisher {
public:
    explicit InProcessPublisher(InProcessServiceRegistry& registry) : registry_(registry) {}
    std::unique_ptr<ServicePublication> publish(const std::string& name, const std::string& type, std::uint16_t port,
                                                std::function<void(RegistrationChange)> onChange) override {
        registry_.advertise({name, type, "local", port, "lo"});
        if (onChange) onChange(RegistrationChange::added);
        return std::make_unique<InProcessPublication>(registry_, name, type);
    }

private:
    InProcessServiceRegistry& registry_;
};

} // namespace

std::shared_ptr<ServicePublisher> makeAvahiServicePublisher() { return std::make_shared<AvahiPublisher>(); }

std::shared_ptr<ServicePublisher> makeInProcessServicePublisher(InProcessServiceRegistry& registry) {
    return std::make_shared<InProcessPublisher>(registry);
}

} // namespace quillora::platform::net

#include "quillora/platform/net/ServicePublisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

namespace quillora::platform::net {

std::string_view describe(RegistrationChange change) {
    return change == RegistrationChange::added ? "add" : "remove";
}

namespace {

// One entry group on its own threaded poll. Every Avahi callback runs on the poll's thread; the
// destructor stops that thread before it frees anything, so no callback sees freed state.
class AvahiPublication final : public ServicePublication {
public:
    AvahiPublication(std::string name, std::string type, std::uint16_t port, std::function<void(RegistrationChange)> onChange)
        : name_(std::move(name)), type_(std::move(type)), port_(port), onChange_(std::move(onChange)) {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            report(RegistrationChange::removed);
            return;
        }
        int error = 0;
        avahi_threaded_poll_lock(poll_);
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &onClientEvent, this, &error);
        avahi_threaded_poll_unlock(poll_);
        if (!client_) {
            report(RegistrationChange::removed);
            return;
        }
        if (avahi_threaded_poll_start(poll_) < 0) report(RegistrationChange::removed);
    }

    ~AvahiPublication() override {
        if (!poll_) return;
        avahi_threaded_poll_stop(poll_);
        if (group_) avahi_entry_group_free(group_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

private:
    static void onClientEvent(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiPublication*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING: self->addService(client); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            if (self->group_) avahi_entry_group_reset(self->group_);
            self->report(RegistrationChange::removed);
            break;
        case AVAHI_CLIENT_FAILURE: self->report(RegistrationChange::removed); break;
        default: break;
        }
    }

    static void onGroupEvent(AvahiEntryGroup*, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiPublication*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: self->report(RegistrationChange::added); break;
        case AVAHI_ENTRY_GROUP_COLLISION:
        case AVAHI_ENTRY_GROUP_FAILURE: self->report(RegistrationChange::removed); break;
        default: break;
        }
    }

    void addService(AvahiClient* client) {
        if (!group_) group_ = avahi_entry_group_new(client, &onGroupEvent, this);
        if (!group_) return report(RegistrationChange::removed);
        if (!avahi_entry_group_is_empty(group_)) return;
        if (avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
                                          type_.c_str(), nullptr, nullptr, port_, nullptr) < 0 ||
            avahi_entry_group_commit(group_) < 0)
            report(RegistrationChange::removed);
    }

    void report(RegistrationChange change) {
        if (onChange_) onChange_(change);
    }

    std::string name_;
    std::string type_;
    std::uint16_t port_;
    std::function<void(RegistrationChange)> onChange_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
};

class AvahiPublisher final : public ServicePublisher {
public:
    std::unique_ptr<ServicePublication> publish(const std::string& name, const std::string& type, std::uint16_t port,
                                                std::function<void(RegistrationChange)> onChange) override {
        return std::make_unique<AvahiPublication>(name, type, port, std::move(onChange));
    }
};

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

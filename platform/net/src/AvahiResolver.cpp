// Resolving one advertised service to an address and port through avahi-daemon.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <chrono>

#include "quillora/platform/net/ServiceResolver.h"

namespace quillora::platform::net {

namespace {

struct Resolution {
    AvahiSimplePoll* poll = nullptr;
    std::optional<HostPortEndpoint> result;
    std::string error;
    bool done = false;
};

void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
                const char*, const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                void* context) {
    auto* r = static_cast<Resolution*>(context);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        r->result = HostPortEndpoint{text, port};
    } else {
        r->error = avahi_strerror(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
    }
    r->done = true;
    avahi_simple_poll_quit(r->poll);
}

} // namespace

std::optional<HostPortEndpoint> resolveService(const std::string& name, const std::string& type, std::chrono::milliseconds limit,
                                               std::string* error) {
    Resolution r;
    r.poll = avahi_simple_poll_new();
    if (!r.poll) return std::nullopt;
    int code = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(r.poll), AvahiClientFlags(0), nullptr, nullptr, &code);
    if (!client) {
        if (error) *error = avahi_strerror(code);
        avahi_simple_poll_free(r.poll);
        return std::nullopt;
    }
    // IPv4 first: the listeners take both, and a link-local IPv6 address would need its interface.
    AvahiServiceResolver* resolver = avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), type.c_str(),
                                                                nullptr, AVAHI_PROTO_INET, AvahiLookupFlags(0), &onResolved, &r);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (resolver && !r.done && std::chrono::steady_clock::now() < deadline)
        if (avahi_simple_poll_iterate(r.poll, 100) < 0) break;
    if (!r.done && error) *error = resolver ? "no answer before the deadline" : avahi_strerror(avahi_client_errno(client));
    else if (error) *error = r.error;
    if (resolver) avahi_service_resolver_free(resolver);
    avahi_client_free(client);
    avahi_simple_poll_free(r.poll);
    return r.result;
}

} // namespace quillora::platform::net

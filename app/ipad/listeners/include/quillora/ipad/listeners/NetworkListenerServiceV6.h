#pragma once
// A self-contained TLS listener for the tablet link: it advertises one service, hands out the
// connections it accepts and can answer a tablet's signed liveness ping with a signed pong. The
// pairing and reconnect listeners run their own listeners; this one stands beside them for tools
// that only need a reachable, advertised endpoint that proves who it is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/Time.h"
#include "quillora/platform/net/ServicePublisher.h"
#include "quillora/transport/NetworkConnection.h"
#include "quillora/transport/PingPong.h"
#include "quillora/transport/TLSOptions.h"

namespace quillora::ipad::listeners {

class NetworkListenerServiceV6 {
public:
    struct State {
        enum class Kind { idle, advertising, error };
        Kind kind = Kind::idle;
        std::uint16_t port = 0;   // while advertising
        std::string message;      // for error (no operation enters it)
        bool operator==(const State&) const = default;
    };

    NetworkListenerServiceV6(std::shared_ptr<const pairing::SigningIdentity> identity, std::string serviceType,
                             std::string serviceName, std::shared_ptr<platform::net::ServicePublisher> publisher,
                             platform::net::ListenAddress address = platform::net::ListenAddress::any,
                             std::function<pairing::Date()> now = [] { return pairing::Clock::now(); });
    ~NetworkListenerServiceV6();
    NetworkListenerServiceV6(const NetworkListenerServiceV6&) = delete;
    NetworkListenerServiceV6& operator=(const NetworkListenerServiceV6&) = delete;

    State state() const;

    // Listens with TLS 1.3 on a free port, advertises the service and returns the listener whose
    // nextConnection() hands out the incoming connections. Failures are thrown; the state stays.
    // The stream of incoming connections; a consumer that drops it stops the listener.
    std::shared_ptr<transport::IncomingConnections> start(const transport::TLSIdentitySource& identitySource);

    // Reads one ping from a started connection, checks it against the tablet's public key and the
    // clock (60 s either way), answers it with a signed pong and returns it. A failure sends
    // nothing, keeps the connection open and leaves the remembered connection as it was.
    transport::Ping answerPing(const std::shared_ptr<transport::NetworkConnectionAdapter>& connection,
                               const std::string& peerPublicKeyBase64);

    // Cancels the listener and the connection last answered, and withdraws the service.
    void stop();

    std::shared_ptr<transport::NetworkConnectionAdapter> activeConnection() const;

private:
    std::shared_ptr<const pairing::SigningIdentity> identity_;
    std::string serviceType_;
    std::string serviceName_;
    std::shared_ptr<platform::net::ServicePublisher> publisher_;
    platform::net::ListenAddress address_;
    std::function<pairing::Date()> now_;
    transport::PingPongCoordinator pingPong_{60};

    mutable std::mutex lock_;
    State state_;
    std::shared_ptr<transport::NetworkListenerAdapter> listener_;
    std::unique_ptr<platform::net::ServicePublication> publication_;
    std::shared_ptr<transport::NetworkConnectionAdapter> activeConnection_;
};

} // namespace quillora::ipad::listeners

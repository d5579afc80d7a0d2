#include "quillora/ipad/listeners/NetworkListenerServiceV6.h"

#include "quillora/pairing/CanonicalJson.h"

namespace quillora::ipad::listeners {

NetworkListenerServiceV6::NetworkListenerServiceV6(std::shared_ptr<const pairing::SigningIdentity> identity,
                                                   std::string serviceType, std::string serviceName,
                                                   std::shared_ptr<platform::net::ServicePublisher> publisher,
                                                   platform::net::ListenAddress address,
                                                   std::function<pairing::Date()> now)
    : identity_(std::move(identity)), serviceType_(std::move(serviceType)), serviceName_(std::move(serviceName)),
      publisher_(std::move(publisher)), address_(address), now_(std::move(now)) {}

NetworkListenerServiceV6::~NetworkListenerServiceV6() { stop(); }

NetworkListenerServiceV6::State NetworkListenerServiceV6::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::shared_ptr<transport::NetworkConnectionAdapter> NetworkListenerServiceV6::activeConnection() const {
    std::lock_guard guard(lock_);
    return activeConnection_;
}

std::shared_ptr<transport::IncomingConnections> NetworkListenerServiceV6::start(
    const transport::TLSIdentitySource& identitySource) {
    auto options = transport::TLSOptionsBuilder().makeOptions(identitySource, std::make_shared<transport::QRPinnedCertVerifier>());
    // Nothing on these connections has proved who sent it when the first frame arrives (the ping's
    // signature is checked after it is read), so frames stay within the handshake limit: a ping is
    // a few hundred bytes, and a huge declared length is refused before its bytes are buffered.
    auto listener = std::make_shared<transport::NetworkListenerAdapter>(
        std::move(options), transport::MessageFramer(transport::handshakeFrameLimit), address_);
    std::shared_ptr<transport::NetworkListenerAdapter> earlier;
    {
        std::lock_guard guard(lock_);
        earlier = listener_;
        listener_ = listener;
    }
    auto connections = listener->incomingConnections();
    const std::uint16_t port = listener->start();
    std::unique_ptr<platform::net::ServicePublication> publication;
    if (publisher_) publication = publisher_->publish(serviceName_, serviceType_, port, [](platform::net::RegistrationChange) {});
    std::lock_guard guard(lock_);
    publication_ = std::move(publication);
    state_ = State{State::Kind::advertising, port, {}};
    return connections;
}

transport::Ping NetworkListenerServiceV6::answerPing(const std::shared_ptr<transport::NetworkConnectionAdapter>& connection,
                                                     const std::string& peerPublicKeyBase64) {
    const pairing::Bytes frame = connection->receive();
    const transport::Ping ping = transport::Ping::fromJson(pairing::decode::parse(frame));
    const pairing::Date now = now_();
    pingPong_.verify(ping, peerPublicKeyBase64, now);
    const transport::Pong pong = transport::Pong::make(ping, *identity_, now);
    const pairing::Bytes answer = pairing::PlainEncoder::encode(pong.toJson());
    connection->send(answer);
    std::lock_guard guard(lock_);
    activeConnection_ = connection;
    return ping;
}

void NetworkListenerServiceV6::stop() {
    std::shared_ptr<transport::NetworkListenerAdapter> listener;
    std::shared_ptr<transport::NetworkConnectionAdapter> connection;
    std::unique_ptr<platform::net::ServicePublication> publication;
    {
        std::lock_guard guard(lock_);
        listener = std::move(listener_);
        connection = std::move(activeConnection_);
        publication = std::move(publication_);
        state_ = State{};
    }
    publication.reset();
    if (listener) listener->cancel();
    if (connection) connection->cancel();
}

} // namespace quillora::ipad::listeners

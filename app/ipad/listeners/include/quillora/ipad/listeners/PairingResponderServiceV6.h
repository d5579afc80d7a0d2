#pragma once
// The computer's side of one QR pairing attempt: runs the four-message handshake on a connection
// whose TLS is up and hands back the tablet's trust record, the connection and the session key.
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "quillora/handshake/PairingHandshake.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/TrustStore.h"
#include "quillora/transport/NetworkConnection.h"

namespace quillora::ipad::listeners {

struct AcceptPairResult {
    pairing::TrustedIPadV6 trustedIPad;
    std::shared_ptr<transport::NetworkConnectionAdapter> connection;
    pairing::SymmetricKey sessionKey;
};

class PairingResponderServiceV6 {
public:
    struct Idle {};
    struct Advertising {
        pairing::QRPairingPayloadV6 payload;
        std::string displayCode;
    };
    struct Handshaking {};
    struct Paired {
        pairing::TrustedIPadV6 record;
    };
    struct Error {
        std::string text;
    };
    using State = std::variant<Idle, Advertising, Handshaking, Paired, Error>;

    PairingResponderServiceV6(std::shared_ptr<pairing::SigningIdentity> identity,
                              std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore,
                              std::string macAppDeviceId, std::string macDisplayName, std::string serviceName);

    State state() const;
    std::pair<pairing::PairSession, pairing::QRPairingPayloadV6> beginAdvertising();
    // Throws the handshake's own error unchanged.
    AcceptPairResult accept(const pairing::PairSession& session,
                            std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                            const std::string& tlsLeafPublicKeyBase64);

private:
    void setState(State state);
    mutable std::mutex lock_;
    State state_ = Idle{};
    std::shared_ptr<pairing::SigningIdentity> identity_;
    std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore_;
    std::string macAppDeviceId_;
    std::string macDisplayName_;
    std::string serviceName_;
};

// The payload of a pairing window as the QR code carries it.
pairing::QRPairingPayloadV6 makePairingPayload(const pairing::PairSession& session, const std::string& serviceName,
                                               const std::string& macAppDeviceId, const std::string& macDisplayName,
                                               const std::string& macSigningPublicKey);

} // namespace quillora::ipad::listeners

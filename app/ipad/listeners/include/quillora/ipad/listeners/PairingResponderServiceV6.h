#pragma once
// The computer's side of one QR pairing attempt: runs the four-message handshake on a connection
// whose TLS is up and hands back the tablet's trust record, the connection and the session key.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One run of the four-message handshake as the service drives it: the record when it succeeds,
// then the key it derived. The real one is the handshake's responder; tests put in runs that end
// in the ways a peer cannot easily make happen (no key, an error of their own).
class PairingHandshakeRun {
public:
    virtual ~PairingHandshakeRun() = default;
    virtual pairing::TrustedIPadV6 run() = 0;
    virtual std::optional<pairing::SymmetricKey> derivedSessionKey() const = 0;
};

class PairingResponderServiceV6 {
public:
    using HandshakeFactory = std::function<std::unique_ptr<PairingHandshakeRun>(
        handshake::MacPairingResponder::Configuration, std::shared_ptr<pairing::SigningIdentity>,
        std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>>, std::shared_ptr<transport::NetworkConnectionAdapter>,
        std::string tlsLeafPublicKeyBase64)>;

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
                              std::string macAppDeviceId, std::string macDisplayName, std::string serviceName,
                              HandshakeFactory handshake = {});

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
    HandshakeFactory handshake_;
};

// The text a failed accept keeps: the error's kind and case, readable without the code.
std::string describePairingFailure(const std::exception& error);

// The payload of a pairing window as the QR code carries it.
pairing::QRPairingPayloadV6 makePairingPayload(const pairing::PairSession& session, const std::string& serviceName,
                                               const std::string& macAppDeviceId, const std::string& macDisplayName,
                                               const std::string& macSigningPublicKey);

} // namespace quillora::ipad::listeners

#include "quillora/ipad/listeners/PairingResponderServiceV6.h"

#include "quillora/pairing/Encoding.h"

namespace quillora::ipad::listeners {

pairing::QRPairingPayloadV6 makePairingPayload(const pairing::PairSession& session, const std::string& serviceName,
                                               const std::string& macAppDeviceId, const std::string& macDisplayName,
                                               const std::string& macSigningPublicKey) {
    pairing::QRPairingPayloadV6 payload;
    payload.type = "quillora-pair";
    payload.schemaVersion = 6;
    payload.pairSessionId = session.pairSessionId;
    payload.serviceName = serviceName;
    payload.macAppDeviceId = macAppDeviceId;
    payload.macDisplayName = macDisplayName;
    payload.macSigningPublicKey = macSigningPublicKey;
    payload.macPairingNonce = pairing::base64Encode(session.nonce);
    // Whole milliseconds, truncated toward zero (not rounded).
    payload.expiresAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(session.expiresAt.time_since_epoch()).count();
    payload.displayCode = session.displayCode;
    return payload;
}

PairingResponderServiceV6::PairingResponderServiceV6(std::shared_ptr<pairing::SigningIdentity> identity,
                                                     std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore,
                                                     std::string macAppDeviceId, std::string macDisplayName,
                                                     std::string serviceName)
    : identity_(std::move(identity)), trustStore_(std::move(trustStore)), macAppDeviceId_(std::move(macAppDeviceId)),
      macDisplayName_(std::move(macDisplayName)), serviceName_(std::move(serviceName)) {}

PairingResponderServiceV6::State PairingResponderServiceV6::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void PairingResponderServiceV6::setState(State state) {
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

std::pair<pairing::PairSession, pairing::QRPairingPayloadV6> PairingResponderServiceV6::beginAdvertising() {
    const auto session = pairing::PairSession::create(pairing::Clock::now(), 90);
    auto payload = makePairingPayload(session, serviceName_, macAppDeviceId_, macDisplayName_, identity_->publicKeyBase64());
    setState(Advertising{payload, session.displayCode});
    return {session, payload};
}

AcceptPairResult PairingResponderServiceV6::accept(const pairing::PairSession& session,
                                                   std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                                                   const std::string& tlsLeafPublicKeyBase64) {
    setState(Handshaking{});
    handshake::MacPairingResponder responder({macAppDeviceId_, macDisplayName_, serviceName_, session}, identity_, trustStore_,
                                             connection, tlsLeafPublicKeyBase64, [] { return pairing::Clock::now(); });
    pairing::TrustedIPadV6 record;
    try {
        record = responder.run();
    } catch (const std::exception& error) {
        setState(Error{error.what()});
        throw;
    }
    const auto key = responder.derivedSessionKey();
    if (!key) {
        handshake::PairingHandshakeError error(handshake::PairingHandshakeError::Code::internalError, 0,
                                               "session key missing after handshake");
        setState(Error{error.what()});
        throw error;
    }
    setState(Paired{record});
    return {record, std::move(connection), *key};
}

} // namespace quillora::ipad::listeners

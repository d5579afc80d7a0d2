#include "quillora/ipad/listeners/PairingResponderServiceV6.h"

#include "quillora/pairing/Encoding.h"

namespace quillora::ipad::listeners {

namespace {

class ResponderRun final : public PairingHandshakeRun {
public:
    template <typename... Args>
    explicit ResponderRun(Args&&... args) : responder_(std::forward<Args>(args)...) {}
    pairing::TrustedIPadV6 run() override { return responder_.run(); }
    std::optional<pairing::SymmetricKey> derivedSessionKey() const override { return responder_.derivedSessionKey(); }

private:
    handshake::MacPairingResponder responder_;
};

std::unique_ptr<PairingHandshakeRun> makeResponderRun(handshake::MacPairingResponder::Configuration config,
                                                      std::shared_ptr<pairing::SigningIdentity> identity,
                                                      std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore,
                                                      std::shared_ptr<transport::NetworkConnectionAdapter> connection,
                                                      std::string tlsLeafPublicKeyBase64) {
    return std::make_unique<ResponderRun>(std::move(config), std::move(identity), std::move(trustStore), std::move(connection),
                                          std::move(tlsLeafPublicKeyBase64), [] { return pairing::Clock::now(); });
}

const char* handshakeCaseName(handshake::PairingHandshakeError::Code code) {
    using Code = handshake::PairingHandshakeError::Code;
    switch (code) {
    case Code::unsupportedProtocolVersion: return "unsupportedProtocolVersion";
    case Code::internalError: return "internalError";
    case Code::sessionExpired: return "sessionExpired";
    case Code::sessionAlreadyConsumed: return "sessionAlreadyConsumed";
    case Code::qrNonceHashMismatch: return "qrNonceHashMismatch";
    case Code::clientHelloDecodeFailed: return "clientHelloDecodeFailed";
    case Code::serverProofDecodeFailed: return "serverProofDecodeFailed";
    case Code::serverProofSignatureInvalid: return "serverProofSignatureInvalid";
    case Code::serverProofIdentityMismatch: return "serverProofIdentityMismatch";
    case Code::serverProofTranscriptMismatch: return "serverProofTranscriptMismatch";
    case Code::serverProofTLSLeafKeyMismatch: return "serverProofTLSLeafKeyMismatch";
    case Code::serverProofTLSLeafKeyMissing: return "serverProofTLSLeafKeyMissing";
    case Code::clientCommitDecodeFailed: return "clientCommitDecodeFailed";
    case Code::clientCommitSignatureInvalid: return "clientCommitSignatureInvalid";
    case Code::clientCommitTranscriptMismatch: return "clientCommitTranscriptMismatch";
    case Code::serverCommitDecodeFailed: return "serverCommitDecodeFailed";
    case Code::serverCommitSignatureInvalid: return "serverCommitSignatureInvalid";
    case Code::serverCommitTranscriptMismatch: return "serverCommitTranscriptMismatch";
    case Code::unknownPairId: return "unknownPairId";
    case Code::transcriptMismatch: return "transcriptMismatch";
    case Code::channelClosed: return "channelClosed";
    case Code::sendFailed: return "sendFailed";
    case Code::receiveFailed: return "receiveFailed";
    }
    return "unknown";
}

} // namespace

std::string describePairingFailure(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const handshake::PairingHandshakeError*>(&error)) {
        std::string text = std::string("PairingHandshakeError.") + handshakeCaseName(failure->code);
        if (failure->code == handshake::PairingHandshakeError::Code::unsupportedProtocolVersion)
            text += "(" + std::to_string(failure->version) + ")";
        else if (!failure->text.empty())
            text += "(\"" + failure->text + "\")";
        return text;
    }
    if (const auto* failure = dynamic_cast<const pairing::HandshakeChannelError*>(&error)) {
        switch (failure->code) {
        case pairing::HandshakeChannelError::Code::sendFailed: return "HandshakeChannelError.sendFailed";
        case pairing::HandshakeChannelError::Code::receiveFailed: return "HandshakeChannelError.receiveFailed";
        case pairing::HandshakeChannelError::Code::closed: return "HandshakeChannelError.closed";
        }
    }
    return error.what();
}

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
                                                     std::string serviceName, HandshakeFactory handshake)
    : identity_(std::move(identity)), trustStore_(std::move(trustStore)), macAppDeviceId_(std::move(macAppDeviceId)),
      macDisplayName_(std::move(macDisplayName)), serviceName_(std::move(serviceName)),
      handshake_(handshake ? std::move(handshake) : HandshakeFactory(makeResponderRun)) {}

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
    pairing::TrustedIPadV6 record;
    std::optional<pairing::SymmetricKey> key;
    try {
        // The run is made here and gone when accept returns; the service keeps no part of it.
        auto run = handshake_({macAppDeviceId_, macDisplayName_, serviceName_, session}, identity_, trustStore_, connection,
                              tlsLeafPublicKeyBase64);
        record = run->run();
        key = run->derivedSessionKey();
    } catch (const std::exception& error) {
        setState(Error{describePairingFailure(error)});
        throw;
    } catch (...) {
        // Whatever failed, the state must not stay at handshaking.
        setState(Error{"unknown error"});
        throw;
    }
    if (!key) {
        handshake::PairingHandshakeError error(handshake::PairingHandshakeError::Code::internalError, 0,
                                               "session key missing after handshake");
        setState(Error{describePairingFailure(error)});
        throw error;
    }
    setState(Paired{record});
    return {record, std::move(connection), *key};
}

} // namespace quillora::ipad::listeners

#pragma once
// A paired tablet comes back without a QR code: hello, proof, finish, then a fresh session key.
#include <functional>
#include <optional>
#include <stdexcept>

#include "quillora/pairing/HandshakeChannel.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/TrustRecords.h"

namespace quillora::session {

using pairing::Bytes;
using pairing::Uuid;

class ReconnectFlowError : public std::runtime_error {
public:
    enum class Code {
        rejectMessageReceived, unknownDevice, revoked, staleTranscript, sessionHelloDecodeFailed,
        sessionHelloSignatureInvalid, channelClosed, ioFailure, tlsIdentityMismatch, updateRequired
    };
    explicit ReconnectFlowError(Code code, std::string reason = {})
        : std::runtime_error("reconnect failed"), code(code), reason(std::move(reason)) {}
    bool operator==(const ReconnectFlowError& o) const { return code == o.code && reason == o.reason; }
    Code code;
    std::string reason;
};

struct ReconnectMessage {
    std::int64_t version = 2;
    std::string stage;
    Uuid pairId;
    std::string deviceID;
    std::string transcript;
    std::string clientNonce;
    std::string serverNonce;
    std::string tlsKey;
    std::string signature;
    pairing::Json toJson() const;
    static ReconnectMessage fromJson(const pairing::Json& json);
    // The 22-byte label followed by the canonical form with an empty signature.
    Bytes signingInput() const;
};

struct ReconnectResult {
    Uuid pairId;
    pairing::SymmetricKey sessionKey;
    std::string activeTranscriptHash;
};

namespace detail {
ReconnectMessage receive(pairing::HandshakeChannel& channel);
void send(pairing::HandshakeChannel& channel, const pairing::Json& message);
pairing::SymmetricKey deriveKey(const std::string& transcript, const std::string& clientNonce, const std::string& serverNonce);
ReconnectResult responderAfterLookup(const std::function<std::optional<std::tuple<pairing::PairState, std::optional<std::string>, std::string, std::string>>()>& lookup,
                                     const ReconnectMessage& hello, const pairing::SigningIdentity& identity,
                                     pairing::HandshakeChannel& channel, const std::string& appDeviceId,
                                     const std::string& localTLSLeafKey);
ReconnectResult initiator(pairing::PairState state, const std::optional<std::string>& active, const Uuid& pairId,
                          const std::string& peerDeviceId, const std::string& peerKey, const pairing::SigningIdentity& identity,
                          pairing::HandshakeChannel& channel, const std::string& appDeviceId, const std::string& observedTLSLeafKey);
} // namespace detail

struct ReconnectFlow {
    template <typename Record>
    ReconnectResult runResponder(const std::function<std::optional<Record>(const Uuid&)>& trustLookup,
                                 const std::function<std::string(const Record&)>& signerPublicKeyForRecord,
                                 const pairing::SigningIdentity& identity, pairing::HandshakeChannel& channel,
                                 const std::string& appDeviceId, const std::string& localTLSLeafKey) const {
        if (localTLSLeafKey.empty()) throw ReconnectFlowError(ReconnectFlowError::Code::tlsIdentityMismatch);
        const ReconnectMessage hello = detail::receive(channel);
        auto lookup = [&]() -> std::optional<std::tuple<pairing::PairState, std::optional<std::string>, std::string, std::string>> {
            const auto record = trustLookup(hello.pairId);
            if (!record) return std::nullopt;
            return std::make_tuple(record->state, record->activeTranscriptHash, record->peerDeviceId(), signerPublicKeyForRecord(*record));
        };
        return detail::responderAfterLookup(lookup, hello, identity, channel, appDeviceId, localTLSLeafKey);
    }

    template <typename Record>
    ReconnectResult runInitiator(const Record& localTrustRecord, const pairing::SigningIdentity& identity,
                                 pairing::HandshakeChannel& channel, const std::string& appDeviceId,
                                 const std::string& observedTLSLeafKey) const {
        std::string peerKey;
        if constexpr (std::is_same_v<Record, pairing::TrustedMacV6>) peerKey = localTrustRecord.macSigningPublicKey;
        return detail::initiator(localTrustRecord.state, localTrustRecord.activeTranscriptHash, localTrustRecord.pairId,
                                 localTrustRecord.peerDeviceId(), peerKey, identity, channel, appDeviceId, observedTLSLeafKey);
    }
};

} // namespace quillora::session

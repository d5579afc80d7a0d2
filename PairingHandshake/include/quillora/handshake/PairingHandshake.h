/*
 * Declares the two roles that exchange the hello, the signed proof and the two signed commitments,
 * together with the error type both raise. Each role works on an identity, trust store, channel
 * and clock handed in at construction. A completed run() leaves an active record in the store and
 * a session key behind derivedSessionKey(). The resume pair, resumePending on the tablet and
 * handlePendingPairResume on the computer, finishes a pairing from a stored transcript hash and
 * leaves the session key untouched.
 */
#pragma once
// Both roles of the four-message v6 pairing handshake: the computer answers (MacPairingResponder),
// the tablet starts (IPadPairingInitiator). Each operation blocks on its channel.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quillora/handshake/Transcript.h"
#include "quillora/pairing/HandshakeChannel.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/pairing/TrustStore.h"

namespace quillora::handshake {

using pairing::Date;
using pairing::SymmetricKey;
using pairing::Uuid;

class PairingHandshakeError : public std::runtime_error {
public:
    enum class Code {
        unsupportedProtocolVersion, internalError, sessionExpired, sessionAlreadyConsumed, qrNonceHashMismatch,
        clientHelloDecodeFailed, serverProofDecodeFailed, serverProofSignatureInvalid, serverProofIdentityMismatch,
        serverProofTranscriptMismatch, serverProofTLSLeafKeyMismatch, serverProofTLSLeafKeyMissing,
        clientCommitDecodeFailed, clientCommitSignatureInvalid, clientCommitTranscriptMismatch,
        serverCommitDecodeFailed, serverCommitSignatureInvalid, serverCommitTranscriptMismatch, unknownPairId,
        transcriptMismatch, channelClosed, sendFailed, receiveFailed
    };
    // The base is initialised before the members, so text is read for what() before it is moved
    // into the field. With empty text, what() gives a general phrase while the field stays empty.
    explicit PairingHandshakeError(Code code, std::int64_t version = 0, std::string text = {})
        : std::runtime_error(text.empty() ? "pairing handshake error" : text), code(code), version(version),
          text(std::move(text)) {}
    bool operator==(const PairingHandshakeError& o) const {
        return code == o.code && version == o.version && text == o.text;
    }
    Code code;
    std::int64_t version;  // for unsupportedProtocolVersion
    std::string text;      // for internalError
};

using NowFunction = std::function<Date()>;

// lock_ guards derivedSessionKey_ alone, so the key can be read from another thread while run() is
// blocked on the channel.
class MacPairingResponder {
public:
    struct Configuration {
        std::string macAppDeviceId;
        std::string macDisplayName;
        std::string serviceName;
        pairing::PairSession session;
    };

    MacPairingResponder(Configuration config, std::shared_ptr<pairing::SigningIdentity> identity,
                        std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore,
                        std::shared_ptr<pairing::HandshakeChannel> channel, std::string tlsLeafPublicKeyBase64,
                        NowFunction now);

    // Empty until run() has sent its ServerCommit and derived the key.
    std::optional<SymmetricKey> derivedSessionKey() const;
    pairing::TrustedIPadV6 run();
    // Takes a request that the caller has already received and decoded; the method itself only
    // sends.
    void handlePendingPairResume(const pairing::PendingPairResume& request);
    // Changes nothing and does not touch the channel. The time is an argument, so expiry can be
    // judged at an exact instant.
    void validateClientHello(const pairing::ClientHello& hello, Date now) const;

private:
    Bytes receiveMessage();
    void sendMessage(ByteView bytes);

    Configuration config_;
    std::shared_ptr<pairing::SigningIdentity> identity_;
    std::shared_ptr<pairing::TrustStore<pairing::TrustedIPadV6>> trustStore_;
    std::shared_ptr<pairing::HandshakeChannel> channel_;
    std::string tlsLeafPublicKeyBase64_;
    NowFunction now_;
    mutable std::mutex lock_;
    std::optional<SymmetricKey> derivedSessionKey_;
};

class IPadPairingInitiator {
public:
    struct Configuration {
        pairing::QRPairingPayloadV6 qrPayload;
        std::string iPadAppDeviceId;
        std::string iPadDisplayName;
        // Compared as text with the key named in the ServerProof; empty makes run() fail instead
        // of skipping the comparison.
        std::string observedTLSLeafKeyBase64;
    };

    IPadPairingInitiator(Configuration config, std::shared_ptr<pairing::SigningIdentity> identity,
                         std::shared_ptr<pairing::TrustStore<pairing::TrustedMacV6>> trustStore,
                         std::shared_ptr<pairing::HandshakeChannel> channel, NowFunction now);

    std::optional<SymmetricKey> derivedSessionKey() const;
    pairing::TrustedMacV6 run();
    // Needs a stored record that is still pending and has a pending hash; otherwise it throws
    // unknownPairId before sending.
    pairing::TrustedMacV6 resumePending(const Uuid& pairId);

private:
    Bytes receiveMessage();
    void sendMessage(ByteView bytes);

    Configuration config_;
    std::shared_ptr<pairing::SigningIdentity> identity_;
    std::shared_ptr<pairing::TrustStore<pairing::TrustedMacV6>> trustStore_;
    std::shared_ptr<pairing::HandshakeChannel> channel_;
    NowFunction now_;
    mutable std::mutex lock_;
    std::optional<SymmetricKey> derivedSessionKey_;
};

// The pending or active transcript hash as bytes; "malformed stored transcript hash" when not hex.
Bytes decodeStoredTranscriptHash(const std::string& hex);

} // namespace quillora::handshake

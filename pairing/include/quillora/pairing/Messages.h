#pragma once
// The records of the v6 pairing protocol. Coding checks structure only; every content check
// belongs to the receiving role.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/pairing/Uuid.h"

namespace quillora::pairing {

struct ProtocolSchema {
    static constexpr std::int64_t current = 6;
};

enum class PairState { unpaired, pairingPending, pairedActive, staleNeedsRepair, revoked };
std::string_view toString(PairState state);
std::optional<PairState> pairStateFromString(std::string_view text);
const std::vector<PairState>& allPairStates();
PairState decodePairState(const Json& object, const std::string& key);

struct MessageType {
    static constexpr std::string_view clientHello = "client-hello";
    static constexpr std::string_view serverProof = "server-proof";
    static constexpr std::string_view clientCommit = "client-commit";
    static constexpr std::string_view serverCommit = "server-commit";
    static constexpr std::string_view sessionHello = "session-hello";
    static constexpr std::string_view revokeNotice = "revoke-notice";
    static constexpr std::string_view rejectMessage = "reject-message";
    static constexpr std::string_view pendingPairResume = "pending-pair-resume";
};

// Every record: toJson (declaration order), fromJson (checked structure), decode from wire bytes,
// canonical() for digests and wire() for sending.
#define QUILLORA_RECORD_CODING(Type)                                          \
    Json toJson() const;                                                      \
    static Type fromJson(const Json& json);                                   \
    static Type decode(ByteView bytes) { return fromJson(decode::parse(bytes)); } \
    Bytes canonical() const { return CanonicalEncoder::encode(toJson()); }    \
    Bytes wire() const { return PlainEncoder::encode(toJson()); }             \
    bool operator==(const Type&) const = default;

struct QRPairingPayloadV6 {
    std::string type;
    std::int64_t schemaVersion = ProtocolSchema::current;
    Uuid pairSessionId;
    std::string serviceName;
    std::string macAppDeviceId;
    std::string macDisplayName;
    std::string macSigningPublicKey;
    std::string macPairingNonce;
    std::int64_t expiresAtMs = 0;
    std::string displayCode;
    QUILLORA_RECORD_CODING(QRPairingPayloadV6)
};

struct ClientHello {
    std::string type;
    std::int64_t protocolVersion = ProtocolSchema::current;
    Uuid pairSessionId;
    std::string qrNonceHash;
    std::string iPadAppDeviceId;
    std::string iPadDisplayName;
    std::string iPadSigningPublicKey;
    std::string clientNonce;
    std::vector<std::string> supportedFeatures;
    QUILLORA_RECORD_CODING(ClientHello)
};

struct ServerProof {
    std::string type;
    Uuid pairId;
    std::string macAppDeviceId;
    std::string macDisplayName;
    std::string macSigningPublicKey;
    std::string tlsLeafPublicKey;
    std::string serverNonce;
    std::string transcriptHash;
    std::string signature;
    QUILLORA_RECORD_CODING(ServerProof)
};

struct ClientCommit {
    std::string type;
    Uuid pairId;
    std::string transcriptHash;
    std::string signature;
    QUILLORA_RECORD_CODING(ClientCommit)
};

struct ServerCommit {
    std::string type;
    Uuid pairId;
    std::string transcriptHash;
    std::string signature;
    QUILLORA_RECORD_CODING(ServerCommit)
};

struct SessionHello {
    std::string type;
    Uuid pairId;
    std::string appDeviceId;
    std::string nonce;
    std::string activeTranscriptHash;
    std::string role;
    std::string signature;
    QUILLORA_RECORD_CODING(SessionHello)
};

struct RevokeNotice {
    std::string type;
    Uuid pairId;
    std::int64_t timestampMs = 0;
    std::string signature;
    QUILLORA_RECORD_CODING(RevokeNotice)
};

struct RejectMessage {
    std::string type;
    std::string reason;
    QUILLORA_RECORD_CODING(RejectMessage)
};

struct PendingPairResume {
    std::string type;
    Uuid pairId;
    std::string transcriptHash;
    QUILLORA_RECORD_CODING(PendingPairResume)
};

} // namespace quillora::pairing

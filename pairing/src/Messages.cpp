#include "quillora/pairing/Messages.h"

namespace quillora::pairing {

namespace {
constexpr std::string_view kStateNames[] = {"unpaired", "pairingPending", "pairedActive", "staleNeedsRepair",
                                            "revoked"};
}

std::string_view toString(PairState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<PairState> pairStateFromString(std::string_view text) {
    for (int i = 0; i < 5; ++i)
        if (kStateNames[i] == text) return static_cast<PairState>(i);
    return std::nullopt;
}

const std::vector<PairState>& allPairStates() {
    static const std::vector<PairState> all = {PairState::unpaired, PairState::pairingPending,
                                               PairState::pairedActive, PairState::staleNeedsRepair,
                                               PairState::revoked};
    return all;
}

PairState decodePairState(const Json& object, const std::string& key) {
    const std::string text = decode::string(object, key);
    const auto state = pairStateFromString(text);
    if (!state)
        throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                            "Cannot initialize PairState from invalid String value " + text);
    return *state;
}

Json QRPairingPayloadV6::toJson() const {
    Json j;
    j["type"] = type;
    j["schemaVersion"] = schemaVersion;
    j["pairSessionId"] = pairSessionId.toString();
    j["serviceName"] = serviceName;
    j["macAppDeviceId"] = macAppDeviceId;
    j["macDisplayName"] = macDisplayName;
    j["macSigningPublicKey"] = macSigningPublicKey;
    j["macPairingNonce"] = macPairingNonce;
    j["expiresAtMs"] = expiresAtMs;
    j["displayCode"] = displayCode;
    return j;
}

QRPairingPayloadV6 QRPairingPayloadV6::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    QRPairingPayloadV6 p;
    // The version is read first so that an old payload is named as such whatever else it lacks.
    p.schemaVersion = decode::int64(o, "schemaVersion");
    if (p.schemaVersion != ProtocolSchema::current)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "schemaVersion",
                            "Unsupported schema version " + std::to_string(p.schemaVersion) + "; expected 6");
    p.type = decode::string(o, "type");
    p.pairSessionId = decode::uuid(o, "pairSessionId");
    p.serviceName = decode::string(o, "serviceName");
    p.macAppDeviceId = decode::string(o, "macAppDeviceId");
    p.macDisplayName = decode::string(o, "macDisplayName");
    p.macSigningPublicKey = decode::string(o, "macSigningPublicKey");
    p.macPairingNonce = decode::string(o, "macPairingNonce");
    p.expiresAtMs = decode::int64(o, "expiresAtMs");
    p.displayCode = decode::string(o, "displayCode");
    return p;
}

Json ClientHello::toJson() const {
    Json j;
    j["type"] = type;
    j["protocolVersion"] = protocolVersion;
    j["pairSessionId"] = pairSessionId.toString();
    j["qrNonceHash"] = qrNonceHash;
    j["iPadAppDeviceId"] = iPadAppDeviceId;
    j["iPadDisplayName"] = iPadDisplayName;
    j["iPadSigningPublicKey"] = iPadSigningPublicKey;
    j["clientNonce"] = clientNonce;
    j["supportedFeatures"] = supportedFeatures;
    return j;
}

ClientHello ClientHello::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    ClientHello m;
    m.type = decode::string(o, "type");
    m.protocolVersion = decode::int64(o, "protocolVersion");
    m.pairSessionId = decode::uuid(o, "pairSessionId");
    m.qrNonceHash = decode::string(o, "qrNonceHash");
    m.iPadAppDeviceId = decode::string(o, "iPadAppDeviceId");
    m.iPadDisplayName = decode::string(o, "iPadDisplayName");
    m.iPadSigningPublicKey = decode::string(o, "iPadSigningPublicKey");
    m.clientNonce = decode::string(o, "clientNonce");
    m.supportedFeatures = decode::stringArray(o, "supportedFeatures");
    return m;
}

Json ServerProof::toJson() const {
    Json j;
    j["type"] = type;
    j["pairId"] = pairId.toString();
    j["macAppDeviceId"] = macAppDeviceId;
    j["macDisplayName"] = macDisplayName;
    j["macSigningPublicKey"] = macSigningPublicKey;
    j["tlsLeafPublicKey"] = tlsLeafPublicKey;
    j["serverNonce"] = serverNonce;
    j["transcriptHash"] = transcriptHash;
    j["signature"] = signature;
    return j;
}

ServerProof ServerProof::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    ServerProof m;
    m.type = decode::string(o, "type");
    m.pairId = decode::uuid(o, "pairId");
    m.macAppDeviceId = decode::string(o, "macAppDeviceId");
    m.macDisplayName = decode::string(o, "macDisplayName");
    m.macSigningPublicKey = decode::string(o, "macSigningPublicKey");
    m.tlsLeafPublicKey = decode::string(o, "tlsLeafPublicKey");
    m.serverNonce = decode::string(o, "serverNonce");
    m.transcriptHash = decode::string(o, "transcriptHash");
    m.signature = decode::string(o, "signature");
    return m;
}

namespace {
template <typename Commit>
Json commitToJson(const Commit& c) {
    Json j;
    j["type"] = c.type;
    j["pairId"] = c.pairId.toString();
    j["transcriptHash"] = c.transcriptHash;
    j["signature"] = c.signature;
    return j;
}
template <typename Commit>
Commit commitFromJson(const Json& json) {
    const Json& o = decode::object(json);
    Commit m;
    m.type = decode::string(o, "type");
    m.pairId = decode::uuid(o, "pairId");
    m.transcriptHash = decode::string(o, "transcriptHash");
    m.signature = decode::string(o, "signature");
    return m;
}
} // namespace

Json ClientCommit::toJson() const { return commitToJson(*this); }
ClientCommit ClientCommit::fromJson(const Json& json) { return commitFromJson<ClientCommit>(json); }
Json ServerCommit::toJson() const { return commitToJson(*this); }
ServerCommit ServerCommit::fromJson(const Json& json) { return commitFromJson<ServerCommit>(json); }

Json SessionHello::toJson() const {
    Json j;
    j["type"] = type;
    j["pairId"] = pairId.toString();
    j["appDeviceId"] = appDeviceId;
    j["nonce"] = nonce;
    j["activeTranscriptHash"] = activeTranscriptHash;
    j["role"] = role;
    j["signature"] = signature;
    return j;
}

SessionHello SessionHello::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    SessionHello m;
    m.type = decode::string(o, "type");
    m.pairId = decode::uuid(o, "pairId");
    m.appDeviceId = decode::string(o, "appDeviceId");
    m.nonce = decode::string(o, "nonce");
    m.activeTranscriptHash = decode::string(o, "activeTranscriptHash");
    m.role = decode::string(o, "role");
    m.signature = decode::string(o, "signature");
    return m;
}

Json RevokeNotice::toJson() const {
    Json j;
    j["type"] = type;
    j["pairId"] = pairId.toString();
    j["timestampMs"] = timestampMs;
    j["signature"] = signature;
    return j;
}

RevokeNotice RevokeNotice::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    RevokeNotice m;
    m.type = decode::string(o, "type");
    m.pairId = decode::uuid(o, "pairId");
    m.timestampMs = decode::int64(o, "timestampMs");
    m.signature = decode::string(o, "signature");
    return m;
}

Json RejectMessage::toJson() const {
    Json j;
    j["type"] = type;
    j["reason"] = reason;
    return j;
}

RejectMessage RejectMessage::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    RejectMessage m;
    m.type = decode::string(o, "type");
    m.reason = decode::string(o, "reason");
    return m;
}

Json PendingPairResume::toJson() const {
    Json j;
    j["type"] = type;
    j["pairId"] = pairId.toString();
    j["transcriptHash"] = transcriptHash;
    return j;
}

PendingPairResume PendingPairResume::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    PendingPairResume m;
    m.type = decode::string(o, "type");
    m.pairId = decode::uuid(o, "pairId");
    m.transcriptHash = decode::string(o, "transcriptHash");
    return m;
}

} // namespace quillora::pairing

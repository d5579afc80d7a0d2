#pragma once
// What one device remembers about a peer it has paired with.
#include <optional>
#include <string>

#include "quillora/pairing/Messages.h"

namespace quillora::pairing {

struct TrustedIPadV6 {
    Uuid pairId;
    std::string iPadAppDeviceId;
    std::string iPadDisplayName;
    std::string iPadSigningPublicKey;
    std::string serviceName;
    std::int64_t createdAtMs = 0;
    std::int64_t updatedAtMs = 0;
    std::optional<std::int64_t> lastConnectedAtMs;
    PairState state = PairState::unpaired;
    std::optional<std::string> pendingTranscriptHash;
    std::optional<std::string> activeTranscriptHash;
    std::optional<std::int64_t> revokedAtMs;
    std::int64_t schemaVersion = ProtocolSchema::current;
    std::optional<bool> migratedFromV5;

    static constexpr const char* deviceIdKey = "iPadAppDeviceId";
    static constexpr const char* displayNameKey = "iPadDisplayName";
    static constexpr const char* signingKeyKey = "iPadSigningPublicKey";
    const Uuid& id() const { return pairId; }
    const std::string& peerDeviceId() const { return iPadAppDeviceId; }
    std::string& peerDeviceIdRef() { return iPadAppDeviceId; }
    std::string& displayNameRef() { return iPadDisplayName; }
    std::string& signingKeyRef() { return iPadSigningPublicKey; }
    const std::string& peerSigningPublicKey() const { return iPadSigningPublicKey; }
    const std::string& displayName() const { return iPadDisplayName; }
    bool operator==(const TrustedIPadV6&) const = default;
};

struct TrustedMacV6 {
    Uuid pairId;
    std::string macAppDeviceId;
    std::string macDisplayName;
    std::string macSigningPublicKey;
    std::string serviceName;
    std::int64_t createdAtMs = 0;
    std::int64_t updatedAtMs = 0;
    std::optional<std::int64_t> lastConnectedAtMs;
    PairState state = PairState::unpaired;
    std::optional<std::string> pendingTranscriptHash;
    std::optional<std::string> activeTranscriptHash;
    std::optional<std::int64_t> revokedAtMs;
    std::int64_t schemaVersion = ProtocolSchema::current;
    std::optional<bool> migratedFromV5;

    static constexpr const char* deviceIdKey = "macAppDeviceId";
    static constexpr const char* displayNameKey = "macDisplayName";
    static constexpr const char* signingKeyKey = "macSigningPublicKey";
    const Uuid& id() const { return pairId; }
    const std::string& peerDeviceId() const { return macAppDeviceId; }
    std::string& peerDeviceIdRef() { return macAppDeviceId; }
    std::string& displayNameRef() { return macDisplayName; }
    std::string& signingKeyRef() { return macSigningPublicKey; }
    const std::string& peerSigningPublicKey() const { return macSigningPublicKey; }
    const std::string& displayName() const { return macDisplayName; }
    bool operator==(const TrustedMacV6&) const = default;
};

// JSON form of a record: absent optionals are left out; null reads as absent.
template <typename Record>
Json trustRecordToJson(const Record& r) {
    Json j;
    j["pairId"] = r.pairId.toString();
    j[Record::deviceIdKey] = r.peerDeviceId();
    j[Record::displayNameKey] = r.displayName();
    j[Record::signingKeyKey] = r.peerSigningPublicKey();
    j["serviceName"] = r.serviceName;
    j["createdAtMs"] = r.createdAtMs;
    j["updatedAtMs"] = r.updatedAtMs;
    if (r.lastConnectedAtMs) j["lastConnectedAtMs"] = *r.lastConnectedAtMs;
    j["state"] = std::string(toString(r.state));
    if (r.pendingTranscriptHash) j["pendingTranscriptHash"] = *r.pendingTranscriptHash;
    if (r.activeTranscriptHash) j["activeTranscriptHash"] = *r.activeTranscriptHash;
    if (r.revokedAtMs) j["revokedAtMs"] = *r.revokedAtMs;
    j["schemaVersion"] = r.schemaVersion;
    if (r.migratedFromV5) j["migratedFromV5"] = *r.migratedFromV5;
    return j;
}

template <typename Record>
Record trustRecordFromJson(const Json& json) {
    const Json& o = decode::object(json);
    Record r;
    r.pairId = decode::uuid(o, "pairId");
    r.peerDeviceIdRef() = decode::string(o, Record::deviceIdKey);
    r.displayNameRef() = decode::string(o, Record::displayNameKey);
    r.signingKeyRef() = decode::string(o, Record::signingKeyKey);
    r.serviceName = decode::string(o, "serviceName");
    r.createdAtMs = decode::int64(o, "createdAtMs");
    r.updatedAtMs = decode::int64(o, "updatedAtMs");
    r.lastConnectedAtMs = decode::optionalInt64(o, "lastConnectedAtMs");
    r.state = decodePairState(o, "state");
    r.pendingTranscriptHash = decode::optionalString(o, "pendingTranscriptHash");
    r.activeTranscriptHash = decode::optionalString(o, "activeTranscriptHash");
    r.revokedAtMs = decode::optionalInt64(o, "revokedAtMs");
    r.schemaVersion = decode::int64(o, "schemaVersion");
    r.migratedFromV5 = decode::optionalBoolean(o, "migratedFromV5");
    return r;
}

} // namespace quillora::pairing

#include "quillora/pairing/MigrationV5.h"

namespace quillora::pairing {

Uuid MigrationV5::derivePairId(const std::string& deviceId) {
    const Digest digest = sha256(asBytes("qlora-v5-migration:" + deviceId));
    Uuid id;
    std::copy(digest.begin(), digest.begin() + 16, id.bytes.begin());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

namespace {
// Reads a v5 date: seconds since 2001-01-01 as a JSON number.
Date referenceDate(const Json& value, const std::string& key) {
    if (!value.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected Double");
    return dateFromSeconds(value.get<double>() + 978307200.0);
}

template <typename Record>
Record migrated(const std::string& deviceId, const std::string& name, const std::string& serviceName,
                std::int64_t createdAtMs, std::optional<std::int64_t> lastSeen, Date now) {
    Record r;
    r.pairId = MigrationV5::derivePairId(deviceId);
    r.peerDeviceIdRef() = deviceId;
    r.displayNameRef() = name;
    r.signingKeyRef() = MigrationV5::deprecatedKeyMarker;
    r.serviceName = serviceName;
    r.createdAtMs = createdAtMs;
    r.updatedAtMs = millisecondsSince1970(now);
    r.lastConnectedAtMs = lastSeen;
    r.state = PairState::staleNeedsRepair;
    r.schemaVersion = ProtocolSchema::current;
    r.migratedFromV5 = true;
    return r;
}
} // namespace

std::vector<TrustedIPadV6> MigrationV5::migrateMacRecords(ByteView legacyJSON, Date now, const std::string& serviceName) {
    try {
        const Json root = decode::parse(legacyJSON);
        const Json* list = nullptr;
        if (root.is_object() && root.contains("trustedIPads")) list = &root["trustedIPads"];
        else if (root.is_array()) list = &root;
        if (!list || !list->is_array()) return {};
        std::vector<TrustedIPadV6> out;
        for (const auto& entry : *list) {
            const Json& o = decode::object(entry);
            const std::string deviceId = decode::string(o, "deviceId");
            const std::string deviceName = decode::string(o, "deviceName");
            (void)decode::string(o, "publicKey");
            const std::int64_t pairedAtMs = decode::int64(o, "pairedAtMs");
            const auto lastSeen = decode::optionalInt64(o, "lastSeenAtMs");
            (void)decode::optionalString(o, "certFingerprint");
            (void)decode::optionalString(o, "peerIDData");
            out.push_back(migrated<TrustedIPadV6>(deviceId, deviceName, serviceName, pairedAtMs, lastSeen, now));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<TrustedMacV6> MigrationV5::migrateIPadRecords(ByteView legacyDefaults, Date now, const std::string& serviceName) {
    try {
        const Json root = decode::parse(legacyDefaults);
        if (!root.is_array()) return {};
        std::vector<TrustedMacV6> out;
        for (const auto& entry : root) {
            const Json& o = decode::object(entry);
            const std::string deviceId = decode::string(o, "deviceId");
            const std::string displayName = decode::string(o, "displayName");
            (void)decode::string(o, "publicKey");
            const Date pairedAt = referenceDate(decode::member(o, "pairedAt"), "pairedAt");
            std::optional<std::int64_t> lastSeen;
            if (o.contains("lastSeenAt") && !o["lastSeenAt"].is_null())
                lastSeen = millisecondsSince1970(referenceDate(o["lastSeenAt"], "lastSeenAt"));
            (void)decode::optionalString(o, "macPeerIDData");
            out.push_back(migrated<TrustedMacV6>(deviceId, displayName, serviceName, millisecondsSince1970(pairedAt),
                                                 lastSeen, now));
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace quillora::pairing

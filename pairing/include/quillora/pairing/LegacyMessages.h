#pragma once
// Message records of the earlier pairing protocol, kept so that their JSON can still be read and
// written; plain data without behaviour. Keys equal the field names; only desktopCertFingerprint
// may be absent.
#include <optional>
#include <string>

#include "quillora/pairing/CanonicalJson.h"

namespace quillora::pairing {

#define QUILLORA_LEGACY_CODING(Type)          \
    Json toJson() const;                      \
    static Type fromJson(const Json& json);   \
    bool operator==(const Type&) const = default;

struct QRPairingPayload {
    std::string host;
    std::uint16_t port = 0;
    std::string deviceId;
    std::string desktopName;
    std::string publicKey;
    std::string certFingerprint;
    std::string pairingToken;
    std::int64_t protocolVersion = 0;
    QUILLORA_LEGACY_CODING(QRPairingPayload)
};

struct PairRequest {
    std::string deviceId;
    std::string deviceName;
    std::string publicKey;
    std::string pairingToken;
    QUILLORA_LEGACY_CODING(PairRequest)
};

struct PairResponse {
    std::string desktopDeviceId;
    std::string desktopName;
    std::string desktopPublicKey;
    std::optional<std::string> desktopCertFingerprint;
    QUILLORA_LEGACY_CODING(PairResponse)
};

struct AuthChallengeRequest {
    std::string deviceId;
    QUILLORA_LEGACY_CODING(AuthChallengeRequest)
};

struct AuthChallengeResponse {
    std::string challengeId;
    std::string nonce;
    QUILLORA_LEGACY_CODING(AuthChallengeResponse)
};

struct AuthVerifyRequest {
    std::string deviceId;
    std::string challengeId;
    std::string signature;
    QUILLORA_LEGACY_CODING(AuthVerifyRequest)
};

struct AuthVerifyResponse {
    std::string token;
    std::int64_t expiresInSeconds = 0;
    std::string desktopSignature;
    QUILLORA_LEGACY_CODING(AuthVerifyResponse)
};

struct StatusResponse {
    std::string name;
    std::int64_t protocolVersion = 0;
    std::string deviceId;
    bool pairable = false;
    std::int64_t trustedIpads = 0;
    bool activeConnection = false;
    QUILLORA_LEGACY_CODING(StatusResponse)
};

#undef QUILLORA_LEGACY_CODING

} // namespace quillora::pairing

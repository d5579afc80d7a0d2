#include "quillora/pairing/LegacyMessages.h"

namespace quillora::pairing {

namespace {
std::uint16_t port(const Json& o) {
    const std::int64_t value = decode::int64(o, "port");
    if (value < 0 || value > 65535)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "port", "Number does not fit in UInt16.");
    return static_cast<std::uint16_t>(value);
}
} // namespace

Json QRPairingPayload::toJson() const {
    return Json{{"host", host}, {"port", port}, {"deviceId", deviceId}, {"desktopName", desktopName},
                {"publicKey", publicKey}, {"certFingerprint", certFingerprint}, {"pairingToken", pairingToken},
                {"protocolVersion", protocolVersion}};
}
QRPairingPayload QRPairingPayload::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "host"), quillora::pairing::port(o), decode::string(o, "deviceId"),
            decode::string(o, "desktopName"), decode::string(o, "publicKey"), decode::string(o, "certFingerprint"),
            decode::string(o, "pairingToken"), decode::int64(o, "protocolVersion")};
}

Json PairRequest::toJson() const {
    return Json{{"deviceId", deviceId}, {"deviceName", deviceName}, {"publicKey", publicKey}, {"pairingToken", pairingToken}};
}
PairRequest PairRequest::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "deviceId"), decode::string(o, "deviceName"), decode::string(o, "publicKey"),
            decode::string(o, "pairingToken")};
}

Json PairResponse::toJson() const {
    Json j{{"desktopDeviceId", desktopDeviceId}, {"desktopName", desktopName}, {"desktopPublicKey", desktopPublicKey}};
    if (desktopCertFingerprint) j["desktopCertFingerprint"] = *desktopCertFingerprint;
    return j;
}
PairResponse PairResponse::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "desktopDeviceId"), decode::string(o, "desktopName"), decode::string(o, "desktopPublicKey"),
            decode::optionalString(o, "desktopCertFingerprint")};
}

Json AuthChallengeRequest::toJson() const { return Json{{"deviceId", deviceId}}; }
AuthChallengeRequest AuthChallengeRequest::fromJson(const Json& json) {
    return {decode::string(decode::object(json), "deviceId")};
}

Json AuthChallengeResponse::toJson() const { return Json{{"challengeId", challengeId}, {"nonce", nonce}}; }
AuthChallengeResponse AuthChallengeResponse::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "challengeId"), decode::string(o, "nonce")};
}

Json AuthVerifyRequest::toJson() const {
    return Json{{"deviceId", deviceId}, {"challengeId", challengeId}, {"signature", signature}};
}
AuthVerifyRequest AuthVerifyRequest::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "deviceId"), decode::string(o, "challengeId"), decode::string(o, "signature")};
}

Json AuthVerifyResponse::toJson() const {
    return Json{{"token", token}, {"expiresInSeconds", expiresInSeconds}, {"desktopSignature", desktopSignature}};
}
AuthVerifyResponse AuthVerifyResponse::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "token"), decode::int64(o, "expiresInSeconds"), decode::string(o, "desktopSignature")};
}

Json StatusResponse::toJson() const {
    return Json{{"name", name}, {"protocolVersion", protocolVersion}, {"deviceId", deviceId}, {"pairable", pairable},
                {"trustedIpads", trustedIpads}, {"activeConnection", activeConnection}};
}
StatusResponse StatusResponse::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "name"), decode::int64(o, "protocolVersion"), decode::string(o, "deviceId"),
            decode::boolean(o, "pairable"), decode::int64(o, "trustedIpads"), decode::boolean(o, "activeConnection")};
}

} // namespace quillora::pairing

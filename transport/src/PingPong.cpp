#include "quillora/transport/PingPong.h"

#include <cmath>

namespace quillora::transport {

using namespace pairing;

namespace {
std::string freshNonce() { return base64Encode(randomBytes(16)); }

double secondsSince1970(Date now) { return std::chrono::duration<double>(now.time_since_epoch()).count(); }

void checkAge(std::int64_t timestampMs, Date now, double maxAgeSeconds) {
    const double age = std::fabs(secondsSince1970(now) - static_cast<double>(timestampMs) / 1000.0);
    if (age > maxAgeSeconds) throw PingPongError(PingPongError::Code::stalePing, age);
}

bool signatureHolds(const std::string& nonce, std::int64_t timestampMs, const std::string& signature,
                    const std::string& key) {
    try {
        return SignatureVerifier::verify(pingPongSignedMessage(nonce, timestampMs), signature, key);
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

Bytes pingPongSignedMessage(const std::string& nonce, std::int64_t timestampMs) {
    return toBytes(nonce + "|" + std::to_string(timestampMs));
}

Ping Ping::make(const SigningIdentity& identity, Date now) {
    Ping ping{freshNonce(), millisecondsSince1970(now), ""};
    ping.signature = identity.sign(pingPongSignedMessage(ping.nonce, ping.timestampMs));
    return ping;
}

Json Ping::toJson() const {
    Json j;
    j["nonce"] = nonce;
    j["timestampMs"] = timestampMs;
    j["signature"] = signature;
    return j;
}

Ping Ping::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "nonce"), decode::int64(o, "timestampMs"), decode::string(o, "signature")};
}

Pong Pong::make(const Ping& ping, const SigningIdentity& identity, Date now) {
    Pong pong{ping.nonce, freshNonce(), millisecondsSince1970(now), ""};
    pong.signature = identity.sign(pingPongSignedMessage(pong.nonce, pong.timestampMs));
    return pong;
}

Json Pong::toJson() const {
    Json j;
    j["pingNonce"] = pingNonce;
    j["nonce"] = nonce;
    j["timestampMs"] = timestampMs;
    j["signature"] = signature;
    return j;
}

Pong Pong::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::string(o, "pingNonce"), decode::string(o, "nonce"), decode::int64(o, "timestampMs"),
            decode::string(o, "signature")};
}

void PingPongCoordinator::verify(const Ping& ping, const std::string& key, Date now) const {
    if (!signatureHolds(ping.nonce, ping.timestampMs, ping.signature, key))
        throw PingPongError(PingPongError::Code::signatureInvalid);
    checkAge(ping.timestampMs, now, maxAgeSeconds);
}

void PingPongCoordinator::verify(const Pong& pong, const std::string& expectingPingNonce, const std::string& key,
                                 Date now) const {
    if (pong.pingNonce != expectingPingNonce) throw PingPongError(PingPongError::Code::nonceMismatch);
    if (!signatureHolds(pong.nonce, pong.timestampMs, pong.signature, key))
        throw PingPongError(PingPongError::Code::signatureInvalid);
    checkAge(pong.timestampMs, now, maxAgeSeconds);
}

} // namespace quillora::transport

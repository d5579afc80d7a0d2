#pragma once
// A signed liveness check between two paired devices: a ping with a fresh nonce and the sender's
// clock, answered by a pong that names the ping's nonce; each side checks signature and age.
#include <stdexcept>
#include <string>

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/pairing/SigningIdentity.h"
#include "quillora/pairing/Time.h"

namespace quillora::transport {

struct Ping {
    std::string nonce;
    std::int64_t timestampMs = 0;
    std::string signature;

    // Signs "nonce|timestampMs" with a fresh 16-byte nonce; the identity's errors pass through.
    static Ping make(const pairing::SigningIdentity& identity, pairing::Date now);
    pairing::Json toJson() const;
    static Ping fromJson(const pairing::Json& json);  // DecodingError when a key is missing or mistyped
    bool operator==(const Ping&) const = default;
};

struct Pong {
    std::string pingNonce;
    std::string nonce;
    std::int64_t timestampMs = 0;
    std::string signature;

    // Answers `ping`; signs the pong's own "nonce|timestampMs" (pingNonce is not signed).
    static Pong make(const Ping& ping, const pairing::SigningIdentity& identity, pairing::Date now);
    pairing::Json toJson() const;
    static Pong fromJson(const pairing::Json& json);
    bool operator==(const Pong&) const = default;
};

class PingPongError : public std::runtime_error {
public:
    enum class Code { stalePing, signatureInvalid, nonceMismatch };
    explicit PingPongError(Code code, double ageSeconds = 0)
        : std::runtime_error("ping-pong error"), code(code), ageSeconds(ageSeconds) {}
    bool operator==(const PingPongError& o) const { return code == o.code && ageSeconds == o.ageSeconds; }
    Code code;
    double ageSeconds;  // for stalePing
};

struct PingPongCoordinator {
    explicit PingPongCoordinator(double maxAgeSeconds) : maxAgeSeconds(maxAgeSeconds) {}
    double maxAgeSeconds;

    // Signature first, then age; throws PingPongError.
    void verify(const Ping& ping, const std::string& remotePublicKeyBase64, pairing::Date now) const;
    // Nonce first, then signature, then age; throws PingPongError.
    void verify(const Pong& pong, const std::string& expectingPingNonce, const std::string& remotePublicKeyBase64,
                pairing::Date now) const;
};

// The bytes both kinds sign: nonce, "|", decimal timestamp.
pairing::Bytes pingPongSignedMessage(const std::string& nonce, std::int64_t timestampMs);

} // namespace quillora::transport

#pragma once
// A QR pairing window, its display code, and the pairing URL that carries its payload.
#include <stdexcept>
#include <string>

#include "quillora/pairing/Messages.h"
#include "quillora/pairing/Time.h"

namespace quillora::pairing {

struct PairSession {
    Uuid pairSessionId;
    Bytes nonce;
    std::string displayCode;
    Date createdAt;
    Date expiresAt;
    bool consumed = false;

    static constexpr double defaultLifetime = 90;
    static constexpr double maxLifetime = 120;

    static PairSession create(Date now, double lifetimeSeconds);
    bool isExpired(Date now) const { return now >= expiresAt; }
    bool canAccept() const { return !consumed; }
    PairSession markedConsumed() const;
    std::string nonceBase64() const;
    std::string nonceHashHex() const;
    bool operator==(const PairSession&) const = default;
};

struct DisplayCode {
    static constexpr std::string_view alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    static std::string random(int length);
};

class QRCodecError : public std::runtime_error {
public:
    enum class Code { wrongScheme, wrongPath, decodeFailed, missingPayload, badBase64 };
    QRCodecError(Code code, std::string text = {})
        : std::runtime_error(text.empty() ? "QR codec error" : text), code(code), text(std::move(text)) {}
    bool operator==(const QRCodecError& other) const { return code == other.code && text == other.text; }
    Code code;
    std::string text;
};

struct QRCodec {
    static constexpr std::string_view scheme = "quillora";
    static constexpr std::string_view pairPath = "pair";
    static constexpr std::string_view payloadParam = "p";
    static std::string encode(const QRPairingPayloadV6& payload);
    static QRPairingPayloadV6 decode(std::string_view url);
};

} // namespace quillora::pairing

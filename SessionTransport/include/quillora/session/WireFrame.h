#pragma once
// One sealed message of a paired session: an authenticated header and the payload as base64.
#include <stdexcept>

#include "quillora/session/FrameHeader.h"

namespace quillora::session {

class WireFrameError : public std::runtime_error {
public:
    enum class Code { encodingFailed, decodingFailed, payloadBase64Invalid, hmacVerificationFailed };
    explicit WireFrameError(Code code) : std::runtime_error("wire frame error"), code(code) {}
    Code code;
};

struct WireFrame {
    QLFrameHeader header;
    std::string payloadBase64;

    static WireFrame build(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey);
    Bytes verifiedPayload(const SymmetricKey& sessionKey) const;
    // Checks the header's code over an already decoded payload; throws as verifiedPayload does.
    static void verifyCode(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey);

    Json toJson() const;
    static WireFrame fromJson(const Json& json);
    // The JSON text as it travels: ordinary encoding with escaped slashes.
    Bytes wire() const;
    static WireFrame decode(ByteView bytes);
    bool operator==(const WireFrame&) const = default;
};

} // namespace quillora::session

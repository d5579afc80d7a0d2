/*
 * Seals a payload into an authenticated frame and opens it again, with JSON as the wire form. A
 * sender goes from build to wire; a receiver goes from decode to verifiedPayload, which needs the
 * same session key. Decoding checks no authentication code, so header fields are unauthenticated
 * until verifiedPayload returns.
 */
#include "quillora/session/WireFrame.h"

namespace quillora::session {

using namespace pairing;

WireFrame WireFrame::build(const QLFrameHeader& given, ByteView payload, const SymmetricKey& sessionKey) {
    QLFrameHeader header = given;
    // Counts raw bytes, not base64 text: a 3-byte payload gives 3 here, though payloadBase64 holds
    // 4 characters.
    header.payloadLength = static_cast<std::int64_t>(payload.size());
    header.payloadSHA256 = sha256Hex(payload);
    // Drops any code the caller's header carried. verifyCode passes the header with this field
    // filled, so FrameAuthenticator::code must give the same result either way.
    header.frameHMAC.clear();
    Digest code;
    try {
        code = FrameAuthenticator::code(header, payload, sessionKey);
    } catch (const std::exception&) {
        throw WireFrameError(WireFrameError::Code::encodingFailed);
    }
    header.frameHMAC = base64Encode(code);
    return WireFrame{header, base64Encode(payload)};
}

Bytes WireFrame::verifiedPayload(const SymmetricKey& sessionKey) const {
    auto payload = base64Decode(payloadBase64);
    if (!payload) throw WireFrameError(WireFrameError::Code::payloadBase64Invalid);
    // Throws on mismatch, so the payload is moved out only after its code matches.
    verifyCode(header, *payload, sessionKey);
    return std::move(*payload);
}

void WireFrame::verifyCode(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey) {
    const auto given = base64Decode(header.frameHMAC);
    // Undecodable base64 reports the same error as a wrong code.
    if (!given) throw WireFrameError(WireFrameError::Code::hmacVerificationFailed);
    Digest expected;
    try {
        expected = FrameAuthenticator::code(header, payload, sessionKey);
    } catch (const std::exception&) {
        throw WireFrameError(WireFrameError::Code::decodingFailed);
    }
    if (!constantTimeEqual(*given, expected)) throw WireFrameError(WireFrameError::Code::hmacVerificationFailed);
}

Json WireFrame::toJson() const {
    Json j;
    j["header"] = header.toJson();
    j["payloadBase64"] = payloadBase64;
    return j;
}

WireFrame WireFrame::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    WireFrame f;
    f.header = QLFrameHeader::fromJson(decode::member(o, "header"));
    f.payloadBase64 = decode::string(o, "payloadBase64");
    return f;
}

Bytes WireFrame::wire() const { return PlainEncoder::encode(toJson()); }

WireFrame WireFrame::decode(ByteView bytes) { return fromJson(decode::parse(bytes)); }

} // namespace quillora::session

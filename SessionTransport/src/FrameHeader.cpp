#include "quillora/session/FrameHeader.h"

namespace quillora::session {

using namespace pairing;

namespace {
constexpr std::string_view kFrameTypes[] = {"control", "captureMetadata", "captureChunk", "drawingMetadata",
                                            "drawingChunk", "chunkAck", "transferComplete", "transferAck",
                                            "transferReject", "heartbeat", "error"};
}

std::string_view toString(FrameType type) { return kFrameTypes[static_cast<int>(type)]; }

std::optional<FrameType> frameTypeFromString(std::string_view text) {
    for (int i = 0; i < 11; ++i)
        if (kFrameTypes[i] == text) return static_cast<FrameType>(i);
    return std::nullopt;
}

const std::vector<FrameType>& allFrameTypes() {
    static const std::vector<FrameType> all = [] {
        std::vector<FrameType> v;
        for (int i = 0; i < 11; ++i) v.push_back(static_cast<FrameType>(i));
        return v;
    }();
    return all;
}

Json QLFrameHeader::toJson() const {
    Json j;
    j["magic"] = magic;
    j["protocolVersion"] = protocolVersion;
    j["pairId"] = pairId.toString();
    j["sessionId"] = sessionId.toString();
    j["frameType"] = std::string(toString(frameType));
    j["messageId"] = messageId.toString();
    j["sequence"] = sequence;
    j["payloadLength"] = payloadLength;
    j["payloadSHA256"] = payloadSHA256;
    j["frameHMAC"] = frameHMAC;
    return j;
}

QLFrameHeader QLFrameHeader::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    QLFrameHeader h;
    h.magic = decode::string(o, "magic");
    h.protocolVersion = decode::int64(o, "protocolVersion");
    h.pairId = decode::uuid(o, "pairId");
    h.sessionId = decode::uuid(o, "sessionId");
    const std::string type = decode::string(o, "frameType");
    const auto frameType = frameTypeFromString(type);
    if (!frameType)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "frameType", "Cannot initialize FrameType from invalid String value " + type);
    h.frameType = *frameType;
    h.messageId = decode::uuid(o, "messageId");
    h.sequence = decode::uint64(o, "sequence");
    h.payloadLength = decode::int64(o, "payloadLength");
    h.payloadSHA256 = decode::string(o, "payloadSHA256");
    h.frameHMAC = decode::string(o, "frameHMAC");
    return h;
}

Json TransferMetadata::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["kind"] = kind;
    j["filename"] = filename;
    j["contentType"] = contentType;
    j["totalBytes"] = totalBytes;
    j["chunkSize"] = chunkSize;
    j["chunkCount"] = chunkCount;
    j["fileSHA256"] = fileSHA256;
    j["createdAtMs"] = createdAtMs;
    j["sourceAppDeviceId"] = sourceAppDeviceId;
    return j;
}

TransferMetadata TransferMetadata::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    TransferMetadata m;
    m.transferId = decode::uuid(o, "transferId");
    m.kind = decode::string(o, "kind");
    m.filename = decode::string(o, "filename");
    m.contentType = decode::string(o, "contentType");
    m.totalBytes = decode::int64(o, "totalBytes");
    m.chunkSize = decode::int64(o, "chunkSize");
    m.chunkCount = decode::int64(o, "chunkCount");
    m.fileSHA256 = decode::string(o, "fileSHA256");
    m.createdAtMs = decode::int64(o, "createdAtMs");
    m.sourceAppDeviceId = decode::string(o, "sourceAppDeviceId");
    return m;
}

Digest FrameAuthenticator::code(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey) {
    QLFrameHeader copy = header;
    copy.frameHMAC.clear();
    const Bytes encoded = CanonicalEncoder::encode(copy.toJson());
    HmacSha256 mac(sessionKey.view());
    mac.update(encoded);
    mac.update(payload);
    return mac.finish();
}

QLFrameHeader FrameAuthenticator::authenticate(const QLFrameHeader& header, ByteView payload, const SymmetricKey& key) const {
    QLFrameHeader copy = header;
    copy.frameHMAC = base64Encode(code(header, payload, key));
    return copy;
}

bool FrameAuthenticator::verify(const QLFrameHeader& header, ByteView payload, const SymmetricKey& key) const {
    const auto given = base64Decode(header.frameHMAC);
    if (!given) return false;
    try {
        return constantTimeEqual(*given, code(header, payload, key));
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace quillora::session

#pragma once
// The header in front of every payload of a paired session, the file description, and the code
// that binds both to the session key.
#include <optional>
#include <string>
#include <vector>

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/pairing/Crypto.h"

namespace quillora::session {

using pairing::ByteView;
using pairing::Bytes;
using pairing::Json;
using pairing::SymmetricKey;
using pairing::Uuid;

enum class FrameType {
    control, captureMetadata, captureChunk, drawingMetadata, drawingChunk, chunkAck, transferComplete, transferAck,
    transferReject, heartbeat, error
};
std::string_view toString(FrameType type);
std::optional<FrameType> frameTypeFromString(std::string_view text);
const std::vector<FrameType>& allFrameTypes();

struct QLFrameHeader {
    static constexpr std::string_view frameMagic = "QLNF";
    std::string magic;
    std::int64_t protocolVersion = 6;
    Uuid pairId;
    Uuid sessionId;
    FrameType frameType = FrameType::control;
    Uuid messageId;
    std::uint64_t sequence = 0;
    std::int64_t payloadLength = 0;
    std::string payloadSHA256;
    std::string frameHMAC;

    Json toJson() const;
    static QLFrameHeader fromJson(const Json& json);
    bool operator==(const QLFrameHeader&) const = default;
};

struct TransferMetadata {
    Uuid transferId;
    std::string kind;
    std::string filename;
    std::string contentType;
    std::int64_t totalBytes = 0;
    std::int64_t chunkSize = 0;
    std::int64_t chunkCount = 0;
    std::string fileSHA256;
    std::int64_t createdAtMs = 0;
    std::string sourceAppDeviceId;

    Json toJson() const;
    static TransferMetadata fromJson(const Json& json);
    bool operator==(const TransferMetadata&) const = default;
};

struct FrameAuthenticator {
    // The header with an empty code, canonically encoded, followed by the payload.
    static pairing::Digest code(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey);
    QLFrameHeader authenticate(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey) const;
    bool verify(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey) const;
};

} // namespace quillora::session

#include "quillora/session/TransferMessages.h"

#include <array>

namespace quillora::session {

using namespace pairing;

namespace {
constexpr std::string_view kReasons[] = {"too_large", "unsupported_type", "duplicate_completed", "disk_full",
                                         "file_sha_mismatch", "chunk_out_of_order", "malformed"};
constexpr std::array<const char*, 8> kCaseKeys = {"metadata", "chunk", "complete", "ack", "reject", "statusRequest", "status", "revokeNotice"};
} // namespace

std::string_view toString(TransferRejectReason reason) { return kReasons[static_cast<int>(reason)]; }

std::optional<TransferRejectReason> rejectReasonFromString(std::string_view text) {
    for (int i = 0; i < 7; ++i)
        if (kReasons[i] == text) return static_cast<TransferRejectReason>(i);
    return std::nullopt;
}

const std::vector<TransferRejectReason>& allRejectReasons() {
    static const std::vector<TransferRejectReason> all = [] {
        std::vector<TransferRejectReason> v;
        for (int i = 0; i < 7; ++i) v.push_back(static_cast<TransferRejectReason>(i));
        return v;
    }();
    return all;
}

Json TransferChunk::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["chunkIndex"] = chunkIndex;
    j["chunkSize"] = chunkSize;
    j["chunkSHA256"] = chunkSHA256;
    return j;
}
TransferChunk TransferChunk::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::uuid(o, "transferId"), decode::uint32(o, "chunkIndex"), decode::int64(o, "chunkSize"), decode::string(o, "chunkSHA256")};
}

Json ChunkAck::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["chunkIndex"] = chunkIndex;
    return j;
}
ChunkAck ChunkAck::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::uuid(o, "transferId"), decode::uint32(o, "chunkIndex")};
}

Json TransferComplete::toJson() const { return Json{{"transferId", transferId.toString()}}; }
TransferComplete TransferComplete::fromJson(const Json& json) { return {decode::uuid(decode::object(json), "transferId")}; }

Json TransferAck::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["receivedAtMs"] = receivedAtMs;
    return j;
}
TransferAck TransferAck::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    return {decode::uuid(o, "transferId"), decode::int64(o, "receivedAtMs")};
}

Json TransferReject::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["reason"] = std::string(toString(reason));
    return j;
}
TransferReject TransferReject::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    TransferReject r;
    r.transferId = decode::uuid(o, "transferId");
    const std::string text = decode::string(o, "reason");
    const auto reason = rejectReasonFromString(text);
    if (!reason) throw DecodingError(DecodingError::Kind::dataCorrupted, "reason", "Cannot initialize TransferRejectReason from invalid String value " + text);
    r.reason = *reason;
    return r;
}

Json TransferStatusRequest::toJson() const { return Json{{"transferId", transferId.toString()}}; }
TransferStatusRequest TransferStatusRequest::fromJson(const Json& json) { return {decode::uuid(decode::object(json), "transferId")}; }

TransferStatus::TransferStatus(Uuid transferId, const std::set<std::uint32_t>& chunks, bool allComplete)
    : transferId(transferId), receivedChunks(chunks.begin(), chunks.end()), allComplete(allComplete) {}

Json TransferStatus::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["receivedChunks"] = receivedChunks;
    j["allComplete"] = allComplete;
    return j;
}
TransferStatus TransferStatus::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    TransferStatus s;
    s.transferId = decode::uuid(o, "transferId");
    const Json& chunks = decode::member(o, "receivedChunks");
    if (!chunks.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "receivedChunks", "Expected to decode Array<UInt32>");
    for (const auto& c : chunks) s.receivedChunks.push_back(decode::uint32(Json{{"receivedChunks", c}}, "receivedChunks"));
    s.allComplete = decode::boolean(o, "allComplete");
    return s;
}

Json TransferChunkEnvelope::toJson() const {
    Json j;
    j["transferId"] = transferId.toString();
    j["chunkIndex"] = chunkIndex;
    j["chunkSHA256"] = chunkSHA256;
    j["chunkData"] = base64Encode(chunkData);
    return j;
}
TransferChunkEnvelope TransferChunkEnvelope::fromJson(const Json& json) {
    const Json& o = decode::object(json);
    TransferChunkEnvelope c;
    c.transferId = decode::uuid(o, "transferId");
    c.chunkIndex = decode::uint32(o, "chunkIndex");
    c.chunkSHA256 = decode::string(o, "chunkSHA256");
    c.chunkData = decode::base64Bytes(o, "chunkData");
    return c;
}

Json envelopeToJson(const TransferEnvelope& envelope) {
    Json inner;
    inner["_0"] = std::visit([](const auto& payload) { return payload.toJson(); }, envelope);
    Json outer;
    outer[kCaseKeys[envelope.index()]] = std::move(inner);
    return outer;
}

TransferEnvelope envelopeFromJson(const Json& json) {
    const Json& o = decode::object(json);
    int found = -1, count = 0;
    for (std::size_t i = 0; i < kCaseKeys.size(); ++i) {
        if (o.contains(kCaseKeys[i])) {
            found = static_cast<int>(i);
            ++count;
        }
    }
    if (count != 1) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Invalid number of keys found, expected one.");
    const Json& caseObject = decode::object(o[kCaseKeys[static_cast<std::size_t>(found)]], kCaseKeys[static_cast<std::size_t>(found)]);
    const Json& payload = decode::member(caseObject, "_0");
    switch (found) {
    case 0: return TransferMetadata::fromJson(payload);
    case 1: return TransferChunkEnvelope::fromJson(payload);
    case 2: return TransferComplete::fromJson(payload);
    case 3: return TransferAck::fromJson(payload);
    case 4: return TransferReject::fromJson(payload);
    case 5: return TransferStatusRequest::fromJson(payload);
    case 6: return TransferStatus::fromJson(payload);
    default: return RevokeNotice::fromJson(payload);
    }
}

FrameType frameTypeFor(const TransferEnvelope& envelope) {
    static constexpr FrameType table[] = {FrameType::captureMetadata, FrameType::captureChunk, FrameType::transferComplete,
                                          FrameType::transferAck, FrameType::transferReject, FrameType::control,
                                          FrameType::control, FrameType::control};
    return table[envelope.index()];
}

} // namespace quillora::session

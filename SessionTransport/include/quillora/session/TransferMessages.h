#pragma once
// The messages of a file transfer and the tagged envelope every session message travels in.
#include <set>
#include <variant>

#include "quillora/pairing/Messages.h"
#include "quillora/session/FrameHeader.h"

namespace quillora::session {

enum class TransferRejectReason { tooLarge, unsupportedType, duplicateCompleted, diskFull, fileSHAMismatch, chunkOutOfOrder, malformed };
std::string_view toString(TransferRejectReason reason);
std::optional<TransferRejectReason> rejectReasonFromString(std::string_view text);
const std::vector<TransferRejectReason>& allRejectReasons();

#define QUILLORA_TRANSFER_CODING(Type)        \
    Json toJson() const;                      \
    static Type fromJson(const Json& json);   \
    bool operator==(const Type&) const = default;

struct TransferChunk {
    Uuid transferId;
    std::uint32_t chunkIndex = 0;
    std::int64_t chunkSize = 0;
    std::string chunkSHA256;
    QUILLORA_TRANSFER_CODING(TransferChunk)
};
struct ChunkAck {
    Uuid transferId;
    std::uint32_t chunkIndex = 0;
    QUILLORA_TRANSFER_CODING(ChunkAck)
};
struct TransferComplete {
    Uuid transferId;
    QUILLORA_TRANSFER_CODING(TransferComplete)
};
struct TransferAck {
    Uuid transferId;
    std::int64_t receivedAtMs = 0;
    QUILLORA_TRANSFER_CODING(TransferAck)
};
struct TransferReject {
    Uuid transferId;
    TransferRejectReason reason = TransferRejectReason::malformed;
    QUILLORA_TRANSFER_CODING(TransferReject)
};
struct TransferStatusRequest {
    Uuid transferId;
    QUILLORA_TRANSFER_CODING(TransferStatusRequest)
};
struct TransferStatus {
    TransferStatus() = default;
    TransferStatus(Uuid transferId, const std::set<std::uint32_t>& receivedChunks, bool allComplete);
    Uuid transferId;
    std::vector<std::uint32_t> receivedChunks;
    bool allComplete = false;
    QUILLORA_TRANSFER_CODING(TransferStatus)
};
struct TransferChunkEnvelope {
    Uuid transferId;
    std::uint32_t chunkIndex = 0;
    std::string chunkSHA256;
    Bytes chunkData;
    QUILLORA_TRANSFER_CODING(TransferChunkEnvelope)
};

// Cases in order: metadata, chunk, complete, ack, reject, statusRequest, status, revokeNotice.
using TransferEnvelope = std::variant<TransferMetadata, TransferChunkEnvelope, TransferComplete, TransferAck,
                                      TransferReject, TransferStatusRequest, TransferStatus, pairing::RevokeNotice>;

Json envelopeToJson(const TransferEnvelope& envelope);
TransferEnvelope envelopeFromJson(const Json& json);
FrameType frameTypeFor(const TransferEnvelope& envelope);

} // namespace quillora::session

#pragma once
// Writing and reading the two large JSON texts of a chunk frame (the envelope inside, the wire
// frame outside) without a general JSON tree for the bulk bytes. Every function either yields the
// same value the general encoder or decoder would, or declines (std::nullopt) so that the caller
// takes the general path; none of them accepts text that the general decoder would read otherwise.
#include <optional>
#include <string>

#include "quillora/session/TransferMessages.h"
#include "quillora/session/WireFrame.h"

namespace quillora::session::fastpath {

// The canonical bytes of a chunk envelope, as CanonicalEncoder would write them.
Bytes encodeChunkEnvelope(const Uuid& transferId, std::uint32_t chunkIndex, const std::string& chunkSHA256,
                          ByteView chunkData);

// The wire text of a frame sealed over `payload`, as WireFrame::build(...).wire() would write it.
Bytes sealToWire(const QLFrameHeader& header, ByteView payload, const SymmetricKey& sessionKey);

// A wire frame of the shape {"header":{...},"payloadBase64":"..."} whose base64 holds only
// base64 characters and escaped solidi; none for any other text.
std::optional<WireFrame> decodeWireFrame(ByteView wire);

// A frame as decodeWireFrame reads it, its payload already decoded from base64 (not yet checked
// against the frame's code).
struct OpenedWireFrame {
    QLFrameHeader header;
    Bytes payload;
};

// What decodeWireFrame(wire)->payloadBase64 decodes to, read in one pass over the text without the
// base64 copy; none where decodeWireFrame declines or the base64 does not decode (the general path
// then reports the failure as before).
std::optional<OpenedWireFrame> openWireFrame(ByteView wire);

// A chunk envelope in the canonical shape the sender writes; none for any other text. Throws the
// decoder's errors for a text of that shape whose members do not decode.
std::optional<TransferChunkEnvelope> decodeChunkEnvelope(ByteView payload);

} // namespace quillora::session::fastpath

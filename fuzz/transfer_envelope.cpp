// The envelopes inside session frames (transfer metadata, chunks, acknowledgements, status,
// revocation), through the general decoder and the chunk fast path.
#include "FrameFastPath.h"
#include "FuzzSupport.h"
#include "quillora/session/TransferMessages.h"

using namespace quillora;
using namespace quillora::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);
    std::optional<TransferEnvelope> general;
    fuzz::refusalAllowed([&] { general = envelopeFromJson(pairing::decode::parse(input)); });
    std::optional<TransferChunkEnvelope> fast;
    bool fastThrew = false;
    try {
        fast = fastpath::decodeChunkEnvelope(input);
    } catch (const std::exception&) {
        fastThrew = true;
    }
    if (fast) {
        fuzz::require(general.has_value());
        const auto* chunk = std::get_if<TransferChunkEnvelope>(&*general);
        fuzz::require(chunk != nullptr);
        fuzz::require(*chunk == *fast);
    }
    if (fastThrew) fuzz::require(!general.has_value());
    return 0;
}

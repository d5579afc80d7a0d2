// The records of the pairing handshake as they arrive from a peer, each decoder given the same
// bytes, and the stored transcript hash.
#include "FuzzSupport.h"
#include "quillora/handshake/PairingHandshake.h"
#include "quillora/pairing/Messages.h"

using namespace quillora;
using namespace quillora::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);
    fuzz::refusalAllowed([&] { ClientHello::decode(input); });
    fuzz::refusalAllowed([&] { ServerProof::decode(input); });
    fuzz::refusalAllowed([&] { ClientCommit::decode(input); });
    fuzz::refusalAllowed([&] { ServerCommit::decode(input); });
    fuzz::refusalAllowed([&] { SessionHello::decode(input); });
    fuzz::refusalAllowed([&] { RevokeNotice::decode(input); });
    fuzz::refusalAllowed([&] { RejectMessage::decode(input); });
    fuzz::refusalAllowed([&] { PendingPairResume::decode(input); });
    fuzz::refusalAllowed([&] { QRPairingPayloadV6::decode(input); });
    fuzz::refusalAllowed([&] { handshake::decodeStoredTranscriptHash(std::string(fuzz::text(data, size))); });
    return 0;
}

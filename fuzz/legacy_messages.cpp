// Records of the earlier pairing protocol, still read from older peers.
#include "FuzzSupport.h"
#include "quillora/pairing/LegacyMessages.h"

using namespace quillora;
using namespace quillora::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json json;
    // Parsed once, outside the readers: input that is not JSON ends the run here, since none of
    // them would have a tree to read.
    try {
        json = decode::parse(fuzz::bytes(data, size));
    } catch (const std::exception&) {
        return 0;
    }
    // Each reader has its own wrapper, so a refusal by one still lets the next try the same tree.
    fuzz::refusalAllowed([&] { QRPairingPayload::fromJson(json); });
    fuzz::refusalAllowed([&] { PairRequest::fromJson(json); });
    fuzz::refusalAllowed([&] { PairResponse::fromJson(json); });
    fuzz::refusalAllowed([&] { AuthChallengeRequest::fromJson(json); });
    fuzz::refusalAllowed([&] { AuthChallengeResponse::fromJson(json); });
    fuzz::refusalAllowed([&] { AuthVerifyRequest::fromJson(json); });
    fuzz::refusalAllowed([&] { AuthVerifyResponse::fromJson(json); });
    fuzz::refusalAllowed([&] { StatusResponse::fromJson(json); });
    return 0;
}

// The pairing URL a QR code carries.
#include "FuzzSupport.h"
#include "quillora/pairing/PairSession.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::refusalAllowed([&] { pairing::QRCodec::decode(fuzz::text(data, size)); });
    return 0;
}

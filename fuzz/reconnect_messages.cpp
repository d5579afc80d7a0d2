// The messages of a paired device coming back without a QR code.
#include "FuzzSupport.h"
#include "quillora/session/ReconnectFlow.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::refusalAllowed([&] {
        const auto message = session::ReconnectMessage::fromJson(pairing::decode::parse(fuzz::bytes(data, size)));
        (void)message.signingInput();
    });
    return 0;
}

// Session frames as they arrive: the general decoder and the fast path that skips the JSON tree
// for bulk bytes. The fast path either declines or reads exactly what the general one reads.
#include "FrameFastPath.h"
#include "FuzzSupport.h"
#include "quillora/pairing/Encoding.h"
#include "quillora/session/WireFrame.h"

using namespace quillora;
using namespace quillora::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);
    std::optional<WireFrame> general;
    fuzz::refusalAllowed([&] { general = WireFrame::decode(input); });
    std::optional<WireFrame> fast;
    fuzz::refusalAllowed([&] { fast = fastpath::decodeWireFrame(input); });
    if (fast) {
        fuzz::require(general.has_value());
        fuzz::require(*fast == *general);
    }
    std::optional<fastpath::OpenedWireFrame> opened;
    fuzz::refusalAllowed([&] { opened = fastpath::openWireFrame(input); });
    if (opened) {
        fuzz::require(general.has_value());
        fuzz::require(opened->header == general->header);
        fuzz::require(pairing::base64Decode(general->payloadBase64) == opened->payload);
    }
    return 0;
}

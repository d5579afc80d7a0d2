// Keys, signatures and nonces travel as base64 and are compared as text: every accepted text is
// the one encoding of what it decodes to, and every byte string comes back from its encoding.
#include "FuzzSupport.h"
#include "quillora/pairing/Encoding.h"

using namespace quillora;
using namespace quillora::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    if (const auto decoded = base64Decode(text)) fuzz::require(base64Encode(*decoded) == text);
    Bytes appended{7};
    if (base64DecodeAppend(text, appended)) fuzz::require(appended.size() >= 1 && appended[0] == 7);
    else fuzz::require(appended.size() == 1);
    const Bytes raw(data, data + size);
    fuzz::require(base64Decode(base64Encode(raw)) == raw);
    if (const auto hex = hexDecode(text)) fuzz::require(hex->size() * 2 == text.size());
    return 0;
}

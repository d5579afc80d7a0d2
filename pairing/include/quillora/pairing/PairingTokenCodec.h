#pragma once
// The one-time pairing token of the earlier protocol: HMAC-SHA256 over a prefixed nonce.
#include <string>
#include <string_view>

#include "quillora/pairing/Crypto.h"

namespace quillora::pairing {

struct PairingTokenCodec {
    static Bytes generateNonce();
    static std::string mintToken(const SymmetricKey& key, ByteView nonce);
    static bool validate(std::string_view token, const SymmetricKey& key, ByteView nonce);
};

} // namespace quillora::pairing

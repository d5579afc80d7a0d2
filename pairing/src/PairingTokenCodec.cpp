#include "quillora/pairing/PairingTokenCodec.h"

#include <cstring>

namespace quillora::pairing {

namespace {
Bytes tokenMessage(ByteView nonce) {
    static constexpr std::string_view prefix = "quillora:pair:";
    Bytes message(prefix.size() + nonce.size());
    std::memcpy(message.data(), prefix.data(), prefix.size());
    if (!nonce.empty()) std::memcpy(message.data() + prefix.size(), nonce.data(), nonce.size());
    return message;
}
} // namespace

Bytes PairingTokenCodec::generateNonce() { return randomBytes(16); }

std::string PairingTokenCodec::mintToken(const SymmetricKey& key, ByteView nonce) {
    return base64Encode(hmacSha256(key.view(), tokenMessage(nonce)));
}

bool PairingTokenCodec::validate(std::string_view token, const SymmetricKey& key, ByteView nonce) {
    const auto code = base64Decode(token);
    if (!code) return false;
    const Digest expected = hmacSha256(key.view(), tokenMessage(nonce));
    return constantTimeEqual(*code, expected);
}

} // namespace quillora::pairing

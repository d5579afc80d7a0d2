#pragma once
// Byte strings and their text forms: standard base64 (strict), base64url, lowercase hex.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::pairing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) {
    Bytes out(text.size());
    if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
    return out;
}
inline std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string base64Encode(ByteView bytes);
// Strict decoding: only the standard alphabet, length a multiple of four, padding only at the end,
// and the unused bits before the padding zero (each value has exactly one text).
std::optional<Bytes> base64Decode(std::string_view text);
// Appends the decoding of `text` to `out`; false (with `out` unchanged in size) when invalid.
bool base64DecodeAppend(std::string_view text, Bytes& out);
// Decodes `groups` whole groups of four alphabet characters (no padding) from `src` into
// 3 * groups bytes at `dst`; false when any character is outside the alphabet (`dst` then holds
// bytes of no meaning). The building block of the decoders that handle padding themselves.
bool base64DecodeGroups(const unsigned char* src, std::size_t groups, std::uint8_t* dst);

// Lowercase hexadecimal, two digits per byte.
std::string hexEncode(ByteView bytes);
// Hexadecimal in either case; an empty text gives no bytes; odd length or other characters fail.
std::optional<Bytes> hexDecode(std::string_view text);

} // namespace quillora::pairing

#include "quillora/pairing/Encoding.h"

#include <openssl/evp.h>

namespace quillora::pairing {

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.resize(4 * ((bytes.size() + 2) / 3));
    if (bytes.empty()) return out;
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

namespace {
// One table per position in a four-character group, each value already shifted into place; an
// invalid character sets the top byte, so one test per group finds any of them.
constexpr std::uint32_t kInvalid = 0xFF000000u;
struct DecodeTables {
    std::uint32_t at[4][256];
    constexpr DecodeTables() : at{} {
        for (int p = 0; p < 4; ++p)
            for (int i = 0; i < 256; ++i) at[p][i] = kInvalid;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint32_t i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(alphabet[i]);
            at[0][c] = i << 18;
            at[1][c] = i << 12;
            at[2][c] = i << 6;
            at[3][c] = i;
        }
    }
};
constexpr DecodeTables kTables;
} // namespace

bool base64DecodeGroups(const unsigned char* src, std::size_t groups, std::uint8_t* dst) {
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, src += 4, dst += 3) {
        const std::uint32_t v = kTables.at[0][src[0]] | kTables.at[1][src[1]] | kTables.at[2][src[2]] | kTables.at[3][src[3]];
        bad |= v;
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
    }
    return (bad & kInvalid) == 0;
}

bool base64DecodeAppend(std::string_view text, Bytes& out) {
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    if (padding == 1 && text.back() != '=') return false;
    const std::size_t start = out.size();
    out.resize(start + text.size() / 4 * 3);
    std::uint8_t* dst = out.data() + start;
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    // Every group but the last holds four alphabet characters.
    const std::size_t whole = groups - 1;
    const bool wholeValid = base64DecodeGroups(src, whole, dst);
    src += 4 * whole;
    dst += 3 * whole;
    const std::uint32_t c = padding == 2 ? 0 : kTables.at[2][src[2]];
    const std::uint32_t d = padding >= 1 ? 0 : kTables.at[3][src[3]];
    const std::uint32_t v = kTables.at[0][src[0]] | kTables.at[1][src[1]] | c | d;
    const std::uint32_t bad = v | (wholeValid ? 0u : kInvalid);
    // The bits below the last whole byte must be zero: otherwise several texts decode to one
    // value, and texts compared as keys or signatures would not be unique.
    const std::uint32_t leftover = padding == 2 ? 0xFFFFu : padding == 1 ? 0xFFu : 0u;
    if ((bad & kInvalid) || (v & leftover)) {
        out.resize(start);
        return false;
    }
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
    out.resize(out.size() - padding);
    return true;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    if (!base64DecodeAppend(text, out)) return std::nullopt;
    return out;
}

std::string hexEncode(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

} // namespace quillora::pairing

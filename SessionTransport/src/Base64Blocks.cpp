/*
 * Converts bytes to base64 and back, and adds or removes the backslash before each slash, with
 * every operation available as a plain loop and as an AVX2 loop over 32 characters. Outgoing text
 * goes through encode, whose slash count then tells escapeSlashesInPlace how far to spread the
 * text; incoming text goes through unescapeSolidi and then decodeAppend. The encoding, escaping
 * and unescaping AVX2 loops leave the bytes that don't fill a block to their scalar twins, while
 * decodeAppend gives its remainder to the pairing decoder. Calls share no state beyond constant
 * tables and the processor check cached in bestPath.
 */
#include "Base64Blocks.h"

#include "quillora/pairing/Encoding.h"

#include <immintrin.h>

#include <cstring>

namespace quillora::session::fastpath::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two alphabet characters for every 12-bit value, so three bytes take two look-ups.
struct PairTable {
    // The first character sits in the low byte and the second in the high byte, the order in which
    // encodeScalar takes them apart. Entry 0x4D6 splits into 19 and 22, so it holds 'T' low and
    // 'W' high.
    std::uint16_t pair[4096];
    constexpr PairTable() : pair{} {
        for (int v = 0; v < 4096; ++v)
            pair[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                                 (static_cast<unsigned char>(kAlphabet[v & 63]) << 8));
    }
};
constexpr PairTable kPairs;

// Whole groups go through the pair table, then one or two left-over bytes get padding. The bytes
// 4D 61 6E make v = 0x4D616E, whose halves 0x4D6 and 0x16E look up "TW" and "Fu".
std::size_t encodeScalar(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
    std::uint8_t* const begin = dst;
    for (; n >= 3; n -= 3, src += 3, dst += 4) {
        const std::uint32_t v = (std::uint32_t(src[0]) << 16) | (std::uint32_t(src[1]) << 8) | src[2];
        const std::uint16_t high = kPairs.pair[v >> 12];
        const std::uint16_t low = kPairs.pair[v & 0xFFF];
        dst[0] = static_cast<std::uint8_t>(high);
        dst[1] = static_cast<std::uint8_t>(high >> 8);
        dst[2] = static_cast<std::uint8_t>(low);
        dst[3] = static_cast<std::uint8_t>(low >> 8);
    }
    // A single byte fills only two sextets, the second with four zero bits at its end: FF gives 63
    // and 48, hence "/w==".
    if (n == 1) {
        const std::uint32_t v = std::uint32_t(src[0]) << 16;
        dst[0] = static_cast<std::uint8_t>(kAlphabet[(v >> 18) & 63]);
        dst[1] = static_cast<std::uint8_t>(kAlphabet[(v >> 12) & 63]);
        dst[2] = '=';
        dst[3] = '=';
        dst += 4;
    } else if (n == 2) {
        const std::uint32_t v = (std::uint32_t(src[0]) << 16) | (std::uint32_t(src[1]) << 8);
        dst[0] = static_cast<std::uint8_t>(kAlphabet[(v >> 18) & 63]);
        dst[1] = static_cast<std::uint8_t>(kAlphabet[(v >> 12) & 63]);
        dst[2] = static_cast<std::uint8_t>(kAlphabet[(v >> 6) & 63]);
        dst[3] = '=';
        dst += 4;
    }
    // Counts only what this call wrote, from `begin` on, so encodeAvx2 can add the result to its
    // own count without counting a slash twice.
    std::size_t slashes = 0;
    for (const std::uint8_t* p = begin; p < dst; ++p) slashes += *p == '/';
    return slashes;
}

// From the back: every byte moves right by the number of slashes before it (and itself).
// Returns once the write position meets the read position (nothing left to move).
void escapeScalar(std::uint8_t* base, std::size_t read, std::size_t write) {
    // The gap `write - read` equals the number of slashes still ahead, and each one narrows it by
    // one. With "a/b", read 3 and write 4, 'b' moves to 3, the slash to 2 and its backslash to 1;
    // both positions are then 1 and 'a' stays put.
    while (read > 0 && write > read) {
        const std::uint8_t c = base[--read];
        base[--write] = c;
        if (c == '/') base[--write] = '\\';
    }
}

__attribute__((target("avx2"))) inline __m256i sextetsToCharacters(__m256i indices) {
    // 0..25 -> 'A', 26..51 -> 'a' - 26, 52..61 -> '0' - 52, 62 -> '+' - 62, 63 -> '/' - 63.
    __m256i reduced = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    // Upper and lower case both reduce to slot 0, so indices below 26 are moved to slot 13, which
    // holds 'A'.
    const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    reduced = _mm256_or_si256(reduced, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '+' - 62, '/' - 63, 'A', 0, 0,
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, reduced), indices);
}

__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) {
    std::size_t slashes = 0;
    // Each lane takes 12 bytes; the second lane's load reads 4 bytes past its 12, hence 28.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i slash = _mm256_set1_epi8('/');
    // Each round consumes 24 bytes, a multiple of 3, so the scalar tail starts on a group boundary
    // and padding can only appear at the very end. An input of 28 bytes takes one round and leaves
    // 4.
    while (n >= 28) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
        __m256i in = _mm256_set_m128i(high, low);
        in = _mm256_shuffle_epi8(in, spread);
        // After the shuffle the two 16-bit words of a group hold bytes 0,1 and bytes 1,2, high
        // byte first. This mask keeps the first and third sextets, and the high-half multiply acts
        // as a right shift by 10 and by 6. For 4D 61 the word 0x4D61 becomes 0x4C00, then 19.
        const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        // The second and fourth sextets are shifted left by 4 and 8 into the odd bytes, so they
        // can be merged with the others by a plain OR.
        const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i text = sextetsToCharacters(_mm256_or_si256(t1, t3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), text);
        slashes += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, slash)))));
        src += 24;
        dst += 32;
        n -= 24;
    }
    return slashes + encodeScalar(src, n, dst);
}

__attribute__((target("avx2"))) void escapeAvx2(std::uint8_t* base, std::size_t read, std::size_t write) {
    const __m256i slash = _mm256_set1_epi8('/');
    // Blocks are taken from the back, as in escapeScalar, and equal positions mean that no slash
    // remains ahead.
    while (read >= 32 && write > read) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + read - 32));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, slash)) == 0) {
            // Loaded before the store, and the store lies at or right of the block: no overlap harm.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + write - 32), block);
            read -= 32;
            write -= 32;
            continue;
        }
        // A block holding a slash is moved bytewise to its start. If the gap closes midway, the
        // rest of the block is copied onto itself, which changes nothing.
        const std::size_t stop = read - 32;
        while (read > stop) {
            const std::uint8_t c = base[--read];
            base[--write] = c;
            if (c == '/') base[--write] = '\\';
        }
    }
    escapeScalar(base, read, write);
}

// 32 characters to 24 bytes; false where any of them is not an alphabet character.
__attribute__((target("avx2"))) bool decodeBlocksAvx2(const unsigned char* src, std::size_t blocks, std::uint8_t* dst) {
    // What to add to a character, chosen by its high nibble: '0' (0x30) gets 4 and becomes 52, 'a'
    // (0x61) gets -71 and becomes 26.
    const __m256i shiftTable = _mm256_setr_epi8(0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    // For each low nibble, which high nibbles make an alphabet character (bit n for high nibble n).
    const __m256i maskTable = _mm256_setr_epi8(
        char(0xa8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8),
        char(0xf8), char(0xf0), char(0x54), char(0x50), char(0x50), char(0x50), char(0x54),
        char(0xa8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8), char(0xf8),
        char(0xf8), char(0xf0), char(0x54), char(0x50), char(0x50), char(0x50), char(0x54));
    // High nibbles 8 to 15 map to no bit, so bytes from 0x80 up fail the test. '=' (0x3D) fails
    // too, since the mask for low nibble 13 lacks bit 3; padding must therefore stay out of these
    // blocks.
    const __m256i bitTable = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(0x80), 0, 0, 0, 0, 0, 0, 0, 0,
                                              1, 2, 4, 8, 16, 32, 64, char(0x80), 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    for (std::size_t b = 0; b < blocks; ++b, src += 32, dst += 24) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        // The shift works on 32-bit units and drags in bits of the neighbouring byte, which the
        // mask removes.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i low = _mm256_and_si256(in, nibble);
        const __m256i allowed = _mm256_shuffle_epi8(maskTable, low);
        const __m256i bit = _mm256_shuffle_epi8(bitTable, high);
        const __m256i invalid = _mm256_cmpeq_epi8(_mm256_and_si256(allowed, bit), _mm256_setzero_si256());
        // Earlier blocks are already written by now; decodeAppend discards them by restoring the
        // old size.
        if (_mm256_movemask_epi8(invalid) != 0) return false;
        // '/' shares high nibble 2 with '+', yet needs 16 instead of 19 to reach 63, so it is
        // patched in separately.
        const __m256i shift = _mm256_blendv_epi8(_mm256_shuffle_epi8(shiftTable, high), _mm256_set1_epi8(16),
                                                 _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/')));
        const __m256i sextets = _mm256_add_epi8(in, shift);
        // Joins sextets to 12 bits, then to 24: 19, 22, 5, 46 give 0x4D6 and 0x16E, then 0x4D616E.
        // The byte shuffle below reverses each value into 4D 61 6E, and the permutation closes the
        // 4-byte gap between the lanes.
        const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
        // 24 bytes wanted; the store writes 32, the caller leaves room for the rest.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
    }
    return true;
}

// Copies from `i` on with "\/" read as "/"; returns the new write position, or npos on a bad escape.
std::size_t unescapeScalar(const char* in, std::size_t i, std::size_t size, char* out, std::size_t w) {
    while (i < size) {
        const char c = in[i++];
        if (c != '\\') {
            out[w++] = c;
            continue;
        }
        // `i` already stands behind the backslash, so reaching `size` here means the text ended in
        // the middle of an escape.
        if (i >= size || in[i] != '/') return std::string_view::npos;
        out[w++] = '/';
        ++i;
    }
    return w;
}

__attribute__((target("avx2"))) std::size_t unescapeAvx2(const char* in, std::size_t size, char* out) {
    const __m256i backslash = _mm256_set1_epi8('\\');
    std::size_t i = 0, w = 0;
    while (i + 32 <= size) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, backslash)));
        // Stored before the mask is examined. Bytes from a backslash onward are provisional: later
        // writes replace them or the caller's resize cuts them off. `w` never passes `i`, as an
        // escape reads two characters and writes one.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), block);
        if (mask == 0) {
            i += 32;
            w += 32;
            continue;
        }
        // Up to the first backslash the block is already in place; the escape is read here.
        const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
        // The lowest set bit is the first backslash in text order. The character after it is read
        // from the text, not the block, because an escape may straddle the block's end.
        i += at;
        w += at;
        if (i + 1 >= size || in[i + 1] != '/') return std::string_view::npos;
        out[w++] = '/';
        i += 2;
    }
    return unescapeScalar(in, i, size, out, w);
}

} // namespace

Path bestPath() {
    // Checked once per process. The AVX2 functions may run only where this holds, and a caller
    // passing Path::avx2 explicitly takes on that condition.
    static const Path path = __builtin_cpu_supports("avx2") ? Path::avx2 : Path::scalar;
    return path;
}

std::size_t encode(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, Path path) {
    return path == Path::avx2 ? encodeAvx2(src, size, dst) : encodeScalar(src, size, dst);
}

// `slashes` must be the exact count, as encode returns it. Too small a number stops the move early
// and leaves slashes near the start unescaped; too large a number leaves a gap at the front.
void escapeSlashesInPlace(std::uint8_t* text, std::size_t plain, std::size_t slashes, Path path) {
    if (slashes == 0) return;
    if (path == Path::avx2) escapeAvx2(text, plain, plain + slashes);
    else escapeScalar(text, plain, plain + slashes);
}

bool unescapeSolidi(std::string_view text, std::string& out, Path path) {
    // Never longer than the text; 32 bytes of room for the last whole-block store.
    out.resize(text.size() + 32);
    const std::size_t written = path == Path::avx2 ? unescapeAvx2(text.data(), text.size(), out.data())
                                                   : unescapeScalar(text.data(), 0, text.size(), out.data(), 0);
    if (written == std::string_view::npos) {
        out.clear();
        return false;
    }
    out.resize(written);
    return true;
}

bool decodeAppend(std::string_view text, Bytes& out, Path path) {
    if (text.size() % 4 != 0) return false;
    // Must come before the subtraction below, which would wrap around for an empty text.
    if (text.empty()) return true;
    // The last group may hold padding; it and the few groups after the last whole block are read by
    // the general decoder, which also gives the verdict on the padding.
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    // Holds back the last four characters. With 72 characters on the AVX2 path, bulk is 68: two
    // blocks give 48 bytes, one group gives 3, and the last group adds up to 3 more.
    const std::size_t bulk = text.size() - 4;
    const std::size_t blocks = path == Path::avx2 ? bulk / 32 : 0;
    const std::size_t groups = (bulk - blocks * 32) / 4;
    const std::size_t start = out.size();
    // The block store writes 8 bytes past its 24; room for them is made and given back.
    out.resize(start + blocks * 24 + groups * 3 + 8);
    std::uint8_t* dst = out.data() + start;
    const bool ok = (blocks == 0 || decodeBlocksAvx2(src, blocks, dst)) &&
                    pairing::base64DecodeGroups(src + blocks * 32, groups, dst + blocks * 24);
    // The spare 8 bytes must go before the last group is appended, or they would remain between it
    // and the bulk.
    out.resize(start + blocks * 24 + groups * 3);
    if (ok && pairing::base64DecodeAppend(text.substr(bulk), out)) return true;
    // Drops everything this call added, whichever stage failed, so the caller's earlier content is
    // left as it was.
    out.resize(start);
    return false;
}

} // namespace quillora::session::fastpath::base64

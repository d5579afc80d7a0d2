#pragma once
// Base64 of the bulk bytes of chunk frames, 24 bytes (32 characters) at a time with AVX2 where the
// processor has it, one group at a time otherwise. Every function gives exactly the bytes (and the
// verdicts) of the one-group-at-a-time version, which the tests hold them to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillora/pairing/Encoding.h"

namespace quillora::session::fastpath::base64 {

using pairing::Bytes;

enum class Path { scalar, avx2 };

// The fastest path this processor runs.
Path bestPath();

// Writes the 4 * ceil(size / 3) characters of standard base64 (with "=" padding) of `src` to `dst`;
// returns how many of them are "/".
std::size_t encode(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, Path path = bestPath());

// Every "/" among the `plain` characters at `text` becomes "\/", from the back, in place: the room
// after them must hold `slashes` more bytes.
void escapeSlashesInPlace(std::uint8_t* text, std::size_t plain, std::size_t slashes, Path path = bestPath());

// `text` with every "\/" read as "/" written to `out` (replacing what it held); false at a
// backslash before anything else or at the end.
bool unescapeSolidi(std::string_view text, std::string& out, Path path = bestPath());

// What pairing::base64DecodeAppend(text, out) gives: the same bytes appended, the same verdict,
// `out` unchanged on failure.
bool decodeAppend(std::string_view text, Bytes& out, Path path = bestPath());

} // namespace quillora::session::fastpath::base64

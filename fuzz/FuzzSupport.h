#pragma once
// What every fuzz target shares: the input as bytes or text, and the rule that a decoder may
// refuse input only by throwing one of the standard exceptions. Anything else (a crash, a
// sanitizer report, a leak, an input that runs past the deadline or takes too much memory)
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string_view>

namespace quillora::fuzz {

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Runs one decode; a refusal by exception is the expected answer to bad input.
template <typename Decode> void refusalAllowed(Decode decode) {
    try {
        decode();
    } catch (const std::exception&) {
    }
}

// A property of the decoder that must hold; breaking it is a finding.
inline void require(bool condition) {
    if (!condition) std::abort();
}

} // namespace quillora::fuzz

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillora::editor {

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(const void* data, size_t size);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256HexString(const Sha256Digest& digest);

} // namespace quillora::editor

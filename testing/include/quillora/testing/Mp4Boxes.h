#pragma once
// The top-level boxes of an MP4 file, for tests that check where a movie's header went.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillora::testing {

// The top-level MP4 boxes of a movie in file order ("ftyp", "moov", "free", "mdat", ...).
inline std::vector<std::string> topLevelBoxes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> names;
    unsigned char h[8];
    while (in.read(reinterpret_cast<char*>(h), 8)) {
        std::uint64_t size = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        names.emplace_back(reinterpret_cast<char*>(h + 4), 4);
        if (size == 1) {
            unsigned char big[8];
            in.read(reinterpret_cast<char*>(big), 8);
            size = 0;
            for (unsigned char b : big) size = (size << 8) | b;
            in.seekg(static_cast<std::streamoff>(size - 16), std::ios::cur);
        } else if (size >= 8) {
            in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
        } else {
            break;
        }
    }
    return names;
}

} // namespace quillora::testing

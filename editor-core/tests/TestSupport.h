/*
 * Provides a temporary folder tied to the life of its object, and opaque one-colour images for
 * tests to save or embed.
 */
#pragma once
#include "quillora/platform/RgbaImage.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillora::editor::testing {

// A fresh folder per test, so tests run in parallel without sharing files.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillora-editor-XXXXXX";
        // mkdtemp overwrites the XXXXXX in pattern with the unique name, hence the mutable string.
        char* made = ::mkdtemp(pattern.data());
        if (!made) std::abort();
        path_ = made;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, as a throw leaving a
        // destructor would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline platform::RgbaImage solidImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    platform::RgbaImage image(w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
        image.pixels[i + 3] = 255;
    }
    return image;
}

} // namespace quillora::editor::testing

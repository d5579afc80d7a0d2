#pragma once
// Images for the link's tests: PNG and JPEG of a pattern, a PNG padded to an exact size, a JPEG with
// an EXIF block (orientation and a marker text), and HEIC when libheif can encode here.
#include <cstdint>
#include <optional>
#include <string>

#include "quillora/platform/RgbaImage.h"

namespace quillora::ipad::link::testing {

platform::RgbaImage patternImage(int width, int height);
std::string pngOf(const platform::RgbaImage& image);
std::string jpegOf(const platform::RgbaImage& image, int quality = 90);
// A PNG of `image` with a private chunk before IEND so that the file is exactly `size` bytes.
std::string paddedPng(const platform::RgbaImage& image, std::size_t size);
// A JPEG whose APP1 EXIF block holds `orientation` and the text `marker` (as ImageDescription).
std::string jpegWithExif(const platform::RgbaImage& image, int orientation, const std::string& marker);
// HEIC of the image, or none when this libheif has no HEVC encoder.
std::optional<std::string> heicOf(const platform::RgbaImage& image);

} // namespace quillora::ipad::link::testing

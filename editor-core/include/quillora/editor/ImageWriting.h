#pragma once
// Encoding bitmaps as PNG or JPEG, writing owner-only image files, and the one sentence a
// failed image save shows.
#include "quillora/platform/RgbaImage.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::editor {

using Bytes = std::vector<std::uint8_t>;

class ImageWriteError : public std::runtime_error {
public:
    enum class Case { encodingFailed, originalUnavailable };
    explicit ImageWriteError(Case c);
    Case errorCase() const { return case_; }
    bool operator==(const ImageWriteError& o) const { return case_ == o.case_; }

private:
    Case case_;
};

// A file-system failure with its errno, so the save message can tell "no permission" and
// "disk full" apart from the rest.
class FileSystemError : public std::runtime_error {
public:
    FileSystemError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

Bytes encodeImageData(const platform::RgbaImage& image, bool asJPEG);
Bytes encodeImageData(const platform::RgbaView& image, bool asJPEG);
void writeImageFile(const platform::RgbaImage& image, const std::filesystem::path& url, bool asJPEG);
// Writes bytes atomically as an owner-only (0600) file; throws FileSystemError.
void writeOwnerOnlyFileAtomically(const std::filesystem::path& path, const Bytes& bytes);
std::string imageSaveErrorMessage(const std::exception& error);

// Decoded image formats the documents accept (PNG, JPEG).
struct ImageInfo {
    int width = 0;
    int height = 0;
};
std::optional<ImageInfo> readImageInfo(const Bytes& bytes);
std::optional<platform::RgbaImage> decodeImage(const Bytes& bytes);

} // namespace quillora::editor

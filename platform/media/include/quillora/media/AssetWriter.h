#pragma once
// The one routine that creates a movie container for writing: the live recorders' writer and the
// exporter's renders both get theirs here, so every file the app writes has the same container.
#include "quillora/media/MovieWriter.h"

#include <filesystem>

struct AVFormatContext;

namespace quillora::media {

enum class FileType { mpeg4 };

// A container of `type` for `path`, not yet opened for writing; the caller owns it
// (avformat_free_context). Throws MediaError with the library's reason when it cannot be made.
AVFormatContext* makeAssetWriter(const std::filesystem::path& path, FileType type);

} // namespace quillora::media

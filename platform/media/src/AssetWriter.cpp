#include "quillora/media/AssetWriter.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace quillora::media {

AVFormatContext* makeAssetWriter(const std::filesystem::path& path, FileType type) {
    const char* format = nullptr;
    switch (type) {
    case FileType::mpeg4: format = "mp4"; break;
    }
    AVFormatContext* context = nullptr;
    const int rc = avformat_alloc_output_context2(&context, nullptr, format, path.c_str());
    if (rc < 0 || !context) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        throw MediaError(std::string("cannot create the movie: ") + text);
    }
    return context;
}

} // namespace quillora::media

// Kept apart from ImageEntry.cpp: the key text is built by the capture module's one key builder,
// so gallery cards and the thumbnail loader always agree on it.
#include "quillora/capture/Downsampling.h"
#include "quillora/library/ImageEntry.h"

namespace quillora::library {

QString ImageEntry::cacheKey() const {
    return QString::fromStdString(
        capture::thumbnailKeyText(id.toStdString(), modified, static_cast<std::uint64_t>(fileSize), fileIdentity));
}

} // namespace quillora::library

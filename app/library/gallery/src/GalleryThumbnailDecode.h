#pragma once
// The gallery card's thumbnail load: the shared cache first, then a reduced decode that never
// holds the full-size pixels.
#include <QImage>
#include <QString>
#include <optional>

namespace quillora::library::gallerydecode {

// The thumbnail of the capture at `path` (at most 480 pixels on its longer side, very tall
// captures showing their top), stored in the shared thumbnail cache under the file's key; none
// when the file gives no picture. Off the main thread only.
//
// A PNG or JPEG of ordinary proportions is read once and averaged down while it decodes; its key
// comes from the open file, before and after the read, so a file replaced meanwhile never leaves
// the earlier picture under the new file's key. A path that holds no regular file (a pipe, a
// device, nothing) gives none without any reader opening it. Everything else (very tall captures,
// files the reduced decoder refuses) goes through the capture module's loader.
std::optional<QImage> loadCardThumbnail(const QString& path);

} // namespace quillora::library::gallerydecode

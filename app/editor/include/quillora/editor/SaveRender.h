#pragma once
// What a window's save renders from, copied on the GUI thread, and the render itself on an
// off-screen canvas: the editor, the whiteboard and the unified viewer render their saves on their
// save threads from this, so no save reads a canvas, window or widget there.
#include "quillora/editor/EditableImageDocument.h"

#include <QColor>
#include <QImage>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quillora::editor {

// A canvas colour as Qt paints it.
QColor toQColor(const Color& c);

// The full pixels of an original: decoded from the bytes its document keeps, else read from its
// file; null when neither can be read. Any thread.
QImage readFullOriginal(const std::optional<Bytes>& stored, const std::optional<std::filesystem::path>& file);

// An image's original pixels were needed for its render and could not be read.
class OriginalUnavailable : public std::runtime_error {
public:
    OriginalUnavailable() : std::runtime_error("original image unavailable") {}
};

struct SaveRender {
    EditableImageDocument document;
    QImage original;                                   // the full pixels when they are in hand (shared)
    bool needsOriginal = false;                        // an image whose pixels are read when not in hand
    std::optional<std::filesystem::path> originalFile; // read when neither pixels nor stored bytes are
    bool whiteboard = false;
    std::optional<QColor> fill; // none: the document's canvas colour
    // A document that keeps no bytes of its original gets them, encoded from `original` as PNG on
    // the save thread (the editor's captures have none until their first save).
    bool storeOriginalInDocument = false;
};

// Renders the flattened image the window showed: none when there is nothing to render. Throws
// OriginalUnavailable when the original is needed and unreadable, ImageWriteError when the original
// cannot be encoded into the document. May fill `render.document.originalImageData`. Any thread.
std::optional<QImage> renderSaved(SaveRender& render);

} // namespace quillora::editor

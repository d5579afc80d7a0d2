#pragma once
// Reading a library image's stored document for a window: read and checked whole, and a probe
// that tells whether the read would hold the GUI thread, so the windows read such documents on
// the thread pool while they show a placeholder.
#include "quillora/editor/EditableImageDocument.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace quillora::editor {

using DocumentLoader = std::function<std::optional<EditableImageDocument>(const std::filesystem::path& image)>;

// The stored document of an image, read and checked. A record that cannot become an annotation
// makes the document unreadable as a whole (throws): showing the image without its annotations
// would let a save overwrite them. Touches nothing but the store's files, so it may run on any
// thread.
std::optional<EditableImageDocument> loadCheckedDocument(const DocumentLoader& load, const std::filesystem::path& file);
std::optional<EditableImageDocument> loadCheckedDocument(const EditableDocumentStore& store,
                                                         const std::filesystem::path& file);

// Whether reading the document would hold the GUI thread noticeably: the image is hashed whole
// and the document decoded and checked whole, so a large image or a large document is read on
// the thread pool. Small ones (nearly all) are read at once, which keeps opening immediate.
bool documentLoadIsHeavy(const EditableDocumentStore& store, const std::filesystem::path& file);

} // namespace quillora::editor

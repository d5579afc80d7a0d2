#pragma once
// The shell's editable-document store over the editor core's store: the shell hands over the
// flattened image as a QImage; the core writes the document, the AI sidecar and the image, each
// atomically, the document before a changed image.
#include "annotation/services/AnnotationServices.h"
#include "quillora/editor/EditableImageDocument.h"

namespace quillora::editor {

class DocumentStoreAdapter final : public annotation::EditableDocumentStore {
public:
    // The store must outlive the adapter (the shell passes EditableDocumentStore::shared()).
    explicit DocumentStoreAdapter(editor::EditableDocumentStore& store) : store_(store) {}
    void save(const EditableImageDocument& document, const QImage& flattened,
              const std::filesystem::path& imageFile) override;

private:
    editor::EditableDocumentStore& store_;
};

// The pixels of a QImage as straight-alpha RGBA.
platform::RgbaImage toRgbaImage(const QImage& image);
// A QImage over a copy of the pixels.
QImage toQImage(const platform::RgbaImage& image);

} // namespace quillora::editor

#pragma once
// What the shell uses of the annotation model: the stored form of an editable image (the shell
// only asks whether it holds annotations: a document with annotations counts one annotation save)
// and the shared store that saves it beside the flattened image. The document and its records are
// the editor core's own types; the image writer is the editor core's `writeImageFile`.
#include "quillora/common/ServiceSupport.h"

#include <quillora/editor/EditableImageDocument.h>

#include <QImage>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillora::annotation {

using EditableImageDocument = editor::EditableImageDocument;
using AnnotationRecord = editor::AnnotationRecord;

// The process-wide store of editable documents (".quillora/editable" in the home folder), as the
// shell sees it: it hands over the flattened image as it has it.
class EditableDocumentStore {
public:
    virtual ~EditableDocumentStore() = default;
    // Writes the flattened image to `imageFile` (PNG, atomic, 0600), stores the document beside the
    // store's other documents and writes or removes the image's AI sidecar. Throws on failure; the
    // caller then counts nothing.
    virtual void save(const EditableImageDocument& document, const QImage& flattened,
                      const std::filesystem::path& imageFile) = 0;
};

class DocumentStoreUnavailable : public std::runtime_error {
public:
    DocumentStoreUnavailable() : std::runtime_error("the editable document store is not available") {}
};

// Until the store is connected nothing can be saved, and a save that wrote nothing must not be
// announced as saved: this store refuses every save.
class NullEditableDocumentStore final : public EditableDocumentStore {
public:
    void save(const EditableImageDocument&, const QImage&, const std::filesystem::path&) override {
        throw DocumentStoreUnavailable();
    }
};

class RecordingEditableDocumentStore final : public EditableDocumentStore {
public:
    services::CallLog log;
    // When set, `save` throws this message (a failed save).
    std::optional<std::string> saveError;

    void save(const EditableImageDocument& document, const QImage& flattened,
              const std::filesystem::path& imageFile) override {
        log.record("save", document.annotations.size(), flattened, imageFile);
        if (saveError) throw std::runtime_error(*saveError);
    }
};

} // namespace quillora::annotation

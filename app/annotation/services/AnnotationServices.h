#pragma once
// What the shell uses of the annotation model: the stored form of an editable image (only whether it
// holds annotations), the shared store that saves it beside the flattened image, and the private
// image-file writer.
#include "shell/services/ServiceSupport.h"

#include <quillora/platform/AtomicFile.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::annotation {

// One stored annotation. The shell never looks inside a record, it only counts them.
struct AnnotationRecord {};

// The stored form of an editable image, as far as the shell reads it: a document with annotations
// counts one annotation save.
struct EditableImageDocument {
    std::vector<AnnotationRecord> annotations;
};

enum class ImageFileFormat { png, jpeg };

// Encodes `image` and writes it to `file` atomically, owner read and write only (0600). The file is
// created with those permissions before any byte is written, so there is no moment at which a
// capture is readable by others. Throws platform::FileWriteError when encoding or writing fails.
inline void writeImageFile(const QImage& image, const std::filesystem::path& file, ImageFileFormat format) {
    if (image.isNull()) throw platform::FileWriteError("cannot encode an empty image for " + file.string());
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format == ImageFileFormat::png ? "png" : "jpeg");
    if (!writer.write(image)) {
        throw platform::FileWriteError("cannot encode image for " + file.string() + ": " +
                                       writer.errorString().toStdString());
    }
    platform::writeFileAtomically(file, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                  platform::WriteOptions{.mode = 0600});
}

// The process-wide store of editable documents (".quillora/editable" in the home folder).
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

// Until the document store exists nothing can be saved, and a save that wrote nothing must not be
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

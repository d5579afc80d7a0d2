#include "quillora/editor/DocumentLoading.h"

namespace quillora::editor {

namespace fs = std::filesystem;

std::optional<EditableImageDocument> loadCheckedDocument(const DocumentLoader& load, const fs::path& file) {
    auto document = load(file);
    if (document)
        for (const auto& record : document->annotations) (void)record.makeAnnotation();
    return document;
}

std::optional<EditableImageDocument> loadCheckedDocument(const EditableDocumentStore& store, const fs::path& file) {
    return loadCheckedDocument([&store](const fs::path& image) { return store.load(image); }, file);
}

bool documentLoadIsHeavy(const EditableDocumentStore& store, const fs::path& file) {
    constexpr std::uintmax_t largeImage = std::uintmax_t(16) << 20, largeDocument = std::uintmax_t(1) << 20;
    std::error_code ec;
    const fs::path folder = store.documentURL(file);
    if (!fs::is_directory(folder, ec)) return false;
    const auto imageSize = fs::file_size(file, ec);
    if (!ec && imageSize > largeImage) return true;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".qldoc") continue;
        std::error_code sizeError;
        const auto size = it->file_size(sizeError);
        if (!sizeError && size > largeDocument) return true;
    }
    return false;
}

} // namespace quillora::editor

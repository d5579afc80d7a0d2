#pragma once
// An editable image: the annotations, crop and canvas colour from which the canvas restores
// itself, and the store that keeps one folder of such documents per image path.
#include "quillora/editor/AnnotationRecord.h"

#include <filesystem>
#include <functional>
#include <unordered_set>

namespace quillora::editor {

struct EditableImageDocument {
    std::int64_t schemaVersion = 2;
    double pixelScale = 1;
    std::optional<Bytes> originalImageData;
    Rect imageRect{};
    Size canvasSize{};
    std::vector<double> backgroundColor{1, 1, 1, 1};
    std::optional<Rect> cropRect;
    std::vector<AnnotationRecord> annotations;
    std::optional<std::unordered_set<Uuid>> croppedAnnotationIDs;

    // Throws EditableImageError unless every rule of the format holds.
    void validate() const;
    bool operator==(const EditableImageDocument& other) const;
};

nlohmann::json toJson(const EditableImageDocument& document);
EditableImageDocument documentFromJson(const nlohmann::json& json); // throws DecodingError
std::string encodeDocument(const EditableImageDocument& document);
EditableImageDocument decodeDocument(std::string_view text);

// Writes the bytes atomically, owner-only.
void writeDocumentItem(const std::string& bytes, const std::filesystem::path& itemURL);
void sortDocumentsByModificationDate(std::vector<std::filesystem::path>& items);

class EditableDocumentStore {
public:
    using ImageWriter = std::function<void(const Bytes& bytes, const std::filesystem::path& url)>;
    using DocumentWriter = std::function<void(const std::string& bytes, const std::filesystem::path& url)>;

    EditableDocumentStore(std::filesystem::path root, ImageWriter writeImage);
    // The one store: ~/.quillora/editable, atomic image writes.
    static EditableDocumentStore& shared();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path documentURL(const std::filesystem::path& imageURL) const;
    void save(const EditableImageDocument& document, const platform::RgbaImage& image,
              const std::filesystem::path& imageURL);
    // The same from pixels held elsewhere (a rendered picture, encoded where it lies).
    void save(const EditableImageDocument& document, const platform::RgbaView& image,
              const std::filesystem::path& imageURL);
    std::optional<EditableImageDocument> load(const std::filesystem::path& imageURL) const;

    // Replaceable for tests that inject failures; defaults to writeDocumentItem.
    DocumentWriter writeDocument;

private:
    std::filesystem::path root_;
    ImageWriter writeImage_;
};

std::filesystem::path sidecarURL(const std::filesystem::path& imageURL);
// The absolute, dot-free form of a path that names an image's folder.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

} // namespace quillora::editor

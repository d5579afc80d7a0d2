#include "quillora/editor/EditableImageDocument.h"

#include "quillora/editor/AIAnnotationExport.h"
#include "quillora/editor/Sha256.h"
#include "quillora/platform/AtomicFile.h"
#include "quillora/platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>

namespace quillora::editor {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void invalid() { throw EditableImageError(); }
} // namespace

void EditableImageDocument::validate() const {
    if (schemaVersion < 1 || schemaVersion > 3) invalid();
    if (!std::isfinite(pixelScale) || pixelScale <= 0 || pixelScale > 8) invalid();
    if (annotations.size() > 10'000) invalid();
    if (!std::isfinite(canvasSize.width) || canvasSize.width <= 0 || !std::isfinite(canvasSize.height) ||
        canvasSize.height <= 0)
        invalid();
    if (!imageRect.isFinite()) invalid();
    std::unordered_set<Uuid> ids;
    for (const auto& r : annotations) ids.insert(r.id);
    if (ids.size() != annotations.size()) invalid();
    if (cropRect && (!cropRect->isFinite() || cropRect->width() == 0 || cropRect->height() == 0)) invalid();
    if (croppedAnnotationIDs)
        for (const auto& id : *croppedAnnotationIDs)
            if (!ids.count(id)) invalid();
    std::unordered_set<Uuid> noteIDs;
    for (const auto& r : annotations)
        if (r.kind == AnnotationRecord::Kind::callout) noteIDs.insert(r.id);
    for (const auto& r : annotations)
        if (r.sourceNoteID && (r.kind != AnnotationRecord::Kind::arrow || !noteIDs.count(*r.sourceNoteID))) invalid();
    colorFromComponents(backgroundColor);
    // A blur covers part of the canvas (or of the image, which may reach beyond it).
    const Size blurArea{std::max(canvasSize.width, std::abs(imageRect.width())),
                        std::max(canvasSize.height, std::abs(imageRect.height()))};
    for (const auto& r : annotations) r.makeAnnotation(blurArea);
    if (originalImageData && !readImageInfo(*originalImageData)) invalid();
}

bool EditableImageDocument::operator==(const EditableImageDocument& o) const {
    return schemaVersion == o.schemaVersion && pixelScale == o.pixelScale && originalImageData == o.originalImageData &&
           imageRect == o.imageRect && canvasSize == o.canvasSize && backgroundColor == o.backgroundColor &&
           cropRect == o.cropRect && annotations == o.annotations && croppedAnnotationIDs == o.croppedAnnotationIDs;
}

nlohmann::json toJson(const EditableImageDocument& d) {
    nlohmann::json j = nlohmann::json::object();
    j["schemaVersion"] = d.schemaVersion;
    j["pixelScale"] = d.pixelScale;
    if (d.originalImageData) j["originalImageData"] = json::base64(*d.originalImageData);
    j["imageRect"] = json::rect(d.imageRect);
    j["canvasSize"] = json::size(d.canvasSize);
    j["backgroundColor"] = d.backgroundColor;
    if (d.cropRect) j["cropRect"] = json::rect(*d.cropRect);
    nlohmann::json records = nlohmann::json::array();
    for (const auto& r : d.annotations) records.push_back(toJson(r));
    j["annotations"] = std::move(records);
    if (d.croppedAnnotationIDs) {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& id : *d.croppedAnnotationIDs) ids.push_back(id.toString());
        j["croppedAnnotationIDs"] = std::move(ids);
    }
    return j;
}

EditableImageDocument documentFromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw DecodingError("expected a document object");
    EditableImageDocument d;
    d.schemaVersion = json::toInteger(json::required(j, "schemaVersion"));
    d.pixelScale = json::toNumber(json::required(j, "pixelScale"));
    if (auto* v = json::optional(j, "originalImageData")) d.originalImageData = json::fromBase64(*v);
    d.imageRect = json::toRect(json::required(j, "imageRect"));
    d.canvasSize = json::toSize(json::required(j, "canvasSize"));
    d.backgroundColor = json::toNumbers(json::required(j, "backgroundColor"));
    if (auto* v = json::optional(j, "cropRect")) d.cropRect = json::toRect(*v);
    const auto& records = json::required(j, "annotations");
    if (!records.is_array()) throw DecodingError("expected an array of records");
    d.annotations.reserve(records.size());
    for (const auto& r : records) d.annotations.push_back(recordFromJson(r));
    if (auto* v = json::optional(j, "croppedAnnotationIDs")) {
        if (!v->is_array()) throw DecodingError("expected an array of UUIDs");
        d.croppedAnnotationIDs.emplace();
        for (const auto& id : *v) d.croppedAnnotationIDs->insert(json::toUuid(id));
    }
    return d;
}

std::string encodeDocument(const EditableImageDocument& d) { return toJson(d).dump(); }

EditableImageDocument decodeDocument(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) throw DecodingError("the document is not valid JSON");
    return documentFromJson(j);
}

void writeDocumentItem(const std::string& bytes, const fs::path& itemURL) {
    writeOwnerOnlyFileAtomically(itemURL, Bytes(bytes.begin(), bytes.end()));
}

void sortDocumentsByModificationDate(std::vector<fs::path>& items) {
    auto date = [](const fs::path& p) {
        std::error_code ec;
        auto t = fs::last_write_time(p, ec);
        return ec ? fs::file_time_type::min() : t;
    };
    std::vector<std::pair<fs::file_time_type, fs::path>> dated;
    for (auto& p : items) dated.emplace_back(date(p), p);
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < items.size(); ++i) items[i] = dated[i].second;
}

fs::path standardizedPath(const fs::path& path) {
    fs::path p = fs::absolute(path).lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

fs::path sidecarURL(const fs::path& imageURL) {
    fs::path p = imageURL;
    return p.replace_filename(imageURL.filename().string() + ".annotations.json");
}

EditableDocumentStore::EditableDocumentStore(fs::path root, ImageWriter writeImage)
    : writeDocument(writeDocumentItem), root_(std::move(root)), writeImage_(std::move(writeImage)) {}

EditableDocumentStore& EditableDocumentStore::shared() {
    static EditableDocumentStore store(platform::homeFolder() / ".quillora" / "editable",
                                       [](const Bytes& bytes, const fs::path& url) { writeOwnerOnlyFileAtomically(url, bytes); });
    return store;
}

fs::path EditableDocumentStore::documentURL(const fs::path& imageURL) const {
    std::string path = standardizedPath(imageURL).string();
    return root_ / sha256HexString(sha256(path.data(), path.size()));
}

void EditableDocumentStore::save(const EditableImageDocument& document, const platform::RgbaImage& image,
                                 const fs::path& imageURL) {
    if (image.empty() || image.pixels.size() < image.stride() * size_t(image.height))
        throw ImageWriteError(ImageWriteError::Case::encodingFailed);
    save(document, platform::RgbaView::of(image), imageURL);
}

void EditableDocumentStore::save(const EditableImageDocument& document, const platform::RgbaView& image,
                                 const fs::path& imageURL) {
    document.validate();
    std::string extension = imageURL.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    bool asJPEG = extension == ".jpg" || extension == ".jpeg";
    Bytes encoded = encodeImageData(image, asJPEG);

    fs::path folder = documentURL(imageURL);
    // Every folder created on the way gets 0700, the store's root included.
    {
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) platform::createPrivateDirectory(*it, 0700);
    }
    fs::path item = folder / (sha256HexString(sha256(encoded.data(), encoded.size())) + ".qldoc");
    std::string documentJSON = encodeDocument(document);

    std::optional<std::string> current;
    try {
        current = platform::readFile(imageURL);
    } catch (const std::exception&) {
    }
    bool unchanged = current && current->size() == encoded.size() &&
                     std::equal(encoded.begin(), encoded.end(), reinterpret_cast<const std::uint8_t*>(current->data()));

    auto writeSidecar = [&] {
        fs::path sidecar = sidecarURL(imageURL);
        std::optional<AIAnnotationExport> exported;
        try {
            exported = AIAnnotationExport::make(document, image.width, image.height, encoded);
        } catch (const std::exception&) {
        }
        if (!exported) {
            std::error_code ec;
            if (fs::symlink_status(sidecar, ec).type() != fs::file_type::not_found) {
                if (!fs::remove(sidecar, ec) && ec) throw FileSystemError("cannot delete " + sidecar.string(), ec.value());
            }
            return;
        }
        std::string text = exported->encoded();
        writeOwnerOnlyFileAtomically(sidecar, Bytes(text.begin(), text.end()));
    };

    // A changed image is written last, so a failure before it never loses the original pixels.
    if (unchanged) {
        writeImage_(encoded, imageURL);
        writeSidecar();
        writeDocument(documentJSON, item);
    } else {
        writeDocument(documentJSON, item);
        writeSidecar();
        writeImage_(encoded, imageURL);
    }
    if (::chmod(imageURL.c_str(), 0600) != 0) throw FileSystemError("cannot set permissions of the image", errno);

    std::error_code ec;
    std::vector<fs::path> candidates;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        if (p != item && p.extension() == ".qldoc") candidates.push_back(p);
    }
    sortDocumentsByModificationDate(candidates);
    for (size_t i = 1; i < candidates.size(); ++i) fs::remove(candidates[i], ec);
}

std::optional<EditableImageDocument> EditableDocumentStore::load(const fs::path& imageURL) const {
    fs::path folder = documentURL(imageURL);
    std::error_code ec;
    if (!fs::exists(folder, ec)) return std::nullopt;
    std::string bytes = platform::readFile(imageURL);
    fs::path item = folder / (sha256HexString(sha256(bytes.data(), bytes.size())) + ".qldoc");
    if (!fs::exists(item, ec)) return std::nullopt;
    EditableImageDocument document = decodeDocument(platform::readFile(item));
    document.validate();
    return document;
}

} // namespace quillora::editor

#include "quillora/recordingcore/RecordingShareMirror.h"

#include "quillora/recordingcore/RecordingFolder.h"
#include "quillora/recordingcore/RecordingJSON.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace quillora::recordingcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view descriptorSuffix = ".recording.json";

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file parsed as a JSON object, or none.
std::optional<json> readObject(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    json parsed = json::parse(bytes.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

json valueOr(const json& object, const char* key, json fallback) {
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

bool nonEmptyArray(const json& value) { return value.is_array() && !value.empty(); }

} // namespace

RecordingShareMirror::Outcome RecordingShareMirror::mirror(const fs::path& descriptor, const fs::path& recordingsRoot) {
    const std::string name = descriptor.filename().string();
    if (!endsWith(name, descriptorSuffix)) return Outcome::unreadable;
    const std::string stem = name.substr(0, name.size() - descriptorSuffix.size());
    const auto folder = RecordingFolder::bundleDirectory(stem, descriptor.parent_path(), recordingsRoot);
    if (!folder) return Outcome::noRecordingFolder;
    const fs::path manifestPath = *folder / "manifest.json";
    struct stat st {};
    if (::stat(manifestPath.c_str(), &st) != 0) return Outcome::noRecordingFolder;

    const auto source = readObject(descriptor);
    if (!source) return Outcome::unreadable;
    auto manifest = readObject(manifestPath);
    if (!manifest) return Outcome::unreadable;

    const json trim = valueOr(*source, "trim", nullptr);
    const json mutedValue = valueOr(*source, "audioMuted", nullptr);
    const bool muted = mutedValue.is_boolean() && mutedValue.get<bool>();
    const json zoomValue = valueOr(*source, "zoomEdits", nullptr);
    const bool hasZoom = nonEmptyArray(zoomValue);

    const json manifestMuted = valueOr(*manifest, "audioMuted", nullptr);
    const json manifestZoom = valueOr(*manifest, "zoomEdits", nullptr);
    const bool trimAgrees = valueOr(*manifest, "trim", nullptr) == trim && manifest->contains("trim");
    const bool muteAgrees = manifestMuted.is_boolean() ? manifestMuted.get<bool>() == muted : !muted;
    const bool zoomAgrees = nonEmptyArray(manifestZoom) ? hasZoom && manifestZoom == zoomValue : !hasZoom;
    if (trimAgrees && muteAgrees && zoomAgrees) return Outcome::unchanged;

    (*manifest)["trim"] = trim;
    if (muted)
        (*manifest)["audioMuted"] = true;
    else
        manifest->erase("audioMuted");
    if (hasZoom)
        (*manifest)["zoomEdits"] = zoomValue;
    else
        manifest->erase("zoomEdits");

    const bool haveMode = ::stat(manifestPath.c_str(), &st) == 0;
    std::string text;
    try {
        text = encodeRecordingJSON(*manifest);
    } catch (const std::exception&) {
        return Outcome::unreadable;
    }
    try {
        writeRecordingFile(manifestPath, text);
    } catch (const std::exception&) {
        return Outcome::unreadable;
    }
    if (haveMode) ::chmod(manifestPath.c_str(), st.st_mode & 07777); // best effort
    return Outcome::updated;
}

int RecordingShareMirror::mirrorAll(const fs::path& imagesDirectory, const fs::path& recordingsRoot) {
    DIR* dir = ::opendir(imagesDirectory.c_str());
    if (!dir) return 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (endsWith(name, descriptorSuffix)) names.push_back(name);
    }
    ::closedir(dir);
    int updated = 0;
    for (const std::string& name : names)
        if (mirror(imagesDirectory / name, recordingsRoot) == Outcome::updated) ++updated;
    return updated;
}

} // namespace quillora::recordingcore

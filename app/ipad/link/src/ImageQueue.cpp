#include "quillora/ipad/link/ImageQueue.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "quillora/ipad/link/PrivateFiles.h"
#include "quillora/pairing/Uuid.h"
#include "quillora/platform/AtomicFile.h"

namespace quillora::ipad::link {

namespace fs = std::filesystem;

ImageQueue::ImageQueue(fs::path homeFolder, int maxCount)
    : directory_(std::move(homeFolder) / ".quillora" / "ipad-queue"), maxCount_(maxCount) {
    createPrivateDirectory(directory_);
    load();
}

void ImageQueue::load() {
    manifest_.clear();
    bool fromManifest = false;
    try {
        const auto json = nlohmann::json::parse(platform::readFile(directory_ / "manifest.json"), nullptr, false);
        if (!json.is_discarded() && json.is_array() &&
            std::all_of(json.begin(), json.end(), [](const nlohmann::json& item) { return item.is_string(); })) {
            fromManifest = true;
            for (const auto& item : json) {
                const auto name = item.get<std::string>();
                // Only plain names inside the folder are taken from the manifest.
                if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
                std::error_code ec;
                if (fs::is_regular_file(directory_ / name, ec)) manifest_.push_back(name);
            }
        }
    } catch (...) {
    }
    if (fromManifest) return;
    std::error_code ec;
    for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0) manifest_.push_back(name);
    }
    std::sort(manifest_.begin(), manifest_.end());
}

void ImageQueue::writeManifest() {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& name : manifest_) array.push_back(name);
    writePrivateFile(array.dump(), directory_ / "manifest.json");
}

void ImageQueue::enqueue(std::string_view bytes) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string name = std::to_string(ms) + "-" + pairing::Uuid::random().toString().substr(0, 8) + ".img";
    writePrivateFile(bytes, directory_ / name);
    manifest_.push_back(name);
    while (static_cast<int>(manifest_.size()) > maxCount_) {
        std::error_code ignored;
        fs::remove(directory_ / manifest_.front(), ignored);
        manifest_.erase(manifest_.begin());
    }
    writeManifest();
}

bool ImageQueue::remove(const std::string& name) {
    const auto it = std::find(manifest_.begin(), manifest_.end(), name);
    if (it == manifest_.end()) return false;
    manifest_.erase(it);
    std::error_code ignored;
    fs::remove(directory_ / name, ignored);
    writeManifest();
    return true;
}

} // namespace quillora::ipad::link

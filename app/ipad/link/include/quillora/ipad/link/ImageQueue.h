#pragma once
// Captures waiting for the tablet, on disk in ".quillora/ipad-queue" with a "manifest.json" of
// their order: bounded, oldest first, surviving restarts.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ipad::link {

class ImageQueue {
public:
    ImageQueue(std::filesystem::path homeFolder, int maxCount);

    void enqueue(std::string_view bytes);
    bool remove(const std::string& name);
    const std::vector<std::string>& manifest() const { return manifest_; }
    const std::filesystem::path& directory() const { return directory_; }
    int maxCount() const { return maxCount_; }

private:
    void load();
    void writeManifest();
    std::filesystem::path directory_;
    int maxCount_;
    std::vector<std::string> manifest_;
};

} // namespace quillora::ipad::link

#pragma once
// Where a recording's files live: one folder per recording under the recordings root, named by the
// stem its capture-library companions ("STEM.recording.json", "STEM.mov") share. No state; every
// call asks the file system afresh and every failure ends as no result.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora::recordingcore {

struct RecordingFolder {
    // ~/.quillora/recordings, neither created nor checked.
    static std::filesystem::path root();
    // The folder of the recording with this stem, when the stem is a plain name, the capture
    // library still lists the recording (descriptor present, or a movie link even when dangling),
    // and <root>/<stem> is a real directory (not a link) directly inside the root.
    static std::optional<std::filesystem::path> bundleDirectory(const std::string& stem,
                                                                const std::filesystem::path& imagesDirectory,
                                                                const std::filesystem::path& recordingsRoot);
    // Folders with a manifest whose recording left the capture library and whose newest date (the
    // folder and its direct entries) is at least `ageLimitSeconds` old, in ascending name order.
    static std::vector<std::filesystem::path> scanBundles(const std::filesystem::path& imagesDirectory,
                                                          const std::filesystem::path& recordingsRoot,
                                                          double ageLimitSeconds);
};

using FileDate = std::chrono::system_clock::time_point;
// The latest of the dates; a later date replaces the current one only when strictly later.
std::optional<FileDate> latestDate(const std::vector<FileDate>& dates);

} // namespace quillora::recordingcore

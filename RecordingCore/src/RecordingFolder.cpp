/*
 * Decides which folders under a recordings root count as recordings, from directory entries and
 * file dates. One path resolves a single stem to its folder and refuses whatever is not a real
 * directory directly under the root. The other scans the root for folders that hold a manifest,
 * that the images directory does not list and that have been left untouched for a given time. Both
 * ask the same helper whether a stem is listed, so they agree on it, and neither changes anything
 * on disk.
 */
#include "quillora/recordingcore/RecordingFolder.h"

#include "quillora/platform/Paths.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace quillora::recordingcore {

namespace fs = std::filesystem;

namespace {

// Follows links: a link whose target is gone does not exist.
bool existsFollowingLinks(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The item's own entry: a dangling link still has one.
bool hasEntry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isOwnDirectory(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<FileDate> modificationDate(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileDate(std::chrono::duration_cast<FileDate::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A folder that cannot be opened gives the same empty list as an empty folder. Names come in
// directory order, hidden ones included, so scanBundles sorts and filters them itself.
std::vector<std::string> listNames(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Either file is enough. A .mov link whose target is gone still counts, which keeps its bundle out
// of scanBundles.
bool listedInLibrary(const std::string& stem, const fs::path& imagesDirectory) {
    return existsFollowingLinks(imagesDirectory / (stem + ".recording.json")) || hasEntry(imagesDirectory / (stem + ".mov"));
}

// Normalising keeps a final slash, and parent_path of "/r/x/" would be "/r/x" instead of "/r".
fs::path withoutTrailingSlash(fs::path path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

fs::path RecordingFolder::root() { return platform::homeFolder() / ".quillora" / "recordings"; }

std::optional<fs::path> RecordingFolder::bundleDirectory(const std::string& stem, const fs::path& imagesDirectory,
                                                         const fs::path& recordingsRoot) {
    // The stem has to be one plain path component, since it is joined to both directories below.
    if (stem.empty() || stem == "." || stem == ".." || stem.find('/') != std::string::npos) return std::nullopt;
    if (!listedInLibrary(stem, imagesDirectory)) return std::nullopt;
    const fs::path candidate = recordingsRoot / stem;
    if (!isOwnDirectory(candidate)) return std::nullopt;
    // The folder must sit directly inside the root, judged on the paths as written (links unresolved).
    if (withoutTrailingSlash(candidate).parent_path() != withoutTrailingSlash(recordingsRoot)) return std::nullopt;
    return candidate;
}

std::vector<fs::path> RecordingFolder::scanBundles(const fs::path& imagesDirectory, const fs::path& recordingsRoot,
                                                   double ageLimitSeconds) {
    std::vector<fs::path> selected;
    std::vector<std::string> names = listNames(recordingsRoot);
    const FileDate now = std::chrono::system_clock::now();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.front() == '.') continue;
        const fs::path folder = recordingsRoot / name;
        if (!isOwnDirectory(folder)) continue;
        if (!existsFollowingLinks(folder / "manifest.json")) continue;
        if (listedInLibrary(name, imagesDirectory)) continue;
        // Only direct children and the folder itself are dated; files deeper down do not count.
        std::vector<FileDate> dates;
        for (const std::string& child : listNames(folder))
            if (const auto date = modificationDate(folder / child)) dates.push_back(*date);
        if (const auto date = modificationDate(folder)) dates.push_back(*date);
        // With no readable date the age becomes 0, so a positive limit leaves the folder out.
        const FileDate newest = latestDate(dates).value_or(now);
        const double age = std::chrono::duration<double>(now - newest).count();
        // With a limit of 3600, a folder last changed 3599 seconds ago stays out and one at 3600
        // is selected.
        if (age >= ageLimitSeconds) selected.push_back(folder);
    }
    return selected;
}

std::optional<FileDate> latestDate(const std::vector<FileDate>& dates) {
    if (dates.empty()) return std::nullopt;
    FileDate latest = dates.front();
    for (const FileDate& date : dates)
        if (date > latest) latest = date;
    return latest;
}

} // namespace quillora::recordingcore

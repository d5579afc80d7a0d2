#pragma once
// What the shell uses of recording export: where recordings live, and the share mirror that carries
// recording edits into the hand-off bundles at launch. (`export` is a keyword, hence the namespace.)
// The export service's error cases travel with the capture library's copy and download results.
#include "quillora/common/ServiceSupport.h"

#include <quillora/platform/Paths.h>

#include <filesystem>

namespace quillora::exporting {

struct RecordingFolder {
    // ".quillora/recordings" in the home folder.
    static std::filesystem::path root() { return platform::homeFolder() / ".quillora" / "recordings"; }
};

class RecordingShareMirror {
public:
    virtual ~RecordingShareMirror() = default;
    // Mirrors every recording descriptor of the library folder into its hand-off bundle; answers
    // how many bundles were updated.
    virtual int mirrorAll(const std::filesystem::path& libraryFolder, const std::filesystem::path& recordingsRoot) = 0;
};

class NullRecordingShareMirror final : public RecordingShareMirror {
public:
    int mirrorAll(const std::filesystem::path&, const std::filesystem::path&) override { return 0; }
};

class RecordingRecordingShareMirror final : public RecordingShareMirror {
public:
    services::CallLog log;
    int updatedBundles = 0;
    int mirrorAll(const std::filesystem::path& libraryFolder, const std::filesystem::path& recordingsRoot) override {
        log.record("mirrorAll", libraryFolder, recordingsRoot);
        return updatedBundles;
    }
};

} // namespace quillora::exporting

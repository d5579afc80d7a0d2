#pragma once
// Carries the viewer's edits of a recording's descriptor (trim, audio mute, zoom edits) into the
// recording folder's "manifest.json", so readers of the folder see the recording as the user left
// it. Both files are handled as plain JSON objects: every other manifest key, the backdrop included,
// survives. Never throws; every failure is an outcome, and the manifest stays whole unless rewritten.
#include <filesystem>

namespace quillora::recordingcore {

struct RecordingShareMirror {
    enum class Outcome { updated, unchanged, noRecordingFolder, unreadable };

    static Outcome mirror(const std::filesystem::path& descriptor, const std::filesystem::path& recordingsRoot);
    // Mirrors every "*.recording.json" of the capture-library folder; answers how many manifests
    // were rewritten.
    static int mirrorAll(const std::filesystem::path& imagesDirectory, const std::filesystem::path& recordingsRoot);
};

} // namespace quillora::recordingcore

#pragma once
// Turns a recording's movie and its saved edits into the file that leaves the app. The plan alone
// picks the way: nothing to do (the source itself), passthrough (kept stretches joined by a smart
// cut: only the frames before each stretch's first key frame are encoded), hybrid (zoomed stretches
// rendered, the rest copied) or re-encoded (every frame through the zoom and backdrop compositor;
// the only way to change speed or add a backdrop).
//
// The destination is written as a temporary sibling and renamed over it on success, so a failed
// export leaves whatever was there whole; the source itself is refused as destination.
#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/HybridExportSlicer.h"
#include "quillora/recordingcore/RecordingManifestReader.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quillora::media {
class MediaError;
}

namespace quillora::exporting {

// A failure to write the destination (no space left, a folder the app may not write to) carries the
// system's error: `code()`, and a nested std::system_error beneath it, so whoever words the failure
// for people finds it the way it finds any other file error.
class ExportError : public std::runtime_error {
public:
    enum class Kind { exportFailed, missingVideoTrack, exportSetupFailed, destinationIsSource };
    ExportError(Kind kind, const std::string& underlying, std::error_code code = {});
    Kind kind() const { return kind_; }
    std::error_code code() const { return code_; }

private:
    Kind kind_;
    std::error_code code_;
};

// How a failure of a full render reads: the side that failed ("Reader setup failed: ",
// "Writer setup failed: ", "Reader failed: ", "Writer failed: ") and what it said, "unknown" when
// it said nothing.
std::string renderFailureText(const media::MediaError& error);

enum class ExportOutcome { none, passthrough, hybrid, reencoded };
const char* toString(ExportOutcome outcome);

struct ExportResult {
    ExportOutcome outcome = ExportOutcome::none;
    std::filesystem::path output; // the source for `none`, else the destination
    std::vector<recordingcore::KeptRange> keptRanges;
    double fps = 0; // frames per second of the output
    int width = 0;
    int height = 0;
    long long copiedFrames = 0; // frames copied without re-encoding
    long long encodedFrames = 0;
};

struct ExportRequest {
    std::filesystem::path source; // the recording's movie
    recordingcore::RecordingManifestReader::Manifest manifest;
    recordingcore::ExportPlan plan;
    std::filesystem::path destination;
    int threads = 0; // 0 picks
    const std::atomic<bool>* cancelled = nullptr;
};

// The outcome the plan asks for, before any file is touched.
ExportOutcome plannedOutcome(const recordingcore::ExportPlan& plan);

class RecordingExporter {
public:
    // Throws ExportError; runs on the calling thread (callers keep it off the GUI thread).
    static ExportResult exportRecording(const ExportRequest& request);
};

} // namespace quillora::exporting

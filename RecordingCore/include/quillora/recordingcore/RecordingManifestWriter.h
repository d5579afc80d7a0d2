#pragma once
// The "manifest.json" of a recording folder: collected in memory while the recording runs and
// rewritten whole on every flush. The capture library's ".recording.json" descriptor is a copy.
#include "quillora/recordingcore/RecordingStroke.h"
#include "quillora/recordingcore/SmartChapters.h"
#include "quillora/recordingcore/VideoBackdrop.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace quillora::recordingcore {

using Clock = std::chrono::system_clock;

// One transcribed piece of narration (times in seconds from the start of transcription).
struct TranscriptSegment {
    std::string text;
    double startTime = 0;
    double endTime = 0;
    bool operator==(const TranscriptSegment&) const = default;
};

// One context sample: what was in front at `timestamp` (wall-clock seconds since the start).
struct ContextSnapshot {
    double timestamp = 0;
    std::string appName;
    std::string windowTitle;
    std::optional<std::string> browserURL;
    std::optional<std::string> focusedElement;
    bool operator==(const ContextSnapshot&) const = default;
};
// {"timestamp", "appName", "windowTitle", "browserURL"?, "focusedElement"?}
void to_json(nlohmann::json& json, const ContextSnapshot& snapshot);
void from_json(const nlohmann::json& json, ContextSnapshot& snapshot);

// A pause of the recorder; an open pause has no end yet.
struct PausePeriod {
    Clock::time_point start;
    std::optional<Clock::time_point> end;
    bool operator==(const PausePeriod&) const = default;
};

// A suggested trim in seconds cut from each end.
struct TrimSuggestion {
    double startOffset = 0;
    double endOffset = 0;
};

class RecordingManifestWriter {
public:
    struct BoundingBox {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const BoundingBox&) const = default;
    };
    struct AnnotationEntry {
        double t = 0;
        std::string tool;
        std::string colorHex;
        double lineWidth = 0;
        BoundingBox bbox;
        bool operator==(const AnnotationEntry&) const = default;
    };

    static constexpr double flushInterval = 5.0;

    // `recordingFolder`'s last component becomes the recording's id; `backdrop` is the starting
    // backdrop (the app passes BackdropMemory::backdropForNewRecording()).
    RecordingManifestWriter(const std::filesystem::path& recordingFolder, Clock::time_point recordingStart,
                            std::optional<VideoBackdrop> backdrop);
    // The usual start: the backdrop remembered for new recordings, when the user asked for it.
    RecordingManifestWriter(const std::filesystem::path& recordingFolder, Clock::time_point recordingStart,
                            const BackdropMemory& memory)
        : RecordingManifestWriter(recordingFolder, recordingStart, memory.backdropForNewRecording()) {}
    ~RecordingManifestWriter();
    RecordingManifestWriter(const RecordingManifestWriter&) = delete;
    RecordingManifestWriter& operator=(const RecordingManifestWriter&) = delete;

    std::filesystem::path manifestURL;
    std::string recordingID;
    Clock::time_point recordingStart;
    std::optional<VideoBackdrop> backdrop;
    std::string videoFilename = "video.mp4";
    std::string thumbsDirectory = "thumbs";
    std::vector<TranscriptSegment> transcriptSegments;
    std::vector<ContextSnapshot> axSnapshots;
    std::vector<AnnotationEntry> annotations;
    std::vector<PausePeriod> pausePeriods;
    double duration = 0;
    std::optional<TrimSuggestion> trim;
    std::optional<std::string> smartTitle;
    std::vector<SmartChapterParser::Chapter> smartChapters;

    // Where "now" comes from for open pauses; the wall clock unless a test or tool sets it.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };

    // A repeating 5 s timer on the calling (main) thread that flushes; once per writer. The timer
    // belongs to the writer and ends with it.
    void startFlushTimer();
    void stopFlushTimer();
    bool flushTimerRunning() const;

    // Writes the current state to `manifestURL` atomically. Failures are dropped: the previous
    // file stays whole and the next flush tries again. Returns whether the file was written.
    bool flush();
    // The exact bytes `flush` writes, for `now`.
    std::string encodedManifest(Clock::time_point now) const;

    // Appends the entry of a completed stroke finished `t` seconds after the start.
    void addAnnotation(const RecordingAnnotationOverlay::Stroke& stroke, double t);

    // "#RRGGBB" of the sRGB components, halves rounded away from zero; "#FF0000" when a component
    // is not a number.
    static std::string hexColorString(const RecordingAnnotationOverlay::StrokeColor& color);

private:
    std::unique_ptr<QTimer> flushTimer_;
};

} // namespace quillora::recordingcore

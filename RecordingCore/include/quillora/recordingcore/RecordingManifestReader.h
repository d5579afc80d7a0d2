#pragma once
// The one typed, read-only view of a recording's manifest ("manifest.json" in its folder) or of the
// descriptor copy beside its capture-library entry. A file is accepted whole or not at all; only a
// backdrop that does not read is dropped on its own.
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/recordingcore/ZoomSegment.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::recordingcore {

class RecordingManifestReader {
public:
    struct Assets {
        std::string video;
        std::string thumbs;
        std::string manifest;
        bool operator==(const Assets&) const = default;
    };
    struct Chapter {
        double t = 0;
        std::string title;
        std::string kind;
        std::optional<std::int64_t> annotationID;
        bool operator==(const Chapter&) const = default;
        // kind, "-", and t as the shortest round-trip text with a fraction: "smart-12.0".
        std::string id() const;
    };
    struct Word {
        std::string w;
        double s = 0;
        double e = 0;
        bool operator==(const Word&) const = default;
    };
    struct TimelineEntry {
        std::int64_t t = 0;
        std::string app;
        std::string title;
        std::optional<std::string> url;
        std::optional<std::string> focused;
        std::optional<std::string> transcript;
        std::optional<std::vector<Word>> words;
        bool operator==(const TimelineEntry&) const = default;
    };
    struct BoundingBox {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const BoundingBox&) const = default;
    };
    struct Annotation {
        double t = 0;
        std::string tool;
        std::string colorHex;
        double lineWidth = 0;
        BoundingBox bbox;
        bool operator==(const Annotation&) const = default;
    };
    struct PausePeriod {
        double start = 0;
        double end = 0;
        bool operator==(const PausePeriod&) const = default;
    };
    struct Trim {
        double startOffset = 0; // seconds cut from the start
        double endOffset = 0;   // seconds cut from the end: an amount, not an end time
        bool operator==(const Trim&) const = default;
    };
    struct Manifest {
        std::int64_t schema = 1;
        std::string id;
        std::chrono::system_clock::time_point startedAt;
        double duration = 0;
        std::optional<std::string> title;
        std::string titleSource = "none";
        std::optional<std::string> summary;
        std::string summarySource;
        Assets assets;
        std::vector<Chapter> chapters;
        std::vector<TimelineEntry> timeline;
        std::vector<Annotation> annotations;
        std::vector<PausePeriod> pausePeriods;
        std::optional<Trim> trim;
        std::optional<std::vector<ZoomSegment>> zoomEdits; // absent differs from empty
        bool audioMuted = false;
        std::optional<VideoBackdrop> backdrop;
        bool operator==(const Manifest&) const = default;
    };

    // The largest file read: hours of narration stay far below it, and a larger file (a hostile
    // one, or not a descriptor at all) is refused before it is read.
    static constexpr std::uintmax_t maximumFileBytes = std::uintmax_t(8) << 20;

    // None when the file cannot be read, is larger than `maximumFileBytes` or is not an accepted
    // manifest.
    static std::optional<RecordingManifestReader> read(const std::filesystem::path& file);
    static std::optional<RecordingManifestReader> fromBytes(std::string_view bytes);

    const Manifest& manifest() const { return manifest_; }

    static std::vector<TimelineEntry> spokenTimelineEntries(const Manifest& manifest);
    static std::vector<Word> wordList(const TimelineEntry& entry);
    static double trimmedDuration(const Manifest& manifest);
    static double trimStart(const Manifest& manifest);
    static double trimEndOffset(const Manifest& manifest);
    static double trimEnd(const Manifest& manifest);
    static std::optional<Chapter> chapterAt(const std::vector<Chapter>& chapters, double time);
    static std::optional<TimelineEntry> timelineEntryAt(const std::vector<TimelineEntry>& timeline, double time);
    // "%02d:%02d" of whole minutes and seconds, minutes uncapped; negative times give "00:00".
    static std::string timeLabel(double seconds);

private:
    explicit RecordingManifestReader(Manifest manifest) : manifest_(std::move(manifest)) {}
    Manifest manifest_;
};

} // namespace quillora::recordingcore

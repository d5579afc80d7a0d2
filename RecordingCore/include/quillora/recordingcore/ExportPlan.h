#pragma once
// What one export of a recording applies, the stretches of source time it keeps, and the map from
// output time back to source time that the frame renderer uses to evaluate zoom edits.
#include "quillora/recordingcore/RecordingManifestReader.h"
#include "quillora/recordingcore/VideoBackdrop.h"

#include <optional>
#include <utility>
#include <vector>

namespace quillora::recordingcore {

struct ExportPlan {
    // A pause counts as long, and is removed when silences are skipped, only above this many seconds.
    static constexpr double silenceThreshold = 1.5;

    bool applyTrim = false;
    bool skipSilences = false;
    bool dropAudio = false;
    double speedMultiplier = 1;
    bool applyZoom = false;
    std::optional<VideoBackdrop> backdrop;

    bool operator==(const ExportPlan&) const = default;

    // The default plan of a recording: its saved trim, mute, zoom edits and backdrop.
    static ExportPlan fromManifest(const RecordingManifestReader::Manifest& manifest);
    // False when the source file can be handed out unchanged.
    bool needsProcessing() const;
};

// A stretch [first, second) of source seconds.
using KeptRange = std::pair<double, double>;

// What of a spoken silence a cut keeps at each side, so that no word loses its first or last sound
// to the cut, however its times were rounded.
inline constexpr double silenceMargin = 0.25;

// The long silences of a recording, in source seconds, as an export that skips silences removes
// them: its pause periods longer than `ExportPlan::silenceThreshold`, and every stretch longer than
// that between two paragraphs of its narration in which nothing is said, less `silenceMargin` at
// each side. Unsorted; they may overlap.
std::vector<KeptRange> longSilences(const RecordingManifestReader::Manifest& manifest);

// The source stretches an export keeps, ascending and disjoint, none empty: the trimmed range less
// the long pauses when silences are skipped.
std::vector<KeptRange> keptRanges(const RecordingManifestReader::Manifest& manifest, const ExportPlan& plan);

struct TimeMap {
    struct Entry {
        double compositionStart = 0; // on the joined timeline before speed-up
        double sourceStart = 0;
        double duration = 0; // always > 0
        bool operator==(const Entry&) const = default;
    };

    std::vector<Entry> entries;
    double speedMultiplier = 1;

    bool operator==(const TimeMap&) const = default;

    TimeMap() = default;
    TimeMap(const std::vector<KeptRange>& ranges, double speedMultiplier);

    // The source second shown at `outputSeconds`; none for negative or non-finite times and for
    // times past the last entry (its end included).
    std::optional<double> sourceTime(double outputSeconds) const;
};

} // namespace quillora::recordingcore

#include "quillora/recordingcore/ExportPlan.h"

#include <algorithm>
#include <cmath>

namespace quillora::recordingcore {

ExportPlan ExportPlan::fromManifest(const RecordingManifestReader::Manifest& manifest) {
    ExportPlan plan;
    plan.applyTrim = manifest.trim && (manifest.trim->startOffset > 0 || manifest.trim->endOffset > 0);
    plan.skipSilences = false;
    plan.dropAudio = manifest.audioMuted;
    plan.speedMultiplier = 1;
    plan.applyZoom = manifest.zoomEdits && !manifest.zoomEdits->empty();
    plan.backdrop = manifest.backdrop;
    return plan;
}

bool ExportPlan::needsProcessing() const {
    return applyTrim || skipSilences || dropAudio || applyZoom || speedMultiplier != 1 || backdrop.has_value();
}

std::vector<KeptRange> keptRanges(const RecordingManifestReader::Manifest& manifest, const ExportPlan& plan) {
    double start = 0;
    double end = manifest.duration;
    if (plan.applyTrim && manifest.trim) {
        start = manifest.trim->startOffset;
        const double trimmedEnd = manifest.duration - manifest.trim->endOffset;
        end = trimmedEnd >= start ? trimmedEnd : start;
    }
    std::vector<RecordingManifestReader::PausePeriod> pauses;
    if (plan.skipSilences)
        for (const auto& pause : manifest.pausePeriods)
            if (pause.end - pause.start > ExportPlan::silenceThreshold) pauses.push_back(pause);
    std::stable_sort(pauses.begin(), pauses.end(), [](const auto& a, const auto& b) { return a.start < b.start; });

    std::vector<KeptRange> kept;
    if (!(start < end)) return kept;
    double cursor = start;
    for (const auto& pause : pauses) {
        if (cursor >= end) break;
        const double pauseStart = std::max(pause.start, start);
        const double pauseEnd = std::min(pause.end, end);
        if (!(pauseStart < pauseEnd)) continue; // empty once clipped to the range
        if (cursor < pauseStart) kept.emplace_back(cursor, pauseStart);
        cursor = std::max(cursor, pauseEnd);
    }
    if (cursor < end) kept.emplace_back(cursor, end);
    return kept;
}

TimeMap::TimeMap(const std::vector<KeptRange>& ranges, double speed) : speedMultiplier(speed) {
    double sum = 0;
    for (const auto& [first, second] : ranges) {
        const double length = second - first;
        if (!(length > 0)) continue; // also skips a length that is not a number
        entries.push_back(Entry{sum, first, length});
        sum += length;
    }
}

std::optional<double> TimeMap::sourceTime(double outputSeconds) const {
    if (!std::isfinite(outputSeconds) || outputSeconds < 0) return std::nullopt;
    const double joined = outputSeconds * speedMultiplier;
    for (const Entry& entry : entries)
        if (entry.compositionStart <= joined && joined < entry.compositionStart + entry.duration)
            return entry.sourceStart + (joined - entry.compositionStart);
    return std::nullopt;
}

} // namespace quillora::recordingcore

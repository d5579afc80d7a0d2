#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/TranscriptParagraphs.h"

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

std::vector<KeptRange> longSilences(const RecordingManifestReader::Manifest& manifest) {
    std::vector<KeptRange> silences;
    for (const auto& pause : manifest.pausePeriods)
        if (pause.end - pause.start > ExportPlan::silenceThreshold) silences.emplace_back(pause.start, pause.end);
    // The narration's own silences: the gaps between its paragraphs, as the viewer shows them.
    std::vector<TranscriptionWord> words;
    for (const auto& entry : RecordingManifestReader::spokenTimelineEntries(manifest))
        for (const auto& w : RecordingManifestReader::wordList(entry)) words.push_back({w.w, w.s, w.e});
    std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    const auto paragraphs = ParagraphSegmenter::segment(words);
    for (const auto& gap : ParagraphSegmenter::gaps(paragraphs, ExportPlan::silenceThreshold)) {
        const double start = gap.startTime + silenceMargin, end = gap.endTime - silenceMargin;
        if (start < end) silences.emplace_back(start, end);
    }
    return silences;
}

std::vector<KeptRange> keptRanges(const RecordingManifestReader::Manifest& manifest, const ExportPlan& plan) {
    double start = 0;
    double end = manifest.duration;
    if (plan.applyTrim && manifest.trim) {
        start = manifest.trim->startOffset;
        const double trimmedEnd = manifest.duration - manifest.trim->endOffset;
        end = trimmedEnd >= start ? trimmedEnd : start;
    }
    std::vector<KeptRange> pauses;
    if (plan.skipSilences) pauses = longSilences(manifest);
    std::stable_sort(pauses.begin(), pauses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<KeptRange> kept;
    if (!(start < end)) return kept;
    double cursor = start;
    for (const auto& pause : pauses) {
        if (cursor >= end) break;
        const double pauseStart = std::max(pause.first, start);
        const double pauseEnd = std::min(pause.second, end);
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

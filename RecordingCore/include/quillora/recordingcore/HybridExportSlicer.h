#pragma once
// Splits the kept source stretches of an export into stretches copied as they are and stretches
// rendered because zoom edits touch them. Pure: no files, no media, no state.
#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/ZoomSegment.h"

#include <vector>

namespace quillora::recordingcore {

struct HybridExportSlicer {
    struct Slice {
        enum class Kind { passthrough, reencode };
        Kind kind = Kind::passthrough;
        double start = 0; // source seconds
        double end = 0;
        // For a re-encoded slice: the edits touching it, whole and unclipped, by ascending start.
        std::vector<ZoomSegment> zoomSegments;

        bool operator==(const Slice&) const = default;

        static Slice passthrough(double start, double end) { return {Kind::passthrough, start, end, {}}; }
        static Slice reencode(double start, double end, std::vector<ZoomSegment> segments) {
            return {Kind::reencode, start, end, std::move(segments)};
        }
    };

    // Slices in kept-range order and, within a range, in time order; edits that touch end to start
    // share one rendered slice, and rendered slices are not widened beyond the edits' own spans.
    static std::vector<Slice> slices(const std::vector<KeptRange>& keptRanges, const std::vector<ZoomSegment>& zoomEdits);
};

} // namespace quillora::recordingcore

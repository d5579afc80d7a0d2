/*
 * Cuts each kept time range into back-to-back slices that are either passed through or re-encoded
 * because zoom edits cover them. Edits are filtered and sorted once; each range then walks them in
 * start order, merging those that overlap or touch and filling the gaps with passthrough slices.
 */
#include "quillora/recordingcore/HybridExportSlicer.h"

#include <algorithm>

namespace quillora::recordingcore {

std::vector<HybridExportSlicer::Slice> HybridExportSlicer::slices(const std::vector<KeptRange>& keptRanges,
                                                                  const std::vector<ZoomSegment>& zoomEdits) {
    std::vector<Slice> out;
    if (keptRanges.empty()) return out;
    std::vector<ZoomSegment> edits;
    // Edits of zero or negative length are dropped. So are edits with a NaN bound, which would
    // break the ordering the sort relies on.
    for (const auto& edit : zoomEdits)
        if (edit.startSeconds < edit.endSeconds) edits.push_back(edit);
    std::stable_sort(edits.begin(), edits.end(),
                     [](const ZoomSegment& a, const ZoomSegment& b) { return a.startSeconds < b.startSeconds; });

    for (const auto& [rangeStart, rangeEnd] : keptRanges) {
        if (!(rangeStart < rangeEnd)) continue;
        double cursor = rangeStart;
        bool groupOpen = false;
        double groupStart = 0;
        double groupEnd = 0;
        std::vector<ZoomSegment> group;
        // Emits the gap before the group, then the group. Range 0-10 with edits 2-4 and 3-6 gives
        // passthrough 0-2, re-encode 2-6 and passthrough 6-10.
        const auto closeGroup = [&] {
            if (cursor < groupStart) out.push_back(Slice::passthrough(cursor, groupStart));
            out.push_back(Slice::reencode(groupStart, groupEnd, std::move(group)));
            group.clear();
            cursor = groupEnd;
        };
        for (const auto& edit : edits) {
            const double t = std::max(rangeStart, edit.startSeconds);
            const double u = std::min(rangeEnd, edit.endSeconds);
            if (!(t < u)) continue; // meeting at one instant is no overlap
            if (groupOpen && t <= groupEnd) {
                // The edit keeps its own times; only the slice bounds are clipped to the range.
                group.push_back(edit);
                groupEnd = std::max(groupEnd, u);
                continue;
            }
            if (groupOpen) closeGroup();
            groupOpen = true;
            groupStart = t;
            groupEnd = u;
            group = {edit};
        }
        if (!groupOpen) {
            out.push_back(Slice::passthrough(rangeStart, rangeEnd));
            continue;
        }
        closeGroup();
        if (groupEnd < rangeEnd) out.push_back(Slice::passthrough(groupEnd, rangeEnd));
    }
    return out;
}

} // namespace quillora::recordingcore

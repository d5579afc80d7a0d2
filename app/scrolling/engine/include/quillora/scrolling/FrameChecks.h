#pragma once
// The pure frame-pair checks the controller asks (the engine queries are members of ProvenEngine).
#include "quillora/scrolling/CaptureFrame.h"

#include <optional>

namespace quillora::scrolling {

// Cuts both frames to the first one's detail band (or keeps them whole) and matches them; the
// offset when the match succeeds with an offset above 0.
std::optional<std::int64_t> frameOffset(const CaptureFrame& first, const CaptureFrame& second);

bool contentMovedBetween(const FrameRef& A, const FrameRef& B);
std::optional<std::int64_t> scrollOffsetBetween(const FrameRef& A, const FrameRef& B);
bool wideChange(const FrameRef& A, const FrameRef& B);
std::optional<Range> changedPaneColumn(const FrameRef& A, const FrameRef& B);
// The first column from `from` up to (not including) `to` that is a vertical edge: in at least
// 70 % of the sampled rows it differs from the pixels two columns to either side.
std::optional<std::int64_t> findEdgeColumnForward(const FrameRef& A, std::int64_t from, std::int64_t to);
// The same test on the columns `from`, `from + step`, ... short of `end` (exclusive either way:
// x < end for a positive step, x > end for a negative one); none for a step of 0.
std::optional<std::int64_t> findEdgeColumnStepping(const FrameRef& A, std::int64_t from, std::int64_t end, std::int64_t step);

} // namespace quillora::scrolling

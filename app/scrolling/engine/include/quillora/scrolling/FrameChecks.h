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

} // namespace quillora::scrolling

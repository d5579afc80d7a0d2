#pragma once
// The seam path, one seam row per 8-pixel column group joined into a cheapest path.
#include "quillora/scrolling/CaptureFrame.h"

#include <optional>
#include <vector>

namespace quillora::scrolling::SeamPath {

struct Seam {
    CaptureFrame frame;
    std::int64_t skip = 0;
    std::int64_t lowest = 0;
    bool tore = false;
};

std::optional<Seam> find(const CaptureFrame& newFrame, const FrameRef& previous, std::int64_t travel,
                         std::int64_t minimumMovement, const std::vector<Range>& excluded);

} // namespace quillora::scrolling::SeamPath

#pragma once
// The final composition's canvas: W x H RGBA8 pixels read and written as 32-bit words.
#include "Pixels.h"

#include "quillora/scrolling/FixedColumns.h"
#include "quillora/scrolling/ProvenEngine.h"

#include <cstdint>

namespace quillora::scrolling {

struct Canvas {
    std::uint8_t* data = nullptr;
    std::int64_t W = 0;
    std::int64_t H = 0;

    std::uint8_t* row(std::int64_t r) const { return data + r * W * 4; }
    std::uint32_t get(std::int64_t r, std::int64_t c) const { return px::load(data + (r * W + c) * 4); }
    void set(std::int64_t r, std::int64_t c, std::uint32_t v) const { px::store(data + (r * W + c) * 4, v); }
    bool inside(std::int64_t r, std::int64_t c) const { return r >= 0 && r < H && c >= 0 && c < W; }
};

// The panel step of the final composition.
void runPanelStep(const ProvenEngine& engine, const FixedColumns& fc, const Canvas& O, std::int64_t B, std::int64_t boxTop);
// Repairs from kept frames.
void repairOverlaysFromKeptFrames(const FixedColumns& fc, const Canvas& canvas, std::int64_t W, std::int64_t B, const ProvenEngine& engine);
void repairTornRuns(const FixedColumns& fc, const Canvas& canvas, std::int64_t W, std::int64_t B, const ProvenEngine& engine);

} // namespace quillora::scrolling

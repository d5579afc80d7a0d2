#pragma once
// Coarse pixels of the capture under a rect: what a blur annotation shows and stores.
#include "quillora/editor/Color.h"
#include "quillora/editor/Geometry.h"
#include "quillora/platform/RgbaImage.h"

#include <optional>

namespace quillora::canvas {

// The capture (drawn into imageRect) under `rect` at `scale` pixels per point, with the canvas
// colour outside the capture, pixelated into cells of max(longer side / 40, 10) pixels laid out
// symmetrically about the centre. Nothing for a rect smaller than one pixel or too large to hold.
std::optional<platform::RgbaImage> pixelate(const platform::RgbaImage* image, const editor::Rect& imageRect,
                                            const editor::Rect& rect, double scale, const editor::Color& canvasColor);

} // namespace quillora::canvas

#pragma once
// The blur tool's pixels are made by the canvas (renderPixelation); the tools see the same function.
#include "quillora/canvas/Pixelation.h"

namespace quillora::tools {
using canvas::pixelate;
} // namespace quillora::tools

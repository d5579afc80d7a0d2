#include "quillora/canvas/ToolCursor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillora::canvas {

double penCursorRadius(double width) {
    double r = std::round((width * 0.5 + 0.8) * 2) / 2; // std::round takes ties away from zero
    if (!std::isfinite(r)) r = 4.2;
    return std::clamp(r, 4.2, 24.0);
}

std::string colorCacheKey(const editor::Color& color) {
    const double c[3] = {color.red, color.green, color.blue};
    int v[3];
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(c[i])) return "?";
        v[i] = static_cast<int>(std::trunc(std::clamp(c[i], -1e6, 1e6) * 255));
    }
    char text[64];
    std::snprintf(text, sizeof text, "%02x%02x%02x", v[0], v[1], v[2]);
    return text;
}

std::string cursorCacheKey(const ToolCursor& cursor) {
    switch (cursor.kind) {
    case ToolCursor::Kind::pen: {
        char radius[32];
        std::snprintf(radius, sizeof radius, "%.1f", penCursorRadius(cursor.width));
        return "pen " + colorCacheKey(cursor.color) + " " + radius;
    }
    case ToolCursor::Kind::preciseShape: return "precise " + colorCacheKey(cursor.color);
    case ToolCursor::Kind::preciseRegion: return "precise none";
    default: return {};
    }
}

double cursorImageSide(const ToolCursor& cursor) {
    switch (cursor.kind) {
    case ToolCursor::Kind::pen: return (penCursorRadius(cursor.width) + 4) * 2;
    case ToolCursor::Kind::preciseShape: case ToolCursor::Kind::preciseRegion: return 24;
    case ToolCursor::Kind::select: return 24;
    default: return 1;
    }
}

} // namespace quillora::canvas

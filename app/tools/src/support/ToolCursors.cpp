#include "quillora/tools/ToolCursors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillora::tools {

ToolCursor makePenCursor(const editor::Color& color, double width) {
    ToolCursor c = ToolCursor::of(ToolCursor::Kind::pen);
    c.color = color;
    c.width = width;
    return c;
}
ToolCursor makePreciseShapeCursor(const editor::Color& color) {
    ToolCursor c = ToolCursor::of(ToolCursor::Kind::preciseShape);
    c.color = color;
    return c;
}
ToolCursor makePreciseRegionCursor() { return ToolCursor::of(ToolCursor::Kind::preciseRegion); }
ToolCursor resizeCursor(editor::ResizeHandle handle) {
    ToolCursor c = ToolCursor::of(ToolCursor::Kind::resize);
    c.handle = handle;
    return c;
}
ToolCursor sharedSelectCursor() { return ToolCursor::of(ToolCursor::Kind::select); }
ToolCursor sharedBlankCursor() { return ToolCursor::of(ToolCursor::Kind::blank); }
ToolCursor sharedClearCursor() { return ToolCursor::of(ToolCursor::Kind::clear); }

} // namespace quillora::tools

#pragma once
// Tool cursors: what each tool asks the canvas to show, and the rules that keep the number of
// distinct cursor images small (pen radius in half points, colour keys of 8-bit components, a
// cache emptied when it outgrows 64 entries).
#include "quillora/canvas/ToolCursor.h"

#include <functional>
#include <map>
#include <string>

namespace quillora::tools {

using canvas::ToolCursor;
using canvas::colorCacheKey;
using canvas::cursorCacheKey;
using canvas::cursorImageSide;
using canvas::penCursorRadius;

ToolCursor makePenCursor(const editor::Color& color, double width);
ToolCursor makePreciseShapeCursor(const editor::Color& color);
ToolCursor makePreciseRegionCursor();
ToolCursor resizeCursor(editor::ResizeHandle handle);
ToolCursor sharedSelectCursor();
ToolCursor sharedBlankCursor();
ToolCursor sharedClearCursor();

// Process-wide cache of made cursors by key; a request for a new key when it holds more than 64
// entries empties it first.
template <typename Cursor>
class ToolCursorCache {
public:
    static constexpr size_t limit = 64;
    const Cursor& get(const std::string& key, const std::function<Cursor()>& make) {
        if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        if (entries_.size() > limit) entries_.clear();
        return entries_.emplace(key, make()).first->second;
    }
    size_t size() const { return entries_.size(); }

private:
    std::map<std::string, Cursor> entries_;
};

} // namespace quillora::tools

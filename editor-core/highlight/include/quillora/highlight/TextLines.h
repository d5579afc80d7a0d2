#pragma once
// Lines of text read from an image, the blocks they form, the slices a tall image is read in,
// and the geometry that turns them into highlighter bands. No user interface.
// Spaces: pixel space (slices), normalized image space 0...1 with the origin at the top left
// (lines as the reader delivers them) and view space (lines inside blocks).
#include "quillora/editor/Geometry.h"

#include <optional>
#include <vector>

namespace quillora::highlight {

using editor::Point;
using editor::Rect;

// A closed range lower...upper.
struct Span {
    double lower = 0;
    double upper = 0;
    bool contains(double v) const { return lower <= v && v <= upper; }
    bool operator==(const Span&) const = default;
};

struct TextLine {
    Rect bounds;
    Rect groupingBounds;
    std::vector<Span> words;  // horizontal spans in the x coordinates of bounds

    TextLine() = default;
    TextLine(Rect bounds, std::optional<Rect> groupingBounds = std::nullopt, std::vector<Span> words = {})
        : bounds(bounds), groupingBounds(groupingBounds ? *groupingBounds : bounds), words(std::move(words)) {}
    bool operator==(const TextLine& o) const {
        return bounds == o.bounds && groupingBounds == o.groupingBounds && words == o.words;
    }
    // Joins the next fragment of the row: words sorted by lower bound, a word dropped when its
    // midpoint lies within the last kept one; both boxes united.
    TextLine merged(const TextLine& other) const;
};

struct TextBlock {
    std::vector<TextLine> lines;
    Rect bounds;  // union of the lines' bounds; the zero rect for none

    TextBlock() = default;
    explicit TextBlock(std::vector<TextLine> lines);
    bool operator==(const TextBlock& o) const { return lines == o.lines && bounds == o.bounds; }
};

struct DetectionSlice {
    Rect rect;   // pixel space: full width, a band of rows
    Span keeps;  // rows whose reading results this slice owns (upper bound exclusive when testing)
    bool operator==(const DetectionSlice&) const = default;
};

bool isSameRow(const Rect& a, const Rect& b);
std::vector<std::vector<size_t>> rowsOfRects(const std::vector<Rect>& rects);
std::vector<DetectionSlice> detectionSlices(int width, int height);
// A box reported for a slice (normalized, origin at the slice's bottom left) as a rect in
// normalized image space, or none when its centre belongs to a neighbouring slice.
std::optional<Rect> visionBoxToImageRect(const DetectionSlice& slice, int imageWidth, int imageHeight, const Rect& box);
Rect visionBoxToRect(const Rect& box, const Rect& rect);
std::vector<TextLine> mergeReadPasses(const std::vector<TextLine>& fast, const std::vector<TextLine>& accurate);
std::vector<TextLine> mergeReadPassRects(const std::vector<Rect>& fast, const std::vector<Rect>& accurate);

// Grouping lines into blocks (view space).
std::vector<TextBlock> groupLinesIntoBlocks(const std::vector<TextLine>& lines, const Rect& rect);
std::vector<TextBlock> groupRectsIntoBlocks(const std::vector<Rect>& rects, const Rect& rect);
std::vector<TextLine> mergeRowFragments(const std::vector<TextLine>& lines);
enum class BridgeDirection { above, below };
bool isBridged(BridgeDirection direction, const std::vector<Rect>& boxes, const Rect& left, const Rect& right);
bool readingOrderPrecedes(const TextLine& a, const TextLine& b);
std::vector<TextLine> separateLines(const std::vector<TextLine>& lines, double gap);
std::vector<std::vector<size_t>> groupIntoBlocks(const std::vector<TextLine>& lines, double factor);
std::vector<TextLine> normalizeShortLines(const std::vector<TextLine>& lines, const std::vector<std::vector<size_t>>& groups);
std::vector<TextBlock> blocksFromGroups(const std::vector<TextLine>& lines, double factor);

} // namespace quillora::highlight

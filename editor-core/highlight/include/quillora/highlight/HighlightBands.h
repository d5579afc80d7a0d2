#pragma once
// Highlighter geometry over text lines: the line under the pointer, the bands a stroke covers,
// band trimming for drawing and the strips where the background behind a line is sampled.
#include "quillora/editor/HighlightPainting.h"
#include "quillora/highlight/TextLines.h"

namespace quillora::highlight {

std::optional<TextLine> textLineUnderPoint(const std::vector<TextBlock>& blocks, Point point, double scale);
std::vector<Rect> bandsForStroke(const TextLine& start, const std::vector<TextLine>& lines, Point p0, Point p1);
Rect lineSegmentRect(const Rect& box, Point p, Point q);
std::vector<Rect> separateBandsForDrawing(const std::vector<Rect>& bands, double padding, double gap);
std::vector<Rect> backgroundSampleRects(const Rect& box, std::optional<double> paddingX = std::nullopt,
                                        std::optional<double> paddingY = std::nullopt);
using editor::offsetBands;
using editor::remapBands;
using editor::unionOfBands;

// Steps of bandsForStroke.
std::vector<Span> textColumns(const std::vector<TextLine>& lines, double top, double bottom, const TextLine& start);
std::vector<Span> mergedSpans(const std::vector<Rect>& boxes);
Span strokeColumnRange(const std::vector<Span>& spans, const TextLine& start, double x);
struct NearestLine {
    TextLine line;
    int side = 0;  // -1 above the first row, +1 below the last row
};
std::optional<NearestLine> lineNearestPoint(const std::vector<TextLine>& lines, Point point);
std::optional<Rect> wordSnappedSegment(const TextLine& line, double a, double b);

std::optional<TextBlock> blockContaining(const std::vector<TextBlock>& blocks, Point point);
Rect bandBetweenPoints(Point a, Point b, double thickness);

} // namespace quillora::highlight

#pragma once
// The canvas's background image with its reductions: level 0 is the image (premultiplied ARGB32,
// so a paint copies pixels instead of converting them), each further level the one before halved
// by 2 x 2 means, down to a few pixels. A view zoomed out draws from the nearest level that still
// holds at least one pixel per screen pixel, with bilinear filtering: at most a halving is left
// to the filter, so nothing aliases, and no paint ever scales the full image.
#include <QImage>
#include <QRectF>

#include <memory>
#include <vector>

namespace quillora::canvas {

class BackgroundPyramid {
public:
    // Levels stop once the longer side is at most this many pixels.
    static constexpr int smallestSide = 32;

    // Level 0 only (cheap enough for the GUI thread); `withLevels` adds the reductions.
    explicit BackgroundPyramid(const QImage& image, bool withLevels = false);
    // The reductions, built from level 0 (meant for a background thread: the object is not
    // shared until this returns).
    void buildLevels();

    bool isNull() const { return levels_.empty() || levels_.front().isNull(); }
    const QImage& image() const { return levels_.front(); }
    int levelCount() const { return int(levels_.size()); }
    const QImage& level(int index) const { return levels_[size_t(index)]; }
    bool hasLevels() const { return levels_.size() > 1 || isNull() || !canReduce(levels_.front()); }
    // Whether every pixel is opaque (known once the levels are built; false until then): a view
    // then need not fill what the image covers.
    bool isOpaque() const { return opaque_; }

    // The level to draw when one pixel of level 0 covers `targetPixelsPerPixel` target pixels:
    // the smallest level that still has at least one pixel per target pixel.
    int levelFor(double targetPixelsPerPixel) const;

    // Draws the part `source` of the image (level 0 pixels) onto `target` (target pixels) from
    // the right level; `nearest` keeps magnified pixels sharp (magnification above 1 over the
    // original's pixels), otherwise a resampling is bilinear.
    void draw(QPainter& painter, const QRectF& target, const QRectF& source, bool nearest) const;

    // One 2 x 2 reduction (exposed for tests); odd sizes average what a block holds.
    static QImage halved(const QImage& image);

private:
    static bool canReduce(const QImage& image);
    std::vector<QImage> levels_;
    bool opaque_ = false;
};

} // namespace quillora::canvas

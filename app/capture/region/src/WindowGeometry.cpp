/*
 * Turns window and area rectangles into pixel crops, and trims or measures window pictures by
 * their alpha. make() or forArea() checks the input and fixes picture size and crop; crop() later
 * demands a picture of exactly that size and passes the cut to the outline, which paints over
 * transparent corner gaps and removes the border. The other functions keep no state: they place
 * and append a strip below stitched content, estimate a corner radius, and supply the measurements
 * for rebuilding a window. The capture geometry reports bad input with InvalidDimensions,
 * functions returning an optional with an empty one.
 */
#include "quillora/capture/region/WindowGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillora::capture::region {

// A side gets an outline if the area comes within half a unit of the window's edge there. An area
// well inside the window gets none.
WindowOutline WindowOutline::of(GRect window, GRect area, double scale) {
    int p = static_cast<int>(roundHalfAway(scale));
    // The outline is at least one pixel wide: scale 0.4 rounds to 0 and becomes 1, 1.25 gives 1,
    // and 1.5 gives 2.
    if (p < 2) p = 1;
    WindowOutline o;
    if (area.minX() - window.minX() < 0.5) o.left = p;
    if (window.maxX() - area.maxX() < 0.5) o.right = p;
    if (area.minY() - window.minY() < 0.5) o.top = p;
    if (window.maxY() - area.maxY() < 0.5) o.bottom = p;
    return o;
}

// The outline is held in pixels and the rectangle in window units, hence the division. A left
// outline of 2 at scale 2 moves x by 1.
GRect WindowOutline::inset(GRect r, double scale) const {
    return {r.x + left / scale, r.y + top / scale, r.width - (left + right) / scale, r.height - (top + bottom) / scale};
}

namespace {
bool finiteRect(const GRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}
// The comparison with 0 also protects the divisions by scale elsewhere.
bool validScale(double s) { return std::isfinite(s) && s > 0 && s <= 4; }
} // namespace

WindowCaptureGeometry WindowCaptureGeometry::make(GRect window, GRect area, double scale) {
    if (!validScale(scale)) throw InvalidDimensions();
    if (!finiteRect(window) || !finiteRect(area)) throw InvalidDimensions();
    if (window.width <= 0 || window.height <= 0 || area.width <= 0 || area.height <= 0) throw InvalidDimensions();
    if (!window.contains(area)) throw InvalidDimensions();
    // Tested as doubles before the casts below, since casting a value too large for int is
    // undefined.
    if (scale * window.width > maxSide || scale * window.height > maxSide) throw InvalidDimensions();
    WindowCaptureGeometry g;
    g.width = static_cast<int>(std::ceil(scale * window.width));
    g.height = static_cast<int>(std::ceil(scale * window.height));
    // The crop counts from the window's corner, in pixels. With the window at x = 100, the area at
    // x = 110.5 and scale 2, it starts at 21.
    g.pixelCrop = GRect{scale * (area.minX() - window.minX()), scale * (area.minY() - window.minY()), scale * area.width,
                        scale * area.height}
                      .integral();
    g.outline = WindowOutline::of(window, area, scale);
    if (static_cast<double>(g.width) * g.height > maxPixels) throw InvalidDimensions();
    if (g.pixelCrop.width * g.pixelCrop.height > maxPixels) throw InvalidDimensions();
    // Making the crop whole can push it past the picture, so it is checked again after rounding.
    if (!GRect{0, 0, double(g.width), double(g.height)}.contains(g.pixelCrop)) throw InvalidDimensions();
    return g;
}

// For a picture that shows just the area, so the crop is the entire picture. Sizes are rounded
// here, not raised as in make(): 100.25 at scale 2 is 200.5 and becomes 201.
WindowCaptureGeometry WindowCaptureGeometry::forArea(GRect area, double scale) {
    if (!validScale(scale) || !finiteRect(area) || area.width <= 0 || area.height <= 0) throw InvalidDimensions();
    const double w = roundHalfAway(scale * area.width), h = roundHalfAway(scale * area.height);
    if (w > maxSide || h > maxSide || w * h > maxPixels) throw InvalidDimensions();
    WindowCaptureGeometry g;
    g.width = static_cast<int>(w);
    g.height = static_cast<int>(h);
    g.pixelCrop = {0, 0, w, h};
    return g;
}

// Scales the rectangle by separate factors for the two axes, widens it to whole pixels and clips
// it to the picture. With pw = 300 and ww = 200, x = 11 and width 21 become 16.5 to 48, so the cut
// runs from 16 to 48. Returns nothing if no part lies inside.
std::optional<GRect> windowImageCropRect(double pw, double ph, GRect rect, double ww, double wh) {
    if (ww <= 0 || wh <= 0 || pw <= 0 || ph <= 0) return std::nullopt;
    const double sx = pw / ww, sy = ph / wh;
    const GRect scaled{rect.minX() * sx, rect.minY() * sy, rect.width * sx, rect.height * sy};
    const double l = std::floor(scaled.minX()), t = std::floor(scaled.minY());
    const GRect whole{l, t, std::ceil(scaled.maxX()) - l, std::ceil(scaled.maxY()) - t};
    const GRect cut = whole.intersected({0, 0, pw, ph});
    if (cut.isEmpty()) return std::nullopt;
    return cut;
}

std::optional<GRect> AreaRemainder::rect(std::optional<double> bottom, int pictureHeight, GRect content, double scale) {
    if (!bottom || !std::isfinite(*bottom) || !std::isfinite(scale) || scale <= 0 || pictureHeight <= 0) return std::nullopt;
    // The strip ends at bottom or at the picture's end, whichever comes first. With bottom 905.7,
    // a picture of 900 rows and content ending at 890, the strip is 10 pixels high.
    const double o = std::min(std::floor(*bottom), double(pictureHeight)) - content.maxY();
    // Strips lower than two units are dropped: at scale 2 it takes 4 pixels.
    if (o >= 2 * scale) return GRect{content.minX(), content.maxY(), content.width, o};
    return std::nullopt;
}

// Removes the window's border from a frame. Rounded corners would leave transparent or
// border-coloured pixels after a plain cut, so the rows near the top and bottom are first filled
// from pixels further inside. With no outline, or one that would leave nothing, just the opaque
// row range is returned.
scrolling::PixelFrame WindowOutline::apply(const scrolling::PixelFrame& frame) const {
    const std::int64_t w = frame.width(), h = frame.height();
    if ((left == 0 && right == 0 && top == 0 && bottom == 0) || w - left - right <= 0 || h - top - bottom <= 0)
        return frame.opaqueRowRange();
    const std::int64_t e = std::max({left, right, top, bottom});
    // One pixel more than the widest side, so that sampled colours lie beyond the border.
    const std::int64_t reach = e + 1;
    // Covers the rows where corners may curve. The cap at half the height keeps the two bands from
    // overlapping.
    const std::int64_t band = std::min<std::int64_t>(64 * e, h / 2);
    const std::uint8_t* in = frame.rgba().data();
    auto alpha = [&](std::int64_t row, std::int64_t col) { return in[(row * w + col) * 4 + 3]; };

    std::vector<std::int64_t> rows;
    rows.reserve(static_cast<size_t>(2 * band));
    for (std::int64_t r = 0; r < band; ++r) rows.push_back(r);
    for (std::int64_t r = h - band; r < h; ++r) rows.push_back(r);

    // Gaps measured in the input; rows not recorded count as 0.
    std::vector<std::int64_t> gapLeft(static_cast<size_t>(h), 0), gapRight(static_cast<size_t>(h), 0);
    for (const std::int64_t r : rows) {
        // Opaque at both ends means no corner here, so both gaps stay 0.
        if (alpha(r, 0) == 255 && alpha(r, w - 1) == 255) continue;
        std::int64_t j = -1;
        for (std::int64_t x = 0; x < w; ++x)
            if (alpha(r, x) == 255) {
                j = x;
                break;
            }
        if (j < 0) continue;
        std::int64_t m = 0;
        for (std::int64_t x = w - 1; x >= 0 && alpha(r, x) != 255; --x) ++m;
        // A gap as wide as the band is not taken for a corner and stays 0.
        if (j < band) gapLeft[size_t(r)] = j;
        if (m < band) gapRight[size_t(r)] = m;
    }

    // Painting goes into a copy while colours are read from the input, so a painted pixel is not
    // picked up as a source for a later row.
    std::vector<std::uint8_t> painted = frame.rgba().copy();
    auto paint = [&](std::int64_t row, std::int64_t from, std::int64_t to, std::int64_t sourceRow, std::int64_t sourceCol) {
        // Both the run and the colour's column stay inside the row.
        from = std::max<std::int64_t>(from, 0);
        to = std::min<std::int64_t>(to, w - 1);
        sourceCol = std::clamp<std::int64_t>(sourceCol, 0, w - 1);
        const std::uint8_t* colour = in + (sourceRow * w + sourceCol) * 4;
        std::uint8_t* out = painted.data() + row * w * 4;
        for (std::int64_t x = from; x <= to; ++x) std::memcpy(out + x * 4, colour, 4);
    };
    for (const std::int64_t r : rows) {
        // Takes the gap of a row nearer the outer edge, where a rounded corner cuts deeper, so
        // that the run also covers the border along the curve. With reach 3 and h = 1000, row 10
        // uses the gap of row 7 and row 998 that of row 999.
        const std::int64_t t = r < h / 2 ? std::max<std::int64_t>(r - reach, 0) : std::min<std::int64_t>(r + reach, h - 1);
        // The colour's row stays at least reach rows from the top and bottom borders: row 1 takes
        // its colour from row 3, row 998 from row 996.
        const std::int64_t u = std::clamp<std::int64_t>(std::min(std::max(r, reach), h - 1 - reach), 0, h - 1);
        if (const std::int64_t g = gapLeft[size_t(t)]; g > 0) {
            // With a gap of 5 and reach 3, columns 0 to 7 get the colour of column 8.
            const std::int64_t n = g + reach;
            paint(r, 0, n - 1, u, n);
        }
        if (const std::int64_t g = gapRight[size_t(t)]; g > 0) {
            // The mirror image: for w = 100 and a gap of 5, c is 91 and columns 92 to 99 are
            // painted.
            const std::int64_t c = w - 1 - g - reach;
            if (c + 1 != w) paint(r, c + 1, w - 1, u, c);
        }
    }

    const std::int64_t cw = w - left - right, ch = h - top - bottom;
    std::vector<std::uint8_t> cut(static_cast<size_t>(cw * ch * 4));
    for (std::int64_t y = 0; y < ch; ++y)
        std::memcpy(cut.data() + y * cw * 4, painted.data() + ((y + top) * w + left) * 4, static_cast<size_t>(cw * 4));
    try {
        return scrolling::PixelFrame(cw, ch, std::move(cut)).opaqueRowRange();
    } catch (const scrolling::FrameException&) {
        // A FrameException while building the cut frame or finding its opaque rows gives back the
        // input frame uncut.
        return frame;
    }
}

// The crop was computed for one picture size, so a picture of another size is rejected rather than
// cut in the wrong place.
scrolling::PixelFrame WindowCaptureGeometry::crop(const platform::RgbaImage& picture) const {
    if (picture.width != width || picture.height != height ||
        picture.pixels.size() != static_cast<size_t>(picture.width) * size_t(picture.height) * 4)
        throw InvalidDimensions();
    const GRect cut = pixelCrop.integral().intersected({0, 0, double(width), double(height)});
    if (cut.isEmpty()) throw InvalidDimensions();
    const int x = int(cut.x), y = int(cut.y), w = int(cut.width), h = int(cut.height);
    platform::RgbaImage part(w, h);
    for (int row = 0; row < h; ++row)
        std::memcpy(part.row(row), picture.row(y + row) + size_t(x) * 4, size_t(w) * 4);
    return outline.apply(scrolling::PixelFrame::fromCGImage(std::move(part)));
}

// The remainder goes below the stitched picture, although it is the first argument. Widths must
// match, which lets one row size serve both; a stitched height of 0 is accepted.
std::optional<platform::RgbaImage> AreaRemainder::append(const platform::RgbaImage& remainder,
                                                         const platform::RgbaImage& stitched) {
    if (remainder.width != stitched.width || remainder.height < 1 || stitched.width < 1 || stitched.height < 0)
        return std::nullopt;
    const size_t rowBytes = stitched.stride();
    if (stitched.pixels.size() < rowBytes * size_t(stitched.height) || remainder.pixels.size() < rowBytes * size_t(remainder.height))
        return std::nullopt;
    // Added in 64 bits, because two valid heights can exceed the range of int together.
    const std::int64_t height = std::int64_t(stitched.height) + remainder.height;
    if (height > std::numeric_limits<int>::max()) return std::nullopt;
    platform::RgbaImage out;
    out.width = stitched.width;
    out.height = int(height);
    out.pixels.reserve(rowBytes * size_t(height));
    out.pixels.insert(out.pixels.end(), stitched.pixels.begin(), stitched.pixels.begin() + std::ptrdiff_t(rowBytes * size_t(stitched.height)));
    out.pixels.insert(out.pixels.end(), remainder.pixels.begin(), remainder.pixels.begin() + std::ptrdiff_t(rowBytes * size_t(remainder.height)));
    return out;
}

// Estimates the radius in window units from how far transparency reaches in along the corner
// diagonals. Returns 0 for square corners, and nothing if the picture is too small or does not
// look like a window.
std::optional<double> WindowCorners::radius(const std::vector<std::uint8_t>& alpha, int w, int h, double scale) {
    if (w < 9 || h < 9 || !(scale > 0) || alpha.size() < size_t(w) * size_t(h)) return std::nullopt;
    auto at = [&](int row, int col) { return alpha[size_t(row) * size_t(w) + size_t(col)]; };
    constexpr int opaque = 128;
    // The middle of all four sides must be opaque; otherwise the window does not fill the picture
    // and the diagonals would measure something else.
    if (at(0, w / 2) < opaque || at(h - 1, w / 2) < opaque || at(h / 2, 0) < opaque || at(h / 2, w - 1) < opaque)
        return std::nullopt;
    const int n = std::min(w, h) / 2;
    int steps = 0;
    for (int corner = 0; corner < 4; ++corner) {
        int inset = -1;
        for (int k = 0; k < n; ++k) {
            // Corners 0 and 1 are the upper ones, and even numbers are on the left.
            const int row = corner < 2 ? k : h - 1 - k;
            const int col = (corner % 2 == 0) ? k : w - 1 - k;
            if (at(row, col) >= opaque) {
                inset = k;
                break;
            }
        }
        if (inset < 0) return std::nullopt;
        // The deepest corner decides, so one square corner does not hide the rounding of the
        // others.
        steps = std::max(steps, inset);
    }
    if (steps < 1) return 0.0;
    // A circle of radius r leaves r * (1 - 1/√2), about 0.2929 r, uncovered on the diagonal. Six
    // steps at scale 2 give 6 / 0.2929 / 2, about 10.2.
    return steps / 0.2928932188134524 / scale;
}

std::optional<double> WindowCorners::radius(const platform::RgbaImage& picture, double scale) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() < size_t(picture.width) * size_t(picture.height) * 4)
        return std::nullopt;
    std::vector<std::uint8_t> alpha(size_t(picture.width) * size_t(picture.height));
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = picture.pixels[i * 4 + 3];
    return radius(alpha, picture.width, picture.height, scale);
}

// The border is half of what the window is wider than the content: W = 804 and t = 800 give 2. An
// odd difference fails the equality with W, since the border must be the same on both sides.
std::optional<int> WindowFrame::outlineFor(int t, int u, int W, int H, int qw, int qh) {
    const int d = W - t;
    if (d < 0 || d > 17 || t + 2 * (d / 2) != W || u + d < H || qw < W || qh < H || W < 1 || H < 1) return std::nullopt;
    return d / 2;
}

// Keeps the shadow margins qh - H around the taller window, like rebuild(). With u = 996, outline
// 2, qh = 500 and H = 400, the height is 1000 + 100 = 1100.
std::pair<int, int> WindowFrame::canvasSize(int qw, int qh, int H, int u, int outline) {
    const int h = u + 2 * outline;
    return {qw, h + qh - H};
}

// Measures the non-opaque run at each corner along both of its sides and returns the corner boxes
// in window coordinates. Returns nothing if a run reaches the middle of a side, or if a side has a
// hole between its two runs.
std::optional<std::vector<WindowFrame::Corner>> WindowFrame::findCorners(const std::vector<std::uint8_t>& mask, int W,
                                                                         int H, int margin) {
    if (W < 2 || H < 2 || mask.size() < size_t(W) * size_t(H)) return std::nullopt;
    auto opaque = [&](int x, int y) { return mask[size_t(y) * size_t(W) + size_t(x)] >= 250; };
    const int hw = W / 2, hh = H / 2;
    // Non-opaque values before the first opaque one, walking from (x, y) by (dx, dy).
    auto run = [&](int x, int y, int dx, int dy, int limit) -> std::optional<int> {
        for (int k = 0; k < limit; ++k)
            if (opaque(x + k * dx, y + k * dy)) return k;
        return std::nullopt;
    };
    const auto iTL = run(0, 0, 1, 0, hw), iTR = run(W - 1, 0, -1, 0, hw);
    const auto iBL = run(0, H - 1, 1, 0, hw), iBR = run(W - 1, H - 1, -1, 0, hw);
    const auto jTL = run(0, 0, 0, 1, hh), jBL = run(0, H - 1, 0, -1, hh);
    const auto jTR = run(W - 1, 0, 0, 1, hh), jBR = run(W - 1, H - 1, 0, -1, hh);
    if (!iTL || !iTR || !iBL || !iBR || !jTL || !jBL || !jTR || !jBR) return std::nullopt;
    // Between the runs the edge must be solid; a gap there would mean that the shape is not a
    // rectangle with rounded corners.
    for (int x = *iTL; x <= W - 1 - *iTR; ++x)
        if (!opaque(x, 0)) return std::nullopt;
    for (int x = *iBL; x <= W - 1 - *iBR; ++x)
        if (!opaque(x, H - 1)) return std::nullopt;
    for (int y = *jTL; y <= H - 1 - *jBL; ++y)
        if (!opaque(0, y)) return std::nullopt;
    for (int y = *jTR; y <= H - 1 - *jBR; ++y)
        if (!opaque(W - 1, y)) return std::nullopt;
    // The box reaches margin pixels past the run, so that it also takes in the border around the
    // curve: margin 4 and run 12 give 16. The cap at half a side keeps neighbouring boxes from
    // overlapping.
    auto side = [&](int r, int half) { return r == 0 ? 0 : std::min(half, margin + r); };
    std::vector<Corner> out;
    auto add = [&](int wr, int hr, bool right, bool bottom) {
        const int cw = side(wr, hw), ch = side(hr, hh);
        // A square corner has no run and needs no box, so the result may hold fewer than four
        // entries or none.
        if (cw == 0 || ch == 0) return;
        out.push_back({right ? W - cw : 0, bottom ? H - ch : 0, cw, ch});
    };
    add(*iTL, *jTL, false, false);
    add(*iTR, *jTR, true, false);
    add(*iBL, *jBL, false, true);
    add(*iBR, *jBR, true, true);
    return out;
}

} // namespace quillora::capture::region

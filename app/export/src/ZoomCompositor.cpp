/*
 * Builds 8-bit 4:2:0 output frames by scaling a zoomed part of the source over the whole output,
 * or into a rounded card on a backdrop. compose evaluates the zoom for a time, turns it into a
 * source rectangle and passes that to scaleInto, which runs scalePlane on luma and on both chroma
 * planes. With a backdrop the order matters: canvas first, card scaled over it, then canvas
 * blended back through the mask to cut the corners. Converted backdrop and masks are cached, and
 * painted again only when the source size changes or the last render failed.
 */
#include "quillora/export/ZoomCompositor.h"

#include "quillora/export/BackdropRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora::exporting {

using media::YuvPicture;
using recordingcore::ZoomState;

namespace {

// Bilinear sampling in sample coordinates (centres at whole numbers), edges held: along one axis,
// the two neighbours of a position and the weight of the second in 1/256, worked out once per row
// and once per column.
struct Tap {
    int first = 0, second = 0, weight = 0;
};

// Needs size of at least 1. With size 10, position 2.75 gives samples 2 and 3 with weight 192;
// position 9 or beyond gives 9, 9 and 0, so second never runs past the end. The weight stays
// within 0 to 255.
Tap tapAt(double at, int size) {
    at = std::clamp(at, 0.0, double(size - 1));
    Tap t;
    t.first = int(at);
    t.second = std::min(t.first + 1, size - 1);
    t.weight = int((at - t.first) * 256);
    return t;
}

// Scales one plane: destination samples [dx0,dx1)×[dy0,dy1) take the source rectangle (sx, sy, sw,
// sh), all in this plane's sample units.
void scalePlane(const std::uint8_t* src, int sw0, int sh0, double sx, double sy, double sw, double sh, std::uint8_t* dst,
                int dw0, int dx0, int dy0, int dx1, int dy1, double destWidth, double destHeight, double destX,
                double destY) {
    const double ax = sw / destWidth, ay = sh / destHeight;
    std::vector<Tap> xs(size_t(std::max(0, dx1 - dx0)));
    // Positions are mapped between sample centres, hence the half added and taken off again. At
    // twice the size (ax 0.5, sx and destX 0), x = 3 maps to 3.5 * 0.5 - 0.5 = 1.25: samples 1 and
    // 2 with weight 64.
    for (int x = dx0; x < dx1; ++x) xs[size_t(x - dx0)] = tapAt(sx + (x + 0.5 - destX) * ax - 0.5, sw0);
    // Each source row is blended along x once (exact, in 1/256 steps) and kept while the next
    // destination rows still use it; rows are then blended along y.
    const size_t width = xs.size();
    // The largest blend along x is 255 * 256 = 65280, which just fits 16 bits, so nothing is
    // rounded before the blend along y.
    std::vector<std::uint16_t> across[2] = {std::vector<std::uint16_t>(width), std::vector<std::uint16_t>(width)};
    // Source row held by each buffer; -1 matches no real row and sorts below all of them, so both
    // buffers fill before a real row is replaced.
    int held[2] = {-1, -1};
    auto acrossRow = [&](int sourceRow) -> const std::uint16_t* {
        for (int k = 0; k < 2; ++k)
            if (held[k] == sourceRow) return across[k].data();
        // Replace the row that is not the other one needed now (the older one).
        const int k = held[0] < held[1] ? 0 : 1;
        const std::uint8_t* r = src + size_t(sourceRow) * sw0;
        std::uint16_t* out = across[k].data();
        for (size_t i = 0; i < width; ++i) {
            const Tap& t = xs[i];
            out[i] = std::uint16_t(r[t.first] * (256 - t.weight) + r[t.second] * t.weight);
        }
        held[k] = sourceRow;
        return out;
    };
    for (int y = dy0; y < dy1; ++y) {
        const Tap ty = tapAt(sy + (y + 0.5 - destY) * ay - 0.5, sh0);
        // Rows are asked for in rising order, so the first row of a pair is never the one replaced
        // by the second.
        const std::uint16_t* top = acrossRow(ty.first);
        const std::uint16_t* bottom = acrossRow(ty.second);
        // Both weights add up to 256, so the sum is in 1/65536 units and is rounded once, by
        // adding half before the shift. The largest case, 65280 * 256 + 32768, still fits 32 bits
        // and gives 255.
        const int fy = ty.weight;
        std::uint8_t* row = dst + size_t(y) * dw0 + dx0;
        for (size_t i = 0; i < width; ++i)
            row[i] = std::uint8_t((std::uint32_t(top[i]) * std::uint32_t(256 - fy) + std::uint32_t(bottom[i]) * std::uint32_t(fy) + (1u << 15)) >> 16);
    }
}

// Converts to limited-range BT.709. An odd last column or row is dropped, because each chroma
// sample needs a full 2×2 block.
void toYuv(const QImage& argb, YuvPicture& out) {
    const QImage image = argb.convertToFormat(QImage::Format_RGB32);
    const int w = image.width() & ~1, h = image.height() & ~1;
    out.allocate(w, h);
    auto luma = [](double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb p = row[x];
            out.y[size_t(y) * w + x] =
                std::uint8_t(std::lround(16 + 219 * luma(qRed(p) / 255.0, qGreen(p) / 255.0, qBlue(p) / 255.0)));
        }
    }
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx) {
            // Averages the block before converting it: 1020 is 4 * 255, so four full-scale pixels
            // add up to 1.0.
            double r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy) {
                const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(2 * cy + dy));
                for (int dx = 0; dx < 2; ++dx) {
                    const QRgb p = row[2 * cx + dx];
                    r += qRed(p) / 1020.0, g += qGreen(p) / 1020.0, b += qBlue(p) / 1020.0;
                }
            }
            // The divisors are twice one minus the blue or red luma weight, which brings each
            // difference into ±0.5. Pure blue gives 0.9278 / 1.8556 = 0.5, so u = 128 + 112 = 240;
            // greys give 128.
            const double yy = luma(r, g, b);
            out.u[size_t(cy) * (w / 2) + cx] = std::uint8_t(std::clamp(std::lround(128 + 224 * (b - yy) / 1.8556), 16L, 240L));
            out.v[size_t(cy) * (w / 2) + cx] = std::uint8_t(std::clamp(std::lround(128 + 224 * (r - yy) / 1.5748), 16L, 240L));
        }
}

// Mask 255 keeps dst and 0 takes bg; 127 is added so the division rounds to nearest. With dst 200,
// bg 100 and mask 128 the result is 38427 / 255 = 150.
void blend(std::uint8_t* dst, const std::uint8_t* bg, const std::uint8_t* mask, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int m = mask[i];
        if (m == 255) continue;
        dst[i] = std::uint8_t((dst[i] * m + bg[i] * (255 - m) + 127) / 255);
    }
}

struct SourceRect {
    double x, y, w, h;
};

// The part of the source frame (y down) that a zoom shows.
SourceRect zoomRect(const ZoomState& s, int w, int h) {
    // Written as !(scale > 0) so that NaN falls back to the whole frame along with zero and
    // negative scales.
    if (s == ZoomState::identity() || !(s.scale > 0)) return {0, 0, double(w), double(h)};
    // focusY counts from the bottom, so it is flipped. Scale 2 at (0.75, 0.25) on 1920×1080 gives
    // x 960, y 540, 960×540. The rectangle may reach past the frame; tapAt then repeats the edge
    // samples.
    const double vw = w / s.scale, vh = h / s.scale;
    return {s.focusX * w - vw / 2, (1 - s.focusY) * h - vh / 2, vw, vh};
}

} // namespace

// The destination must lie inside out, as scalePlane does not clip it. An empty one leaves out
// untouched.
void scaleInto(const YuvPicture& source, double sx, double sy, double sw, double sh, YuvPicture& out, int dx0, int dy0,
               int dx1, int dy1) {
    const double dw = dx1 - dx0, dh = dy1 - dy0;
    if (dw <= 0 || dh <= 0) return;
    scalePlane(source.y.data(), source.width, source.height, sx, sy, sw, sh, out.y.data(), out.width, dx0, dy0, dx1, dy1,
               dw, dh, dx0, dy0);
    // Chroma samples whose centres fall in the destination rectangle.
    const int cx0 = dx0 / 2, cy0 = dy0 / 2, cx1 = (dx1 + 1) / 2, cy1 = (dy1 + 1) / 2;
    // Chroma is scaled with the same geometry halved, and the destination origin keeps its
    // fraction: a card starting at luma 135 starts at chroma 67.5, which keeps colour aligned with
    // luma.
    const int cw = source.width / 2, ch = source.height / 2;
    for (auto [splane, dplane] : {std::pair{source.u.data(), out.u.data()}, std::pair{source.v.data(), out.v.data()}})
        scalePlane(splane, cw, ch, sx / 2, sy / 2, sw / 2, sh / 2, dplane, out.width / 2, cx0, cy0, cx1, cy1, dw / 2,
                   dh / 2, dx0 / 2.0, dy0 / 2.0);
}

ZoomCompositor::ZoomCompositor(RenderSpec spec) : spec_(std::move(spec)) {}

// Scaling reads source rows after writing output rows, so source and out must be separate
// pictures.
void ZoomCompositor::zoom(const YuvPicture& source, YuvPicture& out, const ZoomState& state) {
    out.allocate(source.width, source.height);
    if (state == ZoomState::identity()) {
        out.y = source.y, out.u = source.u, out.v = source.v;
        return;
    }
    const auto r = zoomRect(state, source.width, source.height);
    scaleInto(source, r.x, r.y, r.w, r.h, out, 0, 0, out.width, out.height);
}

// Needs spec_.backdrop to be set. The returned reference is to the cache itself, so a later call
// with another source size changes what it shows.
const ZoomCompositor::BackdropPictures& ZoomCompositor::backdropPictures(int sw, int sh) {
    if (cache_.valid && cache_.sourceWidth == sw && cache_.sourceHeight == sh) return cache_;
    const auto& backdrop = *spec_.backdrop;
    BackdropPictures pictures;
    pictures.sourceWidth = sw;
    pictures.sourceHeight = sh;
    pictures.layout = backdrop.layout(sw, sh);
    const auto background = BackdropRenderer::renderBackground(backdrop, pictures.layout, 1);
    const auto mask = BackdropRenderer::renderMask(pictures.layout);
    if (!background || !mask) {
        cache_.valid = false; // frames go out with the card on an empty canvas
        return cache_;
    }
    toYuv(*background, pictures.background);
    const int w = pictures.background.width, h = pictures.background.height;
    pictures.maskY.resize(size_t(w) * h);
    // Copied row by row because QImage pads its scan lines to 4-byte boundaries, while maskY is
    // packed.
    for (int y = 0; y < h; ++y) std::memcpy(pictures.maskY.data() + size_t(y) * w, mask->constScanLine(y), size_t(w));
    pictures.maskC.resize(size_t(w / 2) * (h / 2));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            // Chroma mask is the rounded mean of its four luma mask samples: 255, 255, 0, 0 gives
            // 512 / 4 = 128.
            const size_t i = size_t(2 * y) * w + 2 * x;
            pictures.maskC[size_t(y) * (w / 2) + x] =
                std::uint8_t((pictures.maskY[i] + pictures.maskY[i + 1] + pictures.maskY[i + w] + pictures.maskY[i + w + 1] + 2) / 4);
        }
    pictures.valid = true;
    cache_ = std::move(pictures);
    ++backdropRenders_;
    return cache_;
}

void ZoomCompositor::compose(const YuvPicture& source, YuvPicture& out, double sourceSeconds) {
    const ZoomState state = spec_.segments.empty() ? ZoomState::identity()
                                                   : ZoomState::evaluate(spec_.segments, sourceSeconds);
    const auto r = zoomRect(state, source.width, source.height);
    out.allocate(spec_.renderWidth, spec_.renderHeight);
    if (!spec_.backdrop) {
        if (state == ZoomState::identity() && source.width == out.width && source.height == out.height) {
            out.y = source.y, out.u = source.u, out.v = source.v;
            return;
        }
        scaleInto(source, r.x, r.y, r.w, r.h, out, 0, 0, out.width, out.height);
        return;
    }
    const auto& pictures = backdropPictures(source.width, source.height);
    // Worked out again instead of read from the cache, so the card still has its place after a
    // failed render.
    const auto layout = spec_.backdrop->layout(source.width, source.height);
    const auto card = BackdropRenderer::cardRectInImage(layout);
    // Clamped to the output because scaleInto and the blending below index the planes directly.
    const int x0 = std::clamp(int(std::lround(card.left())), 0, out.width);
    const int y0 = std::clamp(int(std::lround(card.top())), 0, out.height);
    const int x1 = std::clamp(int(std::lround(card.right())), 0, out.width);
    const int y1 = std::clamp(int(std::lround(card.bottom())), 0, out.height);
    if (pictures.valid && pictures.background.width == out.width && pictures.background.height == out.height) {
        out.y = pictures.background.y, out.u = pictures.background.u, out.v = pictures.background.v;
    } else {
        // Limited-range black: luma 16 with neutral chroma.
        std::fill(out.y.begin(), out.y.end(), 16);
        std::fill(out.u.begin(), out.u.end(), 128);
        std::fill(out.v.begin(), out.v.end(), 128);
    }
    // The zoomed picture is cut to the source frame, then scaled into the card.
    scaleInto(source, r.x, r.y, r.w, r.h, out, x0, y0, x1, y1);
    if (!pictures.valid || pictures.background.width != out.width) return;
    const int w = out.width;
    // Scaling has overwritten the canvas in the whole rectangle; this brings it back where the
    // mask is below 255, at the rounded corners.
    for (int y = y0; y < y1; ++y)
        blend(out.y.data() + size_t(y) * w + x0, pictures.background.y.data() + size_t(y) * w + x0,
              pictures.maskY.data() + size_t(y) * w + x0, size_t(x1 - x0));
    const int cw = w / 2;
    // Same rounding outwards as in scaleInto, so the chroma samples it wrote are the ones blended.
    for (int y = y0 / 2; y < (y1 + 1) / 2; ++y) {
        const size_t at = size_t(y) * cw + x0 / 2;
        const size_t n = size_t((x1 + 1) / 2 - x0 / 2);
        blend(out.u.data() + at, pictures.background.u.data() + at, pictures.maskC.data() + at, n);
        blend(out.v.data() + at, pictures.background.v.data() + at, pictures.maskC.data() + at, n);
    }
}

} // namespace quillora::exporting

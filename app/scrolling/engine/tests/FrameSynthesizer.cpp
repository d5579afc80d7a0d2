/*
 * Draws opaque RGBA pictures of a scrolled page without storing the page: a pixel follows from its
 * position, the style, the offset and the tick, so equal arguments give equal bytes. frame()
 * paints back to front into one buffer: header, page rows through pageRow(), footer, side panel,
 * scroll bar, overlay, spinner, and a later layer overwrites what lies under it. Page content is
 * keyed by page row, the header, footer and panel by viewport row, so between two offsets the page
 * moves while they stand still.
 */
#include "FrameSynthesizer.h"

#include <algorithm>
#include <cstring>

namespace quillora::scrolling::testing {

namespace {

// Shifts and multiplications modulo 2^64 spread a change in the input over the word, so
// neighbouring rows or columns give values that look unrelated. The low 32 bits are kept.
std::uint32_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}
// b is mixed on its own before the xor, so small neighbouring values of a and b do not simply
// cancel each other.
std::uint32_t hash(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) { return mix(a * 0x9E3779B97F4A7C15ULL ^ mix(b + 0x632BE5AB) ^ (c << 17)); }

// x is not checked against the row length, so callers clip to the width first.
void put(std::uint8_t* row, std::int64_t x, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    row[x * 4] = r;
    row[x * 4 + 1] = g;
    row[x * 4 + 2] = b;
    row[x * 4 + 3] = 255;
}

constexpr std::int64_t kLine = 20;

} // namespace

FrameSynthesizer::FrameSynthesizer(PageStyle style) : style_(style) {}

// With the default style the content ends at column 1266, so the button takes columns 1170 to
// 1225. The width of 56 is twice the radius of 28 used in frame().
Range FrameSynthesizer::overlayColumns() const {
    if (!style_.overlay) return {0, 0};
    const std::int64_t right = contentRight() - 40;
    return {right - 56, right};
}

Range FrameSynthesizer::spinnerColumns() const {
    if (!style_.spinner) return {0, 0};
    const std::int64_t left = contentLeft() + (contentRight() - contentLeft()) / 2;
    return {left, left + 24};
}

// Reads y and the style alone, so a page row has the same bytes at whatever offset it is shown. A
// negative y has a remainder of 0 or less and ends as plain background.
void FrameSynthesizer::pageRow(std::int64_t y, std::uint8_t* out) const {
    const std::int64_t W = style_.width;
    const std::uint32_t seed = style_.seed;
    // The background goes in first because the returns below leave early and must still hand back
    // a complete row.
    for (std::int64_t x = 0; x < W; ++x) put(out, x, 250, 250, 252);
    if (y >= style_.blankFrom && y < style_.blankTo) return;
    const std::int64_t left = contentLeft() + 24, right = contentRight() - 24;
    const std::int64_t line = y / kLine, ry = y % kLine;
    // Every 37 lines a picture block of 7 lines: a textured gradient.
    const std::int64_t block = line % 37;
    if (block >= 30) {
        const std::int64_t py = (block - 30) * kLine + ry;
        // The left edge is keyed by the group, not the row, so all rows of one picture line up.
        const std::int64_t x0 = left + static_cast<std::int64_t>(hash(seed, line / 37) % 200), x1 = std::min(right, x0 + 480);
        if (py < 2 || py > 7 * kLine - 3) return;
        for (std::int64_t x = x0; x < x1; ++x) {
            // The noise is keyed by page row and column: it scrolls with the picture and makes its
            // rows tell apart where the bare gradient would barely change.
            const std::uint32_t n = hash(seed + 7, static_cast<std::uint64_t>(y), static_cast<std::uint64_t>(x)) & 15;
            // The sums stay within a byte: red reaches at most 60 + 149 + 15 = 224 and green 90 +
            // 137 + 15 = 242.
            put(out, x, static_cast<std::uint8_t>(60 + (x - x0) * 150 / 480 + n), static_cast<std::uint8_t>(90 + py % 140 + n),
                static_cast<std::uint8_t>(180 - (x - x0) / 4 + n));
        }
        return;
    }
    // A separator line now and then.
    if (block == 12 && ry == 10) {
        for (std::int64_t x = left; x < right; ++x) put(out, x, 210, 212, 218);
        return;
    }
    // Text: words of glyph strokes in the rows 4 to 15 of a line.
    if (ry < 4 || ry > 15) return;
    const bool heading = block == 0;
    // Keyed by the line and not by y, so the twelve glyph rows of a line agree on indent, word
    // lengths and gaps.
    const std::uint32_t lineHash = hash(seed, static_cast<std::uint64_t>(line));
    std::int64_t x = left + (lineHash % 3 == 0 ? 32 : 0);
    const std::int64_t lineEnd = right - static_cast<std::int64_t>((lineHash >> 8) % 260);
    std::uint64_t word = 0;
    while (x < lineEnd) {
        const std::uint32_t wh = hash(lineHash, word);
        const std::int64_t length = 12 + static_cast<std::int64_t>(wh % 70);
        const std::uint8_t ink = heading ? 20 : static_cast<std::uint8_t>(40 + (wh >> 12) % 50);
        const std::uint8_t tint = static_cast<std::uint8_t>((wh >> 20) % 3 == 0 ? 90 : 0);
        for (std::int64_t gx = x; gx < std::min(x + length, lineEnd); ++gx) {
            const std::uint32_t g = hash(wh, static_cast<std::uint64_t>(gx), static_cast<std::uint64_t>(ry));
            // Strokes repeat every 6 columns, and the hash drops 3 of its 8 values to leave
            // irregular gaps, so glyph rows differ from each other.
            const bool stroke = (gx - x) % 6 < (heading ? 4 : 3) && (g & 7) < 5;
            if (stroke) put(out, gx, ink, ink, static_cast<std::uint8_t>(ink + tint));
        }
        // A word and its gap advance x by at least 12 + 7 = 19 columns, so the loop ends.
        x += length + 7 + static_cast<std::int64_t>((wh >> 24) % 5);
        ++word;
    }
}

// from must not exceed to, since a negative count would become a huge size. Equal bounds give an
// empty buffer.
std::vector<std::uint8_t> FrameSynthesizer::pageRows(std::int64_t from, std::int64_t to) const {
    const std::int64_t W = style_.width;
    std::vector<std::uint8_t> out(static_cast<std::size_t>((to - from) * W * 4));
    for (std::int64_t y = from; y < to; ++y) pageRow(y, out.data() + (y - from) * W * 4);
    return out;
}

CaptureFrame FrameSynthesizer::frame(std::int64_t offset, std::int64_t tick) const {
    const std::int64_t W = style_.width, H = style_.viewportHeight;
    // By default rows 64 to 867 show the page, 804 in all.
    const std::int64_t top = contentTop(), bottom = H - style_.footerHeight;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(W * H * 4));
    auto row = [&](std::int64_t r) { return bytes.data() + r * W * 4; };
    // Header: a toolbar with tabs and a title.
    for (std::int64_t r = 0; r < top; ++r) {
        std::uint8_t* p = row(r);
        for (std::int64_t x = 0; x < W; ++x) put(p, x, 38, 42, 50);
        if (r == top - 1)
            for (std::int64_t x = 0; x < W; ++x) put(p, x, 90, 96, 110);
        if (r >= 12 && r < 40)
            for (std::int64_t t = 0; t < 5; ++t)
                for (std::int64_t x = 16 + t * 150; x < 16 + t * 150 + 130 && x < W; ++x)
                    put(p, x, t == 1 ? 70 : 55, t == 1 ? 80 : 60, t == 1 ? 100 : 70);
        if (r >= 20 && r < 32)
            for (std::int64_t x = 30; x < std::min<std::int64_t>(W, 700); ++x)
                if ((hash(99, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(r)) & 3) == 0 && x % 150 < 100) put(p, x, 220, 220, 225);
    }
    // Page content.
    for (std::int64_t r = top; r < bottom; ++r) pageRow(offset + (r - top), row(r));
    // Footer: a status bar with a line of fixed text.
    for (std::int64_t r = bottom; r < H; ++r) {
        std::uint8_t* p = row(r);
        for (std::int64_t x = 0; x < W; ++x) put(p, x, 228, 229, 234);
        if (r == bottom)
            for (std::int64_t x = 0; x < W; ++x) put(p, x, 190, 192, 200);
        const std::int64_t ry = r - bottom;
        if (ry >= 10 && ry < 20)
            for (std::int64_t x = 12; x < std::min<std::int64_t>(W, 420); ++x)
                if ((hash(77, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(ry)) & 3) != 0 && x % 90 < 70) put(p, x, 80, 82, 90);
    }
    // Side panel: a fixed list.
    if (style_.panelWidth > 0)
        for (std::int64_t r = top; r < bottom; ++r) {
            std::uint8_t* p = row(r);
            const std::int64_t item = (r - top) / 28, iy = (r - top) % 28;
            for (std::int64_t x = 0; x < style_.panelWidth; ++x) put(p, x, 236, 237, 241);
            put(p, style_.panelWidth - 1, 180, 182, 190);
            if (iy >= 9 && iy < 19 && item < 22)
                for (std::int64_t x = 16; x < style_.panelWidth - 24; ++x)
                    if ((hash(item, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(iy)) & 3) != 0 && x < 40 + static_cast<std::int64_t>(hash(5, item) % 120))
                        put(p, x, 70, 72, 80);
        }
    // Scroll bar: track and a thumb that follows the offset.
    if (style_.scrollbarWidth > 0) {
        const std::int64_t track = bottom - top;
        // By default 804 * 804 / 6000 gives 107 rows. A page shorter than the track counts as one
        // track long, so the thumb cannot outgrow it that way.
        const std::int64_t thumb = std::max<std::int64_t>(30, track * track / std::max<std::int64_t>(style_.pageHeight, track));
        // At least 1, which keeps the division below defined and the clamp bounds in order when
        // the page does not scroll.
        const std::int64_t range = std::max<std::int64_t>(1, maxOffset());
        // At the default largest offset, 5196, the thumb starts at 64 + 697 = 761 and ends exactly
        // at the footer, row 868.
        const std::int64_t thumbTop = top + (track - thumb) * std::clamp<std::int64_t>(offset, 0, range) / range;
        for (std::int64_t r = top; r < bottom; ++r) {
            std::uint8_t* p = row(r);
            const bool inThumb = r >= thumbTop && r < thumbTop + thumb;
            for (std::int64_t x = W - style_.scrollbarWidth; x < W; ++x) {
                const bool edge = x == W - style_.scrollbarWidth;
                if (inThumb && !edge && x > W - style_.scrollbarWidth + 2 && x < W - 2) put(p, x, 150, 152, 158);
                else put(p, x, edge ? 225 : 242, edge ? 225 : 242, edge ? 228 : 244);
            }
        }
    }
    // Floating overlay: a button fixed near the bottom right of the content.
    if (style_.overlay) {
        const Range cols = overlayColumns();
        for (std::int64_t r = bottom - 96; r < bottom - 40; ++r) {
            std::uint8_t* p = row(r);
            for (std::int64_t x = cols.lower; x < cols.upper; ++x) {
                const std::int64_t dx = x - (cols.lower + 28), dy = r - (bottom - 68);
                // Pixels outside the circle are left alone, so the page shows through at the
                // corners of the square.
                if (dx * dx + dy * dy > 28 * 28) continue;
                const bool icon = std::abs(dx) < 10 && std::abs(dy) < 3;
                if (icon) put(p, x, 255, 255, 255);
                else put(p, x, 30, 120, 220);
            }
        }
    }
    // Spinner: an animated wheel of 8 spokes near the top of the content, one spoke lit per tick.
    if (style_.spinner) {
        const Range cols = spinnerColumns();
        const std::int64_t r0 = top + 60;
        for (std::int64_t r = r0; r < r0 + 24; ++r) {
            std::uint8_t* p = row(r);
            for (std::int64_t x = cols.lower; x < cols.upper; ++x) {
                const std::int64_t dx = x - (cols.lower + 12), dy = r - (r0 + 12);
                const std::int64_t d2 = dx * dx + dy * dy;
                // Unlike the overlay, the spinner paints its corners and hub too, so no page
                // pixels show inside its square.
                if (d2 > 144 || d2 < 25) {
                    put(p, x, 245, 245, 247);
                    continue;
                }
                // Three sign and size tests number the eighths of the wheel 0 to 7: dx 10, dy 3
                // gives 4 + 2 + 1 = 7, lit at ticks 7, 15 and so on.
                const int sector = ((dx >= 0) << 2 | (dy >= 0) << 1 | (std::abs(dx) > std::abs(dy)));
                const bool lit = sector == static_cast<int>(tick % 8);
                put(p, x, lit ? 20 : 200, lit ? 90 : 205, lit ? 200 : 215);
            }
        }
    }
    return CaptureFrame{W, H, SharedBytes(std::move(bytes)), ColorSpace::sRGB};
}

} // namespace quillora::scrolling::testing

// Final image composition.
#include "quillora/scrolling/ProvenEngine.h"

#include "quillora/platform/PngCodec.h"
#include "quillora/scrolling/FrameMatching.h"
#include "quillora/scrolling/ScrollLog.h"

#include "Canvas.h"
#include "Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora::scrolling {

namespace {

// Flat-colour checks of the bar cleaning: within 2 in each of R, G and B.
bool within2(std::uint32_t a, std::uint32_t b) {
    // The shifts 0, 8 and 16 visit the three colour bytes; the top byte is left out of the
    // comparison.
    for (int s = 0; s < 24; s += 8)
        if (std::abs(static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255)) > 2) return false;
    return true;
}

// Decides whether the last screen L, laid at canvas row `top`, shows something else than the
// canvas does. It answers true only if L's first row is one flat colour across the body and at
// least 40 percent of the rows with content differ. Only the middle 40 percent of the body's width
// is compared, and every fourth column of it.
bool finalScreenDiffers(const ProvenEngine& engine, const FixedColumns* fc, std::int64_t top, const CaptureFrame& L, const Canvas& canvas,
                        std::int64_t W, std::int64_t B) {
    const auto [from, to] = engine.bodyColumns(W, fc);
    if (to - from < 9) return false;
    const std::uint8_t* row0 = L.row(0);
    for (std::int64_t c = from; c < to; c += 4)
        if (px::different(px::at(row0, c), px::at(row0, from))) return false;
    // For a body from 0 to 1000 the compared columns are 300 up to 700.
    const std::int64_t m0 = from + (to - from) * 3 / 10, m1 = from + (to - from) * 7 / 10;
    std::int64_t content = 0, differing = 0;
    for (std::int64_t k = 0; k < L.height; ++k) {
        const std::int64_t r = top + k;
        if (r >= B) break;
        if (r < 0) continue;
        const std::uint8_t* lrow = L.row(k);
        // Each picture is measured against its own pixel at m0, so a row counts as content when it
        // varies across the width in either of them. Rows that are flat in both do not dilute the
        // percentage.
        const std::uint32_t lBase = px::at(lrow, m0), cBase = canvas.get(r, m0);
        std::int64_t l = 0;
        bool isContent = false;
        for (std::int64_t c = m0; c < m1; c += 4) {
            const std::uint32_t lp = px::at(lrow, c), cp = canvas.get(r, c);
            if (px::different(cp, lp)) ++l;
            if (px::different(lp, lBase)) isContent = true;
            else if (px::different(cp, cBase)) isContent = true;
        }
        if (isContent) ++content;
        // With 400 compared columns there are 100 samples, and l must reach 2, since 1 * 400 is
        // not more than 400. One stray pixel does not mark the row at that width.
        if (l * 400 > m1 - m0) ++differing;
    }
    return content >= 1 && differing * 100 >= content * 40;
}

// Paints over short marks in the strip at the right edge, using the pixel to the left of each mark
// row by row. At scale 2 the strip is 24 columns wide, a mark may be up to 440 rows high, and it
// may reach up to 48 columns further left than the strip.
void eraseOverlayThumb(const Canvas& canvas, std::int64_t boxTop, std::int64_t B, double scale) {
    const std::int64_t W = canvas.W;
    const std::int64_t strip = static_cast<std::int64_t>(scale * 12), x0 = W - strip;
    const std::int64_t maxRun = static_cast<std::int64_t>(scale * 220), reach = static_cast<std::int64_t>(scale * 24);
    if (x0 < 2 || boxTop >= B) return;
    auto marked = [&](std::int64_t r) {
        const std::uint32_t left = canvas.get(r, x0 - 1);
        for (std::int64_t x = x0; x < W; ++x)
            if (px::different(canvas.get(r, x), left)) return true;
        return false;
    };
    // The bound stays at 1 or more, so that column w - 1, the source of the fill, exists when the
    // widening loop ends.
    const std::int64_t bound = x0 - reach > 0 ? x0 - reach : 1;
    for (std::int64_t j = std::max<std::int64_t>(0, boxTop); j < B;) {
        if (!marked(j)) {
            ++j;
            continue;
        }
        std::int64_t i = j + 1;
        while (i < B && marked(i)) ++i;
        // Taller runs are taken for page content and kept. A run that begins at boxTop is kept
        // too, because the widening below compares with row j - 1, which would lie outside the
        // box.
        if (i - j <= maxRun && j > boxTop) {
            std::int64_t w = x0;
            while (w > bound) {
                bool some = false;
                // Column w - 1 still belongs to the mark if one of the run's rows differs there
                // from the row just above the run. The first column without such a difference ends
                // the widening and supplies the fill colour.
                for (std::int64_t r = j; r < i && !some; ++r) some = px::different(canvas.get(r, w - 1), canvas.get(j - 1, w - 1));
                if (!some) break;
                --w;
            }
            for (std::int64_t r = j; r < i; ++r) {
                const std::uint32_t v = canvas.get(r, w - 1);
                for (std::int64_t x = w; x < W; ++x) canvas.set(r, x, v);
            }
        }
        j = i;
    }
}

// Looks for the leftmost column near `lower` that forms a vertical line, meaning that it differs
// from its left neighbour in at least 90 percent of the sampled rows. An empty bar range or a body
// under 64 rows gives nullopt. With exactly 64 rows there are 8 samples and all 8 must differ, as
// 7 * 10 is below 8 * 9.
std::optional<std::int64_t> findBarEdge(const Canvas& canvas, std::int64_t lower, std::int64_t upper, std::int64_t boxTop, std::int64_t B) {
    if (!(lower > 1 && lower != upper && B - boxTop >= 64)) return std::nullopt;
    // The search begins up to 24 columns left of `lower`, but not before column 1, because column
    // i - 1 is read.
    const std::int64_t start = lower < 26 ? 1 : std::max<std::int64_t>(1, lower - 24);
    for (std::int64_t i = start; i <= lower && i < canvas.W; ++i) {
        std::int64_t samples = 0, count = 0;
        for (std::int64_t r = std::max<std::int64_t>(0, boxTop); r < B; r += 8) {
            ++samples;
            if (px::different(canvas.get(r, i), canvas.get(r, i - 1))) ++count;
        }
        if (samples > 0 && count * 10 >= samples * 9) return i;
    }
    return std::nullopt;
}

// Extends the bar's removal upward from the box. It takes the unbroken run of rows directly above
// boxTop whose bar columns are not flat and fills them from the pixel left of the bar.
void cleanBarAboveBox(const Canvas& canvas, std::int64_t from, std::int64_t to, std::int64_t boxTop) {
    if (from <= 0 || from == to || boxTop <= 0 || to > canvas.W || from > to) return;
    auto clean = [&](std::int64_t r) {
        const std::uint32_t left = canvas.get(r, from - 1);
        for (std::int64_t c = from; c < to; ++c)
            if (!within2(canvas.get(r, c), left)) return false;
        return true;
    };
    const std::int64_t startRow = std::min(boxTop, canvas.H) - 1;
    if (startRow < 0 || clean(startRow)) return;
    std::int64_t r = startRow;
    while (r >= 0 && !clean(r)) --r;
    const std::int64_t runTop = r + 1; // rows runTop ... startRow are dirty
    // A run higher than twice the bar's width is left as it is: for a bar of 30 columns, at most
    // 60 rows are painted.
    if (startRow - runTop + 1 > 2 * (to - from)) return;
    for (std::int64_t y = runTop; y <= startRow; ++y) {
        const std::uint32_t v = canvas.get(y, from - 1);
        for (std::int64_t c = from; c < to; ++c) canvas.set(y, c, v);
    }
}

} // namespace

// Returns the columns between the side bands, ending before the reported scroll bar if there is
// one. With W = 1000, a left band of 200, a right band from 900 and a bar from 980 the result is
// {200, 900}. Where the limits cross, the range is empty rather than negative.
std::pair<std::int64_t, std::int64_t> ProvenEngine::bodyColumns(std::int64_t W, const FixedColumns* fc) const {
    std::int64_t from = 0, to = W;
    if (fc) {
        from = fc->leftBandWidth();
        const Range right = fc->rightBand();
        if (!right.isEmpty()) to = right.lower;
    }
    if (reportedScrollbar) to = std::min(to, reportedScrollbar->lower);
    return {from, std::max(from, to)};
}

// Composes the output by rendering the body once and then correcting it in place. The order of the
// steps matters, since later ones read and overwrite pixels that earlier ones put down. Needs the
// box and both the first and the latest frame, otherwise it throws.
platform::RgbaImage ProvenEngine::finish() const {
    // 1.
    if (!box || !latest || !first) throw FrameException(FrameError::empty);
    const std::int64_t boxTop = static_cast<std::int64_t>(box->minY());
    const std::int64_t boxBottom = static_cast<std::int64_t>(box->maxY());
    const std::int64_t footer = latest->height - boxBottom;
    const std::int64_t footerRows = std::max<std::int64_t>(0, footer);
    // 2-3. The body rendered into a canvas with room for the footer.
    ImageAssembler working = assembler;
    // The call goes to a working copy, because finish() is const and must leave the engine's
    // assembler as it was.
    working.trackPinned(std::nullopt, 0, true);
    platform::RgbaImage image = working.render(0, true, footerRows);
    const std::int64_t W = image.width;
    const std::int64_t B = working.totalLength;
    const std::int64_t H = B + footerRows;
    // The steps below address rows up to H through raw pointers, so an image of another height
    // must stop here.
    if (static_cast<std::int64_t>(image.height) != H) throw FrameException(FrameError::invalidPixels);
    // The canvas is a view of the image's own pixels: each write to it changes what is returned.
    const Canvas canvas{image.pixels.data(), W, H};

    const std::optional<FixedColumns> fc = columnsForFinish();
    const FixedColumns* fcp = fc ? &*fc : nullptr;

    // 4. Final screen.
    if (lastScreen && lastScreen->frame.width == W) {
        const std::int64_t top = lastScreen->top;
        const CaptureFrame& L = lastScreen->frame;
        const std::int64_t h = L.height;
        std::int64_t start;
        if (!finalScreenDiffers(*this, fcp, top, L, canvas, W, B)) {
            // Where screen and canvas agree, only the lower part of the screen is laid down, from
            // the lowest seam or the middle, whichever is further down. With h = 800 and
            // lowestSeamRow = 300 it starts at row 400. The limit h makes the copy loop empty.
            start = std::min(std::max(lowestSeamRow, h / 2), h);
        } else {
            const auto [from, to] = bodyColumns(W, fcp);
            // Keeps the two probe columns, from + 2 and to - 3, inside the row.
            if (from + 2 < to && to - 3 >= 0) {
                const std::uint32_t bg = px::at(L.row(0), from + 2);
                bool even = true;
                // The rows above the screen are cleared only if the screen's first row is even in
                // colour, as that colour becomes the fill.
                for (std::int64_t c = from; c < to && even; c += 4) even = px::alike(px::at(L.row(0), c), bg);
                if (even)
                    for (std::int64_t r = top - 1; r >= std::max<std::int64_t>(0, top - h); --r) {
                        if (r >= H) continue;
                        // Going upward, the clearing ends at the first row whose two probe pixels
                        // are not background, and after at most h rows.
                        if (!(px::alike(canvas.get(r, from + 2), bg) && px::alike(canvas.get(r, to - 3), bg))) break;
                        for (std::int64_t c = from; c < to; ++c) canvas.set(r, c, bg);
                    }
            }
            // The whole screen replaces what the canvas holds, including the part that is normally
            // left to the assembled body.
            start = 0;
        }
        for (std::int64_t r = std::max<std::int64_t>(0, start); r < h; ++r) {
            if (top + r >= B) break;
            if (top + r < 0) continue;
            // Copying W pixels relies on the width test that guards this step. Full rows are
            // copied, side bands and scroll bar included; the later steps correct those columns.
            std::memcpy(canvas.row(top + r), L.row(r), static_cast<std::size_t>(W * 4));
        }
    }
    // 5. Footer.
    for (std::int64_t n = 0; n < footerRows; ++n)
        std::memcpy(canvas.row(B + n), latest->row(boxBottom + n), static_cast<std::size_t>(std::min(W, latest->width) * 4));

    if (fc) {
        // 7. Side panels.
        runPanelStep(*this, *fc, canvas, B, boxTop);
        // 8. Repairs from kept frames.
        repairOverlaysFromKeptFrames(*fc, canvas, W, B, *this);
        repairTornRuns(*fc, canvas, W, B, *this);
        // 9. Bar-free strip.
        if (reportedScrollbar && W >= reportedScrollbar->upper && reportedScrollbar->lower != reportedScrollbar->upper &&
            reportedScrollbar->lower >= 0) {
            const std::int64_t lower = reportedScrollbar->lower, upper = reportedScrollbar->upper, S = upper - lower;
            const auto& rows = *barFreeRows;
            const auto& strip = *barFreeStrip;
            // Flagged rows can outnumber the canvas rows, so the loop ends at the smaller count.
            const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(rows.size()), H);
            for (std::int64_t i = 0; i < n; ++i) {
                if (!rows[static_cast<std::size_t>(i)]) continue;
                // The strip stores S pixels per row, one row after another. For a bar from 980 to
                // 1000, S is 20 and column 985 of row 3 is entry 3 * 20 + 5 = 65.
                for (std::int64_t c = lower; c < upper; ++c) canvas.set(i, c, strip[static_cast<std::size_t>(i * S + (c - lower))]);
            }
        }
        // 10. Floating thumb.
        if (!givenScrollbar) eraseOverlayThumb(canvas, boxTop, B, scale);
        // 11. Scroll-bar columns.
        const Range bar = fc->scrollbarColumns();
        const std::int64_t lower = bar.lower, upper = bar.upper;
        std::int64_t barFrom = lower, barTo = upper, rowsFrom = boxTop, rowsTo = B;
        const std::optional<std::int64_t> edge = findBarEdge(canvas, lower, upper, boxTop, B);
        if (edge) {
            const std::int64_t c = *edge;
            if (c >= 1 && B != boxTop) {
                // The row in the middle of the body gives the bar's colour K. The bar is then
                // followed above and below the body for as long as a row has that colour at the
                // edge column and still stands apart from its left neighbour.
                const std::int64_t mid = boxTop + (B - boxTop) / 2;
                const std::uint32_t K = canvas.get(mid, c);
                auto joins = [&](std::int64_t r) {
                    const std::uint32_t p = canvas.get(r, c);
                    return px::alike(p, K) && px::different(p, canvas.get(r, c - 1));
                };
                while (rowsFrom - 1 >= 0 && joins(rowsFrom - 1)) --rowsFrom;
                while (rowsTo < H && joins(rowsTo)) ++rowsTo;
            }
            // With an edge found, everything from it to the right border is filled, not just the
            // measured bar columns.
            barFrom = c;
            barTo = W;
        }
        // The fill reads column barFrom - 1, hence the lower limit of 1.
        if (barFrom < barTo && barFrom >= 1 && rowsFrom < rowsTo)
            for (std::int64_t r = std::max<std::int64_t>(0, rowsFrom); r < std::min(rowsTo, H); ++r) {
                const std::uint32_t v = canvas.get(r, barFrom - 1);
                for (std::int64_t c = barFrom; c < barTo; ++c) canvas.set(r, c, v);
            }
        // 12. Bar in the header and the footer.
        if (lower != upper && lower >= 1 && first->height == latest->height && upper <= W) {
            for (std::int64_t i = 0; i < boxTop && i < latest->height && i < H; ++i) {
                const std::uint8_t *lr = latest->row(i), *fr = first->row(i);
                // If the pixel beside the bar changed as well, the row itself differs between the
                // two frames, and a difference inside the bar proves nothing about the bar.
                if (!px::alike(px::at(lr, lower - 1), px::at(fr, lower - 1))) continue;
                for (std::int64_t c = lower; c < upper; ++c)
                    if (px::different(px::at(lr, c), px::at(fr, c))) canvas.set(i, c, px::at(lr, c));
            }
            for (std::int64_t n = 0; n < footerRows; ++n) {
                const std::int64_t q = boxBottom + n;
                if (q >= latest->height) break;
                const std::uint8_t *lr = latest->row(q), *fr = first->row(q);
                if (!px::alike(px::at(fr, lower - 1), px::at(lr, lower - 1))) continue;
                // The footer was copied from the latest frame in step 5, so here the differing
                // pixels come from the first frame. The header loop above works the other way
                // round.
                for (std::int64_t c = lower; c < upper; ++c)
                    if (px::different(px::at(fr, c), px::at(lr, c))) canvas.set(B + n, c, px::at(fr, c));
            }
        }
        // 13. Given bar above the box.
        if (givenScrollbar) {
            // When an edge was found, the rows above the box are cleaned over the same widened
            // columns as the body.
            if (edge) cleanBarAboveBox(canvas, barFrom, barTo, boxTop);
            else cleanBarAboveBox(canvas, lower, upper, boxTop);
        }
        // 14.
        const Range right = fc->rightBand();
        logDefault("finish boxTop=" + std::to_string(boxTop) + " boxBottom=" + std::to_string(boxBottom) + " body=" + std::to_string(B) +
                   " footer=" + std::to_string(footerRows) + " scrollbar=" + std::to_string(lower) + ".." + std::to_string(upper) +
                   " left=" + std::to_string(fc->leftBandWidth()) + " right=" + std::to_string(right.isEmpty() ? 0 : right.lower) +
                   " panels=" + std::to_string(panelImages.size()));
    }
    // 15. Upside-down captures are turned back.
    if (outputFlipped) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(W * 4));
        // Swaps rows from both ends toward the middle: with H = 5 rows 0 and 4, then 1 and 3,
        // while row 2 stays. This comes last because the steps above address rows in capture
        // order.
        for (std::int64_t i = 0; i < H / 2; ++i) {
            std::memcpy(buffer.data(), canvas.row(i), buffer.size());
            std::memcpy(canvas.row(i), canvas.row(H - 1 - i), buffer.size());
            std::memcpy(canvas.row(H - 1 - i), buffer.data(), buffer.size());
        }
    }
    return image;
}

// Without a box nothing was joined, so the first frame alone is the result, turned over here if
// the output is flipped. finish() does its own turning.
platform::RgbaImage ProvenEngine::finishedImage() const {
    if (!first) throw FrameException(FrameError::empty);
    if (box) return finish();
    platform::RgbaImage image(static_cast<int>(first->width), static_cast<int>(first->height));
    const std::size_t rowBytes = image.stride();
    for (std::int64_t r = 0; r < first->height; ++r)
        std::memcpy(image.row(static_cast<int>(r)), first->row(outputFlipped ? first->height - 1 - r : r), rowBytes);
    return image;
}

// A failed encoding is reported as FrameError::invalidPixels, so callers deal with one exception
// type for both composing and encoding.
std::vector<std::uint8_t> ProvenEngine::finishedPNG() const {
    const platform::RgbaImage image = finishedImage();
    try {
        return platform::encodePng(image);
    } catch (const platform::PngError&) {
        throw FrameException(FrameError::invalidPixels);
    }
}

PixelFrame ProvenEngine::finishedFrame() const {
    if (!first) throw FrameException(FrameError::empty);
    if (!box) return PixelFrame(first->width, first->height, first->pixels);
    return PixelFrame::fromCGImage(finish());
}

// Gives the height without rendering: the assembler's row count plus the rows of the latest frame
// below the box. A frame of 800 rows with the box ending at 760 adds 40. Before the first frame it
// is 0.
std::int64_t ProvenEngine::outputHeight() const {
    if (!box || !latest) return first ? first->height : 0;
    return assembler.outputRow(0) + latest->height - static_cast<std::int64_t>(box->maxY());
}

// Produces the next preview piece, scaled to width w, from document rows that were not shown yet.
// The rows a up to b are what the chosen source S covers. Until the final call only its upper 80
// percent is offered, so its lowest rows can still come from a later frame.
std::optional<PreviewPiece> ProvenEngine::remainderBelowBox(std::int64_t w, bool final) {
    if (!first || first->width <= 0 || w < 1) return std::nullopt;
    const CaptureFrame* S = &*first;
    std::int64_t a = 0, b = 0;
    if (box && previous) {
        const std::int64_t boxTop = static_cast<std::int64_t>(box->minY());
        if (final) {
            std::optional<CaptureFrame> latestCut = latest ? latest->crop(*box) : std::nullopt;
            // If the latest frame cut to the box is the previous one, the uncut frame can be
            // shown, including its rows below the box. It starts boxTop rows earlier: documentTop
            // 2000, boxTop 100 and height 900 give rows 1900 up to 2800.
            if (latestCut && captureFramesEqual(*latestCut, *previous)) {
                S = &*latest;
                a = documentTop - boxTop;
                b = a + latest->height;
            } else {
                S = &*previous;
                a = documentTop;
                b = a + previous->height;
            }
        } else {
            S = &*previous;
            a = documentTop;
            b = a + previous->height * 80 / 100;
        }
    } else {
        a = 0;
        b = final ? first->height : first->height * 80 / 100;
    }
    // Rows already shown are left out. With previewShown at 2300 and a piece from 1900 to 2800,
    // only 2300 up to 2800 remains, which is row 400 onward in S.
    const std::int64_t u = std::max(previewShown, a);
    if (u >= b) return std::nullopt;
    std::optional<CaptureFrame> piece =
        S->crop({0, static_cast<double>(u - a), static_cast<double>(S->width), static_cast<double>(b - u)});
    if (!piece) return std::nullopt;
    // The crop can share its bytes with the frame, so the painting below needs its own copy.
    std::vector<std::uint8_t> bytes = piece->pixels.copy();
    if (columns.has()) {
        const FixedColumns& fc = *columns;
        const std::int64_t left = fc.leftBandWidth();
        const Range right = fc.rightBand();
        auto paint = [&](std::int64_t c) {
            if (c < 0 || c >= piece->width) return;
            // Columns without a recorded background are painted with 0.
            const std::uint32_t v = c < static_cast<std::int64_t>(fc.background.size()) ? fc.background[static_cast<std::size_t>(c)] : 0;
            for (std::int64_t r = 0; r < piece->height; ++r) px::store(bytes.data() + (r * piece->width + c) * 4, v);
        };
        for (std::int64_t c = 0; c < left; ++c) paint(c);
        for (std::int64_t c = right.lower; c < right.upper; ++c) paint(c);
    }
    const double factor = static_cast<double>(w) / static_cast<double>(first->width);
    // Both ends are scaled from absolute document rows instead of scaling the piece's height. The
    // next piece starts from the same b, so it rounds to the same output row and leaves no gap or
    // overlap.
    const std::int64_t f1 = px::roundHalfAway(factor * static_cast<double>(u));
    const std::int64_t f2 = px::roundHalfAway(factor * static_cast<double>(b));
    // A piece too thin to fill an output row returns before previewShown moves, so its rows are
    // offered again with the next call.
    if (f1 >= f2) return std::nullopt;
    try {
        auto scaled = resampleArea(bytes.data(), piece->width, piece->height, piece->width * 4, w, f2 - f1);
        PixelFrame frame(w, f2 - f1, std::move(scaled));
        // Moved on only after the scaling succeeded; after an exception the same rows stay due.
        previewShown = b;
        return PreviewPiece{std::move(frame), f1, f2};
    } catch (const FrameException&) {
        return std::nullopt;
    }
}

} // namespace quillora::scrolling

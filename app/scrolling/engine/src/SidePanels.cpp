// Side panels.
#include "quillora/scrolling/ProvenEngine.h"

#include "quillora/scrolling/ScrollLog.h"

#include "Canvas.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace quillora::scrolling {

// Samples every second row and every third column and asks for 98% alike pixels, so 1000 samples
// need 980. Differing sizes or a range without samples count as no agreement.
bool sampledPixelAgreement(const FrameRef& a, const FrameRef& b, std::int64_t from, std::int64_t to) {
    if (!a.sameSize(b)) return false;
    std::int64_t samples = 0, agreeing = 0;
    const std::int64_t end = std::min(to, a.width);
    for (std::int64_t r = 0; r < a.height; r += 2)
        for (std::int64_t c = std::max<std::int64_t>(0, from); c < end; c += 3) {
            ++samples;
            if (px::alike(px::at(a.row(r), c), px::at(b.row(r), c))) ++agreeing;
        }
    return samples > 0 && agreeing * 100 >= samples * 98;
}

// Works on a copy, so the member columns stay as they are. The extra screen comparison runs only
// if none was recorded and the document moved by at least an eighth of the first moving frame's
// height, for example 100 rows out of 800.
std::optional<FixedColumns> ProvenEngine::columnsForFinish() const {
    if (!columns.has()) return std::nullopt;
    FixedColumns fc = *columns;
    // The first cut stood at the box's top in the document.
    if (fc.screenSeen.empty() && firstMoving && previous && box && (documentTop - firstMovingTop) * 8 >= firstMoving->height)
        fc.compareScreens(*firstMoving, *previous, documentTop - static_cast<std::int64_t>(box->minY()));
    return fc;
}

// Returns the left band before the right one and leaves out empty bands, so the list holds at most
// two ranges.
std::vector<Range> ProvenEngine::sidePanelColumns() const {
    std::vector<Range> out;
    const auto fc = columnsForFinish();
    if (!fc) return out;
    const std::int64_t c = fc->leftBandWidth();
    if (c > 0) out.push_back({0, c});
    const Range right = fc->rightBand();
    if (!right.isEmpty()) out.push_back(right);
    return out;
}

// A band stands when it looks the same in the first and the latest frame. Without both frames, or
// with differing sizes, the answer is false.
bool ProvenEngine::bandStands(std::int64_t from, std::int64_t to) const {
    if (!first || !latest || first->width != latest->width || first->height != latest->height || from == to) return false;
    return sampledPixelAgreement(*latest, *first, from, to);
}

void ProvenEngine::storePanelImage(std::int64_t from, std::int64_t to, std::int64_t width, std::int64_t height, SharedBytes pixels,
                                   ColorSpace colorSpace) {
    // Replaces an image with exactly the same column range. Images that merely overlap are both
    // kept, and runPanelStep draws them in list order, so the newer one ends up on top.
    std::erase_if(panelImages, [&](const PanelImage& p) { return p.columns.lower == from && p.columns.upper == to; });
    panelImages.push_back({{from, to}, CaptureFrame{width, height, std::move(pixels), colorSpace}});
}

namespace {

// Holds references, so it must not outlive the call to runPanelStep that builds it. W and H are
// the canvas size, and B is the row where the body ends and the footer begins.
struct PanelContext {
    const ProvenEngine& engine;
    const FixedColumns& fc;
    const CaptureFrame& F; // the first frame, uncut
    std::int64_t t;        // its height (the screen)
    const Canvas& O;
    std::int64_t W, B, H;
};

std::uint32_t Fpx(const CaptureFrame& F, std::int64_t r, std::int64_t c) { return px::at(F.row(r), c); }

// The most frequent exact value of a column of F.
std::uint32_t columnColour(const CaptureFrame& F, std::int64_t c) {
    std::vector<std::uint32_t> values(static_cast<std::size_t>(F.height));
    for (std::int64_t r = 0; r < F.height; ++r) values[static_cast<std::size_t>(r)] = Fpx(F, r, c);
    // Sorting puts equal values next to each other, so the longest run is the most frequent
    // colour. On a tie the smaller value wins.
    std::sort(values.begin(), values.end());
    std::uint32_t best = values.empty() ? 0 : values[0];
    std::size_t bestCount = 0;
    for (std::size_t i = 0; i < values.size();) {
        std::size_t j = i;
        while (j < values.size() && values[j] == values[i]) ++j;
        if (j - i > bestCount) {
            bestCount = j - i;
            best = values[i];
        }
        i = j;
    }
    return best;
}

// The result is indexed from the band's start: entry 0 belongs to column band.lower.
std::vector<std::uint32_t> bandColours(const CaptureFrame& F, Range band) {
    std::vector<std::uint32_t> colours;
    for (std::int64_t c = band.lower; c < band.upper; ++c) colours.push_back(columnColour(F, c));
    return colours;
}

// Hash of the edge flags of one row inside the band.
std::uint64_t signature(const std::uint8_t* row, Range band) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::int64_t c = band.lower; c < band.upper; ++c) {
        // Hashes where neighbouring pixels differ, not their colours, so a row whose background
        // changed keeps its signature. The first column has no neighbour inside the band and
        // counts as no edge.
        const bool flag = c > band.lower && px::different(px::at(row, c), px::at(row, c - 1));
        h = (h ^ (flag ? 0x9bu : 0x31u)) * 1099511628211ull;
    }
    return h;
}

// Steps 5b and 5c of the panel step: the start row of each band column of a standing panel.
std::vector<std::int64_t> standingBottomStart(const PanelContext& x, Range band, bool rightBand, std::int64_t depth,
                                              const std::vector<std::uint32_t>& colours) {
    // Searches the last depth rows upwards for the lowest run of rows in which at least 90% of the
    // pixels differ from their column's usual colour. The top of that run becomes the start for
    // the whole band. Without such a run the start is t, meaning no bar.
    const CaptureFrame& F = x.F;
    const std::int64_t t = x.t, width = band.count();
    std::int64_t border = t;
    bool inRun = false;
    for (std::int64_t r = t - 1; r >= std::max<std::int64_t>(0, t - depth); --r) {
        std::int64_t count = 0;
        for (std::int64_t c = band.lower; c < band.upper; ++c)
            if (px::different(Fpx(F, r, c), colours[static_cast<std::size_t>(c - band.lower)])) ++count;
        const bool isBorder = count * 10 >= 9 * width;
        if (isBorder) {
            inRun = true;
            border = r;
        } else if (inRun) {
            break;
        }
    }
    const std::int64_t e = std::max<std::int64_t>(0, t - depth);
    std::vector<std::int64_t> start(static_cast<std::size_t>(width), border);
    for (std::int64_t c = band.lower; c < band.upper; ++c) {
        // Near the window's outer side, within depth columns, the bar may begin higher than its
        // border row. Those columns climb on from the border while the pixel above differs from
        // the column colour, but not past e.
        const bool outer = rightBand ? (band.upper == x.W && c >= band.upper - depth) : c < depth;
        if (!outer) continue;
        const std::uint32_t colour = colours[static_cast<std::size_t>(c - band.lower)];
        std::int64_t r = border;
        while (r > e && r - 1 < t && px::different(Fpx(F, r - 1, c), colour)) --r;
        start[static_cast<std::size_t>(c - band.lower)] = r <= e ? std::min(border, e) : r;
    }
    return start;
}

// Extends a standing panel over the full canvas height. If the rows just above the bottom bar are
// plain, that plain stretch is lengthened; otherwise the panel is copied once and continued in its
// column colours. The bar is left out here, because runPanelStep later pins it to the bottom of
// the canvas.
void redrawStandingPanel(const PanelContext& x, Range band, bool rightBand, std::int64_t depth, const std::vector<std::uint32_t>& colours) {
    const CaptureFrame& F = x.F;
    const std::int64_t t = x.t;
    const std::vector<std::int64_t> end = standingBottomStart(x, band, rightBand, depth, colours);
    const std::int64_t width = band.count();
    std::vector<std::int64_t> top(static_cast<std::size_t>(width), 0), widened(static_cast<std::size_t>(width), 0);
    for (std::int64_t i = 0; i < width; ++i) {
        const std::int64_t c = band.lower + i, e = end[static_cast<std::size_t>(i)];
        if (e <= 1) continue;
        // Climbs from just above the bar while neighbouring pixels are alike, which finds where
        // the column's even stretch begins.
        std::int64_t y = std::min(e - 1, t - 1);
        while (y > 0 && px::alike(Fpx(F, y - 1, c), Fpx(F, y, c))) --y;
        top[static_cast<std::size_t>(i)] = y;
    }
    for (std::int64_t i = 0; i < width; ++i) {
        std::int64_t m = 0;
        // Takes the lowest start among 16 columns to each side, so a blank column beside a label
        // is not stretched from further up than the label.
        for (std::int64_t j = std::max<std::int64_t>(0, i - 16); j <= std::min(width - 1, i + 16); ++j) m = std::max(m, top[static_cast<std::size_t>(j)]);
        widened[static_cast<std::size_t>(i)] = m;
    }
    const std::int64_t least = width > 0 ? *std::min_element(end.begin(), end.end()) : 1;
    const std::int64_t r0 = least - 1;
    std::int64_t g = 0;
    // Finds the greatest number of colour changes in one of up to nine rows above the highest bar
    // start. Eight or more mean there is content that stretching would smear.
    for (std::int64_t r = std::max<std::int64_t>(0, r0 - 8); r <= r0 && r < t; ++r) {
        std::int64_t count = 0;
        for (std::int64_t c = band.lower + 1; c < band.upper; ++c)
            if (px::different(Fpx(F, r, c), Fpx(F, r, c - 1))) ++count;
        g = std::max(g, count);
    }
    for (std::int64_t i = 0; i < width; ++i) {
        const std::int64_t c = band.lower + i, tp = widened[static_cast<std::size_t>(i)], e = end[static_cast<std::size_t>(i)];
        for (std::int64_t k = 0; k < x.H; ++k) {
            if (g < 8) {
                std::int64_t v = k;
                if (k >= tp) {
                    const std::int64_t u = std::max<std::int64_t>(1, e - tp);
                    // Maps output rows tp to H onto source rows tp to e. With tp = 600, e = 780
                    // and H = 2400, row 1500 reads 600 + 900 * 180 / 1800 = 690. If a neighbour
                    // pushed tp to e or beyond, u is 1 and row tp is repeated.
                    v = tp + (k - tp) * u / std::max<std::int64_t>(1, x.H - tp);
                }
                x.O.set(k, c, Fpx(F, std::min(t - 1, v), c));
            } else {
                x.O.set(k, c, k < e && k < t ? Fpx(F, k, c) : colours[static_cast<std::size_t>(i)]);
            }
        }
    }
}

// Looks for a vertical line just outside the band, nearest column first and at most a twentieth of
// the width away. In at least 80% of the rows the pixel must have the column's main colour and
// differ from the pixels three columns to either side.
std::optional<std::pair<std::int64_t, std::uint32_t>> findDividerColumn(const PanelContext& x, Range band, bool rightBand) {
    const CaptureFrame& F = x.F;
    const std::int64_t W = x.W, reach = W / 20;
    std::vector<std::int64_t> candidates;
    if (rightBand)
        for (std::int64_t c = band.lower - 1; c >= std::max<std::int64_t>(1, band.lower - reach); --c) candidates.push_back(c);
    else
        for (std::int64_t c = band.upper; c < std::min(band.upper + reach, W - 1); ++c) candidates.push_back(c);
    for (std::int64_t c : candidates) {
        if (c <= 2 || c + 3 >= W) continue;
        const std::uint32_t d = columnColour(F, c);
        std::int64_t count = 0;
        for (std::int64_t r = 0; r < x.t; ++r) {
            const std::uint32_t p = Fpx(F, r, c);
            if (px::alike(p, d) && px::different(p, Fpx(F, r, c - 3)) && px::different(p, Fpx(F, r, c + 3))) ++count;
        }
        if (count * 10 >= x.t * 8) return std::make_pair(c, d);
    }
    return std::nullopt;
}

// Repairs a band of the finished canvas using the first frame. A standing panel goes to
// redrawStandingPanel. Otherwise the first screen is painted from the frame, a stretch below it
// gets flat column colours, and copies of panel content are removed from the footer. How far the
// flat part reaches is read from the canvas, so this must happen before painting.
void detectPanels(const PanelContext& x, Range band, bool rightBand, std::int64_t depth) {
    const CaptureFrame& F = x.F;
    const std::int64_t t = x.t, W = x.W, B = x.B, H = x.H;
    const std::vector<std::uint32_t> colours = bandColours(F, band);
    if (depth > 0) {
        redrawStandingPanel(x, band, rightBand, depth, colours);
        return;
    }
    // 3. Signatures of the first frame's rows with edges in the band.
    std::unordered_set<std::uint64_t> S;
    for (std::int64_t r = 0; r < t; ++r) {
        const std::uint8_t* row = F.row(r);
        bool edge = false, allColour = true;
        for (std::int64_t c = band.lower; c < band.upper; ++c) {
            if (c > band.lower && px::different(px::at(row, c), px::at(row, c - 1))) edge = true;
            if (px::at(row, c) != colours[static_cast<std::size_t>(c - band.lower)]) allColour = false;
        }
        // A border inside the band gives blank rows an edge too. Skipping rows made up wholly of
        // the column colours keeps such rows from counting as panel content.
        if (edge && !allColour) S.insert(signature(row, band));
    }
    // 4-6.
    const std::int64_t standsUntil = x.fc.standsUntil(band.lower, band.upper);
    // Both sides probe the third column outside the band, to get the colour of the neighbouring
    // area.
    const std::int64_t probe = rightBand ? std::max<std::int64_t>(0, band.lower - 3) : std::min(band.upper + 2, W - 1);
    const std::uint32_t G = columnColour(F, probe);
    std::optional<std::int64_t> border;
    for (std::int64_t c = band.lower; c < band.upper; ++c) {
        const std::uint32_t colour = colours[static_cast<std::size_t>(c - band.lower)];
        if (!px::different(colour, G)) continue;
        std::int64_t count = 0;
        for (std::int64_t r = 0; r < t; ++r)
            if (px::alike(Fpx(F, r, c), colour)) ++count;
        // A later column that also passes replaces the earlier one, so the highest column index
        // wins.
        if (count * 10 >= t * 8) border = c;
    }
    // 7. fillUntil.
    std::optional<std::pair<std::int64_t, std::uint32_t>> line;
    if (border) line = std::make_pair(*border, colours[static_cast<std::size_t>(*border - band.lower)]);
    else line = findDividerColumn(x, band, rightBand);
    std::int64_t fillUntil = t;
    if (line) {
        if (t < B) {
            fillUntil = B;
            std::int64_t run = 0;
            for (std::int64_t r = t; r < B; ++r) {
                if (px::different(x.O.get(r, line->first), line->second)) {
                    // Eight rows in a line without the divider colour end the panel, and the fill
                    // stops at the first of them: a break from row 1500 is noticed at 1507 and
                    // gives 1500. Shorter gaps reset the count and are filled.
                    if (++run == 8) {
                        fillUntil = r - 7;
                        break;
                    }
                } else {
                    run = 0;
                }
            }
        } else {
            fillUntil = B;
        }
    } else {
        // Without a line, repeated panel rows mark the end: the fill reaches the last row whose
        // signature occurs in the first frame. With t = 900, standsUntil = 1000 and a long body,
        // the search stops at row 1300.
        const std::int64_t stop = std::min(std::max(standsUntil, t) + t / 3, B);
        for (std::int64_t i = t; i < stop; ++i)
            if (S.count(signature(x.O.row(i), band))) fillUntil = i + 1;
    }
    // 8. Paint the body rows.
    for (std::int64_t i = 0; i < std::min(t, B); ++i)
        for (std::int64_t c = band.lower; c < band.upper; ++c) x.O.set(i, c, Fpx(F, i, c));
    // The column colours cover what scrolling left in the band below the first screen. fillUntil
    // does not pass B when rows are painted here, so the footer stays readable for the last step.
    for (std::int64_t i = t; i < fillUntil && i < H; ++i)
        for (std::int64_t c = band.lower; c < band.upper; ++c) x.O.set(i, c, colours[static_cast<std::size_t>(c - band.lower)]);
    // 9. The panel's inner edge.
    const std::int64_t inner[2] = {rightBand ? band.lower - 1 : band.upper, rightBand ? band.lower - 2 : band.upper + 1};
    for (std::int64_t column : inner) {
        const std::int64_t probeColumn = rightBand ? column - 3 : column + 3;
        if (column < 0 || column >= W || probeColumn < 0 || probeColumn >= W) continue;
        const std::uint32_t f = columnColour(F, column), e = columnColour(F, probeColumn);
        // Restores the two columns beside the band where they lost their usual colour. The probe
        // three columns further in must still show its own main colour, so content reaching up to
        // the panel is not cut.
        for (std::int64_t r = t; r < std::max(t, fillUntil) && r < H; ++r)
            if (px::different(x.O.get(r, column), f) && px::alike(x.O.get(r, probeColumn), e)) x.O.set(r, column, f);
    }
    // 10.
    logDefault("panel from=" + std::to_string(band.lower) + " to=" + std::to_string(band.upper) + " border=" +
               std::to_string(border ? *border : -1) + " fillUntil=" + std::to_string(fillUntil) + " standsUntil=" +
               std::to_string(standsUntil) + " screen=" + std::to_string(t) + " body=" + std::to_string(B) + " height=" + std::to_string(H));
    // 11. Footer.
    if (B < H) {
        const std::int64_t D = H - B;
        const std::int64_t E = x.fc.leftBandWidth();
        const Range right = x.fc.rightBand();
        // Limits the footer comparison to the columns between the two bands, stopping before the
        // scrollbar if that comes first.
        std::int64_t Fc = right.isEmpty() ? W : right.lower;
        const Range bar = x.fc.scrollbarColumns();
        if (!bar.isEmpty()) Fc = std::min(Fc, bar.lower);
        std::int64_t differing = 0;
        for (std::int64_t k = B; k < H; ++k) {
            // Lines the footer up with the bottom of the first frame: with t = 900, B = 2340 and H
            // = 2400, row 2340 maps to 840 and row 2399 to 899.
            const std::int64_t s = t - D + (k - B);
            if (s < 0 || s >= t || E >= Fc) continue;
            for (std::int64_t c = E; c < Fc; c += 4)
                if (px::different(x.O.get(k, c), Fpx(F, s, c))) {
                    ++differing;
                    break;
                }
        }
        // If under a fifth of the footer rows differ from the first frame, the panel part next to
        // them is left as it is. For 60 rows the limit is 12.
        if (differing * 5 < D) return;
        for (std::int64_t k = B; k < H; ++k) {
            if (S.count(signature(x.O.row(k), band))) {
                for (std::int64_t c = band.lower; c < band.upper; ++c) x.O.set(k, c, colours[static_cast<std::size_t>(c - band.lower)]);
                continue;
            }
            const std::int64_t s = t - D + (k - B);
            if (s < 0 || s >= t) continue;
            for (std::int64_t c = band.lower; c < band.upper; ++c) {
                const std::uint32_t colour = colours[static_cast<std::size_t>(c - band.lower)];
                // In other rows only pixels identical to the first frame are cleared, so panel
                // pixels that changed since then survive.
                if (x.O.get(k, c) == Fpx(F, s, c) && px::different(Fpx(F, s, c), colour)) x.O.set(k, c, colour);
            }
        }
    }
}

} // namespace

// Treats the left band, then the right. For each, the order matters: detectPanels paints the base,
// stored panel images go over it, and a standing panel's bottom bar comes last so that no image
// covers it. Nothing happens without a first frame or if its width differs from the canvas.
void runPanelStep(const ProvenEngine& engine, const FixedColumns& fc, const Canvas& O, std::int64_t B, std::int64_t boxTop) {
    if (!engine.first) return;
    const CaptureFrame& F = *engine.first;
    if (F.width != O.W) return;
    PanelContext x{engine, fc, F, F.height, O, O.W, B, O.H};
    const std::int64_t leftWidth = fc.leftBandWidth();
    const Range bands[2] = {Range{0, leftWidth}, fc.rightBand()};
    for (int side = 0; side < 2; ++side) {
        const Range band = bands[side];
        if (band.isEmpty() || band.lower < 0 || band.upper > O.W) continue;
        const bool rightBand = side == 1;
        const bool stands = !engine.outputFlipped && engine.bandStands(band.lower, band.upper);
        // The bottom zone is 28 units high times the scale, for example 56 rows at scale 2. A
        // depth of 0 sends detectPanels down the route for panels that do not stand.
        const std::int64_t depth = stands ? static_cast<std::int64_t>(engine.scale * 28) : 0;
        detectPanels(x, band, rightBand, depth);
        // 4. Panel images.
        const std::int64_t limit = stands ? O.H : B;
        for (const PanelImage& image : engine.panelImages) {
            const Range cols = image.columns;
            if (!(cols.lower < band.upper && band.lower < cols.upper && cols.lower != cols.upper)) continue;
            // The row copy below takes its length from the column range, so an image of another
            // width, or a range outside the canvas, has to be skipped.
            if (image.frame.width != cols.count() || cols.lower < 0 || cols.upper > O.W) continue;
            for (std::int64_t i = 0; i < image.frame.height && boxTop + i < limit; ++i) {
                if (boxTop + i < 0) continue;
                std::memcpy(O.row(boxTop + i) + cols.lower * 4, image.frame.row(i), static_cast<std::size_t>(cols.count() * 4));
            }
        }
        // 5. The standing panel's bottom bar, pinned to the bottom of the image.
        if (stands && depth >= 1) {
            const std::vector<std::uint32_t> colours = bandColours(F, band);
            // The inputs match those used in redrawStandingPanel, so the bar drawn here begins at
            // the very rows that were left out there.
            const std::vector<std::int64_t> start = standingBottomStart(x, band, rightBand, depth, colours);
            for (std::int64_t c = band.lower; c < band.upper; ++c)
                for (std::int64_t r = start[static_cast<std::size_t>(c - band.lower)]; r < x.t; ++r) {
                    // Keeps the distance to the bottom edge: with t = 900 and a canvas of 2400
                    // rows, frame row 850 lands on 2350. On a canvas shorter than the bar, rows
                    // above its top are dropped.
                    const std::int64_t outRow = O.H - (x.t - r);
                    if (outRow >= 0) O.set(outRow, c, Fpx(F, r, c));
                }
        }
    }
}

} // namespace quillora::scrolling

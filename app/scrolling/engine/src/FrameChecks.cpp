// Frame checks for the controller.
#include "quillora/scrolling/FrameChecks.h"

#include "quillora/scrolling/FrameMatching.h"
#include "quillora/scrolling/ProvenEngine.h"

#include "Pixels.h"

#include <cstring>

namespace quillora::scrolling {

namespace {
// A borrowed frame read as sRGB, for the frame-pair checks.
CaptureFrame asCaptureFrame(const FrameRef& f) {
    std::vector<std::uint8_t> bytes(f.pixels, f.pixels + f.width * f.height * 4);
    return CaptureFrame{f.width, f.height, SharedBytes(std::move(bytes)), ColorSpace::sRGB};
}

// The share of the pixels that differ (as the colour distance reads them) where `a` shifted by
// `t` rows toward the top lies over `b`: how well the travel explains the pair.
double misfitAt(const CaptureFrame& a, const CaptureFrame& b, std::int64_t t) {
    const std::int64_t H = a.height, W = a.width, lo = std::max<std::int64_t>(0, -t), hi = std::min(H, H - t);
    std::int64_t differ = 0, total = 0;
    for (std::int64_t p = lo; p < hi; p += 2)
        for (std::int64_t x = 0; x < W; x += 2, ++total) differ += px::different(px::at(a.row(p + t), x), px::at(b.row(p), x)) ? 1 : 0;
    return total ? static_cast<double>(differ) / static_cast<double>(total) : 1.0;
}

// Matches the pair both ways: a page of repeating sparse lines (a terminal's numbered lines) can
// give the matcher a confident travel one way while the content went the other; the travel whose
// shifted frame lies better over the other is taken.
std::optional<std::int64_t> matchEitherWay(const CaptureFrame& a, const CaptureFrame& b) {
    const auto down = frameOffset(a, b), up = frameOffset(b, a);
    if (down && up) return misfitAt(a, b, -*up) < misfitAt(a, b, *down) ? -*up : *down;
    if (down) return *down;
    if (up) return -*up;
    return std::nullopt;
}

// The travel of the content between two frames of one area, signed: positive when it went toward
// the frames' top (the page moved on), negative when it came down (the page went back toward its
// top). The whole frames are matched first; when neither way matches, the rows between those that
// stood still at both edges are (a window's title bar or a terminal's status line kept in the
// frames holds a long travel of sparse text, such as a terminal's numbered lines, from a match).
std::optional<std::int64_t> signedTravel(const CaptureFrame& a, const CaptureFrame& b) {
    if (auto t = matchEitherWay(a, b)) return t;
    const std::int64_t H = a.height, rowBytes = a.width * 4;
    std::int64_t top = 0, foot = H;
    while (top < H && std::memcmp(a.row(top), b.row(top), static_cast<std::size_t>(rowBytes)) == 0) ++top;
    while (foot > top && std::memcmp(a.row(foot - 1), b.row(foot - 1), static_cast<std::size_t>(rowBytes)) == 0) --foot;
    if ((top == 0 && foot == H) || foot - top < 40) return std::nullopt;
    const Rect band{0, static_cast<double>(top), static_cast<double>(a.width), static_cast<double>(foot - top)};
    const auto ca = a.crop(band), cb = b.crop(band);
    if (!ca || !cb) return std::nullopt;
    return matchEitherWay(*ca, *cb);
}
} // namespace

std::optional<std::int64_t> frameOffset(const CaptureFrame& first, const CaptureFrame& second) {
    if (first.width != second.width || first.height != second.height) return std::nullopt;
    try {
        const std::int64_t cap = engineOffsetCap(first.height);
        FrameMatch match = [&] {
            if (auto cut = cutToDetailBand(first, second, ScrollAxis::vertical))
                return matchFrames(cut->first, cut->second, ScrollAxis::vertical, cap, 0.72);
            return matchFrames(first, second, ScrollAxis::vertical, cap, 0.72);
        }();
        if (match.offset > 0) return match.offset;
    } catch (const FrameMatchException&) {
    }
    return std::nullopt;
}

// ---- Engine queries ----

std::int64_t ProvenEngine::trimShortLastStep(std::int64_t n, const CaptureFrame& frame) {
    if (!box) return 0;
    const auto cut = frame.crop(*box);
    if (!cut || !previous || !frameBeforeLast || n <= 0 || n >= lastAdded) return 0;
    const std::int64_t expectedTravel = lastAdded - n;
    const auto p = measureTravel(expectedTravel, *frameBeforeLast, *previous);
    // The frames must tell the shorter travel, not the one already joined.
    if (!p || !p->isExact() || std::llabs(p->rows - expectedTravel) > 4 || std::llabs(p->rows - expectedTravel) >= std::llabs(p->rows - lastAdded))
        return 0;
    assembler.trimTail(n, *cut);
    documentTop -= n;
    previous = *cut;
    latest = frame;
    return n;
}

bool ProvenEngine::frameUnchanged(const CaptureFrame& frame) const {
    const Rect rect = box ? *box : Rect{0, 0, static_cast<double>(frame.width), static_cast<double>(frame.height)};
    const auto cut = frame.crop(rect);
    if (!cut) return false;
    std::optional<CaptureFrame> reference = previous;
    if (!reference && first) reference = first->crop(rect);
    if (!reference || reference->width != cut->width || reference->height != cut->height) return false;
    // sameContentSampled
    std::int64_t counted = 0, matching = 0;
    for (std::int64_t r = 0; r < cut->height; r += 4) {
        const std::uint8_t *c = cut->row(r), *ref = reference->row(r);
        if (cut->width <= 88) continue;
        const std::uint32_t base = px::at(ref, 8);
        bool content = false, differs = false;
        for (std::int64_t x = 8; x < cut->width - 80; x += 8) {
            const std::uint32_t rp = px::at(ref, x);
            if (px::different(rp, base)) content = true;
            if (px::different(px::at(c, x), rp)) {
                differs = true;
                break;
            }
        }
        if (differs) ++counted;
        else if (content) {
            ++counted;
            ++matching;
        }
    }
    return counted == 0 || matching * 100 >= counted * 85;
}

namespace {
// Whether a frame has the size of the one it is held against and room for a travel of `most`
// rows with the rows either way the exact check looks at.
bool roomForTravel(const CaptureFrame& frame, const CaptureFrame& against, std::int64_t most) {
    return frame.width == against.width && frame.height == against.height && most + 2 < frame.height - 16;
}

// The frame cut to the content box, where the cut has room for that travel against the last joined
// frame.
std::optional<CaptureFrame> cutForTravel(const CaptureFrame& frame, const Rect& box, const CaptureFrame& previous, std::int64_t most) {
    auto cut = frame.crop(box);
    if (!cut || !roomForTravel(*cut, previous, most)) return std::nullopt;
    return cut;
}
} // namespace

std::optional<std::int64_t> ProvenEngine::travelShown(const CaptureFrame& frame, std::int64_t counted, std::int64_t slack) const {
    if (counted < 1 || slack < 0) return std::nullopt;
    // Before the first join the whole first frame is what the page moved from.
    if (!box) {
        if (!first || !roomForTravel(frame, *first, counted + slack)) return std::nullopt;
        return exactTravelWithin(*first, frame, counted - slack, counted + slack);
    }
    if (!previous) return std::nullopt;
    const auto cut = cutForTravel(frame, *box, *previous, counted + slack);
    if (!cut) return std::nullopt;
    return exactTravelWithin(*previous, *cut, counted - slack, counted + slack);
}

std::optional<std::int64_t> ProvenEngine::travelBackShown(const CaptureFrame& frame, std::int64_t counted, std::int64_t slack) const {
    if (!box || !previous || counted < 1 || slack < 0) return std::nullopt;
    const auto cut = cutForTravel(frame, *box, *previous, counted + slack);
    if (!cut) return std::nullopt;
    return exactTravelWithin(*cut, *previous, counted - slack, counted + slack);
}

std::optional<std::int64_t> ProvenEngine::exactTravelWithin(const CaptureFrame& before, const CaptureFrame& after, std::int64_t from,
                                                            std::int64_t to) const {
    if (before.width != after.width || before.height != after.height) return std::nullopt;
    // The scroll bar's thumb moves with the page, not with its rows: on a page of sparse text,
    // the thumb in the rows the two frames share (the last stretch of a long page) disagrees with
    // every shift by more than the few hundredths the check allows. Its columns are left out (read
    // in place: a look at each frame of a glide copied two whole frames).
    FrameRef a(before), b(after);
    const std::int64_t W = after.width;
    if (reportedScrollbar && reportedScrollbar->upper >= W && reportedScrollbar->lower > W / 2) {
        a = a.leftColumns(reportedScrollbar->lower);
        b = b.leftColumns(reportedScrollbar->lower);
    }
    return singledOut(a, b, from, to);
}


bool ProvenEngine::rowsTellTravel(std::int64_t from) const {
    if (!previous || from < 0) return false;
    const std::int64_t H = previous->height;
    std::int64_t W = previous->width;
    // Rows too few for the shifts below to say anything, nor for a join to rest on.
    if (H - from < 40) return false;
    if (reportedScrollbar && reportedScrollbar->upper >= W && reportedScrollbar->lower > W / 2) W = reportedScrollbar->lower;
    // Read in place: the foot of the last joined frame without the scroll bar's columns.
    const FrameRef foot = FrameRef(*previous).below(from).leftColumns(W);
    // Detail as the join samples it: every third row, in sixteen bands, a band textured where a
    // pixel differs from its first by more than 12. The join's tight look about a counted travel
    // takes it from 32 such samples that agree; an Up press more behind each Page Down than that
    // asks for costs the capture a press's glide a step. Rows that agree with themselves at other
    // shifts (block edges running down them, stripes) are ruled out below, not here.
    std::int64_t samples = 0;
    for (std::int64_t y = 0; y < foot.height; y += 3) {
        const std::uint8_t* r = foot.row(y);
        for (std::int64_t k = 0; k < 16; ++k) {
            const std::int64_t x0 = k * W / 16, x1 = (k + 1) * W / 16;
            if (x1 > x0 && px::bandTextured(r, x0, x1)) ++samples;
        }
    }
    if (samples < 32) return false;
    // A shift of three rows or more that lines the rows up with themselves is a rival the join
    // could not rule out. Shifts up to 48 rows cover the repeats of lines of text and stripes.
    const std::int64_t n = foot.height;
    for (std::int64_t d = 3; d <= std::min<std::int64_t>(n / 2, 48) && d < n - 16; ++d)
        if (shiftAgreement(foot, foot, d) >= 0.9) return false;
    // The join's own tight look about the counted travel, on the frame the step would show were
    // the page to go on below these rows as its last row does: where those rows alone cannot
    // single out the travel (rows of detail few and far between, each agreeing with blank rows
    // a few rows off), a page that brings little new below them leaves the join unproven.
    std::vector<std::uint8_t> moved(static_cast<std::size_t>(previous->width * H * 4));
    const std::size_t stride = static_cast<std::size_t>(previous->width) * 4;
    for (std::int64_t y = 0; y < H; ++y)
        std::memcpy(moved.data() + static_cast<std::size_t>(y) * stride, previous->row(std::min(y + from, H - 1)), stride);
    const CaptureFrame step{previous->width, H, SharedBytes(std::move(moved)), previous->colorSpace};
    const auto shown = travelNear(from, *previous, step, true);
    return shown && shown->isExact() && shown->rows == from;
}

namespace {
// Whether `b` shows the content of `a` standing where it stood: most of it agrees unshifted (a
// frame the page moved past the matcher's reach agrees with almost nothing), and no shift of a
// row or two either way lines it up better. The matcher takes a shift that small for standing
// still (a smooth scroll ends with rows that come one at a time, after the last join took its
// frame).
bool standsWhereItStood(const CaptureFrame& a, const CaptureFrame& b) {
    const double standing = ProvenEngine::shiftAgreement(a, b, 0);
    if (standing < 0.5) return false;
    for (std::int64_t d = 1; d <= 2; ++d)
        if (ProvenEngine::shiftAgreement(a, b, d) > standing || ProvenEngine::shiftAgreement(b, a, d) > standing) return false;
    return true;
}
} // namespace

void ProvenEngine::noteFinalFrame(const CaptureFrame& frame) {
    if (!box) return;
    const auto cut = frame.crop(*box);
    if (!cut) return;
    // A last screen other than the last join's is laid where that join stood only when the frames
    // show it standing there (its content changed in place): one that moved, by a travel the
    // matcher tells or by one it cannot (a row or two, or beyond its reach), would lay rows where
    // they do not belong.
    if (previous && !captureFramesEqual(*cut, *previous) && (frameOffset(*cut, *previous) || !standsWhereItStood(*previous, *cut))) return;
    lastScreen = LastScreen{documentTop, *cut};
    latest = frame;
}

std::int64_t ProvenEngine::undoSpringBack(const CaptureFrame& frame) {
    if (!box || !previous) return 0;
    const auto cut = frame.crop(*box);
    if (!cut || captureFramesEqual(*cut, *previous)) return 0;
    const auto offset = frameOffset(*cut, *previous);
    if (!offset || *offset >= previous->height) return 0;
    const std::int64_t t = *offset;
    if (assembler.outputRow(0) - t < previous->height) return 0;
    // springBackConfirmed
    const std::int64_t h = previous->height, W = previous->width;
    const std::uint32_t bg = px::at(previous->row(h - t), W / 2);
    for (std::int64_t i = h - t; i < h; ++i) {
        const std::uint8_t *p = previous->row(i), *c = cut->row(i);
        std::int64_t count = 0;
        for (std::int64_t x = 0; x < W; ++x) {
            if (reportedScrollbar && reportedScrollbar->contains(x)) continue;
            const std::uint32_t v = px::at(p, x);
            if (px::different(v, bg) && px::different(v, px::at(c, x))) ++count;
        }
        if (count * 100 > W) return 0;
    }
    assembler.trimTail(t, *cut);
    documentTop -= t;
    previous = *cut;
    latest = frame;
    return t;
}

// ---- Pure frame-pair checks ----

bool contentMovedBetween(const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B)) return false;
    const std::size_t bytes = static_cast<std::size_t>(A.width * A.height * 4);
    if (std::memcmp(A.pixels, B.pixels, bytes) == 0) return false;
    const CaptureFrame a = asCaptureFrame(A), b = asCaptureFrame(B);
    // Travel either way counts: the wheel's road to a page's top moves the content down, and a
    // terminal's sparse lines change too few pixels for the mean change below to see it.
    if (signedTravel(a, b)) return true;
    std::int64_t first = A.height, last = -1;
    for (std::int64_t r = 0; r < A.height; ++r)
        for (std::int64_t x = 0; x < A.width; x += 2)
            if (px::diff(px::at(A.row(r), x), px::at(B.row(r), x)) > 15) {
                first = std::min(first, r);
                last = r;
                break;
            }
    if (last - first < 40 || (last - first + 1) * 2 < A.height) return false;
    std::int64_t total = 0, samples = 0;
    for (std::int64_t r = 0; r < A.height; r += 4)
        for (std::int64_t x = 0; x < A.width; x += 4) {
            total += px::diff(px::at(A.row(r), x), px::at(B.row(r), x));
            ++samples;
        }
    return samples > 0 && static_cast<double>(total) / (765.0 * static_cast<double>(samples)) >= 0.01;
}

std::optional<std::int64_t> scrollOffsetBetween(const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B)) return std::nullopt;
    return signedTravel(asCaptureFrame(A), asCaptureFrame(B));
}

bool wideChange(const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B)) return false;
    const std::int64_t W = A.width, H = A.height;
    std::int64_t e = W, d = -1;
    for (std::int64_t x = 0; x < W; x += 4)
        for (std::int64_t y = 0; y < H; y += 6)
            if (px::different(px::at(A.row(y), x), px::at(B.row(y), x))) {
                e = std::min(e, x);
                d = std::max(d, x);
                break;
            }
    return d - e >= W * 55 / 100;
}

namespace {
// An edge column: different from both the pixels 2 columns left and right in at least 70 % of the sampled rows.
bool isEdgeColumn(const FrameRef& A, std::int64_t c) {
    if (!(1 < c && c < A.width - 2)) return false;
    std::int64_t sampled = 0, count = 0;
    for (std::int64_t y = 0; y < A.height; y += 3) {
        ++sampled;
        const std::uint8_t* row = A.row(y);
        const std::uint32_t p = px::at(row, c);
        if (px::different(p, px::at(row, c - 2)) && px::different(p, px::at(row, c + 2))) ++count;
    }
    return sampled > 0 && count * 10 >= sampled * 7;
}
} // namespace

std::optional<std::int64_t> findEdgeColumnForward(const FrameRef& A, std::int64_t from, std::int64_t to) {
    for (std::int64_t c = from; c < to; ++c)
        if (isEdgeColumn(A, c)) return c;
    return std::nullopt;
}
std::optional<std::int64_t> findEdgeColumnStepping(const FrameRef& A, std::int64_t from, std::int64_t end, std::int64_t step) {
    if (step == 0) return std::nullopt;
    for (std::int64_t c = from; step > 0 ? c < end : c > end; c += step)
        if (isEdgeColumn(A, c)) return c;
    return std::nullopt;
}

std::optional<Range> changedPaneColumn(const FrameRef& A, const FrameRef& B) {
    if (!A.sameSize(B) || A.height < 9) return std::nullopt;
    const std::int64_t W = A.width, H = A.height;
    const std::int64_t e = W < 256 ? 8 : W / 32;
    const std::int64_t n = (W + e - 1) / e;
    struct Band {
        std::int64_t changedRows = 0, steadyRows = 0, changedMin, steadyMin, changedMax = -1, steadyMax = -1;
    };
    std::vector<Band> bands(static_cast<std::size_t>(n), Band{0, 0, W, W, -1, -1});
    std::vector<char> changedHere(static_cast<std::size_t>(n)), steadyHere(static_cast<std::size_t>(n));
    for (std::int64_t y = 2; y < H; y += 2) {
        std::fill(changedHere.begin(), changedHere.end(), 0);
        std::fill(steadyHere.begin(), steadyHere.end(), 0);
        bool anyChanged = false;
        const std::uint8_t *a = A.row(y), *above = A.row(y - 2), *b = B.row(y);
        for (std::int64_t x = 0; x < W; x += 2) {
            Band& band = bands[static_cast<std::size_t>(x / e)];
            const std::uint32_t p = px::at(a, x);
            if (px::alike(p, px::at(b, x))) {
                if (px::different(p, px::at(above, x))) {
                    steadyHere[static_cast<std::size_t>(x / e)] = 1;
                    band.steadyMin = std::min(band.steadyMin, x);
                    band.steadyMax = std::max(band.steadyMax, x);
                }
            } else {
                changedHere[static_cast<std::size_t>(x / e)] = 1;
                anyChanged = true;
                band.changedMin = std::min(band.changedMin, x);
                band.changedMax = std::max(band.changedMax, x);
            }
        }
        if (!anyChanged) continue;
        for (std::int64_t k = 0; k < n; ++k) {
            if (changedHere[static_cast<std::size_t>(k)]) ++bands[static_cast<std::size_t>(k)].changedRows;
            else if (steadyHere[static_cast<std::size_t>(k)]) ++bands[static_cast<std::size_t>(k)].steadyRows;
        }
    }
    std::int64_t first = -1, last = -1;
    for (std::int64_t k = 0; k < n; ++k)
        if (bands[static_cast<std::size_t>(k)].changedRows >= 20) {
            if (first < 0) first = k;
            last = k;
        }
    if (first < 0) return std::nullopt;
    const std::int64_t mid = (bands[static_cast<std::size_t>(first)].changedMin + bands[static_cast<std::size_t>(last)].changedMax) / 2;
    auto steady = [&](std::int64_t k) {
        const Band& b = bands[static_cast<std::size_t>(k)];
        return b.steadyRows >= 20 && b.steadyRows >= b.changedRows * 20;
    };
    auto isChanged = [&](std::int64_t k) { return bands[static_cast<std::size_t>(k)].changedRows >= 20; };
    std::int64_t left = 0, right = W;
    for (std::int64_t k = n - 1; k >= 0; --k) {
        if (!steady(k) || bands[static_cast<std::size_t>(k)].steadyMax >= mid) continue;
        const std::int64_t sMax = bands[static_cast<std::size_t>(k)].steadyMax;
        if (auto x = findEdgeColumnForward(A, sMax + 1, mid)) {
            left = *x + 1;
        } else {
            std::int64_t c = bands[static_cast<std::size_t>(first)].changedMin;
            for (std::int64_t j = 0; j < n; ++j)
                if (isChanged(j) && bands[static_cast<std::size_t>(j)].changedMin > sMax) {
                    c = bands[static_cast<std::size_t>(j)].changedMin;
                    break;
                }
            left = (sMax + c + 1) / 2;
        }
        break;
    }
    for (std::int64_t k = 0; k < n; ++k) {
        if (!steady(k) || bands[static_cast<std::size_t>(k)].steadyMin <= mid) continue;
        const std::int64_t sMin = bands[static_cast<std::size_t>(k)].steadyMin;
        if (auto x = findEdgeColumnStepping(A, sMin - 1, mid, -1)) {
            right = *x;
        } else {
            std::int64_t c = bands[static_cast<std::size_t>(last)].changedMax;
            for (std::int64_t j = n - 1; j >= 0; --j)
                if (isChanged(j) && bands[static_cast<std::size_t>(j)].changedMax < sMin) {
                    c = bands[static_cast<std::size_t>(j)].changedMax;
                    break;
                }
            right = std::min(W, (c + sMin + 1) / 2);
        }
        break;
    }
    return Range{left, std::max(left + 1, right)};
}

} // namespace quillora::scrolling

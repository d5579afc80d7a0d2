// The image assembler.
#include "quillora/scrolling/ImageAssembler.h"

#include "quillora/scrolling/FrameMatching.h"

#include <cstring>

namespace quillora::scrolling {

namespace {
// Builds one long image from successive frames of a scrolling area. start lays the first frame,
// each placeSeam cuts back the laid strips to a seam row and appends the rest of the new frame,
// and render paints the header and strips into a bitmap. Strip starts and fullLength count from
// the first strip, while totalLength also includes the optional header. placeSeam relies on
// lastFrame ending exactly at fullLength, so whatever changes one must change the other, as
// trimTail does.
constexpr std::int64_t kPixelCap = 120000000;

std::int64_t alongLength(const CaptureFrame& f, ScrollAxis axis) { return axis == ScrollAxis::vertical ? f.height : f.width; }
std::int64_t acrossLength(const CaptureFrame& f, ScrollAxis axis) { return axis == ScrollAxis::vertical ? f.width : f.height; }

// The frame from along-position `from` on, `length` long.
std::optional<CaptureFrame> cutAlong(const CaptureFrame& f, ScrollAxis axis, std::int64_t from, std::int64_t length) {
    if (axis == ScrollAxis::vertical)
        return f.crop({0, static_cast<double>(from), static_cast<double>(f.width), static_cast<double>(length)});
    return f.crop({static_cast<double>(from), 0, static_cast<double>(length), static_cast<double>(f.height)});
}
} // namespace

ImageAssembler::ImageAssembler(ScrollAxis axis_, std::int64_t maxLength_, double scale_)
    : axis(axis_), maxLength(maxLength_), scale(scale_) {}

// Only the first call has an effect; once strips exist, later calls return without touching them.
void ImageAssembler::start(const CaptureFrame& frame) {
    if (!strips.empty()) return;
    viewportWidth = frame.width;
    viewportHeight = frame.height;
    strips = {CaptureStrip{frame, 0}};
    totalLength = fullLength = alongLength(frame, axis);
    lastFrame = frame;
    lastSkip = lastMovement = skipBeforeLast = 0;
    lastSeam.reset();
    header.reset();
    resetTracking();
    framesLaid = 1;
    // Must follow resetTracking, which clears this value.
    lastStripStart = 0;
}

// Accepts one header, after start and only if it is as wide across the axis as the viewport. Only
// totalLength grows: strip positions stay as they are and render shifts them by the header's
// length.
bool ImageAssembler::layHeader(const CaptureFrame& frame) {
    if (header || strips.empty() || alongLength(frame, axis) < 1 || frame.width < 1 ||
        acrossLength(frame, axis) != (axis == ScrollAxis::vertical ? viewportWidth : viewportHeight))
        return false;
    header = frame;
    totalLength += alongLength(frame, axis);
    return true;
}

std::int64_t ImageAssembler::outputRow(std::int64_t rows) const {
    return fullLength + rows + (header ? alongLength(*header, axis) : 0);
}

std::int64_t ImageAssembler::outputLimit() const {
    // For a vertical capture 2400 pixels wide the pixel cap allows 50000 rows, and a smaller
    // maxLength wins. The test avoids dividing by zero when no width is known.
    return viewportWidth > 0 ? std::min(maxLength, kPixelCap / viewportWidth) : maxLength;
}

std::int64_t ImageAssembler::minimumMovement() const {
    const std::int64_t L = axis == ScrollAxis::vertical ? viewportHeight : viewportWidth;
    return std::max(lastSkip, 15 * L / 100);
}

// Adds a frame whose content moved by t since lastFrame. Every refusal happens before a member is
// changed, so a thrown exception leaves the laid image as it was and the caller can try another
// frame.
void ImageAssembler::placeSeam(const CaptureFrame& frame, std::int64_t t, const std::optional<PinnedGrid>& grid,
                               bool allowNoOverlap, std::int64_t skip, bool chooseSeam) {
    const auto refuse = [] { throw FrameMatchException(FrameMatchError::noReliableMotion); };
    // 1.
    if (strips.empty() || frame.width != viewportWidth || frame.height != viewportHeight) refuse();
    const std::int64_t L = alongLength(frame, axis);
    if (t < 1 || t > L || (t == L && !allowNoOverlap)) refuse();
    // The overlap: the number of leading rows of this frame that are already laid. It is zero only
    // when t equals L, which the caller must allow explicitly.
    const std::int64_t E = L - t;
    if (fullLength < E) refuse();
    // 2. Seam row and reason.
    ScrollSeam::Choice choice;
    if (chooseSeam) choice = ScrollSeam::choose(frame, lastFrame, t, lastSkip, scale, axis);
    else choice = {skip, ScrollSeam::Reason::makeMoved(E / 2 - skip)};
    const std::int64_t s = choice.skip;
    // A skip that lies beyond the frame, or above its first row, is refused (guard).
    if (s < 0 || s >= L) refuse();
    // 3.
    const std::int64_t u = fullLength + s - E;
    // 4.
    std::optional<CaptureFrame> stripFrame = s <= 0 ? std::optional<CaptureFrame>(frame) : cutAlong(frame, axis, s, L - s);
    if (!stripFrame) refuse();
    const bool vertical = axis == ScrollAxis::vertical;
    // 5.
    if (grid && vertical) {
        // These copies must be taken here, because lastFrame is replaced in step 10.
        if (framesLaid == 1) firstFrame = lastFrame;
        if (framesLaid == 2) secondFrame = lastFrame;
    }
    // 6.
    truncateStrips(u);
    lastRepair.reset();
    // 7.
    if (grid && vertical) {
        pinnedAccumulator.add(*grid);
        // For the second frame this equals u, since fullLength is then still L.
        if (framesLaid == 1) firstSeamRow = s + t;
        trackPinned(frame, t, false);
    }
    // 8.
    const std::optional<std::int64_t> previousStripStart = lastStripStart;
    // The strip before is final now: it keeps its own rows only, not the frame it was cut from.
    if (!strips.empty()) strips.back().frame.pixels = strips.back().frame.pixels.compacted();
    strips.push_back({std::move(*stripFrame), u});
    lastStripStart = u;
    // Grows by the movement, not by the strip's length, because the strip also replaces overlap
    // rows that were just cut away.
    totalLength += t;
    fullLength += t;
    // 9.
    if (grid) tracksPinned = true;
    if (tracksPinned) {
        // Once a grid has been seen, the two frames before the newest are kept as well. The older
        // one has to be shifted first, or both would hold the same frame.
        beforeBeforeLast = beforeLast;
        beforeLast = lastFrame;
    }
    // 10.
    beforeLastStripStart = previousStripStart;
    movementBeforeLast = lastMovement;
    framesLaid += 1;
    skipBeforeLast = lastSkip;
    lastMovement = t;
    lastFrame = frame;
    lastSkip = s;
    lastSeam = choice;
}

// Cuts the laid strips to n rows by working from the end, which relies on starts being in order.
// With starts 0, 300 and 700 and n = 500, the third strip is dropped and the second keeps 200
// rows.
void ImageAssembler::truncateStrips(std::int64_t n) {
    while (!strips.empty()) {
        CaptureStrip& last = strips.back();
        if (last.start >= n) {
            strips.pop_back();
            continue;
        }
        const std::int64_t keep = n - last.start;
        if (keep >= alongLength(last.frame, axis)) return;
        if (auto cut = cutAlong(last.frame, axis, 0, keep)) {
            last.frame = std::move(*cut);
            last.frame.pixels = last.frame.pixels.compacted();
        }
        return;
    }
}

// Takes n rows off the end but never all of them. newLastFrame must end at the new last row,
// because the next placeSeam measures its overlap back from there. The movement history is zeroed,
// so minimumMovement falls back to 15 percent of the viewport.
void ImageAssembler::trimTail(std::int64_t n, const CaptureFrame& newLastFrame) {
    if (n < 1 || fullLength - n <= 0 || strips.empty()) return;
    fullLength -= n;
    totalLength -= n;
    truncateStrips(fullLength);
    lastFrame = newLastFrame;
    lastSkip = lastMovement = skipBeforeLast = 0;
    lastSeam.reset();
    lastRepair.reset();
}

// Forgets the tracking state but leaves strips, lengths, lastFrame and framesLaid alone, so it
// does not restart the capture by itself.
void ImageAssembler::resetTracking() {
    pinnedAccumulator = ScrollPinned::Accumulator{};
    tracksPinned = false;
    beforeLast.reset();
    beforeBeforeLast.reset();
    waiting.clear();
    lastStripStart.reset();
    beforeLastStripStart.reset();
    firstSeamRow = 0;
    firstScreen.reset();
    firstFrame.reset();
    secondFrame.reset();
    lastRepair.reset();
}

platform::RgbaImage ImageAssembler::render(std::int64_t maxPixels, bool capToLimit, std::int64_t extraRows) const {
    // 1.
    if (strips.empty()) throw FrameMatchException(FrameMatchError::noReliableMotion);
    const bool vertical = axis == ScrollAxis::vertical;
    // 2. W is the across size of the output.
    const std::int64_t W = acrossLength(strips.front().frame, axis);
    const std::int64_t limit = W > 0 ? std::min(maxLength, kPixelCap / W) : maxLength;
    // The caller's budget is replaced by the largest size the limit permits, which leaves the
    // length as the only deciding bound below.
    if (capToLimit) maxPixels = W * limit;
    // 3.
    if (!(W > 0 && totalLength > 0 && totalLength <= limit && W * totalLength <= maxPixels))
        throw FrameMatchException(FrameMatchError::outputLimitExceeded);
    // 4. The bitmap, with room for the caller's extra rows.
    platform::RgbaImage out;
    const std::int64_t outWidth = vertical ? W : totalLength;
    // The extra rows are added after the limit check and are not painted here; for a vertical
    // capture they lie below the content.
    const std::int64_t outHeight = (vertical ? totalLength : W) + std::max<std::int64_t>(0, extraRows);
    // Both sizes are converted to int next, so they are bounded first.
    if (outWidth > (1 << 30) || outHeight > (1 << 30)) throw FrameMatchException(FrameMatchError::outputLimitExceeded);
    try {
        out = platform::RgbaImage(static_cast<int>(outWidth), static_cast<int>(outHeight));
    } catch (const std::bad_alloc&) {
        throw FrameMatchException(FrameMatchError::outputLimitExceeded);
    }
    const std::int64_t stride = outWidth * 4;
    // 5. Header first, then every strip in laying order; later entries overwrite earlier ones.
    auto draw = [&](const CaptureFrame& f, std::int64_t at) {
        if (vertical) {
            const std::int64_t cols = std::min(f.width, outWidth);
            for (std::int64_t r = 0; r < f.height; ++r) {
                const std::int64_t y = at + r;
                // Strips may reach past the wanted length, so each row is clipped instead of
                // assuming that it fits the bitmap.
                if (y < 0 || y >= totalLength) continue;
                std::memcpy(out.pixels.data() + y * stride, f.row(r), static_cast<std::size_t>(cols * 4));
            }
        } else {
            const std::int64_t rows = std::min(f.height, W);
            // Clips the frame's columns to the output; x0 - at then skips the source columns that
            // fall before the left edge.
            const std::int64_t x0 = std::max<std::int64_t>(0, at), x1 = std::min(totalLength, at + f.width);
            if (x1 <= x0) return;
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(out.pixels.data() + r * stride + x0 * 4, f.row(r) + (x0 - at) * 4, static_cast<std::size_t>((x1 - x0) * 4));
        }
    };
    const std::int64_t headerLength = header ? alongLength(*header, axis) : 0;
    if (header) draw(*header, 0);
    for (const CaptureStrip& s : strips) draw(s.frame, headerLength + s.start);
    // 6. First screen.
    if (vertical && firstScreen) {
        const FirstScreen& fs = *firstScreen;
        const CaptureFrame& p = fs.pixels;
        for (std::int64_t j = 0; j < p.height; ++j) {
            const std::int64_t y = headerLength + fs.rowStart + j;
            if (y < 0 || y >= totalLength) break;
            // The region marks cells of 8 by 8 pixels, with rows counted from the first strip
            // without the header: rowStart 20 and j = 5 fall into cell row 3. Only marked cells
            // are copied, over the strips already drawn.
            const std::int64_t br = (fs.rowStart + j) / 8;
            if (br >= fs.region.rows) continue;
            for (std::int64_t k = 0; k < p.width && k < outWidth; ++k) {
                const std::int64_t bc = k / 8;
                if (bc >= fs.region.columns || !fs.region.at(br, bc)) continue;
                std::memcpy(out.pixels.data() + y * stride + k * 4, p.row(j) + k * 4, 4);
            }
        }
    }
    return out;
}

// Shortens the frame from its start along the axis. For n of zero or less the frame comes back
// whole.
std::optional<CaptureFrame> ImageAssembler::dropLeading(std::int64_t n, const CaptureFrame& frame, ScrollAxis axis) {
    if (n <= 0) return frame;
    return cutAlong(frame, axis, n, alongLength(frame, axis) - n);
}

} // namespace quillora::scrolling

// Kept frames, lively strips, the scroll-bar strip and bands.
#include "quillora/scrolling/ProvenEngine.h"

#include "Pixels.h"

#include <cstring>
#include <lz4.h>

namespace quillora::scrolling {

namespace {
// Packs kept frames into memory and back, thins their list, copies out pixel columns, and records
// which page rows show content instead of the scroll bar and which rows each band covers.
// compressKeptFrame writes a length header and one LZ4 block, which decompressKeptFrame checks and
// reads back. noteBarFree compares two overlapping frames and fills barFreeRows and barFreeStrip,
// which grow together. Colours with a px::diff of 12 or less count as equal there.
inline bool differs(std::uint32_t a, std::uint32_t b) { return px::diff(a, b) > 12; }
// The kept frame's data: the original byte count (8 bytes, little-endian), then one LZ4 block.
constexpr std::size_t kHeader = 8;
} // namespace

std::optional<KeptFrame> ProvenEngine::compressKeptFrame(std::int64_t top, std::int64_t height, const CaptureFrame& frame) {
    const std::size_t size = frame.pixels.size();
    // Checked before the casts to int below, because LZ4 takes its sizes as int and refuses longer
    // input.
    if (size == 0 || size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    // One scratch buffer per thread: the compressed bytes are copied out at their final size.
    thread_local std::vector<char> scratch;
    // LZ4's worst case for this size, so incompressible pixels still fit. The scratch buffer only
    // grows and stays at the largest bound its thread has needed.
    const std::size_t bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
    if (scratch.size() < bound) scratch.resize(bound);
    // Acceleration 2: screen content compresses well either way, and the bytes never leave the process.
    const int written = LZ4_compress_fast(reinterpret_cast<const char*>(frame.pixels.data()), scratch.data(), static_cast<int>(size),
                                          static_cast<int>(bound), 2);
    if (written <= 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(kHeader + static_cast<std::size_t>(written));
    const std::uint64_t n = size;
    // Shifting fixes the byte order whatever the host uses: a size of 1000 is written as 232, 3
    // and six zeros.
    for (std::size_t i = 0; i < kHeader; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    // Copied straight in (no zero fill first).
    out.insert(out.end(), scratch.data(), scratch.data() + written);
    return KeptFrame{top, height, SharedBytes(std::move(out))};
}

// Gives back the whole frame or nothing: a short header, a length out of range or a block that
// does not decode fully yields nullopt.
std::optional<std::vector<std::uint8_t>> decompressKeptFrame(const SharedBytes& data) {
    if (data.size() < kHeader) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kHeader; ++i) n |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    // The stored length decides the allocation below, so it is held to the same limits as in
    // compressKeptFrame first.
    if (n == 0 || n > static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    const int read = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data() + kHeader), reinterpret_cast<char*>(out.data()),
                                         static_cast<int>(data.size() - kHeader), static_cast<int>(n));
    // LZ4 returns a negative number for malformed data, and fewer bytes than n when header and
    // block disagree.
    if (read < 0 || static_cast<std::uint64_t>(read) != n) return std::nullopt;
    return out;
}

// Keeps indices 0, 2, 4 and so on, so five frames become three. The first frame survives, the last
// one only when the count is odd, and each further call doubles the spacing.
void ProvenEngine::thinKeptFrames(std::vector<KeptFrame>& frames) {
    std::vector<KeptFrame> kept;
    for (std::size_t i = 0; i < frames.size(); i += 2) kept.push_back(frames[i]);
    frames = std::move(kept);
}

// Copies the half-open column range row by row, so column x of row r ends up at r * (to - from) +
// (x - from). A range outside the frame gives an empty result, not an error.
SharedWords ProvenEngine::extractColumns(const FrameRef& frame, std::int64_t from, std::int64_t to) {
    std::vector<std::uint32_t> out;
    if (from < 0 || to > frame.width || from >= to) return SharedWords(std::move(out));
    out.reserve(static_cast<std::size_t>((to - from) * frame.height));
    for (std::int64_t r = 0; r < frame.height; ++r) {
        const std::uint8_t* row = frame.row(r);
        for (std::int64_t x = from; x < to; ++x) out.push_back(px::at(row, x));
    }
    return SharedWords(std::move(out));
}

void ProvenEngine::noteBarFree(const FrameRef& A, const FrameRef& B, std::int64_t t, std::int64_t top) {
    if (!reportedScrollbar) return;
    const std::int64_t lower = reportedScrollbar->lower, upper = reportedScrollbar->upper;
    const std::int64_t W = B.width, H = B.height;
    // lower must be above 0 because the flatness test below reads the pixel at lower - 1.
    if (W < upper || lower <= 0 || upper <= lower || !A.sameSize(B) || top < 0) return;
    const std::int64_t S = upper - lower;
    std::vector<bool>& rows = barFreeRows.edit();
    std::vector<std::uint32_t>& strip = barFreeStrip.edit();
    // Both grow to the same row count, one flag and S words per page row, so the pixels of page
    // row y start at y * S.
    if (static_cast<std::int64_t>(rows.size()) < top + H) {
        rows.resize(static_cast<std::size_t>(top + H), false);
        strip.resize(static_cast<std::size_t>((top + H) * S), 0);
    }
    const std::int64_t overlap = H - t;
    if (overlap <= 0) return;
    // filledBefore is a snapshot, so rows accepted in the second loop do not influence the rows
    // after them.
    std::vector<bool> usable(static_cast<std::size_t>(overlap), false), filledBefore(static_cast<std::size_t>(overlap), false);
    for (std::int64_t i = 0; i < overlap; ++i) {
        filledBefore[static_cast<std::size_t>(i)] = rows[static_cast<std::size_t>(top + i)];
        if (filledBefore[static_cast<std::size_t>(i)]) continue;
        const std::uint8_t *b = B.row(i), *a = A.row(i), *shifted = A.row(i + t);
        bool moved = true;
        // Row i of B shows the page row that A had at i + t, so a match means that the strip
        // scrolled along with the page.
        for (std::int64_t x = lower; x < upper && moved; ++x) moved = !differs(px::at(b, x), px::at(shifted, x));
        if (!moved) continue;
        bool changedInPlace = false;
        for (std::int64_t x = lower; x < upper && !changedInPlace; ++x) changedInPlace = differs(px::at(b, x), px::at(a, x));
        // Matching the shifted row is not enough on a plain stretch, where the unshifted row
        // matches too. A change in place settles it.
        if (changedInPlace) {
            usable[static_cast<std::size_t>(i)] = true;
            continue;
        }
        // Without such a change, the row counts only if the whole strip has the colour of the
        // pixel just left of it.
        const std::uint32_t left = px::at(b, lower - 1);
        bool flat = true;
        for (std::int64_t x = lower; x < upper && flat; ++x) flat = !differs(px::at(b, x), left);
        usable[static_cast<std::size_t>(i)] = flat;
    }
    for (std::int64_t i = 0; i < overlap; ++i) {
        if (!usable[static_cast<std::size_t>(i)]) continue;
        bool all = true;
        // A row needs its neighbours up to four rows away to be usable or already filled, clipped
        // at the ends of the overlap. One bad row 10 therefore also holds back rows 6 to 9 and 11
        // to 14.
        for (std::int64_t j = std::max<std::int64_t>(0, i - 4); j <= std::min(overlap - 1, i + 4) && all; ++j)
            all = usable[static_cast<std::size_t>(j)] || filledBefore[static_cast<std::size_t>(j)];
        if (!all) continue;
        rows[static_cast<std::size_t>(top + i)] = true;
        const std::uint8_t* b = B.row(i);
        for (std::int64_t k = 0; k < S; ++k) strip[static_cast<std::size_t>((top + i) * S + k)] = px::at(b, lower + k);
    }
}

// Ends the band at p where the new one takes over, then opens the band at p + t. With p = 0, t =
// 300, H = 1000 and s = l = 500, the entry at 0 ends at row 800 and the entry at 300 runs from 500
// to 1000, which is the same page row 800.
void ProvenEngine::noteBands(std::int64_t p, std::int64_t t, std::int64_t H, std::int64_t s, std::int64_t l) {
    auto& map = bands.edit();
    auto it = map.find(p);
    const std::int64_t low = it != map.end() ? it->second.lower : 0;
    const std::int64_t high = std::min(t + l, H);
    // Guards: an inverted range (a seam above the start of the earlier band) leaves that entry as it was.
    if (low <= high) map[p] = Range{low, high};
    // With t = 0 both writes share one key, and this one wins.
    if (s <= H && s >= 0) map[p + t] = Range{s, H};
}

} // namespace quillora::scrolling

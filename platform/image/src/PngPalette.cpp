/*
 * Finds out whether an image has few enough colours for a palette, builds that palette and turns
 * pixels into indices. Each band of rows fills its own set, the sets are then merged into one
 * final order, and only after that can rows be indexed. Collecting and indexing take their pixel
 * keys through the same mask, so a key met while indexing is one the merge has seen. Bands share
 * just a stop flag.
 */
#include "PngPalette.h"

#include "PngRows.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillora::platform::detail {

// Old keys may stay in their slots, because a negative index alone marks a slot as empty.
void ColourSet::clear() {
    slotIndex_.fill(-1);
    count_ = 0;
}

bool ColourSet::add(std::uint32_t key) {
    unsigned slot = slotOf(key);
    while (slotIndex_[slot] >= 0) {
        if (slotKeys_[slot] == key) return true;
        slot = (slot + 1) & (kSlots - 1);
    }
    // Tested after the probe, so a full set still accepts a colour it already holds. At most 256
    // of the 512 slots fill, so the probe always meets an empty one.
    if (count_ == kPaletteSize) return false;
    slotKeys_[slot] = key;
    slotIndex_[slot] = static_cast<std::int16_t>(count_);
    keys_[count_++] = key;
    return true;
}

// Probing does not stop at an empty slot, so the key must have been added before.
std::uint8_t ColourSet::indexOf(std::uint32_t key) const {
    unsigned slot = slotOf(key);
    while (slotKeys_[slot] != key || slotIndex_[slot] < 0) slot = (slot + 1) & (kSlots - 1);
    return static_cast<std::uint8_t>(slotIndex_[slot]);
}

namespace {

// The first x at or after `x` whose pixel is not `key`. Text ends its runs within a pixel or two,
// interface areas after hundreds: the next pixels are compared one by one, and a run that goes on
// past them is skipped four pixels to a compare.
inline int endOfRun(const std::uint8_t* row, int x, int width, std::uint32_t key, std::uint32_t mask) {
    for (const int near = std::min(width, x + 4); x < near; ++x)
        if (pixelKey(row + std::size_t(x) * 4, mask) != key) return x;
#ifdef __SSE2__
    const __m128i keys = _mm_set1_epi32(static_cast<int>(key));
    const __m128i masks = _mm_set1_epi32(static_cast<int>(mask));
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t(x) * 4)), masks);
        // Four mask bits per pixel: if only the first two pixels match, `same` is 0x00ff, the
        // lowest clear bit is 8, and 8 >> 2 gives pixel 2.
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(pixels, keys)));
        if (same != 0xffffu) return x + (__builtin_ctz(~same) >> 2);
    }
#endif
    while (x < width && pixelKey(row + std::size_t(x) * 4, mask) == key) ++x;
    return x;
}

} // namespace

bool collectColours(const RgbaView& v, int first, int end, ColourSet& set, std::atomic<bool>& tooMany,
                    std::uint8_t* sameAsAbove) {
    const std::uint32_t mask = keyMaskOf(v);
    const std::size_t rowBytes = std::size_t(v.width) * 4;
    for (int y = first; y < end; ++y) {
        // Relaxed order is enough, as the flag guards no other data.
        if (tooMany.load(std::memory_order_relaxed)) return false;
        const std::uint8_t* row = v.data + v.stride * y;
        // A row equal to the one above brings no colour of its own; the encoder copies its indices.
        if (y > first && std::memcmp(row, row - v.stride, rowBytes) == 0) {
            // Other rows' flags are left as they were, so the array has to start zeroed.
            if (sameAsAbove) sameAsAbove[y] = 1;
            continue;
        }
        for (int x = 0; x < v.width;) {
            const std::uint32_t key = pixelKey(row + std::size_t(x) * 4, mask);
            if (!set.add(key)) {
                tooMany.store(true, std::memory_order_relaxed);
                return false;
            }
            x = endOfRun(row, x + 1, v.width, key, mask);
        }
    }
    return true;
}

bool mergePalette(const RgbaView& v, const std::vector<ColourSet>& bands, Palette& out) {
    ColourSet all;
    for (const auto& band : bands)
        for (int i = 0; i < band.size(); ++i)
            if (!all.add(band.key(i))) return false;
    const int r = v.bgra ? 2 : 0, b = v.bgra ? 0 : 2;
    // An opaque image counts as 255 whatever its fourth byte holds, which leaves tRNS empty.
    auto alphaOf = [&](std::uint32_t key) { return v.opaque ? 255u : key >> 24; };
    std::vector<std::uint32_t> keys(all.size());
    for (int i = 0; i < all.size(); ++i) keys[i] = all.key(i);
    // Alphas 255, 128, 255 become 128, 255, 255, so tRNS needs one byte. Stability keeps
    // first-appearance order within both groups.
    std::stable_partition(keys.begin(), keys.end(), [&](std::uint32_t k) { return alphaOf(k) != 255; });
    out.index.clear();
    out.plte.clear();
    out.trns.clear();
    for (std::uint32_t k : keys) {
        out.index.add(k);
        const std::uint8_t bytes[4] = {std::uint8_t(k), std::uint8_t(k >> 8), std::uint8_t(k >> 16), std::uint8_t(k >> 24)};
        // With `bgra`, key 0xff102030 splits into 30 20 10 ff and is stored as 10 20 30.
        out.plte.insert(out.plte.end(), {bytes[r], bytes[1], bytes[b]});
        if (alphaOf(k) != 255) out.trns.push_back(static_cast<std::uint8_t>(alphaOf(k)));
    }
    return true;
}

void indexRow(const RgbaView& v, int y, const ColourSet& index, std::uint8_t* dst) {
    const std::uint32_t mask = keyMaskOf(v);
    const std::uint8_t* row = v.data + v.stride * y;
    for (int x = 0; x < v.width;) {
        const std::uint32_t key = pixelKey(row + std::size_t(x) * 4, mask);
        const int end = endOfRun(row, x + 1, v.width, key, mask);
        const std::uint8_t i = index.indexOf(key);
        if (end - x > 16) {
            std::memset(dst + x, i, std::size_t(end - x));
        } else {
            for (int k = x; k < end; ++k) dst[k] = i;
        }
        x = end;
    }
}

} // namespace quillora::platform::detail

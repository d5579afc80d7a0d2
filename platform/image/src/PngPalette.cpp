#include "PngPalette.h"

#include "PngRows.h"

#include <algorithm>

namespace quillora::platform::detail {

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
    if (count_ == kPaletteSize) return false;
    slotKeys_[slot] = key;
    slotIndex_[slot] = static_cast<std::int16_t>(count_);
    keys_[count_++] = key;
    return true;
}

std::uint8_t ColourSet::indexOf(std::uint32_t key) const {
    unsigned slot = slotOf(key);
    while (slotKeys_[slot] != key || slotIndex_[slot] < 0) slot = (slot + 1) & (kSlots - 1);
    return static_cast<std::uint8_t>(slotIndex_[slot]);
}

bool collectColours(const RgbaView& v, int first, int end, ColourSet& set, std::atomic<bool>& tooMany) {
    const std::uint32_t mask = keyMaskOf(v);
    for (int y = first; y < end; ++y) {
        if (tooMany.load(std::memory_order_relaxed)) return false;
        const std::uint8_t* p = v.data + v.stride * y;
        // Screens repeat the pixel to the left most of the time: only changes reach the table.
        std::uint32_t last = ~pixelKey(p, mask);
        for (int x = 0; x < v.width; ++x, p += 4) {
            const std::uint32_t key = pixelKey(p, mask);
            if (key == last) continue;
            last = key;
            if (!set.add(key)) {
                tooMany.store(true, std::memory_order_relaxed);
                return false;
            }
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
    auto alphaOf = [&](std::uint32_t key) { return v.opaque ? 255u : key >> 24; };
    std::vector<std::uint32_t> keys(all.size());
    for (int i = 0; i < all.size(); ++i) keys[i] = all.key(i);
    std::stable_partition(keys.begin(), keys.end(), [&](std::uint32_t k) { return alphaOf(k) != 255; });
    out.index.clear();
    out.plte.clear();
    out.trns.clear();
    for (std::uint32_t k : keys) {
        out.index.add(k);
        const std::uint8_t bytes[4] = {std::uint8_t(k), std::uint8_t(k >> 8), std::uint8_t(k >> 16), std::uint8_t(k >> 24)};
        out.plte.insert(out.plte.end(), {bytes[r], bytes[1], bytes[b]});
        if (alphaOf(k) != 255) out.trns.push_back(static_cast<std::uint8_t>(alphaOf(k)));
    }
    return true;
}

void indexRow(const RgbaView& v, int y, const ColourSet& index, std::uint8_t* dst) {
    const std::uint32_t mask = keyMaskOf(v);
    const std::uint8_t* p = v.data + v.stride * y;
    std::uint32_t last = ~pixelKey(p, mask);
    std::uint8_t lastIndex = 0;
    for (int x = 0; x < v.width; ++x, p += 4) {
        const std::uint32_t key = pixelKey(p, mask);
        if (key != last) {
            last = key;
            lastIndex = index.indexOf(key);
        }
        dst[x] = lastIndex;
    }
}

} // namespace quillora::platform::detail

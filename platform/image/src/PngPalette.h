#pragma once
// Few-colour images (screens of text and UI, diagrams, annotated captures) are written with a
// palette: one byte a pixel instead of three or four, which deflates several times smaller and
// faster. The colours are counted per band of rows in parallel, stopping as soon as a band or
// the whole image has more than a palette holds.
#include "quillora/platform/RgbaImage.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quillora::platform::detail {

constexpr int kPaletteSize = 256;

// Up to kPaletteSize distinct pixel keys in order of first appearance, with a small open hash
// table for lookups.
class ColourSet {
public:
    ColourSet() { clear(); }
    void clear();
    // False once the set would need more than kPaletteSize colours (the key is not added).
    bool add(std::uint32_t key);
    // The index of a key that is in the set.
    std::uint8_t indexOf(std::uint32_t key) const;
    int size() const { return count_; }
    std::uint32_t key(int i) const { return keys_[i]; }

private:
    static constexpr int kSlots = 512;
    static unsigned slotOf(std::uint32_t key) { return (key * 2654435761u) >> 23; }
    std::array<std::uint32_t, kSlots> slotKeys_{};
    std::array<std::int16_t, kSlots> slotIndex_{}; // -1: empty
    std::array<std::uint32_t, kPaletteSize> keys_{};
    int count_ = 0;
};

// Adds the colours of rows [first, end) to `set`. Returns false (and sets `tooMany`) when they
// do not fit; gives up early once `tooMany` is set by anyone. Each run of equal pixels is looked
// up once, and a row whose bytes equal the row above is skipped whole and marked in
// `sameAsAbove` (indexed by row, when given), so the encoder copies its indices instead of
// finding them again.
bool collectColours(const RgbaView& v, int first, int end, ColourSet& set, std::atomic<bool>& tooMany,
                    std::uint8_t* sameAsAbove = nullptr);

// The palette of an image: the bands' colours merged in band order (so the file never depends
// on the number of workers), colours with transparency first so tRNS stays short.
struct Palette {
    ColourSet index;
    std::vector<std::uint8_t> plte; // RGB triples
    std::vector<std::uint8_t> trns; // alpha of the first entries; empty when all are opaque
};

// Builds the palette from the bands' sets; false when together they hold too many colours.
bool mergePalette(const RgbaView& v, const std::vector<ColourSet>& bands, Palette& out);

// Writes the palette index of each pixel of row y.
void indexRow(const RgbaView& v, int y, const ColourSet& index, std::uint8_t* dst);

} // namespace quillora::platform::detail

#pragma once
// The animator's barcode: four rows of 24 cells (frame counter, monotonic microseconds in two
// halves, and a check row), so a decoded frame says which animator frame it shows and when that
// frame was drawn.
#include <array>
#include <cstdint>
#include <optional>

#include <QImage>

namespace recordingtest {

inline constexpr int kRows = 4, kColumns = 24, kCell = 16, kOriginX = 16, kOriginY = 16;
inline constexpr int kFlashX = 420, kFlashY = 16, kFlashW = 120, kFlashH = 64;

inline std::array<std::uint32_t, kRows> barcodeCells(std::uint32_t counter, std::uint64_t micros) {
    std::array<std::uint32_t, kRows> rows{};
    rows[0] = counter & 0xffffff;
    rows[1] = static_cast<std::uint32_t>(micros & 0xffffff);
    rows[2] = static_cast<std::uint32_t>((micros >> 24) & 0xffffff);
    rows[3] = (rows[0] ^ rows[1] ^ rows[2] ^ 0x5a5a5a) & 0xffffff;
    return rows;
}

struct Barcode {
    std::uint32_t counter = 0;
    std::uint64_t micros = 0;
};

// Reads the barcode whose top-left cell starts at (x, y) of the image; none when the check fails.
inline std::optional<Barcode> readBarcode(const QImage& image, int x = kOriginX, int y = kOriginY) {
    std::array<std::uint32_t, kRows> rows{};
    for (int row = 0; row < kRows; ++row)
        for (int col = 0; col < kColumns; ++col) {
            const int px = x + col * kCell + kCell / 2, py = y + row * kCell + kCell / 2;
            if (px >= image.width() || py >= image.height()) return std::nullopt;
            if (qGray(image.pixel(px, py)) > 128) rows[row] |= 1u << col;
        }
    if (((rows[0] ^ rows[1] ^ rows[2] ^ 0x5a5a5a) & 0xffffff) != rows[3]) return std::nullopt;
    return Barcode{rows[0], (static_cast<std::uint64_t>(rows[2]) << 24) | rows[1]};
}

} // namespace recordingtest

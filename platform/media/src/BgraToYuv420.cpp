#include "BgraToYuv420.h"

namespace quillora::media::detail {

namespace {

// BT.709 in studio range (Y 16–235, Cb/Cr 16–240) in 15-bit fixed point; each chroma row sums to 0
// so greys stay exactly neutral.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13073, kVB = -1319;
static_assert(kUR + kUG + kUB == 0 && kVR + kVG + kVB == 0);

inline std::uint8_t luma(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((kYR * p[2] + kYG * p[1] + kYB * p[0] + (16 << 15) + (1 << 14)) >> 15);
}

// Two source rows into two luma rows and one row of each chroma plane. Plain loops the compiler
// vectorises; built for AVX2 too and picked when the processor has it.
__attribute__((target_clones("avx2", "default"))) void rowPair(const std::uint8_t* __restrict top,
                                                                const std::uint8_t* __restrict bottom, int pairs,
                                                                std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                                                                std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
    for (int x = 0; x < pairs; ++x) {
        const std::uint8_t* a = top + 8 * x;
        const std::uint8_t* b = bottom + 8 * x;
        y0[2 * x] = luma(a);
        y0[2 * x + 1] = luma(a + 4);
        y1[2 * x] = luma(b);
        y1[2 * x + 1] = luma(b + 4);
        const int r = a[2] + a[6] + b[2] + b[6], g = a[1] + a[5] + b[1] + b[5], bl = a[0] + a[4] + b[0] + b[4];
        u[x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * bl + (128 << 17) + (1 << 16)) >> 17);
        v[x] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * bl + (128 << 17) + (1 << 16)) >> 17);
    }
}

} // namespace

void bgraToYuv420(const std::uint8_t* bgra, size_t stride, int width, int height, const YuvPlanes& out) {
    for (int y = 0; y + 1 < height; y += 2) {
        rowPair(bgra + stride * y, bgra + stride * (y + 1), width / 2, out.y + out.yStride * y, out.y + out.yStride * (y + 1),
                out.u + out.uStride * (y / 2), out.v + out.vStride * (y / 2));
    }
}

} // namespace quillora::media::detail

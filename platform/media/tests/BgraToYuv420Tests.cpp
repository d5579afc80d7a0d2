// The live encoder's colour conversion against the BT.709 studio-range formulas, evaluated in
// floating point.
#include "../src/BgraToYuv420.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using quillora::media::detail::bgraToYuv420;
using quillora::media::detail::YuvPlanes;

namespace {

// Checks the converter in two ways: a table of flat colours with hand-written expected values, and
// a random picture compared sample by sample with a floating-point reference. Both tests have
// bgraToYuv420 write into the vectors of a Planes object through the pointers from out(). The
// random test then feeds the same source pixels to reference() and keeps the largest error of each
// plane.
struct Yuv {
    double y, u, v;
};

// The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring each colour difference to
// ±0.5 of full scale. Pure blue has luma 18.41, so y is 31.8, u is 240 and v is 117.7.
Yuv reference(double r, double g, double b) {
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / 1.8556 / 255, 128 + 224 * (r - luma) / 1.5748 / 255};
}

struct Planes {
    int width, height;
    std::vector<std::uint8_t> y, u, v;
    // Width and height must be even: the halves are integer divisions, so an odd last column or
    // row would get no chroma sample.
    Planes(int w, int h) : width(w), height(h), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(size_t(w / 2) * (h / 2)) {}
    // The pointers lead into this object's vectors, so it must outlive their use.
    YuvPlanes out() { return {y.data(), u.data(), v.data(), size_t(width), size_t(width / 2), size_t(width / 2)}; }
};

struct ColourCase {
    const char* name;
    std::uint8_t r, g, b;
    int y, u, v;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ColourCase.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class KnownColours : public ::testing::TestWithParam<ColourCase> {};

} // namespace

TEST_P(KnownColours, LandOnTheirStudioRangeValues) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> bgra(4 * 4 * 2);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = c.b;
        bgra[i + 1] = c.g;
        bgra[i + 2] = c.r;
        bgra[i + 3] = 0x5a; // the fourth byte is undefined on screen and never read
    }
    // Eight luma samples but only two of each chroma, one per 2 × 2 block.
    Planes p(4, 2);
    bgraToYuv420(bgra.data(), 16, 4, 2, p.out());
    for (auto y : p.y) EXPECT_EQ(y, c.y);
    for (auto u : p.u) EXPECT_EQ(u, c.u);
    for (auto v : p.v) EXPECT_EQ(v, c.v);
}

INSTANTIATE_TEST_SUITE_P(Bt709, KnownColours,
                         ::testing::Values(ColourCase{"black", 0, 0, 0, 16, 128, 128},
                                           ColourCase{"white", 255, 255, 255, 235, 128, 128},
                                           ColourCase{"grey", 128, 128, 128, 126, 128, 128},
                                           ColourCase{"red", 255, 0, 0, 63, 102, 240},
                                           ColourCase{"green", 0, 255, 0, 173, 42, 26},
                                           ColourCase{"blue", 0, 0, 255, 32, 240, 118}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BgraToYuv420, EveryPixelOfARandomPictureWithPaddedRowsIsTheFormulaRounded) {
    // The width is no multiple of 4, 8 or 16, so a loop taking pixels in such groups has a
    // remainder to handle.
    const int w = 70, h = 36;
    const size_t stride = w * 4 + 24; // rows with room after them, as a wider buffer would have
    std::vector<std::uint8_t> bgra(stride * h, 0xee);
    // The fixed seed gives the same picture on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w * 4; ++x) bgra[stride * row + x] = static_cast<std::uint8_t>(random());
    Planes p(w, h);
    bgraToYuv420(bgra.data(), stride, w, h, p.out());
    // Channel c is the byte order in memory: 0 blue, 1 green, 2 red.
    auto at = [&](int x, int y, int c) { return double(bgra[stride * y + 4 * x + c]); };
    double worstY = 0, worstU = 0, worstV = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            worstY = std::max(worstY, std::abs(p.y[size_t(y) * w + x] - reference(at(x, y, 2), at(x, y, 1), at(x, y, 0)).y));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            // A chroma sample stands for its 2 × 2 block.
            double r = 0, g = 0, b = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    // The formula is linear, so averaging the colours first equals averaging the
                    // four exact chroma values.
                    r += at(2 * x + dx, 2 * y + dy, 2) / 4;
                    g += at(2 * x + dx, 2 * y + dy, 1) / 4;
                    b += at(2 * x + dx, 2 * y + dy, 0) / 4;
                }
            const Yuv ref = reference(r, g, b);
            worstU = std::max(worstU, std::abs(p.u[size_t(y) * (w / 2) + x] - ref.u));
            worstV = std::max(worstV, std::abs(p.v[size_t(y) * (w / 2) + x] - ref.v));
        }
    // Correct rounding is off by at most 0.5; the extra 0.01 allows for near ties. For an exact
    // 100.3, 100 passes and 101 fails.
    EXPECT_LE(worstY, 0.51);
    EXPECT_LE(worstU, 0.51);
    EXPECT_LE(worstV, 0.51);
}

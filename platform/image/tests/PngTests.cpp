#include "quillora/platform/PngCodec.h"

#include <gtest/gtest.h>
#include <cstring>
#include <png.h>
#include <random>

using namespace quillora::platform;

namespace {

// Decodes with libpng's own reader, so the encoder is checked against an independent decoder.
RgbaImage decodeWithLibpng(const std::vector<std::uint8_t>& bytes) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
    img.format = PNG_FORMAT_RGBA;
    RgbaImage out(static_cast<int>(img.width), static_cast<int>(img.height));
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr));
    return out;
}

RgbaImage pattern(int w, int h, bool opaque, unsigned seed) {
    RgbaImage img(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.row(y) + x * 4;
            bool noisy = (x / 7 + y / 5) % 3 == 0;
            p[0] = static_cast<std::uint8_t>(noisy ? rng() : x);
            p[1] = static_cast<std::uint8_t>(noisy ? rng() : y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = opaque ? 255 : static_cast<std::uint8_t>(rng());
        }
    return img;
}

} // namespace

struct PngCase {
    int width, height;
    bool opaque;
    unsigned threads;
};

// A failing row names itself in the log.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.width << "x" << c.height << (c.opaque ? " opaque" : " with alpha") << " on " << c.threads << " threads"; }

class PngRoundTrip : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngRoundTrip, LibpngReadsBackTheSamePixels) {
    const auto c = GetParam();
    RgbaImage img = pattern(c.width, c.height, c.opaque, 7);
    auto bytes = encodePng(img, {.threads = c.threads});
    EXPECT_EQ(decodeWithLibpng(bytes), img);
    EXPECT_EQ(decodePng(bytes.data(), bytes.size()), img);
    auto info = readPngInfo(bytes.data(), bytes.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngRoundTrip,
                         ::testing::Values(PngCase{1, 1, true, 1}, PngCase{1, 1, false, 4}, PngCase{3, 200, true, 8},
                                           PngCase{257, 31, false, 2}, PngCase{640, 481, true, 0},
                                           PngCase{333, 1000, false, 3}));

TEST(PngEncoder, SwapsBgraAndForcesOpaqueFromAGrab) {
    // X11 delivers BGRX with an undefined fourth byte.
    std::vector<std::uint8_t> bgrx = {10, 20, 30, 0, 40, 50, 60, 77};
    RgbaView v{bgrx.data(), 2, 1, 8, true, true};
    auto out = decodePng(encodePng(v).data(), encodePng(v).size());
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));
}

// Screen grabs of every width, so the vector packing of BGRX rows and its scalar tail both
// meet each case; the bytes written never depend on the number of workers.
TEST(PngEncoder, PacksGrabRowsOfEveryWidthTheSameWithAnyWorkerCount) {
    for (int width = 1; width <= 37; ++width) {
        const int height = 70;
        std::vector<std::uint8_t> bgrx(std::size_t(width) * height * 4);
        for (std::size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = std::uint8_t(i * 7 + i / 13);
        RgbaView v{bgrx.data(), width, height, std::size_t(width) * 4, true, true};
        const auto one = encodePng(v, {.threads = 1});
        EXPECT_EQ(encodePng(v, {.threads = 5}), one) << width;
        const auto out = decodePng(one.data(), one.size());
        ASSERT_EQ(out.width, width);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* s = bgrx.data() + (std::size_t(y) * width + x) * 4;
                const std::uint8_t* d = out.pixels.data() + (std::size_t(y) * width + x) * 4;
                ASSERT_EQ(d[0], s[2]) << width << " " << x << "," << y;
                ASSERT_EQ(d[1], s[1]);
                ASSERT_EQ(d[2], s[0]);
                ASSERT_EQ(d[3], 255);
            }
    }
}

// Rows repeating the row above (flat areas of a screen) round-trip like any other.
TEST(PngEncoder, RepeatedRowsRoundTrip) {
    RgbaImage img = pattern(50, 120, true, 3);
    for (int y = 40; y < 90; ++y) std::memcpy(img.row(y), img.row(39), img.stride());
    const auto bytes = encodePng(img);
    EXPECT_EQ(decodeWithLibpng(bytes), img);
}

TEST(PngEncoder, WritesDensityWhenAsked) {
    RgbaImage img = pattern(4, 4, true, 1);
    auto bytes = encodePng(img, {.pixelsPerMetre = 5669});
    std::string s(bytes.begin(), bytes.end());
    EXPECT_NE(s.find("pHYs"), std::string::npos);
    EXPECT_EQ(decodeWithLibpng(bytes), img);
}

TEST(PngEncoder, RefusesEmptyImage) {
    RgbaImage empty;
    EXPECT_THROW(encodePng(empty), PngError);
}

TEST(PngDecoder, RefusesGarbageTruncationAndOversize) {
    std::vector<std::uint8_t> junk(100, 0x42);
    EXPECT_THROW(decodePng(junk.data(), junk.size()), PngError);
    auto bytes = encodePng(pattern(64, 64, true, 3));
    EXPECT_THROW(decodePng(bytes.data(), bytes.size() / 2), PngError);
    EXPECT_THROW(decodePng(bytes.data(), bytes.size(), 64 * 63), PngError);
    EXPECT_NO_THROW(decodePng(bytes.data(), bytes.size(), 64 * 64));
}

// Reduced decodes: size rule, averaging, orientation, JPEG scaling and refusal of bad input.
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/PngCodec.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace quillora::platform;

namespace {

// A smooth picture: red follows x, green follows y, blue is fixed.
RgbaImage gradient(int w, int h) {
    // Rows and columns are scaled so that the first is 0 and the last is 255. In a picture 400
    // wide, x = 200 gives 200 * 255 / 399 = 127 and x = 399 gives 255.
    RgbaImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.row(y) + x * 4;
            // The divisor is kept at 1 or more, so a picture one pixel wide or high does not
            // divide by zero; its single column or row is then 0.
            p[0] = std::uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = std::uint8_t(y * 255 / std::max(1, h - 1));
            p[2] = 90;
            p[3] = 255;
        }
    return img;
}

// Four quadrants of distinct colours, so a turned or mirrored image shows where each went.
RgbaImage quadrants(int w, int h) {
    RgbaImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.row(y) + x * 4;
            // Red alone tells right from left and green alone tells bottom from top, so two
            // channels of one pixel name its source quadrant: black is top-left, red top-right,
            // green bottom-left, white bottom-right.
            const bool right = x >= w / 2, bottom = y >= h / 2;
            p[0] = right ? 255 : 0;
            p[1] = bottom ? 255 : 0;
            p[2] = right && bottom ? 255 : 0;
            p[3] = 255;
        }
    return img;
}

// Keeps the alpha channel even where each pixel is opaque, so tests built on this take the decode
// with alpha; the opaque layouts are compared with it in a test of their own.
std::vector<std::uint8_t> bytesOf(const RgbaImage& image) { return encodePng(image, {.dropOpaqueAlpha = false}); }

// A TIFF block holding only the orientation tag, as EXIF carries it.
std::vector<std::uint8_t> exifOrientation(int orientation) {
    // Little-endian ("II", 42), with the first directory at offset 8. It has one entry: tag 0x0112
    // (orientation), type 3 (a 16-bit number), count 1, the value in the low byte of its four-byte
    // field. The last four zeros say that no other directory follows. That makes 26 bytes, which
    // both the PNG and the JPEG wrapper measure with size().
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
}

std::vector<std::uint8_t> withPngExif(std::vector<std::uint8_t> png, int orientation) {
    const auto tiff = exifOrientation(orientation);
    std::vector<std::uint8_t> chunk;
    // A PNG chunk's length counts its data only, not the type or the CRC: 26 here, written high
    // byte first as 00 00 00 1a.
    const std::uint32_t length = std::uint32_t(tiff.size());
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(length >> shift));
    for (char c : std::string("eXIf")) chunk.push_back(std::uint8_t(c));
    chunk.insert(chunk.end(), tiff.begin(), tiff.end());
    // The CRC covers the type and the data but not the length, hence the four bytes skipped. It
    // has to be computed before its own bytes are appended.
    const std::uint32_t crc = std::uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(crc >> shift));
    // The signature takes 8 bytes and IHDR 4 + 4 + 13 + 4 = 25, so offset 33 is the first place
    // another chunk may stand.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end()); // after the signature and IHDR
    return png;
}

// Quality 95 without chroma subsampling keeps colours close to the source, which the small
// tolerances of the tests rely on. Without an orientation the file carries no EXIF segment at all.
std::vector<std::uint8_t> jpegOf(const RgbaImage& image, std::optional<int> orientation = std::nullopt) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The zero pitch tells TurboJPEG that rows are packed at width * 4 bytes. With `out` null the
    // library allocates the buffer itself, so it is copied and then released with tjFree.
    EXPECT_EQ(tjCompress2(tj, image.pixels.data(), image.width, 0, image.height, TJPF_RGBA, &out, &size, TJSAMP_444, 95, 0),
              0);
    std::vector<std::uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    if (orientation) {
        auto tiff = exifOrientation(*orientation);
        std::vector<std::uint8_t> app1{0xFF, 0xE1};
        // Unlike a PNG chunk's length, a JPEG segment's length counts its own two bytes: 2 + 6 for
        // "Exif" and two zeros + 26 of TIFF = 34. The FF E1 marker is not counted.
        const size_t length = 2 + 6 + tiff.size();
        app1.push_back(std::uint8_t(length >> 8));
        app1.push_back(std::uint8_t(length & 255));
        for (char c : std::string("Exif")) app1.push_back(std::uint8_t(c));
        app1.push_back(0);
        app1.push_back(0);
        app1.insert(app1.end(), tiff.begin(), tiff.end());
        // The segment goes right after the two-byte start-of-image marker, ahead of whatever the
        // encoder wrote first.
        bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
    }
    return bytes;
}

const std::uint8_t* px(const RgbaImage& image, int x, int y) { return image.row(y) + size_t(x) * 4; }

} // namespace

struct SizeCase {
    int width, height, maxPixelSize, expectedWidth, expectedHeight;
};

// A failing row names itself in the log.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height << " at most " << c.maxPixelSize; }

class ThumbnailSize : public ::testing::TestWithParam<SizeCase> {};

// The longer side is capped, proportions kept, never enlarged.
TEST_P(ThumbnailSize, PngAndJpeg) {
    const auto c = GetParam();
    const RgbaImage source = gradient(c.width, c.height);
    for (const auto& bytes : {bytesOf(source), jpegOf(source)}) {
        auto thumb = decodeImageThumbnail(bytes.data(), bytes.size(), c.maxPixelSize);
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb->width, c.expectedWidth);
        EXPECT_EQ(thumb->height, c.expectedHeight);
    }
}

// The shorter side follows the longer one's scale: 1000x10 at most 100 is divided by 10 and keeps
// a height of 1, and 640x480 at most 512 is divided by 1.25, so a block is not a whole number of
// pixels. A limit equal to the longer side, or above it, leaves the size alone.
INSTANTIATE_TEST_SUITE_P(Rule, ThumbnailSize,
                         ::testing::Values(SizeCase{400, 300, 100, 100, 75}, SizeCase{300, 400, 100, 75, 100},
                                           SizeCase{400, 300, 400, 400, 300}, SizeCase{400, 300, 5000, 400, 300},
                                           SizeCase{1000, 10, 100, 100, 1}, SizeCase{640, 480, 512, 512, 384}));

// An opaque PNG (RGB, or a palette for few colours) is reduced from RGB rows; the result equals
// the alpha-weighted reduction of the same pixels stored with an alpha channel, block sizes odd
// and even, images smaller than the limit included.
TEST(ImageThumbnail, OpaquePngsReduceAsTheSamePixelsWithAlphaDo) {
    RgbaImage noisy(357, 211), few(300, 200);
    std::uint32_t state = 12345;
    for (int y = 0; y < noisy.height; ++y)
        for (int x = 0; x < noisy.width; ++x) {
            // A linear congruential step whose unsigned overflow wraps by definition, so the noise
            // is the same on each run. Colours come from the high bytes, as the low bits of such a
            // sequence repeat soon.
            state = state * 1103515245u + 12345u;
            auto* p = noisy.row(y) + x * 4;
            p[0] = std::uint8_t(state >> 24), p[1] = std::uint8_t(state >> 16), p[2] = std::uint8_t(x ^ y), p[3] = 255;
        }
    for (int y = 0; y < few.height; ++y)
        for (int x = 0; x < few.width; ++x) {
            auto* p = few.row(y) + x * 4;
            p[0] = std::uint8_t((x / 7) * 40), p[1] = std::uint8_t((y / 5) * 30), p[2] = 200, p[3] = 255;
        }
    for (const RgbaImage* image : {&noisy, &few})
        for (int limit : {1, 7, 64, 100, 357}) {
            const auto withAlpha = encodePng(*image, {.dropOpaqueAlpha = false});
            const auto opaque = encodePng(*image, {.dropOpaqueAlpha = true});
            // Offset 25 is IHDR's colour type: 8 bytes of signature, 8 of chunk length and type, 8
            // of width and height, 1 of bit depth. Type 6 is RGBA; without this check both files
            // could take the same path and the comparison would prove nothing.
            ASSERT_NE(opaque[25], 6) << "the opaque file must carry no alpha channel";
            auto expected = decodeImageThumbnail(withAlpha.data(), withAlpha.size(), limit);
            auto actual = decodeImageThumbnail(opaque.data(), opaque.size(), limit);
            ASSERT_TRUE(expected && actual);
            // Equality is exact, with no tolerance: where each alpha is 255 the weights cancel, so
            // both reductions must also round alike.
            EXPECT_EQ(*actual, *expected) << image->width << "x" << image->height << " at most " << limit;
        }
}

// Each reduced pixel is the mean of the block it stands for.
TEST(ImageThumbnail, ReducedPixelsAreBlockMeans) {
    const RgbaImage source = gradient(400, 300);
    const auto bytes = bytesOf(source);
    auto thumb = decodeImageThumbnail(bytes.data(), bytes.size(), 100);
    ASSERT_TRUE(thumb);
    // 400x300 to 100x75 makes blocks of exactly 4x4 pixels, and the last pair checks the
    // bottom-right block. For x = 50 the source columns 200 to 203 hold red 127, 128, 129 and 129,
    // a mean of 128.25; the tolerance of 1 leaves the rounding to the decoder.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{50, 37}, std::pair{99, 74}}) {
        double r = 0, g = 0;
        for (int sy = y * 4; sy < y * 4 + 4; ++sy)
            for (int sx = x * 4; sx < x * 4 + 4; ++sx) r += px(source, sx, sy)[0], g += px(source, sx, sy)[1];
        EXPECT_NEAR(px(*thumb, x, y)[0], r / 16, 1);
        EXPECT_NEAR(px(*thumb, x, y)[1], g / 16, 1);
        EXPECT_EQ(px(*thumb, x, y)[2], 90);
        EXPECT_EQ(px(*thumb, x, y)[3], 255);
    }
    // Not reduced: the pixels themselves.
    auto same = decodeImageThumbnail(bytes.data(), bytes.size(), 400);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, source);
}

// A clear pixel adds no colour to the mean, only transparency.
TEST(ImageThumbnail, ColoursAreWeightedByAlpha) {
    RgbaImage source(2, 1);
    // A plain mean would give about 128 in both red and green. Weighted by alpha, red is 255 * 255
    // / 255 = 255 and green is 0, while alpha itself is the plain mean, 127.5, which may round
    // either way.
    const std::uint8_t red[4] = {255, 0, 0, 255}, clearGreen[4] = {0, 255, 0, 0};
    std::memcpy(source.row(0), red, 4);
    std::memcpy(source.row(0) + 4, clearGreen, 4);
    const auto bytes = bytesOf(source);
    auto thumb = decodeImageThumbnail(bytes.data(), bytes.size(), 1);
    ASSERT_TRUE(thumb);
    ASSERT_EQ(thumb->width, 1);
    EXPECT_EQ(px(*thumb, 0, 0)[0], 255);
    EXPECT_EQ(px(*thumb, 0, 0)[1], 0);
    EXPECT_NEAR(px(*thumb, 0, 0)[3], 128, 1);
}

struct OrientationCase {
    int orientation;
    // Which source quadrant colour lands in the result's top-left corner: (right, bottom).
    bool right, bottom;
    // True for orientations 5 to 8, which swap width and height.
    bool turns;
};

// A failing row names itself in the log.
void PrintTo(const OrientationCase& c, std::ostream* os) { *os << "orientation " << c.orientation; }

class ThumbnailOrientation : public ::testing::TestWithParam<OrientationCase> {};

// The EXIF orientation is applied: the thumbnail is upright.
TEST_P(ThumbnailOrientation, PngExifAndJpegApp1) {
    const auto c = GetParam();
    // The sides differ, so a missing swap of width and height shows in the size as well as in the
    // corner colour.
    const RgbaImage source = quadrants(80, 40);
    for (bool jpeg : {false, true}) {
        const auto bytes = jpeg ? jpegOf(source, c.orientation) : withPngExif(bytesOf(source), c.orientation);
        auto info = readImageInfo(bytes.data(), bytes.size());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->orientation, c.orientation);
        // The limit is far above 80, so nothing is reduced and only the orientation changes the
        // picture.
        auto thumb = decodeImageThumbnail(bytes.data(), bytes.size(), 1000);
        ASSERT_TRUE(thumb) << (jpeg ? "jpeg" : "png");
        EXPECT_EQ(thumb->width, c.turns ? 40 : 80);
        EXPECT_EQ(thumb->height, c.turns ? 80 : 40);
        EXPECT_EQ(info->uprightWidth(), thumb->width);
        // Two pixels in from both edges lies well inside a quadrant, away from the colour borders
        // that JPEG blurs. Orientation 6, for example, brings the source's bottom-left quadrant
        // here: red 0, green 255.
        const std::uint8_t* corner = px(*thumb, 2, 2);
        EXPECT_NEAR(corner[0], c.right ? 255 : 0, 8) << "orientation " << c.orientation << (jpeg ? " jpeg" : " png");
        EXPECT_NEAR(corner[1], c.bottom ? 255 : 0, 8) << "orientation " << c.orientation << (jpeg ? " jpeg" : " png");
    }
}

INSTANTIATE_TEST_SUITE_P(Exif, ThumbnailOrientation,
                         ::testing::Values(OrientationCase{1, false, false, false}, OrientationCase{2, true, false, false},
                                           OrientationCase{3, true, true, false}, OrientationCase{4, false, true, false},
                                           OrientationCase{5, false, false, true}, OrientationCase{6, false, true, true},
                                           OrientationCase{7, true, true, true}, OrientationCase{8, true, false, true}));

// A large JPEG is decoded at a DCT scale near the thumbnail, then averaged to its size.
TEST(ImageThumbnail, JpegReducesToTheAskedSize) {
    const RgbaImage source = gradient(1600, 1200);
    const auto bytes = jpegOf(source);
    auto info = readImageInfo(bytes.data(), bytes.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, ImageFormat::jpeg);
    EXPECT_EQ(info->width, 1600);
    auto thumb = decodeImageThumbnail(bytes.data(), bytes.size(), 300);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 300);
    EXPECT_EQ(thumb->height, 225);
    // The centre of the thumbnail stands for source columns around 800 of 1600, where red is about
    // 127; the tolerance covers JPEG loss and both steps of the reduction.
    EXPECT_NEAR(px(*thumb, 150, 112)[0], 128, 6);
    EXPECT_NEAR(px(*thumb, 150, 112)[1], 128, 6);
}

// What is no image, or a damaged one, gives none; so does a file that is not there.
TEST(ImageThumbnail, RefusesWhatItCannotRead) {
    const std::string text = "not an image at all";
    EXPECT_FALSE(readImageInfo(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_FALSE(decodeImageThumbnail(text, 100));
    auto png = bytesOf(gradient(64, 64));
    // The file is still whole here, so the limit of 0 alone is the reason for refusal; the cut
    // comes afterwards.
    EXPECT_FALSE(decodeImageThumbnail(png.data(), png.size(), 0));
    png.resize(png.size() / 2);
    EXPECT_FALSE(decodeImageThumbnail(png.data(), png.size(), 32)) << "truncated PNG";
    auto jpeg = jpegOf(gradient(64, 64));
    // Twenty bytes end inside the headers, before any pixel data.
    jpeg.resize(20);
    EXPECT_FALSE(decodeImageThumbnail(jpeg.data(), jpeg.size(), 32)) << "truncated JPEG";
    EXPECT_FALSE(decodeImageThumbnailFile("/nonexistent/quillora/capture.png", 100));
}

TEST(ImageThumbnail, ReadsFiles) {
    // The process id keeps test processes running at the same time from writing each other's file.
    const auto path = std::filesystem::temp_directory_path() / ("quillora-thumb-" + std::to_string(::getpid()) + ".png");
    const auto bytes = bytesOf(gradient(120, 60));
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the decode opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    auto thumb = decodeImageThumbnailFile(path, 60);
    // Removed before the assertion, which returns from the test on failure and would leave the
    // file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 60);
    EXPECT_EQ(thumb->height, 30);
}

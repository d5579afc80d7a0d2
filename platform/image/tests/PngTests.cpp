#include "quillora/platform/PngCodec.h"

#include "../src/PngRows.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <png.h>
#include <random>
#include <thread>
#include <atomic>
#include <sys/mman.h>
#include <sys/shm.h>
#include <zlib.h>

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

// The file's image data inflated by zlib's own inflate, which checks the stream's blocks and its
// Adler-32 trailer; fails the test unless the stream ends exactly where the data does.
std::vector<std::uint8_t> inflateWithZlib(const std::vector<std::uint8_t>& png) {
    std::vector<std::uint8_t> idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) | (size_t(png[at + 2]) << 8) | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &png[at + 8], &png[at + 8] + length);
        at += 12 + length;
    }
    std::vector<std::uint8_t> raw(size_t(64) << 20);
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = idat.data();
    zs.avail_in = static_cast<uInt>(idat.size());
    zs.next_out = raw.data();
    zs.avail_out = static_cast<uInt>(raw.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
    raw.resize(zs.total_out);
    inflateEnd(&zs);
    return raw;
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
        // A capture's encode (igzip) of the same rows decodes to the same pixels.
        const auto quick = encodePng(v, {.threads = 5, .effort = PngEffort::quick});
        EXPECT_EQ(decodePng(quick.data(), quick.size()), decodePng(one.data(), one.size())) << width;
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

namespace {

// Content kinds as screens hold them.
RgbaImage flatScreen(int w, int h) {
    RgbaImage img(w, h);
    for (size_t i = 0; i < img.pixels.size(); i += 4) img.pixels[i] = 245, img.pixels[i + 1] = 245, img.pixels[i + 2] = 247, img.pixels[i + 3] = 255;
    return img;
}

// Dark marks in short runs on a light background, a few greys of anti-aliasing between them.
RgbaImage textScreen(int w, int h) {
    RgbaImage img = flatScreen(w, h);
    std::mt19937 rng(5);
    for (int y = 0; y < h; ++y) {
        if (y % 18 < 4 || y % 18 > 14) continue;
        for (int x = 8; x < w - 8; ++x) {
            if ((x / 6 + y / 18) % 9 == 0 || rng() % 3) continue;
            const std::uint8_t v = static_cast<std::uint8_t>(20 + (rng() % 6) * 40);
            std::uint8_t* p = img.row(y) + x * 4;
            p[0] = p[1] = p[2] = v;
        }
    }
    return img;
}

// Interface panels in hundreds of flat colours with text: too many colours for a palette, but
// most filtered bytes are zero.
RgbaImage panelScreen(int w, int h) {
    RgbaImage img = textScreen(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            if (p[0] != 245) continue;
            const int panel = (x / 8) + (y / 40) * 97;
            p[0] = static_cast<std::uint8_t>(panel), p[1] = static_cast<std::uint8_t>(panel >> 8), p[2] = 200;
        }
    return img;
}

// Smooth shading with sensor-like noise.
RgbaImage photoLike(int w, int h) {
    RgbaImage img(w, h);
    std::mt19937 rng(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            p[0] = static_cast<std::uint8_t>((x * 255) / w + rng() % 9);
            p[1] = static_cast<std::uint8_t>((y * 255) / h + rng() % 9);
            p[2] = static_cast<std::uint8_t>(((x + y) * 127) / (w + h) + rng() % 9);
            p[3] = 255;
        }
    return img;
}

// Noise in every channel: nothing to match, so the deflaters fall back to stored blocks.
RgbaImage noiseScreen(int w, int h) {
    RgbaImage img(w, h);
    std::mt19937 rng(11);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        const auto v = rng();
        img.pixels[i] = static_cast<std::uint8_t>(v), img.pixels[i + 1] = static_cast<std::uint8_t>(v >> 8);
        img.pixels[i + 2] = static_cast<std::uint8_t>(v >> 16), img.pixels[i + 3] = 255;
    }
    return img;
}

// A window cut-out: an opaque body of panels and text with a soft translucent shadow around it.
RgbaImage shadowedWindow(int w, int h) {
    RgbaImage img = panelScreen(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            const int edge = std::min({x, y, w - 1 - x, h - 1 - y});
            if (edge < 24) p[0] = p[1] = p[2] = 0, p[3] = static_cast<std::uint8_t>(edge * 6 + (x + y) % 5);
        }
    return img;
}

// Few colours, some translucent: a palette with transparency.
RgbaImage translucentMarks(int w, int h) {
    RgbaImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + x * 4;
            const int kind = (x / 10 + y / 10) % 4;
            p[0] = static_cast<std::uint8_t>(kind * 60), p[1] = 30, p[2] = 200;
            p[3] = kind == 0 ? 0 : kind == 1 ? 128 : 255;
        }
    return img;
}

enum class Effort { cheapest, strong, fast };

struct ContentCase {
    const char* name;
    RgbaImage (*make)(int, int);
    PngEncodeReport::Layout layout;
    Effort effort; // what most strips get
    // The largest quick (igzip) file as a share of the thorough (zlib) one. igzip's one-candidate
    // matcher finds the short repeats of a small tiled pattern rather than its period, so such
    // a pattern costs several times the thorough file's few bytes.
    double quickSizeLimit = 1.25;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

} // namespace

class PngContent : public ::testing::TestWithParam<ContentCase> {};

// Each kind of content decodes to the same pixels through both decoders, is written in the
// layout that suits it, and gets the deflate effort that pays for it: the least where nothing
// changes, more for text and interface panels (unless the encode is a quick one), a fast level
// for photos.
TEST_P(PngContent, RoundTripsInItsLayoutWithTheEffortThatPays) {
    const ContentCase& c = GetParam();
    const RgbaImage img = c.make(700, 900);
    PngEncodeReport report;
    const auto bytes = encodePng(img, {}, &report);
    EXPECT_EQ(decodeWithLibpng(bytes), img);
    EXPECT_EQ(decodePng(bytes.data(), bytes.size()), img);
    EXPECT_EQ(report.layout, c.layout);
    ASSERT_FALSE(report.stripLevels.empty());
    auto typicalOf = [](std::vector<int> levels) {
        std::sort(levels.begin(), levels.end());
        return levels[levels.size() / 2];
    };
    const int typical = typicalOf(report.stripLevels);
    switch (c.effort) {
    case Effort::cheapest: EXPECT_LE(typical, 2); break;
    case Effort::strong: EXPECT_GE(typical, 5); break;
    case Effort::fast: EXPECT_TRUE(typical >= 2 && typical <= 4) << typical; break;
    }
    EXPECT_EQ(report.deflater, PngEncodeReport::Deflater::zlib);
    // A quick encode (a capture's) deflates with igzip: the same layout and pixels through both
    // decoders, one stream that zlib's inflate reads to its end (the strips joined at their sync
    // flushes, the last one ending it) holding the same filtered rows' length, and bytes that do
    // not depend on the number of workers.
    PngEncodeReport quick;
    const auto fast = encodePng(img, {.threads = 1, .effort = PngEffort::quick}, &quick);
    EXPECT_EQ(decodeWithLibpng(fast), img);
    EXPECT_EQ(decodePng(fast.data(), fast.size()), img);
    EXPECT_EQ(quick.layout, c.layout);
    EXPECT_EQ(quick.deflater, PngEncodeReport::Deflater::igzip);
    EXPECT_GT(quick.stripLevels.size(), 1u) << "the strips' joins are not exercised";
    EXPECT_EQ(inflateWithZlib(fast).size(), inflateWithZlib(bytes).size());
    for (unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(encodePng(img, {.threads = threads, .effort = PngEffort::quick}), fast) << threads;
    // Its size stays within the case's bound of the thorough encode's.
    EXPECT_LE(double(fast.size()), double(bytes.size()) * c.quickSizeLimit + 1024) << fast.size() << " vs " << bytes.size();
    // A forced level wins over the content's choice and the pixels stay the same.
    PngEncodeReport forced;
    const auto strongest = encodePng(img, {.level = 9}, &forced);
    EXPECT_EQ(decodePng(strongest.data(), strongest.size()), img);
    EXPECT_TRUE(std::all_of(forced.stripLevels.begin(), forced.stripLevels.end(), [](int l) { return l == 9; }));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PngContent,
    ::testing::Values(ContentCase{"flat", flatScreen, PngEncodeReport::Layout::indexed, Effort::cheapest},
                      ContentCase{"text", textScreen, PngEncodeReport::Layout::indexed, Effort::strong},
                      ContentCase{"panels", panelScreen, PngEncodeReport::Layout::rgb, Effort::strong},
                      ContentCase{"photo", photoLike, PngEncodeReport::Layout::rgb, Effort::fast},
                      ContentCase{"noise", noiseScreen, PngEncodeReport::Layout::rgb, Effort::fast},
                      ContentCase{"shadowed window", shadowedWindow, PngEncodeReport::Layout::rgba, Effort::strong},
                      ContentCase{"translucent marks", translucentMarks, PngEncodeReport::Layout::indexed, Effort::strong, 4.0}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// The palette holds up to 256 colours; one more and the file is RGB. Both decode exactly.
TEST(PngEncoder, UsesAPaletteUpToItsLastEntry) {
    for (int colours : {1, 2, 255, 256, 257, 300}) {
        RgbaImage img(64, 40);
        for (int i = 0; i < 64 * 40; ++i) {
            const int c = i % colours;
            img.pixels[i * 4] = static_cast<std::uint8_t>(c), img.pixels[i * 4 + 1] = static_cast<std::uint8_t>(c >> 8);
            img.pixels[i * 4 + 2] = 7, img.pixels[i * 4 + 3] = 255;
        }
        PngEncodeReport report;
        const auto bytes = encodePng(img, {}, &report);
        EXPECT_EQ(report.layout, colours <= 256 ? PngEncodeReport::Layout::indexed : PngEncodeReport::Layout::rgb) << colours;
        if (colours <= 256) {
            EXPECT_EQ(report.colours, colours);
        }
        EXPECT_EQ(decodeWithLibpng(bytes), img) << colours;
        EXPECT_EQ(decodePng(bytes.data(), bytes.size()), img) << colours;
        PngEncodeReport plain;
        const auto rgb = encodePng(img, {.palette = false}, &plain);
        EXPECT_EQ(plain.layout, PngEncodeReport::Layout::rgb);
        EXPECT_EQ(decodePng(rgb.data(), rgb.size()), img);
    }
}

// A grab's fourth byte is undefined: pixels that differ only there are one palette colour, and
// the colours found in different bands of rows come out in the same order whatever the number
// of workers.
TEST(PngEncoder, PaletteOfAGrabIgnoresItsUndefinedByteAndNeverDependsOnWorkers) {
    const int w = 300, h = 600;
    std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4);
    std::mt19937 rng(2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgrx[(std::size_t(y) * w + x) * 4];
            const int c = (y / 50) * 3 + (x / 100); // new colours appear band after band
            p[0] = static_cast<std::uint8_t>(c * 10), p[1] = static_cast<std::uint8_t>(255 - c), p[2] = 40;
            p[3] = static_cast<std::uint8_t>(rng());
        }
    const RgbaView view{bgrx.data(), w, h, std::size_t(w) * 4, true, true};
    PngEncodeReport report;
    const auto one = encodePng(view, {.threads = 1}, &report);
    EXPECT_EQ(report.layout, PngEncodeReport::Layout::indexed);
    EXPECT_EQ(report.colours, 36);
    for (unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(encodePng(view, {.threads = threads}), one) << threads;
    const RgbaImage out = decodePng(one.data(), one.size());
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 5) {
            const std::uint8_t* s = &bgrx[(std::size_t(y) * w + x) * 4];
            const std::uint8_t* d = out.row(y) + x * 4;
            ASSERT_EQ((std::array<int, 4>{d[0], d[1], d[2], d[3]}), (std::array<int, 4>{s[2], s[1], s[0], 255})) << x << "," << y;
        }
}

TEST(PngEncoder, RefusesALevelOutOfRange) {
    const RgbaImage img = flatScreen(4, 4);
    EXPECT_THROW(encodePng(img, {.level = 10}), PngError);
    EXPECT_THROW(encodePng(img, {.level = -1}), PngError);
}

// A capture's encode leaves the workers' buffers for the next image; they go once the encoder
// has been idle, and an ordinary encode keeps nothing.
TEST(PngEncoder, KeepsItsScratchWhenAskedUntilIdleThenFreesIt) {
    const RgbaImage img = photoLike(400, 300);
    releaseIdlePngScratch(std::chrono::seconds(0)); // what an earlier test left
    const auto first = encodePng(img, {.threads = 2});
    EXPECT_EQ(keptPngScratchBytes(), 0u);
    EXPECT_EQ(encodePng(img, {.threads = 2, .keepScratch = true}), first);
    EXPECT_GT(keptPngScratchBytes(), 0u);
    EXPECT_FALSE(releaseIdlePngScratch(std::chrono::hours(1))) << "released before it was idle long enough";
    EXPECT_EQ(encodePng(img, {.threads = 2, .keepScratch = true}), first) << "reused scratch changes nothing";
    EXPECT_TRUE(releaseIdlePngScratch(std::chrono::seconds(0)));
    EXPECT_EQ(keptPngScratchBytes(), 0u);
    EXPECT_FALSE(releaseIdlePngScratch(std::chrono::seconds(0))) << "nothing is left to free";
    EXPECT_EQ(encodePng(img, {.threads = 2}), first);
}

// The strips' checksum against zlib's, at lengths around its 32-byte blocks and its reduction
// every 5552 bytes, on the bytes that make its sums largest (all 0xff) and on noise; the chunks'
// CRC-32 against zlib's on the same bytes.
TEST(PngEncoder, StripChecksumMatchesZlibAtEveryLength) {
    std::vector<std::uint8_t> noise(200000), full(200000, 0xff);
    std::mt19937 rng(4);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    for (const auto* bytes : {&noise, &full})
        for (std::size_t size : {0, 1, 31, 32, 33, 63, 64, 65, 5551, 5552, 5553, 5568, 11104, 11105, 65536, 199999, 200000}) {
            const uLong expected = adler32(1, bytes->data(), static_cast<uInt>(size));
            ASSERT_EQ(quillora::platform::detail::adler32Of(bytes->data(), size), expected)
                << size << (bytes == &full ? " bytes of 0xff" : " bytes of noise");
            // The chunks' CRC-32 as well.
            ASSERT_EQ(quillora::platform::detail::crc32Of(bytes->data(), size), crc32(0, bytes->data(), static_cast<uInt>(size)))
                << size << (bytes == &full ? " bytes of 0xff" : " bytes of noise");
        }
}

// Encodes running at once (a capture while the clipboard gets another picture, or the editor
// saves) share the kept scratch without mixing their strips, igzip and zlib encodes taking turns
// with the same workers' buffers.
TEST(PngEncoder, ConcurrentEncodesKeepingScratchEachWriteTheirOwnImage) {
    const RgbaImage photo = photoLike(300, 700), text = textScreen(500, 400);
    // Bytes that differ are told apart from pictures that differ, so a failure says which it is.
    std::atomic<int> wrong{0}, wrongPictures{0};
    auto encodeMany = [&](const RgbaImage& img, PngEffort effort) {
        const auto expected = encodePng(img, {.threads = 3, .effort = effort});
        for (int i = 0; i < 12; ++i) {
            const auto got = encodePng(img, {.threads = 3, .effort = effort, .keepScratch = true});
            if (got == expected) continue;
            ++wrong;
            try {
                if (!(decodePng(got.data(), got.size()) == img)) ++wrongPictures;
            } catch (const std::exception&) {
                ++wrongPictures;
            }
        }
    };
    std::thread a(encodeMany, std::cref(photo), PngEffort::thorough);
    std::thread b(encodeMany, std::cref(text), PngEffort::quick);
    std::thread c(encodeMany, std::cref(photo), PngEffort::quick);
    c.join();
    a.join();
    b.join();
    EXPECT_EQ(wrongPictures.load(), 0) << "encodes that kept scratch wrote another picture";
    EXPECT_EQ(wrong.load(), 0) << "encodes that kept scratch wrote other bytes for the same picture";
    releaseIdlePngScratch(std::chrono::seconds(0));
}

namespace {

// The five filters and the choice among them byte by byte, as the PNG format defines them: the
// reference the encoder's vector code must match exactly.
std::vector<std::uint8_t> filteredByDefinition(const std::vector<std::uint8_t>& cur, const std::vector<std::uint8_t>& prev, int bpp) {
    const size_t n = cur.size();
    // A row equal to the one above takes Up without a comparison (all zeros; nothing beats it).
    if (cur == prev) {
        std::vector<std::uint8_t> out(n + 1, 0);
        out[0] = 2;
        return out;
    }
    std::vector<std::uint8_t> rows[5];
    long sums[5] = {};
    for (int f = 0; f < 5; ++f) {
        rows[f].resize(n);
        for (size_t i = 0; i < n; ++i) {
            const int x = cur[i], a = i >= size_t(bpp) ? cur[i - bpp] : 0, b = prev[i], c = i >= size_t(bpp) ? prev[i - bpp] : 0;
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
            const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
            rows[f][i] = static_cast<std::uint8_t>(x - predicted[f]);
            sums[f] += std::min<int>(rows[f][i], 256 - rows[f][i]);
        }
    }
    int best = 1;
    for (int f : {2, 3, 4, 0})
        if (sums[f] < sums[best]) best = f;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(best)};
    out.insert(out.end(), rows[best].begin(), rows[best].end());
    return out;
}

struct RowKind {
    const char* name;
    std::uint8_t (*byte)(std::mt19937&, size_t i);
};

void PrintTo(const RowKind& k, std::ostream* os) { *os << k.name; }

} // namespace

class FilterRows : public ::testing::TestWithParam<RowKind> {};

// Rows of every length up to a few vector widths and every pixel size the encoder writes, so
// the vector loop, its scalar tail and the first pixel all meet each kind of content: the
// filtered row (type byte and residuals) is the one the definition gives, and so is the zero count.
TEST_P(FilterRows, MatchTheFiltersByDefinition) {
    std::mt19937 rng(21);
    for (int bpp : {1, 3, 4})
        for (size_t bytes = size_t(bpp); bytes <= 200; bytes += size_t(bpp)) {
            std::vector<std::uint8_t> cur(bytes), prev(bytes), out(bytes + 1), scratch(bytes * 3);
            for (size_t i = 0; i < bytes; ++i) cur[i] = GetParam().byte(rng, i), prev[i] = GetParam().byte(rng, i + 7);
            const size_t zeros = detail::filterRow(cur.data(), prev.data(), bytes, bpp, out.data(), scratch.data());
            const auto expected = filteredByDefinition(cur, prev, bpp);
            ASSERT_EQ(out, expected) << "bpp " << bpp << ", " << bytes << " bytes";
            ASSERT_EQ(zeros, size_t(std::count(expected.begin() + 1, expected.end(), 0))) << "bpp " << bpp << ", " << bytes << " bytes";
        }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FilterRows,
    ::testing::Values(RowKind{"noise", [](std::mt19937& r, size_t) { return std::uint8_t(r()); }},
                      // Only 0 and 255: the largest Paeth distances, where |a + b - 2c| passes 255.
                      RowKind{"extremes", [](std::mt19937& r, size_t) { return std::uint8_t(r() % 2 ? 255 : 0); }},
                      RowKind{"near ties", [](std::mt19937& r, size_t) { return std::uint8_t(120 + r() % 3); }},
                      RowKind{"gradient", [](std::mt19937& r, size_t i) { return std::uint8_t(i * 3 + r() % 2); }}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A grab segment new to the process: System V shared memory, as the X server's grab segments
// are, whose pages this process has not mapped yet. Mapped at once per strip (a call the kernel
// may refuse, then the rows fault in as before), it is read to the same bytes as row by row;
// what it saves is measured by the capture benchmark.
TEST(PngEncoder, MapsAFreshSourceAtOnceAndWritesTheSameBytes) {
    const int w = 1920, h = 1080;
    const size_t size = size_t(w) * h * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void* memory = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr); // gone once detached
    ASSERT_NE(memory, reinterpret_cast<void*>(-1));
    auto* bgrx = static_cast<std::uint8_t*>(memory);
    for (size_t i = 0; i < size; ++i) bgrx[i] = static_cast<std::uint8_t>((i / 4 % 1920) * 3 / 7 + (i / 7680) % 5);
    const RgbaView view{bgrx, w, h, size_t(w) * 4, true, true};
    auto encodeFresh = [&](bool atOnce) {
        // The pages stay in the segment; only this process's mapping of them goes.
        EXPECT_EQ(madvise(memory, size, MADV_DONTNEED), 0);
        return encodePng(view, {.threads = 3, .effort = PngEffort::quick, .mapSourceAtOnce = atOnce});
    };
    const auto rowByRow = encodeFresh(false);
    EXPECT_EQ(encodeFresh(true), rowByRow);
    const RgbaImage out = decodePng(rowByRow.data(), rowByRow.size());
    ASSERT_EQ(out.height, h);
    for (int y : {0, 539, 1079})
        for (int x : {0, 960, 1919}) {
            const std::uint8_t* s = bgrx + (size_t(y) * w + x) * 4;
            EXPECT_EQ((std::array<int, 3>{out.row(y)[x * 4], out.row(y)[x * 4 + 1], out.row(y)[x * 4 + 2]}),
                      (std::array<int, 3>{s[2], s[1], s[0]})) << x << "," << y;
        }
    shmdt(memory);
}

namespace {

// A grab-like screen (BGRX rows, the fourth byte left as the X server leaves it: anything) of
// `colours` distinct colours laid out as an interface is: wide flat areas, rows repeated over
// and over, short runs of marks, and the remaining colours each in a few pixels somewhere.
std::vector<std::uint8_t> grabOfColours(int w, int h, int colours, unsigned seed) {
    std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4);
    std::mt19937 rng(seed);
    auto put = [&](int x, int y, int c) {
        std::uint8_t* p = &bgrx[(std::size_t(y) * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(c * 37), p[1] = static_cast<std::uint8_t>(c >> 3), p[2] = static_cast<std::uint8_t>(200 - c % 7);
        p[3] = static_cast<std::uint8_t>(rng());
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(x, y, colours <= 1 ? 0 : (y / 40 + x / 300) % std::min(colours, 3));
    if (colours > 3) {
        // Marks in the colours after the background's, in short runs on a few bands of rows;
        // every colour appears at least once.
        for (int c = 3; c < colours; ++c) {
            const int y = static_cast<int>((std::size_t(c) * 7919) % std::size_t(h)), x = static_cast<int>((std::size_t(c) * 104729) % std::size_t(w - 8));
            for (int run = 0; run < 1 + c % 6; ++run) put(x + run, y, c);
        }
    }
    return bgrx;
}

// A PNG's chunks before its image data and its image data inflated: what the file says, whichever
// deflater wrote it.
std::uint32_t contentChecksumOf(const std::vector<std::uint8_t>& png) {
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) | (size_t(png[at + 2]) << 8) | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) break;
        crc = crc32(crc, &png[at], static_cast<uInt>(length + 12));
        at += 12 + length;
    }
    const std::vector<std::uint8_t> raw = inflateWithZlib(png);
    return static_cast<std::uint32_t>(crc32(crc, raw.data(), static_cast<uInt>(raw.size())));
}

struct ScreenOfColours {
    const char* name;
    int colours; // 0: a photo-like screen of many
    PngEncodeReport::Layout layout;
    std::uint32_t checksum; // contentChecksumOf the file, as the encoder has always written it
};

void PrintTo(const ScreenOfColours& c, std::ostream* os) { *os << c.name; }

} // namespace

class PaletteDecision : public ::testing::TestWithParam<ScreenOfColours> {};

// Counting the colours of a capture skips runs and repeated rows: the palette decision, its
// colours in their order and every index written stay what they were for each kind of screen,
// with any number of workers.
TEST_P(PaletteDecision, IsTheSameForEveryKindOfScreen) {
    const ScreenOfColours& c = GetParam();
    const int w = 1280, h = 720;
    std::vector<std::uint8_t> bgrx;
    if (c.colours > 0) {
        bgrx = grabOfColours(w, h, c.colours, 3);
    } else {
        const RgbaImage photo = photoLike(w, h);
        bgrx = photo.pixels;
    }
    const RgbaView view{bgrx.data(), w, h, std::size_t(w) * 4, true, true};
    PngEncodeReport report;
    const auto quick = encodePng(view, {.threads = 1, .effort = PngEffort::quick}, &report);
    EXPECT_EQ(report.layout, c.layout);
    if (c.layout == PngEncodeReport::Layout::indexed) {
        EXPECT_EQ(report.colours, c.colours);
    }
    EXPECT_EQ(contentChecksumOf(quick), c.checksum) << std::hex << contentChecksumOf(quick);
    // The rows written (filter bytes and indices or pixels) are the same with any number of workers;
    // how the deflate stream packs them may differ between runs of the RGB strips.
    for (unsigned threads : {3u, 8u})
        EXPECT_EQ(contentChecksumOf(encodePng(view, {.threads = threads, .effort = PngEffort::quick})), c.checksum) << threads;
    EXPECT_EQ(contentChecksumOf(encodePng(view, {})), c.checksum);
    const RgbaImage out = decodePng(quick.data(), quick.size());
    for (int y = 0; y < h; y += 13)
        for (int x = 0; x < w; x += 7) {
            const std::uint8_t* s = &bgrx[(std::size_t(y) * w + x) * 4];
            const std::uint8_t* d = out.row(y) + x * 4;
            ASSERT_EQ((std::array<int, 3>{d[0], d[1], d[2]}), (std::array<int, 3>{s[2], s[1], s[0]})) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, PaletteDecision,
    ::testing::Values(ScreenOfColours{"one_colour", 1, PngEncodeReport::Layout::indexed, 0x2bed0798u},
                      ScreenOfColours{"few_colours", 12, PngEncodeReport::Layout::indexed, 0x33ad0b43u},
                      ScreenOfColours{"palette_full", 256, PngEncodeReport::Layout::indexed, 0x456bb7c9u},
                      ScreenOfColours{"one_too_many", 257, PngEncodeReport::Layout::rgb, 0x808d59afu},
                      ScreenOfColours{"many", 0, PngEncodeReport::Layout::rgb, 0x575794e0u}),
    [](const auto& info) { return std::string(info.param.name); });

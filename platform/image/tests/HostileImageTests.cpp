// Files that declare far more than they hold, or carry ancillary data nothing reads: every
// decoder refuses them from the declared sizes, before allocating or inflating, and cheaply.
#include "quillora/platform/ImageLimits.h"
#include "quillora/platform/ImageThumbnail.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/testing/PeakMemory.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace quillora::platform;
using quillora::testing::measureWork;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(QUILLORA_FIXTURES) / "hostile";
constexpr std::size_t budget = 50u << 20; // peak memory a refusal may add

std::vector<std::uint8_t> load(const std::string& name) {
    std::ifstream in(fixtures / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void appendChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    const std::uint32_t length = std::uint32_t(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(length >> shift));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(crc >> shift));
}

// A PNG of `width` x `height` RGBA pixels, all zero, written by hand so its header can lie.
// With `filler` the image data is that many arbitrary bytes instead (enough to pass the size
// check, never decoded by a header check).
std::vector<std::uint8_t> handPng(std::uint32_t width, std::uint32_t height, std::size_t rowsHeld, bool interlaced = false,
                                  std::size_t filler = 0) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(std::uint8_t(v >> shift));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
    appendChunk(out, "IHDR", ihdr);
    std::vector<std::uint8_t> raw(rowsHeld * (std::size_t(width) * 4 + 1), 0);
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9);
    packed.resize(packedSize);
    if (filler) {
        packed.resize(filler);
        for (std::size_t i = 0; i < filler; ++i) packed[i] = std::uint8_t(i * 2654435761u >> 13);
    }
    appendChunk(out, "IDAT", packed);
    appendChunk(out, "IEND", {});
    return out;
}

struct Fixture {
    const char* name;
    bool holdsAnImage; // the pixels it really has decode (only what it hides is skipped)
};
void PrintTo(const Fixture& c, std::ostream* os) { *os << c.name; }

class HostileImage : public ::testing::TestWithParam<Fixture> {};

} // namespace

// Each fixture, opened by every decoder of outside images: refused (or, where a small image
// hides a bomb, decoded without touching the bomb), no exception out of the thumbnail path, and
// well under the memory budget.
TEST_P(HostileImage, IsHandledCheaplyByEveryDecoder) {
    const Fixture& f = GetParam();
    const auto bytes = load(f.name);
    ASSERT_FALSE(bytes.empty()) << f.name;
    const auto cost = measureWork([&] {
        EXPECT_EQ(readImageInfo(bytes.data(), bytes.size()).has_value(), f.holdsAnImage);
        EXPECT_EQ(decodeImageThumbnail(bytes.data(), bytes.size(), 2048).has_value(), f.holdsAnImage);
        EXPECT_EQ(decodeImageThumbnailFile(fixtures / f.name, 8000).has_value(), f.holdsAnImage);
        if (readPngInfo(bytes.data(), bytes.size())) {
            if (f.holdsAnImage) {
                EXPECT_NO_THROW(decodePng(bytes.data(), bytes.size()));
            } else {
                EXPECT_THROW(decodePng(bytes.data(), bytes.size()), PngError);
            }
        }
    });
    RecordProperty("seconds", std::to_string(cost.seconds));
    EXPECT_LT(cost.peakGrowthBytes, budget) << f.name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HostileImage,
                         ::testing::Values(Fixture{"png-width-2147483647.png", false}, Fixture{"png-width-268435456.png", false},
                                           Fixture{"png-ancillary-bomb.png", true}, Fixture{"jpeg-65500-truncated.jpg", false}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The ancillary chunks are skipped, not the image: the 4 x 1 pixels behind 256 MB of compressed
// text and colour profile decode, cheaply.
TEST(HostileImage, AncillaryChunksAreSkippedNotInflated) {
    const auto bytes = load("png-ancillary-bomb.png");
    std::optional<RgbaImage> full;
    const auto cost = measureWork([&] { full = decodePng(bytes.data(), bytes.size()); });
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 4);
    EXPECT_EQ(full->height, 1);
    EXPECT_EQ(full->row(0)[0], 0x80);
    EXPECT_EQ(full->row(0)[3], 0xff);
    EXPECT_LT(cost.peakGrowthBytes, budget);
}

// The caps apply to the declared size before any decode; an image that fits decodes, the same
// header with data too small to hold it is refused, and each dimension has its own cap.
TEST(HostileImage, DeclaredSizeChecks) {
    struct Case {
        const char* what;
        std::uint32_t width, height;
        std::size_t rowsHeld;
        bool interlaced;
        std::size_t filler;
        bool opens;
        bool decodes;
    };
    const Case cases[] = {
        {"small and whole", 64, 64, 64, false, 0, true, true},
        {"wide row held in full", 100000, 1, 1, false, 0, true, true},
        {"data far short of the rows", 10000, 10000, 1, false, 0, false, false},
        {"one side over the cap", std::uint32_t(ImageLimits::maxSide) + 1, 1, 1, false, 0, false, false},
        {"sequential with data enough to hold it", 6000, 6000, 0, false, 200000, true, false},
        {"interlaced beyond the buffered cap", 6000, 6000, 0, true, 200000, false, false},
    };
    for (const Case& c : cases) {
        const auto png = handPng(c.width, c.height, c.rowsHeld, c.interlaced, c.filler);
        const auto cost = measureWork([&] {
            EXPECT_EQ(readImageInfo(png.data(), png.size()).has_value(), c.opens) << c.what;
            EXPECT_EQ(decodeImageThumbnail(png.data(), png.size(), 256).has_value(), c.decodes) << c.what;
        });
        EXPECT_LT(cost.peakGrowthBytes, budget) << c.what;
    }
}

// A progressive JPEG beyond the buffered cap is refused from its header; a complete one within
// the caps decodes; a sequential one cut short gives nothing rather than a grey image.
TEST(HostileImage, JpegFrameChecks) {
    auto encode = [](int w, int h, int flags) {
        std::vector<std::uint8_t> pixels(std::size_t(w) * h * 3, 128);
        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, flags), 0);
        std::vector<std::uint8_t> bytes(out, out + size);
        tjFree(out);
        tjDestroy(tj);
        return bytes;
    };
    const auto progressive = encode(640, 480, TJFLAG_PROGRESSIVE);
    auto info = readImageInfo(progressive.data(), progressive.size());
    ASSERT_TRUE(info);
    EXPECT_TRUE(decodeImageThumbnail(progressive.data(), progressive.size(), 320));

    // The same file claiming 8,000 x 8,000 (64 megapixels of coefficients kept in memory).
    auto claimed = progressive;
    for (std::size_t i = 2; i + 9 < claimed.size(); ++i)
        if (claimed[i] == 0xFF && claimed[i + 1] == 0xC2) {
            claimed[i + 5] = 8000 >> 8, claimed[i + 6] = 8000 & 0xFF, claimed[i + 7] = 8000 >> 8,
                        claimed[i + 8] = 8000 & 0xFF;
            break;
        }
    const auto cost = measureWork([&] {
        EXPECT_FALSE(readImageInfo(claimed.data(), claimed.size()));
        EXPECT_FALSE(decodeImageThumbnail(claimed.data(), claimed.size(), 1024));
    });
    EXPECT_LT(cost.peakGrowthBytes, budget);

    auto cut = encode(640, 480, 0);
    cut.resize(cut.size() * 2 / 3);
    EXPECT_FALSE(decodeImageThumbnail(cut.data(), cut.size(), 320)) << "a truncated JPEG gives no image";
}

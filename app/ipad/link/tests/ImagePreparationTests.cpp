// Preparing captures for the tablet (pixel budget, side limit, byte cap) and stripping received
// images of their metadata.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "quillora/ipad/link/NetworkManager.h"
#include "quillora/platform/ImageCodec.h"

using namespace quillora;
using namespace quillora::ipad::link;
using namespace quillora::ipad::link::testing;

namespace {

const platform::Logger logger("com.quillora", "network");

platform::PixelSize sizeOf(const std::string& bytes) {
    const auto size = platform::encodedImagePixelSize(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(size.has_value());
    return size.value_or(platform::PixelSize{});
}

std::optional<platform::EncodedImageKind> kindOf(const std::string& bytes) {
    return platform::encodedImageKind(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

struct BudgetCase {
    const char* name;
    int width;
    int height;
    int expectedLonger;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class PixelBudget : public ::testing::TestWithParam<BudgetCase> {};

} // namespace

TEST_P(PixelBudget, ReducesToTheBudgetAsAPng) {
    const auto& c = GetParam();
    const std::string jpeg = jpegOf(patternImage(c.width, c.height), 80);
    const std::string prepared = prepareImageForIPad(jpeg, logger);
    ASSERT_EQ(kindOf(prepared), platform::EncodedImageKind::png);
    const auto size = sizeOf(prepared);
    EXPECT_EQ(std::max(size.width, size.height), c.expectedLonger);
    EXPECT_LE(static_cast<long long>(size.width) * size.height, 32'000'000);
    // The proportions are kept.
    EXPECT_NEAR(static_cast<double>(size.width) / size.height, static_cast<double>(c.width) / c.height, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Limits, PixelBudget,
                         ::testing::Values(BudgetCase{"Square6000", 6000, 6000, 5656}, BudgetCase{"Wide9000x1000", 9000, 1000, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixelBudgetWithin, AnImageWithinTheBudgetIsQueuedUnchanged) {
    const std::string jpeg = jpegOf(patternImage(4000, 3000), 80);
    EXPECT_EQ(prepareImageForIPad(jpeg, logger), jpeg);
}

TEST(ByteCap, ExactlyTwentyMillionBytesStaysAndOneMoreBecomesJpeg) {
    const auto image = patternImage(256, 256);
    const std::string atCap = paddedPng(image, 20'000'000);
    ASSERT_EQ(atCap.size(), 20'000'000u);
    EXPECT_EQ(prepareImageForIPad(atCap, logger), atCap);
    const std::string overCap = paddedPng(image, 20'000'001);
    const std::string prepared = prepareImageForIPad(overCap, logger);
    EXPECT_EQ(kindOf(prepared), platform::EncodedImageKind::jpeg);
    EXPECT_LT(prepared.size(), 20'000'000u);
    EXPECT_EQ(sizeOf(prepared).width, 256);
}

TEST(ByteCap, BytesThatAreNoImageAreSentAsTheyAre) {
    const std::string noise(20'000'001, 'x');
    EXPECT_EQ(prepareImageForIPad(noise, logger), noise);
}

TEST(StripMetadata, AJpegLosesItsExifAndComesUprightAsJpeg) {
    // Orientation 6: stored 40 wide, 20 high; upright it is 20 wide, 40 high.
    const std::string jpeg = jpegWithExif(patternImage(40, 20), 6, "GPS-SECRET-PLACE");
    const auto stripped = stripImageMetadata(jpeg);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(kindOf(*stripped), platform::EncodedImageKind::jpeg);
    EXPECT_EQ(stripped->find("Exif"), std::string::npos);
    EXPECT_EQ(stripped->find("GPS-SECRET-PLACE"), std::string::npos);
    const auto size = sizeOf(*stripped);
    EXPECT_EQ(size.width, 20);
    EXPECT_EQ(size.height, 40);
}

TEST(StripMetadata, APngStaysPngAndOtherBytesAreRefused) {
    const std::string png = pngOf(patternImage(30, 10));
    const auto stripped = stripImageMetadata(png);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(kindOf(*stripped), platform::EncodedImageKind::png);
    EXPECT_FALSE(stripImageMetadata("not an image at all"));
    EXPECT_FALSE(stripImageMetadata(png.substr(0, png.size() / 2)));
}

TEST(StripMetadata, AHeicBecomesJpeg) {
    const auto heic = heicOf(patternImage(64, 48));
    if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
    ASSERT_EQ(kindOf(*heic), platform::EncodedImageKind::heic);
    const auto stripped = stripImageMetadata(*heic);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(kindOf(*stripped), platform::EncodedImageKind::jpeg);
    EXPECT_EQ(sizeOf(*stripped).width, 64);
}

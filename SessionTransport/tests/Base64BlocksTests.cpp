// The block-wise base64 of chunk frames against the one-group-at-a-time coder and OpenSSL's: the
// same text, the same escapes and the same verdicts, on every path this processor runs, at sizes
// around the block edges and with bad characters at every place in a block.
#include <gtest/gtest.h>

#include <random>

#include "../src/Base64Blocks.h"

using namespace quillora::session::fastpath;
using quillora::pairing::Bytes;

namespace quillora::session::fastpath::base64 {
// Readable parameter values in the test log.
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::avx2 ? "avx2" : "scalar"); }
} // namespace quillora::session::fastpath::base64

namespace {

std::vector<base64::Path> paths() {
    std::vector<base64::Path> out{base64::Path::scalar};
    if (base64::bestPath() == base64::Path::avx2) out.push_back(base64::Path::avx2);
    return out;
}
std::string pathName(const testing::TestParamInfo<base64::Path>& info) {
    return info.param == base64::Path::avx2 ? "avx2" : "scalar";
}

// Sizes around whole groups and whole blocks (24 bytes in, 32 characters out), and a chunk's.
const std::size_t kSizes[] = {0, 1, 2, 3, 4, 23, 24, 25, 27, 28, 29, 47, 48, 51, 52, 53, 55, 56, 100, 1000, 4097, 65536};

enum class Fill { random, allSlashes, noSlashes };
Bytes make(std::size_t size, Fill fill, unsigned seed) {
    Bytes b(size);
    std::mt19937 random(seed);
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
    if (fill == Fill::allSlashes) std::fill(b.begin(), b.end(), 0xff);
    if (fill == Fill::noSlashes) std::fill(b.begin(), b.end(), 0x00);
    return b;
}

std::string escaped(const std::string& plain) {
    std::string out;
    for (const char c : plain) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

class Base64Blocks : public testing::TestWithParam<base64::Path> {};

} // namespace

TEST_P(Base64Blocks, EncodesAndEscapesLikeOpenSsl) {
    for (const std::size_t size : kSizes)
        for (const Fill fill : {Fill::random, Fill::allSlashes, Fill::noSlashes}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " fill " << static_cast<int>(fill));
            const Bytes input = make(size, fill, static_cast<unsigned>(size));
            const std::string expected = quillora::pairing::base64Encode(input);
            const std::size_t slashes = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '/'));
            // Room for the escapes behind the plain text, and a guard byte that must stay.
            Bytes out(expected.size() + slashes + 1, 0xee);
            EXPECT_EQ(base64::encode(input.data(), input.size(), out.data(), GetParam()), slashes);
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
            base64::escapeSlashesInPlace(out.data(), expected.size(), slashes, GetParam());
            EXPECT_EQ(std::string(out.begin(), out.end() - 1), escaped(expected));
            EXPECT_EQ(out.back(), 0xee);
        }
}

TEST_P(Base64Blocks, DecodesWhatItEncodesAndAppends) {
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        const Bytes input = make(size, Fill::random, static_cast<unsigned>(size) + 7);
        const std::string text = quillora::pairing::base64Encode(input);
        Bytes out{1, 2, 3};
        ASSERT_TRUE(base64::decodeAppend(text, out, GetParam()));
        Bytes expected{1, 2, 3};
        expected.insert(expected.end(), input.begin(), input.end());
        EXPECT_EQ(out, expected);

        std::string unescaped;
        ASSERT_TRUE(base64::unescapeSolidi(escaped(text), unescaped, GetParam()));
        EXPECT_EQ(unescaped, text);
    }
}

// A character outside the alphabet at any place of the first, a middle or the last block, or
// padding where it does not belong, gives the general decoder's verdict and leaves `out` alone.
TEST_P(Base64Blocks, BadCharactersAnywhereGiveTheGeneralVerdict) {
    const std::string good = quillora::pairing::base64Encode(make(300, Fill::random, 3));  // 400 characters
    for (const char bad : {'=', '"', '\\', '@', '[', '`', '{', ':', ' ', '\x80', '\xff', '\0'})
        for (std::size_t place = 0; place < good.size(); place += (place < 64 || place > 360) ? 1 : 13) {
            std::string text = good;
            text[place] = bad;
            SCOPED_TRACE(testing::Message() << "char " << int(static_cast<unsigned char>(bad)) << " at " << place);
            Bytes general{9};
            const bool generalOk = quillora::pairing::base64DecodeAppend(text, general);
            Bytes ours{9};
            EXPECT_EQ(base64::decodeAppend(text, ours, GetParam()), generalOk);
            EXPECT_EQ(ours, general);
        }
    // Lengths that are not whole groups, and padding in every legal and illegal tail.
    for (const std::string text : {"QQ", "QUJD=", "QQ==", "QUI=", "QQ=A", "Q===", "QR==", "QUJ=", "====", ""}) {
        SCOPED_TRACE(text);
        Bytes general, ours;
        EXPECT_EQ(base64::decodeAppend(text, ours, GetParam()), quillora::pairing::base64DecodeAppend(text, general));
        EXPECT_EQ(ours, general);
    }
}

TEST_P(Base64Blocks, OnlyEscapedSolidiAreUnescaped) {
    const std::string plain = quillora::pairing::base64Encode(make(120, Fill::random, 5));  // 160 characters
    for (const std::size_t place : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 100u, 158u, 159u}) {
        SCOPED_TRACE(place);
        std::string text = plain;
        text.insert(place, "\\n");
        std::string out = "left over";
        EXPECT_FALSE(base64::unescapeSolidi(text, out, GetParam()));
        text = plain + "\\";
        EXPECT_FALSE(base64::unescapeSolidi(text, out, GetParam()));
        text = plain;
        text.insert(place, "\\/\\/");
        ASSERT_TRUE(base64::unescapeSolidi(text, out, GetParam()));
        std::string expected = plain;
        expected.insert(place, "//");
        EXPECT_EQ(out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Base64Blocks, testing::ValuesIn(paths()), pathName);

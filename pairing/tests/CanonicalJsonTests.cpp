#include <gtest/gtest.h>

#include "quillora/pairing/CanonicalJson.h"
#include "quillora/pairing/Messages.h"

#include <limits>
#include <optional>

using namespace quillora::pairing;

TEST(CanonicalJson, ClientCommitWithZeroIdIsByteExact) {
    ClientCommit commit{.type = "client-commit", .pairId = Uuid{}, .transcriptHash = "", .signature = ""};
    const std::string text = toString(commit.canonical());
    EXPECT_EQ(text,
              R"({"pairId":"00000000-0000-0000-0000-000000000000","signature":"","transcriptHash":"","type":"client-commit"})");
    EXPECT_EQ(text.size(), 107u);
}

TEST(CanonicalJson, StringEscapes) {
    struct Row { std::string input; std::string expected; };
    const std::vector<Row> rows = {
        {"a/b", R"("a/b")"},
        {"tab\there", R"("tab\there")"},
        {std::string("\x1f"), R"("\u001f")"},
        {"quote\"back\\", R"("quote\"back\\")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"Zoë's iPad", "\"Zoë's iPad\""},
    };
    for (const auto& row : rows) EXPECT_EQ(CanonicalEncoder::encodeText(Json(row.input)), row.expected) << row.input;
}

// Byte strings that are not UTF-8, and the text they become when taken in from outside.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string repaired;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class InvalidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(InvalidUtf8, IsRefusedByTheWritersAndRepairedOnTheWayIn) {
    const Utf8Case& c = GetParam();
    EXPECT_FALSE(isValidUtf8(c.bytes));
    EXPECT_THROW(CanonicalEncoder::encodeText(Json(c.bytes)), std::invalid_argument);
    EXPECT_THROW(PlainEncoder::encode(Json(c.bytes)), std::invalid_argument);
    Json keyed = Json::object();
    keyed[c.bytes] = 1;
    EXPECT_THROW(CanonicalEncoder::encodeText(keyed), std::invalid_argument) << "keys are text too";
    const std::string repaired = validUtf8(c.bytes);
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_TRUE(isValidUtf8(repaired));
    EXPECT_NO_THROW(CanonicalEncoder::encodeText(Json(repaired)));
}

const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Table, InvalidUtf8,
    ::testing::Values(Utf8Case{"latin1Name", "caf\xE9.png", "caf" + fffd + ".png"},
                      Utf8Case{"loneContinuation", "a\x80z", "a" + fffd + "z"},
                      Utf8Case{"truncatedAtTheEnd", "ab\xE2\x82", "ab" + fffd + fffd},
                      Utf8Case{"overlongSlash", "\xC0\xAF", fffd + fffd},
                      Utf8Case{"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
                      Utf8Case{"pastTheLastCodePoint", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                      Utf8Case{"invalidLeadByte", "\xFF", fffd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalJson, ValidUtf8PassesUnchanged) {
    for (const std::string text : {"", "plain", "Zoë's iPad", "\xE2\x82\xAC", "\xF0\x9F\x93\xB7 shot.png", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(isValidUtf8(text)) << text;
        EXPECT_EQ(validUtf8(text), text);
    }
}

TEST(CanonicalJson, PlainEncoderEscapesSlashesAndKeepsOrder) {
    Json j;
    j["z"] = "a/b";
    j["a"] = 1;
    EXPECT_EQ(toString(PlainEncoder::encode(j)), R"({"z":"a\/b","a":1})");
    EXPECT_EQ(CanonicalEncoder::encodeText(j), R"({"a":1,"z":"a/b"})");
}

TEST(CanonicalJson, KeyOrderIsCaseInsensitiveWithNumericRuns) {
    EXPECT_TRUE(canonicalKeyLess("filename", "fileSHA256"));
    EXPECT_FALSE(canonicalKeyLess("fileSHA256", "filename"));
    EXPECT_TRUE(canonicalKeyLess("key2", "key10"));
    Json j;
    j["fileSHA256"] = 1;
    j["filename"] = 2;
    j["chunkCount"] = 3;
    EXPECT_EQ(CanonicalEncoder::encodeText(j), R"({"chunkCount":3,"filename":2,"fileSHA256":1})");
}

TEST(CanonicalJson, ValuesAndEmptyContainers) {
    Json j;
    j["b"] = true;
    j["n"] = -42;
    j["e"] = Json::object();
    j["l"] = Json::array();
    j["u"] = std::uint64_t{18446744073709551615ull};
    EXPECT_EQ(CanonicalEncoder::encodeText(j), R"({"b":true,"e":{},"l":[],"n":-42,"u":18446744073709551615})");
    EXPECT_THROW(CanonicalEncoder::encode(Json(1.5)), std::invalid_argument);
}

TEST(TranscriptHasher, LengthPrefixedElements) {
    EXPECT_EQ(TranscriptHasher::hash({}), sha256({}));
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(TranscriptHasher::hash({Bytes{}}), sha256(ByteView(zeros, 4)));
    EXPECT_NE(TranscriptHasher::hash({toBytes("ab"), toBytes("c")}), TranscriptHasher::hash({toBytes("a"), toBytes("bc")}));
    Bytes m = toBytes("message");
    Bytes framed = {0, 0, 0, 7};
    framed.insert(framed.end(), m.begin(), m.end());
    EXPECT_EQ(TranscriptHasher::hash({m}), sha256(framed));
    const std::string hex = TranscriptHasher::hashHex({m});
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Every signed 64-bit member (times, versions) is read through one reader: a number past the
// signed range is refused as corrupt, never taken as the negative number its bits would make.
TEST(CanonicalJson, SignedMembersRefuseNumbersBeyondTheirRange) {
    struct Row {
        const char* number;
        std::optional<std::int64_t> read;
    };
    const Row rows[] = {
        {"0", 0},
        {"-1", -1},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
    };
    for (const Row& row : rows) {
        const std::string text = std::string(R"({"type":"revoke-notice","pairId":"00000000-0000-0000-0000-000000000000",)") +
                                 R"("timestampMs":)" + row.number + R"(,"signature":""})";
        const Json json = decode::parse(toBytes(text));
        if (row.read) {
            EXPECT_EQ(decode::int64(json, "timestampMs"), *row.read) << row.number;
            EXPECT_EQ(RevokeNotice::fromJson(json).timestampMs, *row.read) << row.number;
            continue;
        }
        try {
            RevokeNotice::fromJson(json);
            ADD_FAILURE() << row.number << " was read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind, DecodingError::Kind::dataCorrupted) << row.number;
            EXPECT_EQ(error.key, "timestampMs");
        }
    }
}

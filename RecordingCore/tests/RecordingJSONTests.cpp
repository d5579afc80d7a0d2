#include "quillora/recordingcore/RecordingJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillora::recordingcore;

struct RoundCase {
    double value;
    int decimals;
    double expected;
};
void PrintTo(const RoundCase& c, std::ostream* os) {
    *os << c.value << " to " << c.decimals << " decimals gives " << c.expected;
}

class RoundHalfAwayFromZero : public ::testing::TestWithParam<RoundCase> {};
TEST_P(RoundHalfAwayFromZero, RoundsHalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(roundHalfAwayFromZero(GetParam().value, GetParam().decimals), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, RoundHalfAwayFromZero,
                         ::testing::Values(RoundCase{127.5, 0, 128}, RoundCase{-127.5, 0, -128},
                                           RoundCase{1.005 * 1, 2, 1.0}, // 1.005 is 1.00499… in binary
                                           RoundCase{0.125, 2, 0.13}, RoundCase{-0.125, 2, -0.13},
                                           RoundCase{2.9999, 3, 3.0}, RoundCase{12.34, 1, 12.3},
                                           RoundCase{12.35, 1, 12.4}));

TEST(FormatJSONNumber, PrintsTheShortestRoundTripText) {
    EXPECT_EQ(formatJSONNumber(3.0), "3");
    EXPECT_EQ(formatJSONNumber(0.1), "0.1");
    EXPECT_EQ(formatJSONNumber(-0.0), "0");
    EXPECT_EQ(formatJSONNumber(12.35), "12.35");
    EXPECT_EQ(formatJSONNumber(1.0 / 3.0), "0.3333333333333333");
    for (double v : {0.1 + 0.2, 1e-7, 123456.789, 5e300})
        EXPECT_EQ(std::stod(formatJSONNumber(v)), v);
    EXPECT_THROW(formatJSONNumber(std::nan("")), JsonEncodingError);
    EXPECT_THROW(formatJSONNumber(std::numeric_limits<double>::infinity()), JsonEncodingError);
}

TEST(FormatISO8601, WritesUtcWithWholeSecondsAndZ) {
    using namespace std::chrono;
    const auto instant = sys_days{year{2026} / March / 1} + hours{9} + minutes{5} + seconds{7} + milliseconds{999};
    EXPECT_EQ(formatISO8601(time_point_cast<system_clock::duration>(instant)), "2026-03-01T09:05:07Z");
    const auto parsed = parseISO8601("2026-03-01T09:05:07Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(formatISO8601(*parsed), "2026-03-01T09:05:07Z");
    EXPECT_TRUE(parseISO8601("2026-03-01T09:05:07.250Z"));
    for (const char* bad : {"", "2026-03-01", "2026-03-01T09:05:07", "2026-02-30T00:00:00Z", "2026-03-01T09:05:07+01:00"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
}

// The clock holds about 292 years either side of 1970; a descriptor naming a date beyond that is
// refused instead of overflowing (found by fuzzing the descriptor reader).
TEST(ParseISO8601, DatesTheClockCannotHoldAreRefused) {
    for (const char* far : {"1013-01-02T03:04:05Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2263-01-01T00:00:00Z"})
        EXPECT_FALSE(parseISO8601(far)) << far;
    for (const char* near : {"1700-01-01T00:00:00Z", "2200-06-30T12:00:00.5Z"})
        EXPECT_TRUE(parseISO8601(near)) << near;
}

TEST(JsonWriter, WritesSortedPrettyTextWithEscapedSlashes) {
    const auto doc = nlohmann::json::parse(R"({"b": [1, 2.5, "a/b"], "a": {"z": null, "y": true}, "c": [], "d": {}})");
    const std::string text = encodeRecordingJSON(doc);
    EXPECT_EQ(text, "{\n"
                    "  \"a\": {\n"
                    "    \"y\": true,\n"
                    "    \"z\": null\n"
                    "  },\n"
                    "  \"b\": [\n"
                    "    1,\n"
                    "    2.5,\n"
                    "    \"a\\/b\"\n"
                    "  ],\n"
                    "  \"c\": [],\n"
                    "  \"d\": {}\n"
                    "}\n");
    EXPECT_EQ(nlohmann::json::parse(text), doc);
}

TEST(JsonWriter, EscapesControlCharactersAndKeepsUnicode) {
    const nlohmann::json doc = {{"k", std::string("tab\tquote\"back\\nl\n\x01 caf\xC3\xA9")}};
    const std::string text = encodeRecordingJSON(doc);
    EXPECT_NE(text.find("\\u0001"), std::string::npos);
    EXPECT_NE(text.find("caf\xC3\xA9"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text), doc);
}

TEST(JsonWriter, RefusesKeysOutOfOrderAndIncompleteDocuments) {
    JsonWriter w;
    w.beginObject();
    w.member("b", 1);
    EXPECT_THROW(w.key("a"), JsonEncodingError);
    JsonWriter repeated;
    repeated.beginObject();
    repeated.member("a", 1);
    EXPECT_THROW(repeated.key("a"), JsonEncodingError);
    JsonWriter open;
    open.beginArray();
    EXPECT_THROW(open.take(), JsonEncodingError);
    JsonWriter nan;
    nan.beginArray();
    EXPECT_THROW(nan.value(std::nan("")), JsonEncodingError);
}

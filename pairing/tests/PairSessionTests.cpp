#include <gtest/gtest.h>

#include "quillora/pairing/PairSession.h"

using namespace quillora::pairing;
using Code = QRCodecError::Code;

namespace {
QRPairingPayloadV6 samplePayload() {
    const auto session = PairSession::create(Clock::now(), 90);
    return QRPairingPayloadV6{.type = "quillora-pair", .schemaVersion = 6, .pairSessionId = session.pairSessionId,
                              .serviceName = "_qlora-pair._tcp", .macAppDeviceId = "mac-1",
                              .macDisplayName = "Desk", .macSigningPublicKey = std::string(86, 'A') + "==",
                              .macPairingNonce = session.nonceBase64(), .expiresAtMs = 1234,
                              .displayCode = session.displayCode};
}
} // namespace

TEST(PairSession, LifetimeIsClamped) {
    const Date now = Clock::now();
    struct Row { double requested; double expected; };
    for (const auto& row : std::vector<Row>{{300, 120}, {0, 1}, {-5, 1}, {90, 90}, {std::nan(""), 1}}) {
        const auto s = PairSession::create(now, row.requested);
        EXPECT_EQ(s.expiresAt - s.createdAt, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(row.expected)))
            << row.requested;
    }
}

TEST(PairSession, ExpiryConsumptionAndDerivedTexts) {
    const auto s = PairSession::create(Clock::now(), 90);
    EXPECT_TRUE(s.isExpired(s.expiresAt));
    EXPECT_FALSE(s.isExpired(s.expiresAt - std::chrono::milliseconds(1)));
    EXPECT_TRUE(s.canAccept());
    const auto consumed = s.markedConsumed();
    EXPECT_FALSE(consumed.canAccept());
    EXPECT_FALSE(s.consumed);
    auto back = consumed;
    back.consumed = false;
    EXPECT_EQ(back, s);
    EXPECT_EQ(s.nonceBase64().size(), 44u);
    EXPECT_EQ(s.nonceBase64().back(), '=');
    EXPECT_EQ(s.nonceHashHex().size(), 64u);
    EXPECT_EQ(s.nonceHashHex().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DisplayCode, AlphabetOnly) {
    for (int i = 0; i < 200; ++i) {
        const auto code = DisplayCode::random(4);
        ASSERT_EQ(code.size(), 4u);
        EXPECT_EQ(code.find_first_of("ILO01"), std::string::npos) << code;
    }
}

TEST(QRCodec, RoundTripAndUrlForm) {
    const auto payload = samplePayload();
    const std::string url = QRCodec::encode(payload);
    ASSERT_EQ(url.rfind("quillora://pair?p=", 0), 0u);
    EXPECT_EQ(url.substr(18).find_first_of("+/="), std::string::npos);
    EXPECT_EQ(QRCodec::decode(url), payload);
    EXPECT_EQ(QRCodec::decode("quillora://pair/?p=" + url.substr(18)), payload);
    EXPECT_EQ(QRCodec::decode("quillora:pair?p=" + url.substr(18)), payload);
    EXPECT_EQ(QRCodec::decode(url + "&p=zzzz"), payload);
}

TEST(QRCodec, FailuresTable) {
    struct Row { std::string url; Code code; std::string text; };
    const std::string good = QRCodec::encode(samplePayload()).substr(18);
    const std::string notPayload = "eyJhIjoxfQ";  // {"a":1}
    const std::vector<Row> rows = {
        {"quillora://pair?p=", Code::missingPayload, ""},
        {"quillora://pair", Code::missingPayload, ""},
        {"quillora://pair?q=" + good, Code::missingPayload, ""},
        {"https://pair?p=" + good, Code::wrongScheme, "https"},
        {"//pair?p=" + good, Code::wrongScheme, "(none)"},
        {"quillora://pairing?p=" + good, Code::wrongPath, "pairing"},
        {"quillora://pair/x?p=" + good, Code::wrongPath, "pair/x"},
        {"quillora://pair?p=abcde", Code::badBase64, ""},
        {"quillora://pair?p=" + notPayload, Code::decodeFailed, ""},
        {"quillora://pa ir?p=x", Code::decodeFailed, "malformed URL"},
    };
    for (const auto& row : rows) {
        try {
            QRCodec::decode(row.url);
            ADD_FAILURE() << row.url;
        } catch (const QRCodecError& error) {
            EXPECT_EQ(error.code, row.code) << row.url;
            if (!row.text.empty()) {
                EXPECT_EQ(error.text, row.text) << row.url;
            }
        }
    }
}

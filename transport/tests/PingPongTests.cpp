#include <gtest/gtest.h>

#include "quillora/transport/PingPong.h"

using namespace quillora::transport;
using namespace quillora::pairing;

namespace {
std::shared_ptr<SoftwareIdentity> identity() {
    return std::make_shared<SoftwareIdentity>(std::make_shared<InMemoryKeyBlobStore>());
}
std::optional<PingPongError> pingError(const PingPongCoordinator& c, const Ping& p, const std::string& key, double at) {
    try {
        c.verify(p, key, dateFromSeconds(at));
    } catch (const PingPongError& e) {
        return e;
    }
    return std::nullopt;
}
std::optional<PingPongError> pongError(const PingPongCoordinator& c, const Pong& p, const std::string& expected,
                                       const std::string& key, double at) {
    try {
        c.verify(p, expected, key, dateFromSeconds(at));
    } catch (const PingPongError& e) {
        return e;
    }
    return std::nullopt;
}
} // namespace

TEST(PingPong, MadePingIsFreshRoundedAndSignedOverNonceAndTime) {
    const auto me = identity();
    const Ping ping = Ping::make(*me, dateFromSeconds(1.2346));
    EXPECT_EQ(ping.timestampMs, 1235);  // rounded, not truncated
    EXPECT_EQ(base64Decode(ping.nonce)->size(), 16u);
    EXPECT_EQ(ping.nonce.size(), 24u);
    EXPECT_TRUE(SignatureVerifier::verify(toBytes(ping.nonce + "|1235"), ping.signature, me->publicKeyBase64()));
    EXPECT_NE(Ping::make(*me, dateFromSeconds(1.2346)).nonce, ping.nonce);
    EXPECT_EQ(pingPongSignedMessage("n", -5), toBytes("n|-5"));
}

TEST(PingPong, PingChecksTable) {
    const auto me = identity(), other = identity();
    const PingPongCoordinator coordinator(60);
    const double made = 1'700'000'000.0;
    const Ping ping = Ping::make(*me, dateFromSeconds(made));
    Ping otherTime = ping;
    otherTime.timestampMs -= 90'000;  // signed over another time and also stale
    struct Row { const char* name; Ping ping; std::string key; double at; std::optional<PingPongError> expected; };
    const std::vector<Row> rows = {
        {"fresh", ping, me->publicKeyBase64(), made + 1, std::nullopt},
        {"exactly the limit", ping, me->publicKeyBase64(), made + 60, std::nullopt},
        {"half a second over", ping, me->publicKeyBase64(), made + 60.5, PingPongError(PingPongError::Code::stalePing, 60.5)},
        {"from the future", ping, me->publicKeyBase64(), made - 61, PingPongError(PingPongError::Code::stalePing, 61)},
        {"other key", ping, other->publicKeyBase64(), made, PingPongError(PingPongError::Code::signatureInvalid)},
        {"key not base64", ping, "***", made, PingPongError(PingPongError::Code::signatureInvalid)},
        {"signature before age", otherTime, me->publicKeyBase64(), made, PingPongError(PingPongError::Code::signatureInvalid)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = pingError(coordinator, row.ping, row.key, row.at);
        ASSERT_EQ(error.has_value(), row.expected.has_value());
        if (error) {
            EXPECT_EQ(error->code, row.expected->code);
            EXPECT_NEAR(error->ageSeconds, row.expected->ageSeconds, 1e-6);
        }
    }
}

TEST(PingPong, PongAnswersThePingAndIsCheckedNonceFirst) {
    const auto tablet = identity(), computer = identity();
    const PingPongCoordinator coordinator(60);
    const double t = 1'700'000'000.0;
    const Ping ping = Ping::make(*tablet, dateFromSeconds(t));
    const Pong pong = Pong::make(ping, *computer, dateFromSeconds(t + 1));
    EXPECT_EQ(pong.pingNonce, ping.nonce);
    EXPECT_NE(pong.nonce, ping.nonce);
    EXPECT_FALSE(pongError(coordinator, pong, ping.nonce, computer->publicKeyBase64(), t + 2));
    Pong forged = pong;
    forged.signature = ping.signature;
    Pong altered = pong;
    altered.pingNonce = "other";
    struct Row { const char* name; Pong pong; std::string expected; double at; std::optional<PingPongError::Code> code; };
    const std::vector<Row> rows = {
        {"other ping's nonce, bad signature too", forged, "another nonce", t, PingPongError::Code::nonceMismatch},
        {"bad signature", forged, ping.nonce, t, PingPongError::Code::signatureInvalid},
        {"stale", pong, ping.nonce, t + 120, PingPongError::Code::stalePing},
        // pingNonce is not signed: an altered one still verifies when it is what the checker expects.
        {"altered ping nonce", altered, "other", t, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = pongError(coordinator, row.pong, row.expected, computer->publicKeyBase64(), row.at);
        ASSERT_EQ(error.has_value(), row.code.has_value());
        if (error) {
            EXPECT_EQ(error->code, *row.code);
        }
    }
}

TEST(PingPong, JsonFormsAndRequiredKeys) {
    const auto me = identity();
    const Ping ping = Ping::make(*me, Clock::now());
    EXPECT_EQ(Ping::fromJson(decode::parse(PlainEncoder::encode(ping.toJson()))), ping);
    const Pong pong = Pong::make(ping, *me, Clock::now());
    EXPECT_EQ(Pong::fromJson(decode::parse(PlainEncoder::encode(pong.toJson()))), pong);
    const Json reordered = decode::parse(toBytes(R"({"signature":"s","timestampMs":5,"nonce":"n","pingNonce":"p"})"));
    EXPECT_EQ(Pong::fromJson(reordered), (Pong{"p", "n", 5, "s"}));
    EXPECT_THROW(Pong::fromJson(decode::parse(toBytes(R"({"nonce":"n","timestampMs":5,"signature":"s"})"))), DecodingError);
    EXPECT_THROW(Ping::fromJson(decode::parse(toBytes(R"({"nonce":"n","timestampMs":"5","signature":"s"})"))), DecodingError);
}

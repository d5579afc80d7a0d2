#include <gtest/gtest.h>

#include "quillora/pairing/LegacyMessages.h"

using namespace quillora::pairing;

namespace {
Json json(const std::string& text) { return decode::parse(toBytes(text)); }
template <typename T>
T roundTrip(const T& value) { return T::fromJson(decode::parse(PlainEncoder::encode(value.toJson()))); }
} // namespace

TEST(LegacyMessages, EveryRecordRoundTrips) {
    const QRPairingPayload qr{"192.168.1.4", 65535, "mac-1", "Desk", "pk", "fp", "tok", 5};
    EXPECT_EQ(roundTrip(qr), qr);
    EXPECT_EQ(roundTrip(PairRequest{"ipad", "iPad", "pk", "tok"}), (PairRequest{"ipad", "iPad", "pk", "tok"}));
    EXPECT_EQ(roundTrip(PairResponse{"d", "n", "k", std::string("fp")}), (PairResponse{"d", "n", "k", std::string("fp")}));
    EXPECT_EQ(roundTrip(AuthChallengeRequest{"ipad"}), AuthChallengeRequest{"ipad"});
    EXPECT_EQ(roundTrip(AuthChallengeResponse{"c", "n"}), (AuthChallengeResponse{"c", "n"}));
    EXPECT_EQ(roundTrip(AuthVerifyRequest{"d", "c", "s"}), (AuthVerifyRequest{"d", "c", "s"}));
    EXPECT_EQ(roundTrip(AuthVerifyResponse{"t", 300, "s"}), (AuthVerifyResponse{"t", 300, "s"}));
    const StatusResponse status{"Desk", 5, "mac-1", true, 2, false};
    EXPECT_EQ(roundTrip(status), status);
    // Keys are the field names; unknown keys are ignored.
    EXPECT_EQ(AuthChallengeResponse::fromJson(json(R"({"nonce":"n","challengeId":"c","extra":1})")), (AuthChallengeResponse{"c", "n"}));
}

TEST(LegacyMessages, AbsentFingerprintIsLeftOutAndReadBackAbsent) {
    const PairResponse response{"d", "n", "k", std::nullopt};
    EXPECT_EQ(response.toJson().size(), 3u);
    EXPECT_FALSE(response.toJson().contains("desktopCertFingerprint"));
    EXPECT_EQ(roundTrip(response), response);
    EXPECT_EQ(PairResponse::fromJson(json(R"({"desktopDeviceId":"d","desktopName":"n","desktopPublicKey":"k","desktopCertFingerprint":null})")),
              response);
}

TEST(LegacyMessages, DecodingFailuresTable) {
    const std::string qr = R"("host":"h","deviceId":"d","desktopName":"n","publicKey":"k","certFingerprint":"f","pairingToken":"t","protocolVersion":5)";
    struct Row { const char* name; std::function<void()> decode; };
    const std::vector<Row> rows = {
        {"port above range", [&] { QRPairingPayload::fromJson(json("{" + qr + R"(,"port":65536})")); }},
        {"negative port", [&] { QRPairingPayload::fromJson(json("{" + qr + R"(,"port":-1})")); }},
        {"port as text", [&] { QRPairingPayload::fromJson(json("{" + qr + R"(,"port":"80"})")); }},
        {"count under capitalised key", [] { StatusResponse::fromJson(json(R"({"name":"n","protocolVersion":5,"deviceId":"d","pairable":true,"trustedIPads":1,"activeConnection":false})")); }},
        {"flag as number", [] { StatusResponse::fromJson(json(R"({"name":"n","protocolVersion":5,"deviceId":"d","pairable":1,"trustedIpads":1,"activeConnection":false})")); }},
        {"missing key", [] { PairRequest::fromJson(json(R"({"deviceId":"d","deviceName":"n","publicKey":"k"})")); }},
        {"not an object", [] { AuthVerifyRequest::fromJson(json("[]")); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(row.decode(), DecodingError);
    }
    EXPECT_EQ(QRPairingPayload::fromJson(json("{" + qr + R"(,"port":0})")).port, 0);
}

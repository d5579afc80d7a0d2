#include <gtest/gtest.h>

#include "quillora/pairing/Messages.h"
#include "quillora/pairing/TrustRecords.h"

using namespace quillora::pairing;
using Kind = DecodingError::Kind;

namespace {
ClientHello sampleHello() {
    return ClientHello{.type = "client-hello", .protocolVersion = 6, .pairSessionId = Uuid::random(),
                       .qrNonceHash = std::string(64, 'a'), .iPadAppDeviceId = "ipad", .iPadDisplayName = "iPad",
                       .iPadSigningPublicKey = "key", .clientNonce = "nonce",
                       .supportedFeatures = {"bulk-transfer-v1", "resume-v1"}};
}

std::optional<Kind> decodeFailure(const std::function<void()>& decodeCall) {
    try {
        decodeCall();
    } catch (const DecodingError& error) {
        return error.kind;
    }
    return std::nullopt;
}
} // namespace

TEST(Messages, CanonicalMemberOrders) {
    EXPECT_EQ(CanonicalEncoder::encodeText(sampleHello().toJson()).find("{\"clientNonce\""), 0u);
    const std::string hello = CanonicalEncoder::encodeText(sampleHello().toJson());
    std::vector<std::string> order = {"clientNonce", "iPadAppDeviceId", "iPadDisplayName", "iPadSigningPublicKey",
                                      "pairSessionId", "protocolVersion", "qrNonceHash", "supportedFeatures", "type"};
    std::size_t last = 0;
    for (const auto& key : order) {
        const auto at = hello.find("\"" + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key;
        last = at;
    }
}

// Table of decoders: each record with a missing key, a wrong type and a bad UUID.
TEST(Messages, DecoderFailuresTable) {
    const Json hello = sampleHello().toJson();
    struct Row { const char* name; std::function<void()> call; std::optional<Kind> expected; };
    auto without = [](Json j, const char* key) { j.erase(key); return j; };
    auto with = [](Json j, const char* key, Json value) { j[key] = std::move(value); return j; };
    RevokeNotice notice{.type = "revoke-notice", .pairId = Uuid::random(), .timestampMs = 5, .signature = "s"};
    ServerProof proof{.type = "server-proof", .pairId = Uuid::random()};
    const std::vector<Row> rows = {
        {"hello ok", [&] { ClientHello::fromJson(hello); }, std::nullopt},
        {"hello v5", [&] { ClientHello::fromJson(with(hello, "protocolVersion", 5)); }, std::nullopt},
        {"hello empty features", [&] { ClientHello::fromJson(with(hello, "supportedFeatures", Json::array())); }, std::nullopt},
        {"hello no features", [&] { ClientHello::fromJson(without(hello, "supportedFeatures")); }, Kind::keyNotFound},
        {"hello bad uuid", [&] { ClientHello::fromJson(with(hello, "pairSessionId", "nope")); }, Kind::dataCorrupted},
        {"hello number as text", [&] { ClientHello::fromJson(with(hello, "clientNonce", 3)); }, Kind::typeMismatch},
        {"notice timestamp text", [&] { RevokeNotice::fromJson(with(notice.toJson(), "timestampMs", "5")); }, Kind::typeMismatch},
        {"notice missing signature", [&] { RevokeNotice::fromJson(without(notice.toJson(), "signature")); }, Kind::keyNotFound},
        {"proof missing tls key", [&] { ServerProof::fromJson(without(proof.toJson(), "tlsLeafPublicKey")); }, Kind::keyNotFound},
        {"reject ok", [&] { RejectMessage::fromJson(Json{{"type", "x"}, {"reason", "unknown_device"}}); }, std::nullopt},
        {"resume missing hash", [&] { PendingPairResume::fromJson(Json{{"type", "x"}, {"pairId", Uuid().toString()}}); }, Kind::keyNotFound},
        {"hello array", [&] { ClientHello::fromJson(Json::array()); }, Kind::typeMismatch},
        {"not json", [&] { ClientHello::decode(toBytes("{")); }, Kind::dataCorrupted},
    };
    for (const auto& row : rows) EXPECT_EQ(decodeFailure(row.call), row.expected) << row.name;
}

TEST(Messages, DecodingIgnoresTagsAndExtraMembers) {
    ClientCommit commit{.type = "server-commit", .pairId = Uuid::random(), .transcriptHash = "h", .signature = "s"};
    Json j = commit.toJson();
    EXPECT_EQ(ClientCommit::fromJson(j), commit);
    j["extra"] = 1;
    EXPECT_EQ(ClientCommit::fromJson(j), commit);
    ClientHello a = sampleHello(), b = a;
    std::swap(b.supportedFeatures[0], b.supportedFeatures[1]);
    EXPECT_NE(a, b);
}

TEST(Messages, UuidReadInLowerCaseIsWrittenUpper) {
    const Uuid id = Uuid::random();
    std::string lower = id.toString();
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    Json j{{"type", "revoke-notice"}, {"pairId", lower}, {"timestampMs", 1}, {"signature", ""}};
    const auto notice = RevokeNotice::fromJson(j);
    EXPECT_EQ(notice.pairId, id);
    EXPECT_NE(CanonicalEncoder::encodeText(notice.toJson()).find(id.toString()), std::string::npos);
}

TEST(PairState, RawTexts) {
    EXPECT_EQ(pairStateFromString("pairedActive"), PairState::pairedActive);
    EXPECT_FALSE(pairStateFromString("PairedActive"));
    EXPECT_FALSE(pairStateFromString("active"));
    EXPECT_EQ(allPairStates().size(), 5u);
    EXPECT_EQ(decodeFailure([] { decodePairState(Json{{"s", "active"}}, "s"); }), Kind::dataCorrupted);
}

TEST(QRPairingPayload, SchemaVersionReadFirst) {
    try {
        QRPairingPayloadV6::fromJson(Json{{"schemaVersion", 5}});
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind, Kind::dataCorrupted);
        EXPECT_STREQ(error.what(), "Unsupported schema version 5; expected 6");
    }
    EXPECT_EQ(decodeFailure([] { QRPairingPayloadV6::fromJson(Json{{"type", "x"}}); }), Kind::keyNotFound);
}

TEST(TrustRecords, JsonLeavesOutAbsentOptionals) {
    TrustedIPadV6 record{.pairId = Uuid::random(), .iPadAppDeviceId = "d", .iPadDisplayName = "n",
                         .iPadSigningPublicKey = "k", .serviceName = "_qlora-pair._tcp", .createdAtMs = 1,
                         .updatedAtMs = 2, .state = PairState::pairingPending};
    const Json j = trustRecordToJson(record);
    for (const char* key : {"lastConnectedAtMs", "pendingTranscriptHash", "activeTranscriptHash", "revokedAtMs", "migratedFromV5"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(trustRecordFromJson<TrustedIPadV6>(j), record);
    Json withNull = j;
    withNull["revokedAtMs"] = nullptr;
    EXPECT_EQ(trustRecordFromJson<TrustedIPadV6>(withNull), record);
    Json badState = j;
    badState["state"] = "PairingPending";
    EXPECT_THROW(trustRecordFromJson<TrustedIPadV6>(badState), DecodingError);
    Json missing = j;
    missing.erase("serviceName");
    EXPECT_THROW(trustRecordFromJson<TrustedIPadV6>(missing), DecodingError);
    TrustedIPadV6 renamed = record;
    renamed.iPadDisplayName = "other";
    EXPECT_NE(renamed, record);
    EXPECT_EQ(renamed.id(), record.id());
    // The Mac record uses its own keys.
    TrustedMacV6 mac{.pairId = record.pairId, .macAppDeviceId = "m"};
    EXPECT_TRUE(trustRecordToJson(mac).contains("macAppDeviceId"));
}

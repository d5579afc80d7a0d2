#include <gtest/gtest.h>

#include "quillora/session/TransferMessages.h"
#include "quillora/session/WireFrame.h"

using namespace quillora::session;
using namespace quillora::pairing;
using WCode = WireFrameError::Code;

namespace {
SymmetricKey key(std::uint8_t fill) {
    SymmetricKey k;
    k.bytes.fill(fill);
    return k;
}
QLFrameHeader header() {
    QLFrameHeader h;
    h.magic = "QLNF";
    h.pairId = Uuid::random();
    h.sessionId = Uuid::random();
    h.frameType = FrameType::captureChunk;
    h.messageId = Uuid::random();
    h.sequence = 3;
    return h;
}
std::optional<WCode> openError(const WireFrame& frame, const SymmetricKey& k) {
    try {
        frame.verifiedPayload(k);
    } catch (const WireFrameError& e) {
        return e.code;
    }
    return std::nullopt;
}
} // namespace

TEST(WireFrame, SealOpenAndTampering) {
    const Bytes payload = {0xff, 0xff, 0xff, 0x01, 0x02};  // base64 "////AQI="
    const WireFrame frame = WireFrame::build(header(), payload, key(1));
    EXPECT_EQ(frame.verifiedPayload(key(1)), payload);
    EXPECT_EQ(frame.header.payloadLength, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(frame.header.payloadSHA256, sha256Hex(payload));
    // Round trip through the wire form, which escapes slashes and is not canonical.
    const Bytes wire = frame.wire();
    EXPECT_NE(toString(wire).find("\\/"), std::string::npos);
    EXPECT_EQ(WireFrame::decode(wire), frame);
    struct Row { const char* name; std::function<void(WireFrame&)> change; SymmetricKey key; std::optional<WCode> expected; };
    const std::vector<Row> rows = {
        {"untouched", [](WireFrame&) {}, key(1), std::nullopt},
        {"other key", [](WireFrame&) {}, key(2), WCode::hmacVerificationFailed},
        {"sequence", [](WireFrame& f) { f.header.sequence++; }, key(1), WCode::hmacVerificationFailed},
        {"pair id", [](WireFrame& f) { f.header.pairId.bytes[0] ^= 1; }, key(1), WCode::hmacVerificationFailed},
        {"digest digit", [](WireFrame& f) { f.header.payloadSHA256[0] = f.header.payloadSHA256[0] == 'a' ? 'b' : 'a'; }, key(1), WCode::hmacVerificationFailed},
        {"empty code", [](WireFrame& f) { f.header.frameHMAC.clear(); }, key(1), WCode::hmacVerificationFailed},
        {"code not base64", [](WireFrame& f) { f.header.frameHMAC = "***"; }, key(1), WCode::hmacVerificationFailed},
        {"payload line break", [](WireFrame& f) { f.payloadBase64.insert(4, "\n"); }, key(1), WCode::payloadBase64Invalid},
        {"both bad", [](WireFrame& f) { f.payloadBase64 = "*"; f.header.frameHMAC = "*"; }, key(1), WCode::payloadBase64Invalid},
    };
    for (const auto& row : rows) {
        WireFrame copy = frame;
        row.change(copy);
        EXPECT_EQ(openError(copy, row.key), row.expected) << row.name;
    }
}

TEST(WireFrame, StaleFieldsIgnoredAndEmptyPayload) {
    QLFrameHeader h = header();
    const WireFrame a = WireFrame::build(h, {}, key(1));
    h.payloadLength = 99;
    h.payloadSHA256 = "stale";
    h.frameHMAC = "stale";
    const WireFrame b = WireFrame::build(h, {}, key(1));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.payloadBase64, "");
    EXPECT_EQ(a.header.payloadSHA256, sha256Hex({}));
    EXPECT_EQ(a.verifiedPayload(key(1)), Bytes{});
    QLFrameHeader other = header();
    other.magic = "ABCD";
    EXPECT_NO_THROW(WireFrame::build(other, toBytes("x"), key(1)).verifiedPayload(key(1)));
    FrameAuthenticator auth;
    const auto signed1 = auth.authenticate(other, toBytes("x"), key(1));
    EXPECT_TRUE(auth.verify(signed1, toBytes("x"), key(1)));
    EXPECT_FALSE(auth.verify(signed1, toBytes("y"), key(1)));
    EXPECT_FALSE(auth.verify(signed1, toBytes("x"), key(2)));
}

TEST(FrameHeader, DecodingRules) {
    Json j = header().toJson();
    EXPECT_EQ(CanonicalEncoder::encodeText(j).find("{\"frameHMAC\""), 0u);
    j.erase("frameHMAC");
    EXPECT_THROW(QLFrameHeader::fromJson(j), DecodingError);
    j = header().toJson();
    j["sequence"] = -1;
    EXPECT_THROW(QLFrameHeader::fromJson(j), DecodingError);
    EXPECT_FALSE(frameTypeFromString("Control"));
    EXPECT_FALSE(frameTypeFromString("transfer_ack"));
    for (auto t : allFrameTypes()) EXPECT_EQ(frameTypeFromString(toString(t)), t);
}

TEST(TransferEnvelope, CodingTable) {
    const Uuid id = Uuid::random();
    EXPECT_EQ(CanonicalEncoder::encodeText(envelopeToJson(TransferReject{Uuid{}, TransferRejectReason::tooLarge})),
              R"({"reject":{"_0":{"reason":"too_large","transferId":"00000000-0000-0000-0000-000000000000"}}})");
    const std::string chunk = CanonicalEncoder::encodeText(envelopeToJson(TransferChunkEnvelope{Uuid{}, 0, sha256Hex({}), {}}));
    EXPECT_EQ(chunk, "{\"chunk\":{\"_0\":{\"chunkData\":\"\",\"chunkIndex\":0,\"chunkSHA256\":\"" + sha256Hex({}) +
                         "\",\"transferId\":\"00000000-0000-0000-0000-000000000000\"}}}");
    EXPECT_EQ(CanonicalEncoder::encodeText(TransferStatus(id, {5, 0, 2}, false).toJson()).find("\"receivedChunks\":[0,2,5]") != std::string::npos, true);
    struct Row { Json json; bool ok; };
    const Json ack = TransferAck{id, 5}.toJson();
    const std::vector<Row> rows = {
        {Json{{"ack", Json{{"_0", ack}}}, {"other", 1}}, true},
        {Json{{"ack", Json{{"_0", ack}, {"x", 1}}}}, true},
        {Json::object(), false},
        {Json{{"ack", Json{{"_0", ack}}}, {"reject", Json{{"_0", ack}}}}, false},
        {Json{{"Ack", Json{{"_0", ack}}}}, false},
        {Json{{"ack", Json{{"x", ack}}}}, false},
        {Json{{"chunk", Json{{"_0", Json{{"transferId", id.toString()}, {"chunkIndex", -1}, {"chunkSHA256", ""}, {"chunkData", ""}}}}}}, false},
        {Json{{"chunk", Json{{"_0", Json{{"transferId", id.toString()}, {"chunkIndex", 4294967296ll}, {"chunkSHA256", ""}, {"chunkData", ""}}}}}}, false},
        {Json{{"reject", Json{{"_0", Json{{"transferId", id.toString()}, {"reason", "Too_large"}}}}}}, false},
    };
    for (const auto& row : rows) {
        bool ok = true;
        try {
            envelopeFromJson(row.json);
        } catch (const DecodingError&) {
            ok = false;
        }
        EXPECT_EQ(ok, row.ok) << row.json.dump();
    }
    EXPECT_EQ(frameTypeFor(TransferStatusRequest{id}), FrameType::control);
    EXPECT_EQ(frameTypeFor(RevokeNotice{}), FrameType::control);
    EXPECT_EQ(allRejectReasons().size(), 7u);
}

// The chunk-frame fast path must write exactly the bytes of the general encoders and must never
// read a text differently from the general decoders: it either agrees or declines.
#include <gtest/gtest.h>

#include "../src/FrameFastPath.h"

using namespace quillora::session;
using namespace quillora::pairing;

namespace {
SymmetricKey key() {
    SymmetricKey k;
    k.bytes.fill(9);
    return k;
}
Bytes pattern(std::size_t size) {
    Bytes b(size);
    // 0xff bytes make "/" characters, which the wire form escapes.
    for (std::size_t i = 0; i < size; ++i) b[i] = (i % 5 == 0) ? 0xff : static_cast<std::uint8_t>(i * 31);
    return b;
}
QLFrameHeader header() {
    QLFrameHeader h;
    h.magic = "QLNF";
    h.pairId = Uuid::random();
    h.sessionId = Uuid::random();
    h.frameType = FrameType::captureChunk;
    h.messageId = Uuid::random();
    h.sequence = 41;
    return h;
}
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::optional<WireFrame> generalWire(const Bytes& text) {
    try {
        return WireFrame::decode(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
std::optional<TransferChunkEnvelope> generalChunk(const Bytes& text) {
    try {
        const auto envelope = envelopeFromJson(decode::parse(text));
        if (const auto* chunk = std::get_if<TransferChunkEnvelope>(&envelope)) return *chunk;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}
std::optional<TransferChunkEnvelope> fastChunk(const Bytes& text, bool& threw) {
    threw = false;
    try {
        return fastpath::decodeChunkEnvelope(text);
    } catch (const DecodingError&) {
        threw = true;
        return std::nullopt;
    }
}
} // namespace

TEST(FrameFastPath, WritesTheBytesOfTheGeneralEncoders) {
    for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 100u, 65535u, 65536u}) {
        SCOPED_TRACE(size);
        const Bytes data = pattern(size);
        const TransferChunkEnvelope chunk{Uuid::random(), 7, sha256Hex(data), data};
        const Bytes payload = CanonicalEncoder::encode(envelopeToJson(chunk));
        EXPECT_EQ(fastpath::encodeChunkEnvelope(chunk.transferId, chunk.chunkIndex, chunk.chunkSHA256, data), payload);
        const QLFrameHeader h = header();
        EXPECT_EQ(fastpath::sealToWire(h, payload, key()), WireFrame::build(h, payload, key()).wire());
    }
}

TEST(FrameFastPath, ReadsWhatTheSenderWritesLikeTheGeneralDecoder) {
    const Bytes data = pattern(65536);
    const TransferChunkEnvelope chunk{Uuid::random(), 3, sha256Hex(data), data};
    const Bytes payload = fastpath::encodeChunkEnvelope(chunk.transferId, chunk.chunkIndex, chunk.chunkSHA256, data);
    const Bytes wire = fastpath::sealToWire(header(), payload, key());
    const auto frame = fastpath::decodeWireFrame(wire);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, WireFrame::decode(wire));
    EXPECT_EQ(frame->verifiedPayload(key()), payload);
    bool threw = false;
    const auto decoded = fastChunk(payload, threw);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, chunk);
}

TEST(FrameFastPath, WireTextsOfOtherShapesAreLeftToTheGeneralDecoder) {
    // Six "?" hold one whole base64 group "Pz8/", so the text has a solidus to escape.
    const Bytes payload = bytes(R"({"complete":{"_0":{"transferId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"}},"pad":"??????"})");
    const WireFrame frame = WireFrame::build(header(), payload, key());
    const std::string headerText = toString(PlainEncoder::encode(frame.header.toJson()));
    const std::string b64 = frame.payloadBase64;
    std::string escaped;
    for (char c : b64) escaped += (c == '/') ? std::string("\\/") : std::string(1, c);
    ASSERT_NE(b64.find('/'), std::string::npos);
    std::string unicodeSlash;
    for (char c : b64) unicodeSlash += (c == '/') ? std::string("\\u002f") : std::string(1, c);
    struct Row { const char* name; std::string text; bool fastExpected; };
    const std::vector<Row> rows = {
        {"sender's form", R"({"header":)" + headerText + R"(,"payloadBase64":")" + escaped + R"("})", true},
        {"unescaped solidus", R"({"header":)" + headerText + R"(,"payloadBase64":")" + b64 + R"("})", true},
        {"members swapped", R"({"payloadBase64":")" + escaped + R"(","header":)" + headerText + "}", false},
        {"whitespace", R"({ "header":)" + headerText + R"(, "payloadBase64" : ")" + escaped + R"(" })", false},
        {"unicode escape", R"({"header":)" + headerText + R"(,"payloadBase64":")" + unicodeSlash + R"("})", false},
        {"second payload member", R"({"header":)" + headerText + R"(,"payloadBase64":")" + escaped + R"(","payloadBase64":"AAAA"})", false},
        {"trailing text", R"({"header":)" + headerText + R"(,"payloadBase64":")" + escaped + R"("}x)", false},
        {"unterminated", R"({"header":)" + headerText + R"(,"payloadBase64":")" + escaped, false},
        {"header not an object", R"({"header":[1],"payloadBase64":")" + escaped + R"("})", false},
        {"brace inside header text", R"({"header":{"magic":"}"},"payloadBase64":"AAAA"})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes text = bytes(row.text);
        const auto fast = fastpath::decodeWireFrame(text);
        const auto general = generalWire(text);
        EXPECT_EQ(fast.has_value(), row.fastExpected);
        if (fast) {
            ASSERT_TRUE(general);
            EXPECT_EQ(*fast, *general);
            EXPECT_EQ(fast->verifiedPayload(key()), payload);
        }
    }
}

TEST(FrameFastPath, ChunkTextsOfOtherShapesAreLeftToTheGeneralDecoder) {
    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const std::string sha = std::string(64, 'a');
    struct Row { const char* name; std::string text; bool fastExpected; bool fastThrows; };
    const std::vector<Row> rows = {
        {"canonical", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":2,"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", true, false},
        {"extra member", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":2,"x":[1,{"y":"}"}],"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", true, false},
        {"second chunkData", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":2,"chunkData":"AAAA","chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", false, false},
        {"other order", R"({"chunk":{"_0":{"chunkIndex":2,"chunkData":"AAEC","chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", false, false},
        {"escaped data", R"({"chunk":{"_0":{"chunkData":"AA\/C","chunkIndex":2,"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", false, false},
        {"second case key", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":2,"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}},"ack":{}})", false, false},
        {"closed early", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":2}},"x":{"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", false, false},
        {"index out of range", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":4294967296,"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", false, true},
        {"bad base64", R"({"chunk":{"_0":{"chunkData":"AAE","chunkIndex":2,"chunkSHA256":")" + sha + R"(","transferId":")" + id + R"("}}})", false, true},
        {"missing id", R"({"chunk":{"_0":{"chunkData":"AAEC","chunkIndex":2,"chunkSHA256":")" + sha + R"("}}})", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes text = bytes(row.text);
        bool threw = false;
        const auto fast = fastChunk(text, threw);
        const auto general = generalChunk(text);
        EXPECT_EQ(fast.has_value(), row.fastExpected);
        EXPECT_EQ(threw, row.fastThrows);
        if (fast) {
            ASSERT_TRUE(general);
            EXPECT_EQ(*fast, *general);
        }
        if (threw) {
            EXPECT_FALSE(general);
        }
    }
}

// The one-pass reader gives exactly the payload that decodeWireFrame's base64 decodes to, and
// declines wherever decodeWireFrame declines or that base64 does not decode.
TEST(FrameFastPath, OnePassReaderAgreesWithTheFrameReaderAndTheBase64Decoder) {
    const Bytes data = pattern(65536);
    const Bytes chunkPayload = fastpath::encodeChunkEnvelope(Uuid::random(), 3, sha256Hex(data), data);
    const Bytes chunkWire = fastpath::sealToWire(header(), chunkPayload, key());
    const std::string headerText = toString(PlainEncoder::encode(header().toJson()));
    const std::string start = R"({"header":)" + headerText + R"(,"payloadBase64":")";
    std::vector<std::pair<std::string, std::string>> rows = {
        {"sender's chunk frame", std::string(chunkWire.begin(), chunkWire.end())},
        {"empty payload", start + R"("})"},
        {"escaped solidus", start + R"(Pz8\/Pz8\/"})"},
        {"escaped solidus last", start + R"(AAA\/"})"},
        {"plain solidus", start + R"(Pz8/"})"},
        {"padding", start + R"(AA==Pz8\/"})"},
        {"one padding", start + R"(AAE="})"},
        {"padding in the middle", start + R"(AA==AAAA"})"},
        {"length not a multiple of four", start + R"(AAA"})"},
        {"escaped backslash", start + R"(AA\\AA"})"},
        {"backslash before the closing quote", start + R"(AAA\"})"},
        {"lone backslash", start + R"(AAAA\)"},
        {"unicode escape", start + R"(Pz8\u002f"})"},
        {"quote inside", start + R"(AA"AA"})"},
        {"quote and brace inside", start + R"(AAAA"}AAAA"})"},
        {"not base64", start + R"(AA!A"})"},
        {"control byte", start + "AA\x01" "A\"}"},
        {"high byte", start + "AA\xc3\xa9" "\"}"},
        {"space", start + R"(AA AA"})"},
        {"trailing text", start + R"(AAAA"}x)"},
        {"unterminated", start + "AAAA"},
        {"too short", R"({"header":)" + headerText + R"(,"payloadBase64":")"},
        {"no header", R"({"header":,"payloadBase64":"AAAA"})"},
        {"header not an object", R"({"header":[1],"payloadBase64":"AAAA"})"},
        {"header missing members", R"({"header":{"magic":"QLNF"},"payloadBase64":"AAAA"})"},
        {"members swapped", R"({"payloadBase64":"AAAA","header":)" + headerText + "}"},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        const Bytes wire = bytes(text);
        const auto opened = fastpath::openWireFrame(wire);
        const auto frame = fastpath::decodeWireFrame(wire);
        const auto payload = frame ? base64Decode(frame->payloadBase64) : std::nullopt;
        ASSERT_EQ(opened.has_value(), payload.has_value());
        if (!opened) continue;
        EXPECT_EQ(opened->header, frame->header);
        EXPECT_EQ(opened->payload, *payload);
        const auto general = generalWire(wire);
        ASSERT_TRUE(general);
        EXPECT_EQ(opened->header, general->header);
        EXPECT_EQ(base64Decode(general->payloadBase64), payload);
    }
    const auto opened = fastpath::openWireFrame(chunkWire);
    ASSERT_TRUE(opened);
    EXPECT_NO_THROW(WireFrame::verifyCode(opened->header, opened->payload, key()));
    EXPECT_EQ(opened->payload, chunkPayload);
    SymmetricKey other = key();
    other.bytes[0] ^= 1;
    EXPECT_THROW(WireFrame::verifyCode(opened->header, opened->payload, other), WireFrameError);
}

// The chunk reader decodes before it looks at the rest; a text whose data holds a byte that is not
// base64 is still declined, and one of base64 bytes that do not decode still throws.
TEST(FrameFastPath, ChunkDataThatDoesNotDecodeIsDeclinedOrReportedAsBefore) {
    const std::string id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    const std::string rest = R"(","chunkIndex":2,"chunkSHA256":")" + std::string(64, 'a') + R"(","transferId":")" + id + R"("}}})";
    struct Row { const char* name; std::string data; bool fastExpected; bool fastThrows; };
    const std::vector<Row> rows = {
        {"empty", "", true, false},
        {"padded", "AA==", true, false},
        {"padding in the middle", "AA==AAAA", false, true},
        {"too short", "AAAAA", false, true},
        {"escaped solidus", R"(Pz8\/)", false, false},
        {"escaped quote", R"(AA\"AA)", false, false},
        {"other byte", "AA!A", false, false},
        {"high byte", "AA\xc3\xa9", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes text = bytes(R"({"chunk":{"_0":{"chunkData":")" + row.data + rest);
        bool threw = false;
        const auto fast = fastChunk(text, threw);
        const auto general = generalChunk(text);
        EXPECT_EQ(fast.has_value(), row.fastExpected);
        EXPECT_EQ(threw, row.fastThrows);
        if (fast) {
            ASSERT_TRUE(general);
            EXPECT_EQ(*fast, *general);
        }
        if (threw) {
            EXPECT_FALSE(general);
        }
    }
}

// The wire text escapes every solidus; payloads of nothing but solidi, none, and a mix at every
// tail length give the general encoder's bytes.
TEST(FrameFastPath, EscapedSolidiAtEveryDensityMatchTheGeneralEncoder) {
    for (const std::size_t size : {1u, 2u, 3u, 5u, 6u, 64u, 1000u, 4097u}) {
        SCOPED_TRACE(size);
        for (const std::uint8_t fill : {std::uint8_t{0xff}, std::uint8_t{0x00}, std::uint8_t{0xfc}}) {
            const Bytes payload(size, fill);
            const QLFrameHeader h = header();
            EXPECT_EQ(fastpath::sealToWire(h, payload, key()), WireFrame::build(h, payload, key()).wire());
            const TransferChunkEnvelope chunk{Uuid::random(), 1, sha256Hex(payload), payload};
            EXPECT_EQ(fastpath::encodeChunkEnvelope(chunk.transferId, chunk.chunkIndex, chunk.chunkSHA256, payload),
                      CanonicalEncoder::encode(envelopeToJson(chunk)));
        }
    }
}

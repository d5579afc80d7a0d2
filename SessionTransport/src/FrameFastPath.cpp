#include "FrameFastPath.h"

#include "Base64Blocks.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quillora::session::fastpath {

using namespace pairing;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CharTable {
    bool base64[256];  // alphabet and "=", the only bytes a base64 text holds
    constexpr CharTable() : base64{} {
        for (int i = 0; i < 64; ++i) base64[static_cast<unsigned char>(kAlphabet[i])] = true;
        base64[static_cast<unsigned char>('=')] = true;
    }
};
constexpr CharTable kChars;

void append(Bytes& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize(at + text.size());
    if (!text.empty()) std::memcpy(out.data() + at, text.data(), text.size());
}

// Standard base64 of `bytes` appended to `out`; with `escapeSlashes` every "/" is written "\/",
// as the wire encoder writes it inside a JSON string. The plain text is written first at its exact
// size; the escapes are then made in place from the back.
void appendBase64(Bytes& out, ByteView bytes, bool escapeSlashes) {
    const std::size_t start = out.size();
    const std::size_t plain = 4 * ((bytes.size() + 2) / 3);
    out.resize(start + plain);
    const std::size_t slashes = base64::encode(bytes.data(), bytes.size(), out.data() + start);
    if (!escapeSlashes || slashes == 0) return;
    out.resize(start + plain + slashes);
    base64::escapeSlashesInPlace(out.data() + start, plain, slashes);
}

std::string_view view(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The end (one past the closing brace) of the object that starts at `start`, or npos.
std::size_t objectEnd(std::string_view text, std::size_t start) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (--depth == 0) return c == '}' ? i + 1 : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

std::optional<Json> tryParse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace

Bytes encodeChunkEnvelope(const Uuid& transferId, std::uint32_t chunkIndex, const std::string& chunkSHA256,
                          ByteView chunkData) {
    Bytes out;
    out.reserve(4 * ((chunkData.size() + 2) / 3) + 200 + chunkSHA256.size());
    // Members in canonical order: chunkData, chunkIndex, chunkSHA256, transferId.
    append(out, R"({"chunk":{"_0":{"chunkData":")");
    appendBase64(out, chunkData, false);
    append(out, R"(","chunkIndex":)");
    append(out, std::to_string(chunkIndex));
    append(out, R"(,"chunkSHA256":)");
    append(out, writeJson(Json(chunkSHA256), {.sortKeys = true, .escapeSlashes = false}));
    append(out, R"(,"transferId":")");
    append(out, transferId.toString());
    append(out, R"("}}})");
    return out;
}

Bytes sealToWire(const QLFrameHeader& given, ByteView payload, const SymmetricKey& sessionKey) {
    QLFrameHeader header = given;
    header.payloadLength = static_cast<std::int64_t>(payload.size());
    header.payloadSHA256 = sha256Hex(payload);
    header.frameHMAC.clear();
    Digest code;
    try {
        code = FrameAuthenticator::code(header, payload, sessionKey);
    } catch (const std::exception&) {
        throw WireFrameError(WireFrameError::Code::encodingFailed);
    }
    header.frameHMAC = base64Encode(code);
    Bytes out;
    out.reserve(8 * ((payload.size() + 2) / 3) + 600);
    // The member order and escaping of PlainEncoder over WireFrame::toJson().
    append(out, R"({"header":)");
    append(out, writeJson(header.toJson(), {.sortKeys = false, .escapeSlashes = true}));
    append(out, R"(,"payloadBase64":")");
    appendBase64(out, payload, true);
    append(out, R"("})");
    return out;
}

std::optional<WireFrame> decodeWireFrame(ByteView wire) {
    const std::string_view text = view(wire);
    constexpr std::string_view head = R"({"header":)";
    constexpr std::string_view middle = R"(,"payloadBase64":")";
    if (text.substr(0, head.size()) != head || text.size() <= head.size() || text[head.size()] != '{') return std::nullopt;
    const std::size_t headerEnd = objectEnd(text, head.size());
    if (headerEnd == std::string_view::npos || text.substr(headerEnd, middle.size()) != middle) return std::nullopt;
    const auto headerJson = tryParse(text.substr(head.size(), headerEnd - head.size()));
    if (!headerJson) return std::nullopt;

    std::string payloadBase64;
    payloadBase64.reserve(text.size() - headerEnd);
    std::size_t i = headerEnd + middle.size();
    while (true) {
        std::size_t run = i;
        while (run < text.size() && kChars.base64[static_cast<unsigned char>(text[run])]) ++run;
        payloadBase64.append(text.data() + i, run - i);
        if (run >= text.size()) return std::nullopt;
        if (text[run] == '"') {
            i = run + 1;
            break;
        }
        if (text[run] == '\\' && run + 1 < text.size() && text[run + 1] == '/') {
            payloadBase64.push_back('/');
            i = run + 2;
            continue;
        }
        return std::nullopt;  // another escape or character: the general decoder decides
    }
    if (i + 1 != text.size() || text[i] != '}') return std::nullopt;

    WireFrame frame;
    try {
        frame.header = QLFrameHeader::fromJson(*headerJson);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    frame.payloadBase64 = std::move(payloadBase64);
    return frame;
}

std::optional<OpenedWireFrame> openWireFrame(ByteView wire) {
    const std::string_view text = view(wire);
    constexpr std::string_view head = R"({"header":)";
    constexpr std::string_view middle = R"(,"payloadBase64":")";
    constexpr std::string_view tail = R"("})";
    if (text.substr(0, head.size()) != head || text.size() <= head.size() || text[head.size()] != '{') return std::nullopt;
    const std::size_t headerEnd = objectEnd(text, head.size());
    if (headerEnd == std::string_view::npos || text.substr(headerEnd, middle.size()) != middle) return std::nullopt;
    const std::size_t start = headerEnd + middle.size();
    if (text.size() < start + tail.size() || text.substr(text.size() - tail.size()) != tail) return std::nullopt;
    const auto headerJson = tryParse(text.substr(head.size(), headerEnd - head.size()));
    if (!headerJson) return std::nullopt;

    // The base64 text between the quotes with every "\/" read as "/", copied a block at a time
    // where a block holds no backslash. Any other escape declines; a quote or any other non-base64
    // byte fails the decoding below, which also declines, so that exactly the texts decodeWireFrame
    // takes with a decodable payload are read here.
    const std::string_view body = text.substr(start, text.size() - tail.size() - start);
    thread_local std::string unescaped;
    if (!base64::unescapeSolidi(body, unescaped)) return std::nullopt;

    OpenedWireFrame frame;
    frame.payload.reserve(unescaped.size() / 4 * 3 + 8);
    if (!base64::decodeAppend(unescaped, frame.payload)) return std::nullopt;
    try {
        frame.header = QLFrameHeader::fromJson(*headerJson);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
    return frame;
}

std::optional<TransferChunkEnvelope> decodeChunkEnvelope(ByteView payload) {
    const std::string_view text = view(payload);
    constexpr std::string_view head = R"({"chunk":{"_0":{"chunkData":")";
    if (text.substr(0, head.size()) != head) return std::nullopt;
    // The data ends at the first quote; it is decoded at once, and only when that fails is it
    // scanned byte by byte, to decline a text with an escape or another non-base64 byte (the
    // general decoder decides those) and to report a bad base64 text as before.
    const void* quote = std::memchr(text.data() + head.size(), '"', text.size() - head.size());
    if (!quote) return std::nullopt;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    const std::string_view data = text.substr(head.size(), end - head.size());
    Bytes chunkData;
    chunkData.reserve(data.size() / 4 * 3 + 8);
    const bool decoded = base64::decodeAppend(data, chunkData);
    if (!decoded)
        for (const char c : data)
            if (!kChars.base64[static_cast<unsigned char>(c)]) return std::nullopt;
    // The remaining members: `,` members `}}}`; read as one object of their own.
    const std::string_view tail = text.substr(end + 1);
    if (tail.size() < 5 || tail.front() != ',' || tail.substr(tail.size() - 3) != "}}}") return std::nullopt;
    std::string rest = "{";
    rest.append(tail.substr(1, tail.size() - 3));
    auto members = tryParse(rest);
    if (!members || !members->is_object() || members->contains("chunkData")) return std::nullopt;

    TransferChunkEnvelope chunk;
    chunk.transferId = decode::uuid(*members, "transferId");
    chunk.chunkIndex = decode::uint32(*members, "chunkIndex");
    chunk.chunkSHA256 = decode::string(*members, "chunkSHA256");
    if (!decoded)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "chunkData", "Encountered Data is not valid Base64.");
    chunk.chunkData = std::move(chunkData);
    return chunk;
}

} // namespace quillora::session::fastpath

#include "quillora/pairing/CanonicalJson.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quillora::pairing {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive order with digit runs compared by numeric value; ties broken by plain byte
// order so that distinct keys always have a fixed order.
int compareKeys(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            std::size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            const std::size_t la = ie - is, lb = je - js;
            if (la != lb) return la < lb ? -1 : 1;
            const int c = a.compare(is, la, b, js, lb);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const unsigned char ca = static_cast<unsigned char>(lower(a[i]));
        const unsigned char cb = static_cast<unsigned char>(lower(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F; // no surrogates
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

void writeString(std::string& out, const std::string& text, bool escapeSlashes) {
    if (!isValidUtf8(text)) throw std::invalid_argument("text is not valid UTF-8");
    out.push_back('"');
    static const char* hex = "0123456789abcdef";
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool special = c < 0x20 || c == '"' || c == '\\' || (c == '/' && escapeSlashes);
        if (!special) continue;
        out.append(text, runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text, runStart, std::string::npos);
    out.push_back('"');
}

void write(std::string& out, const Json& value, const JsonWriteOptions& options) {
    switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: throw std::invalid_argument("floating-point values have no canonical form");
    case Json::value_t::string: writeString(out, value.get_ref<const std::string&>(), options.escapeSlashes); break;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            write(out, element, options);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (options.sortKeys) {
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return compareKeys(*a.first, *b.first) < 0; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) out.push_back(',');
            first = false;
            writeString(out, *key, options.escapeSlashes);
            out.push_back(':');
            write(out, *member, options);
        }
        out.push_back('}');
        break;
    }
    default: throw std::invalid_argument("value has no JSON form");
    }
}

} // namespace

bool canonicalKeyLess(const std::string& a, const std::string& b) { return compareKeys(a, b) < 0; }

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for the one byte that starts no sequence
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string writeJson(const Json& value, JsonWriteOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

std::string CanonicalEncoder::encodeText(const Json& value) {
    return writeJson(value, {.sortKeys = true, .escapeSlashes = false});
}

Bytes CanonicalEncoder::encode(const Json& value) { return toBytes(encodeText(value)); }

Bytes PlainEncoder::encode(const Json& value) {
    return toBytes(writeJson(value, {.sortKeys = false, .escapeSlashes = true}));
}

Digest TranscriptHasher::hash(const std::vector<Bytes>& elements) {
    Sha256 hasher;
    for (const auto& element : elements) {
        const auto n = static_cast<std::uint32_t>(element.size());
        const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        hasher.update(ByteView(length, 4));
        hasher.update(element);
    }
    return hasher.finish();
}

std::string TranscriptHasher::hashHex(const std::vector<Bytes>& elements) { return hexEncode(hash(elements)); }

namespace decode {

using Kind = DecodingError::Kind;

Json parse(ByteView bytes) {
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        throw DecodingError(Kind::dataCorrupted, "", std::string("The given data was not valid JSON. ") + error.what());
    }
}

const Json& object(const Json& value, const std::string& context) {
    if (!value.is_object())
        throw DecodingError(Kind::typeMismatch, context, "Expected to decode a dictionary but found another type.");
    return value;
}

const Json& member(const Json& obj, const std::string& key) {
    const auto it = obj.find(key);
    if (it == obj.end()) throw DecodingError(Kind::keyNotFound, key, "No value associated with key \"" + key + "\".");
    return *it;
}

namespace {
[[noreturn]] void mismatch(const std::string& key, const char* expected) {
    throw DecodingError(Kind::typeMismatch, key, std::string("Expected to decode ") + expected + " for key \"" + key +
                                                     "\" but found another type.");
}
} // namespace

std::string string(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    if (!v.is_string()) mismatch(key, "String");
    return v.get<std::string>();
}

std::int64_t int64(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    // The parser keeps every non-negative integer unsigned (and calls it an integer too): one
    // above the signed range is refused, never read back as a negative number.
    if (v.is_number_unsigned()) {
        const std::uint64_t value = v.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError(Kind::dataCorrupted, key, "Number for key \"" + key + "\" does not fit in Int64.");
        return static_cast<std::int64_t>(value);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    mismatch(key, "Int64");
}

std::uint64_t uint64(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer())
        throw DecodingError(Kind::dataCorrupted, key, "Number for key \"" + key + "\" does not fit in UInt64.");
    mismatch(key, "UInt64");
}

std::uint32_t uint32(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    if (!v.is_number_integer()) mismatch(key, "UInt32");
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    throw DecodingError(Kind::dataCorrupted, key, "Number for key \"" + key + "\" does not fit in UInt32.");
}

bool boolean(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    if (!v.is_boolean()) mismatch(key, "Bool");
    return v.get<bool>();
}

Uuid uuid(const Json& obj, const std::string& key) {
    const std::string text = string(obj, key);
    const auto id = Uuid::parse(text);
    if (!id) throw DecodingError(Kind::dataCorrupted, key, "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

std::vector<std::string> stringArray(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    if (!v.is_array()) mismatch(key, "Array<String>");
    std::vector<std::string> out;
    for (const auto& element : v) {
        if (!element.is_string()) mismatch(key, "String");
        out.push_back(element.get<std::string>());
    }
    return out;
}

Bytes base64Bytes(const Json& obj, const std::string& key) {
    const Json& v = member(obj, key);
    if (!v.is_string()) mismatch(key, "Data");
    auto bytes = base64Decode(v.get_ref<const std::string&>());
    if (!bytes) throw DecodingError(Kind::dataCorrupted, key, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

std::optional<std::string> optionalString(const Json& obj, const std::string& key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return string(obj, key);
}

std::optional<std::int64_t> optionalInt64(const Json& obj, const std::string& key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return int64(obj, key);
}

std::optional<bool> optionalBoolean(const Json& obj, const std::string& key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return boolean(obj, key);
}

} // namespace decode

} // namespace quillora::pairing

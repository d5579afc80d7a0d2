#pragma once
// The byte form over which digests, signatures and codes are computed, the ordinary JSON form of
// messages on the wire, and the checked reading of JSON records.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/pairing/Crypto.h"
#include "quillora/pairing/Encoding.h"
#include "quillora/pairing/Uuid.h"

namespace quillora::pairing {

// Records are built in their declaration order.
using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
    bool sortKeys = false;
    bool escapeSlashes = true;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD, for text from outside (file names,
// arguments) that must enter a message.
std::string validUtf8(std::string_view text);

// Writes `value` without whitespace. Keys sorted case-insensitively with digit runs compared by
// value when asked; "/" escaped only when asked. Throws std::invalid_argument for floating-point
// numbers, and for text that is not valid UTF-8 rather than writing it.
std::string writeJson(const Json& value, JsonWriteOptions options);

// Canonical form: sorted keys, unescaped slashes, no whitespace.
struct CanonicalEncoder {
    static Bytes encode(const Json& value);
    static std::string encodeText(const Json& value);
};

// Ordinary form for the wire: declaration order, default escaping.
struct PlainEncoder {
    static Bytes encode(const Json& value);
};

// The sorted-keys comparison: true when `a` orders before `b`.
bool canonicalKeyLess(const std::string& a, const std::string& b);

struct TranscriptHasher {
    static Digest hash(const std::vector<Bytes>& elements);
    static std::string hashHex(const std::vector<Bytes>& elements);
};

// Reading records: the first failing member ends decoding with one of three kinds of error.
class DecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, std::string key, std::string description)
        : std::runtime_error(description), kind(kind), key(std::move(key)) {}
    Kind kind;
    std::string key;
};

namespace decode {
Json parse(ByteView bytes);  // data-corrupted when not JSON
const Json& object(const Json& value, const std::string& context = "");
const Json& member(const Json& object, const std::string& key);
std::string string(const Json& object, const std::string& key);
std::int64_t int64(const Json& object, const std::string& key);
std::uint64_t uint64(const Json& object, const std::string& key);
std::uint32_t uint32(const Json& object, const std::string& key);
bool boolean(const Json& object, const std::string& key);
Uuid uuid(const Json& object, const std::string& key);
std::vector<std::string> stringArray(const Json& object, const std::string& key);
Bytes base64Bytes(const Json& object, const std::string& key);
std::optional<std::string> optionalString(const Json& object, const std::string& key);
std::optional<std::int64_t> optionalInt64(const Json& object, const std::string& key);
std::optional<bool> optionalBoolean(const Json& object, const std::string& key);
} // namespace decode

} // namespace quillora::pairing

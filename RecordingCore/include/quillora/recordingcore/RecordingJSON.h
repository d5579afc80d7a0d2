#pragma once
// The JSON text of recording files (manifest, descriptor, hand-off documents): pretty printed with
// two-space indents, keys in sorted order, every "/" written as "\/", dates as ISO 8601 UTC with "Z"
// and whole seconds, numbers printed as the shortest text that reads back to the same double.
// Readers find fields by key and never depend on the white space.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::recordingcore {

// A value that JSON cannot hold (a number that is not finite) or a writer used out of order.
class JsonEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rounds to `decimals` places with halves away from zero: 127.5 -> 128, -0.125 (2 places) -> -0.13.
double roundHalfAwayFromZero(double value, int decimals);

// "2026-03-01T09:05:07Z": the instant in UTC, the fraction of the second dropped.
std::string formatISO8601(std::chrono::system_clock::time_point instant);
// Reads the form above (and an optional fraction of a second); none for anything else.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

// Shortest round-trip text of a double: 3 -> "3", 0.1 -> "0.1", 1e21 -> "1e+21".
// Throws JsonEncodingError for NaN and infinities, which JSON cannot hold.
std::string formatJSONNumber(double value);

// Streams a document into text. Objects must receive their keys in sorted (byte) order; the writer
// checks this, so a document that it accepts is always written with sorted keys.
class JsonWriter {
public:
    JsonWriter();

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(double number);
    void value(std::int64_t number);
    void value(int number) { value(static_cast<std::int64_t>(number)); }
    void value(bool flag);
    void null();
    // Writes a parsed value (objects with their keys sorted) at the current place.
    void value(const nlohmann::json& any);

    template <typename T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    void nullMember(std::string_view name) {
        key(name);
        null();
    }

    // The finished text, ending in a line feed; throws JsonEncodingError when containers are open.
    const std::string& text() const;
    std::string take();
    void reserve(std::size_t bytes) { out_.reserve(bytes); }

private:
    struct Level {
        bool isObject = false;
        bool empty = true;
        std::string lastKey;
        bool hasKey = false;
    };
    void beforeValue();
    void newline();
    void writeString(std::string_view text);

    std::string out_;
    std::vector<Level> stack_;
    bool keyPending_ = false;
    bool rootWritten_ = false;
};

// The whole recording-file form of a parsed document.
std::string encodeRecordingJSON(const nlohmann::json& document);

// Writes `text` to `path` atomically (temporary file in the same folder, fsync, rename).
// Throws quillora::platform::FileWriteError on failure, leaving any previous file whole.
void writeRecordingFile(const std::filesystem::path& path, std::string_view text);

} // namespace quillora::recordingcore

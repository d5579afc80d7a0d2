/*
 * Builds JSON text piece by piece and converts the numbers and UTC times that go into it.
 * JsonWriter keeps a stack of open containers; values pass through one check that places commas
 * and line breaks and throws when a call comes out of turn. Object keys have to arrive in
 * ascending byte order, which makes equal content produce equal text. A document is finished when
 * the stack is empty again, and taking it out readies the writer for another. A parsed JSON tree
 * can be sent through the same writer, so both routes share one layout.
 */
#include "quillora/recordingcore/RecordingJSON.h"

#include "quillora/platform/AtomicFile.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace quillora::recordingcore {

// Scales, rounds and scales back: 0.125 with 2 decimals becomes 12.5, then 13, then 0.13, and
// -0.125 gives -0.13. NaN and infinity pass through unchanged, so callers that need a finite
// number have to check.
double roundHalfAwayFromZero(double value, int decimals) {
    // Every flush rounds thousands of times; a table keeps std::pow out of that loop.
    static constexpr double powers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    const double factor = decimals >= 0 && decimals < 7 ? powers[decimals] : std::pow(10.0, decimals);
    return std::round(value * factor) / factor;
}

std::string formatISO8601(std::chrono::system_clock::time_point instant) {
    // Floor rather than a cast, so times before 1970 also round down: 1.9 seconds before the epoch
    // becomes 23:59:58, not 23:59:59.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

// Accepts one shape, such as 2024-05-06T07:08:09Z with an optional fraction before the Z. Zone
// offsets, lower-case letters and surrounding spaces give nullopt.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Reads a fixed run of digits and sets the output only when the whole run is valid; signs and
    // spaces fail.
    auto digits = [&](std::size_t at, std::size_t count, int& out) {
        if (at + count > text.size())
            return false;
        int v = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            v = v * 10 + (text[i] - '0');
        }
        out = v;
        return true;
    };
    // 20 is the length of the shortest full form, Z included. Testing it first keeps the fixed
    // positions here and text[19] below in range.
    if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (text[at] == '.') {
        double scale = 0.1;
        ++at;
        const std::size_t first = at;
        // Each digit counts a tenth of the one before: ".25" adds 0.2 and then 0.05. A dot with no
        // digit after it is refused.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first)
            return std::nullopt;
    }
    if (at + 1 != text.size() || text[at] != 'Z')
        return std::nullopt;
    // Second 60 is let through for leap seconds; 23:59:60 then adds up to 00:00:00 of the next
    // day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                           std::chrono::day{unsigned(day)}};
    // Catches days that the month lacks, such as 30 February, which pass the plain range check.
    if (!date.ok())
        return std::nullopt;
    auto instant = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                   std::chrono::seconds{second};
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970. A date beyond
    // that cannot be held (converting it would overflow) and is refused.
    using Clock = std::chrono::system_clock;
    // The spare second leaves room for the fraction, which is added after this check.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    const auto count = instant.time_since_epoch().count();
    if (count > limit || count < -limit)
        return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        instant + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(fraction)));
}

// Gives the shortest text that reads back as the same double, so 0.1 stays "0.1" and 3.0 becomes
// "3".
std::string formatJSONNumber(double value) {
    if (!std::isfinite(value))
        throw JsonEncodingError("A number that is not finite cannot be written as JSON");
    if (value == 0)
        return "0"; // also for -0, which readers would otherwise see as a different text
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc())
        throw JsonEncodingError("A number could not be formatted");
    return std::string(buffer, end);
}

JsonWriter::JsonWriter() { out_.reserve(4096); }

// Indents two spaces for each container open at the moment of the call, so callers push or pop the
// stack first.
void JsonWriter::newline() {
    out_.push_back('\n');
    out_.append(stack_.size() * 2, ' ');
}

// Has to run once before each value's text. In an array it writes the comma and line break; in an
// object key() has already done so, and here the pending key is just used up. At the top level a
// second value is refused.
void JsonWriter::beforeValue() {
    if (stack_.empty()) {
        if (rootWritten_)
            throw JsonEncodingError("A JSON document has one top-level value");
        rootWritten_ = true;
        return;
    }
    Level& level = stack_.back();
    if (level.isObject) {
        if (!keyPending_)
            throw JsonEncodingError("An object member needs its key first");
        keyPending_ = false;
        return;
    }
    if (!level.empty)
        out_.push_back(',');
    level.empty = false;
    newline();
}

void JsonWriter::key(std::string_view name) {
    if (stack_.empty() || !stack_.back().isObject || keyPending_)
        throw JsonEncodingError("A key belongs inside an object, before its value");
    Level& level = stack_.back();
    // Compared as bytes, so capitals sort before small letters and a repeated key fails as well.
    if (level.hasKey && !(level.lastKey < name))
        throw JsonEncodingError("Object keys must come in sorted order without repeats: " + std::string(name));
    level.lastKey.assign(name);
    level.hasKey = true;
    if (!level.empty)
        out_.push_back(',');
    level.empty = false;
    newline();
    writeString(name);
    out_.append(": ");
    keyPending_ = true;
}

void JsonWriter::beginObject() {
    beforeValue();
    out_.push_back('{');
    // Pushed after beforeValue(), which has to update the parent's level and not the new one.
    stack_.push_back(Level{true});
}

void JsonWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    stack_.push_back(Level{false});
}

void JsonWriter::endObject() {
    // A key still waiting for its value also blocks closing.
    if (stack_.empty() || !stack_.back().isObject || keyPending_)
        throw JsonEncodingError("No open object to close");
    const bool empty = stack_.back().empty;
    // Popped before the line break so that the closing brace lines up with the parent. An empty
    // object stays on one line as {}.
    stack_.pop_back();
    if (!empty)
        newline();
    out_.push_back('}');
}

void JsonWriter::endArray() {
    if (stack_.empty() || stack_.back().isObject)
        throw JsonEncodingError("No open array to close");
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty)
        newline();
    out_.push_back(']');
}

// Copies stretches of ordinary bytes in one go and breaks them only at characters that need an
// escape. For a/b it appends "a", then the escaped slash, then "b" as the tail. Bytes from 0x80 up
// are copied as they are, so UTF-8 text passes through unchanged.
void JsonWriter::writeString(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out_.push_back('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
            continue; // copied with its run below
        out_.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '/': out_.append("\\/"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        default:
            out_.append("\\u00");
            out_.push_back(hex[c >> 4]);
            out_.push_back(hex[c & 15]);
        }
    }
    out_.append(text.data() + runStart, text.size() - runStart);
    out_.push_back('"');
}

void JsonWriter::value(std::string_view text) {
    beforeValue();
    writeString(text);
}

void JsonWriter::value(double number) {
    if (!std::isfinite(number)) // refused before anything is written
        throw JsonEncodingError("A number that is not finite cannot be written as JSON");
    beforeValue();
    // Covers -0 too, which would otherwise come out as "-0".
    if (number == 0) {
        out_.push_back('0');
        return;
    }
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    (void)ec; // 32 bytes hold every shortest double
    out_.append(buffer, end);
}

void JsonWriter::value(std::int64_t number) {
    beforeValue();
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    (void)ec;
    out_.append(buffer, end);
}

void JsonWriter::value(bool flag) {
    beforeValue();
    out_.append(flag ? "true" : "false");
}

void JsonWriter::null() {
    beforeValue();
    out_.append("null");
}

// Walks the tree recursively through the calls above, so their order checks and layout apply to
// nested values as well.
void JsonWriter::value(const nlohmann::json& any) {
    switch (any.type()) {
    case nlohmann::json::value_t::object:
        beginObject();
        for (const auto& [name, member] : any.items()) { // std::map: already in byte order
            key(name);
            value(member);
        }
        endObject();
        break;
    case nlohmann::json::value_t::array:
        beginArray();
        for (const auto& element : any)
            value(element);
        endArray();
        break;
    case nlohmann::json::value_t::string: value(any.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: value(any.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: value(any.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = any.get<std::uint64_t>();
        // Values above INT64_MAX do not fit the signed overload and are written as decimal text
        // directly, after the usual beforeValue().
        if (u <= static_cast<std::uint64_t>(INT64_MAX))
            value(static_cast<std::int64_t>(u));
        else {
            beforeValue();
            out_.append(std::to_string(u));
        }
        break;
    }
    case nlohmann::json::value_t::number_float: value(any.get<double>()); break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: null(); break;
    case nlohmann::json::value_t::binary: throw JsonEncodingError("Binary values have no JSON text");
    }
}

const std::string& JsonWriter::text() const {
    if (!stack_.empty() || keyPending_ || !rootWritten_)
        throw JsonEncodingError("The JSON document is not complete");
    return out_;
}

std::string JsonWriter::take() {
    // Called for its completeness check; it throws before the buffer is moved, so an unfinished
    // document stays in the writer.
    text();
    std::string result = std::move(out_);
    result.push_back('\n');
    // A moved-from string has unspecified content, so it is cleared before the writer is used
    // again.
    out_.clear();
    rootWritten_ = false;
    return result;
}

std::string encodeRecordingJSON(const nlohmann::json& document) {
    JsonWriter writer;
    writer.value(document);
    return writer.take();
}

void writeRecordingFile(const std::filesystem::path& path, std::string_view text) {
    // Transcripts and window titles are private: the file is made 0600 like every file the app owns.
    platform::writeFileAtomically(path, text);
}

} // namespace quillora::recordingcore

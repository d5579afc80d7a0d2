/*
 * Turns the bytes of a manifest into typed values and answers questions about them, such as which
 * chapter or timeline entry covers a moment. Decoding is strict: small helpers throw Rejected on a
 * missing or mistyped field, and fromBytes turns that into nullopt, so callers get a whole
 * manifest or none. The backdrop is the exception, being dropped alone when its JSON cannot be
 * converted. Reading from disk adds a size limit in front of the same decoding. The query
 * functions work on their arguments alone and expect no sorted input.
 */
#include "quillora/recordingcore/RecordingManifestReader.h"

#include "quillora/recordingcore/RecordingJSON.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace quillora::recordingcore {

namespace {

using nlohmann::json;

// Thrown inside decoding to reject the whole file; never leaves this file.
struct Rejected {};

// Treats null like a missing key. The pointer refers into the parsed document and is good only
// while that document lives.
const json* find(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The object check lets callers pass nested values unchecked: if "assets" is a string, the first
// lookup in it rejects the file.
const json& required(const json& object, const char* key) {
    if (!object.is_object()) throw Rejected{};
    const json* value = find(object, key);
    if (!value) throw Rejected{};
    return *value;
}

std::string asString(const json& value) {
    if (!value.is_string()) throw Rejected{};
    return value.get<std::string>();
}

double asNumber(const json& value) {
    if (!value.is_number()) throw Rejected{};
    return value.get<double>();
}

std::int64_t asInteger(const json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw Rejected{};
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // "3.0" is a whole number; "3.5" is not an integer.
        const double d = value.get<double>();
        // 9.2e18 lies just under the int64 limit of about 9.223e18, so the cast below stays in
        // range.
        if (!std::isfinite(d) || std::trunc(d) != d || std::abs(d) >= 9.2e18) throw Rejected{};
        return static_cast<std::int64_t>(d);
    }
    throw Rejected{};
}

// Absent or null gives nullopt, but a value of another type still rejects the whole file.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = find(object, key);
    if (!value) return std::nullopt;
    return asString(*value);
}

// One element that is not an object rejects everything, so decode functions can look up keys
// without testing the type again.
template <typename T, typename Decode>
std::vector<T> array(const json& value, Decode decode) {
    if (!value.is_array()) throw Rejected{};
    std::vector<T> out;
    out.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_object()) throw Rejected{};
        out.push_back(decode(element));
    }
    return out;
}

RecordingManifestReader::Word decodeWord(const json& o) {
    return {asString(required(o, "w")), asNumber(required(o, "s")), asNumber(required(o, "e"))};
}

RecordingManifestReader::Chapter decodeChapter(const json& o) {
    RecordingManifestReader::Chapter c;
    c.t = asNumber(required(o, "t"));
    c.title = asString(required(o, "title"));
    c.kind = asString(required(o, "kind"));
    if (const json* id = find(o, "annotationID")) c.annotationID = asInteger(*id);
    return c;
}

RecordingManifestReader::TimelineEntry decodeEntry(const json& o) {
    RecordingManifestReader::TimelineEntry e;
    e.t = asInteger(required(o, "t"));
    e.app = asString(required(o, "app"));
    e.title = asString(required(o, "title"));
    e.url = optionalString(o, "url");
    e.focused = optionalString(o, "focused");
    e.transcript = optionalString(o, "transcript");
    // Left unset when absent; wordList() then falls back to the transcript.
    if (const json* words = find(o, "words")) e.words = array<RecordingManifestReader::Word>(*words, decodeWord);
    return e;
}

RecordingManifestReader::Annotation decodeAnnotation(const json& o) {
    RecordingManifestReader::Annotation a;
    a.t = asNumber(required(o, "t"));
    a.tool = asString(required(o, "tool"));
    a.colorHex = asString(required(o, "colorHex"));
    a.lineWidth = asNumber(required(o, "lineWidth"));
    const json& box = required(o, "bbox");
    a.bbox = {asNumber(required(box, "x")), asNumber(required(box, "y")), asNumber(required(box, "width")),
              asNumber(required(box, "height"))};
    return a;
}

// Fields read with required() have to be present and not null. Keys that are not looked up are
// ignored, so extra ones do no harm.
RecordingManifestReader::Manifest decodeManifest(const json& root) {
    if (!root.is_object()) throw Rejected{};
    RecordingManifestReader::Manifest m;
    m.schema = asInteger(required(root, "schema"));
    m.id = asString(required(root, "id"));
    // The time has to be in the form parseISO8601 takes; other text rejects the file.
    const auto started = parseISO8601(asString(required(root, "startedAt")));
    if (!started) throw Rejected{};
    m.startedAt = *started;
    m.duration = asNumber(required(root, "duration"));
    m.title = optionalString(root, "title");
    // A missing title source reads as "none", whereas summarySource has to be there.
    m.titleSource = optionalString(root, "titleSource").value_or("none");
    m.summary = optionalString(root, "summary");
    m.summarySource = asString(required(root, "summarySource"));
    const json& assets = required(root, "assets");
    m.assets = {asString(required(assets, "video")), asString(required(assets, "thumbs")),
                asString(required(assets, "manifest"))};
    m.chapters = array<RecordingManifestReader::Chapter>(required(root, "chapters"), decodeChapter);
    m.timeline = array<RecordingManifestReader::TimelineEntry>(required(root, "timeline"), decodeEntry);
    m.annotations = array<RecordingManifestReader::Annotation>(required(root, "annotations"), decodeAnnotation);
    m.pausePeriods = array<RecordingManifestReader::PausePeriod>(required(root, "pausePeriods"), [](const json& o) {
        return RecordingManifestReader::PausePeriod{asNumber(required(o, "start")), asNumber(required(o, "end"))};
    });
    // Trim may be absent, but once present it needs both offsets.
    if (const json* trim = find(root, "trim"))
        m.trim = RecordingManifestReader::Trim{asNumber(required(*trim, "startOffset")),
                                               asNumber(required(*trim, "endOffset"))};
    if (const json* zoom = find(root, "zoomEdits")) {
        if (!zoom->is_array()) throw Rejected{};
        std::vector<ZoomSegment> segments;
        // A segment that fails to convert rejects the whole file, unlike the backdrop further
        // down. The JSON library's exception is turned into Rejected here.
        try {
            for (const json& element : *zoom) segments.push_back(element.get<ZoomSegment>());
        } catch (const json::exception&) {
            throw Rejected{};
        }
        m.zoomEdits = std::move(segments);
    }
    if (const json* muted = find(root, "audioMuted")) {
        if (!muted->is_boolean()) throw Rejected{};
        m.audioMuted = muted->get<bool>();
    }
    if (const json* backdrop = find(root, "backdrop")) {
        try {
            m.backdrop = backdrop->get<VideoBackdrop>();
        } catch (const json::exception&) {
            m.backdrop.reset(); // a backdrop that does not read is dropped on its own
        }
    }
    // Schema 1 is the one version accepted. The test comes after decoding, but either failure ends
    // in the same nullopt.
    if (m.schema != 1) throw Rejected{};
    return m;
}

} // namespace

std::string RecordingManifestReader::Chapter::id() const {
    // Whole numbers get ".0" so that the id has a decimal form: a "smart" chapter at 12 is
    // "smart-12.0", at 12.5 "smart-12.5". Text with an exponent is left alone. Chapters of the
    // same kind and time share an id, and a time that is not finite makes formatJSONNumber throw.
    std::string number = formatJSONNumber(t);
    if (number.find_first_of(".eE") == std::string::npos) number += ".0";
    return kind + "-" + number;
}

// Syntax errors, rejected fields and encoding errors end alike in nullopt, so the caller learns
// that the bytes were refused but not why.
std::optional<RecordingManifestReader> RecordingManifestReader::fromBytes(std::string_view bytes) {
    try {
        const json root = json::parse(bytes.begin(), bytes.end());
        return RecordingManifestReader(decodeManifest(root));
    } catch (const Rejected&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const JsonEncodingError&) {
        return std::nullopt;
    }
}

std::optional<RecordingManifestReader> RecordingManifestReader::read(const std::filesystem::path& file) {
    std::error_code error;
    // Directories and other special files are turned away before being opened; the error code
    // overload keeps a missing path from throwing.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > maximumFileBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Read at most one byte past the size taken: a file that grew meanwhile (it is being
    // rewritten) is refused without reading it whole.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    // For a size of 100 the buffer has 101 bytes: reading 100 is the normal case, 101 means the
    // file grew. Reaching the end sets the stream's fail flag, which is why bad() is tested next
    // and not the stream itself.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    const auto got = static_cast<std::uintmax_t>(in.gcount());
    if (got > size) return std::nullopt;
    // Drops the spare byte, and more if the file shrank; the parser then judges what is left.
    bytes.resize(static_cast<std::size_t>(got));
    return fromBytes(bytes);
}

std::vector<RecordingManifestReader::TimelineEntry> RecordingManifestReader::spokenTimelineEntries(
    const Manifest& manifest) {
    std::vector<TimelineEntry> spoken;
    for (const auto& entry : manifest.timeline)
        if (entry.transcript && !entry.transcript->empty()) spoken.push_back(entry);
    return spoken;
}

// Without word timings the whole transcript becomes one word lasting a second: an entry at 7 gives
// a word from 7 to 8. With neither, the list is empty.
std::vector<RecordingManifestReader::Word> RecordingManifestReader::wordList(const TimelineEntry& entry) {
    if (entry.words && !entry.words->empty()) return *entry.words;
    if (entry.transcript && !entry.transcript->empty()) {
        const double t = static_cast<double>(entry.t);
        return {Word{*entry.transcript, t, t + 1}};
    }
    return {};
}

// For a duration of 60 with 5 cut from the start and 10 from the end this gives 45. Cuts longer
// than the recording give 0.
double RecordingManifestReader::trimmedDuration(const Manifest& manifest) {
    const double value = manifest.trim ? manifest.duration - manifest.trim->startOffset - manifest.trim->endOffset
                                       : manifest.duration;
    return value > 0 ? value : 0; // also turns NaN into 0
}

double RecordingManifestReader::trimStart(const Manifest& manifest) {
    return manifest.trim ? manifest.trim->startOffset : 0;
}

double RecordingManifestReader::trimEndOffset(const Manifest& manifest) {
    return manifest.trim ? manifest.trim->endOffset : 0;
}

// A position on the untrimmed recording, whereas trimEndOffset() is the length cut away: 60
// seconds with 10 cut gives 50 here.
double RecordingManifestReader::trimEnd(const Manifest& manifest) {
    const double value = manifest.trim ? manifest.duration - manifest.trim->endOffset : manifest.duration;
    return value > 0 ? value : 0;
}

std::optional<RecordingManifestReader::Chapter> RecordingManifestReader::chapterAt(
    const std::vector<Chapter>& chapters, double time) {
    // Finds the latest chapter that starts at or before the time by looking through the whole
    // list. With chapters at 0 and 12.5, time 12.4 gives the first. On equal starts the earlier
    // one in the list wins, and a time before every chapter gives nullopt.
    const Chapter* best = nullptr;
    for (const auto& chapter : chapters)
        if (chapter.t <= time && (!best || chapter.t > best->t)) best = &chapter;
    if (!best) return std::nullopt;
    return *best;
}

namespace {
// Truncation toward zero that stays defined for any double: out-of-range values saturate.
std::int64_t wholeSeconds(double time) {
    // NaN and huge values are dealt with first because casting them to an integer is undefined.
    if (std::isnan(time)) return 0;
    if (time >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (time <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(time));
}
} // namespace

std::optional<RecordingManifestReader::TimelineEntry> RecordingManifestReader::timelineEntryAt(
    const std::vector<TimelineEntry>& timeline, double time) {
    // Entries carry whole seconds, so 7.9 looks for an entry at 7 or before. Times between -1 and
    // 0 truncate to 0 and can still match an entry there.
    const std::int64_t second = wholeSeconds(time);
    const TimelineEntry* best = nullptr;
    for (const auto& entry : timeline)
        if (entry.t <= second && (!best || entry.t > best->t)) best = &entry;
    if (!best) return std::nullopt;
    return *best;
}

std::string RecordingManifestReader::timeLabel(double seconds) {
    // Negative and NaN times show as 00:00. Minutes are not carried into hours, so 3725 seconds
    // reads 62:05.
    const std::int64_t whole = std::max<std::int64_t>(0, wholeSeconds(seconds));
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
    return text;
}

} // namespace quillora::recordingcore

/*
 * Builds, writes and reads the JSON documents of a recording bundle, and works out the file names,
 * laser events and grid layout that go with them. Encoders refuse numbers that are not finite, and
 * decoders report malformed text or members as QShowFormatError. Strokes become laser events
 * through the collector; qshowLaserSeconds reduces those events to whole seconds, which the layout
 * uses to choose the frames shown in each grid. The key names and type strings in each encoder
 * must stay in step with its decoder.
 */
#include "quillora/recordingcore/QShowBundle.h"

#include "quillora/recordingcore/RecordingFolder.h"
#include "quillora/recordingcore/RecordingJSON.h"
#include "quillora/platform/Logger.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace quillora::recordingcore {

using nlohmann::json;

const std::string& qshowInstructions() {
    static const std::string text =
        "Quillora recording. Read these instructions before anything else.\n"
        "\n"
        "1. Read script.json first. It contains the authoritative narration as words with start/end times in seconds.\n"
        "2. Read events.json \u2014 it lists laser events with timestamps, bounding boxes, and crop_file paths. Laser "
        "events are the user's deliberate \"look at this\" signals. Treat them as primary signal, not decoration.\n"
        "3. Look at the grids listed in this manifest. Each grid is one image with a matrix of frame tiles labelled "
        "`@Ns` in the corner. Tiles with red borders are moments the user emphasized with the laser. Use the grids "
        "as your visual map of the recording.\n"
        "4. Frames are sampled at 1 fps. To get a higher-resolution single frame at second N, fetch frames/fNNNN.jpg "
        "(zero-padded to 4 digits). Only fetch individual frames when a grid tile doesn't show enough detail; do not "
        "enumerate frames you don't need.\n"
        "5. CROPS ARE THE PRIMARY DISAMBIGUATION TOOL. For deictic phrases (\"here\", \"this\", \"that\", \"this "
        "colour\", \"this thing\"), find the closest laser event in events.json with |t_ms/1000 \u2212 phrase.start| "
        "\u2264 5 seconds and fetch its crop_file (via the MCP `get_event_crop` tool, or by reading crops/<id>.jpg "
        "directly). Crops are at native video resolution and padded around the user's exact pointer region \u2014 far "
        "higher fidelity than a 1 fps frame thumbnail. Only fall back to frames when no laser event is within 5 "
        "seconds of the phrase.\n"
        "6. The user's words drive intent; events + crops resolve deixis; grids and frames give broad visual context.";
    return text;
}

// Counts whole seconds only: 12.9 gives 12. Zero, negative, NaN and infinite durations give 0.
std::int64_t qshowFrameCount(double durationS) {
    if (!(durationS > 0) || !std::isfinite(durationS)) return 0;
    return static_cast<std::int64_t>(std::floor(durationS));
}

// Four digits is a minimum width, not a limit: second 7 gives f0007.jpg and second 12345 gives
// f12345.jpg.
std::string qshowFrameFileName(std::int64_t second) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "f%04lld.jpg", static_cast<long long>(second));
    return buffer;
}

std::string qshowGridFileName(int number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "grid_%03d.jpg", number);
    return buffer;
}

std::string qshowCropPath(const std::string& eventID) { return "crops/" + eventID + ".jpg"; }

// The frame count is derived from the duration here, so the two agree. Members not set here, such
// as fps and the file names, keep the values the type gives them.
QShowManifest QShowManifest::make(const std::string& id, const std::string& startedAt, double durationS,
                                  bool hasAudio, std::optional<AppContext> app, std::vector<GridReference> grids) {
    QShowManifest m;
    m.id = id;
    m.startedAt = startedAt;
    m.durationS = durationS;
    m.frameCount = qshowFrameCount(durationS);
    m.hasAudio = hasAudio;
    m.app = std::move(app);
    m.instructions = qshowInstructions();
    m.grids = std::move(grids);
    return m;
}

namespace {

// JSON has no form for NaN or infinity, and a null in their place would be refused by numberMember
// when the file is read back.
void requireFinite(double v) {
    if (!std::isfinite(v)) throw JsonEncodingError("a number that is not finite cannot be written");
}

// These strings are the stored form that decodeQShowEvents compares against, so a change here must
// be made there too. The last return only serves a value outside the enumeration.
const char* typeName(QShowEvent::Type t) {
    switch (t) {
    case QShowEvent::Type::laser: return "laser";
    case QShowEvent::Type::appSwitch: return "app_switch";
    case QShowEvent::Type::zoom: return "zoom";
    }
    return "laser";
}

// Turns the library's parse error into the same type that the member readers throw, so a decoder's
// caller can handle bad text and bad structure alike.
json parse(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw QShowFormatError(std::string("not JSON: ") + e.what());
    }
}

// The result refers into the given object, so the parsed document must stay alive while it is
// used. The decoders keep it in a local for that reason.
const json& member(const json& object, const char* key) {
    if (!object.is_object()) throw QShowFormatError("expected an object");
    auto it = object.find(key);
    if (it == object.end()) throw QShowFormatError(std::string("missing \"") + key + "\"");
    return *it;
}

std::string stringMember(const json& o, const char* key) {
    const json& v = member(o, key);
    if (!v.is_string()) throw QShowFormatError(std::string("\"") + key + "\" is not a string");
    return v.get<std::string>();
}

double numberMember(const json& o, const char* key) {
    const json& v = member(o, key);
    if (!v.is_number()) throw QShowFormatError(std::string("\"") + key + "\" is not a number");
    return v.get<double>();
}

// A number written with a fraction part, such as 3.0, is refused even though its value is whole.
std::int64_t integerMember(const json& o, const char* key) {
    const json& v = member(o, key);
    if (!v.is_number_integer()) throw QShowFormatError(std::string("\"") + key + "\" is not an integer");
    return v.get<std::int64_t>();
}

bool boolMember(const json& o, const char* key) {
    const json& v = member(o, key);
    if (!v.is_boolean()) throw QShowFormatError(std::string("\"") + key + "\" is not a boolean");
    return v.get<bool>();
}

// Only a missing key means no value; a key holding null throws like any other wrong type. Callers
// have made sure that o is an object before they get here.
std::optional<std::string> optionalString(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (!it->is_string()) throw QShowFormatError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

} // namespace

std::string encodeQShowManifest(const QShowManifest& m) {
    requireFinite(m.durationS);
    json doc = json::object();
    // Absent optional values are left out rather than written as null, because the decoder accepts
    // a missing key but not a null one.
    if (m.app) {
        json app = json::object();
        if (m.app->bundleID) app["bundle_id"] = *m.app->bundleID;
        if (m.app->name) app["name"] = *m.app->name;
        doc["app"] = app;
    }
    doc["duration_s"] = m.durationS;
    doc["events"] = m.events;
    doc["fps"] = m.fps;
    doc["frame_count"] = m.frameCount;
    doc["frames"] = m.frames;
    json grids = json::array();
    for (const auto& g : m.grids)
        grids.push_back({{"file", g.file}, {"seconds_end", g.secondsEnd}, {"seconds_start", g.secondsStart}});
    doc["grids"] = grids;
    doc["has_audio"] = m.hasAudio;
    doc["id"] = m.id;
    doc["instructions"] = m.instructions;
    doc["script"] = m.script;
    doc["started_at"] = m.startedAt;
    doc["v"] = m.v;
    doc["video"] = m.video;
    return encodeRecordingJSON(doc);
}

std::string encodeQShowScript(const QShowScript& s) {
    json words = json::array();
    for (const auto& w : s.words) {
        // One bad time rejects the whole script, so no partly written word list is returned.
        requireFinite(w.start);
        requireFinite(w.end);
        words.push_back({{"end", w.end}, {"start", w.start}, {"text", w.text}});
    }
    return encodeRecordingJSON(json{{"words", words}});
}

std::string encodeQShowEvents(const QShowEvents& e) {
    json events = json::array();
    for (const auto& ev : e.events) {
        json o = json::object();
        // The box and crop file are optional on each event and their keys appear only when set.
        if (ev.bboxPct) {
            for (double v : *ev.bboxPct) requireFinite(v);
            o["bbox_pct"] = *ev.bboxPct;
        }
        if (ev.cropFile) o["crop_file"] = *ev.cropFile;
        o["id"] = ev.id;
        o["t_ms"] = ev.tMs;
        o["type"] = typeName(ev.type);
        events.push_back(o);
    }
    return encodeRecordingJSON(json{{"events", events}});
}

QShowManifest decodeQShowManifest(const std::string& text) {
    const json doc = parse(text);
    QShowManifest m;
    m.v = static_cast<int>(integerMember(doc, "v"));
    m.id = stringMember(doc, "id");
    m.startedAt = stringMember(doc, "started_at");
    m.durationS = numberMember(doc, "duration_s");
    m.frameCount = integerMember(doc, "frame_count");
    m.fps = static_cast<int>(integerMember(doc, "fps"));
    m.hasAudio = boolMember(doc, "has_audio");
    // The required members read above have already refused a document that is not an object, so
    // find can be used directly. A missing app leaves the member empty, while an app of another
    // type throws.
    if (auto it = doc.find("app"); it != doc.end()) {
        if (!it->is_object()) throw QShowFormatError("\"app\" is not an object");
        m.app = QShowManifest::AppContext{optionalString(*it, "bundle_id"), optionalString(*it, "name")};
    }
    m.instructions = stringMember(doc, "instructions");
    m.video = stringMember(doc, "video");
    m.script = stringMember(doc, "script");
    m.events = stringMember(doc, "events");
    m.frames = stringMember(doc, "frames");
    // A manifest without grids decodes to an empty list, but each grid that is present must have
    // all three members.
    if (auto it = doc.find("grids"); it != doc.end()) {
        if (!it->is_array()) throw QShowFormatError("\"grids\" is not an array");
        for (const auto& g : *it)
            m.grids.push_back({stringMember(g, "file"), static_cast<int>(integerMember(g, "seconds_start")),
                               static_cast<int>(integerMember(g, "seconds_end"))});
    }
    return m;
}

QShowScript decodeQShowScript(const std::string& text) {
    const json doc = parse(text);
    const json& words = member(doc, "words");
    if (!words.is_array()) throw QShowFormatError("\"words\" is not an array");
    QShowScript s;
    for (const auto& w : words)
        s.words.push_back({numberMember(w, "start"), numberMember(w, "end"), stringMember(w, "text")});
    return s;
}

QShowEvents decodeQShowEvents(const std::string& text) {
    const json doc = parse(text);
    const json& events = member(doc, "events");
    if (!events.is_array()) throw QShowFormatError("\"events\" is not an array");
    QShowEvents out;
    for (const auto& e : events) {
        QShowEvent ev;
        ev.id = stringMember(e, "id");
        const std::string type = stringMember(e, "type");
        // An unknown type fails the whole document instead of dropping the one event.
        if (type == "laser") ev.type = QShowEvent::Type::laser;
        else if (type == "app_switch") ev.type = QShowEvent::Type::appSwitch;
        else if (type == "zoom") ev.type = QShowEvent::Type::zoom;
        else throw QShowFormatError("unknown event type \"" + type + "\"");
        ev.tMs = integerMember(e, "t_ms");
        if (auto it = e.find("bbox_pct"); it != e.end()) {
            if (!it->is_array()) throw QShowFormatError("\"bbox_pct\" is not an array");
            std::vector<double> box;
            for (const auto& v : *it) {
                if (!v.is_number()) throw QShowFormatError("\"bbox_pct\" holds a value that is not a number");
                box.push_back(v.get<double>());
            }
            ev.bboxPct = box;
        }
        ev.cropFile = optionalString(e, "crop_file");
        out.events.push_back(std::move(ev));
    }
    return out;
}

// ---------------------------------------------------------------- marks

std::vector<double> qshowBBoxPct(const QShowRect& box, double W, double H) {
    // A width or height that is zero, negative or NaN gives a zero box, which avoids dividing by
    // it.
    if (!(W > 0) || !(H > 0)) return {0, 0, 0, 0};
    // Turns a fraction into a percentage with two decimals: 0.123456 becomes 1234.56, rounds to
    // 1235 and ends as 12.35.
    auto pct = [](double v) { return roundHalfAwayFromZero(v * 10000.0, 0) / 100.0; };
    // The input measures y upwards from the bottom and the result measures down from the top, so
    // the top edge is H - y - height. With H 1000, y 100 and height 200, the result is 70 percent.
    return {pct(box.x / W), pct((H - box.y - box.height) / H), pct(box.width / W), pct(box.height / H)};
}

QShowEvent qshowLaserEvent(const std::string& strokeUUID, double seconds, const QShowRect& box, double W, double H) {
    QShowEvent ev;
    // The id uses at most the first eight characters, in upper case: 3f2a91bc-77 gives
    // ev_3F2A91BC. Strokes that share those characters get the same id.
    std::string head = strokeUUID.substr(0, 8);
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    ev.id = "ev_" + head;
    ev.type = QShowEvent::Type::laser;
    // Times that are not finite or are negative become 0. The cap on the next line keeps the value
    // within 64 bits before the cast; 1.2346 seconds becomes 1235 ms.
    double ms = std::isfinite(seconds) ? roundHalfAwayFromZero(seconds * 1000.0, 0) : 0.0;
    ev.tMs = ms > 0 ? static_cast<std::int64_t>(std::min(ms, 9.0e15)) : 0;
    ev.bboxPct = qshowBBoxPct(box, W, H);
    return ev;
}

void QShowLaserEventCollector::record(const std::string& strokeUUID,
                                      const std::vector<std::pair<double, double>>& points, double seconds,
                                      double screenWidth, double screenHeight) {
    // With no points the box keeps its default value and the event is still recorded. A single
    // point gives a box with no width or height.
    QShowRect box;
    if (!points.empty()) {
        double minX = points.front().first, maxX = minX, minY = points.front().second, maxY = minY;
        for (const auto& [x, y] : points) {
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
        box = {minX, minY, maxX - minX, maxY - minY};
    }
    QShowEvent event = qshowLaserEvent(strokeUUID, seconds, box, screenWidth, screenHeight);
    // The box in percent says where on the screen the user pointed, nothing about who they are.
    std::string line = "laser event t=" + std::to_string(event.tMs) + "ms bbox=[";
    // qshowLaserEvent sets the box in every case, even for an unusable screen size, so it can be
    // read without a check.
    const auto& pct = *event.bboxPct;
    for (size_t i = 0; i < pct.size(); ++i) {
        char number[32];
        // to_chars writes the shortest text that reads back as the same double, whatever the
        // locale. It adds no terminating zero, so the end pointer decides how much is appended.
        const auto end = std::to_chars(number, number + sizeof number, pct[i]).ptr;
        if (i > 0) line += ", ";
        line.append(number, end);
    }
    line += "]";
    // Created on the first call and shared by all collectors afterwards.
    static const platform::Logger logger("com.quillora.mac", "QShowLaserEvents");
    logger.info(line);
    collected_.push_back(std::move(event));
}

// Milliseconds are cut, not rounded, so 2999 ms belongs to second 2. The cap of 1 << 30 keeps the
// cast to int in range. Order and duplicates are kept, since the layout copes with both.
std::vector<int> qshowLaserSeconds(const std::vector<QShowEvent>& events) {
    std::vector<int> seconds;
    for (const auto& e : events)
        if (e.type == QShowEvent::Type::laser) seconds.push_back(static_cast<int>(std::min<std::int64_t>(e.tMs / 1000, 1 << 30)));
    return seconds;
}

// ---------------------------------------------------------------- lookup

std::filesystem::path QShowBundleLocator::bundleDirectory(const std::string& recordingID) {
    return RecordingFolder::root() / recordingID;
}

bool QShowBundleLocator::bundleExists(const std::string& recordingID) {
    return manifestExists(bundleDirectory(recordingID));
}

// A folder counts as a bundle once qshow.json is in it. With the error code overload, a failed
// lookup answers false instead of throwing.
bool QShowBundleLocator::manifestExists(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::exists(folder / "qshow.json", ec);
}

std::string qshowClipboardText(const std::string& recordingID) {
    return "@quillora:rec-" + recordingID +
           "\nOpen this recording with the quillora MCP and follow the returned instructions.";
}

// ---------------------------------------------------------------- grid layout

QShowGridLayout QShowGridLayout::layout(const std::vector<int>& laserSeconds, double length) {
    QShowGridLayout out;
    if (!(length > 0) || !std::isfinite(length)) return out;
    // The cap keeps every second within int for the casts below. Second 0 counts too, so a length
    // of 10 gives last 10 and N 11.
    const long long last = std::max(0LL, static_cast<long long>(std::floor(std::min(length, 1.0e9))));
    const long long N = last + 1;
    // T is the most tiles allowed. Up to 64 seconds each get their own tile; longer recordings
    // share 48 or 64.
    const long long T = N <= 64 ? N : (N <= 180 ? 48 : 64);
    // Rounding up makes the tiles reach the end without exceeding T. For N 100, T is 48 and the
    // step is 147 / 48 = 3, giving 34 tiles at 0, 3 and so on up to 99.
    const long long step = std::max(1LL, (N + T - 1) / T);
    std::vector<int> tiles;
    for (long long s = 0; s <= last && static_cast<long long>(tiles.size()) < T; s += step)
        tiles.push_back(static_cast<int>(s));
    const long long k = static_cast<long long>(tiles.size());
    // Every mark shows: a tile stands for its second and the ones up to the next tile, and when a
    // mark falls in that stretch the tile shows the (first) marked second instead, so its frame,
    // with the mark's box drawn in, is the one in the grid. Only marks on tile seconds would
    // otherwise show once a tile stands for several seconds.
    std::vector<int> marked(static_cast<size_t>(k), -1);
    for (int second : laserSeconds) {
        if (second < 0 || second > last || k == 0) continue;
        const size_t tile = static_cast<size_t>(std::min(k - 1, static_cast<long long>(second) / step));
        // The smallest mark wins whatever the input order. With a step of 3, marks 8 and 7 both
        // belong to tile 2, which then shows second 7.
        if (marked[tile] < 0 || second < marked[tile]) marked[tile] = second;
    }
    // A mark stays within its own tile's stretch, so the tile seconds remain in ascending order.
    for (size_t i = 0; i < marked.size(); ++i)
        if (marked[i] >= 0) tiles[i] = marked[i];
    const long long count = N <= 16 ? 1 : (N <= 180 ? 2 : 4);
    // Never more grids than tiles, so no grid is empty.
    const long long n = std::min(count, k);
    size_t at = 0;
    for (long long g = 0; g < n; ++g) {
        // The first k % n grids take one extra tile: 50 tiles in 4 grids become 13, 13, 12 and 12.
        const long long size = k / n + (g < k % n ? 1 : 0);
        Grid grid;
        grid.tileSeconds.assign(tiles.begin() + static_cast<long>(at), tiles.begin() + static_cast<long>(at + size));
        at += static_cast<size_t>(size);
        // Near-square, with rows rounded up to hold the rest: 13 tiles need 4 columns and 4 rows,
        // 12 tiles need 4 columns and 3 rows.
        grid.columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(size))));
        grid.rows = static_cast<int>((size + grid.columns - 1) / grid.columns);
        // at has already moved past this grid, so at - size is its first tile in marked. The
        // stored indices are positions within the grid, not seconds.
        for (size_t i = 0; i < grid.tileSeconds.size(); ++i)
            if (marked[at - static_cast<size_t>(size) + i] >= 0) grid.eventIndices.push_back(static_cast<int>(i));
        grid.filename = qshowGridFileName(static_cast<int>(g + 1));
        out.grids.push_back(std::move(grid));
    }
    return out;
}

} // namespace quillora::recordingcore

#pragma once
// The hand-off bundle an AI app reads from a recording folder: "qshow.json" (manifest and fixed
// instructions), "script.json" (narration words), "events.json" (the user's marks), and the image
// folders "frames", "grids" and "crops". JSON is written in the recording-file form (sorted keys,
// "\/", no nulls: optional members are left out) and atomically.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::recordingcore {

// A bundle file that does not read as its format says (missing member, wrong type, unknown type).
class QShowFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct QShowEvent {
    enum class Type { laser, appSwitch, zoom };
    std::string id;
    Type type = Type::laser;
    std::int64_t tMs = 0;
    std::optional<std::vector<double>> bboxPct; // x, y, w, h in percent, origin top left
    std::optional<std::string> cropFile;        // "crops/<id>.jpg" once the close-up exists
    bool operator==(const QShowEvent&) const = default;
};

struct QShowEvents {
    std::vector<QShowEvent> events;
    bool operator==(const QShowEvents&) const = default;
};

struct QShowScript {
    struct Word {
        double start = 0;
        double end = 0;
        std::string text;
        bool operator==(const Word&) const = default;
    };
    std::vector<Word> words;
    bool operator==(const QShowScript&) const = default;
};

struct QShowManifest {
    struct AppContext {
        std::optional<std::string> bundleID;
        std::optional<std::string> name;
        bool operator==(const AppContext&) const = default;
    };
    struct GridReference {
        std::string file; // "grids/grid_001.jpg"
        int secondsStart = 0;
        int secondsEnd = 0;
        bool operator==(const GridReference&) const = default;
    };
    int v = 1;
    std::string id;
    std::string startedAt; // ISO 8601 UTC, whole seconds
    double durationS = 0;
    std::int64_t frameCount = 0;
    int fps = 1;
    bool hasAudio = false;
    std::optional<AppContext> app;
    std::string instructions;
    std::string video = "video.mp4";
    std::string script = "script.json";
    std::string events = "events.json";
    std::string frames = "frames";
    std::vector<GridReference> grids;
    bool operator==(const QShowManifest&) const = default;

    // v and fps 1, frameCount from the duration, the fixed names and (by default) instructions.
    static QShowManifest make(const std::string& id, const std::string& startedAt, double durationS, bool hasAudio,
                              std::optional<AppContext> app, std::vector<GridReference> grids);
};

// The eight fixed lines AI apps are told to read first.
const std::string& qshowInstructions();

// floor(duration) for a positive finite duration, otherwise 0.
std::int64_t qshowFrameCount(double durationS);
// "f0012.jpg" (four digits at least), "grid_001.jpg" (number from 1), "crops/<id>.jpg".
std::string qshowFrameFileName(std::int64_t second);
std::string qshowGridFileName(int number);
std::string qshowCropPath(const std::string& eventID);

// Encoding throws JsonEncodingError for a number that is not finite.
std::string encodeQShowManifest(const QShowManifest& manifest);
std::string encodeQShowScript(const QShowScript& script);
std::string encodeQShowEvents(const QShowEvents& events);
// Decoding throws QShowFormatError.
QShowManifest decodeQShowManifest(const std::string& text);
QShowScript decodeQShowScript(const std::string& text);
QShowEvents decodeQShowEvents(const std::string& text);

// ---------------------------------------------------------------- marks

struct QShowRect {
    double x = 0, y = 0, width = 0, height = 0; // origin bottom left (the overlay's coordinates)
};

// Percent of the captured size with the origin turned to the top left, two decimals, unclamped;
// [0, 0, 0, 0] for a size that is not positive.
std::vector<double> qshowBBoxPct(const QShowRect& box, double screenWidth, double screenHeight);
// "ev_" + the first eight characters of the stroke's UUID in upper case; t in seconds rounded to
// milliseconds (halves away from zero, never negative, 0 when not finite).
QShowEvent qshowLaserEvent(const std::string& strokeUUID, double seconds, const QShowRect& box,
                           double screenWidth, double screenHeight);

// Collects one laser event per completed stroke of a recording; emptied when the next starts.
class QShowLaserEventCollector {
public:
    void reset() { collected_.clear(); }
    // `points` in the overlay's coordinates (origin bottom left); the box is their bounds.
    void record(const std::string& strokeUUID, const std::vector<std::pair<double, double>>& points, double seconds,
                double screenWidth, double screenHeight);
    const std::vector<QShowEvent>& collected() const { return collected_; }

private:
    std::vector<QShowEvent> collected_;
};

// ---------------------------------------------------------------- lookup

struct QShowBundleLocator {
    // ~/.quillora/recordings/<id>
    static std::filesystem::path bundleDirectory(const std::string& recordingID);
    static bool bundleExists(const std::string& recordingID);
    static bool manifestExists(const std::filesystem::path& folder);
};

// Two lines: "@quillora:rec-<id>" and the instruction line, no final line feed.
std::string qshowClipboardText(const std::string& recordingID);

// ---------------------------------------------------------------- grid layout

struct QShowGridLayout {
    struct Grid {
        std::string filename;
        std::vector<int> tileSeconds;
        int columns = 0;
        int rows = 0;
        std::vector<int> eventIndices;
        bool operator==(const Grid&) const = default;
    };
    std::vector<Grid> grids;

    static QShowGridLayout layout(const std::vector<int>& laserSeconds, double lengthSeconds);
};

// The seconds of the laser marks (t_ms / 1000, remainder dropped), in event order.
std::vector<int> qshowLaserSeconds(const std::vector<QShowEvent>& events);

} // namespace quillora::recordingcore

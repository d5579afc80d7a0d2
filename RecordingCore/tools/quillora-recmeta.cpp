// quillora-recmeta: the recording metadata rules of the recording library, from the command line.
// Exit status: 0 done, 1 no result or bad input (a message on standard error), 2 usage.
#include "quillora/recordingcore/RecordingJSON.h"
#include "quillora/recordingcore/RecordingManifestWriter.h"
#include "quillora/recordingcore/SmartChapters.h"
#include "quillora/recordingcore/TranscriptParagraphs.h"

#include "quillora/platform/AtomicFile.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace quillora::recordingcore;
using nlohmann::json;

namespace {

constexpr const char* usage = R"(Usage: quillora-recmeta COMMAND ARGUMENTS

Commands:
  manifest IN.json
      Prints the manifest.json that a recording with the fields of IN.json writes.
      IN.json is an object with these keys:
        "recordingID"         string, the recording folder's name (required)
        "recordingStart"      string, ISO 8601 UTC date such as "2026-12-12T21:30:00Z" (required)
        "duration"            number, active seconds (pauses excluded)
        "transcriptSegments"  [{"text", "startTime", "endTime"}]
        "axSnapshots"         [{"timestamp", "appName", "windowTitle", "browserURL"?, "focusedElement"?}]
        "annotations"         [{"tool": "pen"|"arrow"|"rectangle", "color": [r, g, b] (sRGB, 0 to 1),
                                "lineWidth", "points": [[x, y], ...], "t": seconds since the start}]
        "pausePeriods"        [{"start": seconds, "end": seconds or null while the pause is open}]
        "smartTitle"          string or null
        "smartChapters"       [{"t", "title"}]
        "backdrop"            backdrop object, or absent for none
        "now"                 seconds since the start at which the manifest is written (default 0);
                              an open pause ends here
  paragraphs WORDS.json [--gap S]
      Splits the words [{"text", "start", "end"}] into paragraphs with the default thresholds and lists
      the silences between paragraphs longer than S seconds (default 1.5).
  chapters REPLY.txt --duration S
      Reads chapter markers from a language model's reply for a recording of S seconds.
  title REPLY.txt
      Cleans a language model's reply into a recording title.

Exit status: 0 done, 1 no result or bad input, 2 usage.
)";

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string readInput(const std::string& path) {
    try {
        return quillora::platform::readFile(path);
    } catch (const std::exception&) {
        throw BadInput("cannot read " + path);
    }
}

json parseJSON(const std::string& path) {
    json document = json::parse(readInput(path), nullptr, false);
    if (document.is_discarded())
        throw BadInput(path + " is not valid JSON");
    return document;
}

double finiteNumber(const json& value, const std::string& what) {
    if (!value.is_number())
        throw BadInput(what + " must be a number");
    const double v = value.get<double>();
    if (!std::isfinite(v))
        throw BadInput(what + " must be finite");
    return v;
}

Clock::time_point afterStart(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int manifestCommand(const std::string& path) {
    const json in = parseJSON(path);
    if (!in.is_object())
        throw BadInput(path + " must hold a JSON object");
    if (!in.contains("recordingID") || !in["recordingID"].is_string())
        throw BadInput("\"recordingID\" must be a string");
    if (!in.contains("recordingStart") || !in["recordingStart"].is_string())
        throw BadInput("\"recordingStart\" must be an ISO 8601 date string");
    const auto start = parseISO8601(in["recordingStart"].get<std::string>());
    if (!start)
        throw BadInput("\"recordingStart\" is not an ISO 8601 UTC date");

    RecordingManifestWriter writer("recording", *start, std::nullopt);
    writer.recordingID = in["recordingID"].get<std::string>();
    try {
        if (in.contains("duration"))
            writer.duration = finiteNumber(in["duration"], "\"duration\"");
        for (const auto& s : in.value("transcriptSegments", json::array()))
            writer.transcriptSegments.push_back({s.at("text").get<std::string>(),
                                                 finiteNumber(s.at("startTime"), "\"startTime\""),
                                                 finiteNumber(s.at("endTime"), "\"endTime\"")});
        writer.axSnapshots = in.value("axSnapshots", json::array()).get<std::vector<ContextSnapshot>>();
        for (const auto& a : in.value("annotations", json::array())) {
            RecordingAnnotationOverlay::Stroke stroke;
            const auto tool = RecordingAnnotationOverlay::toolFromString(a.at("tool").get<std::string>());
            if (!tool)
                throw BadInput("an annotation's \"tool\" must be \"pen\", \"arrow\" or \"rectangle\"");
            stroke.tool = *tool;
            const auto& color = a.at("color");
            if (!color.is_array() || color.size() != 3)
                throw BadInput("an annotation's \"color\" must be [red, green, blue]");
            stroke.color = {finiteNumber(color[0], "red"), finiteNumber(color[1], "green"),
                            finiteNumber(color[2], "blue"), 1};
            stroke.lineWidth = finiteNumber(a.at("lineWidth"), "\"lineWidth\"");
            for (const auto& p : a.at("points")) {
                if (!p.is_array() || p.size() != 2)
                    throw BadInput("an annotation point must be [x, y]");
                stroke.points.push_back({finiteNumber(p[0], "x"), finiteNumber(p[1], "y")});
            }
            writer.addAnnotation(stroke, finiteNumber(a.at("t"), "an annotation's \"t\""));
        }
        for (const auto& p : in.value("pausePeriods", json::array())) {
            PausePeriod period{afterStart(*start, finiteNumber(p.at("start"), "a pause's \"start\"")), std::nullopt};
            if (p.contains("end") && !p["end"].is_null())
                period.end = afterStart(*start, finiteNumber(p["end"], "a pause's \"end\""));
            writer.pausePeriods.push_back(period);
        }
        if (in.contains("smartTitle") && !in["smartTitle"].is_null())
            writer.smartTitle = in["smartTitle"].get<std::string>();
        for (const auto& c : in.value("smartChapters", json::array()))
            writer.smartChapters.push_back({finiteNumber(c.at("t"), "a chapter's \"t\""), c.at("title").get<std::string>()});
        if (in.contains("backdrop")) {
            writer.backdrop = decodeBackdrop(in["backdrop"]);
            if (!writer.backdrop)
                throw BadInput("\"backdrop\" must be an object");
        }
        const double now = in.contains("now") ? finiteNumber(in["now"], "\"now\"") : 0.0;
        std::cout << writer.encodedManifest(afterStart(*start, now));
    } catch (const json::exception& error) {
        throw BadInput(std::string("unexpected content: ") + error.what());
    }
    return 0;
}

int paragraphsCommand(const std::string& path, double gap) {
    const json in = parseJSON(path);
    std::vector<TranscriptionWord> words;
    try {
        words = in.get<std::vector<TranscriptionWord>>();
    } catch (const json::exception& error) {
        throw BadInput(path + " must be an array of {\"text\", \"start\", \"end\"}: " + error.what());
    }
    const auto paragraphs = ParagraphSegmenter::segment(words);
    if (paragraphs.empty()) {
        std::cerr << "quillora-recmeta: no words, no paragraphs\n";
        return 1;
    }
    json out = json::object();
    out["paragraphs"] = json::array();
    for (const auto& p : paragraphs)
        out["paragraphs"].push_back(
            {{"id", p.id}, {"start", p.startTime()}, {"end", p.endTime()}, {"text", p.text()}, {"words", p.words}});
    out["gaps"] = json::array();
    for (const auto& g : ParagraphSegmenter::gaps(paragraphs, gap))
        out["gaps"].push_back({{"id", g.id}, {"startTime", g.startTime}, {"endTime", g.endTime}});
    std::cout << encodeRecordingJSON(out);
    return 0;
}

int chaptersCommand(const std::string& path, double duration) {
    const auto chapters = SmartChapterParser::parse(readInput(path), duration);
    if (chapters.empty()) {
        std::cerr << "quillora-recmeta: the reply holds no chapter before " << duration << " s\n";
        return 1;
    }
    json out = json::array();
    for (const auto& c : chapters)
        out.push_back({{"t", c.t}, {"title", c.title}});
    std::cout << encodeRecordingJSON(out);
    return 0;
}

int titleCommand(const std::string& path) {
    const auto title = cleanSmartTitle(readInput(path));
    if (!title) {
        std::cerr << "quillora-recmeta: the reply holds no title\n";
        return 1;
    }
    std::cout << *title << '\n';
    return 0;
}

bool parseSeconds(const std::string& text, double& out) {
    try {
        std::size_t used = 0;
        out = std::stod(text, &used);
        return used == text.size() && std::isfinite(out);
    } catch (const std::exception&) {
        return false;
    }
}

int usageError(const std::string& message) {
    std::cerr << "quillora-recmeta: " << message << "\n\n" << usage;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usageError("a command is missing");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << usage;
        return 0;
    }
    try {
        if (command == "manifest") {
            if (args.size() != 2)
                return usageError("manifest takes one file");
            return manifestCommand(args[1]);
        }
        if (command == "paragraphs") {
            double gap = 1.5;
            if (args.size() == 4 && args[2] == "--gap") {
                if (!parseSeconds(args[3], gap))
                    return usageError("--gap takes a number of seconds");
            } else if (args.size() != 2) {
                return usageError("paragraphs takes one file and an optional --gap S");
            }
            return paragraphsCommand(args[1], gap);
        }
        if (command == "chapters") {
            double duration = 0;
            if (args.size() != 4 || args[2] != "--duration" || !parseSeconds(args[3], duration))
                return usageError("chapters takes one file and --duration S");
            return chaptersCommand(args[1], duration);
        }
        if (command == "title") {
            if (args.size() != 2)
                return usageError("title takes one file");
            return titleCommand(args[1]);
        }
    } catch (const BadInput& error) {
        std::cerr << "quillora-recmeta: " << error.what() << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "quillora-recmeta: " << error.what() << '\n';
        return 1;
    }
    return usageError("unknown command " + command);
}

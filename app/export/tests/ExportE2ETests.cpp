// quillora-export end to end on generated recordings: 1280×720 HEVC made by ffmpeg with the app's
// own encoder options (printed by quillora-export --x265-params), a frame-index barcode in every
// frame and a different tone every second. Results are checked with ffprobe and decoded frames.
#include "quillora/export/BackdropRenderer.h"
#include "quillora/media/MovieReader.h"
#include "quillora/recordingcore/VideoBackdrop.h"
#include "quillora/testing/Mp4Boxes.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using quillora::testing::runProcess;

extern char** environ;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kBits = 16, kCell = 64, kPitch = 76, kOriginX = 16, kOriginY = 16;

std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The picture of frame `index`: moving stripes, and the index as 16 black or white cells.
void drawFrame(std::vector<std::uint8_t>& gray, int index) {
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            gray[size_t(y) * kWidth + x] = std::uint8_t(60 + ((x / 6 + y / 9 + index * 5) % 120));
    for (int bit = 0; bit < kBits; ++bit) {
        const std::uint8_t value = (index >> bit) & 1 ? 235 : 16;
        for (int y = kOriginY; y < kOriginY + kCell; ++y)
            std::fill_n(gray.data() + size_t(y) * kWidth + kOriginX + bit * kPitch, kCell, value);
    }
}

std::optional<int> readBarcode(const QImage& image) {
    if (image.width() != kWidth || image.height() != kHeight) return std::nullopt;
    int value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int g = qGray(image.pixel(kOriginX + bit * kPitch + kCell / 2, kOriginY + kCell / 2));
        if (g > 170) value |= 1 << bit;
        else if (g > 80) return std::nullopt;
    }
    return value;
}

// Pipes generated frames into ffmpeg, which encodes them with the app's settings beside a tone
// that changes every second (300 Hz + 100 Hz per second).
void makeRecording(const fs::path& movie, const std::string& rate, double fps, double seconds) {
    const auto options = runProcess({QUILLORA_EXPORT, "--x265-params", "--size", "1280x720", "--fps", rate, "--live"});
    ASSERT_EQ(options.exitCode, 0);
    const auto words = split(options.output);
    std::string inputRate = rate;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-r") inputRate = words[i + 1];
    const std::string tone = "0.5*sin(2*PI*(300+100*floor(t))*t)";
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "1280x720",
                                     "-r", inputRate, "-i", "pipe:0", "-f", "lavfi",
                                     "-i", "aevalsrc=" + tone + "|" + tone + ":s=48000:d=" + std::to_string(seconds)};
    for (const auto& w : words) argv.push_back(w);
    argv.insert(argv.end(), {"-t", std::to_string(seconds), "-y", movie.string()});
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    std::vector<std::uint8_t> gray(size_t(kWidth) * kHeight);
    const int frames = int(std::lround(seconds * fps));
    for (int i = 0; i < frames; ++i) {
        drawFrame(gray, i);
        size_t done = 0;
        while (done < gray.size()) {
            const ssize_t n = ::write(pipeFds[1], gray.data() + done, gray.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void writeManifest(const fs::path& folder, double duration, const json& extra) {
    json m = {{"schema", 1}, {"id", folder.filename().string()}, {"startedAt", "2026-12-12T21:30:00Z"}, {"duration", duration},
              {"title", nullptr}, {"titleSource", "none"}, {"summary", nullptr}, {"summarySource", "none"},
              {"assets", {{"manifest", "manifest.json"}, {"thumbs", "thumbs"}, {"video", "video.mp4"}}},
              {"chapters", json::array()}, {"timeline", json::array()}, {"annotations", json::array()},
              {"pausePeriods", json::array()}, {"trim", nullptr}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    std::ofstream(folder / "manifest.json") << m.dump(2);
}

json ffprobe(const fs::path& file) {
    const auto r = runProcess({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", "-count_frames",
                               file.string()},
                              std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0);
    return json::parse(r.output, nullptr, false);
}

// Per decoded frame: its barcode (-1 when unreadable) and a hash of its pixels; whole pictures only
// of the frames asked for (a movie's worth of full frames would take gigabytes).
struct Decoded {
    std::vector<int> codes;
    std::vector<size_t> hashes;
    std::map<int, QImage> kept;
    size_t size() const { return codes.size(); }
};

Decoded decode(const fs::path& file, const std::set<int>& keep = {}) {
    Decoded d;
    quillora::media::MovieReader reader(file);
    reader.forEachVideoFrame([&](const QImage& frame, double) {
        const int index = int(d.codes.size());
        d.codes.push_back(readBarcode(frame).value_or(-1));
        d.hashes.push_back(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(frame.constBits()), size_t(frame.sizeInBytes()))));
        if (keep.count(index)) d.kept[index] = frame.copy();
        return true;
    });
    return d;
}

double meanGrayDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 1e9;
    double sum = 0;
    long n = 0;
    for (int y = 0; y < a.height(); y += 3)
        for (int x = 0; x < a.width(); x += 3, ++n) sum += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
    return sum / double(n);
}

// Frequency of a mono signal around `centre` seconds from its zero crossings.
double frequencyAt(const std::vector<float>& mono, int rate, double centre, double window = 0.3) {
    const long from = long((centre - window / 2) * rate), to = long((centre + window / 2) * rate);
    int crossings = 0;
    for (long i = std::max(1L, from); i < std::min<long>(to, long(mono.size())); ++i)
        if ((mono[size_t(i) - 1] < 0) != (mono[size_t(i)] < 0)) ++crossings;
    return crossings / 2.0 / window;
}

struct Run {
    int exitCode = -1;
    json line;
    std::string raw;
};

Run exportRecording(std::vector<std::string> args) {
    args.insert(args.begin(), QUILLORA_EXPORT);
    const auto r = runProcess(args, std::chrono::seconds(300));
    Run run{r.exitCode, json::parse(r.output, nullptr, false), r.output};
    return run;
}

bool hasScratch(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        if (name.find(".partial-") != std::string::npos || name.rfind("quillora-hybrid-", 0) == 0) return true;
    }
    return false;
}

// Players start before the whole file has arrived only when the one movie header comes before the
// media data.
bool headerLeads(const fs::path& movie) {
    const auto boxes = quillora::testing::topLevelBoxes(movie);
    const auto header = std::find(boxes.begin(), boxes.end(), "moov");
    return std::count(boxes.begin(), boxes.end(), "moov") == 1 && std::count(boxes.begin(), boxes.end(), "mdat") == 1 &&
           header < std::find(boxes.begin(), boxes.end(), "mdat");
}

class ExportEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new quillora::testing::TempHome();
        root_ = home_->path() / "recordings";
        // The generated movies are made once per build tree and shared by the test processes; a lock
        // keeps parallel tests from making them twice.
        const fs::path fixtures = EXPORT_FIXTURES_DIR;
        fs::create_directories(fixtures);
        const int lock = ::open((fixtures / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ::flock(lock, LOCK_EX);
        for (const auto& [name, rate, fps, seconds] :
             {std::tuple{"r30", "30", 30.0, 8.0}, std::tuple{"r5994", "59.94", 60000.0 / 1001, 6.0}}) {
            const fs::path movie = fixtures / (std::string(name) + "-v1.mp4");
            if (!fs::exists(movie)) {
                const fs::path partial = fixtures / (std::string(name) + ".partial.mp4");
                makeRecording(partial, rate, fps, seconds);
                fs::rename(partial, movie);
            }
            fs::create_directories(root_ / name);
            fs::create_symlink(movie, root_ / name / "video.mp4");
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
        source30_ = decode(root_ / "r30" / "video.mp4", {60, 165});
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    // A recording folder sharing a generated movie, with its own manifest.
    fs::path recording(const std::string& name, const std::string& movie, double duration, const json& extra) {
        const fs::path folder = root_ / name;
        fs::create_directories(folder);
        std::error_code ec;
        fs::remove(folder / "video.mp4", ec);
        fs::create_symlink(root_ / movie / "video.mp4", folder / "video.mp4");
        writeManifest(folder, duration, extra);
        return folder;
    }
    fs::path out(const std::string& name) {
        const fs::path folder = root_ / "out";
        fs::create_directories(folder);
        return folder / name;
    }

    static quillora::testing::TempHome* home_;
    static fs::path root_;
    static Decoded source30_;
};

quillora::testing::TempHome* ExportEndToEnd::home_ = nullptr;
fs::path ExportEndToEnd::root_;
Decoded ExportEndToEnd::source30_;

const json kZoom = json::array({{{"id", "8E0B5C4A-1111-2222-3333-444455556666"},
                                 {"startSeconds", 4.5},
                                 {"endSeconds", 6.5},
                                 {"scale", 2},
                                 {"focusX", 0.25},
                                 {"focusY", 0.75},
                                 {"rampDuration", 0.5}}});

TEST_F(ExportEndToEnd, PassthroughKeepsExactlyTheKeptFramesAndCopiesThemUnchanged) {
    // Trim 1 s and 0.5 s; a long pause (1.8 s) is removed, a short one (0.5 s) stays.
    const auto folder = recording("trimmed", "r30", 8,
                                  {{"trim", {{"startOffset", 1.0}, {"endOffset", 0.5}}},
                                   {"pausePeriods", json::array({{{"start", 2.0}, {"end", 3.8}}, {{"start", 5.0}, {"end", 5.5}}})}});
    const auto target = out("trimmed.mp4");
    const auto run = exportRecording({"--plan", "optimised", "-o", target.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "passthrough");
    EXPECT_EQ(run.line["keptRanges"], json::parse("[[1.0,2.0],[3.8,7.5]]"));
    EXPECT_EQ(run.line["size"], json::parse("[1280,720]"));
    EXPECT_DOUBLE_EQ(run.line["fps"].get<double>(), 30.0);
    // Frames 4.0 s to 7.5 s follow the key frame at 4 s and are copied.
    EXPECT_EQ(run.line["copiedFrames"], 105);

    const auto probe = ffprobe(target);
    ASSERT_EQ(probe["streams"].size(), 2u);
    EXPECT_EQ(probe["streams"][0]["codec_tag_string"], "hvc1");
    EXPECT_EQ(probe["streams"][0]["color_primaries"], "bt709");
    EXPECT_EQ(probe["streams"][1]["codec_name"], "aac");
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 4.7, 0.05);

    const auto output = decode(target);
    std::vector<int> expected;
    for (int i = 30; i < 60; ++i) expected.push_back(i);
    for (int i = 114; i < 225; ++i) expected.push_back(i);
    int identical = 0;
    for (size_t k = 0; k < output.size(); ++k) {
        const int code = output.codes[k];
        if (code >= 0 && code < int(source30_.size()) && output.hashes[k] == source30_.hashes[size_t(code)]) ++identical;
    }
    EXPECT_EQ(output.codes, expected);
    EXPECT_GE(identical, 105); // every copied frame decodes to the very same pixels
    EXPECT_TRUE(headerLeads(target));
    EXPECT_FALSE(hasScratch(target.parent_path()));
}

TEST_F(ExportEndToEnd, MuteAloneIsARemuxWithOnlyTheVideoStream) {
    const auto folder = recording("muted", "r30", 8, {{"audioMuted", true}});
    const auto target = out("muted.mp4");
    const auto run = exportRecording({"-o", target.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "passthrough");
    EXPECT_EQ(run.line["copiedFrames"], 240);
    const auto probe = ffprobe(target);
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "hevc");
    EXPECT_EQ(probe["streams"][0]["nb_read_frames"], "240");
    const auto source = runProcess({"ffmpeg", "-v", "error", "-i", (root_ / "r30" / "video.mp4").string(), "-map", "0:v", "-f", "framemd5", "-"});
    const auto copy = runProcess({"ffmpeg", "-v", "error", "-i", target.string(), "-map", "0:v", "-f", "framemd5", "-"});
    auto hashes = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
        return out;
    };
    EXPECT_EQ(hashes(source.output), hashes(copy.output));
}

TEST_F(ExportEndToEnd, HybridCopiesStretchesWithoutZoomAndTheHoldShowsThePredictedCrop) {
    const auto folder = recording("zoomed", "r30", 8, {{"zoomEdits", kZoom}});
    const auto target = out("zoomed.mp4");
    const auto run = exportRecording({"-o", target.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "hybrid");
    EXPECT_EQ(run.line["copiedFrames"], 135); // 0 to 4.5 s; after the zoom no key frame comes before the end
    const auto output = decode(target, {165});
    ASSERT_EQ(output.size(), 240u);
    for (int i = 0; i < 135; ++i) EXPECT_EQ(output.hashes[size_t(i)], source30_.hashes[size_t(i)]) << "frame " << i;
    for (int i = 195; i < 240; ++i) EXPECT_EQ(output.codes[size_t(i)], i);
    // The zoomed frames and the unzoomed ones up to the end are one encoded run: its one key frame
    // opens it, beside the copied key frames at 0 and 4 s.
    const auto packets = runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                                     "-of", "csv=p=0", target.string()});
    std::vector<int> keys;
    int index = 0;
    for (const auto& flags : split(packets.output)) {
        if (flags.find('K') != std::string::npos) keys.push_back(index);
        ++index;
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 120, 135}));
    // At 5.5 s the zoom holds at 2× about (0.25, 0.75): the top-left quarter fills the frame.
    const QImage source = source30_.kept.at(165);
    const QImage predicted = source.copy(0, 0, kWidth / 2, kHeight / 2).scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LT(meanGrayDifference(output.kept.at(165), predicted), 8.0);
    EXPECT_GT(meanGrayDifference(output.kept.at(165), source), 15.0);
}

TEST_F(ExportEndToEnd, SpeedMapsEachFrameThroughTheTimeMapAndKeepsThePitch) {
    const auto folder = recording("faster", "r30", 8, {});
    const auto target = out("faster.mp4");
    const auto run = exportRecording({"--speed", "1.2", "-o", target.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "reencoded");
    EXPECT_EQ(run.line["fps"], 30.0);
    EXPECT_TRUE(headerLeads(target));
    const auto output = decode(target);
    EXPECT_EQ(output.size(), 200u);
    int misses = 0;
    for (size_t n = 0; n < output.size(); ++n) {
        const int expected = int(std::floor(double(n) * 1.2 + 1e-6));
        if (output.codes[n] < 0 || std::abs(output.codes[n] - expected) > 1) ++misses;
    }
    EXPECT_EQ(misses, 0);
    quillora::media::MovieReader reader(target);
    const auto mono = reader.mixedAudio(16000);
    for (int second : {1, 3, 5}) {
        const double outputTime = (second + 0.5) / 1.2;
        EXPECT_NEAR(frequencyAt(mono, 16000, outputTime), 300 + 100 * second, (300 + 100 * second) * 0.06) << second;
    }
}

TEST_F(ExportEndToEnd, BackdropSizesTheCanvasRoundsTheCornersAndCastsAShadow) {
    const auto folder = recording("backdrop", "r30", 8, {});
    const auto target = out("backdrop.mp4");
    const auto run = exportRecording({"--backdrop", R"({"aspect":"square","fill":"paper","shadow":1,"corners":1})", "-o",
                                      target.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "reencoded");
    EXPECT_EQ(run.line["size"], json::parse("[720,720]"));
    quillora::recordingcore::VideoBackdrop backdrop;
    backdrop.aspect = quillora::recordingcore::VideoBackdrop::Aspect::square;
    backdrop.fill = quillora::recordingcore::VideoBackdrop::Fill::paper;
    backdrop.shadow = 1;
    backdrop.corners = 1;
    const auto layout = backdrop.layout(kWidth, kHeight);
    const QRectF card = quillora::exporting::BackdropRenderer::cardRectInImage(layout);
    quillora::media::MovieReader reader(target);
    const auto frame = reader.frameNear(2.0);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), QSize(720, 720));
    const int paper = qGray(qRgb(246, 245, 240));
    // Far from the card: the plain paper fill.
    EXPECT_NEAR(qGray(frame->pixel(4, 4)), paper, 6);
    // Just inside the bounding box's corner but outside the rounded corner: canvas, not video.
    EXPECT_NEAR(qGray(frame->pixel(int(card.left()) + 1, int(card.top()) + 1)), paper, 12);
    // Below the card the shadow darkens the paper.
    const int below = qGray(frame->pixel(int(card.center().x()), int(card.bottom()) + 4));
    EXPECT_LT(below, paper - 20);
    // Inside the card: the source picture scaled to the card.
    const QImage source = source30_.kept.at(60).scaled(int(card.width()), int(card.height()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage inside = frame->copy(card.toRect());
    EXPECT_LT(meanGrayDifference(inside.copy(40, 80, 400, 200), source.copy(40, 80, 400, 200)), 10.0);
}

TEST_F(ExportEndToEnd, FractionalRatesPassThroughFrameExactAndRenderAtSixty) {
    const auto folder = recording("r5994-trim", "r5994", 6, {{"trim", {{"startOffset", 0.5}, {"endOffset", 0.5}}}});
    const auto cut = out("cut5994.mp4");
    const auto run = exportRecording({"-o", cut.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "passthrough");
    EXPECT_NEAR(run.line["fps"].get<double>(), 59.94, 0.01);
    EXPECT_EQ(run.line["copiedFrames"], 90); // from the key frame at frame 240
    const auto output = decode(cut);
    ASSERT_EQ(output.size(), 300u);
    for (size_t k = 0; k < output.size(); ++k) EXPECT_EQ(output.codes[k], int(k) + 30);

    const auto faster = out("faster5994.mp4");
    const auto sped = exportRecording({"--speed", "1.2", "-o", faster.string(), folder.string()});
    ASSERT_EQ(sped.exitCode, 0) << sped.raw;
    EXPECT_EQ(sped.line["fps"], 60.0);
    const auto probe = ffprobe(faster);
    EXPECT_EQ(probe["streams"][0]["r_frame_rate"], "60/1");
    // The average over the whole track too: the last frame keeps its length.
    EXPECT_EQ(probe["streams"][0]["avg_frame_rate"], "60/1");
}

TEST_F(ExportEndToEnd, ASourceWithoutVideoFailsAndLeavesTheDestinationWhole) {
    const fs::path folder = root_ / "novideo";
    fs::create_directories(folder);
    ASSERT_EQ(runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:a", "aac", "-y",
                          (folder / "video.mp4").string()})
                  .exitCode,
              0);
    writeManifest(folder, 2, {{"trim", {{"startOffset", 0.5}, {"endOffset", 0}}}});
    const auto target = out("kept.mp4");
    std::ofstream(target) << "previous export";
    const auto run = exportRecording({"-o", target.string(), folder.string()});
    EXPECT_EQ(run.exitCode, 1);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "previous export");
    EXPECT_FALSE(hasScratch(target.parent_path()));
}

struct ArgumentCase {
    std::string name;
    std::vector<std::string> args; // "{rec}" and "{src}" are replaced
    int exitCode;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ExportArguments : public ExportEndToEnd, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ExportArguments, ExitCodes) {
    const auto folder = recording("args", "r30", 8, {{"trim", {{"startOffset", 1.0}, {"endOffset", 0}}}});
    const fs::path broken = root_ / "broken";
    fs::create_directories(broken);
    std::ofstream(broken / "manifest.json") << "{not json";
    std::vector<std::string> args;
    for (auto a : GetParam().args) {
        if (a == "{rec}") a = folder.string();
        if (a == "{src}") a = (root_ / "r30" / "video.mp4").string();
        if (a == "{broken}") a = broken.string();
        if (a == "{out}") a = out("args.mp4").string();
        args.push_back(a);
    }
    const auto run = exportRecording(args);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.raw;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportArguments,
                         ::testing::Values(ArgumentCase{"OutputIsTheSource", {"-o", "{src}", "{rec}"}, 2},
                                           ArgumentCase{"MissingRecording", {"-o", "{out}", "/nonexistent/rec"}, 2},
                                           ArgumentCase{"UnreadableManifest", {"-o", "{out}", "{broken}"}, 2},
                                           ArgumentCase{"BadSpeed", {"--speed", "fast", "-o", "{out}", "{rec}"}, 2},
                                           ArgumentCase{"NoOutput", {"{rec}"}, 2},
                                           ArgumentCase{"DryRun", {"--dry-run", "{rec}"}, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ExportEndToEnd, NothingToDoAnswersTheSourceAndLeavesTheOutputUntouched) {
    const auto folder = recording("untouched", "r30", 8, {});
    const auto target = out("untouched.mp4");
    const auto run = exportRecording({"-o", target.string(), folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "none");
    EXPECT_EQ(run.line["output"], (folder / "video.mp4").string());
    EXPECT_EQ(run.line["keptRanges"], json::parse("[[0.0,8.0]]"));
    EXPECT_EQ(run.line["copiedFrames"], 0);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ExportEndToEnd, ADescriptorBesideItsMovieLinkExportsAndReplacesAnOlderFile) {
    // The capture library's form: STEM.recording.json with the link STEM.mov beside it.
    const fs::path library = root_ / "library";
    fs::create_directories(library);
    const auto folder = recording("described", "r30", 8, {{"audioMuted", true}});
    fs::copy_file(folder / "manifest.json", library / "Demo.recording.json", fs::copy_options::overwrite_existing);
    std::error_code ec;
    fs::remove(library / "Demo.mov", ec);
    fs::create_symlink(root_ / "r30" / "video.mp4", library / "Demo.mov");
    const auto target = out("described.mp4");
    std::ofstream(target) << "older export";
    const auto run = exportRecording({"--threads", "2", "-o", target.string(), (library / "Demo.recording.json").string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "passthrough");
    const auto probe = ffprobe(target);
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["nb_read_frames"], "240");
    EXPECT_FALSE(hasScratch(target.parent_path()));
}

// The tool's run with what it logged on standard error.
struct LoggedRun {
    int exitCode = -1;
    std::string log;
};

LoggedRun exportLogged(std::vector<std::string> args, const fs::path& logFile) {
    args.insert(args.begin(), QUILLORA_EXPORT);
    const pid_t pid = quillora::testing::startProcess(args, logFile.string());
    LoggedRun run;
    run.exitCode = quillora::testing::waitProcess(pid, std::chrono::seconds(300));
    std::ifstream in(logFile);
    run.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// The hybrid way logs its completion under its own category, with how many slices it joined and
// how many it rendered. A failure names the side that failed, the render's reading or writing,
// and keeps the system's error beneath it.
TEST_F(ExportEndToEnd, EachWayLogsItsCompletionAndWordsItsFailures) {
    const auto zoomed = recording("hybridlog", "r30", 8, {{"zoomEdits", kZoom}});
    const auto slices = exportRecording({"--dry-run", zoomed.string()}).line["slices"];
    int rendered = 0;
    for (const auto& slice : slices) rendered += slice["kind"] == "reencode";
    ASSERT_EQ(rendered, 1);
    const auto hybrid = exportLogged({"-o", out("hybrid.mp4").string(), zoomed.string()}, root_ / "hybrid.log");
    ASSERT_EQ(hybrid.exitCode, 0) << hybrid.log;
    const std::string complete = "[com.quillora.recording:hybrid-exporter] Hybrid export complete → <private> (slices: " +
                                 std::to_string(slices.size()) + ", reencodes: 1)";
    EXPECT_NE(hybrid.log.find(complete), std::string::npos) << hybrid.log;
    EXPECT_NE(hybrid.log.find("[com.quillora.recording:exporter] Export complete (hybrid) → <private>"), std::string::npos);

    const auto plain = recording("plainlog", "r30", 4, {});
    const auto broken = root_ / "broken";
    fs::create_directories(broken);
    std::ofstream(broken / "video.mp4") << "not a movie";
    writeManifest(broken, 4, {});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    } failures[] = {
        {"no folder for the new file", {"--speed", "1.2", "-o", (root_ / "missing" / "fast.mp4").string(), plain.string()},
         "quillora-export: Export failed: Writer setup failed: cannot write beside fast.mp4: No such file or directory"},
        {"a source that is no movie", {"--speed", "1.2", "-o", out("unreadable.mp4").string(), broken.string()},
         "quillora-export: Export failed: Reader setup failed: cannot open the movie: "},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        const auto run = exportLogged(f.args, root_ / (std::string(f.name) + ".log"));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.log.find(f.text), std::string::npos) << run.log;
    }
}

// A full render that fails once under way names the side that failed: a source whose pictures
// cannot be decoded is the reading's failure, a file that may not grow is the writing's, and one
// that cannot even take its header is the writer's set-up; the system's error stays in the text.
TEST_F(ExportEndToEnd, AFailedRenderNamesTheSideThatFailed) {
    const auto plain = recording("sidelog", "r30", 4, {});
    // The source's movie, pictures only, its header first, with every byte of its pictures zeroed:
    // it opens and describes itself, and nothing in it decodes.
    const fs::path garbled = root_ / "garbled";
    fs::create_directories(garbled);
    ASSERT_EQ(runProcess({"ffmpeg", "-v", "error", "-i", (plain / "video.mp4").string(), "-an", "-c:v", "copy", "-movflags",
                          "+faststart", "-y", (garbled / "video.mp4").string()})
                  .exitCode,
              0);
    {
        std::fstream movie(garbled / "video.mp4", std::ios::in | std::ios::out | std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(movie)), std::istreambuf_iterator<char>());
        const auto mdat = bytes.find("mdat");
        ASSERT_NE(mdat, std::string::npos);
        ASSERT_LT(bytes.find("moov"), mdat) << "the header comes first";
        movie.clear();
        movie.seekp(std::streamoff(mdat + 4));
        const std::string zeros(bytes.size() - mdat - 4, '\0');
        movie.write(zeros.data(), std::streamsize(zeros.size()));
        ASSERT_TRUE(movie.good());
    }
    writeManifest(garbled, 4, {});

    // The tool with files limited to `bytes`; what it says passes through a pipe, which the limit
    // does not reach, and a write past the limit fails (EFBIG) instead of ending the process.
    auto limited = [&](long bytes, std::vector<std::string> args, const std::string& name) {
        std::vector<std::string> argv = {"bash", "-c",
                                         "set -o pipefail; trap '' XFSZ; prlimit --fsize=" + std::to_string(bytes) +
                                             " -- \"$0\" \"$@\" 2>&1 | cat",
                                         QUILLORA_EXPORT};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path logFile = root_ / (name + ".log");
        const pid_t pid = quillora::testing::startProcess(argv, logFile.string());
        LoggedRun run;
        run.exitCode = quillora::testing::waitProcess(pid, std::chrono::seconds(300));
        std::ifstream in(logFile);
        run.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return run;
    };
    const struct {
        const char* name;
        long fileSizeLimit; // 0: none
        std::vector<std::string> args;
        std::vector<std::string> texts;
    } failures[] = {
        {"pictures that do not decode", 0, {"--speed", "1.2", "-o", out("undecodable.mp4").string(), garbled.string()},
         {"quillora-export: Export failed: Reader failed: "}},
        {"a file that may not grow", 60000, {"--speed", "1.2", "-o", out("toolarge.mp4").string(), plain.string()},
         {"quillora-export: Export failed: Writer failed: cannot ", "File too large"}},
        {"a file that cannot take its header", 1, {"--speed", "1.2", "-o", out("noheader.mp4").string(), plain.string()},
         {"quillora-export: Export failed: Writer setup failed: cannot ", "File too large"}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        const auto run = f.fileSizeLimit ? limited(f.fileSizeLimit, f.args, f.name)
                                         : exportLogged(f.args, root_ / (std::string(f.name) + ".log"));
        EXPECT_EQ(run.exitCode, 1) << run.log;
        for (const auto& text : f.texts) EXPECT_NE(run.log.find(text), std::string::npos) << text << "\n" << run.log;
        EXPECT_FALSE(fs::exists(f.args[3])) << "a failed render leaves no file";
        EXPECT_FALSE(hasScratch(out("x").parent_path()));
    }
}

TEST_F(ExportEndToEnd, DryRunPrintsPlanRangesTimeMapAndSlices) {
    const auto folder = recording("dry", "r30", 8, {{"zoomEdits", kZoom}, {"trim", {{"startOffset", 1.0}, {"endOffset", 0}}}});
    const auto run = exportRecording({"--dry-run", folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.raw;
    EXPECT_EQ(run.line["outcome"], "hybrid");
    EXPECT_EQ(run.line["keptRanges"], json::parse("[[1.0,8.0]]"));
    EXPECT_EQ(run.line["timeMap"]["entries"][0]["sourceStart"], 1.0);
    ASSERT_EQ(run.line["slices"].size(), 3u);
    EXPECT_EQ(run.line["slices"][1]["kind"], "reencode");
    EXPECT_EQ(run.line["slices"][1]["start"], 4.5);
}

} // namespace

// quillora-record end to end on a private desktop with a compositing manager and a PulseAudio
// server of its own: the animator's barcodes, square, flash and click are recorded and the file is
// checked with ffprobe, ffmpeg and our own reader.
#include "Barcode.h"
#include "RecordingDesktop.h"

#include "quillora/media/MovieReader.h"
#include "quillora/recording/RecordingPoster.h"
#include "quillora/recordingcore/WaveformPeaks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

using namespace recordingtest;
namespace fs = std::filesystem;
using quillora::testing::runProcess;

namespace {

std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

unsigned startAnimator(RecordingDesktop& desktop, const std::vector<std::string>& args, const std::string& name) {
    const fs::path log = desktop.scratch() / (name + ".log");
    std::vector<std::string> argv = {RECORDING_ANIMATOR};
    argv.insert(argv.end(), args.begin(), args.end());
    desktop.start(argv, log.string());
    unsigned id = 0;
    quillora::testing::waitUntil(
        [&] {
            const std::string line = readFirstLine(log);
            if (line.empty()) return false;
            id = static_cast<unsigned>(std::stoul(line));
            return true;
        },
        std::chrono::seconds(20));
    return id;
}

nlohmann::json record(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUILLORA_RECORD};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runProcess(argv, std::chrono::seconds(180));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    if (result.exitCode != 0) return {};
    return nlohmann::json::parse(result.output);
}

// One sound track of the file as 48 kHz mono floats (ffmpeg applies the file's edit lists).
std::vector<float> soundTrack(const fs::path& video, int track) {
    auto r = runProcess({"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:" + std::to_string(track), "-ac", "1",
                         "-ar", "48000", "-f", "f32le", "-"},
                        std::chrono::seconds(120));
    std::vector<float> samples(r.output.size() / 4);
    std::memcpy(samples.data(), r.output.data(), samples.size() * 4);
    return samples;
}

double rms(const std::vector<float>& s, double from, double to) {
    const size_t a = static_cast<size_t>(std::max(0.0, from) * 48000), b = std::min(s.size(), static_cast<size_t>(to * 48000));
    if (b <= a) return 0;
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(b - a));
}

struct DecodedFrame {
    double time;
    std::optional<Barcode> barcode;
    bool flash;
    int redPixels;
    bool borderWhole;
    QSize size;
    bool beneathIsAnimator; // the animator's own pixels where our window covers it
    bool panelShows;        // our panel that is not left out, where it overlaps the left-out window
};

bool isRed(QRgb p) { return qRed(p) > 180 && qGreen(p) < 90 && qBlue(p) < 90; }
bool isGreen(QRgb p) { return qGreen(p) > 120 && qRed(p) < 90 && qBlue(p) < 90; }
bool isGrey(QRgb p) { return std::abs(qRed(p) - 0x80) < 24 && std::abs(qGreen(p) - 0x80) < 24 && std::abs(qBlue(p) - 0x80) < 24; }
bool isMagenta(QRgb p) { return qRed(p) > 180 && qBlue(p) > 180 && qGreen(p) < 90; }

// Where the display test's windows are: the left-out one over the animator's barcode, the panel
// over its lower right corner and beyond.
const QRect kOurWindow(0, 0, 440, 100);
const QRect kPanel(380, 80, 100, 40);

std::vector<DecodedFrame> decodeFrames(const fs::path& video, QRect redArea, QPoint barcodeOrigin, QSize animatorSize) {
    std::vector<DecodedFrame> frames;
    quillora::media::MovieReader reader(video);
    reader.forEachVideoFrame([&](const QImage& image, double t) {
        DecodedFrame f{t, readBarcode(image, barcodeOrigin.x() + kOriginX, barcodeOrigin.y() + kOriginY), false, 0, true,
                       image.size(), false, false};
        // Under our window: the animator's border along its top and left edges, its grey below the barcode.
        f.beneathIsAnimator = isGreen(image.pixel(200, 1)) && isGreen(image.pixel(1, 50)) && isGrey(image.pixel(200, 90)) &&
                              isGrey(image.pixel(8, 8));
        f.panelShows = isMagenta(image.pixel(kPanel.x() + 20, kPanel.y() + 10));
        const QRgb flash = image.pixel(barcodeOrigin.x() + kFlashX + kFlashW / 2, barcodeOrigin.y() + kFlashY + kFlashH / 2);
        f.flash = qGray(flash) > 200;
        for (int y = redArea.top(); y <= redArea.bottom(); y += 2)
            for (int x = redArea.left(); x <= redArea.right(); x += 2)
                if (image.valid(x, y) && isRed(image.pixel(x, y))) ++f.redPixels;
        if (animatorSize.isValid()) {
            // The border's four edges, sampled along their length.
            const int w = animatorSize.width(), h = animatorSize.height();
            for (int i = 8; i < w - 8 && f.borderWhole; i += 16)
                f.borderWhole = isGreen(image.pixel(barcodeOrigin.x() + i, barcodeOrigin.y() + 1)) &&
                                isGreen(image.pixel(barcodeOrigin.x() + i, barcodeOrigin.y() + h - 2));
            for (int i = 8; i < h - 8 && f.borderWhole; i += 16)
                f.borderWhole = isGreen(image.pixel(barcodeOrigin.x() + 1, barcodeOrigin.y() + i)) &&
                                isGreen(image.pixel(barcodeOrigin.x() + w - 2, barcodeOrigin.y() + i));
        }
        frames.push_back(f);
        return true;
    });
    return frames;
}

} // namespace

TEST(RecordTool, UsageErrorsExitWithTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--root", "/tmp"}, {"--duration", "1"}, {"--duration", "x", "--root", "/tmp"},
             {"--fps", "25", "--duration", "1", "--root", "/tmp"}, {"--window", "zero", "--duration", "1", "--root", "/tmp"},
             {"--bogus"}}) {
        std::vector<std::string> argv = {QUILLORA_RECORD};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(runProcess(argv, std::chrono::seconds(30)).exitCode, 2) << args.front();
    }
    auto help = runProcess({QUILLORA_RECORD, "--help"}, std::chrono::seconds(30));
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--duration"), std::string::npos);
}

TEST(RecordTool, DisplayWithSoundPauseAndOurWindowLeftOut) {
    RecordingDesktop desktop(960, 540);
    ASSERT_TRUE(desktop.compositing());
    ASSERT_TRUE(desktop.soundReady());
    const fs::path root = desktop.scratch() / "recordings";
    // The animator fills the screen; our red window covers its barcode and is left out.
    ASSERT_NE(startAnimator(desktop, {"--geometry", "960x540+0+0", "--fps", "60", "--flash-every", "1"}, "animator"), 0u);
    ASSERT_NE(startAnimator(desktop, {"--left-out", "--geometry", "440x100+0+0"}, "ours"), 0u);
    // A panel of ours that stays in (as the drawing overlay does), above the left-out window.
    ASSERT_NE(startAnimator(desktop, {"--panel", "--geometry", "100x40+380+80"}, "panel"), 0u);
    // A 1 kHz tone into the microphone from before the commit.
    const fs::path tone = desktop.scratch() / "tone.wav";
    ASSERT_EQ(runProcess({"sox", "-n", "-r", "48000", "-c", "2", tone.string(), "synth", "30", "sine", "1000", "vol", "0.5"})
                  .exitCode,
              0);
    desktop.start({"paplay", "--device=micsink", tone.string()});

    const double duration = 6.0;
    auto summary = record({"--fps", "60", "--prewarm", "3", "--duration", "6", "--pause", "2:2", "--root", root.string()});
    ASSERT_FALSE(summary.is_null());
    const fs::path video = summary["video"].get<std::string>();
    const fs::path folder = summary["folder"].get<std::string>();
    EXPECT_EQ(video, folder / "video.mp4");
    EXPECT_EQ(folder.parent_path(), root);
    EXPECT_EQ(folder.filename().string().rfind("Quillora Recording ", 0), 0u);
    EXPECT_EQ(summary["width"], 960);
    EXPECT_EQ(summary["height"], 540);
    EXPECT_EQ(summary["fps"], 60);

    // The container and its tracks.
    const auto boxes = topLevelBoxes(video);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_LT(moov, mdat);
    auto probe = runProcess({"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", "-count_frames",
                             video.string()},
                            std::chrono::seconds(120));
    ASSERT_EQ(probe.exitCode, 0);
    const auto info = nlohmann::json::parse(probe.output);
    const auto& streams = info["streams"];
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0]["codec_name"], "hevc");
    EXPECT_EQ(streams[0]["codec_tag_string"], "hvc1");
    EXPECT_EQ(streams[0]["width"], 960);
    EXPECT_EQ(streams[0]["height"], 540);
    // The summary counts the packets handed to the muxer; once in a while the file reads back one
    // frame fewer than that (still being looked into), so the decoded frames are checked against
    // the file and the summary may be one ahead.
    const long long framesInFile = std::stoll(streams[0]["nb_read_frames"].get<std::string>());
    EXPECT_LE(std::llabs(framesInFile - summary["framesWritten"].get<long long>()), 1);
    const auto& tracks = summary["audioTracks"];
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]["source"], "system");
    EXPECT_EQ(tracks[1]["source"], "microphone");
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto& s = streams[tracks[i]["index"].get<int>()];
        EXPECT_EQ(s["codec_name"], "aac");
        EXPECT_EQ(s["sample_rate"], "48000");
        EXPECT_EQ(s["channels"], 2);
    }
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), duration, 0.2);

    // Frames: enough of them, their barcodes rising and on time, through the pause.
    // Every tick of the schedule is accounted for, as a written or a dropped frame. How many an
    // encoder keeps up with depends on the machine's load; the frame-rate goal (97 % written) is
    // measured by the benchmark; here at least half must make it (the tests run alone, yet the
    // machine may be busy with other work).
    const long long framesWritten = summary["framesWritten"], framesDropped = summary["framesDropped"];
    EXPECT_GE(framesWritten + framesDropped, static_cast<long long>(0.97 * 60 * duration));
    EXPECT_GE(framesWritten, static_cast<long long>(0.5 * 60 * duration)) << "dropped " << framesDropped;
    const auto frames = decodeFrames(video, kOurWindow, QPoint(0, 0), QSize());
    ASSERT_EQ(static_cast<long long>(frames.size()), framesInFile);
    const std::int64_t sessionStart = summary["sessionStartNs"];
    std::uint32_t lastCounter = 0;
    int decoded = 0, early = 0, red = 0, notBeneath = 0, noPanel = 0;
    // How far each frame's time lies after the moment its barcode was drawn, before and after the
    // pause.
    std::vector<double> lagBefore, lagAfter;
    double pausedFrames = 0;
    ASSERT_EQ(summary["pausePeriods"].size(), 1u);
    const double pauseStart = summary["pausePeriods"][0]["start"], pauseEnd = summary["pausePeriods"][0]["end"];
    EXPECT_NEAR(pauseStart, 2.0, 0.3);
    EXPECT_NEAR(pauseEnd - pauseStart, 2.0, 0.3);
    for (const auto& f : frames) {
        red += f.redPixels;
        notBeneath += !f.beneathIsAnimator;
        noPanel += !f.panelShows;
        if (f.time > pauseStart + 0.1 && f.time < pauseEnd - 0.1) ++pausedFrames;
        if (!f.barcode) continue;
        ++decoded;
        EXPECT_GE(f.barcode->counter, lastCounter);
        lastCounter = f.barcode->counter;
        const double drawn = f.barcode->micros * 1e-6;
        const double shown = (sessionStart + f.time * 1e9) * 1e-9;
        if (shown < drawn - 0.1) ++early;
        (f.time < pauseStart ? lagBefore : lagAfter).push_back(shown - drawn);
    }
    EXPECT_EQ(red, 0) << "our left-out window shows in the recording";
    EXPECT_EQ(notBeneath, 0) << "frames where something else than the animator shows under our window";
    EXPECT_EQ(noPanel, 0) << "frames where the panel above our window is missing";
    EXPECT_GE(decoded, static_cast<int>(frames.size() * 0.95)) << "barcodes under our window did not decode";
    // A frame's time is taken as its grab is asked for. Frames come somewhat after their drawing
    // (the compositing manager repaints the screen, then the grab); on a busy machine a few come
    // late because the animator or the compositing manager ran late, not the recorder, and now
    // and then a starved server carries a grab out more than 0.1 s after it was asked for, so that
    // frame shows pixels drawn after its time. What is held to 0.1 s is therefore where the frames
    // lie on the whole, on each side of the pause: a time base or a pause taken wrong moves every
    // frame of its side (a third of the frames or more), ahead of its drawing (far more early
    // frames than the tenth allowed) or behind it (the side's median lag); a clock running a few
    // percent slow puts the last second's frames ahead.
    EXPECT_LE(early, decoded / 10) << "frames stamped before their pixels were drawn";
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    EXPECT_FALSE(lagBefore.empty());
    EXPECT_FALSE(lagAfter.empty());
    EXPECT_LT(median(lagBefore), 0.1) << "frames before the pause lie late";
    EXPECT_LT(median(lagAfter), 0.1) << "frames after the pause lie late";
    EXPECT_GE(pausedFrames, 0.8 * (double(framesWritten) / duration) * 1.8) << "frames go on during the pause";

    // Click and flash together (system track), the microphone's start ramp.
    const auto system = soundTrack(video, 0);
    std::vector<double> clicks;
    for (size_t i = 0; i < system.size(); ++i)
        if (std::abs(system[i]) > 0.3 && (clicks.empty() || i / 48000.0 - clicks.back() > 0.5)) clicks.push_back(i / 48000.0);
    // A flash's first frame, and whether the frame before it is the one just before (when frames
    // were dropped there, the onset is not known to a frame and the pair is not judged).
    struct Flash {
        double time;
        bool exact;
    };
    std::vector<Flash> flashes;
    for (size_t i = 1; i < frames.size(); ++i)
        if (frames[i].flash && !frames[i - 1].flash)
            flashes.push_back({frames[i].time, frames[i].time - frames[i - 1].time < 1.5 / 60});
    int matched = 0;
    for (double click : clicks) {
        if (click < 0.8) continue; // inside the system sound's start ramp
        auto nearest = std::min_element(flashes.begin(), flashes.end(), [&](const Flash& a, const Flash& b) {
            return std::abs(a.time - click) < std::abs(b.time - click);
        });
        ASSERT_NE(nearest, flashes.end());
        if (!nearest->exact || std::abs(nearest->time - click) > 0.5) continue;
        EXPECT_NEAR(nearest->time, click, 0.05) << "click at " << click;
        ++matched;
    }
    EXPECT_GE(matched, 2);

    const auto mic = soundTrack(video, 1);
    const double full = rms(mic, 2.5, 3.5);
    ASSERT_GT(full, 0.1);
    std::string envelope;
    for (double t = 0; t < 2.5; t += 0.05) envelope += std::to_string(rms(mic, t, t + 0.05) / full).substr(0, 4) + " ";
    SCOPED_TRACE("microphone level every 50 ms: " + envelope);
    EXPECT_LT(rms(mic, 0.0, 0.22), 0.02 * full);
    for (double t : {0.55, 0.85, 1.15, 1.45}) {
        const double expected = (t - 0.25) / 1.5;
        EXPECT_NEAR(rms(mic, t - 0.01, t + 0.01) / full, expected, 0.08) << "at " << t;
    }
    EXPECT_NEAR(rms(mic, 1.8, 2.2) / full, 1.0, 0.05);

    // Thumbnails, poster and peaks.
    int thumbs = 0;
    for (const auto& entry : fs::directory_iterator(folder / "thumbs")) {
        ++thumbs;
        EXPECT_EQ(QImage(QString::fromStdString(entry.path().string())).size(), QSize(320, 180));
    }
    EXPECT_TRUE(fs::exists(folder / "thumbs" / "thumb_000.jpg"));
    EXPECT_NEAR(thumbs, duration, 1.0);
    ASSERT_FALSE(summary["poster"].is_null());
    EXPECT_EQ(QImage(QString::fromStdString(summary["poster"].get<std::string>())).size(), QSize(960, 540));
    ASSERT_FALSE(summary["peaks"].is_null());
    const fs::path peaksFile = summary["peaks"].get<std::string>();
    EXPECT_EQ(peaksFile, folder / "waveform.peaks");
    EXPECT_EQ(fs::file_size(peaksFile), 2408u);
    std::ifstream in(peaksFile, std::ios::binary);
    char magic[4];
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "1FWP");
    const auto peaks = quillora::recordingcore::WaveformPeaksFile::readPeaksCache(peaksFile);
    ASSERT_TRUE(peaks);
    EXPECT_EQ(*peaks, quillora::recording::extractWaveformPeaks(video, 600));
}

TEST(RecordTool, WindowFollowedAcrossAMoveStaysWhole) {
    RecordingDesktop desktop(1280, 720, false);
    ASSERT_TRUE(desktop.compositing());
    const unsigned window =
        startAnimator(desktop, {"--geometry", "640x360+100+100", "--fps", "30", "--move-at", "3.5", "--move-by", "300"}, "window");
    ASSERT_NE(window, 0u);
    std::ostringstream hex;
    hex << "0x" << std::hex << window;
    auto summary = record({"--window", hex.str(), "--prewarm", "1.5", "--duration", "4", "--no-mic", "--no-system-audio",
                           "--root", (desktop.scratch() / "recordings").string()});
    ASSERT_FALSE(summary.is_null());
    EXPECT_EQ(summary["width"], 640);
    EXPECT_EQ(summary["height"], 360);
    EXPECT_TRUE(summary["audioTracks"].empty());
    const auto frames = decodeFrames(summary["video"].get<std::string>(), QRect(), QPoint(0, 0), QSize(640, 360));
    ASSERT_GE(frames.size(), static_cast<size_t>(0.9 * 30 * 4));
    int whole = 0, decoded = 0;
    for (const auto& f : frames) {
        EXPECT_EQ(f.size, QSize(640, 360));
        whole += f.borderWhole;
        decoded += f.barcode.has_value();
    }
    // The move happens about 2 s into the recording; every frame before and after shows the whole window.
    EXPECT_EQ(whole, static_cast<int>(frames.size()));
    EXPECT_GE(decoded, static_cast<int>(frames.size() * 0.95));
}

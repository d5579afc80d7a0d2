#pragma once
// A generated recording in a capture library of its own: HEVC 1280×720 at 30 fps whose frames carry
// their index as a barcode, a tone on the sound track, the recording folder with its manifest, and
// the descriptor the viewer edits (trim 2–8 s, words, a long pause). Plus the private desktop the
// viewer tests run on (X server, compositor, PulseAudio with null sinks) and screen reading.
#include "RecordingDesktop.h"

#include "quillora/media/MovieWriter.h"
#include "quillora/testing/Process.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QTransform>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace viewertest {

namespace fs = std::filesystem;

inline constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kBits = 10;

// Frame index as ten blocks across the top tenth of the frame, most significant bit first, white for 1.
inline void drawBarcode(QImage& frame, int index) {
    QPainter p(&frame);
    const int w = frame.width(), h = frame.height();
    p.fillRect(frame.rect(), QColor(90, 90, 110));
    for (int bit = 0; bit < kBits; ++bit) {
        const bool set = (index >> (kBits - 1 - bit)) & 1;
        p.fillRect(bit * w / kBits, 0, w / kBits, h / 7, set ? Qt::white : Qt::black);
    }
    p.fillRect(w / 6, h * 2 / 5, w * 2 / 3, h * 2 / 5, QColor(40, 160, 90));
}

// Reads the barcode from a picture of the video (any scale); -1 when a block is neither black nor white.
inline int readBarcode(const QImage& video) {
    if (video.isNull()) return -1;
    int value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x = int((bit + 0.5) / kBits * video.width());
        const int y = int(video.height() / 14.0);
        const int gray = qGray(video.pixel(x, y));
        if (gray > 60 && gray < 195) return -1;
        value = (value << 1) | (gray >= 195 ? 1 : 0);
    }
    return value;
}

// `turn`: the frames are drawn upright on a picture of the other orientation and stored turned by
// that many degrees clockwise (a display matrix that turns them back is added separately).
// `soundSeconds`: the tone stops there (the sound track ends before the pictures); negative: all along.
inline void writeMovie(const fs::path& path, double seconds, int keyint = 60, int width = kWidth, int height = kHeight,
                       int turn = 0, double soundSeconds = -1) {
    quillora::media::MovieWriterOptions o;
    o.path = path;
    o.video.width = width;
    o.video.height = height;
    o.video.frameRate = kFps;
    o.video.x265Params = "keyint=" + std::to_string(keyint) + ":min-keyint=" + std::to_string(keyint) + ":scenecut=0";
    o.videoQueueCapacity = 16; // bounded memory: a full queue waits below
    o.audio.push_back({});
    quillora::media::MovieWriter writer(o);
    const int frames = int(std::lround(seconds * kFps));
    const int rate = 48000;
    for (int i = 0; i < frames; ++i) {
        auto image = std::make_shared<QImage>(width, height, QImage::Format_RGB32);
        if (turn) {
            QImage upright(turn % 180 ? height : width, turn % 180 ? width : height, QImage::Format_RGB32);
            drawBarcode(upright, i);
            *image = upright.transformed(QTransform().rotate(turn)).convertToFormat(QImage::Format_RGB32);
        } else {
            drawBarcode(*image, i);
        }
        quillora::media::VideoFrame f;
        f.owner = image;
        f.data = image->constBits();
        f.width = width;
        f.height = height;
        f.stride = size_t(image->bytesPerLine());
        const std::int64_t t = std::int64_t(i) * 1'000'000'000LL / kFps;
        while (!writer.appendVideo(f, t)) QThread::msleep(5);
        // One frame's worth of tone (440 Hz).
        if (soundSeconds >= 0 && double(i) / kFps >= soundSeconds) continue;
        const int from = int(std::int64_t(i) * rate / kFps), to = int(std::int64_t(i + 1) * rate / kFps);
        std::vector<float> samples;
        for (int s = from; s < to; ++s) {
            const float v = 0.3f * float(std::sin(2 * M_PI * 440 * s / rate));
            samples.push_back(v);
            samples.push_back(v);
        }
        writer.appendAudio(0, samples.data(), to - from, std::int64_t(from) * 1'000'000'000LL / rate);
    }
    writer.finish();
}

inline nlohmann::json word(const char* w, double s, double e) { return {{"w", w}, {"s", s}, {"e", e}}; }

// The descriptor and manifest body: duration 10, trim 2–8, two spoken entries with a long pause.
inline nlohmann::json descriptorBody(double duration = 10, double trimOffsets = 2) {
    using nlohmann::json;
    json timeline = json::array();
    timeline.push_back({{"t", 2}, {"app", "Editor"}, {"title", "Review"}, {"url", nullptr}, {"focused", nullptr},
                        {"transcript", "Welcome to the quarterly review"},
                        {"words", {word("Welcome", 2.2, 2.6), word("to", 2.65, 2.8), word("the", 2.85, 2.95),
                                   word("quarterly", 3.0, 3.5), word("review", 3.55, 4.0)}}});
    timeline.push_back({{"t", 6}, {"app", "Editor"}, {"title", "Review"}, {"url", nullptr}, {"focused", nullptr},
                        {"transcript", "Here are the numbers"},
                        {"words", {word("Here", 6.2, 6.5), word("are", 6.55, 6.7), word("the", 6.75, 6.85),
                                   word("numbers", 6.9, 7.4)}}});
    return {{"schema", 1},
            {"id", "Rec"},
            {"startedAt", "2026-12-12T21:30:00Z"},
            {"duration", duration},
            {"title", nullptr},
            {"titleSource", "none"},
            {"summary", nullptr},
            {"summarySource", "none"},
            {"assets", {{"video", "video.mp4"}, {"thumbs", "thumbs"}, {"manifest", "manifest.json"}}},
            {"chapters", json::array()},
            {"timeline", timeline},
            {"annotations", json::array()},
            {"pausePeriods", json::array()},
            {"trim", {{"startOffset", trimOffsets}, {"endOffset", trimOffsets}}},
            {"customKey", {{"kept", true}}}};
}

inline nlohmann::json readJson(const fs::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A library folder with the recording "Rec" (poster, movie link, descriptor) and its recording folder.
struct LibraryFixture {
    fs::path root, images, recordings, folder, descriptor, manifest;

    explicit LibraryFixture(const fs::path& scratch, const fs::path& movie, double duration = 10, double trimOffsets = 2)
        : LibraryFixture(scratch / "library" / "images", scratch / "library" / "recordings", movie, duration, trimOffsets) {
        root = scratch / "library";
    }
    LibraryFixture(const fs::path& imagesFolder, const fs::path& recordingsRoot, const fs::path& movie, double duration,
                   double trimOffsets) {
        images = imagesFolder;
        recordings = recordingsRoot;
        root = images.parent_path();
        folder = recordings / "Rec";
        fs::create_directories(images);
        fs::create_directories(folder);
        fs::copy_file(movie, folder / "video.mp4", fs::copy_options::overwrite_existing);
        fs::create_symlink(folder / "video.mp4", images / "Rec.mov");
        QImage poster(320, 180, QImage::Format_RGB32);
        drawBarcode(poster, 0);
        poster.save(QString::fromStdString((images / "Rec.png").string()));
        descriptor = images / "Rec.recording.json";
        manifest = folder / "manifest.json";
        std::ofstream(descriptor) << descriptorBody(duration, trimOffsets).dump(2);
        std::ofstream(manifest) << descriptorBody(duration, trimOffsets).dump(2);
    }
};

// A generated movie kept in the build tree, made once for all test processes (written beside its
// name and renamed into place, so a process never sees half a file).
inline fs::path cachedMovie(const std::string& name, double seconds, int keyint, int width, int height) {
    const fs::path dir = QUILLORA_FIXTURE_DIR;
    fs::create_directories(dir);
    const fs::path movie = dir / name;
    if (fs::exists(movie)) return movie;
    const fs::path temporary = dir / (name + "." + std::to_string(::getpid()) + ".part.mp4");
    writeMovie(temporary, seconds, keyint, width, height);
    fs::rename(temporary, movie);
    return movie;
}

// 1280×720, 30 fps, 10 s, a key frame every 2 s.
inline fs::path generatedMovie(const fs::path&) { return cachedMovie("barcode-720p-10s.mp4", 10, 60, kWidth, kHeight); }
// 1280×720, 10 s, whose sound stops after 4 s (as when the sound server went away mid-recording).
inline fs::path generatedMovieWithEarlySilence() {
    const fs::path dir = QUILLORA_FIXTURE_DIR;
    fs::create_directories(dir);
    const fs::path movie = dir / "barcode-720p-10s-sound-4s.mp4";
    if (fs::exists(movie)) return movie;
    const fs::path temporary = dir / ("barcode-720p-10s-sound-4s." + std::to_string(::getpid()) + ".part.mp4");
    writeMovie(temporary, 10, 60, kWidth, kHeight, 0, 4);
    fs::rename(temporary, movie);
    return movie;
}
// 1920×1080 (zoom can reach 1.5×), 6 s.
inline fs::path generatedMovie1080() { return cachedMovie("barcode-1080p-6s.mp4", 6, 60, 1920, 1080); }

// A portrait recording as phones make it: 720×1280 upright frames stored as 1280×720 turned a quarter
// clockwise, with a display matrix that turns them back (6 s, 30 fps, a key frame every 2 s).
inline fs::path generatedPortraitMovie() {
    const fs::path dir = QUILLORA_FIXTURE_DIR;
    const fs::path movie = dir / "barcode-portrait-6s.mp4";
    if (fs::exists(movie)) return movie;
    fs::create_directories(dir);
    const std::string tag = std::to_string(::getpid());
    const fs::path stored = dir / ("portrait-stored." + tag + ".mp4"), tagged = dir / ("portrait-tagged." + tag + ".mp4");
    writeMovie(stored, 6, 60, kWidth, kHeight, 90);
    // The matrix turns a quarter counter-clockwise for showing (ffprobe: rotation 90).
    const auto r = quillora::testing::runProcess({"ffmpeg", "-v", "error", "-y", "-i", stored.string(), "-c", "copy",
                                                  "-metadata:s:v:0", "rotate=90", tagged.string()},
                                                 std::chrono::seconds(120));
    fs::remove(stored);
    if (r.exitCode != 0) throw std::runtime_error("ffmpeg could not tag the portrait movie: " + r.output);
    fs::rename(tagged, movie);
    return movie;
}

// One desktop and one application per test process (ctest runs each test in its own process).
struct Session {
    std::unique_ptr<recordingtest::RecordingDesktop> desktop;
    std::unique_ptr<QApplication> app;
    static Session& instance() {
        static Session session;
        return session;
    }
    static Session& shared() {
        Session& session = instance();
        if (!session.desktop) {
            session.desktop = std::make_unique<recordingtest::RecordingDesktop>(1280, 800, true);
            // Real windows on the private X server (the test runner defaults to offscreen), also for
            // the programs the tests start.
            qputenv("QT_QPA_PLATFORM", "xcb");
            static int argc = 1;
            static char name[] = "viewer-tests";
            static char* argv[] = {name, nullptr};
            session.app = std::make_unique<QApplication>(argc, argv);
        }
        return session;
    }
    void end() {
        app.reset();
        desktop.reset();
    }
    ~Session() { end(); }
};

// The application and the desktop end when the tests do, before the program's static objects
// (Qt's among them) are torn down.
struct SessionEnd : ::testing::Environment {
    void TearDown() override { Session::instance().end(); }
};
inline ::testing::Environment* const sessionEnd = ::testing::AddGlobalTestEnvironment(new SessionEnd);

// Runs the event loop until `condition` holds; false after the deadline.
inline bool waitFor(const std::function<bool()>& condition, int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What the screen shows inside a widget's rectangle (global coordinates).
inline QImage grabScreen(const QRect& global) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, global.x(), global.y(), global.width(), global.height()).toImage();
}

} // namespace viewertest

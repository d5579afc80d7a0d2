#pragma once
// The viewer benchmarks' movie: 120 s of 1080p30 with a key frame every 4 s, a moving block and a
// frame number on a changing colour, written once into the build tree and reused.
#include "quillora/media/MovieWriter.h"

#include <QFont>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

inline std::filesystem::path benchMovie() {
    namespace fs = std::filesystem;
    const char* build = std::getenv("QUILLORA_BUILD_DIR");
    const fs::path dir = fs::path(build ? build : ".") / "bench" / "fixtures";
    fs::create_directories(dir);
    const fs::path movie = dir / "seek-1080p-120s-k4.mp4";
    if (fs::exists(movie)) return movie;
    const fs::path part = dir / "seek.part.mp4";
    quillora::media::MovieWriterOptions o;
    o.path = part;
    o.video.width = 1920;
    o.video.height = 1080;
    o.video.frameRate = 30;
    o.video.x265Params = "keyint=120:min-keyint=120:scenecut=0";
    o.videoQueueCapacity = 16; // the encoder takes its time; a full queue waits below
    quillora::media::MovieWriter writer(o);
    for (int i = 0; i < 3600; ++i) {
        auto image = std::make_shared<QImage>(1920, 1080, QImage::Format_RGB32);
        {
            QPainter p(image.get());
            p.fillRect(image->rect(), QColor::fromHsv((i * 3) % 360, 120, 160));
            p.fillRect((i * 7) % 1600, 200, 320, 480, Qt::white);
            p.setPen(Qt::black);
            p.setFont(QFont("monospace", 64));
            p.drawText(100, 900, QString::number(i));
        }
        quillora::media::VideoFrame f{image, image->constBits(), 1920, 1080, size_t(image->bytesPerLine())};
        while (!writer.appendVideo(f, std::int64_t(i) * 1'000'000'000LL / 30)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.finish();
    fs::rename(part, movie);
    return movie;
}


// The playback benchmark's movie: 60 s of 1080p30 with a 440 Hz tone on its sound track (a player
// with sound keeps its clock by the sound it hands the server), made once like the one above.
inline std::filesystem::path benchMovieWithSound() {
    namespace fs = std::filesystem;
    const char* build = std::getenv("QUILLORA_BUILD_DIR");
    const fs::path dir = fs::path(build ? build : ".") / "bench" / "fixtures";
    fs::create_directories(dir);
    const fs::path movie = dir / "playback-1080p30-60s-sound.mp4";
    if (fs::exists(movie)) return movie;
    const fs::path part = dir / "playback.part.mp4";
    quillora::media::MovieWriterOptions o;
    o.path = part;
    o.video.width = 1920;
    o.video.height = 1080;
    o.video.frameRate = 30;
    o.video.x265Params = "keyint=120:min-keyint=120:scenecut=0";
    o.videoQueueCapacity = 16;
    o.audio.push_back({});
    quillora::media::MovieWriter writer(o);
    const int rate = 48000;
    for (int i = 0; i < 1800; ++i) {
        auto image = std::make_shared<QImage>(1920, 1080, QImage::Format_RGB32);
        {
            QPainter p(image.get());
            p.fillRect(image->rect(), QColor::fromHsv((i * 3) % 360, 120, 160));
            p.fillRect((i * 7) % 1600, 200, 320, 480, Qt::white);
            p.setPen(Qt::black);
            p.setFont(QFont("monospace", 64));
            p.drawText(100, 900, QString::number(i));
        }
        quillora::media::VideoFrame f{image, image->constBits(), 1920, 1080, size_t(image->bytesPerLine())};
        while (!writer.appendVideo(f, std::int64_t(i) * 1'000'000'000LL / 30)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int from = int(std::int64_t(i) * rate / 30), to = int(std::int64_t(i + 1) * rate / 30);
        std::vector<float> samples;
        for (int s = from; s < to; ++s) {
            const float v = 0.3f * float(std::sin(2 * M_PI * 440 * s / rate));
            samples.push_back(v);
            samples.push_back(v);
        }
        writer.appendAudio(0, samples.data(), to - from, std::int64_t(from) * 1'000'000'000LL / rate);
    }
    writer.finish();
    fs::rename(part, movie);
    return movie;
}

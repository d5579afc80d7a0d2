// quillora-transcribe: runs the app's narration path on a file or a PulseAudio source and prints
// the words it heard as one JSON object.
//   quillora-transcribe [--realtime] [--track N] FILE
//   quillora-transcribe --pulse SOURCE --duration S
// From a source, the sound is taken as a recording takes the microphone: each buffer stamped with
// the moment it was heard (the server's latency taken off), so a word's time is the moment its
// sound was heard since the tool began listening, however late the source's first data came or
// whatever stretch the server dropped. Counting samples from the first one received put every word
// early by the time the source took to deliver (up to a second or more for a sink's monitor).
#include "AudioFileReader.h"

#include "quillora/audio/AudioCapture.h"
#include "quillora/recording/VoiceTranscriber.h"

#include <quillora/platform/Settings.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <ctime>
#include <iostream>
#include <sys/resource.h>

using namespace quillora;
using namespace quillora::recording;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBufferFrames = 4800;  // 0.1 s, as a microphone delivers them

void usage(std::ostream& out) {
    out << "usage: quillora-transcribe [--realtime] [--track N] FILE\n"
           "       quillora-transcribe --pulse SOURCE --duration S\n"
           "Feeds 48 kHz audio through the narration transcriber as the microphone would and prints\n"
           "{\"words\": [{\"w\", \"s\", \"e\"}], \"transcript\", \"audioSeconds\", \"cpuSeconds\"} (times in\n"
           "seconds from the first sample of a file, or from the moment the tool began listening to a\n"
           "source, which is then also given as \"zero\": CLOCK_MONOTONIC seconds). The speech model is\n"
           "the one the app uses (setting\n"
           "\"Speech.modelDirectory\", else Debian's). Exit 0 done, 1 no audio or no model, 2 usage.\n";
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double rounded(double v, int places) {
    const double scale = std::pow(10.0, places);
    return std::round(v * scale) / scale;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool realtime = false;
    int track = -1;
    std::string file, pulse;
    double duration = -1;
    const auto args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        auto next = [&](QString& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        QString value;
        if (a == "--help" || a == "-h") {
            usage(std::cout);
            return 0;
        } else if (a == "--realtime") {
            realtime = true;
        } else if (a == "--track") {
            bool ok = false;
            if (!next(value) || (track = value.toInt(&ok), !ok) || track < 0) return usage(std::cerr), 2;
        } else if (a == "--pulse") {
            if (!next(value) || value.isEmpty()) return usage(std::cerr), 2;
            pulse = value.toStdString();
        } else if (a == "--duration") {
            bool ok = false;
            if (!next(value) || (duration = value.toDouble(&ok), !ok) || !(duration > 0)) return usage(std::cerr), 2;
        } else if (a.startsWith("--")) {
            return usage(std::cerr), 2;
        } else if (file.empty()) {
            file = a.toStdString();
        } else {
            return usage(std::cerr), 2;
        }
    }
    if (pulse.empty() == file.empty() || (!pulse.empty() && duration <= 0) || (pulse.empty() && duration > 0)) {
        usage(std::cerr);
        return 2;
    }

    auto assets = std::make_shared<SpeechAssets>(
        [] { return SpeechAssets::modelDirectory(platform::Settings::standard()); });
    if (!assets->load()) {
        std::cerr << "quillora-transcribe: no speech model\n";
        return 1;
    }
    VoiceTranscriber transcriber(assets, assets->streamFactory(), nullptr);
    // The tool reports every word it was given (a file read at full speed runs far ahead of the
    // recogniser), so nothing is dropped and its stop waits for the recogniser.
    transcriber.keepEveryBuffer();
    const std::int64_t zero = 1'000'000'000;
    transcriber.beginRecording(zero);
    transcriber.start();
    std::int64_t listenedFrom = 0;
    std::atomic<std::size_t> framesHeard{0};
    std::size_t framesFed = 0;
    QElapsedTimer clock;
    clock.start();
    auto feed = [&](std::vector<float> samples, int channels) {
        MicrophoneBuffer buffer;
        buffer.channels = channels;
        buffer.sampleRate = kRate;
        buffer.captureTimeNs = zero + static_cast<std::int64_t>(static_cast<double>(framesFed) * 1e9 / kRate);
        framesFed += samples.size() / static_cast<std::size_t>(channels);
        buffer.samples = std::move(samples);
        transcriber.appendAudio(std::move(buffer));
        QCoreApplication::processEvents();
        if (realtime) {
            const qint64 due = static_cast<qint64>(static_cast<double>(framesFed) * 1000.0 / kRate);
            while (clock.elapsed() < due) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(due - clock.elapsed()));
            }
        }
    };

    std::string error;
    if (!file.empty()) {
        std::vector<float> pending;
        int channels = 0;
        const bool ok = tools::readAudioFile(file, track, [&](tools::AudioFileChunk& chunk) {
            channels = chunk.channels;
            pending.insert(pending.end(), chunk.samples.begin(), chunk.samples.end());
            const std::size_t size = kBufferFrames * static_cast<std::size_t>(channels);
            std::size_t at = 0;
            for (; pending.size() - at >= size; at += size) {
                feed(std::vector<float>(pending.begin() + static_cast<long>(at), pending.begin() + static_cast<long>(at + size)), channels);
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
        }, error);
        if (!ok) {
            std::cerr << "quillora-transcribe: " << error << "\n";
            return 1;
        }
        if (!pending.empty() && channels > 0) feed(std::move(pending), channels);
        if (framesFed == 0) {
            std::cerr << "quillora-transcribe: the file has no audio\n";
            return 1;
        }
    } else {
        auto capture = audio::makePulseAudioCapture(pulse);
        if (capture->open(true, false).empty()) {
            std::cerr << "quillora-transcribe: the source could not be opened\n";
            return 1;
        }
        // The timeline starts now: what the source hears from here on is placed by when it was
        // heard. Buffers arrive on the capture's thread; the main thread waits for the last one.
        listenedFrom = monotonicNs();
        transcriber.beginRecording(listenedFrom);
        const std::int64_t until = listenedFrom + static_cast<std::int64_t>(duration * 1e9);
        std::atomic<bool> heardEnough{false};
        std::atomic<bool> lost{false};
        QEventLoop listening;
        capture->onLost = [&](const std::string& what) {
            std::cerr << "quillora-transcribe: reading the source failed: " << what << "\n";
            lost = true;
            QMetaObject::invokeMethod(&listening, [&listening] { listening.quit(); }, Qt::QueuedConnection);
        };
        capture->start([&](audio::SourceKind, const audio::AudioBuffer& buffer) {
            if (heardEnough || buffer.frames <= 0) return;
            long long frames = buffer.frames;
            if (buffer.captureTime + frames * 1'000'000'000LL / buffer.sampleRate >= until) {
                frames = std::max<long long>(0, (until - buffer.captureTime) * buffer.sampleRate / 1'000'000'000LL);
                heardEnough = true;
                QMetaObject::invokeMethod(&listening, [&listening] { listening.quit(); }, Qt::QueuedConnection);
            }
            if (frames <= 0) return;
            MicrophoneBuffer heard;
            heard.channels = buffer.channels;
            heard.sampleRate = buffer.sampleRate;
            heard.captureTimeNs = buffer.captureTime;
            heard.samples.assign(buffer.samples, buffer.samples + frames * buffer.channels);
            framesHeard += static_cast<std::size_t>(frames);
            transcriber.appendAudio(std::move(heard));
        });
        if (!heardEnough && !lost) listening.exec();
        capture->stop();
        if (lost) return 1;
        framesFed = framesHeard;
    }

    // Waits in the event loop (not by polling) until the last words have arrived.
    QEventLoop waiting;
    bool done = false;
    transcriber.stop([&] {
        done = true;
        waiting.quit();
    });
    if (!done) waiting.exec();

    nlohmann::json words = nlohmann::json::array();
    for (const auto& s : transcriber.segments()) {
        words.push_back({{"w", s.text}, {"s", rounded(s.startTime, 3)}, {"e", rounded(s.endTime, 3)}});
    }
    std::string transcript;
    for (const auto& s : transcriber.segments()) transcript += (transcript.empty() ? "" : " ") + s.text;
    nlohmann::json out{{"words", words},
                       {"transcript", transcript},
                       {"audioSeconds", rounded(static_cast<double>(framesFed) / kRate, 3)},
                       {"cpuSeconds", rounded(cpuSeconds(), 3)}};
    if (listenedFrom != 0) out["zero"] = static_cast<double>(listenedFrom) / 1e9;
    std::cout << out.dump() << std::endl;
    return 0;
}

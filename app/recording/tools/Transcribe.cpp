// quillora-transcribe: runs the app's narration path on a file or a PulseAudio source and prints
// the words it heard as one JSON object.
//   quillora-transcribe [--realtime] [--track N] FILE
//   quillora-transcribe --pulse SOURCE --duration S
#include "AudioFileReader.h"

#include "quillora/recording/VoiceTranscriber.h"

#include <quillora/platform/Settings.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <nlohmann/json.hpp>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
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
           "seconds from the first sample fed). The speech model is the one the app uses (setting\n"
           "\"Speech.modelDirectory\", else Debian's). Exit 0 done, 1 no audio or no model, 2 usage.\n";
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        int paError = 0;
        pa_simple* source = pa_simple_new(nullptr, "quillora-transcribe", PA_STREAM_RECORD, pulse.c_str(), "narration",
                                          &spec, nullptr, nullptr, &paError);
        if (!source) {
            std::cerr << "quillora-transcribe: the source could not be opened: " << pa_strerror(paError) << "\n";
            return 1;
        }
        const std::size_t wanted = static_cast<std::size_t>(duration * kRate);
        while (framesFed < wanted) {
            std::vector<float> samples(kBufferFrames * 2);
            if (pa_simple_read(source, samples.data(), samples.size() * sizeof(float), &paError) < 0) {
                std::cerr << "quillora-transcribe: reading the source failed: " << pa_strerror(paError) << "\n";
                pa_simple_free(source);
                return 1;
            }
            feed(std::move(samples), 2);
        }
        pa_simple_free(source);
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
    std::cout << out.dump() << std::endl;
    return 0;
}
